// Draw layer on the null GPU backend: instances of rectangles and borders,
// the clip stack, chunking and the frame's upload and draw call.
#include "draw/draw_fixture.h"

namespace {

// Every test here records shapes or clips and then compares the stored values with numbers worked
// out by hand. Rectangles and borders become entries that instances() and draw_instance_count()
// read back, each carrying the clip in force when it was recorded. The clip stack is checked
// through g_draw, the state that all the draw calls share. Tests of the upload run flush_frame,
// read gfx_frame_stats and only then call gfx_commit, because the counts belong to the current
// frame.
const F32 black[4] = {0, 0, 0, 1};

using DrawRects = NullDrawFixture;

TEST_F(DrawRects, DropsCullsAndClampsRadius)
{
    // A radius is capped at half the shorter side: 8 on a 20 by 10 rectangle is stored as 5. The
    // culling rows sit just on either side of the limit. With no softness the left limit is 100 -
    // 2 = 98, so a right edge at 80 + 17.9 = 97.9 is dropped and one at 98.5 is kept. Softness 5
    // moves the limit to 93, so an edge at 94 is kept.
    struct Case {
        const char *name;
        F32 x, y, w, h, radius, softness, alpha;
        bool drawn;
        F32 radius_stored;
    } cases[] = {
        {"radius over half the shorter side", 110, 110, 20, 10, 8, 0, 1, true, 5},
        {"radius kept", 110, 110, 20, 10, 3, 0, 1, true, 3},
        {"negative radius", 110, 110, 20, 10, -4, 0, 1, true, 0},
        {"zero width", 110, 110, 0, 10, 0, 0, 1, false, 0},
        {"negative height", 110, 110, 10, -1, 0, 0, 1, false, 0},
        {"transparent", 110, 110, 10, 10, 0, 0, 0, false, 0},
        // The clip is (100, 100, 50, 50); the margin is softness + 2.
        {"left of the clip beyond the margin", 80, 120, 17.9f, 5, 0, 0, 1, false, 0},
        {"left of the clip within the margin", 80, 120, 18.5f, 5, 0, 0, 1, true, 0},
        {"softness widens the margin", 80, 120, 14, 5, 0, 5, 1, true, 0},
        {"right of the clip", 152.1f, 120, 5, 5, 0, 0, 1, false, 0},
        {"above the clip", 120, 80, 5, 17.9f, 0, 0, 1, false, 0},
        {"below the clip within the margin", 120, 151.5f, 5, 5, 0, 0, 1, true, 0},
    };
    // Pushed once for the whole table, so the culling rows also rely on draw_begin_frame
    // forgetting the instances but leaving the clip alone.
    draw_push_clip(100, 100, 50, 50);
    for (const Case &c : cases) {
        draw_begin_frame();
        F32 color[4] = {0.2f, 0.4f, 0.6f, c.alpha};
        draw_rect(c.x, c.y, c.w, c.h, c.radius, c.softness, color);
        // An assertion rather than an expectation, since instances()[0] below must not be read
        // from an empty list.
        ASSERT_EQ(draw_instance_count(), c.drawn ? 1 : 0) << c.name;
        if (!c.drawn) {
            continue;
        }
        DrawInstance inst = instances()[0];
        // One radius is passed in, and all corners must receive the same clamped value.
        for (F32 r : inst.inst_corner_radii) {
            EXPECT_EQ(r, c.radius_stored) << c.name;
        }
        EXPECT_EQ(inst.inst_edge_softness, c.softness) << c.name;
    }
    draw_pop_clip();
}

TEST_F(DrawRects, InstanceCarriesRectangleClipAndColour)
{
    // The clip is given as position and size but stored in the instance as edges: 5 + 100 = 105
    // and 6 + 50 = 56. The second rectangle is recorded after the pop, which shows that an
    // instance keeps the clip of its own call and not the last one of the frame.
    draw_push_clip(5, 6, 100, 50);
    const F32 color[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    draw_rect(10, 20, 30, 40, 4, 1.5f, color);
    draw_pop_clip();
    draw_rect(1, 2, 3, 4, 0, 0, color);

    std::vector<DrawInstance> all = instances();
    ASSERT_EQ(all.size(), 2u);
    // The destination is stored as edges too: x runs from 10 to 10 + 30 = 40 and y from 20 to 20 +
    // 40 = 60.
    const F32 dst[4] = {10, 20, 40, 60};
    const F32 clip[4] = {5, 6, 105, 56};
    for (int i = 0; i < 4; i += 1) {
        EXPECT_EQ(all[0].inst_dst[i], dst[i]);
        EXPECT_EQ(all[0].inst_clip[i], clip[i]);
        EXPECT_EQ(all[0].inst_color[i], color[i]);
        EXPECT_EQ(all[0].inst_src[i], 0);
    }
    // A plain filled rectangle has no ring thickness and takes nothing from the texture; glyph
    // instances differ by a texture weight of 1.
    EXPECT_EQ(all[0].inst_border_thickness, 0);
    EXPECT_EQ(all[0].inst_tex_weight, 0);
    EXPECT_EQ(all[0].fill, 0);
    // After the pop the root clip applies again.
    EXPECT_EQ(all[1].inst_clip[2], 999999);
}

TEST_F(DrawRects, BordersTruncateThicknessAndUseTheirOwnMargin)
{
    // A thickness of 0.9 has no whole pixel and makes no instance. The last two rows end at 87.9 +
    // 10 = 97.9 and 88.5 + 10 = 98.5, on either side of the limit 100 - 2 = 98; a margin that grew
    // with the thickness of 3 would keep both.
    struct Case {
        const char *name;
        F32 x, thickness, alpha;
        bool drawn;
    } cases[] = {
        {"below one pixel", 120, 0.9f, 1, false},
        {"one pixel", 120, 1, 1, true},
        {"transparent", 120, 2, 0, false},
        // Clip starts at x = 100; the 10-wide ring's margin is 2, whatever the thickness.
        {"outside the margin", 87.9f, 3, 1, false},
        {"inside the margin", 88.5f, 3, 1, true},
    };
    draw_push_clip(100, 100, 50, 50);
    for (const Case &c : cases) {
        draw_begin_frame();
        F32 color[4] = {0, 0, 0, c.alpha};
        // The radius of 30 is far too large for a 10 by 20 ring, so each drawn row also checks the
        // clamp to 5.
        draw_border(c.x, 110, 10, 20, 30, c.thickness, color);
        ASSERT_EQ(draw_instance_count(), c.drawn ? 1 : 0) << c.name;
        if (c.drawn) {
            DrawInstance inst = instances()[0];
            EXPECT_EQ(inst.inst_border_thickness, c.thickness) << c.name;
            EXPECT_EQ(inst.inst_edge_softness, 0) << c.name;
            EXPECT_EQ(inst.inst_corner_radii[0], 5) << c.name; // half of the 10-pixel side
        }
    }
    draw_pop_clip();
}

TEST_F(DrawRects, ChunksHold256InstancesAndFrameStartForgetsThem)
{
    // Each rectangle's x is its own index, so a position read back later proves that the order
    // survived the chunk boundaries. 600 instances fill two chunks of 256 and leave 88 for a
    // third.
    for (int i = 0; i < 600; i += 1) {
        draw_rect((F32)i, 0, 1, 1, 0, 0, black);
    }
    EXPECT_EQ(draw_instance_count(), 600);
    int chunks = 0;
    for (DrawChunk *c = g_draw.first_chunk; c; c = c->next) {
        chunks += 1;
    }
    EXPECT_EQ(chunks, 3);
    std::vector<DrawInstance> all = instances();
    EXPECT_EQ(all[599].inst_dst[0], 599);
    // Index 256 is the first instance of the second chunk, where a mistake in linking or copying
    // the chunks would show first.
    EXPECT_EQ(all[256].inst_dst[0], 256);

    draw_begin_frame();
    EXPECT_EQ(draw_instance_count(), 0);
    EXPECT_EQ(g_draw.first_chunk, nullptr);
    // Drawing after the reset must start a new chunk list; the first instance is then this one and
    // not a leftover with x = 0.
    draw_rect(7, 0, 1, 1, 0, 0, black);
    EXPECT_EQ(instances()[0].inst_dst[0], 7);
}

// ---- Clip stack -------------------------------------------------------------------------------

using DrawClipStack = NullDrawFixture;

TEST_F(DrawClipStack, PushIntersectsWithTheCurrentClip)
{
    // The result starts at the larger of the two left and top edges and ends at the smaller of the
    // right and bottom ones, with sizes held at zero or more. For the negative sizes, x = 30 with
    // width -10 spans 20 to 30, and y = 40 with height -20 spans 20 to 40. For the disjoint row,
    // the left edge is 200 and the right edge 110, so the width becomes 0 while the position stays
    // at 200.
    struct Case {
        const char *name;
        F32 x, y, w, h;
        DrawClip expected;
    } cases[] = {
        {"inside", 20, 30, 10, 10, {20, 30, 10, 10}},
        {"overlapping the corner", 0, 0, 20, 20, {10, 10, 10, 10}},
        {"negative sizes are normalised", 30, 40, -10, -20, {20, 20, 10, 20}},
        {"disjoint gives an empty clip", 200, 200, 5, 5, {200, 200, 0, 0}},
        {"left of it gives zero width", 0, 20, 5, 5, {10, 20, 0, 5}},
    };
    draw_push_clip(10, 10, 100, 100);
    for (const Case &c : cases) {
        draw_push_clip(c.x, c.y, c.w, c.h);
        EXPECT_EQ(g_draw.clip.x, c.expected.x) << c.name;
        EXPECT_EQ(g_draw.clip.y, c.expected.y) << c.name;
        EXPECT_EQ(g_draw.clip.width, c.expected.width) << c.name;
        EXPECT_EQ(g_draw.clip.height, c.expected.height) << c.name;
        // Popped in every round so that each row is intersected with the outer clip of 100 by 100
        // and not with the row before it.
        draw_pop_clip();
        EXPECT_EQ(g_draw.clip.width, 100) << c.name;
    }
    draw_pop_clip();
    EXPECT_EQ(g_draw.scissor_top, 0);
    EXPECT_EQ(g_draw.clip.width, 999999);
}

TEST_F(DrawClipStack, PushesBeyondTheStackKeepTheClipAndPopsRestoreIt)
{
    // Each push shrinks the clip by one pixel on the left.
    for (int i = 1; i <= 105; i += 1) {
        // The first 99 pushes move the left edge to i. From the 100th on, the clip stays at 99,
        // but each push is still counted.
        draw_push_clip((F32)i, 0, 1000, 1000);
        F32 expected_x = (F32)(i <= 99 ? i : 99);
        ASSERT_EQ(g_draw.clip.x, expected_x) << "push " << i;
    }
    // The depth counts the pushes that changed nothing as well. Without that, the matching pops
    // would remove clips belonging to outer callers.
    EXPECT_EQ(g_draw.scissor_top, 105);
    for (int i = 105; i >= 1; i -= 1) {
        draw_pop_clip();
        // After pop i there are i - 1 pushes left. Pop 105 leaves 104, so the clip is still at 99;
        // pop 99 leaves 98, and the edge moves back to 98.
        F32 expected_x = (F32)(i - 1 <= 99 ? i - 1 : 99);
        ASSERT_EQ(g_draw.clip.x, expected_x) << "pop " << i;
    }
    EXPECT_EQ(g_draw.scissor_top, 0);
    EXPECT_EQ(g_draw.clip.width, 999999);
}

TEST_F(DrawClipStack, PopOfAnEmptyStackStops)
{
    // The death test runs the pop in a child process, so the clip stack of this process is
    // untouched. The text must match the failed condition printed on stderr.
    EXPECT_DEATH(draw_pop_clip(), "scissor_top > 0");
}

// ---- The frame's upload and draw ----------------------------------------------------------------

using DrawFlush = NullDrawFixture;

// Runs one complete pass around draw_flush but leaves gfx_commit to the caller, which has to read
// the frame's statistics before the next frame starts new ones.
void flush_frame(void)
{
    GfxPassDesc pass = {{1, 1, 1, 1}, 100, 100};
    gfx_begin_pass(&pass);
    draw_flush(100, 100, 1);
    gfx_end_pass();
}

TEST_F(DrawFlush, EmptyFrameMakesNoBufferAndNoDraw)
{
    flush_frame();
    GfxFrameStats stats = gfx_frame_stats();
    EXPECT_EQ(stats.draws, 0);
    EXPECT_EQ(stats.appends, 0);
    // An id of 0 means that no buffer exists: the instance buffer is made by the first flush that
    // has something to upload, not at setup.
    EXPECT_EQ(g_draw.inst_vbuf.id, 0u);
    EXPECT_EQ(draw_buffer_grows(), 0);
    gfx_commit();
}

TEST_F(DrawFlush, BufferGrowsToTwiceTheNeedAndAppendsPerChunk)
{
    // The rows run in order and share one buffer. Ten instances make room for 20, which the second
    // row fills exactly without growing. 600 do not fit, so the buffer grows to 2 * 600 = 1200,
    // and that is kept for the 300 that follow. Grows is a running total, while appends belong to
    // one frame.
    struct Frame {
        int instances;
        I64 grows, capacity, appends;
    } frames[] = {
        {10, 1, 20, 1},
        {20, 1, 20, 1},   // fits exactly
        {600, 2, 1200, 3}, // two full chunks and the rest
        {300, 2, 1200, 2},  // the buffer never shrinks
    };
    for (const Frame &f : frames) {
        draw_begin_frame();
        for (int i = 0; i < f.instances; i += 1) {
            draw_rect(0, 0, 1, 1, 0, 0, black);
        }
        flush_frame();
        GfxFrameStats stats = gfx_frame_stats();
        EXPECT_EQ(draw_buffer_grows(), f.grows) << f.instances;
        EXPECT_EQ(g_draw.inst_capacity, f.capacity) << f.instances;
        // Capacity counts instances and the buffer size counts bytes, at 96 bytes for each
        // instance. Changing the layout of DrawInstance means changing these numbers too.
        EXPECT_EQ(gfx_buffer_size(g_draw.inst_vbuf), f.capacity * 96) << f.instances;
        EXPECT_EQ(stats.appends, f.appends) << f.instances;
        EXPECT_EQ(stats.bytes_appended, f.instances * 96) << f.instances;
        // The chunks are uploaded separately but drawn together: 600 instances take three appends
        // and still a single draw.
        EXPECT_EQ(stats.draws, 1) << f.instances;
        EXPECT_EQ(stats.instances_drawn, f.instances) << f.instances;
        gfx_commit();
    }
}

// ---- The GPU layer's own checks -------------------------------------------------------------------

using GfxNull = NullDrawFixture;

TEST_F(GfxNull, StreamAppendsOverflowInsteadOfWritingPastTheEnd)
{
    // With 100 bytes, the first append fills 0 to 60. Adding 41 would end at 101, so it sets the
    // overflow flag and leaves the write position at 60, which is why the 40 bytes after it still
    // fit.
    GfxBufferDesc desc = {};
    desc.size = 100;
    desc.usage = GfxUsage_Stream;
    GfxBuffer b = gfx_make_buffer(&desc);
    ASSERT_NE(b.id, 0u);
    U8 bytes[64] = {};
    EXPECT_EQ(gfx_append_buffer(b, bytes, 60), 0);
    EXPECT_FALSE(gfx_query_buffer_overflow(b));
    EXPECT_EQ(gfx_append_buffer(b, bytes, 41), 60); // 101 bytes do not fit
    EXPECT_TRUE(gfx_query_buffer_overflow(b));
    EXPECT_EQ(gfx_append_buffer(b, bytes, 40), 60); // exactly full
    gfx_commit();
    // A new frame starts at 0 again, without the overflow.
    EXPECT_FALSE(gfx_query_buffer_overflow(b));
    // 64 bytes fit only if the commit moved the write position back to 0, as the buffer was full
    // before it.
    EXPECT_EQ(gfx_append_buffer(b, bytes, 64), 0);
    gfx_destroy_buffer(b);
    EXPECT_FALSE(gfx_buffer_alive(b));
}

TEST_F(GfxNull, BadDescriptionsMakeNothing)
{
    // An immutable buffer cannot be filled later, so a size without initial data is refused.
    GfxBufferDesc no_data = {};
    no_data.size = 16;
    no_data.usage = GfxUsage_Immutable;
    EXPECT_EQ(gfx_make_buffer(&no_data).id, 0u);
    GfxImageDesc empty = {};
    empty.usage = GfxUsage_Dynamic;
    EXPECT_EQ(gfx_make_image(&empty).id, 0u);
    GfxPipelineDesc pipeline = {};
    // The draw layer's own shader is used here, so what is wrong with this description is the
    // attribute that reaches past the stride.
    pipeline.shader = g_draw.shader;
    pipeline.layouts[0] = GfxVertexLayout{8, 0};
    pipeline.attrs[0] = GfxVertexAttr{0, GfxVertexFormat_Float4, 0}; // 16 bytes in an 8-byte stride
    pipeline.attr_count = 1;
    EXPECT_EQ(gfx_make_pipeline(&pipeline).id, 0u);
}

TEST_F(GfxNull, ImageUpdatesAreWholeAndOncePerFrame)
{
    // A 4 by 2 image takes 8 bytes, one for each pixel, and an update must supply exactly that
    // many.
    GfxImageDesc desc = {};
    desc.width = 4;
    desc.height = 2;
    desc.usage = GfxUsage_Dynamic;
    GfxImage image = gfx_make_image(&desc);
    ASSERT_NE(image.id, 0u);
    U8 pixels[8] = {};
    gfx_update_image(image, pixels, 8);
    EXPECT_DEATH(gfx_update_image(image, pixels, 8), "update_frame");
    gfx_commit();
    // The commit above has to come first: within the same frame the once-per-frame check would
    // stop the call before the wrong size of 7 was reported.
    EXPECT_DEATH(gfx_update_image(image, pixels, 7), "size ==");
    // The failed update ran in a child process, so this frame's one update is still available
    // here.
    gfx_update_image(image, pixels, 8);
    EXPECT_EQ(gfx_frame_stats().image_updates, 1);
}

} // namespace
