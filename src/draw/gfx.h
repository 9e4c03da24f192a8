// The small GPU layer the draw and text layers use: buffers, R8 images, a
// sampler, one kind of shader and pipeline, a render pass to the window,
// bindings, one uniform block and instanced draws. Resources are small value
// handles (0 = none) into pools kept here; a backend turns the calls into
// API calls. The null backend accepts everything and draws nothing, so the
// layers above run in tests without a GPU; the OpenGL 3.3 core backend draws
// on Linux, the Direct3D 11 backend on Windows.
#pragma once

#include "base/base.h"

enum GfxBackend : U8 {
    GfxBackend_None = 0, // not set up
    GfxBackend_Null = 1,
    GfxBackend_GL33 = 2,
    GfxBackend_D3D11 = 3,
};

// The backend that draws in this system's windows.
#ifdef _WIN32
#define GFX_WINDOW_BACKEND GfxBackend_D3D11
#else
#define GFX_WINDOW_BACKEND GfxBackend_GL33
#endif

struct GfxBuffer {
    U32 id;
};
struct GfxImage {
    U32 id;
};
struct GfxSampler {
    U32 id;
};
struct GfxShader {
    U32 id;
};
struct GfxPipeline {
    U32 id;
};

#define GFX_MAX_VERTEX_BUFFERS 2
#define GFX_MAX_VERTEX_ATTRS 12
#define GFX_UNIFORM_BLOCK_SIZE 16

// Looks up an OpenGL function by name (the window platform supplies it).
typedef void *GfxGetProcAddress(const char *name);

struct GfxDesc {
    GfxBackend backend;
    GfxGetProcAddress *gl_get_proc_address; // needed by GfxBackend_GL33
    void *native_window; // the window's HWND, needed by GfxBackend_D3D11
};

enum GfxUsage : U8 {
    GfxUsage_Immutable = 0, // contents given at creation
    GfxUsage_Stream = 1,    // rewritten every frame by appends
    GfxUsage_Dynamic = 2,   // images: replaced whole, at most once a frame
};

struct GfxBufferDesc {
    I64 size;         // bytes
    U8 usage;         // GfxUsage_Immutable or GfxUsage_Stream
    const void *data; // immutable buffers: `size` bytes
    const char *label;
};

// Images are one channel of 8 bits (R8); the shader reads the channel as red.
struct GfxImageDesc {
    I32 width, height;
    U8 usage;         // GfxUsage_Immutable or GfxUsage_Dynamic
    const void *data; // immutable images: width × height bytes
    const char *label;
};

enum GfxFilter : U8 {
    GfxFilter_Nearest = 0,
    GfxFilter_Linear = 1,
};

struct GfxSamplerDesc {
    U8 min_filter, mag_filter; // GfxFilter
    const char *label;
};

// A vertex and a fragment stage in the backend's shading language. Vertex
// inputs are bound by name in attribute order (in HLSL, attribute i is the
// input of semantic TEXCOORDi; the entry points are named "main"); the uniform block is one
// 16-byte vec4 named by `uniform_name`; the fragment stage samples one
// texture named by `texture_name`.
struct GfxShaderDesc {
    const char *vertex_source;
    const char *fragment_source;
    const char *attr_names[GFX_MAX_VERTEX_ATTRS];
    I32 attr_count;
    const char *uniform_name;
    const char *texture_name;
    const char *label;
};

enum GfxVertexFormat : U8 {
    GfxVertexFormat_Invalid = 0,
    GfxVertexFormat_Float = 1,
    GfxVertexFormat_Float2 = 2,
    GfxVertexFormat_Float4 = 4,
};

struct GfxVertexLayout {
    I32 stride;
    U8 per_instance; // 1: advances once per instance (step rate 1)
};

struct GfxVertexAttr {
    U8 buffer_index;
    U8 format; // GfxVertexFormat
    I32 offset;
};

enum GfxPrimitive : U8 {
    GfxPrimitive_Triangles = 0,
    GfxPrimitive_TriangleStrip = 1,
};

