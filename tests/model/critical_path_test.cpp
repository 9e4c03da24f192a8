// The critical path through file dependencies: small builds of the shapes
// real build systems make (a libtool link with its nm | sed pipe and the
// chmod after it, a pipeline whose writer hands its output to a child, a
// pipelined chain of Rust crates, a rustc and its linker), each with the
// path and waits it must give; random builds against a plain walk of the
// same rule; and the chain of archive steps that all read and write one
// library.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "model/build_summary.h"
#include "model/crafted_builds.h"
#include "model/critical_path.h"
#include "model/ingest_fixture.h"

namespace {

using ingest::ms;

// A build written as processes and file events in any order, fed in time
// order (equal times in the order written).
struct Shape : ingest::IngestFixture {
    Arena arena = {};
    struct Queued {
        I64 time;
        int kind; // 0 fork+exec, 1 exit, 2 read, 3 write
        U64 pid;
        U64 parent;
        std::string text;
    };
    std::vector<Queued> queued;
    CriticalPath path = {};

    void SetUp() override
    {
        IngestFixture::SetUp();
        arena_setup(&arena);
    }
    void TearDown() override
    {
        arena_release(&arena);
        IngestFixture::TearDown();
    }
    void run(U64 pid, U64 parent, I64 start, I64 end, const char *exe)
    {
        queued.push_back({start * ms, 0, pid, parent, exe});
        queued.push_back({end * ms, 1, pid, 0, ""});
    }
    void read(U64 pid, I64 t, const char *path) { queued.push_back({t * ms, 2, pid, 0, path}); }
    void write(U64 pid, I64 t, const char *path) { queued.push_back({t * ms, 3, pid, 0, path}); }
    void compute()
    {
        std::stable_sort(queued.begin(), queued.end(), [](const Queued &a, const Queued &b) { return a.time < b.time; });
        for (const Queued &q : queued) {
            if (q.kind == 0) {
                fork(q.pid, q.parent, q.time);
                exec(q.pid, q.time, q.text.c_str());
            } else if (q.kind == 1) {
                exit(q.pid, q.time);
            } else {
                file(q.pid, q.time, q.text.c_str(), q.kind == 2, q.kind == 3);
            }
        }
        U64 n = 0;
        Process **all = build_subtree(&arena, &c, c.first_root, &n);
        path = critical_path_compute(&arena, &c, c.first_root, all, n);
        EXPECT_EQ(path.rule, CriticalRule_Files);
    }
    std::vector<U64> pids() const
    {
        std::vector<U64> out;
        for (U32 i = 0; i < path.count; i += 1) {
            out.push_back(path.steps[i]->pid);
        }
        return out;
    }
    // Each step's end on the path, in milliseconds after the build's start.
    std::vector<I64> untils() const
    {
        std::vector<I64> out;
        for (U32 i = 0; i < path.count; i += 1) {
            out.push_back((path.detail[i].until - path.start) / ms);
        }
        return out;
    }
    struct Waits {
        I64 slot;
        I64 idle;
        I64 early;
        bool operator==(const Waits &o) const { return slot == o.slot && idle == o.idle && early == o.early; }
    };
    std::vector<Waits> waits() const
    {
        std::vector<Waits> out;
        for (U32 i = 0; i < path.count; i += 1) {
            out.push_back({path.detail[i].wait_slot / ms, path.detail[i].wait_idle / ms, critical_step_early(&path, i) / ms});
        }
        return out;
    }
    // The steps, the waits and the time after the last step add up to the
    // wall time.
    void expect_whole_wall_time(I64 tail_ms) const
    {
        CriticalTotals t = critical_path_totals(&path);
        EXPECT_EQ(t.tail, tail_ms * ms);
        EXPECT_EQ(t.steps + t.wait_slot + t.wait_idle + t.tail, t.wall);
        I64 steps = 0;
        for (U32 i = 0; i < path.count; i += 1) {
            EXPECT_GE(critical_step_time(&path, i), 0) << i;
            steps += critical_step_time(&path, i);
        }
        EXPECT_EQ(steps, t.steps);
    }
};

std::ostream &operator<<(std::ostream &o, const Shape::Waits &w)
{
    return o << "{slot " << w.slot << ", idle " << w.idle << ", early " << w.early << "}";
}

// libtool linking a program: two compiles, `nm a.o b.o | sed > jq.syms`,
// the link, then libtool's shell writes its wrapper script and runs `chmod
// +x jq`, which reads only the loader's cache. The path ends at the link,
// the last output nobody read, and runs through the pipe.
TEST_F(Shape, LibtoolLinkEndsAtTheLinkAndGoesThroughTheNmSedPipe)
{
    run(10, 1, 0, 1000, "/usr/bin/make");
    run(20, 10, 10, 300, "/bin/sh");
    run(21, 20, 11, 299, "/usr/bin/gcc");
    run(22, 21, 12, 250, "/usr/lib/gcc/cc1");
    read(22, 13, "b.c");
    write(22, 240, "/tmp/cc.s");
    run(23, 21, 251, 290, "/usr/bin/as");
    read(23, 252, "/tmp/cc.s");
    write(23, 280, "b.o");
    run(24, 10, 10, 100, "/usr/lib/gcc/cc1");
    write(24, 90, "a.o");
    run(30, 10, 310, 990, "/bin/sh");
    run(31, 30, 320, 400, "/usr/bin/nm");
    write(31, 320, "pipe:[77]");
    read(31, 321, "a.o");
    read(31, 322, "b.o");
    run(32, 30, 320, 410, "/bin/sed");
    read(32, 320, "pipe:[77]");
    write(32, 321, ".libs/jq.syms");
    run(33, 30, 420, 900, "/usr/bin/gcc");
    run(34, 33, 430, 890, "/usr/lib/gcc/collect2");
    run(35, 34, 440, 880, "/usr/bin/ld");
    read(35, 441, "a.o");
    read(35, 442, "b.o");
    read(35, 443, ".libs/jq.syms");
    read(35, 444, "/usr/lib/libc.so");
    write(35, 450, ".libs/jq");
    write(30, 905, "jq"); // the wrapper script, by libtool's shell
    run(36, 30, 910, 920, "/bin/chmod");
    read(36, 911, "/etc/ld.so.cache");
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{22, 23, 31, 32, 35}));
    EXPECT_EQ(untils(), (std::vector<I64>{250, 290, 400, 410, 880}));
    // cc1: make alone for 10 ms, then the other compile beside it. nm: the
    // first compile's gcc and shell finishing, then make and libtool alone.
    // sed started with nm, 80 ms before its input was done. ld: libtool, gcc
    // and collect2 getting to it, each alone.
    EXPECT_EQ(waits(), (std::vector<Waits>{{2, 10, 0}, {0, 1, 0}, {10, 20, 0}, {0, 0, 80}, {0, 30, 0}}));
    expect_whole_wall_time(120);
}

