// A frame of 100,000 instances: generating them (null GPU backend), and
// generating, uploading and drawing them with OpenGL in a window on a private
// Xvfb display (Mesa's software renderer does the GPU's work on the CPU, so
// that figure is an upper bound). The benchmarks run inside the window's init
// callback, where the GL context is current.
#include <benchmark/benchmark.h>

#include "draw/draw.h"
#include "draw/gfx.h"
#include "draw/gl_leak_suppressions.h"
#include "draw/xvfb_display.h"
#include "platform/app_platform.h"

namespace {

const I32 instance_count = 100000;
const F32 window_w = 1200;
const F32 window_h = 700;

// Small rectangles spread over the window, all visible: none is culled.
void generate_frame(void)
{
    const F32 color[4] = {0.3f, 0.5f, 0.7f, 1};
    U32 seed = 12345;
    draw_begin_frame();
    draw_push_clip(0, 0, window_w, window_h);
    for (I32 i = 0; i < instance_count; i += 1) {
        seed = seed * 1664525u + 1013904223u;
        F32 x = (F32)(seed >> 8 & 1023);
        F32 y = (F32)(seed >> 20 & 511);
        draw_rect(x, y, 12, 8, 3, 0, color);
    }
    draw_pop_clip();
}

void flush_frame(I32 fb_w, I32 fb_h)
{
    GfxPassDesc pass = {{1, 1, 1, 1}, fb_w, fb_h};
    gfx_begin_pass(&pass);
    draw_flush(window_w, window_h, 1);
    gfx_end_pass();
}

bool setup(GfxBackend backend)
{
    GfxDesc desc = {};
    desc.backend = backend;
    desc.gl_get_proc_address = app_gl_get_proc_address;
    if (!gfx_setup(&desc)) {
        return false;
    }
    if (!draw_init()) {
        gfx_shutdown();
        return false;
    }
    return true;
}

void teardown(void)
{
    draw_shutdown();
    gfx_shutdown();
}

void BM_draw_generate_100k(benchmark::State &state)
{
    if (!setup(GfxBackend_Null)) {
        state.SkipWithError("null backend failed");
        return;
    }
    for (auto _ : state) {
        generate_frame();
        benchmark::DoNotOptimize(g_draw.last_chunk);
    }
    state.counters["instances"] = (double)draw_instance_count();
    state.SetItemsProcessed(state.iterations() * instance_count);
    teardown();
}
BENCHMARK(BM_draw_generate_100k)->Unit(benchmark::kMillisecond);

void BM_draw_generate_and_flush_null_100k(benchmark::State &state)
{
    if (!setup(GfxBackend_Null)) {
        state.SkipWithError("null backend failed");
        return;
    }
    for (auto _ : state) {
        generate_frame();
        flush_frame(1200, 700);
        gfx_commit();
    }
    state.SetItemsProcessed(state.iterations() * instance_count);
    teardown();
}
BENCHMARK(BM_draw_generate_and_flush_null_100k)->Unit(benchmark::kMillisecond);

bool g_window_open = false;

// Generation, the upload of 100,000 instances (9.6 MB) and the draw call; a
// one-pixel read-back ends each frame so the software renderer cannot queue
// frames up.
void BM_draw_generate_upload_draw_gl_100k(benchmark::State &state)
{
    if (!g_window_open || !setup(GfxBackend_GL33)) {
        state.SkipWithError("no OpenGL window (no virtual display)");
        return;
    }
    U8 pixel[4];
    for (auto _ : state) {
        generate_frame();
        flush_frame(app_width(), app_height());
        gfx_read_pixels(0, 0, 1, 1, pixel);
        gfx_commit();
    }
    state.SetItemsProcessed(state.iterations() * instance_count);
    teardown();
}
BENCHMARK(BM_draw_generate_upload_draw_gl_100k)->Unit(benchmark::kMillisecond);

// Only the upload: the instances are generated once, then appended each frame.
void BM_draw_upload_gl_100k(benchmark::State &state)
{
    if (!g_window_open || !setup(GfxBackend_GL33)) {
        state.SkipWithError("no OpenGL window (no virtual display)");
        return;
    }
    generate_frame();
    GfxBufferDesc desc = {};
    desc.size = (I64)instance_count * 2 * (I64)sizeof(DrawInstance);
    desc.usage = GfxUsage_Stream;
    GfxBuffer buffer = gfx_make_buffer(&desc);
    U8 pixel[4];
    for (auto _ : state) {
        for (DrawChunk *c = g_draw.first_chunk; c; c = c->next) {
            I64 n = c == g_draw.last_chunk ? (instance_count - 1) % DRAW_CHUNK_INSTANCES + 1
                                           : DRAW_CHUNK_INSTANCES;
            gfx_append_buffer(buffer, c->instances, n * (I64)sizeof(DrawInstance));
        }
        gfx_read_pixels(0, 0, 1, 1, pixel);
        gfx_commit();
    }
    gfx_destroy_buffer(buffer);
    teardown();
}
BENCHMARK(BM_draw_upload_gl_100k)->Unit(benchmark::kMillisecond);

int g_argc;
char **g_argv;

void run_benchmarks(void)
{
    benchmark::Initialize(&g_argc, g_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    g_argc = argc;
    g_argv = argv;
    XvfbDisplay display;
    if (!display.start()) {
        fprintf(stderr, "draw_bench: no virtual display (%s); OpenGL benchmarks skipped\n",
                display.error);
        run_benchmarks();
        return 0;
    }
    gl_keep_driver_loaded();
    AppDesc desc = {};
    desc.init_cb = [] {
        g_window_open = true;
        run_benchmarks();
        app_request_quit();
    };
    desc.window_title = "draw bench";
    desc.width = 1200;
    desc.height = 700;
    desc.sample_count = 1;
    desc.swap_interval = 0;
    if (app_run(&desc) != 0) {
        run_benchmarks();
    }
    return 0;
}
