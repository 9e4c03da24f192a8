// Text layer with the embedded font on the null GPU backend: line breaking,
// measuring, drawing into instances and the atlas's size at each DPI scale.
#include "draw/draw_fixture.h"

#include <math.h>

#include "draw/glyph_atlas.h"

namespace {

// Checks how text is broken, measured, drawn and cached, mostly against widths and heights that
// the tests measure first, so that few glyph sizes are written down. lines_of runs the line walker
// directly and width_of goes through text_measure, while the drawing tests count and inspect the
// instances that text_draw leaves in the draw layer. The atlas tests change the DPI scale and
// follow the image held in g_text. That state is shared, so a test that alters the scale or the
// font in it puts it back or leaves it usable for the tear-down.
const F32 black[4] = {0, 0, 0, 1};

using TextLines = NullTextFixture;

// The lines a text breaks into at a wrap width in logical pixels.
std::vector<std::string> lines_of(const std::string &text, F32 wrap_width)
{
    // The walker is called here without text_measure or text_draw around it, so the font has to be
    // set up first.
    text_setup_font();
    S8 s = s8_std(text);
    // Callers give logical pixels, but the walker compares glyph advances in device pixels, so the
    // width is multiplied by the atlas scale.
    TextLineWalk walk = text_line_walk(s, wrap_width * g_text.atlas_scale);
    std::vector<std::string> out;
    TextLine line = {};
    while (text_line_next(&walk, &line)) {
        EXPECT_LE(line.start, line.end);
        // Start and end are byte offsets into the text, with the end exclusive; an empty line has
        // both equal and gives an empty string.
        out.push_back(text.substr((size_t)line.start, (size_t)(line.end - line.start)));
    }
    return out;
}

// Measures without wrapping, in logical pixels. A text with newlines would give the width of its
// widest line.
F32 width_of(const std::string &text)
{
    return text_measure(s8_std(text), 0, 0).x;
}

TEST_F(TextLines, BreakAtSpacesNewlinesAndInsideLongWords)
{
    F32 world = width_of("world");
    // The row with the run of blanks wraps at the width of "world" plus 1. A space must be wider
    // than that one pixel, or it would still fit on the first line and the row would test
    // something else.
    ASSERT_GT(width_of(" "), 1);
    F32 hello_world = width_of("hello world");
    F32 w = width_of("W");
    // The wrap widths are built from measured ones: 2.5 times a "W" holds two of them, so five
    // give 2, 2 and 1. At half a "W" nothing fits, yet each line must take one code point or the
    // walk would never end. A carriage return stays in its line's bytes without starting another
    // line. An empty text gives no line at all, unlike a text ending in a newline.
    struct Case {
        const char *name;
        std::string text;
        F32 wrap;
        std::vector<std::string> lines;
    } cases[] = {
        {"fits", "hello world", hello_world, {"hello world"}},
        {"breaks at the space, which is dropped", "hello world", hello_world - 1,
         {"hello", "world"}},
        {"spaces at the start of the next line are skipped", "world    \t world", world + 1,
         {"world", "world"}},
        {"newline ends a line and a trailing one adds an empty line", "a\nb\n", 1000,
         {"a", "b", ""}},
        {"carriage returns add nothing", "a\r\nb", 1000, {"a\r", "b"}},
        {"a long word breaks between code points", "WWWWW", w * 2.5f, {"WW", "WW", "W"}},
        {"a code point wider than the line stays alone", "WWW", w * 0.5f, {"W", "W", "W"}},
        {"a multi-byte code point is never split", "\xc3\xa9\xc3\xa9", 1, {"\xc3\xa9", "\xc3\xa9"}},
        {"a space after a full line is a break", "WW WW", w * 2, {"WW", "WW"}},
        {"empty", "", 1000, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lines_of(c.text, c.wrap), c.lines) << c.name;
    }
}

TEST_F(TextLines, LineWidthsNeverExceedTheWrapWidthUnlessAlone)
{
    const std::string text = "The quick brown fox jumps over the lazy dog, again and again.";
    for (F32 wrap : {30.0f, 55.5f, 80.0f, 150.0f}) {
        // The wrap width goes to the walker unscaled here, and the line's width is in the same
        // unit, so the two can be compared directly.
        text_setup_font();
        TextLineWalk walk = text_line_walk(s8_std(text), wrap);
        TextLine line = {};
        std::string joined;
        while (text_line_next(&walk, &line)) {
            EXPECT_LE(line.width, wrap) << wrap;
            joined += text.substr((size_t)line.start, (size_t)(line.end - line.start));
        }
        // Only the spaces at the breaks are gone.
        std::string without_spaces;
        // Which spaces disappear depends on where the breaks fall, so both sides are compared
        // without them. A letter lost or repeated at a break still makes the strings differ.
        for (char c : text) {
            if (c != ' ') {
                without_spaces += c;
            }
        }
        std::string joined_without;
        for (char c : joined) {
            if (c != ' ') {
                joined_without += c;
            }
        }
        EXPECT_EQ(joined_without, without_spaces) << wrap;
    }
}

// ---- Measuring ------------------------------------------------------------------------------------

using TextMeasure = NullTextFixture;

TEST_F(TextMeasure, SizesOfLinesAndWrappedText)
{
    // The measured height of one line serves as the unit for the rows below, so they hold for
    // whatever exact height the font gives.
    F32 h = text_measure(s8("x"), 0, 0).y;
    EXPECT_NEAR(h, 14.0f, 3.0f); // one line of the 14-pixel font
    F32 a = width_of("a");
    F32 wide = width_of("bbbb");
    ASSERT_GT(a, 0);
    ASSERT_GT(wide, a);
    // Without wrapping, the height is that of a single line although the width covers both. With
    // wrapping, "a\nbbbb\n" counts three lines, the last one empty. An empty text has a fixed
    // height of 14 and not the measured one. A wrap width of zero or less gives zero width and the
    // height of one line.
    struct Case {
        const char *name;
        std::string text;
        U8 wrap;
        F32 width;
        F32 expected_width, expected_height;
    } cases[] = {
        {"empty", "", 0, 0, 0, 14},
        {"no wrap: one line as wide as the widest", "a\nbbbb", 0, 0, wide, h},
        {"wrapped: every line counts", "a\nbbbb", 1, 1000, wide, 2 * h},
        {"a trailing newline adds a line", "a\nbbbb\n", 1, 1000, wide, 3 * h},
        {"no room gives one empty line", "bbbb", 1, 0, 0, h},
        {"negative wrap width", "bbbb", 1, -5, 0, h},
    };
    for (const Case &c : cases) {
        UI_Vec2 size = text_measure(s8_std(c.text), c.wrap, c.width);
        EXPECT_FLOAT_EQ(size.x, c.expected_width) << c.name;
        EXPECT_FLOAT_EQ(size.y, c.expected_height) << c.name;
    }
}

TEST_F(TextMeasure, WithoutAFontEveryByteIsEightPixels)
{
    // A negative font handle stands for no font. The real one is put back before the checks, so
    // nothing after the measurement runs without it.
    I32 font = g_text.font;
    g_text.font = -1;
    UI_Vec2 size = text_measure(s8("abc\xc3\xa9"), 0, 0);
    g_text.font = font;
    // The last letter is two bytes long, so the text has 5 bytes and measures 5 * 8 = 40; the
    // fallback counts bytes and not code points.
    EXPECT_EQ(size.x, 40);
    EXPECT_EQ(size.y, 14);
}

TEST_F(TextMeasure, InvalidBytesAdvanceOneAtATime)
{
    // A stray continuation byte and a cut-off sequence measure like one
    // replacement glyph each and never swallow the letters after them.
    F32 replacement = width_of("\xef\xbf\xbd");
    EXPECT_FLOAT_EQ(width_of("\x80z"), replacement + width_of("z"));
    // The two bytes begin a three-byte sequence that "z" cuts off. Each counts as one replacement
    // glyph, and "z" keeps its own width.
    EXPECT_FLOAT_EQ(width_of("\xe2\x82z"), 2 * replacement + width_of("z"));
}

TEST_F(TextMeasure, WidthsInLogicalPixelsStayCloseAcrossScales)
{
    // The text has 25 characters and the check allows half a logical pixel for each, so the two
    // widths may differ by 12.5 at most.
    const std::string text = "Compiling tarnwick v0.1.0";
    F32 at_one = width_of(text);
    F32 line_at_one = text_measure(s8("x"), 0, 0).y;
    // Changing the scale writes a message to stderr; capturing it keeps it out of the test output.
    // Both changes fall inside the capture, and the second one restores the scale of 1.
    testing::internal::CaptureStderr();
    text_check_scale(2.0f);
    F32 at_two = width_of(text);
    F32 line_at_two = text_measure(s8("x"), 0, 0).y;
    text_check_scale(1.0f);
    testing::internal::GetCapturedStderr();
    // Advances are whole device pixels, so the two differ by rounding only.
    EXPECT_NEAR(at_two, at_one, 0.5f * (F32)text.size());
    EXPECT_NE(at_two, 0);
    EXPECT_FLOAT_EQ(line_at_two, line_at_one);
}

// ---- Drawing --------------------------------------------------------------------------------------

using TextDraw = NullTextFixture;

TEST_F(TextDraw, ShowsOnlyTheLinesThatFitWhole)
{
    F32 h = text_measure(s8("x"), 0, 0).y;
    // Without wrapping, only the text before the newline is drawn, however high the box is. With
    // wrapping, a line needs its full height: one and a half lines of room show one, and nine
    // tenths of a line show none. Each visible letter makes one instance, so the counts are also
    // the letters shown.
    struct Case {
        const char *name;
        std::string text;
        U8 wrap;
        F32 max_height;
        I64 glyphs;
    } cases[] = {
        {"no wrap draws the first line only", "a\nb", 0, 100, 1},
        {"wrapped draws both lines", "a\nb", 1, 100, 2},
        {"a line and a half draws one", "a\nb", 1, h * 1.5f, 1},
        {"less than a line draws nothing", "a\nb", 1, h * 0.9f, 0},
        {"spaces make no instances", "a b", 0, 100, 2},
    };
    for (const Case &c : cases) {
        draw_begin_frame();
        text_draw(s8_std(c.text), 10, 10, 200, c.max_height, 0, c.wrap, black);
        EXPECT_EQ(draw_instance_count(), c.glyphs) << c.name;
    }
}

TEST_F(TextDraw, DrawsNothingForEmptyTransparentOrNoRoom)
{
    const F32 clear[4] = {0, 0, 0, 0};
    // The four calls add to the same frame, so the single count at the end covers them all. They
    // try an empty text, zero alpha, zero width and a negative height, in that order.
    text_draw(s8(""), 0, 0, 100, 100, 0, 0, black);
    text_draw(s8("abc"), 0, 0, 100, 100, 0, 0, clear);
    text_draw(s8("abc"), 0, 0, 0, 100, 0, 0, black);
    text_draw(s8("abc"), 0, 0, 100, -1, 0, 0, black);
    EXPECT_EQ(draw_instance_count(), 0);
}

TEST_F(TextDraw, GlyphInstancesAreTexturedAndCarryTheColour)
{
    // The colour passes through 8-bit channels on its way to the glyphs, so 0.5 comes back as 127
    // / 255, about 0.498, and not exactly.
    const F32 color[4] = {1, 0.5f, 0, 1};
    draw_push_clip(0, 0, 500, 500);
    text_draw(s8("Hi"), 20, 30, 200, 100, 0, 0, color);
    draw_pop_clip();
    std::vector<DrawInstance> all = instances();
    ASSERT_EQ(all.size(), 2u);
    for (const DrawInstance &inst : all) {
        EXPECT_EQ(inst.inst_tex_weight, 1);
        EXPECT_EQ(inst.inst_border_thickness, 0);
        EXPECT_EQ(inst.inst_corner_radii[0], 0);
        EXPECT_FLOAT_EQ(inst.inst_color[0], 1);
        EXPECT_FLOAT_EQ(inst.inst_color[1], 127.0f / 255.0f); // 0.5 × 255 truncated
        EXPECT_FLOAT_EQ(inst.inst_color[2], 0);
        EXPECT_EQ(inst.inst_clip[2], 500);
        // The source rectangle must have an area and end within the texture, whose coordinates run
        // up to 1.
        EXPECT_GT(inst.inst_src[2], inst.inst_src[0]);
        EXPECT_GT(inst.inst_src[3], inst.inst_src[1]);
        EXPECT_LE(inst.inst_src[3], 1);
        // Glyphs may rise slightly above the text's y and must end within one line below it: 2
        // pixels above and 16 below are allowed.
        EXPECT_GE(inst.inst_dst[1], 30 - 2);
        EXPECT_LE(inst.inst_dst[3], 30 + 16);
    }
    EXPECT_LT(all[0].inst_dst[0], all[1].inst_dst[0]);
    // New glyphs reach the GPU only with the next text_upload_atlas, and this flag is what tells
    // it that there is something to send.
    EXPECT_TRUE(g_text.atlas_dirty);
}

TEST_F(TextDraw, AlignmentPlacesLinesOnWholePixels)
{
    // A fractional box width: the free space is floored, so right-aligned
    // text moves by a whole number of pixels.
    const F32 max_width = 100.3f;
    F32 width = width_of("abc");
    // The free space is the box width less the text width, halved for centring and then floored. A
    // text 20 pixels wide would leave 80.3, giving a shift of 40 when centred and 80 when
    // right-aligned.
    struct Case {
        const char *name;
        U8 align;
        F32 shift;
    } cases[] = {
        {"left", 0, 0},
        {"centre", 1, floorf((max_width - width) * 0.5f)},
        {"right", 2, floorf(max_width - width)},
    };
    draw_begin_frame();
    text_draw(s8("abc"), 10, 0, max_width, 50, 0, 0, black);
    // The first glyph's edge need not be at the text's x, so the left-aligned position is measured
    // first and the other alignments are compared with it.
    F32 left_x = instances()[0].inst_dst[0];
    for (const Case &c : cases) {
        draw_begin_frame();
        text_draw(s8("abc"), 10, 0, max_width, 50, c.align, 0, black);
        F32 x = instances()[0].inst_dst[0];
        EXPECT_FLOAT_EQ(x - left_x, c.shift) << c.name;
        EXPECT_EQ(x, floorf(x)) << c.name;
    }
}

TEST_F(TextDraw, GlyphsOutsideTheClipMakeNoInstances)
{
    // All three texts are drawn in the same frame. The first two must leave the count at 0, so the
    // last count belongs to the third text alone.
    draw_push_clip(0, 0, 30, 30);
    text_draw(s8("abc"), 100, 0, 200, 50, 0, 0, black); // right of the clip
    EXPECT_EQ(draw_instance_count(), 0);
    text_draw(s8("abc"), 0, -40, 200, 50, 0, 0, black); // above it
    EXPECT_EQ(draw_instance_count(), 0);
    text_draw(s8("abcdefghijklmnop"), 0, 0, 400, 50, 0, 0, black); // runs out of it
    // Sixteen letters start inside a clip 30 pixels wide and run past it, so some are recorded and
    // the rest are not. The exact number depends on the font and is left open.
    I64 cut = draw_instance_count();
    draw_pop_clip();
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, 16);
}

