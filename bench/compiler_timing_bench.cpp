// The timing analysis end to end (file reading included) on a large real
// profile: the machine's rustc compiles a generated crate of 10,000 small
// functions, which gives over a million raw events. Reported as raw events
// per second, for the pass the analysis picks (the fast one, since rustc
// writes its events in end order) and for the general pass beside it.
//
// TNW_BENCH_PROFILE=<file> analyses that file instead of generating one.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include "compiler_timing/profile_fixture.h"
#include "os/os.h"

namespace {

// Both benchmarks run one shared body and differ only in how it calls the analysis. The input
// comes from a function-local static filled on first use, before the timed loop, so one rustc run
// serves the whole process. A setup failure is kept as text, and a benchmark that finds it skips
// itself. Results go into one arena that is cleared after each successful iteration.
const int function_count = 10000;

struct BenchProfile {
    std::string path;
    std::string error;
    double events = 0;
    fixture::TempDir *dir = nullptr;
};

std::string generated_crate()
{
    std::string s;
    for (int i = 0; i < function_count; i += 1) {
        std::string n = std::to_string(i);
        // The arithmetic cannot overflow in any build mode: the multiplication wraps, y grows only
        // when even and shrinks only when odd. For i = 0 and x = 0, y starts as 0 and f0 returns
        // 1.
        s += "pub fn f" + n + "(x: u64) -> u64 { let mut y = x.wrapping_mul(" + std::to_string(i + 1) +
             ") ^ (x >> 3); if y % 2 == 0 { y += 1; } else { y -= 1; } y }\n";
    }
    s += "fn main() {\n    let mut t = 0u64;\n";
    for (int i = 0; i < function_count; i += 1) {
        // Each call takes the running total, which is printed at the end, so every generated
        // function is used.
        s += "    t = t.wrapping_add(f" + std::to_string(i) + "(t));\n";
    }
    return s + "    println!(\"{}\", t);\n}\n";
}

BenchProfile &bench_profile()
{
    static BenchProfile *p = [] {
        BenchProfile *p = new BenchProfile;
        if (const char *given = getenv("TNW_BENCH_PROFILE")) {
            p->path = given;
        } else {
            std::string rustc = profile::find_rustc();
            if (rustc.empty()) {
                p->error = "rustc not found on PATH or in $HOME/.cargo/bin";
                return p;
            }
            p->dir = new fixture::TempDir;
            fprintf(stderr, "compiling a crate of %d functions with self-profiling...\n", function_count);
            p->path = profile::rustc_profile(rustc, p->dir->path, generated_crate(), "");
            if (p->path.empty()) {
                p->error = "rustc failed";
                return p;
            }
        }
        Arena arena = {};
        arena_setup(&arena);
        S8 file = os_read_file(&arena, profile::s8_of(p->path));
        MMStreams streams;
        if (mm_read_container(&arena, file, &streams) != 0) {
            p->error = "not a profile: " + p->path;
        } else {
            // The first 8 bytes of the stream are left out of the count, and the division comes
            // before the cast to double.
            p->events = (double)((streams.events.count - 8) / MM_RAW_EVENT_SIZE);
            fprintf(stderr, "%s: %.0f raw events, %.1f MB\n", p->path.c_str(), p->events,
                    (double)file.count / 1e6);
        }
        arena_release(&arena);
        return p;
    }();
    return *p;
}

void analyse(benchmark::State &state, bool general)
{
    BenchProfile &p = bench_profile();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    Arena arena = {};
    arena_setup(&arena);
    S8 path = profile::s8_of(p.path);
    bool took_general = false;
    for (auto _ : state) {
        RustcTiming timing;
        I32 code;
        if (general) {
            // This branch reads the file itself, inside the timed loop, because the call that
            // accepts the flag takes bytes instead of a path. The bytes live in scratch memory and
            // the results in `arena`.
            Arena *result_arena = &arena;
            ArenaTemp scratch = scratch_begin(&result_arena, 1);
            S8 file = os_read_file(scratch.arena, path);
            code = rustc_timing_analyze_bytes(&arena, file, &timing, RustcTimingFlag_GeneralPass);
            scratch_end(scratch);
        } else {
            code = rustc_timing_analyze(&arena, path, &timing);
        }
        if (code != 0) {
            state.SkipWithError("the analysis failed");
            break;
        }
        // Taken from the result, not from `general`, so the label names the pass that really ran.
        took_general = timing.general_pass;
        benchmark::DoNotOptimize(timing.query_count);
        arena_clear(&arena);
    }
    arena_release(&arena);
    state.counters["events"] = p.events;
    // The library multiplies this value by the iteration count and divides by the measured time:
    // 1,200,000 events over 10 iterations in 2 seconds give 6,000,000 per second.
    state.counters["events_per_s"] = benchmark::Counter(p.events, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(took_general ? "general pass" : "fast pass");
}

void BM_RustcTimingAnalyze(benchmark::State &state)
{
    analyse(state, false);
}
BENCHMARK(BM_RustcTimingAnalyze)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RustcTimingAnalyzeGeneralPass(benchmark::State &state)
{
    analyse(state, true);
}
BENCHMARK(BM_RustcTimingAnalyzeGeneralPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
