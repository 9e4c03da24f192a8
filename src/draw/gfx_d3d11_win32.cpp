// The Direct3D 11 backend: a hardware device at feature level 11_0 with a
// swap chain on the window the platform hands in (flip model where the
// system has it), shaders compiled from HLSL at start-up with D3DCompile,
// dynamic vertex buffers written by map-discard and map-no-overwrite, R8
// textures, and one constant buffer for the vertex stage's uniform block.
// Input layouts are made from the pipeline's attributes against the vertex
// shader's byte code, on first use of that pair.
//
// A device can be lost (a driver update, a GPU timeout): every slot keeps
// what it was made from (immutable contents, an image's last pixels, the
// shaders' byte code), so a new device, swap chain and every object are made
// behind the same slot numbers and the handles above stay valid. A window
// that cannot be seen (covered, a locked screen) is not drawn into: the
// frame asks gfx_window_visible, which tests with DXGI_PRESENT_TEST whether
// it shows again.
#include "draw/gfx_backend.h"
#include "draw/gfx_d3d11_win32.h"

#include <stdlib.h>
#include <string.h>

#include <d3dcompiler.h>

HRESULT gfx_d3d11_present_system(IDXGISwapChain *swap_chain, UINT sync_interval, UINT flags)
{
    return swap_chain->Present(sync_interval, flags);
}

HRESULT gfx_d3d11_create_system(const DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **swap_chain,
                                ID3D11Device **device, ID3D11DeviceContext **context)
{
    D3D_FEATURE_LEVEL wanted = D3D_FEATURE_LEVEL_11_0;
    D3D_FEATURE_LEVEL got = (D3D_FEATURE_LEVEL)0;
    DXGI_SWAP_CHAIN_DESC copy = *desc;
    return D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &wanted, 1,
                                         D3D11_SDK_VERSION, &copy, swap_chain, device, &got, context);
}

GfxD3d11PresentFn *g_gfx_d3d11_present = gfx_d3d11_present_system;
GfxD3d11CreateFn *g_gfx_d3d11_create = gfx_d3d11_create_system;

namespace {

#define D3D_SLOT_COUNT 64

struct D3dBuffer {
    U8 used;
    U8 usage;
    I64 size;
    U8 *contents; // an immutable buffer's, for a new device
    ID3D11Buffer *buffer;
};

struct D3dImage {
    U8 used;
    U8 usage;
    I32 width, height;
    U8 *pixels; // the immutable contents or the last update, for a new device
    ID3D11Texture2D *texture;
    ID3D11ShaderResourceView *view;
};

struct D3dSampler {
    U8 used;
    U8 min_filter, mag_filter;
    ID3D11SamplerState *state;
};

struct D3dShader {
    U8 used;
    ID3DBlob *vs_code; // for input layouts and new devices
    ID3DBlob *ps_code;
    ID3D11VertexShader *vs;
    ID3D11PixelShader *ps;
    ID3D11InputLayout *layout;
    // The attributes `layout` was made for.
    GfxVertexAttr layout_attrs[GFX_MAX_VERTEX_ATTRS];
    GfxVertexLayout layout_buffers[GFX_MAX_VERTEX_BUFFERS];
    I32 layout_attr_count;
};

struct D3dState {
    HWND window;
    DXGI_SWAP_EFFECT effect; // the swap chain the first device took, for the next
    UINT buffer_count;
    ID3D11Device *device;
    ID3D11DeviceContext *context;
    IDXGISwapChain *swap_chain;
    UINT swap_flags;
    ID3D11RenderTargetView *target;
    I32 target_width, target_height;
    ID3D11Buffer *uniforms;
    ID3D11BlendState *blend_alpha;
    ID3D11BlendState *blend_none;
    ID3D11RasterizerState *raster;
    U8 lost;        // the device was removed or reset and is not made anew yet
    U8 lost_logged; // a failure to make it anew was said once
    U8 occluded;    // the last present showed nothing
    D3dBuffer buffers[D3D_SLOT_COUNT];
    D3dImage images[D3D_SLOT_COUNT];
    D3dSampler samplers[D3D_SLOT_COUNT];
    D3dShader shaders[D3D_SLOT_COUNT];
    const GfxPipelineDesc *pipeline; // applied in this pass
};

D3dState g_d3d;

template <typename T>
void d3d_release(T *&object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

bool d3d_device_gone(HRESULT hr)
{
    return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET;
}

// Any call that finds the device gone marks it lost; it is made anew before
// the next frame draws.
bool d3d_ok(HRESULT hr, const char *what)
{
    if (SUCCEEDED(hr)) {
        return true;
    }
    if (d3d_device_gone(hr)) {
        g_d3d.lost = 1;
    }
    log_print("gfx_d3d11: %s failed: 0x%08lx\n", what, (unsigned long)hr);
    return false;
}

// A free slot's index + 1, or 0.
template <typename T>
U32 d3d_free_slot(T (&slots)[D3D_SLOT_COUNT])
{
    for (U32 i = 0; i < D3D_SLOT_COUNT; i += 1) {
        if (!slots[i].used) {
            return i + 1;
        }
    }
    log_print("gfx_d3d11: no free slot\n");
    return 0;
}

U8 *d3d_copy(const void *data, I64 size)
{
    U8 *copy = (U8 *)malloc((size_t)size);
    if (copy) {
        memcpy(copy, data, (size_t)size);
    }
    return copy;
}

void d3d_client_size(I32 *width, I32 *height)
{
    RECT rect = {};
    GetClientRect(g_d3d.window, &rect);
    *width = rect.right - rect.left > 0 ? rect.right - rect.left : 1;
    *height = rect.bottom - rect.top > 0 ? rect.bottom - rect.top : 1;
}

bool d3d_make_target(void)
{
    ID3D11Texture2D *back = nullptr;
    if (!d3d_ok(g_d3d.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void **)&back),
                "getting the back buffer")) {
        return false;
    }
    HRESULT hr = g_d3d.device->CreateRenderTargetView(back, nullptr, &g_d3d.target);
    D3D11_TEXTURE2D_DESC desc = {};
    back->GetDesc(&desc);
    back->Release();
    g_d3d.target_width = (I32)desc.Width;
    g_d3d.target_height = (I32)desc.Height;
    return d3d_ok(hr, "making the render target view");
}