struct GfxPipelineDesc {
    GfxShader shader;
    GfxVertexLayout layouts[GFX_MAX_VERTEX_BUFFERS];
    GfxVertexAttr attrs[GFX_MAX_VERTEX_ATTRS];
    I32 attr_count;
    U8 primitive;     // GfxPrimitive
    U8 alpha_blend;   // 1: colour = src × src.a + dst × (1 − src.a)
    const char *label;
};

struct GfxPassDesc {
    F32 clear_color[4];
    I32 width, height; // framebuffer pixels
};

struct GfxBindings {
    GfxBuffer vertex_buffers[GFX_MAX_VERTEX_BUFFERS];
    I64 vertex_buffer_offsets[GFX_MAX_VERTEX_BUFFERS];
    GfxImage image;
    GfxSampler sampler;
};

// What the current frame did so far; cleared by gfx_commit.
struct GfxFrameStats {
    I64 passes;
    I64 draws;
    I64 instances_drawn;
    I64 appends;
    I64 bytes_appended;
    I64 image_updates;
};

// ---- Set-up ---------------------------------------------------------------------------------

// False (with a message on standard error) when the backend cannot run, for
// example when an OpenGL function or version 3.3 is missing.
bool gfx_setup(const GfxDesc *desc);
// Destroys every resource still alive.
void gfx_shutdown(void);
GfxBackend gfx_query_backend(void);

// ---- Resources (handle 0 on failure) ----------------------------------------------------------

GfxBuffer gfx_make_buffer(const GfxBufferDesc *desc);
GfxImage gfx_make_image(const GfxImageDesc *desc);
GfxSampler gfx_make_sampler(const GfxSamplerDesc *desc);
GfxShader gfx_make_shader(const GfxShaderDesc *desc);
GfxPipeline gfx_make_pipeline(const GfxPipelineDesc *desc);
void gfx_destroy_buffer(GfxBuffer buffer);
void gfx_destroy_image(GfxImage image);
void gfx_destroy_sampler(GfxSampler sampler);
void gfx_destroy_shader(GfxShader shader);
void gfx_destroy_pipeline(GfxPipeline pipeline);
I64 gfx_buffer_size(GfxBuffer buffer);
bool gfx_buffer_alive(GfxBuffer buffer);
bool gfx_image_alive(GfxImage image);

// Appends to a stream buffer and returns the byte offset where the data
// starts. The first append of a frame starts at offset 0. Data that does not
// fit is not written and marks the buffer as overflowed for this frame.
I64 gfx_append_buffer(GfxBuffer buffer, const void *data, I64 size);
bool gfx_query_buffer_overflow(GfxBuffer buffer);
// Replaces a dynamic image's pixels: width × height bytes.
void gfx_update_image(GfxImage image, const void *data, I64 size);

// ---- Drawing ----------------------------------------------------------------------------------

void gfx_begin_pass(const GfxPassDesc *pass);
void gfx_apply_pipeline(GfxPipeline pipeline);
void gfx_apply_bindings(const GfxBindings *bindings);
// Slot 0 of the vertex stage; `size` must be GFX_UNIFORM_BLOCK_SIZE.
void gfx_apply_uniforms(const void *data, I64 size);
void gfx_draw(I32 base_element, I32 element_count, I32 instance_count);
void gfx_end_pass(void);
// Ends the frame: stream buffers start again at offset 0.
void gfx_commit(void);
// Whether a frame drawn now would be seen. False while the window is covered
// or the screen locked (each call asks the system again) and while a lost
// graphics device cannot be made anew yet: the caller then draws nothing and
// waits a while. Resources and handles stay valid throughout.
bool gfx_window_visible(void);
GfxFrameStats gfx_frame_stats(void);

// Reads back RGBA pixels of the window's framebuffer, rows from the top.
// False on the null backend.
bool gfx_read_pixels(I32 x, I32 y, I32 width, I32 height, U8 *rgba);
