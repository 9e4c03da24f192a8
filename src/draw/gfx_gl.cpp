// The OpenGL 3.3 core backend. Function addresses come from the window
// platform's loader, so this file links no GL library itself. One vertex
// array object is bound for the whole run; attribute pointers are set at
// each bindings call, because they carry the buffer offsets.
#include "draw/gfx_backend.h"

#include <string.h>

#include <GL/glcorearb.h>

namespace {

// One row per GL entry point the backend calls, as pointer type and name. The list is expanded
// twice with different meanings of X: once to declare the fields of GlFunctions and once in
// gl_setup to load each address by its name. A new GL call therefore needs just one new row here,
// and that row also makes the function mandatory, since gl_setup fails when any address comes back
// null.
#define GFX_GL_FUNCTIONS(X)                                                  \
    X(PFNGLGETSTRINGPROC, glGetString)                                       \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                   \
    X(PFNGLGETERRORPROC, glGetError)                                         \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                     \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                               \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                     \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                     \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                               \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                                   \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                             \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                                   \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                     \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                               \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                               \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                   \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                               \
    X(PFNGLGENSAMPLERSPROC, glGenSamplers)                                   \
    X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers)                             \
    X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)                       \
    X(PFNGLBINDSAMPLERPROC, glBindSampler)                                   \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                 \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                 \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                               \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                   \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                         \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                 \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                               \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                 \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                     \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                   \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                 \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                       \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                               \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                     \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                     \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                     \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                       \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                           \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                     \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                           \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)           \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray)         \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                   \
    X(PFNGLVERTEXATTRIBDIVISORPROC, glVertexAttribDivisor)                   \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                           \
    X(PFNGLVIEWPORTPROC, glViewport)                                         \
    X(PFNGLCLEARCOLORPROC, glClearColor)                                     \
    X(PFNGLCLEARPROC, glClear)                                               \
    X(PFNGLENABLEPROC, glEnable)                                             \
    X(PFNGLDISABLEPROC, glDisable)                                           \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                       \
    X(PFNGLCOLORMASKPROC, glColorMask)                                       \
    X(PFNGLDRAWARRAYSINSTANCEDPROC, glDrawArraysInstanced)                   \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                                     \
    X(PFNGLREADPIXELSPROC, glReadPixels)

struct GlFunctions {
#define X(type, name) type name;
    GFX_GL_FUNCTIONS(X)
#undef X
};

// A linked program together with the two uniform locations looked up after linking. A location of
// -1 means the shader has no such name or doesn't use it, and the apply functions then skip the
// upload.
struct GlProgram {
    GLuint program; // 0 when the slot is free
    GLint uniform_location;
    GLint texture_location;
};

// Limit on shaders alive at once. With all 16 slots taken gl_make_shader returns 0 until
// gl_destroy_shader frees one.
#define GL_PROGRAM_COUNT 16

// Everything the backend remembers between calls. All zero is the valid empty state: no vertex
// array, every program slot free, no program current and no attribute enabled.
struct GlState {
    GlFunctions f;
    GLuint vertex_array;
    GlProgram programs[GL_PROGRAM_COUNT];
    // The same number gl_make_shader hands out, so 0 can stand for no program.
    GLint current_program; // index + 1 into programs
    I32 pass_height;       // framebuffer height of the last pass
    // Attributes 0 up to this count are enabled in the vertex array; gl_apply_bindings uses it to
    // switch off leftovers.
    I32 enabled_attrs;
};

GlState g_gl;

// Makes GL.glFoo(...) a call through the loaded table. The pointers are null before gl_setup and
// after gl_shutdown, so no other function here may run then.
#define GL (g_gl.f)

// Returns true when no error is queued. GL keeps errors until they are asked for, so a failure in
// a function that doesn't check, such as gl_write_buffer or gl_draw, shows up at the next check
// under that check's name.
bool gl_check(const char *what)
{
    GLenum error = GL.glGetError();
    if (error == GL_NO_ERROR) {
        return true;
    }
    log_print("gfx_gl: %s failed: GL error 0x%x\n", what, (unsigned)error);
    // Drain what else is queued so the next check reports its own call.
    while (GL.glGetError() != GL_NO_ERROR) {
    }
    return false;
}