// The device and a swap chain of the given effect on the window.
bool d3d_create(DXGI_SWAP_EFFECT effect, UINT buffer_count)
{
    I32 width = 0;
    I32 height = 0;
    d3d_client_size(&width, &height);
    DXGI_SWAP_CHAIN_DESC sc = {};
    sc.BufferDesc.Width = (UINT)width;
    sc.BufferDesc.Height = (UINT)height;
    sc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sc.SampleDesc.Count = 1;
    sc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sc.BufferCount = buffer_count;
    sc.OutputWindow = g_d3d.window;
    sc.Windowed = TRUE;
    sc.SwapEffect = effect;
    HRESULT hr = g_gfx_d3d11_create(&sc, &g_d3d.swap_chain, &g_d3d.device, &g_d3d.context);
    if (FAILED(hr)) {
        // Said once while a lost device is tried again every frame.
        if (!g_d3d.lost_logged) {
            log_print("gfx_d3d11: no device at feature level 11_0 with swap effect %d: 0x%08lx\n",
                      (int)effect, (unsigned long)hr);
        }
        d3d_release(g_d3d.swap_chain);
        d3d_release(g_d3d.context);
        d3d_release(g_d3d.device);
        return false;
    }
    g_d3d.effect = effect;
    g_d3d.buffer_count = buffer_count;
    g_d3d.swap_flags = sc.Flags;
    return true;
}

