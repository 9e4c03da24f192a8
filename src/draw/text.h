// The text layer: one font at one size, rasterised at the DPI scale into the
// glyph atlas, drawn as textured instances of the draw layer; measuring and
// line breaking for layout.
#pragma once

#include "base/base.h"
#include "draw/gfx.h"
#include "ui/ui.h"

struct GlyphAtlas;

#define TEXT_SIZE 14.0f        // logical pixels
#define TEXT_ATLAS_SIDE 512    // at DPI scale 1
#define TEXT_FONT_NAME "system"

struct TextState {
    GlyphAtlas *ctx; // null before text_init and after text_shutdown
    I32 font;        // -1 when there is none
    F32 atlas_scale; // the DPI scale the atlas was built for
    GfxImage atlas_image;
    U8 atlas_dirty;
};

extern TextState g_text;

// The font the program carries (generated at build time).
extern const unsigned char g_font_inter_regular[];
extern const unsigned long long g_font_inter_regular_size;

// One line of a text as the line breaking cuts it: bytes [start, end) and
// the width in device pixels.
struct TextLine {
    I64 start, end;
    F32 width;
};

// Walks the lines of a text for a wrap width in device pixels.
struct TextLineWalk {
    S8 text;
    F32 wrap_width;
    I64 position;
    U8 finished;
};

// Creates the atlas context (512 × 512) and adds the embedded font as "system".
void text_init(void);
void text_shutdown(void);
bool text_ready(void);

// Width (x) and height (y) in logical pixels; `width` is the wrap width when
// `wrap` is non-zero. The UI's text measurer.
UI_Vec2 text_measure(S8 text, U8 wrap, F32 width);
// `align` is a UI_TextAlign.
void text_draw(S8 text, F32 x, F32 y, F32 max_width, F32 max_height, U8 align, U8 wrap,
               const F32 color[4]);
// Rebuilds the atlas when the DPI scale changed; once per frame.
void text_check_scale(F32 dpi_scale);
// Uploads the atlas bitmap when it changed; inside the render pass.
void text_upload_atlas(void);
// The atlas side for a DPI scale: the smallest power of two at least
// scale × 512, and at least 512.
I32 text_atlas_side(F32 dpi_scale);

// Sets up the atlas context for a measurement or a line (size, font,
// alignment) and returns the line height in device pixels.
F32 text_setup_font(void);
TextLineWalk text_line_walk(S8 text, F32 wrap_width);
bool text_line_next(TextLineWalk *walk, TextLine *line);

// The glyph atlas's render callbacks.
I32 text_atlas_create(void *user, I32 width, I32 height);
void text_atlas_update(void *user);
void text_atlas_draw(void *user, const F32 *verts, const F32 *tcoords, const U32 *colors,
                     I32 nverts);
void text_atlas_delete(void *user);
