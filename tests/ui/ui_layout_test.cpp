// Layout: fill shares, shrinking, overflow, alignment, floating and scrolled
// positions, text, and scroll clamping.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "ui/ui_fixture.h"

namespace {

// Builds small box trees in a windowless context, runs whole frames on them and compares the
// resulting sizes and positions with numbers worked out by hand. gtest constructs a fresh fixture
// per test, so a test starts with a newly initialised and selected context in h. Boxes are made
// inside the callback given to h.frame. Layout runs after that callback, so expectations on a
// frame's own result come after h.frame returns and before another frame replaces the tree.
struct UiLayoutTest : ::testing::Test {
    UiHarness h;
};

// A fit-sized box whose text is `width` pixels wide (10 per byte).
UI_Box *fit_box(F32 width, F32 padding = 0)
{
    // The count below is width / 10 cut to a whole number, so widths should be multiples of 10. It
    // must stay within the 1000 bytes held here, which means widths up to 10000.
    static const std::string bytes(1000, 'w');
    UI_BoxSpec s = ui_spec_text(S8{(const U8 *)bytes.data(), (I64)(width / 10)});
    s.padding = padding;
    return ui_box_make(&s);
}

UI_Box *sized_box(U8 kind_x, F32 x, U8 kind_y, F32 y)
{
    // The box has neither text nor key, so its size comes from the two kinds and values alone, and
    // no state follows it into the next frame. Kinds are passed on unchecked, which the death test
    // at the end relies on.
    UI_BoxSpec s = {};
    s.size.width = ui_size(kind_x, x);
    s.size.height = ui_size(kind_y, y);
    return ui_box_make(&s);
}

// A parent of the given size and axis under a large root; children are made
// by `children` and their final sizes along x are returned.
template <typename Children>
std::vector<F32> widths_in(UiHarness &h, F32 width, F32 gap, U64 flags, Children &&children,
                           U8 axis = 0)
{
    // The sizes are copied out after the frame has been laid out, so the result stays valid when
    // the caller runs this helper again and the boxes are replaced.
    std::vector<F32> widths;
    h.frame([&] {
        ui_test_root(2000, 2000);
        UI_BoxSpec s = ui_spec_fixed(width, 500);
        s.child_gap = gap;
        s.flags = flags;
        s.layout_axis = axis;
        UI_Box *parent = ui_box_make(&s);
        ui_push_parent(parent);
        children();
        // Only the inner parent is popped. The root pushed by ui_test_root stays on the parent
        // stack when the callback ends, as it does in the other tests that use it.
        ui_pop_parent();
    });
    // The root's only child is the parent under test, so first->first is the first box made by the
    // callback. Sibling lists end in the nil box, not in a null pointer. Floating children are in
    // this list too.
    for (UI_Box *c = h.ui.root->first->first; !ui_box_is_nil(c); c = c->next) {
        widths.push_back(c->final_size.x);
    }
    return widths;
}

// ---- Fill shares and shrinking -----------------------------------------------------------------

TEST_F(UiLayoutTest, FillChildrenShareWhatTheOthersAndTheGapsLeave)
{
    auto three_fills = [] {
        for (int i = 0; i < 3; i += 1) {
            sized_box(UI_SizeKind_Fill, 0, UI_SizeKind_Fixed, 10);
        }
    };
    std::vector<F32> w = widths_in(h, 300, 10, 0, three_fills);
    ASSERT_EQ(w.size(), 3u);
    for (F32 x : w) {
        // Two gaps of 10 come off the 300 first, leaving 280 for three equal shares of about
        // 93.33.
        EXPECT_NEAR(x, 280.0f / 3, 1e-4);
    }
    w = widths_in(h, 300, 10, 0, [&] {
        sized_box(UI_SizeKind_Fixed, 100, UI_SizeKind_Fixed, 10);
        three_fills();
    });
    EXPECT_FLOAT_EQ(w[0], 100);
    for (int i = 1; i < 4; i += 1) {
        // The fixed child takes 100 and the now three gaps take 30, so 170 is left for the three
        // fills.
        EXPECT_NEAR(w[i], 170.0f / 3, 1e-4);
    }
    // Nothing left: fills get 0, never a negative share.
    w = widths_in(h, 300, 0, 0, [] {
        sized_box(UI_SizeKind_Fixed, 400, UI_SizeKind_Fixed, 10);
        sized_box(UI_SizeKind_Fill, 0, UI_SizeKind_Fixed, 10);
    });
    // The fixed child is already 100 wider than the parent, so the room left over is negative and
    // the share has to stop at 0.
    EXPECT_FLOAT_EQ(w[1], 0);
}

// Shrinking lowers the widest children together until they meet the next width, then lowers that
// larger group, until the sum fits. For {100, 60, 50} in 150 the excess is 60: going from 100 to
// 60 takes 40, and the remaining 20 is split over two children at 60, giving 50 each.
TEST_F(UiLayoutTest, OverflowCutsTheLargestFitChildrenLevelByLevel)
{
    struct Case {
        const char *name;
        F32 room;
        std::vector<F32> sizes;
        F32 padding;
        std::vector<F32> expected;
    };
    // The 0.01 case is 0.005 too wide and must be left alone; the check below allows 1e-3, so even
    // that tiny cut would show. In the padding cases the floor is 2 x 30 = 60, so the children
    // still add up to 120 in a room of 100.
    const Case cases[] = {
        {"one largest child", 200, {100, 60, 50}, 0, {90, 60, 50}},
        {"two at the top level", 230, {100, 100, 40}, 0, {95, 95, 40}},
        {"down two levels", 150, {100, 60, 50}, 0, {50, 50, 50}},
        {"exactly to the next level", 180, {100, 80, 20}, 0, {80, 80, 20}},
        {"cut below the second level", 120, {100, 80, 20}, 0, {50, 50, 20}},
        {"within 0.01 of the room", 209.995f, {100, 60, 50}, 0, {100, 60, 50}},
        {"never below twice the padding", 100, {100, 100}, 30, {60, 60}},
        {"a child at twice its padding stays", 100, {60, 100}, 30, {60, 60}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<F32> w = widths_in(h, c.room, 0, 0, [&] {
            // The listed sizes include the padding, which the box adds on both sides of its text.
            // A size of 60 with padding 30 therefore means an empty text.
            for (F32 size : c.sizes) {
                fit_box(size - 2 * c.padding, c.padding);
            }
        });
        ASSERT_EQ(w.size(), c.expected.size());
        for (size_t i = 0; i < w.size(); i += 1) {
            EXPECT_NEAR(w[i], c.expected[i], 1e-3) << "child " << i;
        }
    }
}

// The fixed and the fit child need 200 in a room of 150, and the fit child alone pays the 50. Were
// the floating box counted as well, the excess would be 250 and the fit child would end up
// smaller.
TEST_F(UiLayoutTest, FixedFillAndFloatingChildrenNeverShrink)
{
    std::vector<F32> w = widths_in(h, 150, 0, 0, [] {
        sized_box(UI_SizeKind_Fixed, 100, UI_SizeKind_Fixed, 10);
        fit_box(100);
        UI_BoxSpec f = ui_spec_text(s8("wwwwwwwwwwwwwwwwwwww")); // 200 wide, floating
        // Fixing x takes the box out of the row's flow along x, so it neither shrinks nor adds to
        // the excess. It keeps the full width of its 20 bytes.
        f.fixed_x = UI_Fixed{1, 0};
        ui_box_make(&f);
    });
    EXPECT_FLOAT_EQ(w[0], 100);
    EXPECT_FLOAT_EQ(w[1], 50);
    EXPECT_FLOAT_EQ(w[2], 200);
}

TEST_F(UiLayoutTest, AllowOverflowActsOnItsOwnAxisOnly)
{
    // In a room of 150 these are 150 too wide. Lowering 200 to 100 removes 100, and the other 50
    // is shared by the two, giving 75 each.
    auto two = [] {
        fit_box(200);
        fit_box(100);
    };
    // In a row: x overflow stops the shrinking.
    EXPECT_EQ(widths_in(h, 150, 0, UI_BoxFlag_AllowOverflowX, two), (std::vector<F32>{200, 100}));
    EXPECT_EQ(widths_in(h, 150, 0, UI_BoxFlag_AllowOverflowY, two), (std::vector<F32>{75, 75}));
    // In a column: x overflow stops clamping the widths to the box.
    EXPECT_EQ(widths_in(h, 150, 0, UI_BoxFlag_AllowOverflowX, two, 1), (std::vector<F32>{200, 100}));
    // Across the layout axis there is no sharing: each child is cut to the box's 150 on its own,
    // so the 100 wide one keeps its width.
    EXPECT_EQ(widths_in(h, 150, 0, UI_BoxFlag_AllowOverflowY, two, 1), (std::vector<F32>{150, 100}));

    // Heights: a column 50 high with two 40-high text boxes.
    for (U64 flags : {(U64)0, (U64)UI_BoxFlag_AllowOverflowX, (U64)UI_BoxFlag_AllowOverflowY}) {
        h.frame([&] {
            ui_test_root(2000, 2000);
            UI_BoxSpec s = ui_spec_fixed(100, 50);
            s.layout_axis = 1;
            s.flags = flags;
            ui_push_parent(ui_box_make(&s));
            for (int i = 0; i < 2; i += 1) {
                UI_BoxSpec t = ui_spec_text(s8("ww"));
                // Text 20 plus padding 10 above and below makes 40, so the two boxes need 80 in a
                // height of 50. Each loses 15 and ends at 25, still above the floor of 20.
                t.padding = 10;
                ui_box_make(&t);
            }
        });
        UI_Box *first = h.ui.root->first->first;
        // The column overflows in y, so only the y flag may stop the cut; with the x flag the
        // heights must match those without a flag.
        F32 expected = flags == UI_BoxFlag_AllowOverflowY ? 40 : 25;
        EXPECT_FLOAT_EQ(first->final_size.y, expected) << flags;
        EXPECT_FLOAT_EQ(first->next->final_size.y, expected) << flags;
    }
}

// A fill child takes its width from the parent while a fit parent takes its width from the
// children. The circle is broken by letting the parent count the width the fill child had one
// frame earlier, so a narrower sibling does not narrow the parent in the next frame.
TEST_F(UiLayoutTest, AFitParentUsesItsFillChildsSizeFromTheFrameBefore)
{
    F32 sibling = 0;
    auto build = [&] {
        ui_test_root(1000, 1000);
        UI_BoxSpec p = {};
        p.layout_axis = 1;
        p.key = UI_KEY(0);
        ui_push_parent(ui_box_make(&p));
        // The width is read through the captured reference, so changing sibling between frames
        // changes the next build.
        sized_box(UI_SizeKind_Fixed, sibling, UI_SizeKind_Fixed, 10);
        UI_BoxSpec c = {};
        c.size.width = ui_size(UI_SizeKind_Fill);
        c.size.height = ui_size(UI_SizeKind_Fixed, 10);
        // The key lets the record, and with it the earlier width, reach the next frame. Without
        // one the child would start from 0 and the parent would follow the sibling down to 50.
        c.key = UI_KEY(1);
        ui_box_make(&c);
    };
    auto widths = [&] {
        UI_Box *parent = h.ui.root->first;
        return std::vector<F32>{parent->final_size.x, parent->last->final_size.x};
    };
    sibling = 100;
    h.frame(build);
    EXPECT_EQ(widths(), (std::vector<F32>{100, 100}));
    sibling = 50;
    h.frame(build);
    EXPECT_EQ(widths(), (std::vector<F32>{100, 100})); // the fill child's 100 from before
}

// ---- Positions ----------------------------------------------------------------------------------

TEST_F(UiLayoutTest, ChildrenFollowPaddingGapsAndTheBoxText)
{
    // Kept outside the callback because the box's position and size are final only once the frame
    // has been laid out.
    UI_Box *parent = nullptr;
    h.frame([&] {
        ui_test_root(1000, 1000);
        sized_box(UI_SizeKind_Fixed, 10, UI_SizeKind_Fixed, 30); // pushes the next box down
        UI_BoxSpec s = ui_spec_text(s8("title"));
        s.padding = 4;
        s.child_gap = 6;
        s.layout_axis = 1;
        parent = ui_box_make(&s);
        ui_push_parent(parent);
        sized_box(UI_SizeKind_Fixed, 20, UI_SizeKind_Fixed, 10);
        sized_box(UI_SizeKind_Fixed, 70, UI_SizeKind_Fixed, 15);
    });
    UI_Box *a = parent->first;
    UI_Box *b = a->next;
    EXPECT_FLOAT_EQ(parent->position.y, 30);
    // Width: max(text 50, widest child 70) + 2 x 4; height: text 20 + 10 + 6 + 15 + 8.
    EXPECT_FLOAT_EQ(parent->final_size.x, 78);
    EXPECT_FLOAT_EQ(parent->final_size.y, 59);
    EXPECT_FLOAT_EQ(a->position.x, 4);
    // Positions are window coordinates, so the parent's own 30 is included. The box's text takes
    // its 20 before the first child, and no gap is put between text and child.
    EXPECT_FLOAT_EQ(a->position.y, 30 + 4 + 20);
    EXPECT_FLOAT_EQ(b->position.y, 30 + 4 + 20 + 10 + 6);
    // The leading padding counts, the trailing one does not.
    EXPECT_FLOAT_EQ(parent->content_size.y, 4 + 20 + 10 + 6 + 15);
    // The leading padding of 4 plus the widest child's 70; the trailing 4 appears only in
    // final_size.
    EXPECT_FLOAT_EQ(parent->content_size.x, 74);
}

// Centring leaves (25 - 10) / 2 = 7.5, which is rounded down to 7 on both axes. Alignment to the
// end uses the whole remainder, 15.
TEST_F(UiLayoutTest, AlignedChildrenStartOnWholePixels)
{
    struct Case {
        const char *name;
        U8 axis;  // the parent's layout axis
        U8 align; // child_align on both axes
        F32 x, y; // the first child's position
    };
    // A 25 x 25 parent (padding 0) with one 10 x 10 child.
    const Case cases[] = {
        {"centred in a row", 0, 1, 7, 7},
        {"centred in a column", 1, 1, 7, 7},
        {"at the end", 0, 2, 15, 15},
        {"at the start", 0, 0, 0, 0},
        {"unknown alignment is the start", 1, 3, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        h.frame([&] {
            UI_BoxSpec s = ui_spec_fixed(25, 25);
            s.layout_axis = c.axis;
            s.child_align[0] = c.align;
            s.child_align[1] = c.align;
            ui_push_parent(ui_box_make(&s));
            sized_box(UI_SizeKind_Fixed, 10, UI_SizeKind_Fixed, 10);
        });
        // No ui_test_root is used here, so the 25 x 25 box is itself the root and its first child
        // is the box to check.
        EXPECT_FLOAT_EQ(h.ui.root->first->position.x, c.x);
        EXPECT_FLOAT_EQ(h.ui.root->first->position.y, c.y);
    }
    // Two children and a gap centred together along the main axis:
    // floor((100 - 2 - (10 + 4 + 15)) / 2) + 1 = 35.
    h.frame([&] {
        UI_BoxSpec s = ui_spec_fixed(100, 50);
        s.padding = 1;
        s.child_gap = 4;
        s.child_align[0] = 1;
        ui_push_parent(ui_box_make(&s));
        sized_box(UI_SizeKind_Fixed, 10, UI_SizeKind_Fixed, 10);
        sized_box(UI_SizeKind_Fixed, 15, UI_SizeKind_Fixed, 10);
    });
    EXPECT_FLOAT_EQ(h.ui.root->first->position.x, 35);
    // The second child follows from the first: 35 + 10 + 4 = 49. Centring moves the group as one
    // and leaves the gap alone.
    EXPECT_FLOAT_EQ(h.ui.root->last->position.x, 49);
}

TEST_F(UiLayoutTest, FloatingChildrenSitRelativeToTheParentAndScrollUnlessNoScroll)
{
    UI_Box *plain = nullptr, *pinned = nullptr, *flowing = nullptr, *parent = nullptr;
    auto build = [&] {
        ui_test_root(1000, 1000);
        UI_BoxSpec s = ui_spec_fixed(200, 100, UI_KEY(0));
        s.fixed_x = UI_Fixed{1, 100};
        s.fixed_y = UI_Fixed{1, 200};
        s.layout_axis = 1;
        parent = ui_box_make(&s);
        // Set after the box is made and before layout, which then applies it to the children. The
        // content is 300 high in a box of 100, so offsets up to 200 are allowed and 30 survives
        // the clamp.
        parent->view_offset = ui_vec2(0, 30);
        ui_push_parent(parent);
        flowing = sized_box(UI_SizeKind_Fixed, 50, UI_SizeKind_Fixed, 300);
        UI_BoxSpec f = ui_spec_fixed(10, 10);
        f.fixed_x = UI_Fixed{1, 5};
        f.fixed_y = UI_Fixed{1, 5};
        plain = ui_box_make(&f);
        // The same spec is changed and used again, so the two floating boxes differ in this flag
        // alone.
        f.flags = UI_BoxFlag_NoScroll;
        pinned = ui_box_make(&f);
    };
    h.frame(build);
    EXPECT_FLOAT_EQ(plain->position.x, 105);
    // 200 + 5 - 30: the parent's top plus the fixed offset, less the scroll. The pinned box leaves
    // the 30 out and lands at 205.
    EXPECT_FLOAT_EQ(plain->position.y, 175);
    EXPECT_FLOAT_EQ(pinned->position.x, 105);
    EXPECT_FLOAT_EQ(pinned->position.y, 205);
    EXPECT_FLOAT_EQ(flowing->position.y, 170);
    EXPECT_FLOAT_EQ(parent->content_size.y, 300);
    EXPECT_FLOAT_EQ(parent->view_offset.y, 30);
}

TEST_F(UiLayoutTest, NoExtentChildrenDoNotGrowTheContent)
{
    h.frame([&] {
        UI_BoxSpec s = ui_spec_fixed(100, 100);
        s.layout_axis = 1;
        ui_push_parent(ui_box_make(&s));
        sized_box(UI_SizeKind_Fixed, 10, UI_SizeKind_Fixed, 40);
        UI_BoxSpec f = ui_spec_fixed(300, 300);
        f.fixed_x = UI_Fixed{1, 0};
        f.fixed_y = UI_Fixed{1, 0};
        f.flags = UI_BoxFlag_NoExtent;
        ui_box_make(&f);
        f.flags = 0;
        // The second floating box reaches x = 20 and y = 50 + 60 = 110, past the flowing child's
        // 10 and 40. The 300 x 300 box must leave no trace in either number.
        f.size.width.value = 20;
        f.size.height.value = 60;
        f.fixed_y.value = 50; // floating, but counted
        ui_box_make(&f);
    });
    EXPECT_FLOAT_EQ(h.ui.root->content_size.x, 20);
    EXPECT_FLOAT_EQ(h.ui.root->content_size.y, 110);
}

TEST_F(UiLayoutTest, ScrollOffsetsAreClampedToTheContent)
{
    struct Case {
        const char *name;
        F32 content; // height of the only child
        F32 offset;
        F32 expected;
    };
    // The largest offset is the content height less the box's 100, so 200 for a content of 300.
    // With a content of 50 that difference is negative and the limit becomes 0.
    const Case cases[] = {
        {"beyond the end", 300, 500, 200},
        {"negative", 300, -20, 0},
        {"inside", 300, 120.5f, 120.5f},
        {"content smaller than the box", 50, 30, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UI_Box *box = nullptr;
        h.frame([&] {
            UI_BoxSpec s = ui_spec_fixed(100, 100, UI_KEY(0));
            s.layout_axis = 1;
            box = ui_box_make(&s);
            // Written over whatever the keyed record kept from the case before, and before layout,
            // where the clamp is applied.
            box->view_offset.y = c.offset;
            ui_push_parent(box);
            sized_box(UI_SizeKind_Fixed, 10, UI_SizeKind_Fixed, c.content);
        });
        EXPECT_FLOAT_EQ(box->view_offset.y, c.expected);
    }
}

// ---- Text ---------------------------------------------------------------------------------------

TEST_F(UiLayoutTest, WrappedTextIsMeasuredInHeightAgainstTheSettledWidth)
{
    UI_Box *wrapped = nullptr, *single = nullptr;
    h.frame([&] {
        UI_BoxSpec s = ui_spec_fixed(100, 500);
        s.layout_axis = 1;
        ui_push_parent(ui_box_make(&s));
        // 30 bytes = 300 pixels, clamped to the column's 100; 90 inside the
        // padding holds 9 bytes a line: 4 lines.
        UI_BoxSpec t = ui_spec_text(s8("abcdefghijklmnopqrstuvwxyz0123"));
        t.padding = 5;
        t.text_wrap = 1;
        wrapped = ui_box_make(&t);
        t.text_wrap = 0;
        single = ui_box_make(&t);
    });
    EXPECT_FLOAT_EQ(wrapped->final_size.x, 100);
    // Height has to be measured after the width is settled: against its natural 300 pixels the
    // text would count as one line and the box would be 30 high, not 90.
    EXPECT_FLOAT_EQ(wrapped->final_size.y, 4 * 20 + 10);
    EXPECT_FLOAT_EQ(single->final_size.x, 100);
    EXPECT_FLOAT_EQ(single->final_size.y, 20 + 10);
}

TEST_F(UiLayoutTest, TextWithoutAMeasurerTakesNoRoom)
{
    h.ui.measure_text = nullptr;
    h.frame([&] {
        UI_BoxSpec t = ui_spec_text(s8("some text"));
        t.padding = 3;
        ui_box_make(&t);
    });
    // Only the padding is left, 3 on both sides. The box is the frame's root and fits its content,
    // so its size shows the measured text directly.
    EXPECT_FLOAT_EQ(h.ui.root->final_size.x, 6);
    EXPECT_FLOAT_EQ(h.ui.root->final_size.y, 6);
}

// ---- Fatal checks ---------------------------------------------------------------------------------

TEST_F(UiLayoutTest, UnknownSizeKindAndNotANumberStopTheProgram)
{
    // gtest runs the statement of a death test in a child process, so the frame broken off there
    // does not touch h in this process and the second check can use it again.
    EXPECT_DEATH(h.frame([] { sized_box(3, 0, UI_SizeKind_Fit, 0); }),
                 "assert failed 'unrecognized size kind'");
    // The expected message is a regular expression, hence the escaped brackets. A NaN fails all
    // ordered comparisons, so size limits alone would not catch it.
    EXPECT_DEATH(h.frame([] {
                     ui_test_root(100, 100, 0);
                     sized_box(UI_SizeKind_Fixed, NAN, UI_SizeKind_Fixed, 0);
                 }),
                 "assert failed '!isnan\\(child->final_size.v\\[axis\\]\\)'");
}

} // namespace
