// Draws one fixed scene through the draw and text layers in a window of the
// system's platform and GPU backend (OpenGL on Linux, Direct3D 11 on
// Windows), reads the frame back and writes it as a binary PPM, so the two
// backends' pixels can be compared (tests/windows/compare_scene_render).
//   draw_scene_dump OUTPUT.ppm
// Exit code 0 when the file was written; 1 (with the reason) otherwise.
#include <stdio.h>

#include <vector>

#include "draw/draw.h"
#include "draw/gfx.h"
#include "draw/text.h"
#include "platform/app_platform.h"
#include "ui/ui.h"

#ifdef _WIN32
#include "os/os_win32.h"
#endif

namespace {

const I32 kWidth = 320;
const I32 kHeight = 200;

struct SceneRun {
    const char *output;
    bool ready;
    bool written;
};

SceneRun g_scene;

void scene_init(void)
{
    GfxDesc desc = {};
    desc.backend = GFX_WINDOW_BACKEND;
    desc.gl_get_proc_address = app_gl_get_proc_address;
    desc.native_window = app_native_window();
    if (!gfx_setup(&desc)) {
        return;
    }
    text_init();
    g_scene.ready = draw_init();
}

// Every kind of instance the window makes: filled, rounded, soft-edged,
// translucent, rings, clipped, and glyphs from the atlas.
void scene_draw(void)
{
    const F32 red[4] = {0.9f, 0.1f, 0.1f, 1};
    const F32 green[4] = {0.49f, 0.87f, 0.46f, 1};
    const F32 blue[4] = {0.2f, 0.4f, 0.9f, 0.6f};
    const F32 shadow[4] = {0, 0, 0, 0.12f};
    const F32 ink[4] = {0.15f, 0.15f, 0.15f, 1};
    const F32 yellow[4] = {1, 0.89f, 0.15f, 1};
    draw_rect(10, 10, 120, 40, 0, 0, red);
    draw_rect(20.5f, 60.25f, 100, 30, 8, 0, green);
    draw_rect(150, 14, 140, 50, 6, 12, shadow);
    draw_rect(150, 10, 140, 50, 6, 0, blue);
    draw_border(150, 70, 140, 40, 10, 3, ink);
    draw_border(10, 100, 60, 60, 30, 1, red);
    draw_push_clip(80, 120, 100, 30);
    draw_rect(60, 100, 200, 80, 12, 0, yellow);
    text_draw(s8("clipped Tarnwick text"), 60, 125, 400, 40, 0, 0, ink);
    draw_pop_clip();
    text_draw(s8("cc1 main.c  \xE2\x80\x94  42.5 ms"), 10, 170, 300, 30, 0, 0, ink);
}

void scene_frame(void)
{
    if (g_scene.ready && app_width() >= kWidth && app_height() >= kHeight) {
        text_check_scale(1);
        draw_begin_frame();
        scene_draw();
        GfxPassDesc pass = {{1, 1, 1, 1}, app_width(), app_height()};
        gfx_begin_pass(&pass);
        text_upload_atlas();
        draw_flush((F32)app_width(), (F32)app_height(), 1);
        gfx_end_pass();
        std::vector<U8> rgba((size_t)kWidth * kHeight * 4);
        if (gfx_read_pixels(0, 0, kWidth, kHeight, rgba.data())) {
            FILE *file = fopen(g_scene.output, "wb");
            if (file) {
                fprintf(file, "P6\n%d %d\n255\n", kWidth, kHeight);
                for (size_t i = 0; i < rgba.size(); i += 4) {
                    fwrite(&rgba[i], 1, 3, file);
                }
                g_scene.written = fclose(file) == 0;
            }
        }
        gfx_commit();
    }
    app_request_quit();
}

void scene_cleanup(void)
{
    if (g_scene.ready) {
        text_shutdown();
        draw_shutdown();
    }
    gfx_shutdown();
}

int scene_main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: draw_scene_dump OUTPUT.ppm\n");
        return 2;
    }
    g_scene.output = argv[1];
    AppDesc desc = {};
    desc.init_cb = scene_init;
    desc.frame_cb = scene_frame;
    desc.cleanup_cb = scene_cleanup;
    desc.window_title = "draw scene";
    desc.width = kWidth + 40;
    desc.height = kHeight + 40;
    desc.sample_count = 1;
    desc.swap_interval = 0;
    if (app_run(&desc) != 0 || !g_scene.ready || !g_scene.written) {
        fprintf(stderr, "draw_scene_dump: the scene was not %s\n", g_scene.ready ? "written" : "drawn");
        return 1;
    }
    return 0;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
{
    Arena arena = {};
    arena_setup(&arena);
    return scene_main(argc, os_args_utf8(&arena, argc, argv));
}
#else
int main(int argc, char **argv)
{
    return scene_main(argc, argv);
}
#endif
