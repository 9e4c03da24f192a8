// Widgets over the box tree.
#include "ui/ui_elements.h"

#include "os/os.h"

#include <math.h>

// Makes each widget as boxes under the current parent, reads the main box's signal and sets
// colours from it before returning, so the mouse state shows in the same frame. Sizes and
// positions are settled later by ui_layout, so the scrolling code works from the final_size,
// content_size and position of the frame before. Two globals carry state between frames: the last
// copied key with its time, and the mouse offset inside a dragged thumb. There is one of each for
// the whole interface, so one copy notice and one thumb drag exist at a time.
UI_CopyFeedback g_ui_copy_feedback;
F32 g_ui_scrollbar_grab = UI_NO_GRAB;

static const UI_Color ui_blue = {48.0f / 255.0f, 110.0f / 255.0f, 230.0f / 255.0f, 1};
static const UI_Color ui_white = {1, 1, 1, 1};
static const UI_Color ui_black = {0, 0, 0, 1};
static const UI_Color ui_transparent = {0, 0, 0, 0};

static F32 ui_clamp(F32 x, F32 lo, F32 hi)
{
    // A NaN fails both comparisons and comes out unchanged.
    return x < lo ? lo : x > hi ? hi : x;
}

// Text of the given colour in a fit-sized, unkeyed box.
static UI_Box *ui_label(S8 text, UI_Color color, F32 padding)
{
    UI_BoxSpec s = {};
    s.text = text;
    s.text_color = color;
    s.padding = padding;
    return ui_box_make(&s);
}

// ---- Spacers and lines ----------------------------------------------------------------------

static void ui_along_parent(F32 px, U8 kind_along, U8 kind_across, UI_Color background)
{
    // Axis 0 is x and 1 is y, so 1 - axis is the other one and the same call serves rows and
    // columns.
    U8 axis = ui_top_parent()->layout_axis;
    UI_BoxSpec s = {};
    s.size.v[axis] = ui_size(kind_along, px);
    s.size.v[1 - axis] = ui_size(kind_across);
    s.background = background;
    ui_box_make(&s);
}

void ui_spacer(F32 px)
{
    // Fit across gives an empty box no thickness, so a spacer never widens its parent.
    ui_along_parent(px, UI_SizeKind_Fixed, UI_SizeKind_Fit, ui_transparent);
}

void ui_fill_spacer(void)
{
    // Several fill spacers share the room equally: with 100 pixels left, two of them get 50 each.
    ui_along_parent(0, UI_SizeKind_Fill, UI_SizeKind_Fit, ui_transparent);
}

void ui_divider(void)
{
    ui_along_parent(1, UI_SizeKind_Fixed, UI_SizeKind_Fill, ui_grey(0.875f));
}

// ---- Buttons --------------------------------------------------------------------------------

static UI_Box *ui_button_box(UI_Key key, S8 label, UI_Color text_color, F32 padding, F32 radius)
{
    // The background is left out here because it depends on the signal, which a caller can read
    // only once the box exists.
    UI_BoxSpec s = {};
    s.key = key;
    s.text = label;
    s.text_color = text_color;
    s.padding = padding;
    s.corner_radius = radius;
    s.border_thickness = 1;
    s.border_color = ui_transparent;
    s.layout_axis = 1;
    return ui_box_make(&s);
}

bool ui_button_primary(UI_Key key, S8 label)
{
    UI_Box *box = ui_button_box(key, label, ui_white, 8, 5);
    U32 signal = ui_signal(box);
    // Pressed is tested before hot, so a box with both signals gets the darker shade. The factor
    // scales all three channels alike: pressed turns the blue channel from 230 to 172.5 of 255.
    F32 k = (signal & UI_Signal_Pressed) ? 0.75f : (signal & UI_Signal_Hot) ? 0.88f : 1.0f;
    box->background = ui_rgba(k * ui_blue.r, k * ui_blue.g, k * ui_blue.b, 1);
    return (signal & UI_Signal_Clicked) != 0;
}

bool ui_button(UI_Key key, S8 label)
{
    UI_Box *box = ui_button_box(key, label, ui_black, 5, 3);
    U32 signal = ui_signal(box);
    if (signal & UI_Signal_Pressed) {
        box->background = ui_grey(0.2f);
        box->text_color = ui_white;
    } else if (signal & UI_Signal_Hot) {
        box->background = ui_rgba(0.7f, 0.7f, 0.7f, 1);
    } else {
        box->background = ui_rgba(0.5f, 0.5f, 0.5f, 0.2f);
    }
    return (signal & UI_Signal_Clicked) != 0;
}

