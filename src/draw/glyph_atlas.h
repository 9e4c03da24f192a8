// A glyph cache over stb_truetype: fonts from memory, glyphs rasterised on
// first use into one 8-bit atlas bitmap, and lines of text turned into glyph
// quads that go out through render callbacks. Lengths are device pixels.
#pragma once

#include "base/base.h"

// The render callbacks a context calls; `user` is given back to each.
struct GlyphAtlasParams {
    I32 width, height; // of the atlas bitmap
    void *user;
    // Called when the atlas is made and after a reset; non-zero on success.
    I32 (*render_create)(void *user, I32 width, I32 height);
    I32 (*render_resize)(void *user, I32 width, I32 height);
    // The bitmap changed (glyphs were added).
    void (*render_update)(void *user);
    // Six vertices per glyph quad, the first two its top-left and bottom-right
    // corners; colours are RGBA bytes, red in the low byte.
    void (*render_draw)(void *user, const F32 *verts, const F32 *tcoords, const U32 *colors,
                        I32 nverts);
    void (*render_delete)(void *user);
};

enum GlyphAlign : U32 {
    GlyphAlign_Left = 1 << 0,
    GlyphAlign_Top = 1 << 3,
    GlyphAlign_Baseline = 1 << 6, // the default vertical alignment
};

struct GlyphAtlas;

// Null when the bitmap cannot be allocated or the create callback fails.
GlyphAtlas *glyph_atlas_create(const GlyphAtlasParams *params);
// Calls the delete callback. The fonts' bytes are not freed.
void glyph_atlas_delete(GlyphAtlas *atlas);
// The font's id, or -1 when the bytes are not a font stb_truetype reads.
I32 glyph_atlas_add_font_memory(GlyphAtlas *atlas, const char *name, const U8 *data, I64 size);
I32 glyph_atlas_find_font(GlyphAtlas *atlas, const char *name);

void glyph_atlas_set_font(GlyphAtlas *atlas, I32 font);
void glyph_atlas_set_size(GlyphAtlas *atlas, F32 size);
void glyph_atlas_set_align(GlyphAtlas *atlas, U32 align);
void glyph_atlas_set_color(GlyphAtlas *atlas, U32 rgba);

// Ascender (above the baseline, positive), descender (negative) and line
// height at the current size.
void glyph_atlas_vert_metrics(GlyphAtlas *atlas, F32 *ascender, F32 *descender,
                              F32 *line_height);
// Width the text advances the pen by, in whole pixels; `bounds` (may be null)
// gets x0, y0, x1, y1 of the line box at (x, y).
F32 glyph_atlas_text_bounds(GlyphAtlas *atlas, F32 x, F32 y, S8 text, F32 *bounds);
// Draws one line at (x, y) through the draw callback; returns the pen's x
// after it. "\n", "\r" and other control characters draw nothing.
F32 glyph_atlas_draw_text(GlyphAtlas *atlas, F32 x, F32 y, S8 text);

// Drops every cached glyph, gives the bitmap a new size and calls the resize
// callback. False when the memory or the callback failed.
bool glyph_atlas_reset(GlyphAtlas *atlas, I32 width, I32 height);
// The bitmap, width × height bytes, rows from the top.
const U8 *glyph_atlas_texture_data(GlyphAtlas *atlas, I32 *width, I32 *height);
// Glyphs that found no room in the bitmap since the last reset.
I64 glyph_atlas_dropped_glyphs(GlyphAtlas *atlas);
