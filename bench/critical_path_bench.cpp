// The critical path of builds where thousands of processes read and write
// one file: make's archive-member rules, each `ar r lib.a f<i>.o`. The
// summary `tnw summary` prints is timed as a whole, the path alone beside it.
#include <benchmark/benchmark.h>

#include "model/build_summary.h"
#include "model/crafted_builds.h"

namespace {

struct ArchiveBuild {
    Capture texts;
    Capture c;
    explicit ArchiveBuild(U32 steps)
    {
        capture_init(&texts);
        SyntheticBuild b;
        crafted_archive_steps(&b, &texts, steps);
        crafted_capture(&c, &texts, b.events);
    }
    ~ArchiveBuild()
    {
        capture_release(&c);
        capture_release(&texts);
    }
};

void BM_CriticalPathArchiveSteps(benchmark::State &state)
{
    ArchiveBuild build((U32)state.range(0));
    Arena arena = {};
    arena_setup(&arena);
    U64 n = 0;
    Process **all = build_subtree(&arena, &build.c, build.c.first_root, &n);
    U32 steps = 0;
    for (auto _ : state) {
        ArenaTemp temp = arena_temp_begin(&arena);
        CriticalPath path = critical_path_compute(&arena, &build.c, build.c.first_root, all, n);
        steps = path.count;
        arena_temp_end(temp);
    }
    state.counters["steps"] = steps;
    arena_release(&arena);
}
BENCHMARK(BM_CriticalPathArchiveSteps)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SummaryArchiveSteps(benchmark::State &state)
{
    ArchiveBuild build((U32)state.range(0));
    for (auto _ : state) {
        Arena arena = {};
        arena_setup(&arena);
        BuildSummary summary;
        if (!build_summary_compute(&arena, &build.c, 0, &summary)) {
            state.SkipWithError("no build");
            break;
        }
        S8List text = {};
        build_summary_text(&text, &arena, &build.c, &summary);
        benchmark::DoNotOptimize(text.total_size);
        state.counters["steps"] = summary.critical_count;
        arena_release(&arena);
    }
}
BENCHMARK(BM_SummaryArchiveSteps)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