static UI_Color ui_item_text(bool enabled)
{
    return ui_grey(enabled ? 0.15f : 0.7f);
}

bool ui_menu_item(UI_Key key, S8 label, bool enabled)
{
    UI_BoxSpec s = {};
    s.key = key;
    // Filling the width makes the whole row react to the mouse, not just the label.
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.corner_radius = 4;
    UI_Box *row = ui_box_make(&s);
    ui_push_parent(row);
    ui_spacer(6);
    UI_Box *text = ui_label(label, ui_item_text(enabled), 4);
    ui_pop_parent();
    // Leaving before the signal is read keeps a disabled row from being highlighted as well as
    // from reporting a click.
    if (!enabled) {
        return false;
    }
    U32 signal = ui_signal(row);
    if (signal & (UI_Signal_Pressed | UI_Signal_Hot)) {
        row->background = ui_blue;
        text->text_color = ui_white;
    }
    return (signal & UI_Signal_Clicked) != 0;
}

bool ui_segment(UI_Key key, S8 label, bool enabled)
{
    if (!ui_box_is_nil(ui_top_parent()->first)) {
        UI_BoxSpec line = {};
        line.size.width = ui_size(UI_SizeKind_Fixed, 1);
        line.size.height = ui_size(UI_SizeKind_Fixed, 14);
        line.background = ui_grey(0.8f);
        ui_box_make(&line);
    }
    UI_BoxSpec s = {};
    s.key = key;
    s.corner_radius = 3;
    UI_Box *box = ui_box_make(&s);
    ui_push_parent(box);
    ui_spacer(6);
    ui_label(label, ui_item_text(enabled), 2);
    ui_spacer(6);
    ui_pop_parent();
    if (!enabled) {
        return false;
    }
    U32 signal = ui_signal(box);
    ui_press_background(box, signal, ui_grey(0.86f), ui_grey(0.93f));
    return (signal & UI_Signal_Clicked) != 0;
}

// ---- Scrolling ------------------------------------------------------------------------------