bool gl_setup(const GfxDesc *desc)
{
    // Starts from the empty state, so nothing survives from an earlier run and a failed setup
    // leaves vertex_array at 0.
    memset((void *)&g_gl, 0, sizeof(g_gl));
    if (!desc->gl_get_proc_address) {
        log_print("gfx_gl: no function loader given\n");
        return false;
    }
// The return inside the macro leaves gl_setup at the first missing function, after logging its
// name.
#define X(type, name)                                                          \
    g_gl.f.name = reinterpret_cast<type>(desc->gl_get_proc_address(#name));   \
    if (!g_gl.f.name) {                                                        \
        log_print("gfx_gl: the OpenGL function %s is missing\n", #name);       \
        return false;                                                          \
    }
    GFX_GL_FUNCTIONS(X)
#undef X
    GLint major = 0;
    GLint minor = 0;
    // Both values start at 0 because a context too old to know these queries leaves them
    // untouched, and 0 then fails the version test.
    GL.glGetIntegerv(GL_MAJOR_VERSION, &major);
    GL.glGetIntegerv(GL_MINOR_VERSION, &minor);
    // The minor number counts only for major 3: 3.2 is refused, while 3.3 and 4.0 pass.
    if (major < 3 || (major == 3 && minor < 3)) {
        const GLubyte *version = GL.glGetString(GL_VERSION);
        log_print("gfx_gl: OpenGL 3.3 is needed; the context has %s\n",
                  version ? (const char *)version : "no version");
        return false;
    }
    GL.glGenVertexArrays(1, &g_gl.vertex_array);
    // The core profile refuses attribute setup and draws without a bound vertex array, so this one
    // stays bound until gl_shutdown.
    GL.glBindVertexArray(g_gl.vertex_array);
    // Rows are tightly packed. With GL's default alignment of 4, a one-byte-per-pixel image 5 wide
    // would be read as 8 bytes per row, skewing the picture and running past the end of the data.
    GL.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GL.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    return gl_check("setup");
}

// The test on vertex_array also makes this callable after a setup that failed early, when the
// function pointers may still be null. Destroy buffers, images, samplers and shaders first,
// because the final memset clears the pointers those calls go through.
void gl_shutdown(void)
{
    if (g_gl.vertex_array) {
        GL.glBindVertexArray(0);
        GL.glDeleteVertexArrays(1, &g_gl.vertex_array);
    }
    memset((void *)&g_gl, 0, sizeof(g_gl));
}

// ---- Buffers ------------------------------------------------------------------------------

U32 gl_make_buffer(const GfxBufferDesc *desc)
{
    // The GL name itself is the handle. GL never generates 0, so 0 is free to report failure.
    GLuint name = 0;
    GL.glGenBuffers(1, &name);
    GL.glBindBuffer(GL_ARRAY_BUFFER, name);
    GLenum usage = desc->usage == GfxUsage_Stream ? GL_STREAM_DRAW : GL_STATIC_DRAW;
    GL.glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)desc->size, desc->data, usage);
    if (!gl_check("making a buffer")) {
        GL.glDeleteBuffers(1, &name);
        return 0;
    }
    return name;
}

void gl_destroy_buffer(U32 native)
{
    GLuint name = native;
    GL.glDeleteBuffers(1, &name);
}

// A write at offset 0 discards the whole old content, so it has to come first in a batch. For a
// 4096-byte buffer, writing 256 bytes at 0 and then 128 at 256 keeps both; in the opposite order
// the 128 bytes would be lost.
void gl_write_buffer(U32 native, I64 buffer_size, I64 offset, const void *data, I64 size)
{
    GL.glBindBuffer(GL_ARRAY_BUFFER, native);
    if (offset == 0) {
        // A fresh store for the frame, so the driver need not wait for the
        // GPU to finish reading the previous frame's instances.
        GL.glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)buffer_size, nullptr, GL_STREAM_DRAW);
    }
    GL.glBufferSubData(GL_ARRAY_BUFFER, (GLintptr)offset, (GLsizeiptr)size, data);
}

