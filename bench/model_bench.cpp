// The recording model on a synthetic build of one million events: ingestion
// and layout, saving and opening, memory per event, and the cost of a frame's
// layout once the recording is large.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "model/build_diff.h"
#include "model/build_summary.h"
#include "model/capture.h"
#include "model/chrome_trace.h"
#include "model/save_open.h"
#include "model/synthetic_build.h"

namespace {

const U64 event_count = 1000000;

struct Template {
    Capture texts; // the generated texts, in index order
    SyntheticBuild build;
    SyntheticBuild more; // 1000 further events of the same build
};

Template &synthetic_template()
{
    static Template *t = [] {
        Template *t = new Template;
        capture_init(&t->texts);
        synthetic_build_generate(&t->build, &t->texts, event_count);
        t->more.next_pid = t->build.next_pid;
        t->more.clock = t->build.clock;
        t->more.job = t->build.job;
        t->more.events.push_back(t->build.events[0]); // names the make process
        synthetic_build_generate(&t->more, &t->texts, 1000, 2);
        t->more.events.erase(t->more.events.begin());
        return t;
    }();
    return *t;
}

// A fresh capture holding the template's texts under the same indexes.
void capture_with_texts(Capture *c)
{
    Template &t = synthetic_template();
    capture_init(c);
    I32 n = (I32)sa_count(&t.texts.strings.strings);
    string_set_reserve(&c->strings, &c->arena, n);
    for (I32 i = 0; i < n; i += 1) {
        string_set_intern(&c->strings, &c->arena, string_set_get(&t.texts.strings, i));
    }
}

void ingest_all(Capture *c, const std::vector<CaptureEvent> &events, U64 layout_every)
{
    U64 n = 0;
    for (const CaptureEvent &e : events) {
        capture_ingest(c, &e);
        n += 1;
        if (layout_every && n % layout_every == 0) {
            capture_layout(c);
        }
    }
    capture_layout(c);
}

U64 arena_bytes(const Arena *a)
{
    U64 bytes = 0;
    for (ArenaRegion *r = a->first; r && r != a->current; r = r->next) {
        bytes += r->capacity;
    }
    return bytes + (U64)a->memory_position;
}

U64 table_bytes(const HashMap *m)
{
    return (U64)m->capacity * (1 + m->key_size + m->value_size);
}

void BM_IngestAndLayout(benchmark::State &state)
{
    Template &t = synthetic_template();
    U64 layout_every = (U64)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        Capture c;
        capture_with_texts(&c);
        U64 texts_arena = arena_bytes(&c.arena);
        state.ResumeTiming();
        ingest_all(&c, t.build.events, layout_every);
        state.PauseTiming();
        // Memory of everything but the texts: the arena beyond what the texts
        // took, and the lookup tables.
        U64 bytes = arena_bytes(&c.arena) - texts_arena + table_bytes(&c.pid_to_process) +
                    table_bytes(&c.pid_to_info) + table_bytes(&c.file_reads) +
                    table_bytes(&c.file_writes);
        state.counters["bytes_per_event"] = (double)bytes / (double)c.event_count;
        state.counters["processes"] = (double)c.process_count;
        state.counters["rows"] = (double)c.row_count;
        capture_release(&c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * t.build.events.size()));
}
BENCHMARK(BM_IngestAndLayout)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Recorded {
    Capture c;
    bool ready = false;
};

Capture *recorded_capture()
{
    static Recorded r;
    if (!r.ready) {
        capture_with_texts(&r.c);
        ingest_all(&r.c, synthetic_template().build.events, 0);
        r.ready = true;
    }
    return &r.c;
}

std::string bench_path()
{
    return "/tmp/tnw-model-bench-" + std::to_string(getpid()) + ".tnw";
}

// Saving and opening are measured side by side, each after a warm-up: the
// first large allocation of a process costs page faults that this machine's
// virtual memory makes several times dearer than the work itself (reported
// as first_*_ms, the first call in the process).
double g_first_write_ms = 0;
double g_first_read_ms = 0;