// `nm | sed > syms`: the reader saw the end of its input and was seen to
// exit a moment before the writer that closed it; the chain still goes
// through the writer to what it read.
TEST_F(Shape, APipeReaderSeenEndingBeforeItsWriterStillWaitedForIt)
{
    run(10, 1, 0, 1000, "/usr/bin/make");
    run(20, 10, 10, 200, "/usr/lib/gcc/cc1");
    write(20, 190, "a.o");
    run(30, 10, 300, 900, "/bin/sh");
    run(31, 30, 310, 500, "/usr/bin/nm");
    write(31, 310, "pipe:[8]");
    read(31, 311, "a.o");
    run(32, 30, 310, 499, "/bin/sed");
    read(32, 310, "pipe:[8]");
    write(32, 312, "syms");
    run(33, 30, 600, 800, "/usr/bin/ld");
    read(33, 601, "syms");
    write(33, 700, "app");
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{20, 31, 32, 33}));
    EXPECT_EQ(untils(), (std::vector<I64>{200, 498, 499, 800}));
    expect_whole_wall_time(200);
}

// libtool linking a program against a library it linked before: the
// program's libtool shell reads the library's .la file (written last by the
// library's libtool shell, after its archive) before it starts the link,
// whose linker reads only the shared object. What the ancestors read before
// starting the step is the step's input too.
TEST_F(Shape, WhatAnAncestorReadBeforeStartingTheStepIsItsInput)
{
    run(10, 1, 0, 1000, "/usr/bin/make");
    run(20, 10, 10, 400, "/bin/sh"); // libtool link libdemo.la
    run(21, 20, 20, 100, "/usr/bin/ld");
    write(21, 90, ".libs/libdemo.so");
    run(22, 20, 110, 380, "/usr/bin/ar");
    write(22, 370, ".libs/libdemo.a");
    write(20, 390, "libdemo.la");
    run(30, 10, 500, 900, "/bin/sh"); // libtool link demo
    read(30, 510, "libdemo.la");
    run(31, 30, 600, 800, "/usr/bin/ld");
    read(31, 610, ".libs/libdemo.so");
    write(31, 700, "demo");
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{20, 31}));
    EXPECT_EQ(untils(), (std::vector<I64>{400, 800}));
    expect_whole_wall_time(200);
}

