// The timeline: view arithmetic (zoom, fit, follow, clamps, ruler steps,
// colours) and the boxes of whole headless frames (bars, clusters, labels,
// clipping, selection, wheel, drag and range).
#include "app/timeline.h"

#include <algorithm>

#include <float.h>
#include <math.h>

#include "model/synthetic_build.h"
#include "window_fixture.h"

namespace {

using namespace window_test;

const I64 T0 = 1700000000000000000ll; // a realistic origin: nanoseconds since 1970

struct TimelineTest : WindowFixture {
    F32 width = 1000;
    F32 height = 400;

    void frame()
    {
        capture_layout(cap);
        h.frame([&] {
            ui_test_root(width, height);
            timeline_build(state, ui_vec2(width, height));
        });
    }
    UI_Box *root() { return h.ui.root; }
    UI_Box *ruler() { return root()->first; }
    UI_Box *canvas() { return ruler()->next->next->next->first; } // after the strip and the divider

    static bool is_cluster(const UI_Box *b)
    {
        return b->key != 0 && b->background.r == 0.9f && b->background.g == 0.9f;
    }
    // Keyed boxes of the canvas in drawing order: "C x..x+w@row" for clusters,
    // "B x..x+w@row" for bars; x relative to the canvas.
    std::string shapes()
    {
        std::string out;
        UI_Box *cv = canvas();
        for (UI_Box *b = cv->first; !ui_box_is_nil(b); b = b->next) {
            if (b->key == 0) {
                continue;
            }
            F32 x = b->position.x - cv->position.x;
            I64 row = (I64)((b->position.y - cv->position.y + cv->view_offset.y - 5) / 25);
            if (!out.empty()) {
                out += " ";
            }
            out += is_cluster(b) ? "C " : "B ";
            out += std::to_string((int)x) + ".." + std::to_string((int)(x + b->final_size.x)) + "@" +
                   std::to_string(row);
        }
        return out;
    }
    // Unkeyed canvas boxes with text: the exec labels.
    std::vector<std::string> labels()
    {
        std::vector<std::string> out;
        for (UI_Box *b = canvas()->first; !ui_box_is_nil(b); b = b->next) {
            if (b->key == 0 && b->text.count > 0) {
                out.push_back(str(b->text));
            }
        }
        return out;
    }
    std::vector<std::string> ruler_labels()
    {
        std::vector<std::string> out;
        for (UI_Box *b = ruler()->first; !ui_box_is_nil(b); b = b->next) {
            if (b->text.count > 0) {
                out.push_back(str(b->text) + "@" + std::to_string((int)b->position.x));
            }
        }
        return out;
    }
    // One process of the given pixel span at 1 px/ns, laid out in the same
    // row as the others (each starts after the previous ends).
    void root_span(U64 pid, I64 x0, I64 x1) { child(pid, 0, T0 + x0, T0 + x1, "/usr/bin/cc"); }
    void px_scale(F64 px, F64 scroll = 0)
    {
        state->px_per_ns = px;
        state->scroll_x = scroll;
    }
};

// ---- View arithmetic --------------------------------------------------------------------------

TEST_F(TimelineTest, ZoomKeepsTheTimeUnderTheAnchorAndClampsTheScale)
{
    root_span(1, 0, 1000000000);
    I64 origin = capture_origin(cap);
    struct Case {
        F64 px, scroll, factor, anchor, expected_px;
    } cases[] = {
        {1e-6, 0, 2, 500, 2e-6},
        {1e-6, 300, 0.5, 123, 5e-7},
        {1e-3, -40, 1.25, 0, 1.25e-3},
        {150, 1e12, 2, 640, TIMELINE_PX_PER_NS_MAX},       // in beyond 200 px/ns
        {3e-13, 0, 0.5, 999, TIMELINE_PX_PER_NS_MIN},      // out below the floor
        {TIMELINE_PX_PER_NS_MAX, 5e11, 2, 10, TIMELINE_PX_PER_NS_MAX},
    };
    for (const Case &k : cases) {
        px_scale(k.px, k.scroll);
        I64 before = timeline_time_from_x(state, origin, k.anchor);
        F64 exact_before = (k.anchor + k.scroll) / k.px;
        timeline_zoom(state, k.factor, k.anchor);
        EXPECT_DOUBLE_EQ(state->px_per_ns, k.expected_px) << k.px << " x" << k.factor;
        F64 exact_after = (k.anchor + state->scroll_x) / state->px_per_ns;
        EXPECT_NEAR(exact_after, exact_before, 1e-6 * (fabs(exact_before) + 1)) << k.px << " x" << k.factor;
        EXPECT_NEAR((F64)timeline_time_from_x(state, origin, k.anchor), (F64)before, 1.0);
    }
}

TEST_F(TimelineTest, ZoomButtonsWorkAboutTheMiddleAndDropTheTarget)
{
    root_span(1, 0, 1000);
    state->selected_process = proc(1);
    timeline_fit_selected(state, 1000);
    ASSERT_EQ(state->zoom_target, proc(1));
    ASSERT_DOUBLE_EQ(state->px_per_ns, 1.0);
    timeline_zoom_in(state, 1000);
    EXPECT_EQ(state->zoom_target, nullptr);
    EXPECT_EQ(state->view_moved, 1);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 2.0);
    EXPECT_DOUBLE_EQ(state->scroll_x, 500.0); // time 500 stays at x 500
    timeline_zoom_out(state, 1000);
    timeline_zoom_out(state, 1000);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.5);
    EXPECT_DOUBLE_EQ(state->scroll_x, -250.0);
}

