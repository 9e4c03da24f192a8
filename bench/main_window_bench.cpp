// One whole main-window frame (UI build, layout and the draw layer's
// instances, with the real text layer on the GPU layer's null backend) over a
// synthetic build of 100,000 processes: fitted to the whole recording, at a
// deep zoom in its middle, and while the recording grows by 1,000 events per
// frame.
#include <benchmark/benchmark.h>

#include "app/main_window.h"
#include "app/timeline.h"
#include "draw/draw.h"
#include "draw/gfx.h"
#include "draw/text.h"
#include "model/synthetic_build.h"
#include "ui/ui_fixture.h"

namespace {

const F32 g_width = 1600;
const F32 g_height = 1000;

struct Scene {
    GameState *state;
    UiHarness ui;
    SyntheticBuild build;
    U64 next_event = 0;

    // The chain shape: each process the child of the one before, all
    // running, as a build that nests ever deeper would record it.
    explicit Scene(U64 chain_depth = 0)
    {
        GfxDesc gfx = {};
        gfx.backend = GfxBackend_Null;
        gfx_setup(&gfx);
        draw_init();
        text_init();
        ui.ui.measure_text = text_measure;
        state = game_state_create();
        state->capture.platform = Platform_Linux;
        state->files_panel_width = 400;
        state->timing_panel_width = 400;
        rustc_timing_loader_start(&state->timing_loader);
        if (chain_depth > 0) {
            U32 sh = (U32)string_set_intern(&state->capture.strings, &state->capture.arena, s8("/bin/sh")) + 1;
            for (U64 pid = 1; pid <= chain_depth; pid += 1) {
                CaptureEvent e = {};
                e.type = CaptureEventType_Spawn;
                e.pid = pid;
                e.time = build.clock + 1000 * (I64)pid;
                e.spawn.parent_pid = pid - 1;
                e.spawn.executable = sh;
                build.events.push_back(e);
            }
            return;
        }
        // Jobs make about four processes from about 35 events each: 100,000 processes.
        synthetic_build_generate(&build, &state->capture, 880000);
    }
    ~Scene()
    {
        rustc_timing_loader_stop(&state->timing_loader);
        game_state_destroy(state);
        text_shutdown();
        draw_shutdown();
        gfx_shutdown();
    }
    void ingest(U64 count)
    {
        for (U64 end = next_event + count; next_event < end && next_event < build.events.size();
             next_event += 1) {
            capture_ingest(&state->capture, &build.events[next_event]);
        }
        capture_layout(&state->capture);
    }
    void frame()
    {
        draw_begin_frame();
        main_window_frame(state, ui_vec2(g_width, g_height));
    }
};

I64 count_boxes(UI_Box *b)
{
    I64 n = 0;
    for (; !ui_box_is_nil(b); b = b->next) {
        n += 1 + count_boxes(b->first);
    }
    return n;
}

void report(benchmark::State &st, Scene &s)
{
    st.counters["boxes"] = (double)count_boxes(s.ui.ui.root);
    st.counters["instances"] = (double)draw_instance_count();
    st.counters["processes"] = (double)s.state->capture.process_count;
    st.counters["rows"] = (double)s.state->capture.row_count;
}

void BM_FrameFitAll(benchmark::State &st)
{
    Scene s;
    s.ingest(s.build.events.size());
    timeline_fit_all(s.state, g_width);
    s.frame();
    for (auto _ : st) {
        s.frame();
    }
    report(st, s);
}
BENCHMARK(BM_FrameFitAll)->Unit(benchmark::kMillisecond);

// The same with the critical path highlighted (its steps outlined, the rest
// faded, the steps listed in the details strip) and the parallelism strip.
void BM_FrameFitAllHighlighted(benchmark::State &st)
{
    Scene s;
    s.ingest(s.build.events.size());
    s.state->build_view.show_path = 1;
    s.state->details_height = 200;
    timeline_fit_all(s.state, g_width);
    s.frame(); // derives the path and the profile once
    for (auto _ : st) {
        s.frame();
    }
    report(st, s);
    st.counters["path_steps"] = (double)s.state->build_view.path.count;
}
BENCHMARK(BM_FrameFitAllHighlighted)->Unit(benchmark::kMillisecond);

void BM_FrameDeepZoom(benchmark::State &st)
{
    Scene s;
    s.ingest(s.build.events.size());
    // About 20 milliseconds of the build across the window, in its middle.
    Capture *c = &s.state->capture;
    I64 origin = capture_origin(c);
    I64 middle = origin + (c->latest_end - origin) / 2;
    timeline_fit(s.state, middle, middle + 20000000, g_width);
    s.frame();
    for (auto _ : st) {
        s.frame();
    }
    report(st, s);
}
BENCHMARK(BM_FrameDeepZoom)->Unit(benchmark::kMillisecond);

void BM_FrameWhileGrowing(benchmark::State &st)
{
    Scene s;
    s.ingest(s.build.events.size() / 2);
    s.state->build_view.show_path = st.range(0) != 0;
    // A recording runs: the build's path and parallelism follow it now and then.
    g_recording = true;
    for (auto _ : st) {
        st.PauseTiming();
        if (s.next_event + 1000 > s.build.events.size()) {
            st.SkipWithError("recording ran out of events");
            break;
        }
        st.ResumeTiming();
        s.ingest(1000);
        timeline_follow(s.state, s.build.events[s.next_event - 1].time, g_width);
        s.frame();
    }
    g_recording = false;
    report(st, s);
}
BENCHMARK(BM_FrameWhileGrowing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

// A chain 100,000 processes deep, all running, fitted to the whole recording.
void BM_FrameDeepChain(benchmark::State &st)
{
    Scene s(100000);
    s.ingest(s.build.events.size());
    timeline_fit_all(s.state, g_width);
    s.frame();
    for (auto _ : st) {
        s.frame();
    }
    report(st, s);
}
BENCHMARK(BM_FrameDeepChain)->Unit(benchmark::kMillisecond);

// The chain recorded live: 1,000 more processes, each below the last, and a
// layout every frame, from 50,000 deep to 100,000.
void BM_FrameWhileGrowingDeepChain(benchmark::State &st)
{
    Scene s(100000);
    s.ingest(s.build.events.size() / 2);
    for (auto _ : st) {
        st.PauseTiming();
        if (s.next_event + 1000 > s.build.events.size()) {
            st.SkipWithError("recording ran out of events");
            break;
        }
        st.ResumeTiming();
        s.ingest(1000);
        timeline_fit_all(s.state, g_width);
        s.frame();
    }
    report(st, s);
}
BENCHMARK(BM_FrameWhileGrowingDeepChain)->Unit(benchmark::kMillisecond)->Iterations(50);

// The tallest scroll content in the tree: the files panel's rows.
UI_Box *tallest_content(UI_Box *b)
{
    UI_Box *best = nullptr;
    for (; !ui_box_is_nil(b); b = b->next) {
        UI_Box *inner = tallest_content(b->first);
        if (inner && (!best || inner->content_size.y > best->content_size.y)) best = inner;
        if (!best || b->content_size.y > best->content_size.y) best = b;
    }
    return best;
}

// A compile that read 800 headers, selected among the 100,000 processes, its
// files panel scrolled by the wheel a notch a frame.
void BM_FrameFilesPanelScroll(benchmark::State &st)
{
    Scene s;
    s.ingest(s.build.events.size());
    Capture *c = &s.state->capture;
    SyntheticTexts texts = {c};
    U64 pid = s.build.next_pid;
    I64 t = s.build.clock;
    synthetic_fork(&s.build, pid, s.build.events[0].pid, t);
    synthetic_exec(&s.build, &texts, pid, t, "/usr/lib/gcc/x86_64-linux-gnu/12/cc1",
                   {"cc1", "-quiet", "src/big.c"});
    for (int i = 0; i < 800; i += 1) {
        synthetic_file(&s.build, &texts, pid, t += 1000,
                       "/usr/include/project/module" + std::to_string(i % 40) + "/header" + std::to_string(i) + ".h",
                       false);
    }
    synthetic_file(&s.build, &texts, pid, t += 1000, "/tmp/ccXYZ.s", true);
    s.ingest(s.build.events.size());
    Process **selected = (Process **)hm_get_u64(&c->pid_to_process, pid);
    if (!selected) {
        st.SkipWithError("the compile is not in the recording");
        return;
    }
    s.state->selected_process = *selected;
    s.state->details_height = 400;
    timeline_fit_all(s.state, g_width);
    s.frame();
    s.frame();
    ui_push_event(g_width - 200, g_height - 150, 0);
    F32 first = 0;
    for (auto _ : st) {
        ui_push_wheel(0, -4);
        s.frame();
        st.PauseTiming();
        UI_Box *content = tallest_content(s.ui.ui.root);
        if (first == 0) first = content->view_offset.y;
        st.counters["scrolled_px"] = content->view_offset.y - first;
        st.counters["rows_extent_px"] = content->content_size.y;
        st.ResumeTiming();
    }
    report(st, s);
}
BENCHMARK(BM_FrameFilesPanelScroll)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