// ninja -j2: it reads each finished compile's depfile, then starts the next
// job in the freed slot. The next compile waited for the slot, not for the
// depfile: the path does not go through the build driver's reads.
TEST_F(Shape, ABuildDriversOwnReadsAreNoInputsOfItsJobs)
{
    run(10, 1, 0, 1000, "/usr/bin/ninja");
    run(20, 10, 10, 400, "/usr/lib/gcc/cc1plus");
    write(20, 390, "b.o.d");
    write(20, 395, "b.o");
    read(10, 401, "b.o.d");
    run(30, 10, 402, 800, "/usr/lib/gcc/cc1plus");
    write(30, 790, "c.o");
    run(40, 10, 810, 900, "/usr/bin/ld");
    read(40, 811, "c.o");
    read(40, 812, "b.o");
    write(40, 890, "app");
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{30, 40}));
    EXPECT_EQ(untils(), (std::vector<I64>{800, 900}));
    expect_whole_wall_time(100);
}

// `gcc -E x.c | sed > y.h`: gcc and its cc1 both write into the pipe (cc1
// inherited gcc's standard output), but cc1 did the work; the path goes
// from the generator through cc1 and sed to the compile that reads y.h.
TEST_F(Shape, APipeLeadsToTheWriterThatWorkedNotTheParentThatHandedItDown)
{
    run(10, 1, 0, 500, "/usr/bin/make");
    run(20, 10, 10, 50, "/usr/bin/gen");
    write(20, 40, "x.c");
    run(30, 10, 60, 300, "/bin/sh");
    run(31, 30, 61, 200, "/usr/bin/gcc");
    write(31, 61, "pipe:[5]");
    run(32, 31, 70, 190, "/usr/lib/gcc/cc1");
    write(32, 70, "pipe:[5]");
    read(32, 71, "x.c");
    run(33, 30, 61, 210, "/bin/sed");
    read(33, 61, "pipe:[5]");
    write(33, 62, "y.h");
    run(40, 10, 310, 400, "/usr/bin/cc");
    read(40, 311, "y.h");
    write(40, 390, "out.o");
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{20, 32, 33, 40}));
    EXPECT_EQ(untils(), (std::vector<I64>{50, 190, 210, 400}));
    EXPECT_EQ(critical_step_early(&path, 2), 129 * ms); // sed waited on the pipe from its start
    expect_whole_wall_time(100);
}

// Cargo's pipelining: a crate's compile starts as soon as its dependency
// wrote its metadata (.rmeta), long before that dependency ends. Each step
// is ready at the write it read, not at its writer's end; the binary reads
// the finished libraries, so the crate it waited for counts to its end.
TEST_F(Shape, PipelinedCratesWaitForTheMetadataWriteNotTheWritersEnd)
{
    run(10, 1, 0, 2200, "/usr/bin/cargo");
    run(20, 10, 0, 900, "/usr/bin/rustc"); // proc_macro2
    write(20, 300, "deps/libA.rmeta");
    write(20, 800, "deps/libA.rlib");
    run(23, 10, 0, 1200, "/usr/bin/rustc"); // unicode_ident: long, but never waited for
    write(23, 100, "deps/libU.rmeta");
    write(23, 1150, "deps/libU.rlib");
    run(21, 10, 310, 1050, "/usr/bin/rustc"); // quote
    read(21, 320, "deps/libA.rmeta");
    write(21, 500, "deps/libB.rmeta");
    write(21, 1000, "deps/libB.rlib");
    run(22, 10, 510, 1450, "/usr/bin/rustc"); // syn
    read(22, 520, "deps/libB.rmeta");
    read(22, 521, "deps/libU.rmeta");
    // It reads its input again later: still the same write, still ready
    // at it.
    read(22, 1100, "deps/libB.rmeta");
    write(22, 700, "deps/libC.rmeta");
    write(22, 1400, "deps/libC.rlib");
    run(24, 10, 1460, 2100, "/usr/bin/rustc"); // the binary
    for (const char *lib : {"deps/libA.rlib", "deps/libB.rlib", "deps/libC.rlib", "deps/libU.rlib"}) {
        read(24, 1470, lib);
    }
    write(24, 2000, "deps/app");
    write(10, 2150, ".fingerprint/app/bin-app"); // cargo's own record: not an output
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{20, 21, 22, 24}));
    EXPECT_EQ(untils(), (std::vector<I64>{300, 500, 1450, 2100}));
    // quote and syn each waited 10 ms while the others compiled; before the
    // binary, only cargo worked.
    EXPECT_EQ(waits(), (std::vector<Waits>{{0, 0, 0}, {10, 0, 0}, {10, 0, 0}, {0, 10, 0}}));
    expect_whole_wall_time(100);
}