TEST_F(TimelineTest, FitsShowTheirSpanAcrossTheWidth)
{
    root_span(1, 0, 4000);
    child(2, 0, T0 + 5000, T0 + 9000, "/usr/bin/ld");
    fork(3, 0, T0 + 6000); // still running: its end is the capture's end
    exec(3, T0 + 6000, "/bin/sh");
    exit(2, T0 + 9000, 0);
    CaptureEvent late = {};
    late.type = CaptureEventType_Exit;
    late.pid = 999;
    late.time = T0 + 10000; // an unknown process's exit still moves the capture's end
    capture_ingest(cap, &late);
    ASSERT_EQ(cap->end_time, T0 + 10000);

    timeline_fit_all(state, 1000);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.1);
    EXPECT_DOUBLE_EQ(state->scroll_x, 0.0);

    state->selected_process = proc(2);
    state->view_moved = 1;
    timeline_fit_selected(state, 800);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.2);
    EXPECT_DOUBLE_EQ(state->scroll_x, 1000.0);
    EXPECT_EQ(state->view_moved, 0);

    // An empty span keeps the scale but still scrolls to its start.
    timeline_fit(state, T0 + 7000, T0 + 7000, 800);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.2);
    EXPECT_DOUBLE_EQ(state->scroll_x, 1400.0);
    timeline_fit(state, T0, T0 + 100, 0); // no width: the same
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.2);

    state->view_moved = 1;
    timeline_show_all(state, 500);
    EXPECT_EQ(state->zoom_target, nullptr);
    EXPECT_EQ(state->view_moved, 0);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.05);
}

TEST_F(TimelineTest, FollowFitsTheTargetOrEverythingUpToNow)
{
    fork(1, 0, T0);
    exec(1, T0, "/usr/bin/make");
    timeline_follow(state, T0 + 2000, 1000);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.5);
    EXPECT_DOUBLE_EQ(state->scroll_x, 0.0);
    timeline_follow(state, T0, 1000); // nothing recorded after the origin yet
    EXPECT_DOUBLE_EQ(state->px_per_ns, 0.5);

    child(2, 1, T0 + 1000, T0 + 1500, "/usr/bin/cc");
    state->zoom_target = proc(2);
    timeline_follow(state, T0 + 9000, 1000);
    EXPECT_DOUBLE_EQ(state->px_per_ns, 2.0);
    EXPECT_DOUBLE_EQ(state->scroll_x, 2000.0);
}

TEST_F(TimelineTest, ScrollClampLeavesAtMostFiftyPixelsOfEitherEndOutOfView)
{
    root_span(1, 0, 1000);
    capture_layout(cap);
    ASSERT_EQ(cap->latest_end, T0 + 1000);
    struct Case {
        F64 px, scroll, expected;
    } cases[] = {
        {1, -2000, -950},  // 50 - window width
        {1, -950, -950},
        {1, 400, 400},
        {1, 5000, 950},    // the recording's end minus 50
        {2, 5000, 1950},
        {0.01, 5000, -40}, // a short recording: the end rule wins
    };
    for (const Case &k : cases) {
        px_scale(k.px, k.scroll);
        timeline_clamp_scroll(state, 1000);
        EXPECT_DOUBLE_EQ(state->scroll_x, k.expected) << k.px << " " << k.scroll;
    }
}