bool ui_scrollbar(UI_Box *box, U8 axis, F64 *value, F32 content_length)
{
    UI_State *ui = ui_get_state();
    Assert(ui && axis < 2);
    UI_Box *parent = ui_top_parent();
    F32 visible = box->final_size.v[axis];
    // Past this test content_length exceeds visible, so the range that the offset is divided by
    // further down is above zero.
    if (visible <= 3 || content_length <= visible) {
        return false;
    }
    UI_Box *active = ui_box_from_key(ui->active_key);
    bool dragging = !ui_box_is_nil(active) && active->parent == parent;
    if (!(ui_signal(parent) & UI_Signal_Hovering) && !dragging) {
        return false;
    }

    // The thumb is to the visible length as that is to the content, but at least 30 pixels. With
    // 200 visible of 1000 it is 40; of 4000 it would be 10 and becomes 30. The next step caps it
    // at visible - 2, so a view of 20 gets 18.
    F32 thumb_length = fmaxf(fminf(30, visible), visible / content_length * visible);
    thumb_length = fminf(thumb_length, visible - 2);
    Assert(!isnan(thumb_length) && thumb_length >= 0);

    U8 across = 1 - axis;
    UI_BoxSpec s = {};
    // The axis goes into the key because one container can hold a thumb for each axis, both made
    // here.
    s.key = UI_KEY(axis);
    s.size.v[axis] = ui_size(UI_SizeKind_Fixed, thumb_length);
    s.size.v[across] = ui_size(UI_SizeKind_Fixed, 8);
    s.corner_radius = 5;
    // Floating keeps the thumb out of the flow of its siblings, NoExtent keeps it from adding to
    // the parent's content size, and NoScroll keeps the parent's view offset from shifting it.
    s.flags = UI_BoxFlag_FloatingX | UI_BoxFlag_FloatingY | UI_BoxFlag_NoExtent | UI_BoxFlag_NoScroll;
    UI_Box *thumb = ui_box_make(&s);
    U32 signal = ui_signal(thumb);
    bool strong = (signal & (UI_Signal_Hot | UI_Signal_Pressed)) != 0;
    thumb->background = strong ? ui_rgba(0.3f, 0.3f, 0.3f, 0.9f) : ui_rgba(0.4f, 0.4f, 0.4f, 0.8f);

    // The 2 leaves one pixel free at each end of the parent.
    F32 track = parent->final_size.v[axis] - thumb_length - 2;
    F64 range = (F64)content_length - (F64)visible;
    bool moved = false;
    if ((ui->button_down & 1) && (signal & UI_Signal_Pressed)) {
        // The thumb's position is last frame's, so the grab keeps the point
        // under the mouse where it was pressed.
        if (g_ui_scrollbar_grab == UI_NO_GRAB) {
            g_ui_scrollbar_grab = ui->mouse.v[axis] - thumb->position.v[axis];
        }
        // Mouse and last frame's thumb position are absolute, so the parent's position is taken
        // off. Pressed at 150 on a thumb at 140, the grab is 10; with the mouse at 170 and the
        // parent at 100, c is 60. For 200 visible of 1000 the track is 158 and the range 800, so
        // the offset becomes 800 * 59 / 157, about 300.6.
        F32 c = ui->mouse.v[axis] - g_ui_scrollbar_grab - parent->position.v[axis];
        c = fmaxf(fminf(c, track), 1);
        // A track without room to move the thumb maps nowhere: the division
        // below would make the offset NaN.
        if (track > 1) {
            *value = range * (F64)(c - 1) / (F64)(track - 1);
        }
        moved = true;
    } else if (!(ui->button_down & 1)) {
        // With the button up the offset settles on a whole pixel, 300.6 becoming 301; during a
        // drag it stays fractional.
        g_ui_scrollbar_grab = UI_NO_GRAB;
        *value = round(*value);
    }

    // Set relative to the parent, since ui_layout adds the parent's position to a floating box. It
    // must be set anew each frame, or that sum would pile up.
    thumb->position.v[across] = box->final_size.v[across] - 10;
    thumb->position.v[axis] = ui_clamp((F32)(*value / range), 0, 1) * track + 1;
    return moved;
}

UI_Box *ui_scroll_view(UI_Key key, const UI_BoxSpec *spec)
{
    UI_State *ui = ui_get_state();
    Assert(ui);
    UI_BoxSpec outer_spec = {};
    outer_spec.size = spec->size;
    outer_spec.key = ui_key_is_none(spec->key) ? key : spec->key;
    outer_spec.flags = (spec->flags & (UI_BoxFlag_FloatingX | UI_BoxFlag_FloatingY)) | UI_BoxFlag_Clip;
    outer_spec.layout_axis = 1;
    UI_Box *outer = ui_box_make(&outer_spec);
    ui_push_parent(outer);

    UI_BoxSpec content_spec = {};
    content_spec.size.width = ui_size(UI_SizeKind_Fill);
    content_spec.size.height = ui_size(UI_SizeKind_Fill);
    content_spec.background = spec->background;
    content_spec.padding = spec->padding;
    content_spec.child_gap = spec->child_gap;
    content_spec.key = outer_spec.key;
    // The overflow bits belong on the content box: without them ui_layout squeezes its children to
    // fit, and nothing is left to scroll.
    content_spec.flags = spec->flags & (UI_BoxFlag_AllowOverflowX | UI_BoxFlag_AllowOverflowY);
    content_spec.layout_axis = 1;
    UI_Box *content = ui_box_make(&content_spec);

    bool hovering = (ui_signal(outer) & UI_Signal_Hovering) != 0;
    for (U8 axis = 0; axis < 2; axis += 1) {
        U64 overflow_bit = axis == 0 ? UI_BoxFlag_AllowOverflowX : UI_BoxFlag_AllowOverflowY;
        if (!(content->flags & overflow_bit)) {
            continue;
        }
        if (hovering) {
            content->view_offset.v[axis] -= ui->scroll.v[axis];
            // The wheel movement is used up here, so a view made later in the frame doesn't scroll
            // by it too.
            ui->scroll.v[axis] = 0;
        }
        // Content of 500 in a view of 200 can scroll by 300. These are last frame's sizes;
        // ui_layout clamps the offset again once the new ones are known.
        F32 limit = fmaxf(0, content->content_size.v[axis] - content->final_size.v[axis]);
        F64 offset = ui_clamp(content->view_offset.v[axis], 0, limit);
        // Called while the outer box is still the current parent, so the thumb becomes a sibling
        // of the content and doesn't scroll with it.
        ui_scrollbar(content, axis, &offset, content->content_size.v[axis]);
        content->view_offset.v[axis] = (F32)offset;
    }
    ui_push_parent(content);
    return content;
}

