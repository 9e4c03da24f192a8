// The Direct3D 11 backend through stand-ins for the system's present and
// device creation: a device lost at present is made anew with every object
// behind the same handles (the next frame draws the same pixels with objects
// of the new device only), a device that cannot be made anew yet is tried
// again, and a covered window is not drawn into until a test present says it
// shows again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "draw/gfx.h"
#include "draw/gfx_d3d11_win32.h"
#include "windows/windows_fixture.h"

namespace {

// The window's client area, the pass and the read-back all use this size, so the sampled points
// (16, 32) and (48, 32) lie well inside the left and right halves.
const I32 kSide = 64;

// The stand-ins' script and what they saw.
struct SystemStandIn {
    // Counts successful creations only: setup makes it 1, each remade device adds one, and a
    // refused try leaves it as it was.
    int creates = 0;
    bool refuse_create = false;
    ID3D11Device *device = nullptr; // the last one made, not held
    HRESULT next_present = S_OK;    // for the next real present, then S_OK again
    bool covered = false;           // test presents answer "occluded"
    int presents = 0;               // real ones, that reached the system
    int test_presents = 0;
};

SystemStandIn g_system;

HRESULT stand_in_present(IDXGISwapChain *swap_chain, UINT sync_interval, UINT flags)
{
    // A test present is answered before the script is touched, so a result set in next_present
    // waits for the next real present.
    if (flags & DXGI_PRESENT_TEST) {
        g_system.test_presents += 1;
        EXPECT_EQ(sync_interval, 0u);
        return g_system.covered ? DXGI_STATUS_OCCLUDED : S_OK;
    }
    // Taken and cleared in one go, so a scripted result is used once and the present after it
    // reaches the system again.
    HRESULT scripted = g_system.next_present;
    g_system.next_present = S_OK;
    // Compared with S_OK rather than tested with FAILED, because DXGI_STATUS_OCCLUDED is a success
    // code and would otherwise slip through to the system.
    if (scripted != S_OK) {
        return scripted; // nothing reached the screen
    }
    g_system.presents += 1;
    return gfx_d3d11_present_system(swap_chain, sync_interval, flags);
}

HRESULT stand_in_create(const DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **swap_chain,
                        ID3D11Device **device, ID3D11DeviceContext **context)
{
    // A refusal writes none of the out parameters and does not change creates.
    if (g_system.refuse_create) {
        return DXGI_ERROR_DEVICE_REMOVED;
    }
    HRESULT hr = gfx_d3d11_create_system(desc, swap_chain, device, context);
    if (SUCCEEDED(hr)) {
        g_system.creates += 1;
        g_system.device = *device;
    }
    return hr;
}

// A quad per draw placed by the uniform block (offset, scale), coloured per
// instance and multiplied by the image's one channel.
const char kVertexShader[] = R"(
cbuffer params : register(b0) { float4 rect; };
struct VsIn { float2 corner : TEXCOORD0; float4 color : TEXCOORD1; };
struct VsOut { float4 color : COLOR0; float2 uv : TEXCOORD0; float4 position : SV_Position; };
VsOut main(VsIn i) {
    VsOut o;
    o.color = i.color;
    o.uv = i.corner;
    o.position = float4(rect.xy + i.corner * rect.zw, 0, 1);
    return o;
}
)";
// Only the red channel is sampled and it scales all three colours, so blue 1.0 through a texel of
// 128 comes out as (0, 0, 128). Alpha is fixed at 1.
const char kPixelShader[] = R"(
Texture2D<float4> tex : register(t0);
SamplerState smp : register(s0);
struct VsOut { float4 color : COLOR0; float2 uv : TEXCOORD0; float4 position : SV_Position; };
float4 main(VsOut i) : SV_Target { return float4(i.color.rgb * tex.Sample(smp, i.uv).r, 1); }
)";

struct Pixel {
    U8 r, g, b;
};

// The scene: the left half red through an immutable image of 255, the
// right half blue through a dynamic one of 128, on white.
struct Scene {
    // These handles are made once per test and never replaced by the tests, so a scene that still
    // draws after a device loss proves that the old handles lead to the new objects.
    GfxBuffer corners, colours;
    GfxImage fixed, dynamic;
    GfxSampler sampler;
    GfxShader shader;
    GfxPipeline pipeline;

