// Layout, one axis at a time (x first, so wrapped text is measured in y
// against settled widths), three passes per axis: sizes from below, space from
// above, positions. The passes share walks where the result is the same.
#include "ui/ui.h"

#include <float.h>
#include <math.h>

static F32 ui_max(F32 a, F32 b)
{
    return a > b ? a : b;
}

static F32 ui_min(F32 a, F32 b)
{
    return a < b ? a : b;
}

static bool ui_floating(const UI_Box *box, int axis)
{
    return (box->flags & (axis == 0 ? UI_BoxFlag_FloatingX : UI_BoxFlag_FloatingY)) != 0;
}

static bool ui_allows_overflow(const UI_Box *box, int axis)
{
    return (box->flags & (axis == 0 ? UI_BoxFlag_AllowOverflowX : UI_BoxFlag_AllowOverflowY)) != 0;
}

static F32 ui_text_extent(UI_MeasureText *measure, const UI_Box *box, int axis, F32 wrap_width)
{
    if (box->text.count <= 0 || !measure) {
        return 0;
    }
    return measure(box->text, box->text_wrap, wrap_width).v[axis];
}

// ---- Pass 1: sizes from below ---------------------------------------------------------------

// One box, its children already done.
static void ui_layout_fit_box(UI_MeasureText *measure, UI_Box *box, int axis)
{
    switch (box->size.v[axis].kind) {
    case UI_SizeKind_Fixed:
        box->final_size.v[axis] = box->size.v[axis].value;
        break;
    case UI_SizeKind_Fill:
        // Settled from above in pass 2; until then last frame's size stands.
        break;
    case UI_SizeKind_Fit: {
        F32 wrap_width = axis == 0 ? FLT_MAX : box->final_size.x - 2 * box->padding;
        F32 text = ui_text_extent(measure, box, axis, wrap_width);
        F32 sum = 0;
        F32 largest = 0;
        I64 n = 0;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (!ui_floating(child, axis)) {
                sum += child->final_size.v[axis];
                largest = ui_max(largest, child->final_size.v[axis]);
                n += 1;
            }
        }
        if (box->layout_axis == axis) {
            F32 gaps = n >= 2 ? box->child_gap * (F32)(n - 1) : 0;
            box->final_size.v[axis] = text + sum + gaps + 2 * box->padding;
        } else {
            box->final_size.v[axis] = ui_max(text, largest) + 2 * box->padding;
        }
        break;
    }
    default:
        AssertMessage(false, "unrecognized size kind");
    }
}

static void ui_layout_fit(UI_MeasureText *measure, UI_Box *box, int axis)
{
    for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
        ui_layout_fit(measure, child, axis);
    }
    ui_layout_fit_box(measure, box, axis);
}

// ---- Pass 2: space from above ---------------------------------------------------------------

static bool ui_shrinkable(const UI_Box *child, int axis)
{
    return !ui_floating(child, axis) && child->size.v[axis].kind == UI_SizeKind_Fit &&
           child->final_size.v[axis] > 2 * child->padding;
}

// Cuts the largest fitting children down level by level, each to the next
// size below it, never below twice its own padding, until `overflow` is gone
// or nothing can shrink.
static void ui_layout_shrink(UI_Box *box, int axis, F32 overflow)
{
    do {
        F32 largest = 0;
        I64 count = 0;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_shrinkable(child, axis) && (count == 0 || child->final_size.v[axis] > largest)) {
                largest = child->final_size.v[axis];
                count = 1;
            }
        }
        if (count == 0) {
            return;
        }
        count = 0;
        F32 below = 0;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (!ui_shrinkable(child, axis)) {
                continue;
            }
            F32 s = child->final_size.v[axis];
            if (s == largest) {
                count += 1;
            } else if (s > below) {
                below = s;
            }
        }
        F32 target = ui_max(below, largest - overflow / (F32)count);
        if (target >= largest) {
            return;
        }
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_shrinkable(child, axis) && child->final_size.v[axis] == largest) {
                F32 smaller = ui_max(target, 2 * child->padding);
                overflow -= largest - smaller;
                child->final_size.v[axis] = smaller;
            }
        }
    } while (overflow > 0.01f);
}

