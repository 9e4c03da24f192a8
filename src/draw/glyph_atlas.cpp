// Glyph cache and shelf-packed atlas over stb_truetype.
#include "draw/glyph_atlas.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <stb_truetype.h>

namespace {

// Turns UTF-8 text into textured glyph quads. Measuring and drawing both decode code points, look
// them up in an open-addressed table keyed by code point, size and font, and move a pen by the
// stored advance. Drawing also rasterises a glyph into the shared 8-bit bitmap on first need and
// queues six vertices for it; the queue goes to the draw callback when full and at the end of each
// text. Font, size, alignment and colour are state in the atlas, so set them before the text
// calls. Table and bitmap are emptied together, since entries hold bitmap positions.
#define GLYPH_ATLAS_FONTS 4
#define GLYPH_TABLE_SIZE 8192 // slots of the glyph table, a power of two
#define GLYPH_PAD 2           // empty pixels around each glyph in the bitmap
#define GLYPH_BATCH_QUADS 128

// `info` keeps pointing into the caller's font bytes, which are not copied, so those must outlive
// the atlas. `name` has room for 31 characters and the terminator.
struct GlyphFont {
    char name[32];
    stbtt_fontinfo info;
    I32 ascent, descent, line_gap; // font units
};

// One table slot, all zero while free. Measuring fills in the metrics alone; the first draw adds
// the rectangle. Until `placed` is set, x0 and y0 are 0 and x1 and y1 hold the padded size, so x1
// - x0 is the width in both states.
struct Glyph {
    U32 codepoint;
    I32 size10; // font size × 10, rounded
    I32 font;
    U8 used;
    U8 placed;  // the bitmap holds it (x0..y1 valid)
    U8 dropped; // it found no room
    I16 x0, y0, x1, y1; // atlas rectangle with padding
    I16 xoff, yoff;     // bitmap box relative to the pen on the baseline
    F32 xadvance;       // whole pixels
};

} // namespace

// Owns `bitmap` and `glyphs`, but neither the font bytes nor what `user` points to. `font` indexes
// `fonts` and may be out of range, as the initial -1 is; the code that uses it checks it first.
struct GlyphAtlas {
    GlyphAtlasParams params;
    U8 *bitmap;
    I32 width, height;
    // Shelf packing: rows filled from the left, a new row when one is full.
    I32 shelf_x, shelf_y, shelf_height;
    GlyphFont fonts[GLYPH_ATLAS_FONTS];
    I32 font_count;
    I32 font;
    F32 size;
    U32 align;
    U32 color;
    Glyph *glyphs; // GLYPH_TABLE_SIZE slots
    I64 glyph_count;
    I64 dropped;
    // Two floats for each of a quad's six vertices, hence 12 per quad; `colors` has one entry per
    // vertex.
    F32 verts[GLYPH_BATCH_QUADS * 12];
    F32 tcoords[GLYPH_BATCH_QUADS * 12];
    U32 colors[GLYPH_BATCH_QUADS * 6];
    I32 nverts;
};