TEST_F(TimelineTest, RulerStepsStayBetween222And444PixelsWhereTheStepAllows)
{
    struct Case {
        F64 px;
        I64 step;
        U8 units;
    } cases[] = {
        {1e-6, 250000000, 3},      // 0.25 s apart, 250 px, milliseconds
        {200, 1, 5},               // bottoms out at 1 ns, 200 px
        {1e-9, 256000000000ll, 1}, // doubling seconds: 256 s, labelled in minutes
        {1e-3, 244140, 4},         // whole-nanosecond halvings of a second
        {0.5, 476, 5},
    };
    for (const Case &k : cases) {
        px_scale(k.px);
        RulerTicks r = timeline_ruler_ticks(state, T0, 1000);
        EXPECT_EQ(r.step, k.step) << k.px;
        EXPECT_EQ(r.units, k.units) << k.px;
        F64 spacing = (F64)r.step * k.px;
        if (r.step > 1) {
            EXPECT_GT(spacing, 222) << k.px;
            EXPECT_LE(spacing, 444) << k.px;
        }
    }
}

TEST_F(TimelineTest, ToolClassIsTheLongestRunningProgramsAndColoursFollowIt)
{
    fork(1, 0, T0);
    exec(1, T0 + 10, "/bin/sh");     // 0..10 fork (parent's class), 10..40 sh
    exec(1, T0 + 40, "/usr/bin/make"); // 40..70 make: as long as sh, and later
    exit(1, T0 + 70, 0);
    EXPECT_EQ(timeline_tool_class(cap, proc(1)), ToolClass_BuildDriver);
    UI_Color c = timeline_bar_color(cap, proc(1), nullptr);
    EXPECT_FLOAT_EQ(c.r, 0.426f);
    EXPECT_FLOAT_EQ(c.b, 0.913f);
    c = timeline_bar_color(cap, proc(1), proc(1));
    EXPECT_FLOAT_EQ(c.g, 0.890f);

    UI_Color bar = ui_rgba(0.4f, 0.8f, 0.6f, 1);
    struct Case {
        F64 width;
        F32 g;
    } fades[] = {{10, 0.8f}, {15, 0.6f}, {20, 0.4f}, {300, 0.4f}};
    for (const Case &k : fades) {
        EXPECT_NEAR(timeline_label_color(bar, k.width).g, k.g, 1e-6) << k.width;
    }
}

// ---- Bars and clusters ------------------------------------------------------------------------

TEST_F(TimelineTest, ShortProcessesMergeIntoClustersWithinThreePixels)
{
    // At 1 px/ns: a 3 px process opens a cluster [0, 10]; the next one joins
    // when it starts at most 3 px after the cluster's right edge.
    struct Case {
        I64 second_start;
        const char *shapes;
    } cases[] = {
        {5, "C 0..15@0"},           // 3 px processes 2 px apart
        {13, "C 0..23@0"},          // 3 px after the cluster: joined
        // 5 px after: a cluster of its own, made directly after the boxes
        // that were there before the row's processes (beneath their bars).
        {15, "C 15..25@0 C 0..10@0"},
    };
    for (const Case &k : cases) {
        capture_release(cap);
        started.clear();
        capture_init(cap);
        cap->platform = Platform_Linux;
        root_span(1, 0, 3);
        root_span(2, k.second_start, k.second_start + 3);
        child(3, 0, T0 + 100, T0 + 400, "/usr/bin/ld"); // a long bar further right
        px_scale(1);
        frame();
        ASSERT_EQ(proc(1)->row, proc(2)->row);
        EXPECT_EQ(shapes(), std::string(k.shapes) + " B 100..400@0") << k.second_start;
    }
}

TEST_F(TimelineTest, TenPixelsMakeAClusterElevenABar)
{
    root_span(1, 0, 10);
    root_span(2, 50, 61);
    px_scale(1);
    frame();
    EXPECT_EQ(shapes(), "C 0..10@0 B 50..61@0");
}