UI_Box *ui_splitter(UI_Key key)
{
    U8 axis = ui_top_parent()->layout_axis;
    // Children stacked along y are resized by dragging up and down, those along x by dragging
    // sideways.
    U8 cursor = axis == 1 ? UI_Cursor_ResizeUpDown : UI_Cursor_ResizeLeftRight;
    UI_BoxSpec s = {};
    s.key = key;
    s.size.v[axis] = ui_size(UI_SizeKind_Fixed, 5);
    s.size.v[1 - axis] = ui_size(UI_SizeKind_Fill);
    s.layout_axis = axis;
    UI_Box *splitter = ui_box_make(&s);
    splitter->cursor = cursor;
    ui_push_parent(splitter);
    // Two grey edges of 1 pixel leave 3 of the 5 for the white middle. The parts cover the bar, so
    // each carries the cursor too.
    for (int part = 0; part < 3; part += 1) {
        UI_BoxSpec p = {};
        p.size.v[1 - axis] = ui_size(UI_SizeKind_Fill);
        if (part == 1) {
            p.size.v[axis] = ui_size(UI_SizeKind_Fill);
            p.background = ui_white;
        } else {
            p.size.v[axis] = ui_size(UI_SizeKind_Fixed, 1);
            p.background = ui_grey(0.875f);
        }
        ui_box_make(&p)->cursor = cursor;
    }
    ui_pop_parent();
    return splitter;
}

// ---- Copyable text --------------------------------------------------------------------------

UI_Box *copyable_value(S8 text, UI_Key key)
{
    if (text.count <= 0) {
        return UI_NIL;
    }
    UI_BoxSpec s = {};
    s.key = key;
    s.text = text;
    s.text_color = ui_black;
    s.padding = 5;
    s.corner_radius = 5;
    s.text_wrap = 1;
    s.layout_axis = 1;
    UI_Box *box = ui_box_make(&s);
    ui_press_background(box, ui_signal(box), ui_grey(0.8f), ui_grey(0.9f));
    // Comes after the background is set, as it may hide the text and lay the notice over the box.
    copy_on_click(box, text);
    return box;
}

void ui_press_background(UI_Box *box, U32 signal, UI_Color pressed, UI_Color hot)
{
    if (signal & UI_Signal_Pressed) {
        box->background = pressed;
    } else if (signal & UI_Signal_Hot) {
        box->background = hot;
    }
}

static void ui_hide_text(UI_Box *box)
{
    // Only the alpha changes: the text is still measured, so the box keeps its size under the
    // notice.
    box->text_color.a = 0;
    for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
        ui_hide_text(child);
    }
}

void copy_on_click(UI_Box *box, S8 text)
{
    U64 now = os_now_microseconds();
    if (ui_signal(box) & UI_Signal_Clicked) {
        os_clipboard_set_text(text);
        // Stored before the test below, so the notice shows in the frame of the click, with an
        // elapsed time of 0. Copying another box replaces the key and ends the first box's notice
        // at once.
        g_ui_copy_feedback.key = box->key;
        g_ui_copy_feedback.time_us = now;
    }
    // A box without key is never the copied one, even before the first copy.
    if (box->key == 0 || box->key != g_ui_copy_feedback.key ||
        now - g_ui_copy_feedback.time_us > UI_COPY_FEEDBACK_US) {
        return;
    }
    // Must run before the notice is added as a child, or its label would be hidden too.
    ui_hide_text(box);
    UI_Box *parent = ui_top_parent();
    ui_push_parent(box);
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.size.height = ui_size(UI_SizeKind_Fill);
    s.fixed_x = UI_Fixed{1, box->padding};
    s.fixed_y = UI_Fixed{1, box->padding};
    // Alignment 1 centres: a label 40 wide in 100 pixels starts at 30.
    s.child_align[0] = 1;
    s.child_align[1] = 1;
    ui_push_parent(ui_box_make(&s));
    ui_label(s8("Copied!"), ui_black, 0);
    ui_push_parent(parent);
}
