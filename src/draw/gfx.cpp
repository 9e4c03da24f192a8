// Handle pools, call checking and stream-buffer bookkeeping shared by the
// GPU backends.
#include "draw/gfx.h"

#include <string.h>

#include "draw/gfx_backend.h"

namespace {

// Checks graphics calls against the state in g_gfx and forwards them to the backend that gfx_setup
// selected. Make calls reserve a pool slot and return its index and generation as the handle,
// which later calls resolve back to the backend's own number. Drawing follows a fixed order: begin
// pass, pipeline, bindings and uniforms, draw, end pass, then commit. The commit advances the
// frame number, by which stream buffers rewind and images accept a new update. This constant is
// the capacity for each kind of resource.
#define GFX_POOL_SIZE 64

// The value is the first index into GfxState::pools, so GfxKind_Count has to stay last.
enum GfxKind : U8 {
    GfxKind_Buffer,
    GfxKind_Image,
    GfxKind_Sampler,
    GfxKind_Shader,
    GfxKind_Pipeline,
    GfxKind_Count,
};

// One layout serves all kinds; the fields that belong to other kinds stay zero. A slot is alive
// from its reservation on, before the backend object exists.
struct GfxSlot {
    U8 alive;
    U16 generation; // in the handle's upper half, so stale handles are told apart
    // The backend's number for the object. 0 means that making it failed, so it never stays in a
    // live slot once the make call has returned.
    U32 native;
    // Buffers
    I64 size;
    U8 usage;
    // Byte offset at which the next append of the same frame goes.
    I64 append_position;
    U64 append_frame; // frame of the last append; older positions count as 0
    U8 overflow;
    // Images
    I32 width, height;
    // Frame of the last gfx_update_image, which allows one update in each frame.
    U64 update_frame;
    // Pipelines
    GfxPipelineDesc pipeline;
};

// A null ops pointer is what marks the layer as not set up.
struct GfxState {
    const GfxBackendOps *ops;
    bool (*window_visible)(void); // null: the backend always draws
    GfxBackend backend;
    U64 frame; // starts at 1 so that 0 marks "never"
    GfxSlot pools[GfxKind_Count][GFX_POOL_SIZE];
    U8 in_pass;
    U32 pipeline; // applied in this pass, 0 when none
    U8 bound;     // bindings applied since the pipeline
    GfxFrameStats stats;
};

GfxState g_gfx;

// Takes the first free slot and clears everything but its generation, which goes up by one. The
// first use of slot 0 returns 0x00010001; after a destroy, its next use returns 0x00020001, and
// the old handle no longer matches. Storing the index plus one keeps a valid handle from ever
// being 0, the value for failure.
U32 gfx_slot_alloc(GfxKind kind)
{
    for (U32 i = 0; i < GFX_POOL_SIZE; i += 1) {
        if (!g_gfx.pools[kind][i].alive) {
            GfxSlot *slot = &g_gfx.pools[kind][i];
            U16 generation = (U16)(slot->generation + 1);
            memset((void *)slot, 0, sizeof(*slot));
            slot->alive = 1;
            slot->generation = generation;
            return ((U32)generation << 16) | (i + 1);
        }
    }
    log_print("gfx: no free slot for a resource of kind %d\n", (int)kind);
    return 0;
}

// For a handle of 0 this wraps to the largest U32, so the result must be range-checked unless the
// handle is known to be valid.
U32 gfx_index(U32 id)
{
    return (id & 0xffff) - 1;
}

// Returns null for a zero handle, an index out of range, a freed slot or an older generation. The
// destroy and query functions rely on this to accept such handles quietly.
GfxSlot *gfx_slot(GfxKind kind, U32 id)
{
    U32 index = gfx_index(id);
    if ((id & 0xffff) == 0 || index >= GFX_POOL_SIZE) {
        return nullptr;
    }
    GfxSlot *slot = &g_gfx.pools[kind][index];
    if (!slot->alive || slot->generation != (U16)(id >> 16)) {
        return nullptr;
    }
    return slot;
}

// A handle that must be alive: using a destroyed or made-up handle is a
// programming error.
GfxSlot *gfx_slot_live(GfxKind kind, U32 id)
{
    GfxSlot *slot = gfx_slot(kind, id);
    Assert(slot != nullptr);
    return slot;
}

// Completes a reservation made by gfx_slot_alloc. A native value of 0 frees the slot again and
// returns 0, so callers can wrap the result directly as an invalid handle.
U32 gfx_finish_make(GfxKind kind, U32 id, U32 native, const char *label)
{
    if (native == 0) {
        log_print("gfx: making '%s' failed\n", label ? label : "(no label)");
        g_gfx.pools[kind][gfx_index(id)].alive = 0;
        return 0;
    }
    g_gfx.pools[kind][gfx_index(id)].native = native;
    return id;
}

// The current handle of a slot, whether alive or not.
U32 gfx_handle(GfxKind kind, U32 index)
{
    // For a free slot this gives a handle that gfx_slot rejects, which lets gfx_shutdown run the
    // destroy calls over whole pools without checking first.
    return ((U32)g_gfx.pools[kind][index].generation << 16) | (index + 1);
}

bool gfx_ready(void)
{
    return g_gfx.ops != nullptr;
}

} // namespace

