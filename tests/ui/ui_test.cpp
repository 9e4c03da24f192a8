// The box tree across frames: keys, pruning, input, signals, hit testing,
// tree surgery and the cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/ui_fixture.h"

namespace {

// Runs sequences of frames with input queued between them and checks what the context remembers:
// box records, signals, the active box, the cursor and arena use. Signals are read while a frame
// is being built, when the boxes still carry the layout of the frame before. The input tests
// therefore run one frame to place the boxes, queue events, and read the signals from the next.
// The fixture gives each test its own context, already selected.
struct UiTest : ::testing::Test {
    UiHarness h;
};

// ---- Keys ------------------------------------------------------------------------------------

TEST_F(UiTest, KeyedBoxesKeepTheirRecordAcrossFramesAndUnkeyedOnesAreNew)
{
    // Indexed by frame, so the pointers from both builds can be compared afterwards.
    UI_Box *keyed[2] = {};
    UI_Box *plain[2] = {};
    for (int f = 0; f < 2; f += 1) {
        h.frame([&] {
            ui_test_root(200, 200);
            UI_BoxSpec k = ui_spec_fixed(50, 50, UI_KEY(0));
            keyed[f] = ui_box_make(&k);
            UI_BoxSpec p = ui_spec_fixed(50, 50);
            plain[f] = ui_box_make(&p);
            if (f == 1) {
                // Last frame's layout is still there while this one is built.
                EXPECT_FLOAT_EQ(keyed[f]->final_size.x, 50);
                EXPECT_FLOAT_EQ(keyed[f]->view_offset.y, 7);
                // A box without a key starts from a cleared record, so its size is 0 until this
                // frame's layout has run.
                EXPECT_FLOAT_EQ(plain[f]->final_size.x, 0);
            }
            keyed[f]->view_offset.y = 7; // kept only while the content allows it
            // The box has no children to give it content, so a height is written by hand. With 100
            // in a box 50 high there is room to scroll by 50, and the 7 is not clamped away.
            keyed[f]->content_size.y = 100;
        });
    }
    EXPECT_EQ(keyed[0], keyed[1]);
    EXPECT_NE(keyed[0]->key, 0u);
    EXPECT_NE(plain[0], plain[1]);
    EXPECT_EQ(plain[1]->key, 0u);
}

// The hash input is pinned down byte by byte. The seed is the key of the closest parent that has
// one, or 0 if none has, so the same pair of numbers gives different boxes under different keyed
// parents.
TEST_F(UiTest, KeyIsWyhashOfSiteAndIdSeededByTheNearestKeyedAncestor)
{
    UI_Key outer_key = {0x1234567800000010ull, 0};
    UI_Key inner_key = {0x1234567800000020ull, 0x0102030405060708ull};
    // The two 64-bit halves of inner_key in order, lowest byte first: 0x1234567800000020 becomes
    // 20 00 00 00 78 56 34 12.
    U8 bytes[16] = {0x20, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1};
    h.frame([&] {
        ui_test_root(200, 200); // unkeyed: does not seed
        UI_BoxSpec o = ui_spec_fixed(100, 100, outer_key);
        UI_Box *outer = ui_box_make(&o);
        // Made before outer is pushed. The only parent is the unkeyed root, so the seed is 0.
        UI_BoxSpec top = ui_spec_fixed(10, 10, inner_key);
        UI_Box *unseeded = ui_box_make(&top);
        EXPECT_EQ(unseeded->key, s8_hash_seeded(0, S8{bytes, 16}));

        ui_push_parent(outer);
        UI_BoxSpec between = ui_spec_fixed(50, 50); // unkeyed boxes are skipped
        ui_push_parent(ui_box_make(&between));
        UI_BoxSpec in = ui_spec_fixed(10, 10, inner_key);
        UI_Box *seeded = ui_box_make(&in);
        EXPECT_EQ(seeded->key, s8_hash_seeded(outer->key, S8{bytes, 16}));
        EXPECT_NE(seeded, unseeded);
        // ui_key_hash works from the parent stack as it stands. The top is still the unkeyed box
        // inside outer, so it finds the same seed as ui_box_make did.
        EXPECT_EQ(ui_key_hash(inner_key), seeded->key);
    });
}

TEST_F(UiTest, BoxesWithoutKeyAreTransient)
{
    // A first half of 0 or of all ones means no key, whatever the second half holds.
    const UI_Key no_keys[] = {{0, 0}, {0, 5}, {~0ull, 0}, {~0ull, 9}};
    for (UI_Key key : no_keys) {
        h.frame([&] {
            UI_BoxSpec s = ui_spec_fixed(10, 10, key);
            EXPECT_EQ(ui_box_make(&s)->key, 0u);
        });
    }
}

TEST_F(UiTest, PrunedBoxLosesItsStateAndItsRecordIsReused)
{
    UI_Box *first = nullptr;
    auto build = [&](bool with_box) {
        ui_test_root(200, 200);
        if (with_box) {
            UI_BoxSpec s = ui_spec_fixed(50, 40, UI_KEY(0));
            first = ui_box_make(&s);
        }
    };
    h.frame([&] { build(true); });
    // Written between frames, so that the reused record further down would show values that had
    // not been cleared.
    first->view_offset = ui_vec2(3, 4);
    first->cursor = UI_Cursor_ResizeUpDown;
    h.frame([&] { build(false); }); // not made: pruned at this frame's end
    // A pruned record becomes the head of the free list. It was the only one dropped, so its reuse
    // below must empty the list again.
    EXPECT_EQ(h.ui.free_boxes, first);
    EXPECT_TRUE(ui_box_is_nil(ui_box_from_key(first->key)));
    h.frame([&] {
        UI_BoxSpec s = ui_spec_fixed(50, 40, UI_KEY(0));
        ui_test_root(200, 200);
        UI_Box *again = ui_box_make(&s);
        EXPECT_EQ(again, first); // the free list is used before the arena grows
        // Reuse hands back the same address but none of the old state: offset, size and cursor all
        // have to be at their starting values.
        EXPECT_FLOAT_EQ(again->view_offset.x, 0);
        EXPECT_FLOAT_EQ(again->final_size.x, 0);
        EXPECT_EQ(again->cursor, UI_Cursor_Arrow);
    });
    EXPECT_TRUE(ui_box_is_nil(h.ui.free_boxes));
}

TEST_F(UiTest, PruningKeepsEveryBoxStillMadeAcrossCrowdedKeySlots)
{
    // 10,000 keys in 4,096 slots: every slot holds several boxes, and the
    // boxes dropped sit at every place in their slot's chain.
    const int n = 10000;
    // Indexes dropped in the second frame keep their pointer from the first, which is how the loop
    // below gets at the keys of freed records.
    std::vector<UI_Box *> boxes(n);
    auto build = [&](int keep_every) {
        ui_test_root(100, 100);
        for (int i = 0; i < n; i += 1) {
            if (i % keep_every == 0) {
                UI_BoxSpec s = ui_spec_fixed(1, 1, UI_KEY(i));
                boxes[i] = ui_box_make(&s);
            }
        }
    };
    h.frame([&] { build(1); });
    h.frame([&] { build(3); });
    int freed = 0;
    for (UI_Box *b = h.ui.free_boxes; !ui_box_is_nil(b); b = b->next) {
        freed += 1;
    }
    // The indexes kept are the multiples of 3 below 10000. There are (10000 + 2) / 3 = 3334 of
    // them, which leaves 6666 records on the free list.
    EXPECT_EQ(freed, n - (n + 2) / 3);
    for (int i = 0; i < n; i += 1) {
        // A lookup must still find each kept box in its slot's chain and must return the nil box
        // for a dropped one. Unlinking the wrong neighbour would fail one of the two.
        UI_Box *found = ui_box_from_key(boxes[i]->key);
        ASSERT_EQ(found, i % 3 == 0 ? boxes[i] : UI_NIL) << i;
    }
    // The freed records are reused before the arena grows.
    I64 regions = ui_arena_region_count(&h.ui.arena);
    // Making all 10000 again needs exactly the 6666 freed records, so the list ends empty and the
    // arena keeps its region count.
    h.frame([&] { build(1); });
    EXPECT_EQ(ui_arena_region_count(&h.ui.arena), regions);
    EXPECT_TRUE(ui_box_is_nil(h.ui.free_boxes));
    for (int i = 0; i < n; i += 1) {
        ASSERT_EQ(ui_box_from_key(boxes[i]->key), boxes[i]) << i;
    }
}

// Two boxes under one keyed parent share a key; the second has no identity.
struct DuplicateKeys {
    // The loop in build makes both boxes from the same UI_KEY(7) under the same parent, so their
    // hashes are equal. The row layout puts the second at x = 100 to 200, and the two signals are
    // kept apart to tell which box reacted.
    UI_Box *first = nullptr;
    UI_Box *second = nullptr;
    U32 first_signal = 0;
    U32 second_signal = 0;
    void build()
    {
        ui_test_root(300, 100, 0);
        for (int i = 0; i < 2; i += 1) {
            UI_BoxSpec s = ui_spec_fixed(100, 100, UI_KEY(7));
            UI_Box *b = ui_box_make(&s);
            (i == 0 ? first : second) = b;
            (i == 0 ? first_signal : second_signal) = ui_signal(b);
        }
    }
};

// The second box is made with key 0, so it is laid out like any other but cannot become hot or
// active. Input over it must not fall to the first box either, although both asked for the same
// key.
TEST_F(UiTest, SecondBoxWithTheSameKeyInAFrameIsNeverHotPressedOrClicked)
{
    DuplicateKeys d;
    h.frame([&] { d.build(); });
    EXPECT_NE(d.first->key, 0u);
    EXPECT_EQ(d.second->key, 0u);
    EXPECT_FLOAT_EQ(d.second->position.x, 100);
    // x = 150 lies in the second box only. The mouse rests there for a frame before the press, so
    // hot, pressed and clicked are tried one after another.
    h.move(150, 50);
    h.frame([&] { d.build(); });
    h.press(150, 50);
    h.frame([&] { d.build(); });
    EXPECT_EQ(d.second_signal, 0u);
    EXPECT_EQ(d.first_signal, 0u); // the point is over the duplicate, not the first box
    h.release(150, 50);
    h.frame([&] { d.build(); });
    EXPECT_EQ(d.second_signal, 0u);
    EXPECT_EQ(h.ui.clicked_key, 0u);
}

// ---- Input and signals -------------------------------------------------------------------------

// Two 100 x 100 boxes side by side, keys A (left) and B (right).
struct TwoButtons {
    // The pointers and signals belong to the latest build. The signals are taken right after each
    // box is made, so they combine the newest input with the previous frame's positions.
    UI_Box *a = nullptr;
    UI_Box *b = nullptr;
    U32 sa = 0;
    U32 sb = 0;
    void build()
    {
        ui_test_root(400, 200, 0);
        UI_BoxSpec s = ui_spec_fixed(100, 100, UI_KEY(1));
        a = ui_box_make(&s);
        sa = ui_signal(a);
        s.key = UI_KEY(2);
        b = ui_box_make(&s);
        sb = ui_signal(b);
    }
};

TEST_F(UiTest, ClickNeedsPressAndReleaseOnTheSameBoxWithinThreePixels)
{
    struct Case {
        const char *name;
        F32 px, py, rx, ry;
        int clicked;      // 0 none, 1 box A
        // Negative means no point in between. The one case that uses it goes to (90, 90), about 57
        // pixels from the press yet still inside A, so it tests distance and not the box.
        F32 via_x = -1;   // a point dragged through between press and release
        F32 via_y = -1;
        bool frame_between = false; // press and release in separate frames
    };
    const Case cases[] = {
        {"same point", 50, 50, 50, 50, 1},
        {"three pixels away", 50, 50, 53, 50, 1},
        {"diagonal 2.1 pixels each way", 50, 50, 52.1f, 52.1f, 1},
        {"four pixels away", 50, 50, 54, 50, 0},
        {"diagonal 2.2 pixels each way", 50, 50, 52.2f, 52.2f, 0},
        {"release on the other box", 98, 50, 101, 50, 0},
        {"press outside every box", 150, 150, 50, 50, 0},
        {"dragged away and back: only the ends count", 50, 50, 51, 50, 1, 90, 90, true},
        {"press and release in separate frames", 50, 50, 50, 50, 1, -1, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A context of its own keeps a press or click from leaking into the next case. Its
        // constructor makes it the current one.
        UiHarness local;
        TwoButtons t;
        // Places the boxes; without an earlier layout the press would have nothing to hit.
        local.frame([&] { t.build(); });
        local.press(c.px, c.py);
        // With this frame the press is handled in one frame and the release in the next. Otherwise
        // both wait in the queue and are handled at a single frame begin.
        if (c.frame_between) {
            local.frame([&] { t.build(); });
        }
        if (c.via_x >= 0) {
            local.move(c.via_x, c.via_y);
        }
        local.release(c.rx, c.ry);
        local.frame([&] { t.build(); });
        EXPECT_EQ((t.sa & UI_Signal_Clicked) != 0, c.clicked == 1);
        EXPECT_EQ(t.sb & UI_Signal_Clicked, 0u);
        // Clicked or not, the release must let go of the box; a key left here would keep it
        // pressed.
        EXPECT_EQ(local.ui.active_key, 0u);
    }
    // Releasing the last local context left none selected, so the fixture's is made current again.
    ui_select_state(&h.ui);
}

TEST_F(UiTest, PressedBoxStaysPressedUntilTheReleaseWhereverTheMouseGoes)
{
    TwoButtons t;
    h.frame([&] { t.build(); });
    h.press(50, 50);
    h.frame([&] { t.build(); });
    // No move came before the press: the press event carries its own position, so the box becomes
    // hot and pressed within one frame.
    EXPECT_EQ(t.sa, (U32)(UI_Signal_Pressed | UI_Signal_Hot | UI_Signal_Hovering));
    h.move(150, 50);
    h.frame([&] { t.build(); });
    // A keeps only Pressed while the mouse is over B. B may turn hot meanwhile, but it is not
    // pressed.
    EXPECT_EQ(t.sa, (U32)UI_Signal_Pressed);
    EXPECT_EQ(t.sb, (U32)(UI_Signal_Hot | UI_Signal_Hovering));
    EXPECT_FLOAT_EQ(h.ui.drag_delta.x, 100);
    h.release(150, 50);
    h.frame([&] { t.build(); });
    EXPECT_EQ(t.sa, 0u);
    EXPECT_EQ(t.sb, (U32)(UI_Signal_Hot | UI_Signal_Hovering));
    // The release came over B and the press was on A, so neither box is clicked.
    EXPECT_EQ(h.ui.clicked_key, 0u);
}

TEST_F(UiTest, DragDeltaSumsMovesWithTheButtonHeldInOneFrame)
{
    TwoButtons t;
    h.frame([&] { t.build(); });
    h.move(10, 10); // button up: no drag
    h.press(20, 20);
    h.move(25, 22);
    h.move(35, 30);
    h.frame([&] { t.build(); });
    // Counted from the press at 20: 5 to reach 25, then 10 to reach 35. In y it is 2 + 8 = 10. The
    // jump from (10, 10) to the press is left out because the button was still up.
    EXPECT_FLOAT_EQ(h.ui.drag_delta.x, 15);
    EXPECT_FLOAT_EQ(h.ui.drag_delta.y, 10);
    EXPECT_FLOAT_EQ(h.ui.press_position.x, 20);
    // No events are queued and the button is still down, so this shows that the sum restarts with
    // the frame and not with the release.
    h.frame([&] { t.build(); });
    EXPECT_FLOAT_EQ(h.ui.drag_delta.x, 0); // reset every frame
}

TEST_F(UiTest, HoveringReachesAncestorsAndUnkeyedBoxes)
{
    UI_Box *outer = nullptr;
    U32 outer_signal = 0;
    U32 plain_signal = 0;
    U32 inner_signal = 0;
    auto build = [&] {
        ui_test_root(400, 400);
        UI_BoxSpec o = ui_spec_fixed(200, 200, UI_KEY(0));
        outer = ui_box_make(&o);
        outer_signal = ui_signal(outer);
        ui_push_parent(outer);
        UI_BoxSpec p = ui_spec_fixed(100, 100);
        UI_Box *plain = ui_box_make(&p);
        ui_push_parent(plain);
        UI_BoxSpec i = ui_spec_fixed(50, 50, UI_KEY(1));
        UI_Box *inner = ui_box_make(&i);
        inner_signal = ui_signal(inner);
        ui_pop_parent();
        // The unkeyed box hovers once its keyed child is made in this frame.
        plain_signal = ui_signal(plain);
        ui_pop_parent();
    };
    h.frame(build);
    h.move(10, 10);
    h.frame(build);
    // The point is inside all three boxes. Hot goes to the deepest keyed box alone, while its
    // ancestors only hover.
    EXPECT_EQ(outer_signal, (U32)UI_Signal_Hovering);
    EXPECT_EQ(plain_signal, (U32)UI_Signal_Hovering);
    EXPECT_EQ(inner_signal, (U32)(UI_Signal_Hovering | UI_Signal_Hot));
    h.move(150, 150); // inside the outer box only
    h.frame(build);
    EXPECT_EQ(outer_signal, (U32)(UI_Signal_Hovering | UI_Signal_Hot));
    // The mouse is now outside the unkeyed box and its child. Having no key, that box could not be
    // hot in any case.
    EXPECT_EQ(plain_signal, 0u);
    h.move(-1000, -1000); // the mouse left the window
    h.frame(build);
    EXPECT_EQ(h.ui.hot_key, 0u);
    EXPECT_EQ(outer_signal, 0u);
}

// ---- Hit testing -------------------------------------------------------------------------------

TEST_F(UiTest, HitTestStaysInsideClippingBoxesAndPrefersLaterAndDeeperBoxes)
{
    UI_Box *clip = nullptr, *sticking_out = nullptr, *open = nullptr, *open_child = nullptr;
    UI_Box *under = nullptr, *over = nullptr;
    h.frame([&] {
        ui_test_root(600, 600);
        // Two 100 x 100 boxes in a column, each with a child floating 120
        // pixels to its right, outside it.
        UI_BoxSpec c = ui_spec_fixed(100, 100, UI_KEY(0));
        c.flags = UI_BoxFlag_Clip;
        clip = ui_box_make(&c);
        ui_push_parent(clip);
        UI_BoxSpec s = ui_spec_fixed(50, 50, UI_KEY(1));
        // Only x is fixed, so y still comes from the column and the child starts at its parent's
        // top. The expected y of 100 for the second one shows this.
        s.fixed_x = UI_Fixed{1, 120};
        sticking_out = ui_box_make(&s);
        ui_pop_parent();

        UI_BoxSpec o = ui_spec_fixed(100, 100, UI_KEY(2));
        open = ui_box_make(&o);
        ui_push_parent(open);
        s.key = UI_KEY(3);
        open_child = ui_box_make(&s);
        ui_pop_parent();

        // Two overlapping boxes: the later one is drawn on top.
        UI_BoxSpec f = ui_spec_fixed(100, 100, UI_KEY(4));
        // The boxes cover x = 400 to 500 and 450 to 550. The shared strip from 450 to 500 is where
        // the order of making decides.
        f.fixed_x = UI_Fixed{1, 400};
        f.fixed_y = UI_Fixed{1, 400};
        under = ui_box_make(&f);
        f.key = UI_KEY(5);
        f.fixed_x.value = 450;
        over = ui_box_make(&f);
    });
    EXPECT_FLOAT_EQ(sticking_out->position.x, 120);
    EXPECT_FLOAT_EQ(open_child->position.x, 120);
    EXPECT_FLOAT_EQ(open_child->position.y, 100);
    // The point is within the floating child, which starts at x = 120, but beyond the clipping
    // parent's right edge at 100. The parent's clip rules the child out as well.
    EXPECT_EQ(ui_hit_test(ui_vec2(130, 10)), UI_NIL); // outside the clipping box
    EXPECT_EQ(ui_hit_test(ui_vec2(50, 10)), clip);
    EXPECT_EQ(ui_hit_test(ui_vec2(130, 110)), open_child); // outside its parent, no clip
    EXPECT_EQ(ui_hit_test(ui_vec2(90, 150)), open);
    EXPECT_EQ(ui_hit_test(ui_vec2(50, 100)), open); // bottom edges are outside
    EXPECT_EQ(ui_hit_test(ui_vec2(460, 410)), over);
    // x = 420 is left of the later box, so the earlier one is found again.
    EXPECT_EQ(ui_hit_test(ui_vec2(420, 410)), under);
    EXPECT_EQ(ui_hit_test(ui_vec2(599, 599)), UI_NIL); // the unkeyed root is never the answer
}

// ---- Tree surgery --------------------------------------------------------------------------------

std::string child_names(UI_Box *parent)
{
    // Walks the children forwards, checks the back and parent links on the way, and returns the
    // first letter of each text as the order. The children need a text of at least one byte.
    std::string names;
    UI_Box *prev = UI_NIL;
    for (UI_Box *c = parent->first; !ui_box_is_nil(c); c = c->next) {
        EXPECT_EQ(c->prev, prev);
        EXPECT_EQ(c->parent, parent);
        names += (char)c->text.ptr[0];
        prev = c;
    }
    // With no children prev is still the nil box, so last has to be nil too.
    EXPECT_EQ(parent->last, prev);
    return names;
}

TEST_F(UiTest, BoxInsertMovesABoxAfterASiblingOrFirst)
{
    h.frame([&] {
        UI_Box *root = ui_test_root(100, 100);
        UI_Box *box[4];
        for (int i = 0; i < 4; i += 1) {
            // Each box gets one letter of the string, so the order of the children can be read as
            // a word.
            UI_BoxSpec s = ui_spec_text(S8{(const U8 *)"abcd" + i, 1});
            box[i] = ui_box_make(&s);
        }
        UI_BoxSpec o = ui_spec_text(s8("x"));
        UI_Box *other = ui_box_make(&o);
        // d is unlinked from its place and linked in again after a. Inserting moves a box, so the
        // list does not grow.
        ui_box_insert(box[3], root, box[0]);
        EXPECT_EQ(child_names(root), "adbcx");
        // A null sibling means the front. The box is already first, so it has to survive being
        // unlinked and put back in the same place; the nil box passed next means the same.
        ui_box_insert(box[0], root, nullptr);
        EXPECT_EQ(child_names(root), "adbcx");
        ui_box_insert(box[0], root, UI_NIL);
        EXPECT_EQ(child_names(root), "adbcx");
        ui_box_insert(box[0], root, other);
        EXPECT_EQ(child_names(root), "dbcxa");
        // Moves c below another parent, so both child lists have to be right afterwards.
        ui_box_insert(box[2], other, nullptr);
        EXPECT_EQ(child_names(root), "dbxa");
        EXPECT_EQ(child_names(other), "c");
        ui_box_insert(box[1], root, box[1]); // after itself: stays
        EXPECT_EQ(child_names(root), "dbxa");
    });
}

TEST_F(UiTest, BoxInsertStopsOnAForeignOrBrokenSibling)
{
    EXPECT_DEATH(
        {
            h.frame([&] {
                UI_Box *root = ui_test_root(100, 100);
                UI_BoxSpec s = {};
                UI_Box *a = ui_box_make(&s);
                ui_push_parent(a);
                // This box is a child of a, not of root, so it is no valid place to insert after
                // in root's list.
                UI_Box *inner = ui_box_make(&s);
                ui_pop_parent();
                ui_box_insert(ui_box_make(&s), root, inner);
            });
        },
        "assert failed '!sibling \\|\\| sibling->parent == parent'");
    // Needs no frame, as the arguments are checked first. Only the box is null here.
    EXPECT_DEATH(ui_box_insert(nullptr, UI_NIL, nullptr), "assert failed 'box && parent'");
    EXPECT_DEATH(
        {
            h.frame([&] {
                UI_Box *root = ui_test_root(100, 100);
                UI_BoxSpec s = {};
                UI_Box *a = ui_box_make(&s);
                ui_box_make(&s);
                // Another child was made after a, so a is not root's last child and must have a
                // next one. Cutting the link by hand breaks the rule the insert checks.
                a->next = UI_NIL; // a middle child that lost its link
                ui_box_insert(ui_box_make(&s), root, a);
            });
        },
        "assert failed '!CheckNil\\( &ui_nil_box, \\(sibling\\)->next\\)'");
}

// ---- Cursor -----------------------------------------------------------------------------------------

TEST_F(UiTest, CursorComesFromTheActiveBoxElseTheDeepestBoxUnderTheMouse)
{
    auto build = [&] {
        ui_test_root(400, 200, 0);
        UI_BoxSpec s = ui_spec_fixed(100, 100, UI_KEY(0));
        // In the row the handle covers x = 0 to 100 and the panel 100 to 200, with the 50 x 50
        // child in the panel's top left corner. The cursors are set again in each build, because
        // the unkeyed child is a new record each time.
        UI_Box *handle = ui_box_make(&s);
        handle->cursor = UI_Cursor_ResizeLeftRight;
        s.key = UI_KEY(1);
        UI_Box *panel = ui_box_make(&s);
        ui_push_parent(panel);
        UI_BoxSpec inner = ui_spec_fixed(50, 50); // unkeyed boxes count here
        ui_box_make(&inner)->cursor = UI_Cursor_ResizeUpDown;
        ui_pop_parent();
    };
    struct Step {
        const char *name;
        int event; // 0 move, 1 press, 2 release
        F32 x, y;
        U8 cursor;
    };
    // The steps run in order on one context and build on each other: the press leaves the handle
    // active, so its cursor wins over the child's during the drag, until the release.
    const Step steps[] = {
        {"over the handle", 0, 10, 10, UI_Cursor_ResizeLeftRight},
        {"over the unkeyed child", 0, 110, 10, UI_Cursor_ResizeUpDown},
        {"over the panel only", 0, 180, 80, UI_Cursor_Arrow},
        {"over nothing", 0, 300, 150, UI_Cursor_Arrow},
        {"pressing the handle", 1, 10, 10, UI_Cursor_ResizeLeftRight},
        {"dragging it over the child", 0, 110, 10, UI_Cursor_ResizeLeftRight},
        {"released over the child", 2, 110, 10, UI_Cursor_ResizeUpDown},
    };
    h.frame(build);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.event == 0) {
            h.move(s.x, s.y);
        } else if (s.event == 1) {
            h.press(s.x, s.y);
        } else {
            h.release(s.x, s.y);
        }
        h.frame(build);
        // Read after the frame is complete, so the unkeyed child of the newest tree can be found
        // under the mouse.
        EXPECT_EQ(ui_cursor(), s.cursor);
    }
}