double ms_since(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

void BM_RecordingWrite(benchmark::State &state)
{
    Capture *c = recorded_capture();
    std::string path = bench_path();
    S8 p = S8{(const U8 *)path.data(), (I64)path.size()};
    if (g_first_write_ms == 0) {
        auto begin = std::chrono::steady_clock::now();
        recording_write(p, c);
        g_first_write_ms = ms_since(begin);
    }
    for (auto _ : state) {
        I32 result = recording_write(p, c);
        if (result != 0) {
            state.SkipWithError("recording_write failed");
            break;
        }
    }
    state.counters["first_write_ms"] = g_first_write_ms;
    FILE *f = fopen(path.c_str(), "rb");
    if (f) {
        fseek(f, 0, SEEK_END);
        state.counters["file_bytes"] = (double)ftell(f);
        fclose(f);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_RecordingWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.3);

void BM_RecordingRead(benchmark::State &state)
{
    Capture *c = recorded_capture();
    std::string path = bench_path();
    S8 p = S8{(const U8 *)path.data(), (I64)path.size()};
    if (recording_write(p, c) != 0) {
        state.SkipWithError("recording_write failed");
        return;
    }
    if (g_first_read_ms == 0) {
        Capture read;
        auto begin = std::chrono::steady_clock::now();
        recording_read(p, &read);
        g_first_read_ms = ms_since(begin);
        capture_release(&read);
    }
    for (auto _ : state) {
        Capture read;
        if (recording_read(p, &read) != 0) {
            state.SkipWithError("recording_read failed");
            break;
        }
        state.PauseTiming();
        if (read.event_count != c->event_count || read.process_count != c->process_count) {
            state.SkipWithError("read back a different recording");
        }
        capture_release(&read);
        state.ResumeTiming();
    }
    state.counters["first_read_ms"] = g_first_read_ms;
    unlink(path.c_str());
}
BENCHMARK(BM_RecordingRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.3);

// One frame's layout after 1000 more events arrived in a recording of 1M.
void BM_LayoutAfterMoreEvents(benchmark::State &state)
{
    Template &t = synthetic_template();
    for (auto _ : state) {
        state.PauseTiming();
        Capture c;
        capture_with_texts(&c);
        ingest_all(&c, t.build.events, 0);
        for (const CaptureEvent &e : t.more.events) {
            capture_ingest(&c, &e);
        }
        state.ResumeTiming();
        capture_layout(&c);
        state.PauseTiming();
        capture_release(&c);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LayoutAfterMoreEvents)->Unit(benchmark::kMicrosecond)->Iterations(5)->UseRealTime();

// ---- Crafted process trees --------------------------------------------------------------
// Valid recordings of unusual shapes: each must open (ingest and lay out) in
// linear time, as the realistic build above does.

enum Shape {
    Shape_Chain,              // each process the child of the one before, all running
    Shape_SiblingsDecreasing, // children of one process, each starting before the last
    Shape_SiblingsRunning,    // children of one process, none of them ended
};

// Spawn events (and exits) of a crafted tree of `count` processes below one
// root, as a tracer on Windows would record them.
std::vector<CaptureEvent> crafted_events(Capture *texts, Shape shape, U64 count)
{
    SyntheticTexts t = {texts};
    U32 sh = t.id("/bin/sh");
    U32 command = t.id("sh -c true");
    U32 folder = t.id("/home/dev/project");
    std::vector<CaptureEvent> events;
    I64 t0 = 1700000000000000000ll;
    auto spawn = [&](U64 pid, U64 parent, I64 time) {
        CaptureEvent e = {};
        e.type = CaptureEventType_Spawn;
        e.pid = pid;
        e.time = time;
        e.spawn.parent_pid = parent;
        e.spawn.executable = sh;
        e.spawn.command_line = command;
        e.spawn.working_directory = folder;
        events.push_back(e);
    };
    spawn(1, 0, t0);
    for (U64 i = 1; i < count; i += 1) {
        U64 pid = i + 1;
        switch (shape) {
        case Shape_Chain:
            spawn(pid, pid - 1, t0 + (I64)i * 1000);
            break;
        case Shape_SiblingsDecreasing: {
            // Each lives 5 µs and starts 1 µs before the one before it.
            I64 start = t0 + (I64)(count - i) * 1000;
            spawn(pid, 1, start);
            CaptureEvent e = {};
            e.type = CaptureEventType_Exit;
            e.pid = pid;
            e.time = start + 5000;
            events.push_back(e);
            break;
        }
        case Shape_SiblingsRunning:
            spawn(pid, 1, t0 + (I64)i * 1000);
            break;
        }
    }
    return events;
}

// Opening a crafted recording: recording_read of a file holding the shape.
void BM_OpenCraftedTree(benchmark::State &state, Shape shape, U64 count)
{
    Capture written;
    capture_init(&written);
    written.platform = Platform_Windows;
    Capture texts;
    capture_init(&texts);
    std::vector<CaptureEvent> events = crafted_events(&texts, shape, count);
    for (I32 i = 0; i < string_set_count(&texts.strings); i += 1) {
        string_set_intern(&written.strings, &written.arena, string_set_get(&texts.strings, i));
    }
    for (const CaptureEvent &e : events) {
        capture_append_event(&written, &e);
    }
    std::string path = bench_path();
    S8 p = S8{(const U8 *)path.data(), (I64)path.size()};
    if (recording_write(p, &written) != 0) {
        state.SkipWithError("recording_write failed");
        return;
    }
    for (auto _ : state) {
        Capture read;
        if (recording_read(p, &read) != 0) {
            state.SkipWithError("recording_read failed");
            break;
        }
        state.PauseTiming();
        state.counters["processes"] = (double)read.process_count;
        state.counters["rows"] = (double)read.row_count;
        capture_release(&read);
        state.ResumeTiming();
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (f) {
        fseek(f, 0, SEEK_END);
        state.counters["file_bytes"] = (double)ftell(f);
        fclose(f);
    }
    unlink(path.c_str());
    capture_release(&texts);
    capture_release(&written);
}
BENCHMARK_CAPTURE(BM_OpenCraftedTree, chain_20k, Shape_Chain, 20000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenCraftedTree, chain_100k, Shape_Chain, 100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenCraftedTree, siblings_decreasing_100k, Shape_SiblingsDecreasing, 100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenCraftedTree, siblings_running_100k, Shape_SiblingsRunning, 100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// tnw summary's work: open the recording and summarise its build as text.
void BM_SummaryFromFile(benchmark::State &state)
{
    Capture *c = recorded_capture();
    std::string path = bench_path();
    S8 p = S8{(const U8 *)path.data(), (I64)path.size()};
    if (recording_write(p, c) != 0) {
        state.SkipWithError("recording_write failed");
        return;
    }
    for (auto _ : state) {
        Capture read;
        Arena arena = {};
        arena_setup(&arena);
        BuildSummary summary;
        if (recording_read(p, &read) != 0 || !build_summary_compute(&arena, &read, 0, &summary)) {
            state.SkipWithError("summary failed");
            break;
        }
        S8List text = {};
        build_summary_text(&text, &arena, &read, &summary);
        benchmark::DoNotOptimize(text.total_size);
        state.PauseTiming();
        state.counters["processes"] = (double)summary.process_count;
        arena_release(&arena);
        capture_release(&read);
        state.ResumeTiming();
    }
    unlink(path.c_str());
}
BENCHMARK(BM_SummaryFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

bool count_bytes(void *context, S8 bytes)
{
    *(I64 *)context += bytes.count;
    benchmark::DoNotOptimize(bytes.ptr[bytes.count - 1]);
    return true;
}

// tnw export's work once the recording is open: the Chrome trace written
// through a sink that only counts (bytes per second is the figure).
void BM_ChromeTraceExport(benchmark::State &state)
{
    Capture *c = recorded_capture();
    I64 bytes = 0;
    for (auto _ : state) {
        I64 written = 0;
        if (!chrome_trace_write(c, S8Sink{count_bytes, &written})) {
            state.SkipWithError("export failed");
            break;
        }
        bytes += written;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ChromeTraceExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Files --------------------------------------------------------------------------------
// A large C++ build as the file tracer sees it: 20,000 compiles that read the
// same thousand headers each (twenty million file events, their paths
// shared) and write an object each, four at a time. It is ingested, saved
// and opened; memory is counted per file event.

const U32 heavy_compiles = 20000;
const U32 heavy_headers = 1000;
const U32 heavy_jobs = 4;

// Feeds the build to `c` event by event, as the recorder would: nothing of
// it is held anywhere else.
void heavy_build_ingest(Capture *c)
{
    SyntheticTexts texts = {c};
    std::vector<U32> headers;
    for (U32 h = 0; h < heavy_headers; h += 1) {
        headers.push_back(texts.index("/usr/include/c++/12/bits/header_" + std::to_string(h) + ".h"));
    }
    U32 exe = texts.id("/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus");
    U32 cwd = texts.id("/home/dev/project/build");
    static U32 args[2];
    args[0] = texts.index("cc1plus");
    args[1] = texts.index("-quiet");
    I64 t = 1700000000000000000ll;
    U64 make = 100;
    CaptureEvent e = {};
    e.type = CaptureEventType_Exec;
    e.pid = make;
    e.time = t;
    e.exec.executable = texts.id("/usr/bin/make");
    e.exec.working_directory = cwd;
    capture_ingest(c, &e);
    for (U32 first = 0; first < heavy_compiles; first += heavy_jobs) {
        U32 jobs = std::min(heavy_jobs, heavy_compiles - first);
        for (U32 j = 0; j < jobs; j += 1) {
            e = {};
            e.type = CaptureEventType_Fork;
            e.pid = 1000 + first + j;
            e.time = t += 1000;
            e.fork.parent_pid = make;
            capture_ingest(c, &e);
            e = {};
            e.type = CaptureEventType_Exec;
            e.pid = 1000 + first + j;
            e.time = t += 1000;
            e.exec.executable = exe;
            e.exec.working_directory = cwd;
            e.exec.argc = 2;
            e.exec.args = args;
            capture_ingest(c, &e);
        }
        // The jobs' reads interleave, a few at a time each.
        for (U32 h = 0; h < heavy_headers; h += 1) {
            for (U32 j = 0; j < jobs; j += 1) {
                e = {};
                e.type = CaptureEventType_File;
                e.pid = 1000 + first + j;
                e.time = t += 300;
                e.file.path = headers[(h + j * 7) % heavy_headers];
                e.file.read = 1;
                capture_ingest(c, &e);
            }
        }
        for (U32 j = 0; j < jobs; j += 1) {
            e = {};
            e.type = CaptureEventType_File;
            e.pid = 1000 + first + j;
            e.time = t += 1000;
            e.file.path = texts.index("obj/unit_" + std::to_string(first + j) + ".o");
            e.file.write = 1;
            capture_ingest(c, &e);
            e = {};
            e.type = CaptureEventType_Exit;
            e.pid = 1000 + first + j;
            e.time = t += 1000;
            capture_ingest(c, &e);
        }
    }
    capture_layout(c);
}

// Everything the recording holds: its arena (texts included) and tables.
U64 capture_bytes(const Capture *c)
{
    return arena_bytes(&c->arena) + table_bytes(&c->pid_to_process) + table_bytes(&c->pid_to_info) +
           table_bytes(&c->file_reads) + table_bytes(&c->file_writes) + table_bytes(&c->strings.map);
}

U64 file_events(const Capture *c)
{
    U64 n = 0;
    for (Process *p = c->first_root; p; p = process_next_in_tree(p, nullptr)) {
        for (FileRef *f = p->reads; f; f = f->next) n += 1;
        for (FileRef *f = p->writes; f; f = f->next) n += 1;
    }
    return n;
}

void BM_FileHeavyBuild(benchmark::State &state)
{
    std::string path = bench_path();
    S8 p = S8{(const U8 *)path.data(), (I64)path.size()};
    for (auto _ : state) {
        Capture c;
        capture_init(&c);
        auto begin = std::chrono::steady_clock::now();
        heavy_build_ingest(&c);
        double ingest_ms = ms_since(begin);
        U64 files = file_events(&c);
        double ingested_bytes = (double)capture_bytes(&c) / (double)files;
        begin = std::chrono::steady_clock::now();
        I32 written = recording_write(p, &c);
        double save_ms = ms_since(begin);
        capture_release(&c);
        if (written != 0) {
            state.SkipWithError("recording_write failed");
            break;
        }
        Capture read;
        begin = std::chrono::steady_clock::now();
        I32 opened = recording_read(p, &read);
        double open_ms = ms_since(begin);
        if (opened != 0 || file_events(&read) != files) {
            state.SkipWithError("read back a different recording");
            break;
        }
        state.counters["file_events"] = (double)files;
        state.counters["ingest_ms"] = ingest_ms;
        state.counters["save_ms"] = save_ms;
        state.counters["open_ms"] = open_ms;
        state.counters["bytes_per_file_event_ingested"] = ingested_bytes;
        state.counters["bytes_per_file_event_opened"] = (double)capture_bytes(&read) / (double)files;
        capture_release(&read);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_FileHeavyBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// tnw diff's work: two recordings of a million events each, the template's
// build and the same build with other durations (another seed), opened,
// summarised, matched and reported as text.
void BM_DiffFromFiles(benchmark::State &state)
{
    std::string paths[2] = {bench_path(), bench_path() + ".new.tnw"};
    {
        Capture *old_c = recorded_capture();
        SyntheticBuild again;
        Capture new_c;
        capture_init(&new_c);
        synthetic_build_generate(&again, &new_c, event_count, 7);
        ingest_all(&new_c, again.events, 0);
        Capture *captures[2] = {old_c, &new_c};
        for (int i = 0; i < 2; i += 1) {
            S8 p = S8{(const U8 *)paths[i].data(), (I64)paths[i].size()};
            if (recording_write(p, captures[i]) != 0) {
                state.SkipWithError("recording_write failed");
                capture_release(&new_c);
                return;
            }
        }
        capture_release(&new_c);
    }
    for (auto _ : state) {
        Capture read[2];
        BuildSummary summary[2];
        Arena arena = {};
        arena_setup(&arena);
        for (int i = 0; i < 2; i += 1) {
            S8 p = S8{(const U8 *)paths[i].data(), (I64)paths[i].size()};
            if (recording_read(p, &read[i]) != 0 || !build_summary_compute(&arena, &read[i], 0, &summary[i])) {
                state.SkipWithError("opening failed");
                return;
            }
        }
        BuildDiff diff;
        build_diff_compute(&arena, &read[0], &summary[0], &read[1], &summary[1], &diff);
        S8List text = {};
        build_diff_text(&text, &arena, &read[0], &read[1], &diff, s8("old.tnw"), s8("new.tnw"));
        benchmark::DoNotOptimize(text.total_size);
        state.PauseTiming();
        state.counters["processes"] = (double)summary[0].process_count;
        state.counters["matched"] = (double)diff.matched;
        arena_release(&arena);
        capture_release(&read[0]);
        capture_release(&read[1]);
        state.ResumeTiming();
    }
    unlink(paths[0].c_str());
    unlink(paths[1].c_str());
}
BENCHMARK(BM_DiffFromFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

BENCHMARK_MAIN();