// A cluster says what it stands for where its width allows: the label its
// processes share, else their parent's, and how many; counted on their own
// row only, not on the rows of their descendants below.
TEST_F(TimelineTest, ClustersSayWhatTheyHoldWhereThereIsRoom)
{
    struct Case {
        const char *second_exe; // every other child's program
        F64 px;
        U64 parent;             // 0: the children are top-level
        std::vector<std::string> texts;
    } cases[] = {
        {"/bin/rm", 1, 1, {"make: 40 processes"}},
        {"/usr/bin/cc", 1, 1, {"cc: 40 processes"}},
        {"/bin/rm", 1, 0, {"40 processes"}},
        {"/bin/rm", 0.5, 1, {"make: 40"}},
        {"/bin/rm", 0.2, 1, {"40"}},
        {"/bin/rm", 0.05, 1, {}}, // the cluster is narrower than any text
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.px) + " " + k.second_exe + " " + std::to_string(k.parent));
        capture_release(cap);
        started.clear();
        capture_init(cap);
        cap->platform = Platform_Linux;
        if (k.parent) {
            fork(1, 0, T0);
            exec(1, T0, "/usr/bin/make");
        }
        for (U64 i = 0; i < 40; i += 1) {
            I64 start = T0 + 10 + 5 * (I64)i;
            fork(10 + i, k.parent, start);
            exec(10 + i, start, i % 2 ? k.second_exe : "/usr/bin/cc");
            if (i == 0) child(100, 10, start, start + 1, "/usr/lib/gcc/cc1"); // a row below
            exit(10 + i, start + 2, 0);
        }
        if (k.parent) {
            exit(1, T0 + 1000, 0);
        } else {
            child(2, 0, T0 + 900, T0 + 1000, "/usr/bin/ld"); // the span the test looks at
        }
        px_scale(k.px);
        frame();
        std::vector<std::string> texts;
        int clusters = 0;
        for (UI_Box *b = canvas()->first; !ui_box_is_nil(b); b = b->next) {
            if (!is_cluster(b)) continue;
            clusters += 1;
            if (b->text.count > 0) {
                texts.push_back(str(b->text));
                EXPECT_LE(ui_test_measure(b->text, 0, 0).x + 2 * b->padding, b->final_size.x) << str(b->text);
            }
        }
        EXPECT_EQ(clusters, 2) << "one of the children, one of cc1 below them";
        EXPECT_EQ(texts, k.texts);
    }
}

TEST_F(TimelineTest, ChildrenStayInsideTheirParentUnlessTheyOutliveIt)
{
    fork(1, 0, T0);
    exec(1, T0, "/usr/bin/make");
    child(2, 1, T0 + 20, T0 + 200, "/usr/bin/cc"); // ends with its parent
    exit(1, T0 + 200, 0);
    fork(3, 0, T0 + 300);
    exec(3, T0 + 300, "/bin/sh");
    child(4, 3, T0 + 320, T0 + 900, "/usr/bin/sleep"); // runs on after its parent
    exit(3, T0 + 400, 0);
    px_scale(1);
    frame();
    // Bands: a parent's bar covers its own row, its child's row and 4 px of
    // the spacer row; the child is clipped 3 px inside the parent's right edge.
    EXPECT_EQ(shapes(), "B 0..200@0 B 20..197@1 B 300..400@0 B 320..900@1");
    EXPECT_TRUE(proc(3)->flags & ProcessFlag_Outlived);

    // The outliving child's parent scrolled out of view: its bar is gone but
    // its children are still placed.
    px_scale(1, 600);
    frame();
    EXPECT_EQ(shapes(), "B -100..300@1"); // clipped 100 px beyond the window
}

