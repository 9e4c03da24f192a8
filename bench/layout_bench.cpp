// The row layout of process trees of unusual shapes, as opening a
// recording lays them out: thousands of children of one process alive at
// once, and a chain of processes a million deep.
#include <benchmark/benchmark.h>

#include "model/crafted_builds.h"

namespace {

enum Shape {
    Shape_OverlappingSiblings,
    Shape_Chain,
};

struct Crafted {
    Capture texts;
    SyntheticBuild build;
    Crafted(Shape shape, U32 count)
    {
        capture_init(&texts);
        if (shape == Shape_Chain) {
            crafted_chain(&build, &texts, count);
        } else {
            crafted_overlapping_siblings(&build, &texts, count);
        }
    }
    ~Crafted() { capture_release(&texts); }
};

// The first layout of the whole tree, after every event was ingested.
void BM_LayoutFirst(benchmark::State &state, Shape shape)
{
    Crafted crafted(shape, (U32)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Capture c;
        capture_init(&c);
        I32 n = string_set_count(&crafted.texts.strings);
        for (I32 i = 0; i < n; i += 1) {
            string_set_intern(&c.strings, &c.arena, string_set_get(&crafted.texts.strings, i));
        }
        for (const CaptureEvent &e : crafted.build.events) {
            capture_ingest(&c, &e);
        }
        state.ResumeTiming();
        capture_layout(&c);
        state.PauseTiming();
        state.counters["rows"] = c.row_count;
        capture_release(&c);
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_LayoutFirst, overlapping_siblings, Shape_OverlappingSiblings)
    ->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LayoutFirst, chain, Shape_Chain)
    ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a file of the shape: reading, ingesting and laying out.
void BM_OpenCrafted(benchmark::State &state, Shape shape)
{
    Crafted crafted(shape, (U32)state.range(0));
    std::string path = "/tmp/tnw-layout-bench-" + std::to_string(getpid()) + ".tnw";
    S8 p = S8{(const U8 *)path.data(), (I64)path.size()};
    if (crafted_write(p, &crafted.texts, crafted.build.events) != 0) {
        state.SkipWithError("couldn't write the recording");
        return;
    }
    for (auto _ : state) {
        Capture c;
        if (recording_read(p, &c) != 0) {
            state.SkipWithError("couldn't read the recording");
            break;
        }
        state.PauseTiming();
        state.counters["processes"] = (double)c.process_count;
        capture_release(&c);
        state.ResumeTiming();
    }
    unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_OpenCrafted, overlapping_siblings, Shape_OverlappingSiblings)
    ->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenCrafted, chain, Shape_Chain)
    ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