// rustc writes the object files and then runs its linker (cc → ld) on
// them: the linker's input comes from its own ancestor, still running. The
// rustc's work up to that write is a step, and its own inputs lead on.
TEST_F(Shape, ALinkerFollowsItsParentRustcThroughWhatTheParentWrote)
{
    run(10, 1, 0, 1000, "/usr/bin/cargo");
    run(20, 10, 10, 200, "/usr/bin/rustc");
    write(20, 190, "deps/libdep.rlib");
    run(21, 10, 210, 950, "/usr/bin/rustc");
    read(21, 220, "deps/libdep.rlib");
    write(21, 500, "deps/app.app.0.rcgu.o");
    run(22, 21, 550, 930, "/usr/bin/cc");
    run(23, 22, 560, 900, "/usr/bin/ld");
    read(23, 570, "deps/app.app.0.rcgu.o");
    read(23, 580, "deps/libdep.rlib");
    write(23, 890, "deps/app");
    write(10, 990, ".fingerprint/app/bin-app");
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{20, 21, 23}));
    EXPECT_EQ(untils(), (std::vector<I64>{200, 500, 900}));
    // The 60 ms before the linker ran are rustc's and cc's own time.
    EXPECT_EQ(waits(), (std::vector<Waits>{{0, 10, 0}, {0, 10, 0}, {0, 60, 0}}));
    expect_whole_wall_time(100);
}

// Writes that are no output: a device, a process's own /proc file, a pipe
// whose reader is outside the build. The path ends at the real output, even
// when such a write is later.
TEST_F(Shape, DevicesProcAndPipesAreNoOutputs)
{
    for (const char *late : {"/dev/null", "/proc/self/attr/current", "pipe:[9]"}) {
        SCOPED_TRACE(late);
        capture_release(&c);
        capture_init(&c);
        c.platform = Platform_Linux;
        queued.clear();
        run(10, 1, 0, 300, "/usr/bin/make");
        run(20, 10, 10, 100, "/usr/bin/cc");
        write(20, 90, "a.o");
        run(21, 10, 110, 200, "/usr/bin/ld");
        read(21, 111, "a.o");
        write(21, 190, "app");
        run(22, 10, 150, 280, "/usr/bin/tool");
        write(22, 270, late);
        compute();
        EXPECT_EQ(pids(), (std::vector<U64>{20, 21}));
    }
}

// Every file written was read afterwards: the path ends where the older
// rule ended it, at the last process without children that touched files.
TEST_F(Shape, WithoutAnOutputThePathEndsAtTheLastWorkerThatTouchedFiles)
{
    run(10, 1, 0, 300, "/usr/bin/make");
    run(20, 10, 10, 100, "/usr/bin/gen");
    write(20, 90, "x.h");
    run(21, 10, 110, 200, "/usr/bin/check");
    read(21, 111, "x.h");
    run(22, 10, 210, 220, "/bin/true"); // ends last, touched nothing
    compute();
    EXPECT_EQ(pids(), (std::vector<U64>{20, 21}));
    EXPECT_EQ(untils(), (std::vector<I64>{100, 200}));
}

// ---- Large and random builds ----------------------------------------------------------------

struct CriticalPathTest : ::testing::Test {
    Arena arena = {};
    Capture texts = {};
    Capture c = {};
    void SetUp() override
    {
        arena_setup(&arena);
        capture_init(&texts);
    }
    void TearDown() override
    {
        capture_release(&c);
        capture_release(&texts);
        arena_release(&arena);
    }
    std::vector<Process *> computed_path(std::vector<Process *> *all, CriticalPath *out = nullptr)
    {
        U64 n = 0;
        Process **list = build_subtree(&arena, &c, c.first_root, &n);
        all->assign(list, list + n);
        CriticalPath path = critical_path_compute(&arena, &c, c.first_root, list, n);
        EXPECT_EQ(path.rule, CriticalRule_Files);
        if (out) {
            *out = path;
        }
        return std::vector<Process *>(path.steps, path.steps + path.count);
    }
};