// ---- Images and samplers ------------------------------------------------------------------

U32 gl_make_image(const GfxImageDesc *desc)
{
    GLuint name = 0;
    GL.glGenTextures(1, &name);
    GL.glActiveTexture(GL_TEXTURE0);
    GL.glBindTexture(GL_TEXTURE_2D, name);
    // Just level 0 is supplied. Capping the level here makes the texture complete without a mipmap
    // chain.
    GL.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // One byte per pixel, which the shader reads from the red channel.
    GL.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, desc->width, desc->height, 0, GL_RED,
                    GL_UNSIGNED_BYTE, desc->data);
    if (!gl_check("making an image")) {
        GL.glDeleteTextures(1, &name);
        return 0;
    }
    return name;
}

// Replaces the image from its top-left texel in the same one-byte format, keeping the storage. It
// leaves this image bound to unit 0, so bindings for a draw must be applied afterwards.
void gl_update_image(U32 native, I32 width, I32 height, const void *data)
{
    GL.glActiveTexture(GL_TEXTURE0);
    GL.glBindTexture(GL_TEXTURE_2D, native);
    GL.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, data);
}

void gl_destroy_image(U32 native)
{
    GLuint name = native;
    GL.glDeleteTextures(1, &name);
}

// Any value other than linear falls back to nearest.
GLint gl_filter(U8 filter)
{
    return filter == GfxFilter_Linear ? GL_LINEAR : GL_NEAREST;
}

U32 gl_make_sampler(const GfxSamplerDesc *desc)
{
    GLuint name = 0;
    GL.glGenSamplers(1, &name);
    GL.glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, gl_filter(desc->min_filter));
    GL.glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, gl_filter(desc->mag_filter));
    GL.glSamplerParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    GL.glSamplerParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (!gl_check("making a sampler")) {
        GL.glDeleteSamplers(1, &name);
        return 0;
    }
    return name;
}

void gl_destroy_sampler(U32 native)
{
    GLuint name = native;
    GL.glDeleteSamplers(1, &name);
}

// ---- Shaders ------------------------------------------------------------------------------

GLuint gl_compile(GLenum stage, const char *source, const char *label)
{
    GLuint shader = GL.glCreateShader(stage);
    GL.glShaderSource(shader, 1, &source, nullptr);
    GL.glCompileShader(shader);
    GLint ok = 0;
    GL.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048];
        // Keeps the message printable if GL writes no log at all.
        log[0] = 0;
        GL.glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        log_print("gfx_gl: compiling the %s stage of '%s' failed:\n%s\n",
                  stage == GL_VERTEX_SHADER ? "vertex" : "fragment", label, log);
        GL.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Finds a free slot, compiles both stages, links them and stores the result. Each failure path
// deletes what was made so far and returns 0, leaving the slot free.
U32 gl_make_shader(const GfxShaderDesc *desc)
{
    const char *label = desc->label ? desc->label : "";
    I32 slot = -1;
    for (I32 i = 0; i < GL_PROGRAM_COUNT; i += 1) {
        if (g_gl.programs[i].program == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0 || !desc->vertex_source || !desc->fragment_source) {
        log_print("gfx_gl: cannot make the shader '%s'\n", label);
        return 0;
    }
    GLuint vs = gl_compile(GL_VERTEX_SHADER, desc->vertex_source, label);
    // The fragment stage is skipped when the vertex stage failed, so testing fs alone covers both
    // cases.
    GLuint fs = vs ? gl_compile(GL_FRAGMENT_SHADER, desc->fragment_source, label) : 0;
    if (!fs) {
        if (vs) {
            GL.glDeleteShader(vs);
        }
        return 0;
    }
    GLuint program = GL.glCreateProgram();
    GL.glAttachShader(program, vs);
    GL.glAttachShader(program, fs);
    for (I32 i = 0; i < desc->attr_count; i += 1) {
        // Locations take effect at link time, so this has to precede glLinkProgram. Name i gets
        // location i, the index gl_apply_bindings uses for attribute i; both lists must be in the
        // same order.
        GL.glBindAttribLocation(program, (GLuint)i, desc->attr_names[i]);
    }
    GL.glLinkProgram(program);
    // Still attached, the shaders are only marked here and go away together with the program.
    GL.glDeleteShader(vs);
    GL.glDeleteShader(fs);
    GLint ok = 0;
    GL.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048];
        log[0] = 0;
        GL.glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        log_print("gfx_gl: linking '%s' failed:\n%s\n", label, log);
        GL.glDeleteProgram(program);
        return 0;
    }
    GlProgram *p = &g_gl.programs[slot];
    p->program = program;
    p->uniform_location = desc->uniform_name ? GL.glGetUniformLocation(program, desc->uniform_name) : -1;
    p->texture_location = desc->texture_name ? GL.glGetUniformLocation(program, desc->texture_name) : -1;
    if (!gl_check("making a shader")) {
        GL.glDeleteProgram(program);
        p->program = 0;
        return 0;
    }
    // Unlike the other handles this is a slot number, not a GL name: slot 0 gives 1 and slot 15
    // gives 16, keeping 0 for failure.
    return (U32)slot + 1;
}

