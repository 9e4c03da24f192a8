// Text: the glyph atlas's GPU copy, glyph quads turned into draw instances,
// measuring and line breaking.
#include "draw/text.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "draw/draw.h"
#include "draw/glyph_atlas.h"

// Draws and measures text through one global glyph atlas and keeps its bitmap copied to a GPU
// image. Callers use logical units; the atlas works in device pixels, so values are multiplied by
// `atlas_scale` on the way in and divided on the way out. Measuring and drawing share one line
// walker and so break lines alike. Drawn glyphs come back through text_atlas_draw as draw
// instances, and new bitmap content only sets a dirty flag, which text_upload_atlas acts on later.
TextState g_text = {nullptr, -1, 1.0f, {0}, 0};

// ---- Set-up ---------------------------------------------------------------------------------

void text_init(void)
{
    // A second call without text_shutdown between would lose the first atlas.
    AssertMessage(g_text.ctx == NULL, "g_text.ctx == NULL");
    GlyphAtlasParams params = {};
    params.width = TEXT_ATLAS_SIDE;
    params.height = TEXT_ATLAS_SIDE;
    params.render_create = text_atlas_create;
    // A resize needs the same work as creation: a new image in place of the old one.
    params.render_resize = text_atlas_create;
    params.render_update = text_atlas_update;
    params.render_draw = text_atlas_draw;
    params.render_delete = text_atlas_delete;
    g_text.font = -1;
    g_text.atlas_scale = 1;
    // This already runs text_atlas_create, before `ctx` is assigned, so that callback must not use
    // `g_text.ctx`.
    g_text.ctx = glyph_atlas_create(&params);
    if (!g_text.ctx) {
        log_print("text_init: the glyph atlas could not be made\n");
        return;
    }
    g_text.font = glyph_atlas_add_font_memory(g_text.ctx, TEXT_FONT_NAME, g_font_inter_regular,
                                              (I64)g_font_inter_regular_size);
    // The atlas stays alive, but text_ready is false, so measuring falls back to an estimate and
    // drawing does nothing.
    if (g_text.font < 0) {
        log_print("text_init: the embedded font could not be read\n");
    }
}

void text_shutdown(void)
{
    // Runs text_atlas_delete, which also releases the image; a null atlas is accepted.
    glyph_atlas_delete(g_text.ctx);
    g_text.ctx = nullptr;
    g_text.font = -1;
}

bool text_ready(void)
{
    return g_text.ctx != nullptr && g_text.font != -1;
}

// Sets the state that text_line_next and the atlas calls depend on, so it must run before a line
// walk. Returns the line height in device pixels.
F32 text_setup_font(void)
{
    glyph_atlas_set_size(g_text.ctx, TEXT_SIZE * g_text.atlas_scale);
    glyph_atlas_set_font(g_text.ctx, g_text.font);
    glyph_atlas_set_align(g_text.ctx, GlyphAlign_Left | GlyphAlign_Top);
    F32 ascender = 0;
    F32 descender = 0;
    F32 line_height = 0;
    glyph_atlas_vert_metrics(g_text.ctx, &ascender, &descender, &line_height);
    return line_height;
}

// ---- Line breaking --------------------------------------------------------------------------

TextLineWalk text_line_walk(S8 text, F32 wrap_width)
{
    // `wrap_width` is in device pixels; FLT_MAX leaves '\n' as the only line break.
    TextLineWalk walk = {};
    walk.text = text;
    walk.wrap_width = wrap_width;
    return walk;
}