namespace {

// The products wrap as unsigned numbers, and the mask keeps the low bits, which gives 0..8191 only
// because the table size is a power of two. Different keys may get the same slot, so the lookup
// compares the whole key.
U32 glyph_hash(U32 codepoint, I32 size10, I32 font)
{
    U32 h = codepoint * 2654435761u;
    h ^= (U32)size10 * 40503u;
    h ^= (U32)font * 97u;
    return h & (GLYPH_TABLE_SIZE - 1);
}

// Swaps in a zeroed bitmap and forgets all glyphs, as their rectangles belong to the old one.
// `glyphs` must already be allocated.
bool glyph_atlas_alloc_bitmap(GlyphAtlas *atlas, I32 width, I32 height)
{
    // Allocated before the old bitmap is freed, so a failure leaves the atlas as it was.
    U8 *bitmap = (U8 *)calloc((size_t)width * (size_t)height, 1);
    if (!bitmap) {
        return false;
    }
    free(atlas->bitmap);
    atlas->bitmap = bitmap;
    atlas->width = width;
    atlas->height = height;
    atlas->shelf_x = 0;
    atlas->shelf_y = 0;
    atlas->shelf_height = 0;
    memset((void *)atlas->glyphs, 0, sizeof(Glyph) * GLYPH_TABLE_SIZE);
    atlas->glyph_count = 0;
    atlas->dropped = 0;
    return true;
}

F32 glyph_atlas_scale(GlyphAtlas *atlas, const GlyphFont *font)
{
    return stbtt_ScaleForPixelHeight(&font->info, atlas->size);
}

// Finds a place for a w × h rectangle; false when the bitmap is full.
bool glyph_atlas_pack(GlyphAtlas *atlas, I32 w, I32 h, I32 *x, I32 *y)
{
    // Refused before the shelf moves, so an oversized rectangle does not disturb the packing.
    if (w > atlas->width || h > atlas->height) {
        return false;
    }
    // In a bitmap 512 wide with shelf_x at 500, a rectangle 14 wide would end at 514, so it opens
    // a new shelf below the tallest one of the current shelf.
    if (atlas->shelf_x + w > atlas->width) {
        atlas->shelf_y += atlas->shelf_height;
        atlas->shelf_x = 0;
        atlas->shelf_height = 0;
    }
    // A shorter rectangle may still fit on this shelf later, so a failure here does not close the
    // atlas for good.
    if (atlas->shelf_y + h > atlas->height) {
        return false;
    }
    *x = atlas->shelf_x;
    *y = atlas->shelf_y;
    atlas->shelf_x += w;
    // The shelf can still grow because nothing has been placed below it yet.
    if (h > atlas->shelf_height) {
        atlas->shelf_height = h;
    }
    return true;
}

// The glyph's metrics, and with `rasterise` its bitmap too. Null without a
// font or when the table is full.
Glyph *glyph_atlas_glyph(GlyphAtlas *atlas, U32 codepoint, bool rasterise)
{
    if (atlas->font < 0 || atlas->font >= atlas->font_count) {
        return nullptr;
    }
    GlyphFont *font = &atlas->fonts[atlas->font];
    // Size in tenths makes an exact integer key: 12.5 gives 125, and 12.04 gives 120, the same
    // entry as 12.0.
    I32 size10 = (I32)(atlas->size * 10.0f + 0.5f);
    U32 slot = glyph_hash(codepoint, size10, atlas->font);
    Glyph *glyph = nullptr;
    // Linear probing from the hashed slot, wrapping at the table's end. A free slot proves the key
    // is absent, which holds because entries are never removed singly, only all at once by a
    // reset.
    for (I32 probe = 0; probe < GLYPH_TABLE_SIZE; probe += 1) {
        Glyph *g = &atlas->glyphs[(slot + (U32)probe) & (GLYPH_TABLE_SIZE - 1)];
        if (!g->used) {
            // Keep a quarter of the table free so probes stay short.
            if (atlas->glyph_count >= GLYPH_TABLE_SIZE * 3 / 4) {
                return nullptr;
            }
            glyph = g;
            break;
        }
        if (g->codepoint == codepoint && g->size10 == size10 && g->font == atlas->font) {
            glyph = g;
            break;
        }
    }
    if (!glyph) {
        return nullptr;
    }
    F32 scale = glyph_atlas_scale(atlas, font);
    I32 index = stbtt_FindGlyphIndex(&font->info, (int)codepoint);
    // A new entry gets its metrics here even when no bitmap is wanted, so that measuring takes no
    // atlas room.
    if (!glyph->used) {
        glyph->used = 1;
        glyph->codepoint = codepoint;
        glyph->size10 = size10;
        glyph->font = atlas->font;
        atlas->glyph_count += 1;
        int advance = 0;
        int lsb = 0;
        stbtt_GetGlyphHMetrics(&font->info, index, &advance, &lsb);
        // Whole-pixel advances keep every glyph on the pixel grid, so the
        // bitmaps are drawn as rasterised.
        glyph->xadvance = floorf(scale * (F32)advance + 0.5f);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&font->info, index, scale, scale, &x0, &y0, &x1, &y1);
        // A box from (1, -9) to (8, 0) becomes offset (-1, -11) and size 11 × 13: the padding
        // widens the box on all sides, and the offset moves back by the same amount to keep the
        // ink in place.
        glyph->xoff = (I16)(x0 - GLYPH_PAD);
        glyph->yoff = (I16)(y0 - GLYPH_PAD);
        glyph->x1 = (I16)(x1 - x0 + 2 * GLYPH_PAD); // size until placed
        glyph->y1 = (I16)(y1 - y0 + 2 * GLYPH_PAD);
    }
    // Separate from the block above because a glyph measured earlier may be drawn only now. A
    // dropped glyph is not tried again before a reset, so it is counted once.
    if (rasterise && !glyph->placed && !glyph->dropped) {
        I32 w = glyph->x1;
        I32 h = glyph->y1;
        I32 x = 0;
        I32 y = 0;
        if (!glyph_atlas_pack(atlas, w, h, &x, &y)) {
            glyph->dropped = 1;
            atlas->dropped += 1;
            // The entry is still returned, so the pen advances over the missing glyph.
            return glyph;
        }
        glyph->x0 = (I16)x;
        glyph->y0 = (I16)y;
        glyph->x1 = (I16)(x + w);
        glyph->y1 = (I16)(y + h);
        glyph->placed = 1;
        // Skips the padding at the top and left; the atlas width as stride makes stb_truetype
        // write its rows into the larger bitmap.
        U8 *out = atlas->bitmap + (I64)(y + GLYPH_PAD) * atlas->width + x + GLYPH_PAD;
        stbtt_MakeGlyphBitmap(&font->info, out, w - 2 * GLYPH_PAD, h - 2 * GLYPH_PAD,
                              atlas->width, scale, scale, index);
        if (atlas->params.render_update) {
            atlas->params.render_update(atlas->params.user);
        }
    }
    return glyph;
}