// The sizes of a box's children along `axis`.
static void ui_layout_space(UI_Box *box, int axis)
{
    F32 available = box->final_size.v[axis] - 2 * box->padding;
    bool main_axis = box->layout_axis == axis;
    bool overflow_allowed = ui_allows_overflow(box, axis);
    F32 share = available;
    if (main_axis) {
        I64 fills = 0;
        I64 others = 0;
        F32 remaining = available;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_floating(child, axis)) {
                continue;
            }
            if (child->size.v[axis].kind == UI_SizeKind_Fill) {
                fills += 1;
            } else {
                others += 1;
                remaining -= child->final_size.v[axis];
            }
        }
        if (fills + others >= 2) {
            remaining -= box->child_gap * (F32)(fills + others - 1);
        }
        share = ui_max(0, remaining) / (F32)(fills > 1 ? fills : 1);
        if (remaining < -0.01f && !overflow_allowed) {
            ui_layout_shrink(box, axis, -remaining);
        }
    }
    for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
        if (child->size.v[axis].kind == UI_SizeKind_Fill) {
            child->final_size.v[axis] = ui_floating(child, axis) ? available : share;
        } else if (!main_axis && !overflow_allowed) {
            child->final_size.v[axis] = ui_min(child->final_size.v[axis], available);
        }
        Assert(!isnan(child->final_size.v[axis]));
    }
}

// ---- Pass 3: positions, with pass 2 on the way down --------------------------------------

static F32 ui_align_factor(U8 align)
{
    return align == 1 ? 0.5f : align == 2 ? 1.0f : 0.0f;
}

// Passes 2 and 3 in one pre-order walk: a box sizes its children, then
// places each and descends into it. Nothing a box's position depends on
// changes below it, so this is the same as two separate walks. After the x
// walk has left a box, its width is final and its children's fitting heights
// are known: pass 1 in y for it runs there too.
static void ui_layout_down(UI_MeasureText *measure, UI_Box *box, int axis)
{
    ui_layout_space(box, axis);
    if (!ui_box_is_nil(box->first)) {
        bool main_axis = box->layout_axis == axis;
        F32 start = box->padding;
        if (main_axis) {
            start += ui_text_extent(measure, box, axis, box->final_size.x);
        }
        F32 inner = box->final_size.v[axis] - box->padding - start;
        F32 k = ui_align_factor(box->child_align[axis]);
        F32 offset = start;
        if (main_axis && k > 0) {
            F32 total = 0;
            I64 n = 0;
            for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
                if (!ui_floating(child, axis)) {
                    total += child->final_size.v[axis];
                    n += 1;
                }
            }
            if (n >= 2) {
                total += box->child_gap * (F32)(n - 1);
            }
            offset = floorf(ui_max(0, inner - total) * k) + start;
        }
        F32 extent = start;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            F32 *pos = &child->position.v[axis];
            if (!ui_floating(child, axis)) {
                if (!main_axis && k > 0) {
                    *pos = floorf(ui_max(0, inner - child->final_size.v[axis]) * k) + offset;
                } else {
                    *pos = offset;
                }
                if (main_axis) {
                    offset += child->final_size.v[axis] + box->child_gap;
                }
            }
            if (!(child->flags & UI_BoxFlag_NoExtent)) {
                extent = ui_max(extent, *pos + child->final_size.v[axis]);
            }
            if (!(child->flags & UI_BoxFlag_NoScroll)) {
                *pos -= box->view_offset.v[axis];
            }
            *pos += box->position.v[axis];
            ui_layout_down(measure, child, axis);
        }
        box->content_size.v[axis] = extent;
    }
    F32 scroll_max = ui_max(0, box->content_size.v[axis] - box->final_size.v[axis]);
    box->view_offset.v[axis] = ui_min(ui_max(box->view_offset.v[axis], 0), scroll_max);
    if (axis == 0) {
        ui_layout_fit_box(measure, box, 1);
    }
}

void ui_layout(UI_Box *root)
{
    UI_State *ui = ui_get_state();
    Assert(ui);
    ui_layout_fit(ui->measure_text, root, 0);
    ui_layout_down(ui->measure_text, root, 0);
    ui_layout_down(ui->measure_text, root, 1);
}