// Needs a handle from gl_make_shader; 0 would index before the array.
void gl_destroy_shader(U32 native)
{
    GlProgram *p = &g_gl.programs[native - 1];
    // GL puts off deleting a program that is in use, so it is released first. Clearing
    // current_program also stops the stale number from matching a later shader in the same slot.
    if (g_gl.current_program == (GLint)native) {
        GL.glUseProgram(0);
        g_gl.current_program = 0;
    }
    GL.glDeleteProgram(p->program);
    p->program = 0;
}

// ---- Drawing ------------------------------------------------------------------------------

void gl_begin_pass(const GfxPassDesc *pass)
{
    GL.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GL.glViewport(0, 0, pass->width, pass->height);
    // Clearing obeys the colour mask and the scissor box, so both are reset before glClear to
    // reach the whole framebuffer.
    GL.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    GL.glDisable(GL_SCISSOR_TEST);
    GL.glDisable(GL_DEPTH_TEST);
    GL.glDisable(GL_CULL_FACE);
    GL.glClearColor(pass->clear_color[0], pass->clear_color[1], pass->clear_color[2],
                    pass->clear_color[3]);
    GL.glClear(GL_COLOR_BUFFER_BIT);
    g_gl.pass_height = pass->height;
}

void gl_apply_pipeline(const GfxPipelineDesc *pipeline, U32 shader_native)
{
    GlProgram *p = &g_gl.programs[shader_native - 1];
    GL.glUseProgram(p->program);
    g_gl.current_program = (GLint)shader_native;
    if (p->texture_location >= 0) {
        // Sets the sampler uniform to unit 0, where gl_apply_bindings puts the image. glUniform
        // calls act on the program in use, hence after glUseProgram.
        GL.glUniform1i(p->texture_location, 0);
    }
    // For example, source red 1.0 with alpha 0.25 over red 0.2 gives 0.25 + 0.15 = 0.40, and the
    // stored alpha becomes 0.25.
    if (pipeline->alpha_blend) {
        GL.glEnable(GL_BLEND);
        // Colour by source alpha; alpha itself is written unblended.
        GL.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
    } else {
        GL.glDisable(GL_BLEND);
    }
}