// Vertical offset from the given y to the baseline.
F32 glyph_atlas_baseline_offset(GlyphAtlas *atlas)
{
    // Without the top bit the given y already is the baseline, so any other alignment value gives
    // 0.
    if (!(atlas->align & GlyphAlign_Top) || atlas->font < 0 || atlas->font >= atlas->font_count) {
        return 0;
    }
    F32 ascender = 0;
    F32 descender = 0;
    F32 line_height = 0;
    glyph_atlas_vert_metrics(atlas, &ascender, &descender, &line_height);
    return ascender;
}

// Hands over the queued vertices and empties the queue, even when there is no draw callback. The
// arrays are reused at once, so the callback must finish with them before it returns.
void glyph_atlas_flush(GlyphAtlas *atlas)
{
    if (atlas->nverts > 0 && atlas->params.render_draw) {
        atlas->params.render_draw(atlas->params.user, atlas->verts, atlas->tcoords, atlas->colors,
                                  atlas->nverts);
    }
    atlas->nverts = 0;
}

// Does no bounds check; the caller flushes first when fewer than six places are left.
void glyph_atlas_vertex(GlyphAtlas *atlas, F32 x, F32 y, F32 s, F32 t)
{
    I32 n = atlas->nverts;
    atlas->verts[n * 2] = x;
    atlas->verts[n * 2 + 1] = y;
    atlas->tcoords[n * 2] = s;
    atlas->tcoords[n * 2 + 1] = t;
    atlas->colors[n] = atlas->color;
    atlas->nverts = n + 1;
}

// Moves `at` past one code point; the callers' loops rely on that to end. The decoder's 0xFFFFFFFF
// becomes U+FFFD, the replacement character, so bad bytes are measured and drawn like any other
// glyph.
U32 glyph_codepoint_at(S8 text, I64 *at)
{
    Utf8Decode d = utf8_decode(text.ptr + *at, text.count - *at);
    *at += d.advance;
    return d.codepoint == 0xFFFFFFFFu ? 0xFFFDu : d.codepoint;
}

} // namespace

