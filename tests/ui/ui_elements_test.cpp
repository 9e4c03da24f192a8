// Widgets driven through whole frames: scroll views and their bars, buttons,
// menu items, segments, splitters, spacers, and copying with its feedback.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "os/os.h"
#include "ui/ui_elements.h"
#include "ui/ui_fixture.h"

namespace {

// The copy feedback and the scroll bar grab are globals that outlive a harness, so SetUp resets
// them. Without that, a copy or an unfinished drag in one test would show up in the next.
struct UiElementsTest : ::testing::Test {
    UiHarness h;
    void SetUp() override
    {
        g_ui_copy_feedback = UI_CopyFeedback{};
        g_ui_scrollbar_grab = UI_NO_GRAB;
    }
    // Clicks the centre of `box` as the last frame laid it out, so the box must come from a frame
    // already run. The press and the release are both queued before the single frame that follows,
    // and a flag set by `build` therefore holds the result of the click on return.
    void click(UI_Box *box, const std::function<void()> &build)
    {
        F32 x = box->position.x + box->final_size.x / 2;
        F32 y = box->position.y + box->final_size.y / 2;
        h.press(x, y);
        h.release(x, y);
        h.frame(build);
    }
};

// The tolerance takes up rounding in colours that are computed, such as a channel of 110/255
// multiplied by 0.88.
bool same_color(UI_Color a, UI_Color b)
{
    return fabsf(a.r - b.r) < 1e-6f && fabsf(a.g - b.g) < 1e-6f && fabsf(a.b - b.b) < 1e-6f &&
           fabsf(a.a - b.a) < 1e-6f;
}

// EXPECT_PRED2 prints both arguments when the comparison fails, where EXPECT_TRUE would only say
// false.
#define EXPECT_COLOR(actual, expected) EXPECT_PRED2(same_color, actual, expected)

// ---- Scroll views ---------------------------------------------------------------------------------

// A 200-wide vertical scroll view at the window's origin holding one block
// `content` pixels high.
struct ScrollView {
    F32 height = 100;
    F32 content = 1000;
    UI_Box *view = nullptr;  // the content box
    UI_Box *block = nullptr; // the content
    F32 scroll_left = 0;     // the wheel movement the view left to others
    // Builds the whole window for one frame and stores the new boxes. The wheel movement is read
    // after ui_scroll_view has run, so it is what remains once the view has taken its part.
    void build()
    {
        ui_test_root(400, 400);
        UI_BoxSpec s = ui_spec_fixed(200, height);
        s.flags = UI_BoxFlag_AllowOverflowY;
        view = ui_scroll_view(UI_KEY(0), &s);
        scroll_left = ui_get_state()->scroll.y;
        UI_BoxSpec b = ui_spec_fixed(50, content);
        block = ui_box_make(&b);
        ui_pop_parent();
        ui_pop_parent();
    }
    // The bar's thumb is made after the content box under the same parent. If the content box is
    // itself the last child there is no bar, and the nil box is returned. The answer belongs to
    // the latest build, so ask again after each frame.
    UI_Box *thumb() { return view->parent->last == view ? UI_NIL : view->parent->last; }
};

TEST_F(UiElementsTest, ScrollBarThumbLengthFollowsTheVisibleShare)
{
    struct Case {
        const char *name;
        F32 height, content;
        F32 thumb; // 0: no bar
    };
    // The visible share of the height is height x height / content: 100 x 100 / 300 gives 33.3,
    // and 100 x 100 / 1000 gives 10, which the minimum raises to 30. The cap of height less two
    // wins over the minimum: for 20 and 21 the share is 19.05, the minimum would make it 30, and
    // the result is 18.
    const Case cases[] = {
        {"content fits", 100, 50, 0},
        {"content exactly fills", 100, 100, 0},
        {"long content: raised to the minimum", 100, 1000, 30},
        {"proportional", 100, 300, 100.0f / 3},
        {"a view three pixels high", 3, 1000, 0},
        {"at most the view less two", 20, 21, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A harness for each case keeps the mouse position and scroll offset of one case out of
        // the next.
        UiHarness local;
        ScrollView v;
        v.height = c.height;
        v.content = c.content;
        // The bar needs the mouse over the view, so one frame lays the view out before the mouse
        // moves in and a second frame shows the bar.
        local.frame([&] { v.build(); });
        local.move(10, 1);
        local.frame([&] { v.build(); });
        if (c.thumb == 0) {
            EXPECT_TRUE(ui_box_is_nil(v.thumb()));
            continue;
        }
        ASSERT_FALSE(ui_box_is_nil(v.thumb()));
        EXPECT_NEAR(v.thumb()->final_size.y, c.thumb, 1e-4);
        EXPECT_FLOAT_EQ(v.thumb()->final_size.x, 8);
        EXPECT_FLOAT_EQ(v.thumb()->position.x, 190); // two pixels from the right edge
        EXPECT_FLOAT_EQ(v.thumb()->position.y, 1);
    }
    // The local harnesses are destroyed with their iterations, so the fixture's state is made
    // current again before the test ends.
    ui_select_state(&h.ui);
}

TEST_F(UiElementsTest, ScrollBarShowsOnlyWhileTheMouseIsOverTheView)
{
    ScrollView v;
    h.frame([&] { v.build(); });
    EXPECT_TRUE(ui_box_is_nil(v.thumb()));
    h.move(100, 50);
    h.frame([&] { v.build(); });
    EXPECT_FALSE(ui_box_is_nil(v.thumb()));
    // This point is still inside the 400 x 400 window but outside the 200 x 100 view, so it is
    // leaving the view that hides the bar.
    h.move(300, 300);
    h.frame([&] { v.build(); });
    EXPECT_TRUE(ui_box_is_nil(v.thumb()));
}

TEST_F(UiElementsTest, WheelOverAScrollViewScrollsItAndIsConsumed)
{
    ScrollView v;
    h.frame([&] { v.build(); });
    struct Step {
        const char *name;
        F32 x, y;
        F32 notches; // wheel y
        F32 offset;
        F32 left;
    };
    // The steps build on each other, and a notch is worth five pixels: two down give 10, one up
    // leaves 5. A thousand down would be 5000 but stops at 1000 - 100 = 900, and the surplus is
    // still consumed. Outside the view the offset stays at 900 and all 3 x 5 = 15 pixels are left.
    const Step steps[] = {
        {"down two notches", 10, 10, -2, 10, 0},
        {"up one", 10, 10, 1, 5, 0},
        {"up past the top", 10, 10, 5, 0, 0},
        {"far down: stops at content less view", 10, 10, -1000, 900, 0},
        {"outside the view: left for others", 300, 300, 3, 900, 15},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        h.move(s.x, s.y);
        ui_push_wheel(0, s.notches);
        h.frame([&] { v.build(); });
        EXPECT_FLOAT_EQ(v.view->view_offset.y, s.offset);
        // The view stands at the window's origin, so the block's position is the negated offset.
        EXPECT_FLOAT_EQ(v.block->position.y, -s.offset);
        EXPECT_FLOAT_EQ(v.scroll_left, s.left);
    }
}

TEST_F(UiElementsTest, DraggingTheThumbScrollsWithinTheEndsAndReleaseRounds)
{
    ScrollView v;
    h.frame([&] { v.build(); });
    // The thumb covers x from 190 to 198 and starts at y = 1, so this point is ten pixels into it.
    // The frame that follows makes the thumb exist before it is pressed.
    h.move(194, 11);
    h.frame([&] { v.build(); });
    UI_Box *thumb = v.thumb();
    ASSERT_FALSE(ui_box_is_nil(thumb));
    EXPECT_EQ(ui_hit_test(ui_vec2(194, 11)), thumb); // over the content, on top
    // Track: 100 - 30 - 2 = 68; the thumb's offset c runs over [1, 68] and
    // maps to (1000 - 100) x (c - 1) / 67.
    struct Step {
        const char *name;
        F32 y;
        F32 offset;
    };
    // The grab keeps the ten pixels between the thumb's top and the mouse: at y = 31 the thumb's
    // offset is 21, which gives 900 x 20 / 67 = 268.66. Beyond the ends the thumb's offset is held
    // to 68 or 1. The last step shows that overshooting does not shift the grab point.
    const Step steps[] = {
        {"pressed ten pixels into the thumb", 11, 0},
        {"dragged twenty down", 31, 900.0f * 20 / 67},
        {"dragged past the bottom", 500, 900},
        {"dragged past the top", -200, 0},
        {"back to twenty", 31, 900.0f * 20 / 67},
    };
    h.press(194, 11);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        h.move(194, s.y);
        h.frame([&] { v.build(); });
        EXPECT_NEAR(v.view->view_offset.y, s.offset, 1e-3);
        // The thumb is placed over the full track of 68, while the drag maps 67 steps. At an
        // offset of 268.66 it stands at 21.3, and at 900 it stands at 69, so its lower edge is at
        // 99, one pixel above the view's.
        EXPECT_NEAR(v.thumb()->position.y, 1 + s.offset / 900 * 68, 1e-3);
    }
    h.release(194, 31);
    h.frame([&] { v.build(); });
    EXPECT_FLOAT_EQ(v.view->view_offset.y, 269); // 268.66 rounded
    EXPECT_EQ(g_ui_scrollbar_grab, UI_NO_GRAB);
}

TEST_F(UiElementsTest, ThumbWithoutRoomToMoveLeavesTheOffsetAlone)
{
    // 33 pixels: the 30-pixel thumb leaves a one-pixel track, where the
    // offset mapping divides by zero.
    ScrollView v;
    v.height = 33;
    v.content = 100;
    h.frame([&] { v.build(); });
    h.move(194, 5);
    h.frame([&] { v.build(); });
    // The share is 33 x 33 / 100 = 10.9, raised to the minimum of 30, which is still below the cap
    // of 31. This confirms the one-pixel track that the test depends on.
    ASSERT_NEAR(v.thumb()->final_size.y, 30, 1e-4);
    h.press(194, 5);
    h.move(194, 20);
    h.frame([&] { v.build(); });
    // The first move arrives in the same frame as the press. This second one is a drag with the
    // thumb already held.
    h.move(194, 25);
    h.frame([&] { v.build(); });
    EXPECT_FALSE(isnan(v.view->view_offset.y));
    EXPECT_FLOAT_EQ(v.view->view_offset.y, 0);
    // The block is checked as well as the offset, since a bad offset would carry over into the
    // layout.
    EXPECT_FLOAT_EQ(v.block->position.y, 0);
}

// ---- Buttons, menu items and segments --------------------------------------------------------------

TEST_F(UiElementsTest, ButtonsRecolourWithTheirSignalAndReportTheClickOnce)
{
    const UI_Color blue = {48.0f / 255, 110.0f / 255, 230.0f / 255, 1};
    // The primary button's states are one blue at different strengths: 1 at rest, 0.88 under the
    // mouse and 0.75 while pressed. Alpha stays at 1.
    auto scaled = [&](F32 k) { return ui_rgba(k * blue.r, k * blue.g, k * blue.b, 1); };
    bool clicked[2] = {};
    UI_Box *box[2] = {};
    // The button calls return whether they were clicked, not their box, so the box is picked up as
    // the parent's last child straight after each call. Both flags are overwritten on every frame.
    auto build = [&] {
        ui_test_root(400, 400);
        clicked[0] = ui_button_primary(UI_KEY(0), s8("Start"));
        box[0] = ui_top_parent()->last;
        clicked[1] = ui_button(UI_KEY(1), s8("Open"));
        box[1] = ui_top_parent()->last;
    };
    h.frame(build);
    // The test text is ten pixels wide per character: "Start" takes 50 plus 16 of padding, "Open"
    // 40 plus 10.
    EXPECT_FLOAT_EQ(box[0]->final_size.x, 50 + 16);
    EXPECT_FLOAT_EQ(box[1]->final_size.x, 40 + 10);
    EXPECT_COLOR(box[0]->background, scaled(1));
    EXPECT_COLOR(box[0]->text_color, ui_rgba(1, 1, 1, 1));
    EXPECT_COLOR(box[1]->background, ui_rgba(0.5f, 0.5f, 0.5f, 0.2f));
    EXPECT_COLOR(box[1]->text_color, ui_rgba(0, 0, 0, 1));
    for (int i = 0; i < 2; i += 1) {
        SCOPED_TRACE(i);
        F32 x = box[i]->position.x + 5;
        F32 y = box[i]->position.y + 5;
        h.move(x, y);
        h.frame(build);
        // Both backgrounds are checked on each pass, so the second pass also shows that the first
        // button returns to its resting colour once the mouse has left it.
        EXPECT_COLOR(box[0]->background, i == 0 ? scaled(0.88f) : scaled(1));
        EXPECT_COLOR(box[1]->background, i == 1 ? ui_grey(0.7f) : ui_rgba(0.5f, 0.5f, 0.5f, 0.2f));
        h.press(x, y);
        h.frame(build);
        EXPECT_FALSE(clicked[i]);
        if (i == 0) {
            EXPECT_COLOR(box[0]->background, scaled(0.75f));
        } else {
            EXPECT_COLOR(box[1]->background, ui_grey(0.2f));
            EXPECT_COLOR(box[1]->text_color, ui_rgba(1, 1, 1, 1));
        }
        h.release(x, y);
        h.frame(build);
        EXPECT_TRUE(clicked[i]);
        EXPECT_FALSE(clicked[1 - i]);
        // One more frame without input: a click belongs to the frame of the release and must not
        // be reported again.
        h.frame(build);
        EXPECT_FALSE(clicked[i]);
    }
}

TEST_F(UiElementsTest, DisabledMenuItemsAndSegmentsStayGreyAndIgnoreClicks)
{
    const UI_Color blue = {48.0f / 255, 110.0f / 255, 230.0f / 255, 1};
    struct Case {
        const char *name;
        bool segment;
        bool enabled;
    };
    // The cases share one harness, so each starts with the mouse where the previous click left it.
    // The enabled menu item, whose label turns white under the mouse, comes first, before the
    // mouse has moved.
    const Case cases[] = {
        {"menu item", false, true},
        {"disabled menu item", false, false},
        {"segment", true, true},
        {"disabled segment", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool clicked = false;
        UI_Box *box = nullptr;
        UI_Box *label = nullptr;
        auto build = [&] {
            ui_test_root(300, 300);
            clicked = c.segment ? ui_segment(UI_KEY(0), s8("Item"), c.enabled)
                                : ui_menu_item(UI_KEY(1), s8("Item"), c.enabled);
            box = ui_top_parent()->last;
            // The label is the second child in both kinds of widget. The text check after the
            // first frame guards this assumption.
            label = box->first->next;
        };
        h.frame(build);
        ASSERT_TRUE(s8_equal(label->text, s8("Item")));
        EXPECT_COLOR(label->text_color, ui_grey(c.enabled ? 0.15f : 0.7f));
        // A menu item fills the width; a segment fits its spacers and label.
        EXPECT_FLOAT_EQ(box->final_size.x, c.segment ? 6 + 44 + 6 : 300);
        h.move(box->position.x + 20, box->position.y + 5);
        h.frame(build);
        UI_Color hot_background = c.segment ? ui_grey(0.93f) : blue;
        // A disabled item keeps a fully transparent background even with the mouse on it.
        EXPECT_COLOR(box->background, c.enabled ? hot_background : ui_rgba(0, 0, 0, 0));
        if (!c.segment) {
            EXPECT_COLOR(label->text_color, c.enabled ? ui_rgba(1, 1, 1, 1) : ui_grey(0.7f));
        }
        click(box, build);
        EXPECT_EQ(clicked, c.enabled);
    }
}

TEST_F(UiElementsTest, SegmentsAfterTheFirstGetASeparator)
{
    h.frame([&] {
        // Axis 0 lays the root out as a row, so the segments and the separator are siblings from
        // left to right.
        ui_test_root(300, 300, 0);
        ui_segment(UI_KEY(0), s8("A"), true);
        ui_segment(UI_KEY(1), s8("B"), true);
    });
    UI_Box *first = h.ui.root->first;
    UI_Box *separator = first->next;
    ASSERT_FALSE(ui_box_is_nil(separator));
    EXPECT_NE(first->key, 0u);
    // Here the key tells the boxes apart: the segments have one and the separator has none. The
    // checks below also show that no separator follows the last segment.
    EXPECT_EQ(separator->key, 0u);
    EXPECT_FLOAT_EQ(separator->final_size.x, 1);
    EXPECT_FLOAT_EQ(separator->final_size.y, 14);
    EXPECT_COLOR(separator->background, ui_grey(0.8f));
    EXPECT_NE(separator->next->key, 0u);
    EXPECT_TRUE(ui_box_is_nil(separator->next->next));
}

// ---- Splitters, spacers and dividers ------------------------------------------------------------------

TEST_F(UiElementsTest, SplitterRunsAcrossItsParentWithTheResizeCursor)
{
    struct Case {
        U8 axis;
        U8 cursor;
    };
    // The axis is the direction in which the parent lays out its children, and the splitter is
    // thin along it: in a column (1) it is a horizontal bar dragged up and down, in a row (0) a
    // vertical one dragged sideways.
    for (Case c : {Case{1, UI_Cursor_ResizeUpDown}, Case{0, UI_Cursor_ResizeLeftRight}}) {
        SCOPED_TRACE(c.axis);
        UI_Box *splitter = nullptr;
        h.frame([&] {
            ui_test_root(300, 200, c.axis);
            splitter = ui_splitter(UI_KEY(0));
        });
        U8 across = 1 - c.axis;
        EXPECT_FLOAT_EQ(splitter->final_size.v[c.axis], 5);
        EXPECT_FLOAT_EQ(splitter->final_size.v[across], across == 0 ? 300 : 200);
        EXPECT_EQ(splitter->cursor, c.cursor);
        // The five pixels are made up of a line, a wider middle and another line: 1 + 3 + 1.
        F32 lengths[3] = {1, 3, 1};
        int i = 0;
        for (UI_Box *part = splitter->first; !ui_box_is_nil(part); part = part->next, i += 1) {
            EXPECT_FLOAT_EQ(part->final_size.v[c.axis], lengths[i]);
            EXPECT_EQ(part->cursor, c.cursor);
        }
        EXPECT_EQ(i, 3);
        // Two pixels in is within the middle part, so the parts need the resize cursor as well as
        // the splitter.
        h.move(splitter->position.x + 2, splitter->position.y + 2);
        h.frame([&] {
            ui_test_root(300, 200, c.axis);
            splitter = ui_splitter(UI_KEY(0));
        });
        EXPECT_EQ(ui_cursor(), c.cursor);
    }
}

TEST_F(UiElementsTest, SpacersAndDividersFollowTheParentsAxis)
{
    UI_Box *row = nullptr, *column = nullptr;
    h.frame([&] {
        ui_test_root(300, 300);
        UI_BoxSpec r = ui_spec_fixed(300, 50);
        row = ui_box_make(&r);
        ui_push_parent(row);
        UI_BoxSpec b = ui_spec_fixed(40, 10);
        ui_box_make(&b);
        ui_fill_spacer();
        ui_divider();
        ui_spacer(6);
        ui_box_make(&b);
        ui_pop_parent();
        ui_divider();
        ui_spacer(7);
        UI_BoxSpec c = {};
        c.layout_axis = 1;
        column = ui_box_make(&c);
    });
    UI_Box *fill = row->first->next;
    UI_Box *line = fill->next;
    // The fill spacer takes what the fixed boxes leave over: 300 - 40 - 1 - 6 - 40 = 213. The last
    // box therefore starts at 300 - 40 = 260.
    EXPECT_FLOAT_EQ(fill->final_size.x, 300 - 40 - 1 - 6 - 40);
    EXPECT_FLOAT_EQ(line->final_size.x, 1);
    EXPECT_FLOAT_EQ(line->final_size.y, 50);
    EXPECT_FLOAT_EQ(row->last->position.x, 260);
    UI_Box *column_line = row->next;
    EXPECT_FLOAT_EQ(column_line->final_size.x, 300);
    EXPECT_FLOAT_EQ(column_line->final_size.y, 1);
    EXPECT_FLOAT_EQ(column_line->next->final_size.y, 7);
    // The row, the divider and the spacer are stacked above it: 50 + 1 + 7 = 58.
    EXPECT_FLOAT_EQ(column->position.y, 58);
}

// ---- Copying ----------------------------------------------------------------------------------------

struct CopyTest : UiElementsTest {
    UI_Box *value = nullptr;
    UI_Box *row = nullptr;
    void build()
    {
        ui_test_root(400, 400);
        value = copyable_value(s8("/usr/bin/cc"), UI_KEY(0));
        UI_BoxSpec r = ui_spec_fixed(300, 24, UI_KEY(1));
        r.padding = 2;
        row = ui_box_make(&r);
        ui_push_parent(row);
        UI_BoxSpec t = ui_spec_text(s8("dir/"));
        t.text_color = ui_rgba(0, 0, 0, 1);
        ui_box_make(&t);
        t.text = s8("file.c");
        ui_box_make(&t);
        ui_pop_parent();
        // This comes after the row's children are made, so the cover becomes the row's last box,
        // which is where overlay() looks.
        copy_on_click(row, s8("/home/me/dir/file.c"));
    }
    std::function<void()> builder()
    {
        return [this] { build(); };
    }
    // Finds the cover by its label: it is the last child, and its own first child reads "Copied!".
    // Otherwise the nil box is returned. The nil box can be read like any other, so a last child
    // without children, such as "file.c", simply does not match.
    static UI_Box *overlay(UI_Box *box)
    {
        UI_Box *last = box->last;
        return !ui_box_is_nil(last) && s8_equal(last->first->text, s8("Copied!")) ? last : UI_NIL;
    }
    // Pretends the copy happened `us` microseconds earlier.
    static void age_copy(U64 us) { g_ui_copy_feedback.time_us -= us; }
};

TEST_F(CopyTest, ClickCopiesTheTextAndCoversTheBoxWithCopied)
{
    h.frame(builder());
    EXPECT_TRUE(ui_box_is_nil(overlay(value)));
    EXPECT_FLOAT_EQ(value->text_color.a, 1);
    click(value, builder());
    Arena *arena = ui_frame_arena();
    EXPECT_TRUE(s8_equal(os_clipboard_text(arena), s8("/usr/bin/cc")));
    UI_Box *cover = overlay(value);
    ASSERT_FALSE(ui_box_is_nil(cover));
    // The value's own text is made transparent rather than removed, so the box keeps its size
    // under the cover.
    EXPECT_FLOAT_EQ(value->text_color.a, 0);
    // The cover fills the box inside its padding; the label is centred in it.
    EXPECT_FLOAT_EQ(cover->position.x, value->position.x + 5);
    EXPECT_FLOAT_EQ(cover->position.y, value->position.y + 5);
    EXPECT_FLOAT_EQ(cover->final_size.x, value->final_size.x - 10);
    EXPECT_FLOAT_EQ(cover->final_size.y, value->final_size.y - 10);
    UI_Box *label = cover->first;
    EXPECT_COLOR(label->text_color, ui_rgba(0, 0, 0, 1));
    // "Copied!" is 70 wide and the cover 120 - 10 = 110, so the label starts (110 - 70) / 2 = 20
    // pixels in. The floor keeps it on a whole pixel when the remainder is odd.
    EXPECT_FLOAT_EQ(label->position.x, cover->position.x + floorf((cover->final_size.x - 70) / 2));
    EXPECT_FLOAT_EQ(value->final_size.x, 110 + 10); // the cover does not widen the box
    EXPECT_TRUE(ui_box_is_nil(overlay(row)));
}

TEST_F(CopyTest, FeedbackLastsJustUnderASecondAndFollowsTheKey)
{
    h.frame(builder());
    click(row, builder());
    EXPECT_TRUE(s8_equal(os_clipboard_text(ui_frame_arena()), s8("/home/me/dir/file.c")));
    EXPECT_FALSE(ui_box_is_nil(overlay(row)));
    // The loop stops before the last child, which is the cover and keeps its visible label.
    for (UI_Box *c = row->first; c != row->last; c = c->next) {
        EXPECT_FLOAT_EQ(c->text_color.a, 0); // every box below the copied one
    }
    // The time the test itself takes is added to this, so the next frame has a tenth of a second
    // to run before the feedback ends.
    age_copy(900000);
    h.frame(builder()); // rebuilt: the feedback goes with the key
    EXPECT_FALSE(ui_box_is_nil(overlay(row)));
    // Together with the first ageing this makes 1,000,001 microseconds, just past the second.
    age_copy(100001);
    h.frame(builder());
    EXPECT_TRUE(ui_box_is_nil(overlay(row)));
    EXPECT_FLOAT_EQ(row->first->text_color.a, 1);
}

TEST_F(CopyTest, SecondClickWithinASecondRestartsTheFeedback)
{
    h.frame(builder());
    click(value, builder());
    age_copy(900000);
    // Taken after the ageing and before the second click, so a copy time at or after it can only
    // come from that click.
    U64 before = os_now_microseconds();
    click(value, builder());
    EXPECT_GE(g_ui_copy_feedback.time_us, before);
    age_copy(900000); // 1.8 seconds after the first click
    h.frame(builder());
    EXPECT_FALSE(ui_box_is_nil(overlay(value)));
    // Copying another box moves the feedback there (the value, made before
    // the row, loses it from the next frame on).
    click(row, builder());
    h.frame(builder());
    EXPECT_TRUE(ui_box_is_nil(overlay(value)));
    EXPECT_FALSE(ui_box_is_nil(overlay(row)));
}

// With no text there is nothing to copy: the caller gets the nil box and the parent gains no
// child, so the layout is as if the call had not been made.
TEST_F(CopyTest, EmptyTextMakesNothing)
{
    UI_Box *box = nullptr;
    h.frame([&] {
        ui_test_root(100, 100);
        box = copyable_value(S8{nullptr, 0}, UI_KEY(0));
    });
    EXPECT_TRUE(ui_box_is_nil(box));
    EXPECT_TRUE(ui_box_is_nil(h.ui.root->first));
}

} // namespace
