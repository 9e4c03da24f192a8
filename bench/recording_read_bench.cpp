// Opening and summarising a recording larger than 4 GiB, as `tnw summary`
// does: a build of 18,000 processes with a 240 KiB argument each. The file is
// made once (TNW_BENCH_BIG_RECORDING names it; by default in the temporary
// folder) and kept for later runs. Besides the time, the counters give the
// file's size, the memory the process held at its peak while reading and
// summarising, and the model's share of it (what stays once the file is
// closed): the peak should be at most the file plus the model.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "model/build_summary.h"
#include "model/save_open.h"
#include "model/synthetic_build.h"

namespace {

const U32 big_processes = 18000;
const size_t big_argument = 240 * 1024;

std::string big_path()
{
    const char *named = getenv("TNW_BENCH_BIG_RECORDING");
    if (named && named[0]) {
        return named;
    }
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tnw-bench-4gib.tnw";
}

S8 s8_of(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

// make, then each job: fork, exec of `cc` with one long argument of its own,
// exit. The texts are interned into the capture that is saved, its events
// appended as they are made; written with the program's own writer.
bool big_recording_make(const std::string &path)
{
    Capture c;
    capture_init(&c);
    c.platform = Platform_Linux;
    SyntheticTexts texts = {&c};
    SyntheticBuild b;
    U64 make = b.next_pid++;
    synthetic_fork(&b, make, 1, b.clock);
    synthetic_exec(&b, &texts, make, b.clock += 1000, "/usr/bin/make", {"make"});
    std::string argument(big_argument, 'x');
    for (U32 i = 0; i < big_processes; i += 1) {
        U64 pid = b.next_pid++;
        std::string number = std::to_string(i) + " ";
        memcpy(&argument[0], number.data(), number.size());
        synthetic_fork(&b, pid, make, b.clock += 1000);
        synthetic_exec(&b, &texts, pid, b.clock += 1000, "/usr/bin/cc", {argument});
        synthetic_exit(&b, pid, b.clock += 500000);
    }
    synthetic_exit(&b, make, b.clock += 1000);
    for (const CaptureEvent &e : b.events) {
        capture_append_event(&c, &e);
    }
    bool ok = recording_write(s8_of(path), &c) == 0;
    capture_release(&c);
    return ok;
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
double status_bytes(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) {
        return 0;
    }
    char line[256];
    double kib = 0;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = atof(line + n + 1);
        }
    }
    fclose(f);
    return kib * 1024;
}

// The peak of the resident set starts again from what is resident now.
void peak_reset()
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

void BM_OpenAndSummariseOver4GiB(benchmark::State &state)
{
    std::string path = big_path();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= ((I64)4 << 30)) {
        // Made by a child, so that the memory it took is not this process's
        // when its peak is measured.
        pid_t child = fork();
        if (child == 0) {
            _exit(big_recording_make(path) ? 0 : 1);
        }
        int status = 1;
        if (child < 0 || waitpid(child, &status, 0) != child || status != 0 || stat(path.c_str(), &st) != 0) {
            state.SkipWithError("could not write the recording");
            return;
        }
    }
    double peak = 0;
    double model = 0;
    U64 processes = 0;
    for (auto _ : state) {
        double before = status_bytes("VmRSS");
        peak_reset();
        Capture c;
        Arena arena = {};
        arena_setup(&arena);
        S8 problem = {};
        if (recording_read(s8_of(path), &c, &arena, &problem, RecordingRead_NoLayout) != 0) {
            state.SkipWithError("the recording did not open");
            arena_release(&arena);
            break;
        }
        BuildSummary summary;
        if (!build_summary_compute(&arena, &c, 0, &summary)) {
            state.SkipWithError("no build in it");
        }
        S8List text = {};
        build_summary_text(&text, &arena, &c, &summary);
        benchmark::DoNotOptimize(text.total_size);
        processes = summary.process_count;
        // The file is unmapped by now: what is left is the model.
        model = status_bytes("VmRSS") - before;
        peak = status_bytes("VmHWM") - before;
        capture_release(&c);
        arena_release(&arena);
    }
    const double gib = 1024.0 * 1024 * 1024;
    state.counters["file_GiB"] = (double)st.st_size / gib;
    state.counters["peak_GiB"] = peak / gib;
    state.counters["model_GiB"] = model / gib;
    state.counters["peak_over_file_plus_model"] = peak / ((double)st.st_size + model);
    state.counters["processes"] = (double)processes;
}
BENCHMARK(BM_OpenAndSummariseOver4GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
