// The immediate-mode box tree: boxes made anew every frame, keyed boxes kept
// from frame to frame, input turned into per-box signals against the previous
// frame's layout, and the layout itself. No window and no GPU: positions come
// in as events, text is measured by an installed function, and the tree is
// handed to whoever draws it.
#pragma once

#include "base/base.h"

// ---- Small value types ------------------------------------------------------------------

union UI_Vec2 {
    struct {
        F32 x, y;
    };
    F32 v[2];
};

struct UI_Color {
    F32 r, g, b, a;
};

inline UI_Vec2 ui_vec2(F32 x, F32 y)
{
    UI_Vec2 p;
    p.x = x;
    p.y = y;
    return p;
}

inline UI_Color ui_rgba(F32 r, F32 g, F32 b, F32 a)
{
    return UI_Color{r, g, b, a};
}

inline UI_Color ui_grey(F32 g)
{
    return UI_Color{g, g, g, 1};
}

enum UI_SizeKind : U8 {
    UI_SizeKind_Fit = 0,   // text plus children plus padding
    UI_SizeKind_Fixed = 1, // `value` pixels
    UI_SizeKind_Fill = 2,  // an equal share of what the parent has left
};

struct UI_Size {
    U8 kind;
    F32 value;
};

union UI_Sizes {
    struct {
        UI_Size width, height;
    };
    UI_Size v[2];
};

inline UI_Size ui_size(U8 kind, F32 value = 0)
{
    return UI_Size{kind, value};
}

// Bits 0 to 14 are unused.
enum : U64 {
    UI_BoxFlag_NoScroll = 1ull << 15,        // not shifted by the parent's view_offset
    UI_BoxFlag_NoExtent = 1ull << 16,        // left out of the parent's content_size
    UI_BoxFlag_AllowOverflowX = 1ull << 17,  // children neither shrink nor clamp in x
    UI_BoxFlag_AllowOverflowY = 1ull << 18,  // the same in y
    UI_BoxFlag_FloatingX = 1ull << 19,       // x given relative to the parent, takes no room
    UI_BoxFlag_FloatingY = 1ull << 20,       // the same in y
    UI_BoxFlag_Clip = 1ull << 21,            // children clipped; hit tests stay inside
    UI_BoxFlag_DropShadow = 1ull << 22,      // a soft shadow under the box
};

enum UI_TextAlign : U8 {
    UI_TextAlign_Left = 0,
    UI_TextAlign_Center = 1,
    UI_TextAlign_Right = 2,
};

enum UI_Cursor : U8 {
    UI_Cursor_Arrow = 0,
    UI_Cursor_ResizeUpDown = 1,
    UI_Cursor_ResizeLeftRight = 2,
};

enum UI_Signal : U32 {
    UI_Signal_Hovering = 1, // the hot box is this box or lies inside it
    UI_Signal_Clicked = 2,
    UI_Signal_Pressed = 4,
    UI_Signal_Hot = 8,
};

// ---- Keys -----------------------------------------------------------------------------------

// `site` names the code that makes the box (file identity in the upper 32 bits,
// line in the lower 32); `id` tells apart the boxes one site makes. A site of 0
// or of all ones means no key.
struct UI_Key {
    U64 site;
    U64 id;
};

// 32-bit FNV-1a of the source path, computed while compiling.
consteval U32 ui_file_identity(const char *path)
{
    U32 h = 2166136261u;
    for (const char *p = path; *p; p += 1) {
        h = (h ^ (U8)*p) * 16777619u;
    }
    return h;
}

#define UI_KEY(id) (UI_Key{((U64)ui_file_identity(__FILE__) << 32) | (U64)(U32)__LINE__, (U64)(id)})

inline U64 ui_key_id_from_pointer(const void *p)
{
    return (U64)(uintptr_t)p;
}

inline bool ui_key_is_none(UI_Key key)
{
    return key.site == 0 || key.site == ~0ull;
}

// ---- Boxes ----------------------------------------------------------------------------------

struct UI_Box {
    UI_Box *hash_next; // ring of the key table slot holding the box
    UI_Box *hash_prev;
    UI_Box *first; // children
    UI_Box *last;
    UI_Box *next; // siblings; `next` also links the free list
    UI_Box *prev;
    UI_Box *parent;
    U64 key; // 0 for a box without key
    U64 flags;
    UI_Sizes size;
    UI_Color background;
    UI_Color border_color;
    UI_Color text_color;
    F32 padding; // on both sides of both axes
    F32 child_gap;
    F32 border_thickness;
    F32 corner_radius;
    U8 layout_axis;    // 0: children in a row, 1: in a column
    U8 child_align[2]; // per axis: 0 start, 1 centre, 2 end
    U8 text_align;
    U8 text_wrap;
    U8 cursor;
    S8 text; // in the frame arena of the frame that made the box, NUL behind it
    U64 last_frame_touched;
    UI_Vec2 position;   // absolute after layout; relative on a floating axis until then
    UI_Vec2 final_size;
    UI_Vec2 view_offset;  // scroll offset applied to the children
    UI_Vec2 content_size; // extent of the children, leading padding included
};