// Gives the next line as byte offsets and a width, breaking at the last blank that fits. With
// advances of 10 and a wrap width of 35, "ab cd" reaches 40 at 'c', so the first line is bytes 0
// to 2 with width 20, and the walk resumes at byte 3.
bool text_line_next(TextLineWalk *walk, TextLine *line)
{
    if (walk->finished) {
        return false;
    }
    S8 text = walk->text;
    I64 n = text.count > 0 ? text.count : 0;
    I64 start = walk->position;
    F32 width = 0;
    bool has_break = false;
    I64 break_at = 0;
    I64 break_after = 0;
    F32 break_width = 0;
    I64 at = start;
    while (at < n) {
        U8 c = text.ptr[at];
        if (c == '\n') {
            *line = TextLine{start, at, width};
            walk->position = at + 1;
            return true;
        }
        // Takes no width but stays inside the line's byte range; drawing skips it as a control
        // character.
        if (c == '\r') {
            at += 1;
            continue;
        }
        I64 cp_start = at;
        Utf8Decode d = utf8_decode(text.ptr + at, n - at);
        at += d.advance;
        // Noted before the overflow test, so a space that itself crosses the edge ends the line
        // just before it. `break_width` leaves the blank out, which keeps right and centred lines
        // aligned to visible text.
        if (c == ' ' || c == '\t') {
            has_break = true;
            break_at = cp_start;
            break_width = width;
            break_after = at;
        }
        // Each code point is measured alone, so pairs are never kerned.
        F32 advance = glyph_atlas_text_bounds(g_text.ctx, 0, 0, S8{text.ptr + cp_start, at - cp_start},
                                              nullptr);
        if (width + advance > walk->wrap_width && at > start) {
            I64 next = 0;
            if (has_break) {
                *line = TextLine{start, break_at, break_width};
                next = break_after;
            } else if (cp_start == start) {
                // Wider than the whole line: it stays alone on its line.
                *line = TextLine{start, at, advance};
                next = at;
            } else {
                *line = TextLine{start, cp_start, width};
                next = cp_start;
            }
            // Blanks at a wrap are swallowed so the next line starts with a word; those after a
            // '\n' are kept.
            while (next < n && (text.ptr[next] == ' ' || text.ptr[next] == '\t')) {
                next += 1;
            }
            AssertMessage(line->start <= line->end, "start <= end");
            walk->position = next;
            return true;
        }
        width += advance;
    }
    walk->finished = 1;
    // A trailing '\n' yields one more, empty line: "a\n" gives bytes 0 to 1, then 2 to 2. Empty
    // text yields none.
    if (start < n || (n > 0 && text.ptr[n - 1] == '\n')) {
        AssertMessage(start <= n, "start <= end");
        *line = TextLine{start, n, width};
        return true;
    }
    return false;
}

// ---- Measuring and drawing ------------------------------------------------------------------

UI_Vec2 text_measure(S8 text, U8 wrap, F32 width)
{
    if (text.count <= 0) {
        return ui_vec2(0, TEXT_SIZE);
    }
    if (!text_ready()) {
        // Without a font the width is estimated at 8 units per byte.
        return ui_vec2(8.0f * (F32)text.count, TEXT_SIZE);
    }
    F32 s = g_text.atlas_scale;
    F32 h = text_setup_font();
    F32 wrap_width = wrap ? width * s : FLT_MAX;
    if (wrap_width <= 0) {
        return ui_vec2(0, h / s);
    }
    TextLineWalk walk = text_line_walk(text, wrap_width);
    TextLine line = {};
    I64 lines = 0;
    F32 widest = 0;
    while (text_line_next(&walk, &line)) {
        lines += 1;
        widest = line.width > widest ? line.width : widest;
    }
    // Unwrapped text counts as one line even if it contains '\n', matching text_draw, which then
    // draws just the first.
    if (!wrap || lines < 1) {
        lines = 1;
    }
    return ui_vec2(widest / s, (F32)lines * h / s);
}

void text_draw(S8 text, F32 x, F32 y, F32 max_width, F32 max_height, U8 align, U8 wrap,
               const F32 color[4])
{
    if (color[3] <= 0 || text.count <= 0 || max_width <= 0 || max_height <= 0 || !text_ready()) {
        return;
    }
    F32 s = g_text.atlas_scale;
    F32 h = text_setup_font();
    U32 rgba = 0;
    for (I32 i = 0; i < 4; i += 1) {
        // Clamped so that no channel spills into its neighbour's byte. The fraction is cut off:
        // (1, 0.5, 0, 1) packs to 0xFF007FFF, red in the low byte.
        F32 c = color[i] < 0 ? 0 : (color[i] > 1 ? 1 : color[i]);
        rgba |= (U32)(I32)(c * 255.0f) << (8 * i);
    }
    glyph_atlas_set_color(g_text.ctx, rgba);
    F32 wd = max_width * s;
    // Without wrapping the height is capped at one line, so the loop stops before a second.
    F32 hd = wrap ? max_height * s : (h < max_height * s ? h : max_height * s);
    F32 wrap_width = wrap ? wd : FLT_MAX;
    if (wrap_width <= 0) {
        return;
    }
    TextLineWalk walk = text_line_walk(text, wrap_width);
    TextLine line = {};
    for (I64 i = 0; text_line_next(&walk, &line); i += 1) {
        // Only whole lines are drawn: with h = 20 and hd = 50, lines end at 20, 40 and 60, so the
        // third is left out.
        if (h + (F32)i * h > hd) {
            break;
        }
        F32 left = x * s;
        if (align == UI_TextAlign_Right) {
            // The offset is floored to whole device pixels. It is negative when an unwrapped line
            // is wider than the box, which then sticks out on the left.
            left += floorf(wd - line.width);
        } else if (align == UI_TextAlign_Center) {
            left += floorf((wd - line.width) * 0.5f);
        }
        glyph_atlas_draw_text(g_text.ctx, left, y * s + (F32)i * h,
                              S8{text.ptr + line.start, line.end - line.start});
    }
}