// ---- Set-up ---------------------------------------------------------------------------------

bool gfx_setup(const GfxDesc *desc)
{
    Assert(g_gfx.ops == nullptr);
    const GfxBackendOps *ops = nullptr;
    bool (*window_visible)(void) = nullptr;
    // Apart from the null backend, only the one built for the platform can be chosen. A request
    // for the other ends in the default case.
    switch (desc->backend) {
    case GfxBackend_Null:
        ops = &gfx_null_backend;
        break;
#ifdef _WIN32
    case GfxBackend_D3D11:
        ops = &gfx_d3d11_backend;
        window_visible = gfx_d3d11_window_visible;
        break;
#else
    case GfxBackend_GL33:
        ops = &gfx_gl_backend;
        break;
#endif
    default:
        log_print("gfx_setup: unknown backend %d\n", (int)desc->backend);
        return false;
    }
    // The backend is started before g_gfx is touched, so a failure leaves the layer not set up and
    // gfx_setup can be called again.
    if (!ops->setup(desc)) {
        return false;
    }
    memset((void *)&g_gfx, 0, sizeof(g_gfx));
    g_gfx.ops = ops;
    g_gfx.window_visible = window_visible;
    g_gfx.backend = desc->backend;
    g_gfx.frame = 1;
    return true;
}

void gfx_shutdown(void)
{
    if (!gfx_ready()) {
        return;
    }
    // Resources still alive are released while the backend is running, because its shutdown comes
    // after the loop.
    for (U32 i = 0; i < GFX_POOL_SIZE; i += 1) {
        gfx_destroy_pipeline(GfxPipeline{gfx_handle(GfxKind_Pipeline, i)});
        gfx_destroy_shader(GfxShader{gfx_handle(GfxKind_Shader, i)});
        gfx_destroy_sampler(GfxSampler{gfx_handle(GfxKind_Sampler, i)});
        gfx_destroy_image(GfxImage{gfx_handle(GfxKind_Image, i)});
        gfx_destroy_buffer(GfxBuffer{gfx_handle(GfxKind_Buffer, i)});
    }
    g_gfx.ops->shutdown();
    memset((void *)&g_gfx, 0, sizeof(g_gfx));
}

GfxBackend gfx_query_backend(void)
{
    return g_gfx.backend;
}

// ---- Resources ------------------------------------------------------------------------------

GfxBuffer gfx_make_buffer(const GfxBufferDesc *desc)
{
    Assert(gfx_ready());
    // Immutable buffers need their contents now, since appending is reserved for stream buffers.
    // Stream buffers may start without data, as the instance buffer of the draw layer does.
    bool immutable = desc->usage == GfxUsage_Immutable;
    if (desc->size <= 0 || (immutable && !desc->data) ||
        !(immutable || desc->usage == GfxUsage_Stream)) {
        log_print("gfx_make_buffer: bad description for '%s'\n", desc->label ? desc->label : "");
        return GfxBuffer{0};
    }
    U32 id = gfx_slot_alloc(GfxKind_Buffer);
    if (id == 0) {
        return GfxBuffer{0};
    }
    GfxSlot *slot = &g_gfx.pools[GfxKind_Buffer][gfx_index(id)];
    // The size is kept because gfx_append_buffer and gfx_apply_bindings check offsets against it.
    slot->size = desc->size;
    slot->usage = desc->usage;
    return GfxBuffer{gfx_finish_make(GfxKind_Buffer, id, g_gfx.ops->make_buffer(desc), desc->label)};
}