// The parameters are copied, so the caller's struct may be temporary, while `user` must stay valid
// until deletion.
GlyphAtlas *glyph_atlas_create(const GlyphAtlasParams *params)
{
    if (params->width <= 0 || params->height <= 0) {
        return nullptr;
    }
    GlyphAtlas *atlas = (GlyphAtlas *)calloc(1, sizeof(GlyphAtlas));
    if (!atlas) {
        return nullptr;
    }
    atlas->params = *params;
    atlas->font = -1;
    atlas->size = 12;
    atlas->align = GlyphAlign_Left | GlyphAlign_Baseline;
    atlas->color = 0xffffffffu;
    atlas->glyphs = (Glyph *)calloc(GLYPH_TABLE_SIZE, sizeof(Glyph));
    // The order matters: the bitmap step clears the glyph table, and the callback runs last, once
    // both allocations exist. On failure the delete callback is not called.
    if (!atlas->glyphs || !glyph_atlas_alloc_bitmap(atlas, params->width, params->height) ||
        (params->render_create &&
         !params->render_create(params->user, params->width, params->height))) {
        free(atlas->glyphs);
        free(atlas->bitmap);
        free(atlas);
        return nullptr;
    }
    return atlas;
}

void glyph_atlas_delete(GlyphAtlas *atlas)
{
    if (!atlas) {
        return;
    }
    // Called while the atlas memory is still intact.
    if (atlas->params.render_delete) {
        atlas->params.render_delete(atlas->params.user);
    }
    free(atlas->glyphs);
    free(atlas->bitmap);
    free(atlas);
}

// Fills the next free slot but raises `font_count` only at the end, so a rejected font leaves its
// slot to be reused. Names are not checked for duplicates; glyph_atlas_find_font returns the first
// match.
I32 glyph_atlas_add_font_memory(GlyphAtlas *atlas, const char *name, const U8 *data, I64 size)
{
    if (atlas->font_count >= GLYPH_ATLAS_FONTS || !data || size < 12 ||
        strlen(name) >= sizeof(atlas->fonts[0].name)) {
        return -1;
    }
    GlyphFont *font = &atlas->fonts[atlas->font_count];
    memset((void *)font, 0, sizeof(*font));
    // Index 0 picks the first font when the bytes are a collection.
    int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || offset >= size || !stbtt_InitFont(&font->info, data, offset)) {
        return -1;
    }
    strcpy(font->name, name);
    stbtt_GetFontVMetrics(&font->info, &font->ascent, &font->descent, &font->line_gap);
    // The scale and the vertical metrics divide by this height.
    if (font->ascent - font->descent <= 0) {
        return -1;
    }
    atlas->font_count += 1;
    return atlas->font_count - 1;
}