    // The shader must be made before the pipeline, which takes its handle. The colour buffer and
    // the dynamic image start without data, so the first draw has to write the image.
    void make()
    {
        // Corners of a unit square in triangle strip order: (0,0), (1,0), (0,1), (1,1). The vertex
        // shader scales and moves them.
        const F32 corners_data[] = {0, 0, 1, 0, 0, 1, 1, 1};
        GfxBufferDesc b = {};
        b.size = sizeof(corners_data);
        b.data = corners_data;
        b.usage = GfxUsage_Immutable;
        corners = gfx_make_buffer(&b);
        b = {};
        // A draw appends two colours of 16 bytes, 32 in all, so the few draws of a test fit
        // easily.
        b.size = 1024;
        b.usage = GfxUsage_Stream;
        colours = gfx_make_buffer(&b);
        // This byte is handed over here and nowhere else, and it is gone when make() returns. The
        // left half can stay red on a new device only if the backend supplies the content again
        // itself.
        const U8 full = 255;
        GfxImageDesc i = {};
        i.width = 1;
        i.height = 1;
        i.data = &full;
        fixed = gfx_make_image(&i);
        i = {};
        i.width = 1;
        i.height = 1;
        i.usage = GfxUsage_Dynamic;
        dynamic = gfx_make_image(&i);
        GfxSamplerDesc s = {};
        sampler = gfx_make_sampler(&s);
        GfxShaderDesc sh = {};
        sh.vertex_source = kVertexShader;
        sh.fragment_source = kPixelShader;
        sh.attr_names[0] = "corner";
        sh.attr_names[1] = "color";
        sh.attr_count = 2;
        sh.uniform_name = "rect";
        sh.texture_name = "tex";
        shader = gfx_make_shader(&sh);
        GfxPipelineDesc p = {};
        p.shader = shader;
        // The first stride is one corner of two floats (8 bytes), the second one colour of four
        // floats (16 bytes). The colour advances per instance, so all four corners of a quad share
        // it.
        p.layouts[0] = {8, 0};
        p.layouts[1] = {16, 1};
        p.attrs[0] = {0, GfxVertexFormat_Float2, 0};
        p.attrs[1] = {1, GfxVertexFormat_Float4, 0};
        p.attr_count = 2;
        p.primitive = GfxPrimitive_TriangleStrip;
        pipeline = gfx_make_pipeline(&p);
    }

    // A zero id counts as not made. Only buffers and images are also asked whether they are alive;
    // for the others the id is the whole check.
    bool alive() const
    {
        return corners.id && colours.id && fixed.id && dynamic.id && sampler.id && shader.id &&
               pipeline.id && gfx_buffer_alive(corners) && gfx_buffer_alive(colours) &&
               gfx_image_alive(fixed) && gfx_image_alive(dynamic);
    }