// What every frame uses beside the slots: the render target, the uniform
// buffer, blend and rasterizer states.
bool d3d_make_device_objects(void)
{
    // The window platform handles Alt+Enter and full screen itself.
    IDXGIDevice *dxgi_device = nullptr;
    if (SUCCEEDED(g_d3d.device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi_device))) {
        IDXGIAdapter *adapter = nullptr;
        if (SUCCEEDED(dxgi_device->GetAdapter(&adapter))) {
            IDXGIFactory *factory = nullptr;
            if (SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory), (void **)&factory))) {
                factory->MakeWindowAssociation(g_d3d.window, DXGI_MWA_NO_ALT_ENTER);
                factory->Release();
            }
            adapter->Release();
        }
        dxgi_device->Release();
    }
    bool ok = d3d_make_target();

    D3D11_BUFFER_DESC uniforms = {};
    uniforms.ByteWidth = GFX_UNIFORM_BLOCK_SIZE;
    uniforms.Usage = D3D11_USAGE_DYNAMIC;
    uniforms.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    uniforms.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    ok = ok && d3d_ok(g_d3d.device->CreateBuffer(&uniforms, nullptr, &g_d3d.uniforms),
                      "making the uniform buffer");

    // As the OpenGL backend blends: colour by source alpha, alpha written as is.
    D3D11_BLEND_DESC blend = {};
    D3D11_RENDER_TARGET_BLEND_DESC *rt = &blend.RenderTarget[0];
    rt->BlendEnable = TRUE;
    rt->SrcBlend = D3D11_BLEND_SRC_ALPHA;
    rt->DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    rt->BlendOp = D3D11_BLEND_OP_ADD;
    rt->SrcBlendAlpha = D3D11_BLEND_ONE;
    rt->DestBlendAlpha = D3D11_BLEND_ZERO;
    rt->BlendOpAlpha = D3D11_BLEND_OP_ADD;
    rt->RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    ok = ok && d3d_ok(g_d3d.device->CreateBlendState(&blend, &g_d3d.blend_alpha), "making a blend state");
    rt->BlendEnable = FALSE;
    ok = ok && d3d_ok(g_d3d.device->CreateBlendState(&blend, &g_d3d.blend_none), "making a blend state");

    D3D11_RASTERIZER_DESC raster = {};
    raster.FillMode = D3D11_FILL_SOLID;
    raster.CullMode = D3D11_CULL_NONE;
    raster.DepthClipEnable = TRUE;
    ok = ok && d3d_ok(g_d3d.device->CreateRasterizerState(&raster, &g_d3d.raster),
                      "making the rasterizer state");
    return ok;
}

// ---- Slot objects on the current device -----------------------------------------------------

bool d3d_make_buffer_object(D3dBuffer *b)
{
    D3D11_BUFFER_DESC d = {};
    d.ByteWidth = (UINT)b->size;
    d.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    D3D11_SUBRESOURCE_DATA data = {};
    data.pSysMem = b->contents;
    bool stream = b->usage == GfxUsage_Stream;
    if (stream) {
        d.Usage = D3D11_USAGE_DYNAMIC;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    } else {
        d.Usage = D3D11_USAGE_IMMUTABLE;
    }
    return d3d_ok(g_d3d.device->CreateBuffer(&d, stream ? nullptr : &data, &b->buffer), "making a buffer");
}

bool d3d_make_image_object(D3dImage *image)
{
    D3D11_TEXTURE2D_DESC d = {};
    d.Width = (UINT)image->width;
    d.Height = (UINT)image->height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_R8_UNORM;
    d.SampleDesc.Count = 1;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    d.Usage = image->usage == GfxUsage_Immutable ? D3D11_USAGE_IMMUTABLE : D3D11_USAGE_DEFAULT;
    D3D11_SUBRESOURCE_DATA data = {};
    data.pSysMem = image->pixels;
    data.SysMemPitch = (UINT)image->width;
    // A dynamic image starts with its last pixels on a new device.
    if (!d3d_ok(g_d3d.device->CreateTexture2D(&d, image->pixels ? &data : nullptr, &image->texture),
                "making an image")) {
        return false;
    }
    if (!d3d_ok(g_d3d.device->CreateShaderResourceView(image->texture, nullptr, &image->view),
                "making an image's view")) {
        d3d_release(image->texture);
        return false;
    }
    return true;
}

bool d3d_make_sampler_object(D3dSampler *sampler)
{
    bool min_linear = sampler->min_filter == GfxFilter_Linear;
    bool mag_linear = sampler->mag_filter == GfxFilter_Linear;
    D3D11_SAMPLER_DESC d = {};
    d.Filter = min_linear ? (mag_linear ? D3D11_FILTER_MIN_MAG_MIP_LINEAR
                                        : D3D11_FILTER_MIN_LINEAR_MAG_MIP_POINT)
                          : (mag_linear ? D3D11_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT
                                        : D3D11_FILTER_MIN_MAG_MIP_POINT);
    d.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.ComparisonFunc = D3D11_COMPARISON_NEVER;
    d.MaxLOD = D3D11_FLOAT32_MAX;
    return d3d_ok(g_d3d.device->CreateSamplerState(&d, &sampler->state), "making a sampler");
}

