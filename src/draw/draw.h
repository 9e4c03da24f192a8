// The draw layer: everything on screen is an instance of one rounded-rectangle
// shader. Instances gather in arena chunks during the frame and go to the GPU
// in one instanced draw at its end. Clipping is a CPU-side stack of
// rectangles that each instance carries into the vertex stage.
#pragma once

#include "base/base.h"
#include "draw/gfx.h"

struct UI_Box;

// One instance: 24 floats, fed to the shader inputs of the same names.
struct DrawInstance {
    F32 inst_dst[4];          // x0, y0, x1, y1 in logical pixels
    F32 inst_src[4];          // texture rectangle: left, top, right, bottom (0 when untextured)
    F32 inst_clip[4];         // clip x0, y0, x1, y1 when the instance was made
    F32 inst_color[4];        // RGBA in 0..1, not premultiplied
    F32 inst_corner_radii[4]; // top-left, top-right, bottom-right, bottom-left
    F32 inst_border_thickness; // 0: filled; above 0: a ring this wide
    F32 inst_tex_weight;       // 0: no texture; 1: coverage × the texture's red channel
    F32 inst_edge_softness;    // anti-aliased edge width in logical pixels
    F32 fill;
};
static_assert(sizeof(DrawInstance) == 96, "the pipeline's instance stride is 96 bytes");

#define DRAW_CHUNK_INSTANCES 256
#define DRAW_CLIP_STACK_SIZE 100

struct DrawChunk {
    DrawChunk *next;
    DrawInstance instances[DRAW_CHUNK_INSTANCES];
};

struct DrawClip {
    F32 x, y, width, height;
};

struct DrawState {
    Arena arena;
    DrawChunk *first_chunk;
    DrawChunk *last_chunk;
    I64 instance_count; // this frame
    I64 buffer_grows;
    GfxShader shader;
    GfxPipeline pipeline;
    GfxBuffer quad_vbuf;
    GfxBuffer inst_vbuf;
    I64 inst_capacity; // instances inst_vbuf holds
    GfxImage white_image;
    GfxSampler sampler;
    GfxImage frame_image; // the text atlas, or none
    I32 scissor_top;
    DrawClip scissor_stack[DRAW_CLIP_STACK_SIZE];
    DrawClip clip; // the current clip
};

extern DrawState g_draw;

// Makes the GPU objects; gfx must be set up. False when the shader or
// pipeline cannot be made (the message is on standard error).
bool draw_init(void);
void draw_shutdown(void);
void draw_begin_frame(void);

void draw_rect(F32 x, F32 y, F32 w, F32 h, F32 radius, F32 softness, const F32 color[4]);
// `thickness` counts whole pixels.
void draw_border(F32 x, F32 y, F32 w, F32 h, F32 radius, F32 thickness, const F32 color[4]);
// A zeroed slot for the next instance of the frame.
DrawInstance *draw_instance_push(void);

void draw_push_clip(F32 x, F32 y, F32 w, F32 h);
void draw_pop_clip(void);
// The current clip as x0, y0, x1, y1.
void draw_clip_corners(F32 out[4]);

// Draws a laid-out subtree within a clip of whole pixels.
void draw_box_tree(const UI_Box *box, F32 clip_x, F32 clip_y, F32 clip_w, F32 clip_h);

void draw_set_texture(GfxImage image);
// Uploads and draws the frame's instances; inside the window's render pass.
void draw_flush(F32 logical_width, F32 logical_height, F32 dpi_scale);

I64 draw_instance_count(void);
I64 draw_buffer_grows(void);