    // Draws the scene and reads the centres of both halves back (false when
    // nothing could be read); the dynamic image is written when asked.
    bool draw(bool update_dynamic, Pixel *left, Pixel *right)
    {
        if (update_dynamic) {
            const U8 half = 128;
            gfx_update_image(dynamic, &half, 1);
        }
        const F32 red[4] = {1, 0, 0, 1};
        const F32 blue[4] = {0, 0, 1, 1};
        // Both colours are appended before the pass, and the returned offsets let each of the two
        // draws bind its own colour from the same buffer.
        I64 red_at = gfx_append_buffer(colours, red, sizeof(red));
        I64 blue_at = gfx_append_buffer(colours, blue, sizeof(blue));
        // Cleared to white, which neither half should be, so a quad that was not drawn shows up in
        // the samples.
        GfxPassDesc pass = {{1, 1, 1, 1}, kSide, kSide};
        gfx_begin_pass(&pass);
        gfx_apply_pipeline(pipeline);
        // Offset x, y, then scale x, y in clip space: corner (0,0) goes to (-1,-1) and corner
        // (1,1) to (0,1), the left half. The right rectangle starts at x = 0 instead.
        const F32 left_rect[4] = {-1, -1, 1, 2};
        const F32 right_rect[4] = {0, -1, 1, 2};
        GfxBindings bind = {};
        bind.vertex_buffers[0] = corners;
        bind.vertex_buffers[1] = colours;
        bind.vertex_buffer_offsets[1] = red_at;
        bind.image = fixed;
        bind.sampler = sampler;
        gfx_apply_bindings(&bind);
        gfx_apply_uniforms(left_rect, sizeof(left_rect));
        gfx_draw(0, 4, 1);
        // Only the colour offset and the image change; corners and sampler stay in the struct from
        // the first draw.
        bind.vertex_buffer_offsets[1] = blue_at;
        bind.image = dynamic;
        gfx_apply_bindings(&bind);
        gfx_apply_uniforms(right_rect, sizeof(right_rect));
        gfx_draw(0, 4, 1);
        gfx_end_pass();
        // Starts as zeros, so the samples have defined values even when nothing is read back.
        std::vector<U8> rgba((size_t)kSide * kSide * 4);
        // Read before any present: draw() does not commit, and the caller chooses what the
        // following gfx_commit meets.
        bool read = gfx_read_pixels(0, 0, kSide, kSide, rgba.data());
        auto at = [&](I32 x, I32 y) {
            // Rows of 64 pixels at 4 bytes each: (16, 32) is at byte (32 * 64 + 16) * 4 = 8256.
            const U8 *p = &rgba[((size_t)y * kSide + x) * 4];
            return Pixel{p[0], p[1], p[2]};
        };
        *left = at(kSide / 4, kSide / 2);
        *right = at(3 * kSide / 4, kSide / 2);
        return read;
    }
};

// Allows 2 steps per channel for rounding. The bytes are promoted to int before subtracting, so 0
// - 2 is -2 and does not wrap.
bool pixel_is(Pixel p, U8 r, U8 g, U8 b)
{
    return abs(p.r - r) <= 2 && abs(p.g - g) <= 2 && abs(p.b - b) <= 2;
}

::testing::AssertionResult draws_the_scene(bool read, Pixel left, Pixel right)
{
    if (!read) {
        return ::testing::AssertionFailure() << "the frame could not be read back";
    }
    if (!pixel_is(left, 255, 0, 0) || !pixel_is(right, 0, 0, 128)) {
        return ::testing::AssertionFailure()
               << "left (" << (int)left.r << ", " << (int)left.g << ", " << (int)left.b << "), right ("
               << (int)right.r << ", " << (int)right.g << ", " << (int)right.b
               << "); expected (255, 0, 0) and (0, 0, 128)";
    }
    return ::testing::AssertionSuccess();
}

// Counts the objects bound to the device's context after a draw that were
// made by another device; every kind the backend binds is looked at.
int objects_of_other_devices(ID3D11Device *device, int *looked_at)
{
    // This getter, the state getters below and GetDevice each add a reference to what they return,
    // so each result has to be released here, or the old device's objects would be kept alive by
    // the test.
    ID3D11DeviceContext *context = nullptr;
    device->GetImmediateContext(&context);
    std::vector<ID3D11DeviceChild *> bound;
    ID3D11Buffer *vbs[2] = {};
    UINT strides[2] = {};
    UINT offsets[2] = {};
    context->IAGetVertexBuffers(0, 2, vbs, strides, offsets);
    bound.insert(bound.end(), {vbs[0], vbs[1]});
    ID3D11InputLayout *layout = nullptr;
    context->IAGetInputLayout(&layout);
    ID3D11VertexShader *vs = nullptr;
    context->VSGetShader(&vs, nullptr, nullptr);
    ID3D11PixelShader *ps = nullptr;
    context->PSGetShader(&ps, nullptr, nullptr);
    ID3D11Buffer *uniforms = nullptr;
    context->VSGetConstantBuffers(0, 1, &uniforms);
    ID3D11ShaderResourceView *view = nullptr;
    context->PSGetShaderResources(0, 1, &view);
    ID3D11SamplerState *sampler = nullptr;
    context->PSGetSamplers(0, 1, &sampler);
    ID3D11BlendState *blend = nullptr;
    context->OMGetBlendState(&blend, nullptr, nullptr);
    ID3D11RasterizerState *raster = nullptr;
    context->RSGetState(&raster);
    ID3D11RenderTargetView *target = nullptr;
    context->OMGetRenderTargets(1, &target, nullptr);
    bound.insert(bound.end(), {layout, vs, ps, uniforms, view, sampler, blend, raster, target});
    int others = 0;
    *looked_at = 0;
    for (ID3D11DeviceChild *child : bound) {
        // A null slot is neither counted nor compared. The caller therefore also checks looked_at,
        // or a context with nothing bound would pass as having no foreign objects.
        if (!child) {
            continue; // a missing one shows in the pixels
        }
        *looked_at += 1;
        ID3D11Device *owner = nullptr;
        child->GetDevice(&owner);
        // Adds 1 when the owner is a different device; the pointers are only compared.
        others += owner != device;
        owner->Release();
        child->Release();
    }
    context->Release();
    return others;
}