bool d3d_make_shader_object(D3dShader *s)
{
    bool ok = d3d_ok(g_d3d.device->CreateVertexShader(s->vs_code->GetBufferPointer(),
                                                      s->vs_code->GetBufferSize(), nullptr, &s->vs),
                     "making a vertex shader") &&
              d3d_ok(g_d3d.device->CreatePixelShader(s->ps_code->GetBufferPointer(),
                                                     s->ps_code->GetBufferSize(), nullptr, &s->ps),
                     "making a pixel shader");
    if (!ok) {
        d3d_release(s->vs);
        d3d_release(s->ps);
    }
    return ok;
}

// Releases every object of the device, and the device itself; what the slots
// were made from stays.
void d3d_release_device(void)
{
    // Destruction is deferred until a flush; a new flip-model swap chain on
    // the same window fails while the old one still lives.
    if (g_d3d.context) {
        g_d3d.context->ClearState();
        g_d3d.context->Flush();
    }
    for (I32 i = 0; i < D3D_SLOT_COUNT; i += 1) {
        d3d_release(g_d3d.buffers[i].buffer);
        d3d_release(g_d3d.images[i].view);
        d3d_release(g_d3d.images[i].texture);
        d3d_release(g_d3d.samplers[i].state);
        D3dShader *s = &g_d3d.shaders[i];
        d3d_release(s->layout);
        d3d_release(s->vs);
        d3d_release(s->ps);
        s->layout_attr_count = 0;
    }
    d3d_release(g_d3d.raster);
    d3d_release(g_d3d.blend_none);
    d3d_release(g_d3d.blend_alpha);
    d3d_release(g_d3d.uniforms);
    d3d_release(g_d3d.target);
    d3d_release(g_d3d.swap_chain);
    d3d_release(g_d3d.context);
    d3d_release(g_d3d.device);
    g_d3d.target_width = 0;
    g_d3d.target_height = 0;
}

// A lost device is given up for a new one with a new swap chain, and every
// slot's object is made again on it. False (the device stays lost, tried
// again at the next frame) when the system has none to give yet.
bool d3d_recover(void)
{
    d3d_release_device();
    g_d3d.lost = 0;
    g_d3d.occluded = 0;
    bool ok = d3d_create(g_d3d.effect, g_d3d.buffer_count) && d3d_make_device_objects();
    for (I32 i = 0; ok && i < D3D_SLOT_COUNT; i += 1) {
        ok = (!g_d3d.buffers[i].used || d3d_make_buffer_object(&g_d3d.buffers[i])) &&
             (!g_d3d.images[i].used || d3d_make_image_object(&g_d3d.images[i])) &&
             (!g_d3d.samplers[i].used || d3d_make_sampler_object(&g_d3d.samplers[i])) &&
             (!g_d3d.shaders[i].used || d3d_make_shader_object(&g_d3d.shaders[i]));
    }
    if (!ok) {
        if (!g_d3d.lost_logged) {
            log_print("gfx_d3d11: the graphics device could not be made anew; trying again\n");
            g_d3d.lost_logged = 1;
        }
        d3d_release_device();
        g_d3d.lost = 1;
        return false;
    }
    log_print("gfx_d3d11: the graphics device was made anew\n");
    g_d3d.lost_logged = 0;
    return true;
}

// Whether drawing may go on: a lost device is made anew first.
bool d3d_ready(void)
{
    return !g_d3d.lost || d3d_recover();
}

void d3d_device_lost(HRESULT hr)
{
    HRESULT reason = g_d3d.device ? g_d3d.device->GetDeviceRemovedReason() : hr;
    log_print("gfx_d3d11: the graphics device was lost: 0x%08lx (reason 0x%08lx)\n",
              (unsigned long)hr, (unsigned long)reason);
    g_d3d.lost = 1;
    d3d_recover();
}

bool d3d_setup(const GfxDesc *desc)
{
    memset((void *)&g_d3d, 0, sizeof(g_d3d));
    g_d3d.window = (HWND)desc->native_window;
    if (!g_d3d.window) {
        log_print("gfx_d3d11: no window given\n");
        return false;
    }
    // Flip model (Windows 10), else the blit model every version has.
    if (!d3d_create(DXGI_SWAP_EFFECT_FLIP_DISCARD, 2) && !d3d_create(DXGI_SWAP_EFFECT_DISCARD, 1)) {
        return false;
    }
    if (!d3d_make_device_objects()) {
        d3d_release_device();
        return false;
    }
    return true;
}

void d3d_shutdown(void)
{
    // The front destroyed every resource; what is left is the device's own.
    d3d_release_device();
    memset((void *)&g_d3d, 0, sizeof(g_d3d));
}

