// The draw and text layers on OpenGL 3.3 in a real window on a private Xvfb
// display (Mesa's software renderer): known shapes are drawn, the pixels are
// read back and checked at chosen points.
#include <gtest/gtest.h>

#include <vector>

#include "draw/draw.h"
#include "draw/gfx.h"
#include "draw/gl_leak_suppressions.h"
#include "draw/text.h"
#include "draw/xvfb_display.h"
#include "platform/app_platform.h"
#include "ui/ui.h"

namespace {

// Size of the area read back and probed. The window is made 40 larger each way, and gl_frame
// accepts any framebuffer at least this big.
const I32 W = 400;
const I32 H = 200;

struct Pixel {
    int r, g, b;
};

// Carries the scene into the app callbacks, which take no arguments, and the results back out to
// the test. The defaults count as failure, so a step that was never reached fails the assertions
// in render().
struct GlRun {
    bool gfx_ok = false;
    bool draw_ok = false;
    F32 dpi = 0;
    I32 fb_w = 0, fb_h = 0;
    void (*scene)(void) = nullptr;
    std::vector<U8> pixels; // W × H RGBA from the top-left
    bool read_ok = false;
};

GlRun g_run;

void gl_init(void)
{
    GfxDesc desc = {};
    desc.backend = GfxBackend_GL33;
    desc.gl_get_proc_address = app_gl_get_proc_address;
    g_run.gfx_ok = gfx_setup(&desc);
    // The draw layer needs a working GPU layer. The two flags also tell gl_cleanup what there is
    // to undo.
    if (g_run.gfx_ok) {
        g_run.draw_ok = draw_init();
    }
}

void gl_frame(void)
{
    g_run.dpi = app_dpi_scale();
    g_run.fb_w = app_width();
    g_run.fb_h = app_height();
    // With a framebuffer that is too small nothing is drawn and read_ok stays false, which
    // render() reports as a failure.
    if (g_run.draw_ok && g_run.fb_w >= W && g_run.fb_h >= H) {
        draw_begin_frame();
        g_run.scene();
        GfxPassDesc pass = {{1, 1, 1, 1}, g_run.fb_w, g_run.fb_h};
        gfx_begin_pass(&pass);
        // Runs after the scene and before the flush, so that glyphs the scene added to the atlas
        // are uploaded before the instances using them are drawn. It is also called for scenes
        // that never set up the text layer.
        text_upload_atlas();
        draw_flush((F32)g_run.fb_w, (F32)g_run.fb_h, 1);
        gfx_end_pass();
        g_run.pixels.assign((size_t)W * H * 4, 0);
        // Reads once the pass has ended but before the commit, while the frame just drawn is still
        // the current one.
        g_run.read_ok = gfx_read_pixels(0, 0, W, H, g_run.pixels.data());
        gfx_commit();
    }
    // Outside the condition on purpose: a frame that could not be drawn must also end the app
    // loop, or app_run would not return.
    app_request_quit();
}

void gl_cleanup(void)
{
    if (g_run.draw_ok) {
        draw_shutdown();
    }
    if (g_run.gfx_ok) {
        gfx_shutdown();
    }
}

Pixel at(int x, int y)
{
    // Rows are W pixels of 4 bytes, top row first: (20, 50) starts at byte (50 * 400 + 20) * 4 =
    // 80080. There is no bounds check, so x must stay below W and y below H.
    const U8 *p = &g_run.pixels[((size_t)y * W + (size_t)x) * 4];
    return Pixel{p[0], p[1], p[2]};
}

void expect_pixel(int x, int y, Pixel want, int tolerance, const char *what)
{
    Pixel got = at(x, y);
    EXPECT_NEAR(got.r, want.r, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(got.g, want.g, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(got.b, want.b, tolerance) << what << " at " << x << "," << y;
}

struct DrawGl : ::testing::Test {
    // One display serves the whole suite; each test opens its own window on it.
    static XvfbDisplay *display;

    static void SetUpTestSuite()
    {
        display = new XvfbDisplay();
        if (display->start()) {
            gl_keep_driver_loaded();
        }
    }

    static void TearDownTestSuite()
    {
        delete display;
        display = nullptr;
    }

    // Opens a window, draws the scene once and reads it back.
    void render(void (*scene)(void), void (*init)(void) = nullptr,
                void (*cleanup)(void) = nullptr)
    {
        // The skip, like the assertions below, returns from render() only. Every test therefore
        // has to check HasFatalFailure() and IsSkipped() before it touches the pixels.
        if (display->pid < 0) {
            GTEST_SKIP() << "no virtual display: " << display->error;
        }
        // Drops the pixels and flags of the previous test, which could otherwise pass for this
        // one's.
        g_run = GlRun{};
        g_run.scene = scene;
        // The callbacks are plain function pointers, so their lambdas cannot capture; statics are
        // reachable without it. They are assigned separately because a static initialiser would
        // run on the first call only.
        static void (*extra_init)(void);
        static void (*extra_cleanup)(void);
        extra_init = init;
        extra_cleanup = cleanup;
        AppDesc desc = {};
        desc.init_cb = [] {
            gl_init();
            if (extra_init && g_run.draw_ok) {
                extra_init();
            }
        };
        desc.frame_cb = gl_frame;
        desc.cleanup_cb = [] {
            // Mirrors the start-up: what extra_init set up goes first, while the draw and GPU
            // layers beneath it still exist.
            if (extra_cleanup && g_run.draw_ok) {
                extra_cleanup();
            }
            gl_cleanup();
        };
        desc.window_title = "draw test";
        desc.width = W + 40;
        desc.height = H + 40;
        // Without multisampling, the soft edges the tests look for must come from the draw layer
        // itself.
        desc.sample_count = 1;
        desc.swap_interval = 0;
        ASSERT_EQ(app_run(&desc), 0);
        ASSERT_TRUE(g_run.gfx_ok);
        ASSERT_TRUE(g_run.draw_ok);
        // Probe points are given in box units, which match framebuffer pixels only at scale 1.
        ASSERT_EQ(g_run.dpi, 1.0f);
        ASSERT_TRUE(g_run.read_ok);
    }
};

XvfbDisplay *DrawGl::display = nullptr;

const Pixel white = {255, 255, 255};
const Pixel red = {255, 0, 0};
const Pixel blue = {0, 0, 255};
const Pixel green = {0, 160, 0};

// A floating box at (x, y) relative to its parent.
UI_Box *scene_box(F32 x, F32 y, F32 w, F32 h, UI_Color background)
{
    UI_BoxSpec spec = {};
    spec.fixed_x = UI_Fixed{1, x};
    spec.fixed_y = UI_Fixed{1, y};
    spec.size.width = ui_size(UI_SizeKind_Fixed, w);
    spec.size.height = ui_size(UI_SizeKind_Fixed, h);
    spec.background = background;
    return ui_box_make(&spec);
}

// A box tree made, laid out and drawn as a frame does; `build` makes the
// boxes under a 400 × 200 root.
void box_tree_scene(void (*build)(void))
{
    // Static, so it outlives the call; it is initialised and released afresh for every scene.
    static UI_State ui;
    ui_state_init(&ui);
    ui_select_state(&ui);
    ui.measure_text = text_measure;
    ui_begin_frame();
    UI_BoxSpec root = {};
    root.size.width = ui_size(UI_SizeKind_Fixed, W);
    root.size.height = ui_size(UI_SizeKind_Fixed, H);
    // Boxes made by build() become children of this root for as long as it is the pushed parent.
    ui_push_parent(ui_box_make(&root));
    build();
    ui_pop_parent();
    ui_end_frame();
    // Has to come before the release below, as it walks the boxes of this state. The huge clip
    // leaves all cutting to the boxes' own flags.
    draw_box_tree(ui.root, 0, 0, 32000, 32000);
    ui_select_state(nullptr);
    ui_state_release(&ui);
}

void shapes_scene(void)
{
    box_tree_scene([] {
        // Its left edge runs through the centres of column 20's pixels.
        UI_Box *filled = scene_box(20.5f, 20, 100, 60, ui_rgba(1, 0, 0, 1));
        filled->corner_radius = 12;
        UI_Box *ring = scene_box(150, 20, 100, 60, ui_rgba(0, 0, 0, 0));
        ring->corner_radius = 10;
        ring->border_thickness = 4;
        ring->border_color = ui_rgba(0, 0, 1, 1);
        UI_Box *clip = scene_box(300, 20, 50, 50, ui_rgba(0, 0, 0, 0));
        clip->flags |= UI_BoxFlag_Clip;
        ui_push_parent(clip);
        // Relative to the clip box, this covers x 280 to 480 and y 0 to 200 in the window, but
        // only 300 to 350 by 20 to 70 may show. The probes at x 290, x 360 and y 80 lie inside
        // this box and outside the clip.
        scene_box(-20, -20, 200, 200, ui_rgba(0, 160.0f / 255.0f, 0, 1));
        ui_pop_parent();
    });
}

TEST_F(DrawGl, RoundedRectangleRingAndClippedRectangle)
{
    render(shapes_scene);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    // The expected values follow from the geometry. Pixel (20, 50) spans x 20 to 21 and the red
    // box starts at 20.5, so half red over white gives about 128 in green and blue. Pixel (22, 21)
    // has its centre about 14.5 from the corner's centre at (32.5, 32), beyond the radius of 12,
    // and stays white.
    struct Probe {
        const char *what;
        int x, y;
        Pixel want;
        int tolerance;
    } probes[] = {
        {"inside the filled rectangle", 70, 50, red, 2},
        {"outside everything", 10, 10, white, 2},
        {"cut off by the rounded corner", 22, 21, white, 10},
        {"on the anti-aliased left edge", 20, 50, {255, 128, 128}, 40},
        {"just inside the left edge", 22, 50, red, 2},
        {"on the ring", 152, 50, blue, 2},
        {"inside the ring", 200, 50, white, 2},
        {"ring's rounded corner", 151, 21, white, 10},
        {"clipped rectangle inside the clip", 325, 45, green, 2},
        {"clipped rectangle left of the clip", 290, 45, white, 2},
        {"clipped rectangle right of the clip", 360, 45, white, 2},
        {"clipped rectangle below the clip", 325, 80, white, 2},
    };
    for (const Probe &p : probes) {
        expect_pixel(p.x, p.y, p.want, p.tolerance, p.what);
    }
    // The edge really is a blend, not a hard step.
    Pixel edge = at(20, 50);
    EXPECT_GT(edge.g, 40);
    EXPECT_LT(edge.g, 220);
}

void text_init_for_test(void)
{
    text_init();
}

void text_scene(void)
{
    box_tree_scene([] {
        UI_Box *label = scene_box(20, 120, 300, 40, ui_rgba(0, 0, 0, 0));
        label->text = s8("Tarnwick 0123");
        label->text_color = ui_rgba(0, 0, 0, 1);
    });
}

TEST_F(DrawGl, TextPixelsAreDarkerThanTheBackground)
{
    // The text layer starts after draw_init and is shut down before draw_shutdown.
    render(text_scene, text_init_for_test, text_shutdown);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    int dark = 0;
    int darkest = 255;
    // Covers the upper part of the label, starting 2 pixels outside its left and top edges.
    for (int y = 118; y < 140; y += 1) {
        for (int x = 18; x < 200; x += 1) {
            Pixel p = at(x, y);
            EXPECT_EQ(p.r, p.b) << "black text stays grey at " << x << "," << y;
            darkest = p.r < darkest ? p.r : darkest;
            // Counts pixels darker than mid grey. Together with the darkest value this asks for
            // solid strokes, not a faint smear or a few stray dots.
            dark += p.r < 128 ? 1 : 0;
        }
    }
    EXPECT_LT(darkest, 60);
    EXPECT_GT(dark, 100);
    // Above the line and beyond its end the background is untouched.
    for (int x = 18; x < 200; x += 1) {
        expect_pixel(x, 110, white, 0, "above the text");
    }
    // The label box ends at x 320. Zero tolerance, as nothing but the clear colour belongs here.
    expect_pixel(390, 130, white, 0, "beyond the text");
}

void textured_without_atlas_scene(void)
{
    // Bypasses the box tree and fills an instance by hand, so that it can ask for a texture while
    // no atlas exists.
    DrawInstance *inst = draw_instance_push();
    const F32 dst[4] = {40, 40, 80, 80};
    const F32 src[4] = {0, 0, 1, 1};
    const F32 color[4] = {0, 0, 1, 1};
    memcpy(inst->inst_dst, dst, sizeof(dst));
    memcpy(inst->inst_src, src, sizeof(src));
    memcpy(inst->inst_color, color, sizeof(color));
    draw_clip_corners(inst->inst_clip);
    inst->inst_tex_weight = 1;
}

TEST_F(DrawGl, TexturedInstanceWithoutAtlasIsSolid)
{
    // No init is passed, so text_init never runs. Blue times a white texel is still blue, hence
    // the solid square.
    render(textured_without_atlas_scene);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    expect_pixel(60, 60, blue, 2, "white image bound");
    expect_pixel(42, 42, blue, 2, "white image bound near the corner");
}

} // namespace