// ---- The atlas on the GPU -------------------------------------------------------------------

I32 text_atlas_side(F32 dpi_scale)
{
    // Doubles the base side until it covers the scale: 1.5 gives twice the base, and 1 or less
    // keeps it.
    I32 need = (I32)(dpi_scale * (F32)TEXT_ATLAS_SIDE);
    I32 side = TEXT_ATLAS_SIDE;
    while (side < need) {
        side *= 2;
    }
    return side;
}

// Cached glyphs are rasterised in device pixels, so a new scale makes them all stale. A scale of
// zero or less counts as 1.
void text_check_scale(F32 dpi_scale)
{
    F32 d = dpi_scale <= 0 ? 1.0f : dpi_scale;
    if (d == g_text.atlas_scale) {
        return;
    }
    log_print("resetting font atlas\n");
    I32 side = text_atlas_side(d);
    if (g_text.ctx && !glyph_atlas_reset(g_text.ctx, side, side)) {
        log_print("text_check_scale: the atlas could not be resized to %d\n", side);
    }
    // Set after the reset, because quads flushed by it are still in the old scale and
    // text_atlas_draw divides by this value.
    g_text.atlas_scale = d;
}

// One upload covers all glyphs added since the last; those rasterised after this call wait for the
// next.
void text_upload_atlas(void)
{
    if (!g_text.atlas_dirty || !g_text.ctx) {
        return;
    }
    g_text.atlas_dirty = 0;
    I32 width = 0;
    I32 height = 0;
    const U8 *bitmap = glyph_atlas_texture_data(g_text.ctx, &width, &height);
    if (gfx_image_alive(g_text.atlas_image)) {
        gfx_update_image(g_text.atlas_image, bitmap, (I64)width * height);
    }
}

I32 text_atlas_create(void *, I32 width, I32 height)
{
    gfx_destroy_image(g_text.atlas_image);
    GfxImageDesc desc = {};
    desc.width = width;
    desc.height = height;
    desc.usage = GfxUsage_Dynamic;
    desc.label = "text atlas";
    g_text.atlas_image = gfx_make_image(&desc);
    // The new image has no content yet, so the whole bitmap must be uploaded again, and the
    // drawing code must be given the new handle.
    g_text.atlas_dirty = 1;
    draw_set_texture(g_text.atlas_image);
    return 1;
}

// Called for each rasterised glyph, so it just marks the bitmap instead of uploading it.
void text_atlas_update(void *)
{
    g_text.atlas_dirty = 1;
}

// Clears both copies of the handle so that neither refers to the destroyed image.
void text_atlas_delete(void *)
{
    gfx_destroy_image(g_text.atlas_image);
    g_text.atlas_image = GfxImage{0};
    draw_set_texture(GfxImage{0});
}

// Makes one instance per quad, reading the corners from its first two vertices and the colour from
// the first.
void text_atlas_draw(void *, const F32 *verts, const F32 *tcoords, const U32 *colors, I32 nverts)
{
    AssertMessage(nverts % 6 == 0, "nverts % 6 == 0");
    F32 s = g_text.atlas_scale;
    const DrawClip *clip = &g_draw.clip;
    for (I32 q = 0; q < nverts; q += 6) {
        F32 x0 = verts[q * 2] / s;
        F32 y0 = verts[q * 2 + 1] / s;
        F32 x1 = verts[q * 2 + 2] / s;
        F32 y1 = verts[q * 2 + 3] / s;
        // Skips quads more than 2 units outside the clip rectangle; those that cross its edge are
        // kept and carry the clip corners with them.
        if (x1 < clip->x - 2 || x0 > clip->x + clip->width + 2 || y1 < clip->y - 2 ||
            y0 > clip->y + clip->height + 2) {
            continue;
        }
        DrawInstance *inst = draw_instance_push();
        inst->inst_dst[0] = x0;
        inst->inst_dst[1] = y0;
        inst->inst_dst[2] = x1;
        inst->inst_dst[3] = y1;
        inst->inst_src[0] = tcoords[q * 2];
        inst->inst_src[1] = tcoords[q * 2 + 1];
        inst->inst_src[2] = tcoords[q * 2 + 2];
        inst->inst_src[3] = tcoords[q * 2 + 3];
        draw_clip_corners(inst->inst_clip);
        U32 c = colors[q];
        for (I32 i = 0; i < 4; i += 1) {
            // Undoes the packing of text_draw, low byte first: 0x7F becomes 127 / 255, about
            // 0.498.
            inst->inst_color[i] = (F32)((c >> (8 * i)) & 0xff) / 255.0f;
        }
        inst->inst_tex_weight = 1;
    }
}