TEST_F(CriticalPathTest, ArchiveStepsOnOneLibraryFormOneChain)
{
    SyntheticBuild b;
    crafted_archive_steps(&b, &texts, 3000);
    crafted_capture(&c, &texts, b.events);
    std::vector<Process *> all;
    std::vector<Process *> path = computed_path(&all);
    ASSERT_EQ(path.size(), 3000u);
    for (size_t i = 0; i < path.size(); i += 1) {
        ASSERT_EQ(path[i], all[1 + i]) << "step " << i; // the steps in the order make ran them
    }
}

// The rule walked plainly over the recorded events of a flat build (make
// and its jobs, each pid once): the end is the write nobody else read at or
// after, by the job that ended last (then the later write); from step (P,
// T) each read at or before T leads to the last earlier write by another
// job, counted at the first read that saw that write, ready at the writer's
// end when it had ended by the read, else at the write; a pipe leads to
// every other writer at its end. The dependency ready last before T is
// next; on a tie the one that started first, then the one first in tree
// order.
struct PlainEvent {
    U64 pid;
    I64 time;
    U32 file;
    bool write;
    U64 order; // in the recording
};

std::vector<std::pair<Process *, I64>> reference_path(Capture *c, const std::vector<Process *> &all,
                                                      const std::vector<PlainEvent> &events, const std::set<U32> &pipes)
{
    std::map<U64, Process *> by_pid;
    std::map<Process *, size_t> order;
    for (size_t i = 0; i < all.size(); i += 1) {
        by_pid[all[i]->pid] = all[i];
        order[all[i]] = i;
    }
    auto end_of = [c](Process *p) { return build_summary_end(c, p); };
    Process *last = nullptr;
    I64 last_write = 0;
    for (const PlainEvent &w : events) {
        Process *p = by_pid[w.pid];
        if (!w.write || pipes.count(w.file) || p->first_child) {
            continue;
        }
        bool read_later = false;
        for (const PlainEvent &r : events) {
            read_later = read_later || (!r.write && r.file == w.file && r.pid != w.pid && r.time >= w.time);
        }
        if (read_later) {
            continue;
        }
        if (!last || end_of(p) > end_of(last) || (end_of(p) == end_of(last) && w.time > last_write)) {
            last = p;
            last_write = w.time;
        }
    }
    std::vector<std::pair<Process *, I64>> back;
    if (!last) {
        return back;
    }
    I64 until = end_of(last);
    for (Process *step = last; step;) {
        back.push_back({step, until});
        Process *best = nullptr;
        I64 best_ready = 0;
        auto consider = [&](Process *w, I64 ready) {
            if (ready >= until) {
                return;
            }
            bool better = !best || ready > best_ready ||
                          (ready == best_ready && (process_start_time(w) < process_start_time(best) ||
                                                   (process_start_time(w) == process_start_time(best) &&
                                                    order[w] < order[best])));
            if (better) {
                best = w;
                best_ready = ready;
            }
        };
        std::map<U32, const PlainEvent *> seen; // per file, the write the last read saw
        std::vector<const PlainEvent *> reads;
        for (const PlainEvent &r : events) {
            if (!r.write && r.pid == step->pid) {
                reads.push_back(&r);
            }
        }
        std::stable_sort(reads.begin(), reads.end(), [](const PlainEvent *a, const PlainEvent *b) { return a->time < b->time; });
        for (const PlainEvent *r : reads) {
            if (r->time > until) {
                continue;
            }
            if (pipes.count(r->file)) {
                for (const PlainEvent &w : events) {
                    if (w.write && w.file == r->file && w.pid != step->pid) {
                        I64 end = end_of(by_pid[w.pid]);
                        if (end < until) {
                            consider(by_pid[w.pid], end);
                        } else if (end - until <= CRITICAL_PIPE_END_SLACK &&
                                   process_start_time(by_pid[w.pid]) < until) {
                            consider(by_pid[w.pid], until - 1);
                        }
                    }
                }
                continue;
            }
            const PlainEvent *dep = nullptr;
            for (const PlainEvent &w : events) {
                if (w.write && w.file == r->file && w.pid != step->pid && w.time <= r->time &&
                    (!dep || w.time > dep->time || (w.time == dep->time && w.order > dep->order))) {
                    dep = &w;
                }
            }
            if (!dep || seen[r->file] == dep) {
                continue;
            }
            seen[r->file] = dep;
            Process *w = by_pid[dep->pid];
            consider(w, end_of(w) <= r->time ? end_of(w) : dep->time);
        }
        step = best;
        until = best_ready;
    }
    return std::vector<std::pair<Process *, I64>>(back.rbegin(), back.rend());
}

