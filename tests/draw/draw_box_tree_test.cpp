// Drawing laid-out box trees on the null GPU backend: what each box turns
// into, in which order, and how clipping passes to the children.
#include "draw/draw_fixture.h"

#include <deque>

#include "ui/ui.h"

namespace {

// Boxes placed by hand, as layout would leave them.
struct BoxTree {
    // A deque never moves its elements on push_back, so the pointers that add() returns and stores
    // in the links stay good as the tree grows. Clearing it invalidates them all.
    std::deque<UI_Box> boxes;

    UI_Box *add(UI_Box *parent, F32 x, F32 y, F32 w, F32 h, UI_Color background)
    {
        boxes.push_back(UI_Box{});
        UI_Box *b = &boxes.back();
        // Links end in the UI_NIL sentinel, not in null. The parent is the exception only at the
        // call: a null argument means a root and is turned into UI_NIL.
        b->hash_next = b->hash_prev = b->first = b->last = b->next = b->prev = UI_NIL;
        b->parent = parent ? parent : UI_NIL;
        // Positions are absolute, not offsets from the parent: a later case puts a child at y 50
        // under a parent at y 300 and expects it inside a root 100 high.
        b->position = ui_vec2(x, y);
        b->final_size = ui_vec2(w, h);
        b->background = background;
        if (parent) {
            // Appends at the tail, so siblings are linked in the order of the add() calls.
            if (ui_box_is_nil(parent->last)) {
                parent->first = b;
            } else {
                parent->last->next = b;
                b->prev = parent->last;
            }
            parent->last = b;
        }
        return b;
    }
};

const UI_Color red = {1, 0, 0, 1};
const UI_Color green = {0, 1, 0, 1};
const UI_Color blue = {0, 0, 1, 1};
const UI_Color none = {0, 0, 0, 0};

struct DrawBoxTree : NullTextFixture {
    BoxTree tree;