// ---- Context and memory --------------------------------------------------------------------------

TEST_F(UiTest, InputWithoutAContextIsDropped)
{
    // With no context selected, both pushes must return without writing anywhere. The checks after
    // h is selected again show that nothing reached it.
    ui_select_state(nullptr);
    ui_push_event(1, 2, 1);
    ui_push_wheel(0, 3);
    ui_select_state(&h.ui);
    EXPECT_EQ(h.ui.events.first, nullptr);
    EXPECT_FLOAT_EQ(h.ui.scroll.y, 0);
    ui_push_wheel(1, -2);
    // One wheel step counts as 5, with the sign kept: 1 becomes 5 and -2 becomes -10.
    EXPECT_FLOAT_EQ(h.ui.scroll.x, 5);
    EXPECT_FLOAT_EQ(h.ui.scroll.y, -10);
    h.frame([] {});
    EXPECT_FLOAT_EQ(h.ui.scroll.y, 0); // unconsumed movement ends with the frame
}

TEST_F(UiTest, ReleasingTheCurrentContextDeselectsIt)
{
    UI_State other;
    ui_state_init(&other);
    ui_select_state(&other);
    ui_state_release(&other);
    // The current pointer has to be cleared by the release, or the push below would write into
    // memory already given back.
    EXPECT_EQ(ui_get_state(), nullptr);
    ui_push_event(1, 1, 0); // dropped, not written into a released context
    ui_select_state(&h.ui);
}