void gl_apply_bindings(const GfxPipelineDesc *pipeline, const U32 *buffers, const I64 *offsets,
                       U32 image, U32 sampler)
{
    for (I32 i = 0; i < pipeline->attr_count; i += 1) {
        const GfxVertexAttr *a = &pipeline->attrs[i];
        const GfxVertexLayout *layout = &pipeline->layouts[a->buffer_index];
        // glVertexAttribPointer records whichever buffer is bound at that moment, so the bind must
        // come before it for each attribute.
        GL.glBindBuffer(GL_ARRAY_BUFFER, buffers[a->buffer_index]);
        GL.glEnableVertexAttribArray((GLuint)i);
        // With a buffer bound, the pointer argument is a byte offset: a binding offset of 256 and
        // an attribute offset of 8 give 264.
        uintptr_t offset = (uintptr_t)(offsets[a->buffer_index] + a->offset);
        // The format value is passed directly as the number of float components, so it must be 1
        // to 4.
        GL.glVertexAttribPointer((GLuint)i, a->format, GL_FLOAT, GL_FALSE, layout->stride,
                                 (const void *)offset);
        // Divisor 1 advances the attribute once per instance, 0 once per vertex.
        GL.glVertexAttribDivisor((GLuint)i, layout->per_instance ? 1 : 0);
    }
    // Going from 5 attributes to 3 disables 3 and 4, which would otherwise keep reading from the
    // earlier buffers.
    for (I32 i = pipeline->attr_count; i < g_gl.enabled_attrs; i += 1) {
        GL.glDisableVertexAttribArray((GLuint)i);
    }
    g_gl.enabled_attrs = pipeline->attr_count;
    GL.glActiveTexture(GL_TEXTURE0);
    GL.glBindTexture(GL_TEXTURE_2D, image);
    // A bound sampler object overrides the texture's own filter and wrap settings.
    GL.glBindSampler(0, sampler);
}

// Reads exactly four floats from data, whatever size is passed. A pipeline must have been applied
// first, since the current program picks the slot.
void gl_apply_uniforms(const void *data, I64)
{
    GlProgram *p = &g_gl.programs[g_gl.current_program - 1];
    if (p->uniform_location >= 0) {
        GL.glUniform4fv(p->uniform_location, 1, (const GLfloat *)data);
    }
}

// base_element is the first vertex, not the first instance. To start at a later instance, shift
// the per-instance buffer's offset in gl_apply_bindings.
void gl_draw(U8 primitive, I32 base_element, I32 element_count, I32 instance_count)
{
    GLenum mode = primitive == GfxPrimitive_TriangleStrip ? GL_TRIANGLE_STRIP : GL_TRIANGLES;
    GL.glDrawArraysInstanced(mode, base_element, element_count, instance_count);
}

// Catches errors from the whole pass with a single query; the result is logged and doesn't reach
// the caller.
void gl_end_pass(void)
{
    gl_check("the pass");
}

void gl_commit(void) {}

// Fills rgba, which must hold width * height * 4 bytes, with the top row first. It relies on
// pass_height, so a pass must have begun before.
bool gl_read_pixels(I32 x, I32 y, I32 width, I32 height, U8 *rgba)
{
    GL.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    GL.glReadBuffer(GL_BACK);
    // GL rows run from the bottom; callers count from the top.
    GLint gl_y = g_gl.pass_height - y - height;
    // In a pass 600 high, y = 10 and height = 20 give gl_y = 570, the lowest row of the wanted
    // area.
    GL.glReadPixels(x, gl_y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    if (!gl_check("reading pixels")) {
        return false;
    }
    I64 row = (I64)width * 4;
    // Swaps rows from the outside in to turn the picture over in place. With 5 rows, 0 and 4
    // trade, then 1 and 3, and row 2 stays.
    for (I32 top = 0, bottom = height - 1; top < bottom; top += 1, bottom -= 1) {
        U8 *a = rgba + top * row;
        U8 *b = rgba + bottom * row;
        for (I64 i = 0; i < row; i += 1) {
            U8 t = a[i];
            a[i] = b[i];
            b[i] = t;
        }
    }
    return true;
}

} // namespace

// Filled by position, so the order must match the fields of GfxBackendOps. The four destroy
// functions share one signature, and swapping two of them would still compile.
const GfxBackendOps gfx_gl_backend = {
    gl_setup,          gl_shutdown,        gl_make_buffer,      gl_destroy_buffer,
    gl_write_buffer,   gl_make_image,      gl_update_image,     gl_destroy_image,
    gl_make_sampler,   gl_destroy_sampler, gl_make_shader,      gl_destroy_shader,
    gl_begin_pass,     gl_apply_pipeline,  gl_apply_bindings,   gl_apply_uniforms,
    gl_draw,           gl_end_pass,        gl_commit,           gl_read_pixels,
};