GfxImage gfx_make_image(const GfxImageDesc *desc)
{
    Assert(gfx_ready());
    bool immutable = desc->usage == GfxUsage_Immutable;
    // Only immutable images must bring their pixels; a dynamic one can be filled later with
    // gfx_update_image.
    if (desc->width <= 0 || desc->height <= 0 || desc->width > 16384 || desc->height > 16384 ||
        (immutable && !desc->data) || !(immutable || desc->usage == GfxUsage_Dynamic)) {
        log_print("gfx_make_image: bad description for '%s'\n", desc->label ? desc->label : "");
        return GfxImage{0};
    }
    U32 id = gfx_slot_alloc(GfxKind_Image);
    if (id == 0) {
        return GfxImage{0};
    }
    GfxSlot *slot = &g_gfx.pools[GfxKind_Image][gfx_index(id)];
    slot->width = desc->width;
    slot->height = desc->height;
    slot->usage = desc->usage;
    return GfxImage{gfx_finish_make(GfxKind_Image, id, g_gfx.ops->make_image(desc), desc->label)};
}

GfxSampler gfx_make_sampler(const GfxSamplerDesc *desc)
{
    Assert(gfx_ready());
    U32 id = gfx_slot_alloc(GfxKind_Sampler);
    if (id == 0) {
        return GfxSampler{0};
    }
    return GfxSampler{
        gfx_finish_make(GfxKind_Sampler, id, g_gfx.ops->make_sampler(desc), desc->label)};
}

GfxShader gfx_make_shader(const GfxShaderDesc *desc)
{
    Assert(gfx_ready());
    if (desc->attr_count < 1 || desc->attr_count > GFX_MAX_VERTEX_ATTRS) {
        log_print("gfx_make_shader: '%s' has %d attributes\n", desc->label ? desc->label : "",
                  desc->attr_count);
        return GfxShader{0};
    }
    U32 id = gfx_slot_alloc(GfxKind_Shader);
    if (id == 0) {
        return GfxShader{0};
    }
    return GfxShader{gfx_finish_make(GfxKind_Shader, id, g_gfx.ops->make_shader(desc), desc->label)};
}

GfxPipeline gfx_make_pipeline(const GfxPipelineDesc *desc)
{
    Assert(gfx_ready());
    const char *label = desc->label ? desc->label : "";
    // The shader must be alive at this point, and gfx_apply_pipeline tests it again, as it may be
    // destroyed in between.
    if (!gfx_slot(GfxKind_Shader, desc->shader.id) || desc->attr_count < 1 ||
        desc->attr_count > GFX_MAX_VERTEX_ATTRS) {
        log_print("gfx_make_pipeline: bad description for '%s'\n", label);
        return GfxPipeline{0};
    }
    for (I32 i = 0; i < desc->attr_count; i += 1) {
        const GfxVertexAttr *a = &desc->attrs[i];
        U8 f = a->format;
        bool format_ok = f == GfxVertexFormat_Float || f == GfxVertexFormat_Float2 ||
                         f == GfxVertexFormat_Float4;
        // The format's value is used as its number of floats, so an attribute ends at offset + 4 *
        // f. The draw layer's last float at 88 ends at 92, within its stride of 96. A buffer whose
        // layout was left at stride 0 fails this test for any attribute.
        if (a->buffer_index >= GFX_MAX_VERTEX_BUFFERS || !format_ok || a->offset < 0 ||
            a->offset + 4 * f > desc->layouts[a->buffer_index].stride) {
            log_print("gfx_make_pipeline: attribute %d of '%s' does not fit its buffer\n", i,
                      label);
            return GfxPipeline{0};
        }
    }
    U32 id = gfx_slot_alloc(GfxKind_Pipeline);
    if (id == 0) {
        return GfxPipeline{0};
    }
    // Pipelines are state applied at draw time; the backend needs no object.
    g_gfx.pools[GfxKind_Pipeline][gfx_index(id)].pipeline = *desc;
    // Since there is no backend object, 1 stands in for its number; 0 would be taken as a failure.
    return GfxPipeline{gfx_finish_make(GfxKind_Pipeline, id, 1, label)};
}

void gfx_destroy_buffer(GfxBuffer buffer)
{
    // A zero or stale handle does nothing. The generation is left alone here and changes when the
    // slot is next taken; until then the cleared alive flag rejects the handle.
    if (GfxSlot *slot = gfx_slot(GfxKind_Buffer, buffer.id)) {
        g_gfx.ops->destroy_buffer(slot->native);
        slot->alive = 0;
    }
}

