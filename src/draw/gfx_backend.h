// What gfx.cpp asks of a backend. The front keeps the handle pools, checks
// the calls and does the stream-buffer bookkeeping; a backend only turns
// already-checked calls into its API's calls on its own object names.
#pragma once

#include "draw/gfx.h"

struct GfxBackendOps {
    bool (*setup)(const GfxDesc *desc);
    void (*shutdown)(void);
    U32 (*make_buffer)(const GfxBufferDesc *desc);
    void (*destroy_buffer)(U32 native);
    // `offset` is where the front placed the data; 0 marks the frame's first append.
    void (*write_buffer)(U32 native, I64 buffer_size, I64 offset, const void *data, I64 size);
    U32 (*make_image)(const GfxImageDesc *desc);
    void (*update_image)(U32 native, I32 width, I32 height, const void *data);
    void (*destroy_image)(U32 native);
    U32 (*make_sampler)(const GfxSamplerDesc *desc);
    void (*destroy_sampler)(U32 native);
    U32 (*make_shader)(const GfxShaderDesc *desc);
    void (*destroy_shader)(U32 native);
    void (*begin_pass)(const GfxPassDesc *pass);
    void (*apply_pipeline)(const GfxPipelineDesc *pipeline, U32 shader_native);
    // Buffers given as native names; offsets in bytes.
    void (*apply_bindings)(const GfxPipelineDesc *pipeline, const U32 *buffers, const I64 *offsets,
                           U32 image, U32 sampler);
    void (*apply_uniforms)(const void *data, I64 size);
    void (*draw)(U8 primitive, I32 base_element, I32 element_count, I32 instance_count);
    void (*end_pass)(void);
    void (*commit)(void);
    bool (*read_pixels)(I32 x, I32 y, I32 width, I32 height, U8 *rgba);
};

extern const GfxBackendOps gfx_null_backend;
extern const GfxBackendOps gfx_gl_backend;
extern const GfxBackendOps gfx_d3d11_backend;

// Whether a frame drawn now would be seen: false while the window is covered
// or the screen locked, or while a lost device cannot be made anew yet. Only
// a backend that presents to a window can tell; gfx_window_visible asks the
// one in use, and the others always draw.
bool gfx_d3d11_window_visible(void);