    std::vector<DrawInstance> draw(UI_Box *root, F32 cx = 0, F32 cy = 0, F32 cw = 32000,
                                   F32 ch = 32000)
    {
        // Starts an empty frame for each call, since one test may draw several times and counts
        // the instances of the last tree only.
        draw_begin_frame();
        draw_box_tree(root, cx, cy, cw, ch);
        // Whatever clips the walk pushed must be popped again by its end.
        EXPECT_EQ(g_draw.scissor_top, 0);
        return instances();
    }
};

bool same_color(const DrawInstance &inst, UI_Color c)
{
    return inst.inst_color[0] == c.r && inst.inst_color[1] == c.g && inst.inst_color[2] == c.b &&
           inst.inst_color[3] == c.a;
}

TEST_F(DrawBoxTree, ShadowBackgroundChildrenThenBorder)
{
    UI_Box *root = tree.add(nullptr, 10, 10, 100, 50, red);
    root->flags = UI_BoxFlag_DropShadow;
    root->corner_radius = 6;
    root->border_color = blue;
    root->border_thickness = 2.9f; // drawn 2 wide
    tree.add(root, 20, 20, 10, 10, green);
    std::vector<DrawInstance> all = draw(root);
    // The border comes after the child, so a child that reaches the edge cannot paint over its
    // parent's border.
    ASSERT_EQ(all.size(), 4u);
    // The shadow: offset down by 4, soft, faint black.
    EXPECT_EQ(all[0].inst_dst[1], 14);
    EXPECT_EQ(all[0].inst_edge_softness, 12);
    EXPECT_FLOAT_EQ(all[0].inst_color[3], 0.12f);
    EXPECT_TRUE(same_color(all[1], red));
    EXPECT_EQ(all[1].inst_corner_radii[0], 6);
    EXPECT_TRUE(same_color(all[2], green));
    EXPECT_TRUE(same_color(all[3], blue));
    // 2.9 is cut to 2; rounding would give 3.
    EXPECT_EQ(all[3].inst_border_thickness, 2);
}

TEST_F(DrawBoxTree, ClippingRulesForChildren)
{
    struct Case {
        const char *name;
        F32 parent_y; // the middle box, in a root clipping to 100 × 100 at (0, 0)
        F32 child_y;  // always inside the root
        bool clip_flag;
        int instances; // middle box plus its child, when drawn
    } cases[] = {
        {"inside, clipping", 10, 15, true, 2},
        {"inside, not clipping", 10, 15, false, 2},
        {"child outside its clipping parent", 10, 50, true, 1},
        {"child outside a parent that does not clip", 10, 50, false, 2},
        {"scrolled out, clipping: nothing", 300, 50, true, 0},
        {"scrolled out, not clipping: the child still draws", 300, 50, false, 1},
    };
    for (const Case &c : cases) {
        tree.boxes.clear();
        // A fully transparent background yields no instance, so the counts cover only the middle
        // box and its child.
        UI_Box *root = tree.add(nullptr, 0, 0, 100, 100, none);
        root->flags = UI_BoxFlag_Clip;
        // At y 10 the middle box spans 10 to 30. A child at 15 ends at 25 and is inside; one at 50
        // is outside it but still within the root.
        UI_Box *middle = tree.add(root, 0, c.parent_y, 50, 20, red);
        middle->flags = c.clip_flag ? (U64)UI_BoxFlag_Clip : 0;
        tree.add(middle, 10, c.child_y, 20, 10, green);
        std::vector<DrawInstance> all = draw(root, 0, 0, 100, 100);
        EXPECT_EQ((int)all.size(), c.instances) << c.name;
    }
}

TEST_F(DrawBoxTree, ChildClipIsTheTruncatedIntersection)
{
    UI_Box *root = tree.add(nullptr, 10.7f, 20.2f, 50.6f, 30.9f, none);
    root->flags = UI_BoxFlag_Clip;
    tree.add(root, 0, 0, 200, 200, green); // larger than the box
    std::vector<DrawInstance> all = draw(root);
    ASSERT_EQ(all.size(), 1u);
    // Position and size are truncated separately and then added: 10 + 50 = 60 and 20 + 30 = 50.
    // Truncating the far edges instead, 61.3 and 51.1, would give 61 and 51.
    const F32 clip[4] = {10, 20, 60, 50};
    for (int i = 0; i < 4; i += 1) {
        EXPECT_EQ(all[0].inst_clip[i], clip[i]) << i;
    }
}

TEST_F(DrawBoxTree, TextIsClippedToItsBoxEvenWithoutTheClipFlag)
{
    UI_Box *root = tree.add(nullptr, 0, 0, 300, 300, none);
    UI_Box *label = tree.add(root, 20, 30, 40, 20, none);
    label->text = s8("a rather long label that overflows its box");
    label->text_color = UI_Color{0, 0, 0, 1};
    label->padding = 2;
    std::vector<DrawInstance> all = draw(root);
    ASSERT_FALSE(all.empty());
    for (const DrawInstance &inst : all) {
        // Neither box has a background, so every instance must be a glyph.
        EXPECT_EQ(inst.inst_tex_weight, 1);
        EXPECT_EQ(inst.inst_clip[0], 20);
        EXPECT_EQ(inst.inst_clip[1], 30);
        EXPECT_EQ(inst.inst_clip[2], 60);
        EXPECT_EQ(inst.inst_clip[3], 50);
        // The label's right edge is 20 + 40 = 60; the bound leaves 2 pixels of slack.
        EXPECT_LT(inst.inst_dst[0], 62); // glyphs past the box are culled
    }
}

TEST_F(DrawBoxTree, EmptyClipOrEmptyBoxDrawsNothing)
{
    UI_Box *root = tree.add(nullptr, 0, 0, 100, 100, red);
    // The red root would draw under a normal clip, so an empty result here comes from the clip's
    // zero width, and below from its negative height.
    EXPECT_TRUE(draw(root, 0, 0, 0, 100).empty());
    EXPECT_TRUE(draw(root, 0, 0, 100, -1).empty());
    root->final_size = ui_vec2(0, 100);
    root->border_color = blue;
    root->border_thickness = 3;
    EXPECT_TRUE(draw(root).empty());
}

} // namespace