// ---- The atlas --------------------------------------------------------------------------------

using TextAtlas = NullTextFixture;

TEST_F(TextAtlas, SideIsThePowerOfTwoCoveringTheScale)
{
    // The sides match 512 times the scale rounded up to a power of two, and never less than 512:
    // 1.25 gives 640 and so 1024, 2.5 gives 1280 and so 2048, while 0.5 stays at 512.
    struct Case {
        F32 scale;
        I32 side;
    } cases[] = {{0.5f, 512}, {1.0f, 512}, {1.25f, 1024}, {1.5f, 1024}, {2.0f, 1024},
                 {2.5f, 2048}};
    for (const Case &c : cases) {
        EXPECT_EQ(text_atlas_side(c.scale), c.side) << c.scale;
    }
}

TEST_F(TextAtlas, ScaleChangesRebuildTheAtlasImage)
{
    // Each step starts from the scale the step before it left, so the order matters. A reset is
    // expected only where the scale really changes; repeating 1.5, or passing 0 while at 1, must
    // keep the image.
    struct Step {
        F32 dpi;
        F32 scale;
        I32 side;
        bool reset;
    } steps[] = {
        {1.0f, 1.0f, 512, false}, // as made
        {1.5f, 1.5f, 1024, true},
        {1.5f, 1.5f, 1024, false},
        {1.0f, 1.0f, 512, true},
        {0.0f, 1.0f, 512, false}, // 0 counts as 1
    };
    for (const Step &s : steps) {
        // The handle is kept so that it can be checked after the scale change: a reset must
        // destroy the old image, and otherwise it must still be alive.
        GfxImage before = g_text.atlas_image;
        text_draw(s8("abc"), 0, 0, 100, 100, 0, 0, black); // puts glyphs in the atlas
        testing::internal::CaptureStderr();
        text_check_scale(s.dpi);
        std::string log = testing::internal::GetCapturedStderr();
        I32 w = 0;
        I32 h = 0;
        glyph_atlas_texture_data(g_text.ctx, &w, &h);
        EXPECT_EQ(g_text.atlas_scale, s.scale) << s.dpi;
        EXPECT_EQ(w, s.side) << s.dpi;
        EXPECT_EQ(h, s.side) << s.dpi;
        EXPECT_EQ(log, s.reset ? "resetting font atlas\n" : "") << s.dpi;
        EXPECT_EQ(!gfx_image_alive(before), s.reset) << s.dpi;
        EXPECT_TRUE(gfx_image_alive(g_text.atlas_image)) << s.dpi;
        // The draw layer holds its own handle to the atlas image. After a rebuild it must name the
        // new one, or glyphs would be drawn from a destroyed image.
        EXPECT_EQ(g_draw.frame_image.id, g_text.atlas_image.id) << s.dpi;
        // The next upload sends the new bitmap whole.
        gfx_commit();
        // An image accepts one update in a frame, hence the commit before this. Every step has
        // something to send: either the atlas was just rebuilt, or the letters drawn at the top of
        // the step were new to it.
        text_upload_atlas();
        EXPECT_EQ(gfx_frame_stats().image_updates, 1) << s.dpi;
        EXPECT_FALSE(g_text.atlas_dirty);
    }
}

TEST_F(TextAtlas, ShutdownReleasesTheImageAndInitTwiceStops)
{
    // Starting the text layer twice must stop the program; the attempt runs in a child process, so
    // the layer here stays as it was.
    EXPECT_DEATH(text_init(), "g_text.ctx == NULL");
    GfxImage image = g_text.atlas_image;
    text_shutdown();
    EXPECT_FALSE(gfx_image_alive(image));
    // Shutting down must also clear the draw layer's handle, which would otherwise refer to the
    // destroyed image.
    EXPECT_EQ(g_draw.frame_image.id, 0u);
    EXPECT_FALSE(text_ready());
    text_init(); // for the fixture's tear-down
}

} // namespace
