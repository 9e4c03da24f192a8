// The window icon, drawn in code: a dark rounded tile with three bars
// staggered like processes on a timeline.
#include "platform/app_platform.h"

namespace {

struct IconShape {
    F32 x0, y0, x1, y1; // in units of the icon's side
    F32 radius;
    U8 r, g, b;
};

// Later shapes paint over earlier ones.
const IconShape icon_shapes[] = {
    {0.03f, 0.03f, 0.97f, 0.97f, 0.18f, 0x1f, 0x2a, 0x3c},
    {0.16f, 0.20f, 0.84f, 0.34f, 0.05f, 0x4f, 0x9d, 0xe8},
    {0.30f, 0.43f, 0.70f, 0.57f, 0.05f, 0x6c, 0xc6, 0x8c},
    {0.44f, 0.66f, 0.80f, 0.80f, 0.05f, 0xf0, 0xb4, 0x4c},
};

bool icon_inside(const IconShape *s, F32 x, F32 y)
{
    if (x < s->x0 || x > s->x1 || y < s->y0 || y > s->y1) {
        return false;
    }
    // Distance to the nearest corner circle's centre, when in a corner.
    F32 cx = x < s->x0 + s->radius ? s->x0 + s->radius : (x > s->x1 - s->radius ? s->x1 - s->radius : x);
    F32 cy = y < s->y0 + s->radius ? s->y0 + s->radius : (y > s->y1 - s->radius ? s->y1 - s->radius : y);
    F32 dx = x - cx;
    F32 dy = y - cy;
    return dx * dx + dy * dy <= s->radius * s->radius;
}

} // namespace

AppIconImage app_icon_image(I32 side, U8 *pixels)
{
    const I32 samples = 4; // per axis, for smooth edges
    for (I32 py = 0; py < side; py += 1) {
        for (I32 px = 0; px < side; px += 1) {
            F32 acc[4] = {0, 0, 0, 0};
            for (I32 sy = 0; sy < samples; sy += 1) {
                for (I32 sx = 0; sx < samples; sx += 1) {
                    F32 x = ((F32)px + ((F32)sx + 0.5f) / samples) / (F32)side;
                    F32 y = ((F32)py + ((F32)sy + 0.5f) / samples) / (F32)side;
                    const IconShape *hit = nullptr;
                    for (const IconShape &s : icon_shapes) {
                        if (icon_inside(&s, x, y)) {
                            hit = &s;
                        }
                    }
                    if (hit) {
                        acc[0] += hit->r;
                        acc[1] += hit->g;
                        acc[2] += hit->b;
                        acc[3] += 255;
                    }
                }
            }
            U8 *out = pixels + ((I64)py * side + px) * 4;
            F32 n = (F32)(samples * samples);
            F32 coverage = acc[3] / 255.0f;
            for (I32 c = 0; c < 3; c += 1) {
                // Straight (not premultiplied) colour of the covered part.
                out[c] = coverage > 0 ? (U8)(acc[c] / coverage + 0.5f) : 0;
            }
            out[3] = (U8)(acc[3] / n + 0.5f);
        }
    }
    return AppIconImage{side, side, pixels};
}