// ---- Buffers ------------------------------------------------------------------------------

U32 d3d_make_buffer(const GfxBufferDesc *desc)
{
    U32 slot = d3d_free_slot(g_d3d.buffers);
    if (slot == 0) {
        return 0;
    }
    D3dBuffer *b = &g_d3d.buffers[slot - 1];
    memset((void *)b, 0, sizeof(*b));
    b->usage = desc->usage;
    b->size = desc->size;
    if (desc->usage != GfxUsage_Stream) {
        b->contents = d3d_copy(desc->data, desc->size);
        if (!b->contents) {
            log_print("gfx_d3d11: no memory for a buffer's contents\n");
            return 0;
        }
    }
    // While the device is lost the buffer is made with the new one.
    if (!g_d3d.lost && !d3d_make_buffer_object(b)) {
        free(b->contents);
        b->contents = nullptr;
        return 0;
    }
    b->used = 1;
    return slot;
}

void d3d_destroy_buffer(U32 native)
{
    D3dBuffer *b = &g_d3d.buffers[native - 1];
    d3d_release(b->buffer);
    free(b->contents);
    memset((void *)b, 0, sizeof(*b));
}

void d3d_write_buffer(U32 native, I64, I64 offset, const void *data, I64 size)
{
    ID3D11Buffer *buffer = g_d3d.buffers[native - 1].buffer;
    if (g_d3d.lost || !buffer) {
        return; // a stream buffer is written anew every frame
    }
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    // The frame's first append takes a fresh store; later ones promise not
    // to touch what the frame wrote before.
    D3D11_MAP how = offset == 0 ? D3D11_MAP_WRITE_DISCARD : D3D11_MAP_WRITE_NO_OVERWRITE;
    if (!d3d_ok(g_d3d.context->Map(buffer, 0, how, 0, &mapped), "mapping a buffer")) {
        return;
    }
    memcpy((U8 *)mapped.pData + offset, data, (size_t)size);
    g_d3d.context->Unmap(buffer, 0);
}

// ---- Images and samplers ------------------------------------------------------------------

U32 d3d_make_image(const GfxImageDesc *desc)
{
    U32 slot = d3d_free_slot(g_d3d.images);
    if (slot == 0) {
        return 0;
    }
    D3dImage *image = &g_d3d.images[slot - 1];
    memset((void *)image, 0, sizeof(*image));
    image->usage = desc->usage;
    image->width = desc->width;
    image->height = desc->height;
    if (desc->usage == GfxUsage_Immutable) {
        image->pixels = d3d_copy(desc->data, (I64)desc->width * desc->height);
        if (!image->pixels) {
            log_print("gfx_d3d11: no memory for an image's pixels\n");
            return 0;
        }
    }
    if (!g_d3d.lost && !d3d_make_image_object(image)) {
        free(image->pixels);
        image->pixels = nullptr;
        return 0;
    }
    image->used = 1;
    return slot;
}

void d3d_update_image(U32 native, I32 width, I32 height, const void *data)
{
    D3dImage *image = &g_d3d.images[native - 1];
    // The pixels are kept for a new device: the layers above upload an image
    // only when it changes.
    I64 size = (I64)width * height;
    if (!image->pixels) {
        image->pixels = (U8 *)malloc((size_t)size);
    }
    if (image->pixels) {
        memcpy(image->pixels, data, (size_t)size);
    }
    if (!g_d3d.lost && image->texture) {
        g_d3d.context->UpdateSubresource(image->texture, 0, nullptr, data, (UINT)width, 0);
    }
}

void d3d_destroy_image(U32 native)
{
    D3dImage *image = &g_d3d.images[native - 1];
    d3d_release(image->view);
    d3d_release(image->texture);
    free(image->pixels);
    memset((void *)image, 0, sizeof(*image));
}

U32 d3d_make_sampler(const GfxSamplerDesc *desc)
{
    U32 slot = d3d_free_slot(g_d3d.samplers);
    if (slot == 0) {
        return 0;
    }
    D3dSampler *sampler = &g_d3d.samplers[slot - 1];
    memset((void *)sampler, 0, sizeof(*sampler));
    sampler->min_filter = desc->min_filter;
    sampler->mag_filter = desc->mag_filter;
    if (!g_d3d.lost && !d3d_make_sampler_object(sampler)) {
        return 0;
    }
    sampler->used = 1;
    return slot;
}

