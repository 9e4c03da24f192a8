// The box tree and the frame: contexts, keys, input, signals and pruning.
#include "ui/ui.h"

// Builds a fresh tree of boxes each frame while boxes with a key keep their memory in a hash
// table. Calls work on the context the thread has selected. ui_begin_frame plays the queued mouse
// events against the tree laid out before, then drops that tree; ui_box_make grows a new one under
// the current parent, and ui_signal reports what the input meant for a box. ui_end_frame recycles
// keyed boxes that were not made again and runs the layout, and ui_advance_frame then switches to
// the other frame arena. That order keeps the previous tree readable while its successor is built.
static constexpr UI_Box ui_nil_box_make(UI_Box *self)
{
    UI_Box b = {};
    b.hash_next = b.hash_prev = b.first = b.last = b.next = b.prev = b.parent = self;
    return b;
}

// Every link leads back to the box itself and its key is 0, so code can follow `parent` or read
// `key` from a failed lookup without a null check.
const UI_Box ui_nil_box = ui_nil_box_make(UI_NIL);

static thread_local UI_State *t_ui;

// ---- Context --------------------------------------------------------------------------------

void ui_state_init(UI_State *ui)
{
    memset((void *)ui, 0, sizeof(*ui));
    // Tree links use UI_NIL rather than the null left by the zero fill, because ui_pop_parent
    // dereferences the parent unchecked. Key slots stay null, which is their empty state.
    ui->root = UI_NIL;
    ui->parent = UI_NIL;
    ui->free_boxes = UI_NIL;
    arena_setup(&ui->arena);
    arena_setup(&ui->frame_arenas[0]);
    arena_setup(&ui->frame_arenas[1]);
}

void ui_state_release(UI_State *ui)
{
    arena_release(&ui->arena);
    arena_release(&ui->frame_arenas[0]);
    arena_release(&ui->frame_arenas[1]);
    memset((void *)ui, 0, sizeof(*ui));
    if (t_ui == ui) {
        t_ui = nullptr;
    }
}

void ui_select_state(UI_State *ui)
{
    t_ui = ui;
}

UI_State *ui_get_state(void)
{
    return t_ui;
}

Arena *ui_frame_arena(void)
{
    Assert(t_ui);
    // The two arenas alternate, so memory taken here outlives one ui_advance_frame and goes with
    // the second: a string made in frame 6 (arena 0) is still readable in frame 7 and is cleared
    // on entering frame 8.
    return &t_ui->frame_arenas[t_ui->frame_index & 1];
}

S8 ui_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    S8 result = s8_format_va(ui_frame_arena(), format, args);
    va_end(args);
    return result;
}

void ui_push_event(F32 x, F32 y, U8 button_down)
{
    UI_State *ui = t_ui;
    if (!ui) {
        return;
    }
    UI_Event *e = arena_push_zeroed<UI_Event>(ui_frame_arena());
    e->position = ui_vec2(x, y);
    e->button_down = button_down;
    // Appended at the tail, since ui_begin_frame must see presses, moves and releases in the order
    // they happened.
    if (ui->events.last) {
        ui->events.last->next = e;
    } else {
        ui->events.first = e;
    }
    ui->events.last = e;
}

void ui_push_wheel(F32 dx, F32 dy)
{
    UI_State *ui = t_ui;
    if (!ui) {
        return;
    }
    ui->scroll.x += 5 * dx;
    ui->scroll.y += 5 * dy;
    ui->scroll_mode = 0;
}

// ---- Hit testing ----------------------------------------------------------------------------

// Pre-order walk from the root that skips the children of clipping boxes the
// point lies outside of. The last box accepted is the one drawn on top.
static UI_Box *ui_hit_walk(UI_Box *root, UI_Vec2 p, bool keyed_only)
{
    // Children and later siblings are visited after the boxes they cover, so overwriting `found`
    // at each match leaves the topmost one.
    UI_Box *found = UI_NIL;
    UI_Box *box = root;
    while (!ui_box_is_nil(box)) {
        bool inside = ui_box_contains(box, p);
        if (inside && (box->key != 0 || !keyed_only)) {
            found = box;
        }
        // A child may stick out of a parent that does not clip, so missing the parent rules out
        // its subtree only when the Clip flag is set.
        bool descend = inside || !(box->flags & UI_BoxFlag_Clip);
        if (descend && !ui_box_is_nil(box->first)) {
            box = box->first;
            continue;
        }
        // Next sibling, or that of the nearest ancestor below the root.
        while (box != root && !ui_box_is_nil(box) && ui_box_is_nil(box->next)) {
            box = box->parent;
        }
        if (box == root || ui_box_is_nil(box)) {
            break;
        }
        box = box->next;
    }
    return found;
}