TEST_F(TimelineTest, BarsCarryLabelsExecDotsAndFailureMarks)
{
    fork(1, 0, T0);
    exec(1, T0 + 100, "/usr/bin/cc"); // fork 0..100, cc 100..400
    exit(1, T0 + 400, 1 << 8);        // exit code 1
    px_scale(1);
    frame();
    frame(); // labels end at the canvas's width, known from the frame before
    ASSERT_EQ(shapes(), "B 0..400@0");
    std::vector<std::string> l = labels();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "cc");
    int dots = 0;
    int marks = 0;
    for (UI_Box *b = canvas()->first; !ui_box_is_nil(b); b = b->next) {
        if (b->key == 0 && b->final_size.x == 4 && b->final_size.y == 4) {
            dots += 1;
            EXPECT_EQ(b->position.x, 98); // the exec's time minus 2
        }
        if (b->background.r == 1 && b->background.g == 0 && b->final_size.y == 2) {
            marks += 1;
            EXPECT_EQ(b->final_size.x, 398);
            EXPECT_EQ(b->position.x, 1);
        }
    }
    EXPECT_EQ(dots, 1);
    EXPECT_EQ(marks, 1);

    // A clean exit shows no mark.
    exit(1, T0 + 400, 0);
    proc(1)->exit_value = 0;
    frame();
    for (UI_Box *b = canvas()->first; !ui_box_is_nil(b); b = b->next) {
        EXPECT_FALSE(b->background.r == 1 && b->background.g == 0 && b->final_size.y == 2);
    }
}

// ---- Input ------------------------------------------------------------------------------------

TEST_F(TimelineTest, ClicksSelectABarClearTheSelectionAndReportClusters)
{
    root_span(1, 0, 5);
    root_span(2, 100, 400);
    px_scale(1);
    frame();
    F32 y = canvas()->position.y + 15;
    h.move(200, y);
    frame();
    EXPECT_EQ(g_hovered_process, proc(2));

    h.press(200, y);
    h.release(200, y);
    g_clicked_process = nullptr;
    frame();
    EXPECT_EQ(g_clicked_process, proc(2));

    state->selected_process = proc(2);
    h.press(200, y);
    h.release(200, y);
    g_clicked_process = proc(2);
    frame();
    EXPECT_EQ(g_clicked_process, nullptr); // clicking the selected bar clears it

    h.press(4, y);
    h.release(4, y);
    frame();
    EXPECT_EQ(g_window_requests.short_process_clicked, 1);
}

TEST_F(TimelineTest, WheelZoomsOverTheCanvasOnlyAndDragPans)
{
    root_span(1, 0, 1000000);
    px_scale(1e-3);
    frame();
    F32 y = canvas()->position.y + 50;

    // Over the ruler nothing zooms.
    h.move(300, 10);
    ui_push_wheel(0, -4);
    frame();
    EXPECT_DOUBLE_EQ(state->px_per_ns, 1e-3);
    EXPECT_EQ(state->view_moved, 0);

    h.move(300, y);
    frame();
    I64 origin = capture_origin(cap);
    I64 under = timeline_time_from_x(state, origin, 300);
    ui_push_wheel(0, -4); // 20 px of wheel: factor 1.2
    frame();
    EXPECT_DOUBLE_EQ(state->px_per_ns, 1.2e-3);
    EXPECT_NEAR((F64)timeline_time_from_x(state, origin, 300), (F64)under, 1.0);
    EXPECT_EQ(state->view_moved, 1);
    EXPECT_EQ(h.ui.scroll.y, 0); // consumed

    // A wheel turn so large the factor would not be positive zooms nothing,
    // and is still taken.
    F64 px = state->px_per_ns;
    ui_push_wheel(0, 30);
    frame();
    EXPECT_DOUBLE_EQ(state->px_per_ns, px);
    EXPECT_EQ(h.ui.scroll.y, 0);

    state->view_moved = 0;
    F64 scroll = state->scroll_x;
    h.press(300, y);
    h.move(260, y);
    frame();
    EXPECT_DOUBLE_EQ(state->scroll_x, scroll + 40);
    EXPECT_EQ(state->view_moved, 1);
    h.release(260, y);
    frame();
}

TEST_F(TimelineTest, TheHorizontalScrollBarPansAndMarksTheViewMoved)
{
    root_span(1, 0, 10000);
    px_scale(1); // 10,000 px of recording in a 1,000 px window
    frame();
    F32 y = canvas()->position.y + 50;
    h.move(500, y);
    frame();
    frame();
    UI_Box *thumb = UI_NIL;
    for (UI_Box *b = canvas()->parent->first; !ui_box_is_nil(b); b = b->next) {
        if (b->key != 0 && b != canvas() && b->final_size.y == 8) {
            thumb = b;
        }
    }
    ASSERT_FALSE(ui_box_is_nil(thumb));
    EXPECT_NEAR(thumb->final_size.x, 1000.0f / 10000.0f * 1000.0f, 1.0f);
    F32 tx = thumb->position.x + 5;
    F32 ty = thumb->position.y + 4;
    h.press(tx, ty);
    frame(); // the thumb keeps the point where it was grabbed
    h.move(tx + 200, ty);
    frame();
    EXPECT_NEAR(state->scroll_x, 2000, 30); // the thumb moved 200 of its 1000 px track
    EXPECT_EQ(state->view_moved, 1);
    h.release(tx + 200, ty);
    frame();
}

