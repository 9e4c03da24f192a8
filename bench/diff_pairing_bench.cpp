// tnw diff's matching on builds of many jobs of one program with long,
// similar command lines, which pair by similarity in groups of 256: two
// builds that differ in one option, so no command line pairs whole. The two
// recordings are open and summarised beforehand; the comparison is timed.
#include <benchmark/benchmark.h>

#include "model/build_diff.h"
#include "model/crafted_builds.h"

namespace {

struct DiffInput {
    Capture texts[2];
    Capture c[2];
    BuildSummary s[2];
    Arena arena = {};
    DiffInput(U32 count, U32 filler)
    {
        arena_setup(&arena);
        for (int side = 0; side < 2; side += 1) {
            capture_init(&texts[side]);
            SyntheticBuild b;
            crafted_similar_commands(&b, &texts[side], count, 256, filler, 1 + side);
            crafted_capture(&c[side], &texts[side], b.events);
            build_summary_compute(&arena, &c[side], 0, &s[side]);
        }
    }
    ~DiffInput()
    {
        for (int side = 0; side < 2; side += 1) {
            capture_release(&c[side]);
            capture_release(&texts[side]);
        }
        arena_release(&arena);
    }
};

// Arguments: jobs per build, bytes of options their command lines share.
void BM_DiffSimilarCommands(benchmark::State &state)
{
    DiffInput input((U32)state.range(0), (U32)state.range(1));
    for (auto _ : state) {
        ArenaTemp temp = arena_temp_begin(&input.arena);
        BuildDiff d;
        build_diff_compute(&input.arena, &input.c[0], &input.s[0], &input.c[1], &input.s[1], &d);
        state.counters["matched"] = (double)d.matched;
        arena_temp_end(temp);
    }
}
BENCHMARK(BM_DiffSimilarCommands)
    ->Args({25600, 1000})
    ->Args({100000, 1000})
    ->Args({256, 200000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