TEST_F(UiTest, FrameTextsLiveInTheFrameArenaUntilTheNextFrameEnds)
{
    S8 label = {};
    h.frame([&] {
        // %v takes an S8, which carries its own count.
        label = ui_format("row %d of %v", 3, s8("ten"));
        EXPECT_TRUE(s8_equal(label, s8("row 3 of ten")));
        // A zero byte follows the text and is not part of count, so the pointer can also be used
        // as a C string. The box's own copy keeps this.
        EXPECT_EQ(label.ptr[label.count], 0);
        UI_BoxSpec s = ui_spec_text(label);
        UI_Box *b = ui_box_make(&s);
        EXPECT_NE(b->text.ptr, label.ptr); // copied
        EXPECT_EQ(b->text.ptr[b->text.count], 0);
        // The pointer is valid but the count is 0, so the count alone decides that the text is
        // empty.
        UI_BoxSpec empty = ui_spec_text(S8{(const U8 *)"x", 0});
        EXPECT_EQ(ui_box_make(&empty)->text.count, 0);
    });
    EXPECT_EQ(h.ui.frame_index, 1u);
    // The first frame built in arena 0. Advancing moved the index to 1 without resetting arena 0,
    // so the label can still be read during the second frame and is dropped when that one ends.
    Arena *previous = &h.ui.frame_arenas[0];
    EXPECT_GT(previous->memory_position, 0); // still holds the label
    h.frame([] {});
    EXPECT_EQ(previous->memory_position, 0);
}

TEST_F(UiTest, SteadyFramesTakeNoNewArenaRegions)
{
    auto build = [&] {
        ui_test_root(800, 600);
        for (int i = 0; i < 3000; i += 1) {
            UI_BoxSpec s = ui_spec_text(ui_format("item %d", i), UI_KEY(i));
            ui_box_make(&s);
        }
    };
    // Warm-up: the two frame arenas are used in turn, so it takes more than one frame before both
    // have grown to the size this tree needs.
    for (int i = 0; i < 3; i += 1) {
        h.move(10, 10 + (F32)i);
        h.frame(build);
    }
    I64 regions = ui_state_region_count(&h.ui);
    // Three regions would be one for each arena. More than that proves the tree is large enough to
    // make them grow, so the unchanged count below means something.
    EXPECT_GT(regions, 3); // the boxes needed more than the first regions
    for (int i = 0; i < 20; i += 1) {
        // The mouse keeps moving, so the steady frames handle input and hit testing as well as
        // building.
        h.move(10, 10 + (F32)i);
        h.frame(build);
    }
    EXPECT_EQ(ui_state_region_count(&h.ui), regions);
}

} // namespace
