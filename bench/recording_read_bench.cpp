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

#include <string>

#include "model/build_summary.h"
#include "model/save_open.h"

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
// exit. Written with the program's own writer.
bool big_recording_make(const std::string &path)
{
    Capture c;
    capture_init(&c);
    c.platform = Platform_Linux;
    I64 t = 1700000000000000000ll;
    U32 cc = (U32)string_set_intern(&c.strings, &c.arena, s8("/usr/bin/cc")) + 1;
    U32 folder = (U32)string_set_intern(&c.strings, &c.arena, s8("/src")) + 1;
    CaptureEvent e = {};
    e.type = CaptureEventType_Spawn;
    e.pid = 100;
    e.time = t;
    e.spawn.executable = string_set_intern(&c.strings, &c.arena, s8("/usr/bin/make")) + 1;
    e.spawn.working_directory = folder;
    capture_append_event(&c, &e);
    std::string argument(big_argument, 'x');
    for (U32 i = 0; i < big_processes; i += 1) {
        U64 pid = 1000 + i;
        std::string number = std::to_string(i);
        memcpy(&argument[0], number.data(), number.size());
        argument[number.size()] = ' ';
        U32 *args = arena_push_array<U32>(&c.arena, 1);
        args[0] = (U32)string_set_intern(&c.strings, &c.arena, s8_of(argument));
        e = CaptureEvent{};
        e.type = CaptureEventType_Fork;
        e.pid = pid;
        e.time = t += 1000;
        e.fork.parent_pid = 100;
        capture_append_event(&c, &e);
        e = CaptureEvent{};
        e.type = CaptureEventType_Exec;
        e.pid = pid;
        e.time = t += 1000;
        e.exec.executable = cc;
        e.exec.working_directory = folder;
        e.exec.args = args;
        e.exec.argc = 1;
        capture_append_event(&c, &e);
        e = CaptureEvent{};
        e.type = CaptureEventType_Exit;
        e.pid = pid;
        e.time = t += 500000;
        capture_append_event(&c, &e);
    }
    e = CaptureEvent{};
    e.type = CaptureEventType_Exit;
    e.pid = 100;
    e.time = t + 1000;
    capture_append_event(&c, &e);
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
        if (!big_recording_make(path) || stat(path.c_str(), &st) != 0) {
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