I32 glyph_atlas_find_font(GlyphAtlas *atlas, const char *name)
{
    for (I32 i = 0; i < atlas->font_count; i += 1) {
        if (strcmp(atlas->fonts[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Takes any value: with an id out of range, text draws nothing and its metrics are 0.
void glyph_atlas_set_font(GlyphAtlas *atlas, I32 font)
{
    atlas->font = font;
}

void glyph_atlas_set_size(GlyphAtlas *atlas, F32 size)
{
    atlas->size = size;
}

void glyph_atlas_set_align(GlyphAtlas *atlas, U32 align)
{
    atlas->align = align;
}

void glyph_atlas_set_color(GlyphAtlas *atlas, U32 rgba)
{
    atlas->color = rgba;
}

// With size 20, ascent 1500, descent -500 and line gap 200, the height is 2000 and the results are
// 15, -5 and 22. All three are 0 without a valid font.
void glyph_atlas_vert_metrics(GlyphAtlas *atlas, F32 *ascender, F32 *descender,
                              F32 *line_height)
{
    *ascender = 0;
    *descender = 0;
    *line_height = 0;
    if (atlas->font < 0 || atlas->font >= atlas->font_count) {
        return;
    }
    const GlyphFont *font = &atlas->fonts[atlas->font];
    // The size is the ascender-to-descender height, as stb_truetype scales.
    F32 height = (F32)(font->ascent - font->descent);
    *ascender = atlas->size * (F32)font->ascent / height;
    *descender = atlas->size * (F32)font->descent / height;
    *line_height = atlas->size * (height + (F32)font->line_gap) / height;
}

// Skips the same code points as glyph_atlas_draw_text and adds the same advances, so the measured
// width matches the drawn one.
F32 glyph_atlas_text_bounds(GlyphAtlas *atlas, F32 x, F32 y, S8 text, F32 *bounds)
{
    F32 pen = x;
    for (I64 at = 0; at < text.count;) {
        U32 cp = glyph_codepoint_at(text, &at);
        if (cp < 0x20) {
            continue;
        }
        if (Glyph *g = glyph_atlas_glyph(atlas, cp, false)) {
            pen += g->xadvance;
        }
    }
    if (bounds) {
        F32 ascender = 0;
        F32 descender = 0;
        F32 line_height = 0;
        glyph_atlas_vert_metrics(atlas, &ascender, &descender, &line_height);
        // With top alignment the offset equals the ascender, so this is y itself; with baseline
        // alignment it is y - ascender.
        F32 top = y + glyph_atlas_baseline_offset(atlas) - ascender;
        bounds[0] = x;
        bounds[1] = top;
        bounds[2] = pen;
        bounds[3] = top + ascender - descender;
    }
    return pen - x;
}

F32 glyph_atlas_draw_text(GlyphAtlas *atlas, F32 x, F32 y, S8 text)
{
    F32 pen = x;
    F32 baseline = y + glyph_atlas_baseline_offset(atlas);
    F32 iw = 1.0f / (F32)atlas->width;
    F32 ih = 1.0f / (F32)atlas->height;
    for (I64 at = 0; at < text.count;) {
        U32 cp = glyph_codepoint_at(text, &at);
        if (cp < 0x20) {
            continue;
        }
        Glyph *g = glyph_atlas_glyph(atlas, cp, true);
        if (!g) {
            continue;
        }
        // Blank glyphs such as a space have a rectangle of padding alone; they need no quad, just
        // the advance.
        if (g->placed && g->x1 - g->x0 > 2 * GLYPH_PAD && g->y1 - g->y0 > 2 * GLYPH_PAD) {
            // Rounding the pen and the baseline to whole pixels maps each bitmap pixel to one
            // device pixel.
            F32 x0 = floorf(pen + 0.5f) + g->xoff;
            F32 y0 = floorf(baseline + 0.5f) + g->yoff;
            F32 x1 = x0 + (F32)(g->x1 - g->x0);
            F32 y1 = y0 + (F32)(g->y1 - g->y0);
            F32 s0 = (F32)g->x0 * iw;
            F32 t0 = (F32)g->y0 * ih;
            F32 s1 = (F32)g->x1 * iw;
            F32 t1 = (F32)g->y1 * ih;
            if (atlas->nverts + 6 > GLYPH_BATCH_QUADS * 6) {
                glyph_atlas_flush(atlas);
            }
            // Top-left and bottom-right come first, as the draw callback's contract promises;
            // text_atlas_draw reads just these two.
            glyph_atlas_vertex(atlas, x0, y0, s0, t0);
            glyph_atlas_vertex(atlas, x1, y1, s1, t1);
            glyph_atlas_vertex(atlas, x1, y0, s1, t0);
            glyph_atlas_vertex(atlas, x0, y0, s0, t0);
            glyph_atlas_vertex(atlas, x0, y1, s0, t1);
            glyph_atlas_vertex(atlas, x1, y1, s1, t1);
        }
        pen += g->xadvance;
    }
    // Nothing stays queued between calls, so a later colour change or reset cannot affect this
    // text.
    glyph_atlas_flush(atlas);
    return pen;
}

bool glyph_atlas_reset(GlyphAtlas *atlas, I32 width, I32 height)
{
    if (width <= 0 || height <= 0) {
        return false;
    }
    // Queued quads have texture coordinates of the old bitmap, so they go out before it is
    // replaced.
    glyph_atlas_flush(atlas);
    if (!glyph_atlas_alloc_bitmap(atlas, width, height)) {
        return false;
    }
    // When the callback fails, the new bitmap is already in place and the old glyphs are gone.
    return !atlas->params.render_resize ||
           atlas->params.render_resize(atlas->params.user, width, height);
}

const U8 *glyph_atlas_texture_data(GlyphAtlas *atlas, I32 *width, I32 *height)
{
    *width = atlas->width;
    *height = atlas->height;
    return atlas->bitmap;
}

I64 glyph_atlas_dropped_glyphs(GlyphAtlas *atlas)
{
    return atlas->dropped;
}