struct GfxD3d11 : ::testing::Test {
    HWND window = nullptr;
    Scene scene = {};

    void SetUp() override
    {
        g_system = SystemStandIn{};
        g_gfx_d3d11_present = stand_in_present;
        g_gfx_d3d11_create = stand_in_create;
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TarnwickGfxTest";
        RegisterClassExW(&wc);
        // Grown by the frame and title bar, so that the client area, not the outer window, is 64
        // by 64.
        RECT outer = {0, 0, kSide, kSide};
        AdjustWindowRect(&outer, WS_OVERLAPPEDWINDOW, FALSE);
        window = CreateWindowExW(0, wc.lpszClassName, L"gfx test", WS_OVERLAPPEDWINDOW, 0, 0,
                                 outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs, which is
        // why it checks the window before destroying it.
        ASSERT_NE(window, nullptr);
        ShowWindow(window, SW_SHOWNORMAL);
        GfxDesc desc = {};
        desc.backend = GfxBackend_D3D11;
        desc.native_window = window;
        ASSERT_TRUE(gfx_setup(&desc));
        ASSERT_EQ(g_system.creates, 1);
        scene.make();
        ASSERT_TRUE(scene.alive());
    }

    void TearDown() override
    {
        // The backend goes first, while the window its swap chain presents to still exists. The
        // class can be unregistered only after the window is destroyed.
        gfx_shutdown();
        if (window) {
            DestroyWindow(window);
        }
        UnregisterClassW(L"TarnwickGfxTest", GetModuleHandleW(nullptr));
        g_gfx_d3d11_present = gfx_d3d11_present_system;
        g_gfx_d3d11_create = gfx_d3d11_create_system;
    }
};

TEST_F(GfxD3d11, ALostDeviceIsMadeAnewBehindTheSameHandles)
{
    Pixel left, right;
    ASSERT_TRUE(draws_the_scene(scene.draw(true, &left, &right), left, right));
    // The failure comes at the present after a good draw. The count of 2 right after gfx_commit
    // shows that the new device is made inside that call, not at the next frame.
    g_system.next_present = DXGI_ERROR_DEVICE_REMOVED;
    gfx_commit();
    EXPECT_EQ(g_system.creates, 2);
    EXPECT_TRUE(scene.alive());
    EXPECT_TRUE(gfx_window_visible());

    // The dynamic image is not written again: it keeps its last pixels.
    EXPECT_TRUE(draws_the_scene(scene.draw(false, &left, &right), left, right));
    int looked_at = 0;
    EXPECT_EQ(objects_of_other_devices(g_system.device, &looked_at), 0);
    // Two vertex buffers and nine other objects: nothing the scene needs was left unbound, so the
    // zero above covers them all.
    EXPECT_EQ(looked_at, 11);
    // The failed present was not counted, so one more here means that the new swap chain really
    // presents.
    int presents = g_system.presents;
    gfx_commit();
    EXPECT_EQ(g_system.presents, presents + 1);

    // The same again, with a reset instead of a removal.
    g_system.next_present = DXGI_ERROR_DEVICE_RESET;
    gfx_commit();
    EXPECT_EQ(g_system.creates, 3);
    EXPECT_TRUE(draws_the_scene(scene.draw(false, &left, &right), left, right));
    EXPECT_EQ(objects_of_other_devices(g_system.device, &looked_at), 0);
    gfx_commit();
}

TEST_F(GfxD3d11, ADeviceThatCannotBeMadeAnewYetIsTriedAgainEachFrame)
{
    Pixel left, right;
    ASSERT_TRUE(draws_the_scene(scene.draw(true, &left, &right), left, right));
    // Set before the present fails, so the attempt to make a new device is refused from the start.
    g_system.refuse_create = true;
    g_system.next_present = DXGI_ERROR_DEVICE_REMOVED;
    gfx_commit();
    EXPECT_FALSE(gfx_window_visible());
    EXPECT_FALSE(gfx_window_visible());
    // Refused tries are not counted, so this is still the device from setup.
    EXPECT_EQ(g_system.creates, 1);

    // Meanwhile resources come and go, and a frame drawn anyway does nothing.
    GfxBufferDesc spare_desc = {};
    spare_desc.size = 256;
    spare_desc.usage = GfxUsage_Stream;
    // Made and destroyed with no device: the handle must be valid at once, and the later rebuild
    // must cope with its being gone.
    GfxBuffer spare = gfx_make_buffer(&spare_desc);
    EXPECT_TRUE(gfx_buffer_alive(spare));
    gfx_destroy_buffer(spare);
    const U8 dim = 64;
    // Replaces the 128 from the first draw while there is no device to take it; the check for 64
    // below tells the two apart.
    gfx_update_image(scene.dynamic, &dim, 1);
    EXPECT_FALSE(scene.draw(false, &left, &right));
    int presents = g_system.presents;
    gfx_commit();
    // With no device the commit does not get as far as a present.
    EXPECT_EQ(g_system.presents, presents);

    g_system.refuse_create = false;
    // Asking for visibility is what makes the device here: creates goes from 1 to 2 with no commit
    // in between.
    EXPECT_TRUE(gfx_window_visible());
    EXPECT_EQ(g_system.creates, 2);
    // The update made while lost is what the new image holds.
    bool read = scene.draw(false, &left, &right);
    // Blue must be 64, not 128, while the left half still comes from the byte given in make().
    EXPECT_TRUE(read && pixel_is(left, 255, 0, 0) && pixel_is(right, 0, 0, 64))
        << (int)right.b;
    int looked_at = 0;
    EXPECT_EQ(objects_of_other_devices(g_system.device, &looked_at), 0);
    gfx_commit();
}

TEST_F(GfxD3d11, ACoveredWindowIsNotDrawnUntilATestPresentSaysItShows)
{
    Pixel left, right;
    EXPECT_TRUE(gfx_window_visible());
    EXPECT_EQ(g_system.test_presents, 0) << "a window not known to be covered is not asked about";
    ASSERT_TRUE(draws_the_scene(scene.draw(true, &left, &right), left, right));
    // Both are needed: next_present tells the backend at the commit that the window is covered,
    // and covered makes the test presents afterwards agree.
    g_system.covered = true;
    g_system.next_present = DXGI_STATUS_OCCLUDED;
    gfx_commit();

    int presents = g_system.presents;
    for (int frame = 1; frame <= 3; frame += 1) {
        EXPECT_FALSE(gfx_window_visible());
        EXPECT_EQ(g_system.test_presents, frame) << "each frame asks the system again";
    }
    EXPECT_EQ(g_system.presents, presents) << "nothing was presented while covered";

    g_system.covered = false;
    EXPECT_TRUE(gfx_window_visible());
    // Three refusals and the one that said the window shows.
    EXPECT_EQ(g_system.test_presents, 4);
    // Being covered is not a lost device: the same device draws the scene again.
    EXPECT_EQ(g_system.creates, 1);
    EXPECT_TRUE(draws_the_scene(scene.draw(false, &left, &right), left, right));
    gfx_commit();
    EXPECT_EQ(g_system.presents, presents + 1);
    EXPECT_TRUE(gfx_window_visible());
    // Still 4: once the window is known to show, asking costs no further test present.
    EXPECT_EQ(g_system.test_presents, 4);
}

} // namespace