void gfx_destroy_image(GfxImage image)
{
    if (GfxSlot *slot = gfx_slot(GfxKind_Image, image.id)) {
        g_gfx.ops->destroy_image(slot->native);
        slot->alive = 0;
    }
}

void gfx_destroy_sampler(GfxSampler sampler)
{
    if (GfxSlot *slot = gfx_slot(GfxKind_Sampler, sampler.id)) {
        g_gfx.ops->destroy_sampler(slot->native);
        slot->alive = 0;
    }
}

void gfx_destroy_shader(GfxShader shader)
{
    if (GfxSlot *slot = gfx_slot(GfxKind_Shader, shader.id)) {
        g_gfx.ops->destroy_shader(slot->native);
        slot->alive = 0;
    }
}

void gfx_destroy_pipeline(GfxPipeline pipeline)
{
    if (GfxSlot *slot = gfx_slot(GfxKind_Pipeline, pipeline.id)) {
        // No backend call is needed, as the slot's description is all there is to a pipeline.
        slot->alive = 0;
    }
}

I64 gfx_buffer_size(GfxBuffer buffer)
{
    GfxSlot *slot = gfx_slot(GfxKind_Buffer, buffer.id);
    return slot ? slot->size : 0;
}

bool gfx_buffer_alive(GfxBuffer buffer)
{
    return gfx_slot(GfxKind_Buffer, buffer.id) != nullptr;
}

bool gfx_image_alive(GfxImage image)
{
    // Lets a caller test a handle it does not own before binding it, where a dead one would trip
    // an assertion.
    return gfx_slot(GfxKind_Image, image.id) != nullptr;
}

I64 gfx_append_buffer(GfxBuffer buffer, const void *data, I64 size)
{
    GfxSlot *slot = gfx_slot_live(GfxKind_Buffer, buffer.id);
    Assert(slot->usage == GfxUsage_Stream && size >= 0);
    // The first append of a frame rewinds the buffer, so nothing has to visit all stream buffers
    // at commit.
    if (slot->append_frame != g_gfx.frame) {
        slot->append_frame = g_gfx.frame;
        slot->append_position = 0;
        slot->overflow = 0;
    }
    I64 offset = slot->append_position;
    // Data that does not fit is dropped whole: with 100 bytes in total and 96 used, an append of 8
    // only sets the flag. The returned offset then points at nothing written, so callers have to
    // ask gfx_query_buffer_overflow.
    if (size > slot->size - offset) {
        slot->overflow = 1;
        return offset;
    }
    if (size > 0) {
        g_gfx.ops->write_buffer(slot->native, slot->size, offset, data, size);
    }
    // Offsets of the next append stay 4-byte aligned, as vertex fetches need.
    slot->append_position = offset + ((size + 3) & ~(I64)3);
    g_gfx.stats.appends += 1;
    g_gfx.stats.bytes_appended += size;
    return offset;
}

bool gfx_query_buffer_overflow(GfxBuffer buffer)
{
    GfxSlot *slot = gfx_slot_live(GfxKind_Buffer, buffer.id);
    // The flag is cleared only by the next append, so one left over from an earlier frame has to
    // be ignored by comparing frames.
    return slot->append_frame == g_gfx.frame && slot->overflow;
}

void gfx_update_image(GfxImage image, const void *data, I64 size)
{
    GfxSlot *slot = gfx_slot_live(GfxKind_Image, image.id);
    Assert(slot->usage == GfxUsage_Dynamic);
    // Images hold one byte per pixel and are replaced whole: a 512 by 512 image takes exactly
    // 262144 bytes.
    Assert(size == (I64)slot->width * slot->height && data != nullptr);
    // One update a frame: the GPU may still read the previous contents.
    Assert(slot->update_frame != g_gfx.frame);
    slot->update_frame = g_gfx.frame;
    g_gfx.ops->update_image(slot->native, slot->width, slot->height, data);
    g_gfx.stats.image_updates += 1;
}

// ---- Drawing --------------------------------------------------------------------------------

void gfx_begin_pass(const GfxPassDesc *pass)
{
    // Passes do not nest, and each starts without pipeline or bindings, so nothing carries over
    // from the one before.
    Assert(gfx_ready() && !g_gfx.in_pass);
    g_gfx.in_pass = 1;
    g_gfx.pipeline = 0;
    g_gfx.bound = 0;
    g_gfx.stats.passes += 1;
    g_gfx.ops->begin_pass(pass);
}