void d3d_destroy_sampler(U32 native)
{
    D3dSampler *sampler = &g_d3d.samplers[native - 1];
    d3d_release(sampler->state);
    memset((void *)sampler, 0, sizeof(*sampler));
}

// ---- Shaders ------------------------------------------------------------------------------

// The compiled byte code, or null with the compiler's messages printed (its
// error text is not zero-terminated).
ID3DBlob *d3d_compile(const char *source, const char *target, const char *label)
{
    ID3DBlob *code = nullptr;
    ID3DBlob *errors = nullptr;
    HRESULT hr = D3DCompile(source, strlen(source), label, nullptr, nullptr, "main", target,
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    if (FAILED(hr) || !code) {
        S8 text = {};
        if (errors) {
            text = S8{(const U8 *)errors->GetBufferPointer(), (I64)errors->GetBufferSize()};
            while (text.count > 0 && (text.ptr[text.count - 1] == 0 || text.ptr[text.count - 1] == '\n')) {
                text.count -= 1;
            }
        }
        log_print("gfx_d3d11: compiling the %s stage of '%s' failed: 0x%08lx\n%v\n", target, label,
                  (unsigned long)hr, text);
        d3d_release(errors);
        d3d_release(code);
        return nullptr;
    }
    d3d_release(errors);
    return code;
}

U32 d3d_make_shader(const GfxShaderDesc *desc)
{
    const char *label = desc->label ? desc->label : "";
    U32 slot = d3d_free_slot(g_d3d.shaders);
    if (slot == 0 || !desc->vertex_source || !desc->fragment_source) {
        log_print("gfx_d3d11: cannot make the shader '%s'\n", label);
        return 0;
    }
    D3dShader *s = &g_d3d.shaders[slot - 1];
    memset((void *)s, 0, sizeof(*s));
    s->vs_code = d3d_compile(desc->vertex_source, "vs_4_0", label);
    s->ps_code = s->vs_code ? d3d_compile(desc->fragment_source, "ps_4_0", label) : nullptr;
    if (!s->vs_code || !s->ps_code || (!g_d3d.lost && !d3d_make_shader_object(s))) {
        d3d_release(s->vs_code);
        d3d_release(s->ps_code);
        return 0;
    }
    s->used = 1;
    return slot;
}

void d3d_destroy_shader(U32 native)
{
    D3dShader *s = &g_d3d.shaders[native - 1];
    d3d_release(s->layout);
    d3d_release(s->vs_code);
    d3d_release(s->ps_code);
    d3d_release(s->ps);
    d3d_release(s->vs);
    memset((void *)s, 0, sizeof(*s));
}

DXGI_FORMAT d3d_vertex_format(U8 format)
{
    switch (format) {
    case GfxVertexFormat_Float: return DXGI_FORMAT_R32_FLOAT;
    case GfxVertexFormat_Float2: return DXGI_FORMAT_R32G32_FLOAT;
    case GfxVertexFormat_Float4: return DXGI_FORMAT_R32G32B32A32_FLOAT;
    default: InvalidPath(); return DXGI_FORMAT_UNKNOWN;
    }
}

// The shader's input layout for this pipeline: attribute i is TEXCOORDi.
ID3D11InputLayout *d3d_input_layout(D3dShader *s, const GfxPipelineDesc *p)
{
    bool same = s->layout && s->layout_attr_count == p->attr_count &&
                memcmp(s->layout_attrs, p->attrs, sizeof(GfxVertexAttr) * (size_t)p->attr_count) == 0 &&
                memcmp(s->layout_buffers, p->layouts, sizeof(p->layouts)) == 0;
    if (same) {
        return s->layout;
    }
    d3d_release(s->layout);
    D3D11_INPUT_ELEMENT_DESC elements[GFX_MAX_VERTEX_ATTRS] = {};
    for (I32 i = 0; i < p->attr_count; i += 1) {
        const GfxVertexAttr *a = &p->attrs[i];
        bool per_instance = p->layouts[a->buffer_index].per_instance;
        elements[i].SemanticName = "TEXCOORD";
        elements[i].SemanticIndex = (UINT)i;
        elements[i].Format = d3d_vertex_format(a->format);
        elements[i].InputSlot = a->buffer_index;
        elements[i].AlignedByteOffset = (UINT)a->offset;
        elements[i].InputSlotClass = per_instance ? D3D11_INPUT_PER_INSTANCE_DATA
                                                  : D3D11_INPUT_PER_VERTEX_DATA;
        elements[i].InstanceDataStepRate = per_instance ? 1 : 0;
    }
    if (!d3d_ok(g_d3d.device->CreateInputLayout(elements, (UINT)p->attr_count,
                                                s->vs_code->GetBufferPointer(),
                                                s->vs_code->GetBufferSize(), &s->layout),
                "making an input layout")) {
        return nullptr;
    }
    memcpy(s->layout_attrs, p->attrs, sizeof(GfxVertexAttr) * (size_t)p->attr_count);
    memcpy(s->layout_buffers, p->layouts, sizeof(p->layouts));
    s->layout_attr_count = p->attr_count;
    return s->layout;
}

// ---- Drawing ------------------------------------------------------------------------------

// Drawing calls while the device is lost do nothing; the next pass or
// gfx_window_visible makes it anew.
void d3d_begin_pass(const GfxPassDesc *pass)
{
    if (!d3d_ready()) {
        return;
    }
    // The window was resized: the swap chain follows before drawing.
    if (pass->width != g_d3d.target_width || pass->height != g_d3d.target_height) {
        g_d3d.context->OMSetRenderTargets(0, nullptr, nullptr);
        d3d_release(g_d3d.target);
        HRESULT hr = g_d3d.swap_chain->ResizeBuffers(0, (UINT)pass->width, (UINT)pass->height,
                                                      DXGI_FORMAT_UNKNOWN, g_d3d.swap_flags);
        if (!d3d_ok(hr, "resizing the swap chain") && g_d3d.lost) {
            return;
        }
        d3d_make_target();
    }
    g_d3d.context->OMSetRenderTargets(1, &g_d3d.target, nullptr);
    D3D11_VIEWPORT viewport = {};
    viewport.Width = (FLOAT)pass->width;
    viewport.Height = (FLOAT)pass->height;
    viewport.MaxDepth = 1;
    g_d3d.context->RSSetViewports(1, &viewport);
    g_d3d.context->RSSetState(g_d3d.raster);
    if (g_d3d.target) {
        g_d3d.context->ClearRenderTargetView(g_d3d.target, pass->clear_color);
    }
}

void d3d_apply_pipeline(const GfxPipelineDesc *pipeline, U32 shader_native)
{
    if (g_d3d.lost) {
        return;
    }
    D3dShader *s = &g_d3d.shaders[shader_native - 1];
    g_d3d.pipeline = pipeline;
    g_d3d.context->IASetInputLayout(d3d_input_layout(s, pipeline));
    g_d3d.context->IASetPrimitiveTopology(pipeline->primitive == GfxPrimitive_TriangleStrip
                                              ? D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP
                                              : D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    g_d3d.context->VSSetShader(s->vs, nullptr, 0);
    g_d3d.context->PSSetShader(s->ps, nullptr, 0);
    g_d3d.context->VSSetConstantBuffers(0, 1, &g_d3d.uniforms);
    F32 factor[4] = {0, 0, 0, 0};
    g_d3d.context->OMSetBlendState(pipeline->alpha_blend ? g_d3d.blend_alpha : g_d3d.blend_none, factor,
                                   0xffffffffu);
}

void d3d_apply_bindings(const GfxPipelineDesc *pipeline, const U32 *buffers, const I64 *offsets,
                        U32 image, U32 sampler)
{
    if (g_d3d.lost) {
        return;
    }
    ID3D11Buffer *vbs[GFX_MAX_VERTEX_BUFFERS] = {};
    UINT strides[GFX_MAX_VERTEX_BUFFERS] = {};
    UINT vb_offsets[GFX_MAX_VERTEX_BUFFERS] = {};
    for (I32 i = 0; i < GFX_MAX_VERTEX_BUFFERS; i += 1) {
        if (buffers[i] != 0) {
            vbs[i] = g_d3d.buffers[buffers[i] - 1].buffer;
            strides[i] = (UINT)pipeline->layouts[i].stride;
            vb_offsets[i] = (UINT)offsets[i];
        }
    }
    g_d3d.context->IASetVertexBuffers(0, GFX_MAX_VERTEX_BUFFERS, vbs, strides, vb_offsets);
    g_d3d.context->PSSetShaderResources(0, 1, &g_d3d.images[image - 1].view);
    g_d3d.context->PSSetSamplers(0, 1, &g_d3d.samplers[sampler - 1].state);
}

void d3d_apply_uniforms(const void *data, I64 size)
{
    if (g_d3d.lost) {
        return;
    }
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    if (d3d_ok(g_d3d.context->Map(g_d3d.uniforms, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped),
               "mapping the uniforms")) {
        memcpy(mapped.pData, data, (size_t)size);
        g_d3d.context->Unmap(g_d3d.uniforms, 0);
    }
}

void d3d_draw(U8, I32 base_element, I32 element_count, I32 instance_count)
{
    if (g_d3d.lost) {
        return;
    }
    g_d3d.context->DrawInstanced((UINT)element_count, (UINT)instance_count, (UINT)base_element, 0);
}

void d3d_end_pass(void)
{
    g_d3d.pipeline = nullptr;
}

void d3d_commit(void)
{
    if (g_d3d.lost) {
        return;
    }
    // One vertical blank a frame paces the loop.
    HRESULT hr = g_gfx_d3d11_present(g_d3d.swap_chain, 1, 0);
    if (d3d_device_gone(hr)) {
        d3d_device_lost(hr);
        return;
    }
    g_d3d.occluded = hr == DXGI_STATUS_OCCLUDED;
    if (FAILED(hr)) {
        log_print("gfx_d3d11: presenting failed: 0x%08lx\n", (unsigned long)hr);
    }
}

bool d3d_read_pixels(I32 x, I32 y, I32 width, I32 height, U8 *rgba)
{
    if (g_d3d.lost) {
        return false;
    }
    ID3D11Texture2D *back = nullptr;
    if (!d3d_ok(g_d3d.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void **)&back),
                "getting the back buffer")) {
        return false;
    }
    D3D11_TEXTURE2D_DESC desc = {};
    back->GetDesc(&desc);
    if (x < 0 || y < 0 || (UINT)(x + width) > desc.Width || (UINT)(y + height) > desc.Height) {
        back->Release();
        return false;
    }
    D3D11_TEXTURE2D_DESC staging_desc = desc;
    staging_desc.Width = (UINT)width;
    staging_desc.Height = (UINT)height;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging_desc.MiscFlags = 0;
    ID3D11Texture2D *staging = nullptr;
    bool ok = d3d_ok(g_d3d.device->CreateTexture2D(&staging_desc, nullptr, &staging),
                     "making a staging texture");
    if (ok) {
        D3D11_BOX box = {(UINT)x, (UINT)y, 0, (UINT)(x + width), (UINT)(y + height), 1};
        g_d3d.context->CopySubresourceRegion(staging, 0, 0, 0, 0, back, 0, &box);
        D3D11_MAPPED_SUBRESOURCE mapped = {};
        ok = d3d_ok(g_d3d.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), "reading pixels");
        if (ok) {
            for (I32 row = 0; row < height; row += 1) {
                memcpy(rgba + (I64)row * width * 4, (const U8 *)mapped.pData + (I64)row * mapped.RowPitch,
                       (size_t)width * 4);
            }
            g_d3d.context->Unmap(staging, 0);
        }
    }
    d3d_release(staging);
    back->Release();
    return ok;
}

} // namespace

bool gfx_d3d11_window_visible(void)
{
    if (!d3d_ready()) {
        return false;
    }
    if (!g_d3d.occluded) {
        return true;
    }
    // Shows nothing; only asks whether a frame would be seen now.
    HRESULT hr = g_gfx_d3d11_present(g_d3d.swap_chain, 0, DXGI_PRESENT_TEST);
    if (d3d_device_gone(hr)) {
        d3d_device_lost(hr);
        return !g_d3d.lost;
    }
    g_d3d.occluded = hr == DXGI_STATUS_OCCLUDED;
    return !g_d3d.occluded;
}

const GfxBackendOps gfx_d3d11_backend = {
    d3d_setup,         d3d_shutdown,        d3d_make_buffer,     d3d_destroy_buffer,
    d3d_write_buffer,  d3d_make_image,      d3d_update_image,    d3d_destroy_image,
    d3d_make_sampler,  d3d_destroy_sampler, d3d_make_shader,     d3d_destroy_shader,
    d3d_begin_pass,    d3d_apply_pipeline,  d3d_apply_bindings,  d3d_apply_uniforms,
    d3d_draw,          d3d_end_pass,        d3d_commit,          d3d_read_pixels,
};