UI_Box *ui_hit_test(UI_Vec2 point)
{
    Assert(t_ui);
    return ui_hit_walk(t_ui->root, point, true);
}

static U64 ui_key_at(UI_Vec2 point)
{
    // A miss yields the nil box, whose key 0 means "no box" in active_key and hot_key.
    return ui_hit_test(point)->key;
}

U8 ui_cursor(void)
{
    UI_State *ui = t_ui;
    Assert(ui);
    UI_Box *box = UI_NIL;
    // During a press the pressed box decides the cursor even when the mouse has left it. If that
    // box has since been pruned, the lookup gives nil and the box under the mouse decides instead.
    if (ui->active_key) {
        box = ui_box_from_key(ui->active_key);
    }
    if (ui_box_is_nil(box)) {
        // Boxes without a key count here, unlike in ui_hit_test, because they too carry a cursor.
        box = ui_hit_walk(ui->root, ui->mouse, false);
    }
    return ui_box_is_nil(box) ? (U8)UI_Cursor_Arrow : box->cursor;
}

// ---- Frame begin ----------------------------------------------------------------------------

void ui_begin_frame(void)
{
    UI_State *ui = t_ui;
    Assert(ui);
    ui->clicked_key = 0;
    ui->drag_delta = ui_vec2(0, 0);
    // The tree hit here is last frame's: its keyed boxes are still in the
    // table and its transient ones in last frame's arena until this frame ends.
    for (UI_Event *e = ui->events.first; e; e = e->next) {
        bool held = (ui->button_down & 1) != 0;
        // Only movement between two events with the button down adds up; the press itself and the
        // step to the release point do not.
        if (e->button_down && held) {
            ui->drag_delta.x += e->position.x - ui->mouse.x;
            ui->drag_delta.y += e->position.y - ui->mouse.y;
        }
        if (e->button_down && !held) {
            ui->press_position = e->position;
            ui->active_key = ui_key_at(e->position);
        }
        if (!e->button_down && held) {
            // A click needs the release within 3 pixels of the press (squared distance at most 9)
            // and over the same key. A shift of (2, 2) gives 8 and clicks; (4, 0) gives 16 and
            // does not.
            if (ui->active_key != 0 && ui_distance_squared(ui->press_position, e->position) <= 9 &&
                ui_key_at(e->position) == ui->active_key) {
                ui->clicked_key = ui->active_key;
            }
            ui->active_key = 0;
        }
        ui->mouse = e->position;
        ui->button_down = e->button_down;
    }
    ui->events.first = nullptr;
    ui->events.last = nullptr;
    // Must come after the last event has moved the mouse and before the root is dropped, as the
    // hit test walks the old tree. The result then holds for the whole frame.
    ui->hot_key = ui_key_at(ui->mouse);
    ui->root = UI_NIL;
    ui->parent = UI_NIL;
}

// ---- Keys and boxes -------------------------------------------------------------------------