TEST_F(TimelineTest, DraggingOnTheRulerSelectsARangeAndAClickClearsIt)
{
    root_span(1, 0, 1000);
    px_scale(1);
    frame();
    h.press(100, 10);
    h.move(102, 10); // within 3 px: no range yet
    frame();
    EXPECT_EQ(state->range_start, state->range_end);
    h.move(300, 10);
    frame();
    EXPECT_EQ(state->range_start, T0 + 100);
    EXPECT_EQ(state->range_end, T0 + 300);
    h.release(300, 10);
    frame();
    // The range shows its length over the ruler.
    bool shown = false;
    for (UI_Box *b = root()->first; !ui_box_is_nil(b); b = b->next) {
        if (b->text.count > 0 && str(b->text) == "200ns" && b->final_size.x == 200) {
            shown = true;
        }
    }
    EXPECT_TRUE(shown);

    // Dragging on the range itself picks a new one.
    h.press(150, 10);
    frame();
    h.move(600, 10);
    frame();
    EXPECT_EQ(state->range_start, T0 + 150);
    EXPECT_EQ(state->range_end, T0 + 600);
    h.release(600, 10);
    frame();

    h.press(200, 10);
    h.release(200, 10);
    frame();
    frame();
    EXPECT_EQ(state->range_start, state->range_end);
}

TEST_F(TimelineTest, RulerLabelsTicksAndTheHoverLine)
{
    root_span(1, 0, 1000000000);
    px_scale(1e-6);
    frame();
    frame(); // the ruler's width is last frame's
    std::vector<std::string> l = ruler_labels();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], "-250ms@-250");
    EXPECT_EQ(l[1], "0@0");
    EXPECT_EQ(l[2], "250ms@250");
    EXPECT_EQ(l[3], "500ms@500");

    h.move(500, 10);
    frame();
    bool line = false;
    bool label = false;
    for (UI_Box *b = root()->first; !ui_box_is_nil(b); b = b->next) {
        line |= b->final_size.x == 1 && b->background.r == 1 && b->background.g == 0 &&
                b->position.x == 500;
        if (b->position.x == 501 && b->text.count > 0) {
            label = true;
            EXPECT_EQ(str(b->text), "500ms");
        }
    }
    EXPECT_TRUE(line);
    EXPECT_TRUE(label);
}

// ---- Machine load strip -----------------------------------------------------------------------

struct LoadStripTest : TimelineTest {
    const U64 GB = 1ull << 30;
    void load(I64 t, U32 cpu_milli, U64 used)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Load;
        e.time = t;
        e.load.cpu_milli = cpu_milli;
        e.load.cpu_count = 2;
        e.load.memory_used = used;
        e.load.memory_total = 4 * GB;
        capture_ingest(cap, &e);
    }
    // The box under the parallelism strip: the divider, or the load strip.
    UI_Box *under_parallel() { return ruler()->next->next; }
    // The strip's boxes as "x..x+w y h", in drawing order.
    std::vector<std::string> strip_boxes()
    {
        std::vector<std::string> out;
        UI_Box *strip = under_parallel();
        for (UI_Box *b = strip->first; !ui_box_is_nil(b); b = b->next) {
            F32 x = b->position.x - strip->position.x;
            out.push_back(std::to_string((int)x) + ".." + std::to_string((int)(x + b->final_size.x)) + " " +
                          std::to_string((int)(b->position.y - strip->position.y)) + " " +
                          std::to_string((int)b->final_size.y));
        }
        return out;
    }
};

