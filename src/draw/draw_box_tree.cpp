// Drawing a laid-out box tree: shadow, background, text, children (clipped
// where the box asks for it) and the border over them.
#include "draw/draw.h"
#include "draw/text.h"
#include "ui/ui.h"

namespace {

// Walks the tree depth first and queues each visible box through draw_rect, text_draw and
// draw_border, so siblings paint in list order. The clip passed as arguments only decides which
// boxes to skip; the pushed clip does the cutting, and a clipping box narrows both together for
// its children.
void draw_color(const UI_Color &c, F32 out[4])
{
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
    out[3] = c.a;
}

} // namespace

void draw_box_tree(const UI_Box *box, F32 cx, F32 cy, F32 cw, F32 ch)
{
    if (ui_box_is_nil(box) || cw <= 0 || ch <= 0) {
        return;
    }
    F32 x = box->position.x;
    F32 y = box->position.y;
    F32 w = box->final_size.x;
    F32 h = box->final_size.y;
    // Touching edges count as visible; the test ignores the shadow's reach.
    bool visible = w > 0 && h > 0 && x <= cx + cw && x + w >= cx && y <= cy + ch && y + h >= cy;
    F32 color[4];
    if (visible) {
        if (box->flags & UI_BoxFlag_DropShadow) {
            const F32 shadow[4] = {0, 0, 0, 0.12f};
            draw_rect(x, y + 4, w, h, box->corner_radius, 12, shadow);
        }
        draw_color(box->background, color);
        draw_rect(x, y, w, h, box->corner_radius, 0, color);
        if (box->text.count > 0) {
            // Text stays inside its own box even when the box lets its
            // children overflow.
            draw_push_clip(x, y, w, h);
            draw_color(box->text_color, color);
            text_draw(box->text, x + box->padding, y + box->padding, w - box->padding,
                      h - box->padding, box->text_align, box->text_wrap, color);
            draw_pop_clip();
        }
    }
    // Children of a box that does not clip may lie outside it, so they are visited even if the box
    // itself is invisible. A clipping box that is invisible ends the walk here.
    if (!(box->flags & UI_BoxFlag_Clip)) {
        for (const UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            draw_box_tree(child, cx, cy, cw, ch);
        }
    } else if (visible) {
        F32 x0 = cx > x ? cx : x;
        F32 y0 = cy > y ? cy : y;
        F32 x1 = cx + cw < x + w ? cx + cw : x + w;
        F32 y1 = cy + ch < y + h ? cy + ch : y + h;
        // Whole pixels, truncated.
        F32 kx = (F32)(I32)x0;
        F32 ky = (F32)(I32)y0;
        F32 kw = (F32)(I32)(x1 - x0);
        F32 kh = (F32)(I32)(y1 - y0);
        if (kw > 0 && kh > 0) {
            draw_push_clip(kx, ky, kw, kh);
            for (const UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
                draw_box_tree(child, kx, ky, kw, kh);
            }
            draw_pop_clip();
        }
    }
    if (visible) {
        draw_color(box->border_color, color);
        // A thickness of 1.8 draws as 1, and 0.9 becomes 0, which draw_border skips.
        draw_border(x, y, w, h, box->corner_radius, (F32)(I32)box->border_thickness, color);
    }
}