// Random builds of jobs that read and write a few of a small set of files
// and pipes while they run, with times on a coarse grid so that many ends,
// starts and file events coincide, and some jobs taking no time at all.
TEST_F(CriticalPathTest, RandomBuildsGiveThePathOfAPlainWalk)
{
    struct Case {
        const char *name;
        U32 jobs;
        U32 files;
        U32 pipes;
        I64 grid; // times are multiples of it
        U32 zero_percent; // jobs that start and end at one instant
    } cases[] = {
        {"spread out", 300, 40, 0, 1, 0},
        {"coarse times", 300, 12, 3, 50, 10},
        {"one instant for most", 200, 5, 2, 50 * ms, 60}, // pipe ends both within and past the slack
        {"many files", 500, 300, 20, 7, 5},
    };
    for (const Case &k : cases) {
        for (U64 seed = 1; seed <= 3; seed += 1) {
            SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(seed));
            capture_release(&c);
            capture_release(&texts);
            capture_init(&texts);
            std::mt19937_64 rng(seed);
            SyntheticBuild b;
            SyntheticTexts t = {&texts};
            std::vector<std::string> names;
            std::set<U32> pipes;
            for (U32 f = 0; f < k.files + k.pipes; f += 1) {
                names.push_back(f < k.files ? "out/f" + std::to_string(f) : "pipe:[" + std::to_string(f) + "]");
                if (f >= k.files) {
                    pipes.insert(t.index(names.back()));
                }
            }
            U64 make = b.next_pid++;
            synthetic_fork(&b, make, 1, crafted_t0);
            synthetic_exec(&b, &t, make, crafted_t0, "/usr/bin/make", {"make"});
            for (U32 j = 0; j < k.jobs; j += 1) {
                U64 pid = b.next_pid++;
                I64 start = crafted_t0 + 1 + (I64)(rng() % 1000) * k.grid;
                I64 length = rng() % 100 < k.zero_percent ? 0 : (I64)(1 + rng() % 60) * k.grid;
                synthetic_fork(&b, pid, make, start);
                synthetic_exec(&b, &t, pid, start, "/usr/bin/tool", {"tool", std::to_string(j)});
                U32 reads = 1 + (U32)(rng() % 5);
                U32 writes = 1 + (U32)(rng() % 2);
                for (U32 i = 0; i < reads + writes; i += 1) {
                    const std::string &name = names[rng() % names.size()];
                    bool pipe = name[0] == 'p';
                    // Pipes are met at the exec, files while the job runs.
                    I64 at = pipe || length == 0 ? start : start + (I64)(rng() % (U64)(length / k.grid + 1)) * k.grid;
                    synthetic_file(&b, &t, pid, at, name, i >= reads);
                }
                synthetic_exit(&b, pid, start + length);
            }
            std::stable_sort(b.events.begin(), b.events.end(),
                             [](const CaptureEvent &x, const CaptureEvent &y) { return x.time < y.time; });
            std::vector<PlainEvent> plain;
            for (const CaptureEvent &e : b.events) {
                if (e.type == CaptureEventType_File) {
                    plain.push_back({e.pid, e.time, e.file.path, e.file.write == 1, plain.size()});
                }
            }
            crafted_capture(&c, &texts, b.events);
            std::vector<Process *> all;
            CriticalPath path = {};
            std::vector<Process *> steps = computed_path(&all, &path);
            std::vector<std::pair<Process *, I64>> expected = reference_path(&c, all, plain, pipes);
            EXPECT_GT(expected.size(), 3u);
            std::vector<std::pair<Process *, I64>> got;
            for (U32 i = 0; i < path.count; i += 1) {
                got.push_back({path.steps[i], path.detail[i].until});
            }
            EXPECT_EQ(got, expected);
            // The wall time is accounted for whole.
            CriticalTotals totals = critical_path_totals(&path);
            EXPECT_GE(totals.tail, 0);
            EXPECT_EQ(totals.steps + totals.wait_slot + totals.wait_idle + totals.tail, totals.wall);
        }
    }
}

} // namespace