// A second of build at a millisecond a pixel on a two-core machine sampled
// at 0, 500 ms (both cores busy, half the memory) and 1 s (one core, a
// quarter): CPU columns of the 12 pixels inside the strip, a memory line
// over them, and a column that spans two samples shows the busier.
TEST_F(LoadStripTest, TheStripGraphsTheSamplesOnlyWhenThereAreSome)
{
    root_span(1, 0, 1000000000);
    px_scale(1e-6);
    frame();
    frame();
    EXPECT_NE(under_parallel()->final_size.y, TIMELINE_LOAD_HEIGHT) << "no samples, no strip";
    EXPECT_TRUE(ui_box_is_nil(under_parallel()->first));

    load(T0, 0, 0);
    load(T0 + 500 * 1000000ll, 2000, 2 * GB);
    load(T0 + 1000 * 1000000ll, 1000, 1 * GB);
    frame();
    frame();
    ASSERT_EQ(under_parallel()->final_size.y, TIMELINE_LOAD_HEIGHT);
    EXPECT_EQ(strip_boxes(), (std::vector<std::string>{"0..502 1 12", "502..1000 7 6", "0..502 6 1", "502..1000 9 1"}));
}

TEST_F(LoadStripTest, HoveringShowsTheSampleAtTheMouseInTheRuler)
{
    root_span(1, 0, 1000000000);
    px_scale(1e-6);
    load(T0, 0, 0);
    load(T0 + 500 * 1000000ll, 2000, 2 * GB);
    load(T0 + 1000 * 1000000ll, 1000, (U64)(1.5 * GB));
    frame();
    frame();
    F32 y = under_parallel()->position.y + TIMELINE_LOAD_HEIGHT / 2;
    const struct {
        F32 x;
        const char *text;
    } cases[] = {
        {700, "CPU 100% of 2 cores, memory 1.5 GB of 4.0 GB"},
        {300, "CPU 200% of 2 cores, memory 2.0 GB of 4.0 GB"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.x);
        h.move(k.x, y);
        frame();
        std::vector<std::string> l = ruler_labels();
        EXPECT_NE(std::find(l.begin(), l.end(), std::string(k.text) + "@" + std::to_string((int)k.x + 6)), l.end())
            << ::testing::PrintToString(l);
    }
}

} // namespace

namespace {

using namespace window_test;

// A recorded-like build swept through every zoom level and scrolled across:
// bars stay within their clip band, clusters are fixed-width floating boxes,
// and nothing asserts.
struct TimelineSweepTest : TimelineTest {};

TEST_F(TimelineSweepTest, EveryZoomLevelOfASyntheticBuild)
{
    SyntheticBuild b;
    synthetic_build_generate(&b, cap, 20000);
    for (const CaptureEvent &e : b.events) {
        capture_ingest(cap, &e);
    }
    capture_layout(cap);
    ASSERT_GT(cap->process_count, 500u);
    timeline_fit_all(state, width);
    I64 origin = capture_origin(cap);
    F64 span = (F64)(cap->latest_end - origin);
    int bars = 0;
    for (int level = 0; level < 40; level += 1) {
        for (F64 at : {0.0, 0.37, 0.9}) {
            state->scroll_x = at * span * state->px_per_ns;
            h.move(300 + 10 * (F32)level, 23 + 12 + 25 * (F32)(level % 8));
            frame();
            for (UI_Box *box = canvas()->first; !ui_box_is_nil(box); box = box->next) {
                if (box->key == 0) {
                    continue;
                }
                F32 x = box->position.x - canvas()->position.x;
                EXPECT_GE(x, -100.0f);
                EXPECT_LE(x + box->final_size.x, width + 100.5f);
                EXPECT_GE(box->final_size.x, is_cluster(box) ? 2.0f : 10.0f);
                bars += !is_cluster(box);
            }
        }
        timeline_zoom(state, 2, width / 2);
    }
    EXPECT_GT(bars, 100);
}

// A link's label too wide for its bar keeps the output name.
TEST_F(TimelineTest, ANarrowLinkKeepsItsOutputName)
{
    S8 link = s8("cc 3 Files \xE2\x86\x92 demo");
    F32 full = ui_get_state()->measure_text(link, 0, 0).x;
    EXPECT_EQ(str(timeline_fitting_label(link, full)), str(link));
    EXPECT_EQ(str(timeline_fitting_label(link, full - 1)), "\xE2\x80\xA6 \xE2\x86\x92 demo");
    EXPECT_EQ(str(timeline_fitting_label(s8("a very long label of a compile.c"), 5)), "a very long label of a compile.c");
}

} // namespace