U64 ui_key_hash(UI_Key key)
{
    UI_State *ui = t_ui;
    Assert(ui);
    // The nearest keyed ancestor seeds the hash, so one site and id give different keys under
    // different keyed parents. Keyless ancestors are skipped: wrapping a box in one does not
    // change its identity.
    U64 seed = 0;
    for (UI_Box *b = ui->parent; !ui_box_is_nil(b); b = b->parent) {
        if (b->key != 0) {
            seed = b->key;
            break;
        }
    }
    // The 16 key bytes are site then id, little-endian: the record's own
    // bytes on the machines the program runs on.
    static_assert(sizeof(UI_Key) == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    U64 hash = s8_hash_seeded(seed, S8{(const U8 *)&key, 16});
    // 0 is reserved for boxes without a key.
    return hash == 0 ? 1 : hash;
}

// Each slot's chain is a ring (the last box links back to the first), so
// the slot can start the chain at any of its boxes without touching them.
static UI_Box *ui_slot_find(const UI_KeySlot *slot, U64 key)
{
    UI_Box *b = slot->first;
    if (!b) {
        return UI_NIL;
    }
    do {
        if (b->key == key) {
            return b;
        }
        b = b->hash_next;
    } while (b != slot->first);
    return UI_NIL;
}

UI_Box *ui_box_from_key(U64 key)
{
    UI_State *ui = t_ui;
    Assert(ui);
    if (key == 0) {
        return UI_NIL;
    }
    return ui_slot_find(&ui->slots[key & (UI_KEY_SLOT_COUNT - 1)], key);
}

static void ui_slot_unlink(UI_KeySlot *slot, UI_Box *box)
{
    // The only box of a ring links to itself, so removing it empties the slot.
    if (box->hash_next == box) {
        slot->first = nullptr;
        slot->last = nullptr;
    } else {
        box->hash_prev->hash_next = box->hash_next;
        box->hash_next->hash_prev = box->hash_prev;
        if (slot->first == box) {
            slot->first = box->hash_next;
        }
        if (slot->last == box) {
            slot->last = box->hash_prev;
        }
    }
    box->hash_next = UI_NIL;
    box->hash_prev = UI_NIL;
}

static void ui_slot_append(UI_KeySlot *slot, UI_Box *box)
{
    if (!slot->first) {
        box->hash_next = box;
        box->hash_prev = box;
        slot->first = box;
    } else {
        box->hash_prev = slot->last;
        box->hash_next = slot->first;
        slot->last->hash_next = box;
        slot->first->hash_prev = box;
    }
    slot->last = box;
}

static UI_Box *ui_box_transient(UI_State *ui)
{
    UI_Box *box = arena_push_array<UI_Box>(&ui->frame_arenas[ui->frame_index & 1], 1);
    *box = UI_Box{};
    return box;
}

UI_Box *ui_box_make(const UI_BoxSpec *spec)
{
    UI_State *ui = t_ui;
    Assert(ui);
    UI_Box *box;
    if (ui_key_is_none(spec->key)) {
        box = ui_box_transient(ui);
    } else {
        U64 key = ui_key_hash(spec->key);
        UI_KeySlot *slot = &ui->slots[key & (UI_KEY_SLOT_COUNT - 1)];
        box = ui_slot_find(slot, key);
        if (ui_box_is_nil(box)) {
            if (!ui_box_is_nil(ui->free_boxes)) {
                box = ui->free_boxes;
                // Read before the box is wiped below, since `next` holds the rest of the free
                // list.
                ui->free_boxes = box->next;
            } else {
                box = arena_push_array<UI_Box>(&ui->arena, 1);
            }
            *box = UI_Box{};
            box->key = key;
            ui_slot_append(slot, box);
        } else if (box->last_frame_touched == ui->frame_index) {
            // The same key twice in one frame: the second box has no identity.
            box = ui_box_transient(ui);
        } else {
            // Boxes are made in the same order every frame: starting the
            // ring after the box found puts the next one to be made first,
            // so lookups rarely step over other boxes' memory.
            slot->first = box->hash_next;
            slot->last = box;
        }
    }

    // Links are rebuilt every frame. The cursor, final size, view offset and content size are not
    // set here: a kept box carries them over, a new or transient one has zeroes.
    box->first = UI_NIL;
    box->last = UI_NIL;
    box->next = UI_NIL;
    box->prev = UI_NIL;
    box->parent = UI_NIL;
    box->last_frame_touched = ui->frame_index;
    if (!ui_box_is_nil(ui->parent)) {
        UI_Box *p = ui->parent;
        box->parent = p;
        box->prev = p->last;
        if (ui_box_is_nil(p->last)) {
            p->first = box;
        } else {
            p->last->next = box;
        }
        p->last = box;
    }
    // The first box made becomes the root; a later one made without a parent is not reached from
    // it.
    if (ui_box_is_nil(ui->root)) {
        ui->root = box;
    }

    box->flags = spec->flags;
    box->size = spec->size;
    box->padding = spec->padding;
    box->corner_radius = spec->corner_radius;
    box->child_gap = spec->child_gap;
    box->border_thickness = spec->border_thickness;
    box->child_align[0] = spec->child_align[0];
    box->child_align[1] = spec->child_align[1];
    box->text_align = spec->text_align;
    box->text_wrap = spec->text_wrap;
    box->layout_axis = spec->layout_axis;
    box->background = spec->background;
    box->border_color = spec->border_color;
    box->text_color = spec->text_color;
    // Cleared first, because a kept box still points at text in an earlier frame's arena.
    box->text = S8{nullptr, 0};
    if (spec->text.count > 0) {
        // The copy lets the caller's text go after this call. "Hi" has count 2 and takes 3 bytes,
        // the NUL not counted.
        Arena *frame = &ui->frame_arenas[ui->frame_index & 1];
        U8 *bytes = (U8 *)arena_push(frame, spec->text.count + 1, 1);
        memcpy(bytes, spec->text.ptr, (size_t)spec->text.count);
        bytes[spec->text.count] = 0;
        box->text = S8{bytes, spec->text.count};
    }
    if (spec->fixed_x.present == 1) {
        box->position.x = spec->fixed_x.value;
        // Added after the spec's flags were assigned above, which would otherwise overwrite it.
        box->flags |= UI_BoxFlag_FloatingX;
    }
    if (spec->fixed_y.present == 1) {
        box->position.y = spec->fixed_y.value;
        box->flags |= UI_BoxFlag_FloatingY;
    }
    return box;
}

void ui_push_parent(UI_Box *box)
{
    Assert(t_ui);
    t_ui->parent = box;
}

void ui_pop_parent(void)
{
    Assert(t_ui);
    // There is no separate stack: popping goes to the tree parent of the current box, not to
    // whatever was current before the push. At the nil box it stays nil.
    t_ui->parent = t_ui->parent->parent;
}

UI_Box *ui_top_parent(void)
{
    Assert(t_ui);
    return t_ui->parent;
}

U32 ui_signal(UI_Box *box)
{
    UI_State *ui = t_ui;
    Assert(ui);
    U32 signal = 0;
    // Boxes are compared by address. A hot box not yet made again this frame still has its old
    // parent links, so a keyed container is recognised before its children are rebuilt.
    for (UI_Box *b = ui_box_from_key(ui->hot_key); !ui_box_is_nil(b); b = b->parent) {
        if (b == box) {
            signal |= UI_Signal_Hovering;
            break;
        }
    }
    if (box->key != 0) {
        if (box->key == ui->clicked_key) {
            signal |= UI_Signal_Clicked;
        }
        if (box->key == ui->active_key) {
            signal |= UI_Signal_Pressed;
        }
        if (box->key == ui->hot_key) {
            signal |= UI_Signal_Hot;
        }
    }
    return signal;
}

void ui_box_insert(UI_Box *box, UI_Box *parent, UI_Box *after)
{
    Assert(box && parent);
    UI_Box *sibling = ui_box_is_nil(after) ? nullptr : after;
    Assert(!sibling || sibling->parent == parent);
    if (sibling == box) {
        return; // already directly after itself
    }
    if (sibling && sibling != parent->last) {
        Assert(!CheckNil( &ui_nil_box, (sibling)->next));
    }

    // Unlinked before the new neighbours are read, as both places may be in one list: moving C
    // after A in A, B, C first leaves A, B, then gives A, C, B.
    UI_Box *old = box->parent;
    if (!ui_box_is_nil(old)) {
        if (ui_box_is_nil(box->prev)) {
            old->first = box->next;
        } else {
            box->prev->next = box->next;
        }
        if (ui_box_is_nil(box->next)) {
            old->last = box->prev;
        } else {
            box->next->prev = box->prev;
        }
    }

    box->parent = parent;
    box->prev = sibling ? sibling : UI_NIL;
    box->next = sibling ? sibling->next : parent->first;
    // Also turns a null link, as in a zero-filled parent, into UI_NIL.
    if (ui_box_is_nil(box->next)) {
        box->next = UI_NIL;
        parent->last = box;
    } else {
        box->next->prev = box;
    }
    if (sibling) {
        sibling->next = box;
    } else {
        parent->first = box;
    }
}

// ---- Frame end ------------------------------------------------------------------------------

void ui_end_frame(void)
{
    UI_State *ui = t_ui;
    Assert(ui);
    for (I64 i = 0; i < UI_KEY_SLOT_COUNT; i += 1) {
        UI_KeySlot *slot = &ui->slots[i];
        UI_Box *box = slot->first;
        UI_Box *end = slot->last;
        while (box) {
            // Successor and end are noted before unlinking, which resets the box's ring links and
            // may change the slot's last box.
            UI_Box *next = box->hash_next;
            bool at_end = box == end;
            Assert(box->key != 0);
            // Not made this frame, so it is in no list of the new tree and its `next` is free to
            // link the free list.
            if (box->last_frame_touched < ui->frame_index) {
                ui_slot_unlink(slot, box);
                box->next = ui->free_boxes;
                ui->free_boxes = box;
            }
            box = at_end ? nullptr : next;
        }
    }
    if (!ui_box_is_nil(ui->root)) {
        // Gives the boxes the positions that the next ui_begin_frame hit-tests.
        ui_layout(ui->root);
    }
    ui->scroll = ui_vec2(0, 0);
}

void ui_advance_frame(void)
{
    UI_State *ui = t_ui;
    Assert(ui);
    // Counted up before clearing, so the arena wiped is the one from two frames ago. The tree just
    // laid out and events already queued survive one call, but not a second before ui_begin_frame.
    ui->frame_index += 1;
    arena_clear(&ui->frame_arenas[ui->frame_index & 1]);
}
