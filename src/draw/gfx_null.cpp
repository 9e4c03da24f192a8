// The backend without a GPU: every object is made, nothing is drawn. The
// front's checks and bookkeeping still run, so tests see the same errors and
// the same frame statistics as on a real device.
#include "draw/gfx_backend.h"

namespace {

bool null_setup(const GfxDesc *)
{
    return true;
}

void null_nothing(void) {}

U32 null_make_buffer(const GfxBufferDesc *)
{
    return 1;
}

U32 null_make_image(const GfxImageDesc *)
{
    return 1;
}

U32 null_make_sampler(const GfxSamplerDesc *)
{
    return 1;
}

U32 null_make_shader(const GfxShaderDesc *)
{
    return 1;
}

void null_destroy(U32) {}

void null_write_buffer(U32, I64, I64, const void *, I64) {}

void null_update_image(U32, I32, I32, const void *) {}

void null_begin_pass(const GfxPassDesc *) {}

void null_apply_pipeline(const GfxPipelineDesc *, U32) {}

void null_apply_bindings(const GfxPipelineDesc *, const U32 *, const I64 *, U32, U32) {}

void null_apply_uniforms(const void *, I64) {}

void null_draw(U8, I32, I32, I32) {}

bool null_read_pixels(I32, I32, I32, I32, U8 *)
{
    return false;
}

} // namespace

const GfxBackendOps gfx_null_backend = {
    null_setup,         null_nothing,        null_make_buffer,    null_destroy,
    null_write_buffer,  null_make_image,     null_update_image,   null_destroy,
    null_make_sampler,  null_destroy,        null_make_shader,    null_destroy,
    null_begin_pass,    null_apply_pipeline, null_apply_bindings, null_apply_uniforms,
    null_draw,          null_nothing,        null_nothing,        null_read_pixels,
};