void gfx_apply_pipeline(GfxPipeline pipeline)
{
    Assert(g_gfx.in_pass);
    GfxSlot *slot = gfx_slot_live(GfxKind_Pipeline, pipeline.id);
    GfxSlot *shader = gfx_slot_live(GfxKind_Shader, slot->pipeline.shader.id);
    g_gfx.pipeline = pipeline.id;
    // Bindings are resolved against the pipeline's layouts, so a new pipeline requires them to be
    // applied again.
    g_gfx.bound = 0;
    g_gfx.ops->apply_pipeline(&slot->pipeline, shader->native);
}

void gfx_apply_bindings(const GfxBindings *bindings)
{
    Assert(g_gfx.in_pass && g_gfx.pipeline != 0);
    const GfxPipelineDesc *pipeline = &g_gfx.pools[GfxKind_Pipeline][gfx_index(g_gfx.pipeline)].pipeline;
    U32 natives[GFX_MAX_VERTEX_BUFFERS] = {};
    for (I32 i = 0; i < GFX_MAX_VERTEX_BUFFERS; i += 1) {
        // A stride of 0 marks a buffer slot the pipeline does not use; its handle is not looked at
        // and its native number stays 0.
        if (pipeline->layouts[i].stride == 0) {
            continue;
        }
        GfxSlot *buffer = gfx_slot_live(GfxKind_Buffer, bindings->vertex_buffers[i].id);
        Assert(bindings->vertex_buffer_offsets[i] >= 0 &&
               bindings->vertex_buffer_offsets[i] < buffer->size);
        natives[i] = buffer->native;
    }
    // An image and a sampler are required for every pipeline, even if nothing drawn samples the
    // texture.
    GfxSlot *image = gfx_slot_live(GfxKind_Image, bindings->image.id);
    GfxSlot *sampler = gfx_slot_live(GfxKind_Sampler, bindings->sampler.id);
    g_gfx.bound = 1;
    g_gfx.ops->apply_bindings(pipeline, natives, bindings->vertex_buffer_offsets, image->native,
                              sampler->native);
}

void gfx_apply_uniforms(const void *data, I64 size)
{
    // The block has one fixed size, and callers must pass all of it even when some values are
    // unused.
    Assert(g_gfx.in_pass && g_gfx.pipeline != 0 && size == GFX_UNIFORM_BLOCK_SIZE);
    g_gfx.ops->apply_uniforms(data, size);
}

void gfx_draw(I32 base_element, I32 element_count, I32 instance_count)
{
    Assert(g_gfx.in_pass && g_gfx.pipeline != 0 && g_gfx.bound);
    Assert(base_element >= 0 && element_count >= 0 && instance_count >= 0);
    // Empty draws are valid but neither reach the backend nor count in the statistics.
    if (element_count == 0 || instance_count == 0) {
        return;
    }
    const GfxPipelineDesc *pipeline = &g_gfx.pools[GfxKind_Pipeline][gfx_index(g_gfx.pipeline)].pipeline;
    g_gfx.stats.draws += 1;
    g_gfx.stats.instances_drawn += instance_count;
    g_gfx.ops->draw(pipeline->primitive, base_element, element_count, instance_count);
}

void gfx_end_pass(void)
{
    Assert(g_gfx.in_pass);
    // The pipeline stays recorded, but the in_pass assertions block its use until gfx_begin_pass
    // clears it.
    g_gfx.in_pass = 0;
    g_gfx.ops->end_pass();
}

void gfx_commit(void)
{
    Assert(gfx_ready() && !g_gfx.in_pass);
    g_gfx.ops->commit();
    // From here on stream buffers start over at offset 0 and dynamic images may be updated again.
    // The statistics restart as well, so gfx_frame_stats has to be read before the commit.
    g_gfx.frame += 1;
    memset((void *)&g_gfx.stats, 0, sizeof(g_gfx.stats));
}

bool gfx_window_visible(void)
{
    Assert(gfx_ready() && !g_gfx.in_pass);
    // Backends without a visibility query count as visible.
    return !g_gfx.window_visible || g_gfx.window_visible();
}

GfxFrameStats gfx_frame_stats(void)
{
    return g_gfx.stats;
}

bool gfx_read_pixels(I32 x, I32 y, I32 width, I32 height, U8 *rgba)
{
    Assert(gfx_ready() && width > 0 && height > 0);
    return g_gfx.ops->read_pixels(x, y, width, height, rgba);
}