// The box every link that leads nowhere points to. Its memory is read-only.
extern const UI_Box ui_nil_box;
#define UI_NIL ((UI_Box *)&ui_nil_box)
#define CheckNil(nil, p) ((p) == 0 || (p) == (nil))

inline bool ui_box_is_nil(const UI_Box *b)
{
    return CheckNil(&ui_nil_box, b);
}

struct UI_Fixed {
    U8 present; // 1 when `value` is given
    F32 value;
};

// A zero-filled spec makes an unkeyed, fit-sized, transparent box whose
// children run in a row.
struct UI_BoxSpec {
    UI_Sizes size;
    UI_Color background;
    UI_Color text_color;
    S8 text;
    UI_Key key;
    UI_Color border_color;
    U64 flags;
    UI_Fixed fixed_x; // a given x also makes the box floating in x
    UI_Fixed fixed_y;
    F32 padding;
    F32 corner_radius;
    F32 child_gap;
    F32 border_thickness;
    U8 child_align[2];
    U8 text_align;
    U8 text_wrap;
    U8 layout_axis;
};

// ---- The context ----------------------------------------------------------------------------

#define UI_KEY_SLOT_COUNT 4096

struct UI_Event {
    UI_Event *next;
    UI_Vec2 position; // logical pixels
    U8 button_down;   // 1 while the left button is down
};

struct UI_EventList {
    UI_Event *first;
    UI_Event *last;
};

struct UI_KeySlot {
    UI_Box *first;
    UI_Box *last;
};

// Width and height of a text in pixels; the wrap width is ignored when wrap
// is 0.
typedef UI_Vec2 UI_MeasureText(S8 text, U8 wrap, F32 wrap_width);

struct UI_State {
    Arena arena; // keyed boxes
    UI_Box *root;
    UI_Box *parent;     // new boxes become its last child
    UI_Box *free_boxes; // pruned keyed boxes, linked through `next`
    UI_KeySlot slots[UI_KEY_SLOT_COUNT]; // slot = key & 0xfff; null when empty
    Arena frame_arenas[2]; // frame n uses index n & 1
    U64 frame_index;
    UI_MeasureText *measure_text; // null measures every text as 0 x 0
    UI_Vec2 scroll;               // wheel movement since the last frame end, pixels
    U8 scroll_mode;
    UI_EventList events; // queued since the last frame begin
    U8 button_down;      // bit 0: left button, after the last processed event
    UI_Vec2 mouse;
    UI_Vec2 press_position;
    U64 active_key; // box pressed while the left button is held, else 0
    U64 hot_key;    // keyed box under the mouse at frame begin
    U64 clicked_key;
    UI_Vec2 drag_delta; // movement with the left button held during this frame's events
};

void ui_state_init(UI_State *ui);
// Frees the arenas and zeroes the record; a released context stops being
// the current one.
void ui_state_release(UI_State *ui);
// Makes `ui` (or null) the current context of the calling thread.
void ui_select_state(UI_State *ui);
UI_State *ui_get_state(void);
Arena *ui_frame_arena(void);
S8 ui_format(const char *format, ...);

// Input, queued for the next frame begin. Both do nothing without a context.
void ui_push_event(F32 x, F32 y, U8 button_down);
// Wheel deltas in notches; five pixels each.
void ui_push_wheel(F32 dx, F32 dy);

// ---- The frame ------------------------------------------------------------------------------

void ui_begin_frame(void);
UI_Box *ui_box_make(const UI_BoxSpec *spec);
void ui_push_parent(UI_Box *box);
void ui_pop_parent(void);
UI_Box *ui_top_parent(void);
U32 ui_signal(UI_Box *box);
// Moves `box` among the children of `parent`, directly after `after`, or
// first when `after` is null or nil.
void ui_box_insert(UI_Box *box, UI_Box *parent, UI_Box *after);
void ui_end_frame(void);
void ui_advance_frame(void);

// The key `key` gets when a box is made with it under the current parent.
U64 ui_key_hash(UI_Key key);
// The keyed box with this key in the table, or nil.
UI_Box *ui_box_from_key(U64 key);
// The last keyed box in drawing order that contains the point, or nil.
UI_Box *ui_hit_test(UI_Vec2 point);
// The cursor the tree asks for: the active box's, else the deepest box's
// under the mouse, else the arrow. Values other than the UI_Cursor ones mean
// "leave the cursor as it is".
U8 ui_cursor(void);

inline F32 ui_distance_squared(UI_Vec2 a, UI_Vec2 b)
{
    F32 dx = a.x - b.x;
    F32 dy = a.y - b.y;
    return dx * dx + dy * dy;
}

inline bool ui_box_contains(const UI_Box *box, UI_Vec2 p)
{
    return box->position.x <= p.x && p.x < box->position.x + box->final_size.x &&
           box->position.y <= p.y && p.y < box->position.y + box->final_size.y;
}

// ---- Layout ---------------------------------------------------------------------------------

// Sizes and places the tree under `root`: x completely, then y.
void ui_layout(UI_Box *root);
