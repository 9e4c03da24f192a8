// What `tnw summary`, `tnw files`, `tnw diff` and `tnw export` derive from a
// recording: figures of small hand-built builds with known answers, Chrome
// traces whose lanes nest and whose times are the recording's, and text
// reports that show hostile recorded names quoted, never raw.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "model/build_diff.h"
#include "model/build_summary.h"
#include "model/chrome_trace.h"
#include "model/file_report.h"
#include "model/ingest_fixture.h"
#include "model/recording_fixture.h"
#include "model/synthetic_build.h"

namespace {

using ingest::ms;

struct ReportFixture : ingest::IngestFixture {
    Arena arena = {};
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
    // Events are queued and fed in time order by ingest_all (equal times in
    // the order they were queued), so a build reads top-down.
    struct Queued {
        I64 time;
        int kind; // 0 fork, 1 exec, 2 exit, 3 file read, 4 file write
        U64 pid;
        U64 other; // parent or status
        const char *exe; // or the file's path
    };
    std::vector<Queued> queued;
    void later_fork(U64 pid, U64 ppid, I64 t) { queued.push_back({t, 0, pid, ppid, nullptr}); }
    void later_exec(U64 pid, I64 t, const char *exe) { queued.push_back({t, 1, pid, 0, exe}); }
    void later_exit(U64 pid, I64 t, I64 status = 0) { queued.push_back({t, 2, pid, (U64)status, nullptr}); }
    void later_read(U64 pid, I64 t, const char *path) { queued.push_back({t, 3, pid, 0, path}); }
    void later_write(U64 pid, I64 t, const char *path) { queued.push_back({t, 4, pid, 0, path}); }
    // A Linux process: forked from `ppid`, runs `exe`, ends with `status`.
    void run(U64 pid, U64 ppid, I64 start, I64 end, const char *exe, I64 status = 0)
    {
        later_fork(pid, ppid, start);
        later_exec(pid, start, exe);
        later_exit(pid, end, status);
    }
    void ingest_all()
    {
        std::stable_sort(queued.begin(), queued.end(), [](const Queued &a, const Queued &b) { return a.time < b.time; });
        for (const Queued &q : queued) {
            if (q.kind == 0) {
                fork(q.pid, q.other, q.time);
            } else if (q.kind == 1) {
                exec(q.pid, q.time, q.exe);
            } else if (q.kind >= 3) {
                file(q.pid, q.time, q.exe, q.kind == 3, q.kind == 4);
            } else {
                exit(q.pid, q.time, (I64)q.other);
            }
        }
        queued.clear();
    }
    // make (10) runs a shell (11) that compiles (12), compiles itself (13,
    // which fails) and a sleep that is killed (14); an unrelated process (50)
    // runs beside it.
    void small_build()
    {
        run(10, 1, 0, 100 * ms, "/usr/bin/make");
        run(11, 10, 10 * ms, 60 * ms, "/bin/sh");
        run(12, 11, 12 * ms, 50 * ms, "/usr/bin/cc");
        run(13, 10, 20 * ms, 90 * ms, "/usr/bin/cc", 2 << 8);
        run(14, 10, 30 * ms, 40 * ms, "/bin/sleep", 9);
        run(50, 2, 5 * ms, 6 * ms, "/bin/true");
    }
    static std::map<U32, I64> shares_of(const ParallelShare *shares, U32 count)
    {
        std::map<U32, I64> out;
        for (U32 i = 0; i < count; i += 1) {
            out[shares[i].processes] = shares[i].duration;
        }
        return out;
    }
    static std::vector<U64> pids_of(Process **list, U32 count)
    {
        std::vector<U64> out;
        for (U32 i = 0; i < count; i += 1) {
            out.push_back(list[i]->pid);
        }
        return out;
    }
    std::string text_of(S8List list)
    {
        return fixture_string(s8_list_join(&arena, list, S8Join{}));
    }
    static std::string fixture_string(S8 s) { return std::string((const char *)s.ptr, (size_t)s.count); }
};

TEST_F(ReportFixture, SummaryOfTheBuildWithTheMostProcesses)
{
    small_build();
    ingest_all();
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 0, &s));
    EXPECT_EQ(s.top->pid, 10u);
    EXPECT_EQ(s.process_count, 5u);
    EXPECT_EQ(s.end - s.start, 100 * ms);
    EXPECT_EQ(pids_of(s.failed, s.failed_count), (std::vector<U64>{13, 14}));
    // make and sh only wrapped their longest child (see the tests of the list below).
    EXPECT_EQ(pids_of(s.longest, s.longest_count), (std::vector<U64>{13, 12, 14}));
    // Alive: 0-10 make; 10-12 +sh; 12-20 +cc; 20-30 +cc; 30-40 +sleep; then
    // sleep, cc (50), sh (60) and cc (90) end.
    EXPECT_EQ(shares_of(s.parallel_all, s.parallel_all_count),
              (std::map<U32, I64>{{1, 20 * ms}, {2, 32 * ms}, {3, 18 * ms}, {4, 20 * ms}, {5, 10 * ms}}));
    // Working: make until its first child (10) and after its last (90); sh
    // until its cc (12) and after it (50-60); both cc; the sleep.
    EXPECT_EQ(shares_of(s.parallel, s.parallel_count), (std::map<U32, I64>{{1, 60 * ms}, {2, 30 * ms}, {3, 10 * ms}}));
    // No file events: make waited for the compiler that ended last, at 90 ms.
    EXPECT_EQ(s.critical_rule, CriticalRule_LastChild);
    EXPECT_EQ(pids_of(s.critical, s.critical_count), (std::vector<U64>{10, 13}));
    EXPECT_EQ(s.choice, BuildChoice_Largest);

    S8List text = {};
    build_summary_text(&text, &arena, &c, &s);
    std::string t = text_of(text);
    EXPECT_NE(t.find("Wall time     0.100 s"), std::string::npos) << t;
    EXPECT_NE(t.find("exited 2  cc (pid 13)  /usr/bin/cc"), std::string::npos) << t;
    EXPECT_NE(t.find("killed by signal 9  sleep (pid 14)"), std::string::npos) << t;
    EXPECT_NE(t.find("       2   30.0%       0.030 s"), std::string::npos) << t;
    EXPECT_NE(t.find("Critical path, the child each process waited for last (the recording has no file events)"),
              std::string::npos) << t;
    EXPECT_NE(t.find("Chosen as     the top-level process with the most descendants"), std::string::npos) << t;
}

TEST_F(ReportFixture, SummaryOfAChosenProcessOrNone)
{
    small_build();
    ingest_all();
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 11, &s));
    EXPECT_EQ(s.top->pid, 11u);
    EXPECT_EQ(s.process_count, 2u);
    EXPECT_EQ(s.end - s.start, 50 * ms);
    EXPECT_EQ(s.failed_count, 0u);
    EXPECT_EQ(pids_of(s.critical, s.critical_count), (std::vector<U64>{11, 12}));
    EXPECT_FALSE(build_summary_compute(&arena, &c, 999, &s));

    Capture empty;
    capture_init(&empty);
    EXPECT_FALSE(build_summary_compute(&arena, &empty, 0, &s));
    capture_release(&empty);
}

// A child still running when its parent ended is not what the parent waited
// for; the path follows the child that ended last before the parent did.
TEST_F(ReportFixture, CriticalPathSkipsChildrenThatOutliveTheirParent)
{
    run(10, 1, 0, 100 * ms, "/usr/bin/make");
    run(11, 10, 5 * ms, 150 * ms, "/usr/bin/daemon");
    run(12, 10, 10 * ms, 70 * ms, "/bin/sh");
    run(13, 12, 20 * ms, 65 * ms, "/usr/bin/ld");
    run(14, 12, 21 * ms, 30 * ms, "/usr/bin/as");
    ingest_all();
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 10, &s));
    EXPECT_EQ(pids_of(s.critical, s.critical_count), (std::vector<U64>{10, 12, 13}));
    // The wall time runs to the last end in the subtree.
    EXPECT_EQ(s.end - s.start, 150 * ms);
}

TEST_F(ReportFixture, SummaryJsonCarriesTheFigures)
{
    small_build();
    ingest_all();
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 0, &s));
    S8List json = {};
    build_summary_json(&json, &arena, &c, &s);
    std::string j = text_of(json);
    EXPECT_NE(j.find("\"wall_seconds\": 0.100000000"), std::string::npos) << j;
    EXPECT_NE(j.find("\"process_count\": 5"), std::string::npos) << j;
    EXPECT_NE(j.find("\"parallelism\": [{\"processes\": 1, \"seconds\": 0.060000000, \"share\": 0.600000}"),
              std::string::npos) << j;
    EXPECT_NE(j.find("\"parallelism_all_processes\": [{\"processes\": 1, \"seconds\": 0.020000000"), std::string::npos)
        << j;
    EXPECT_NE(j.find("{\"processes\": 3, \"seconds\": 0.018000000, \"share\": 0.180000}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"critical_path_rule\": \"last_child\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"chosen_as\": \"most_descendants\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"failed\": [\n  {\"pid\": 13, \"label\": \"cc\""), std::string::npos) << j;
}

// make → sh → gcc → cc1 twice at once is two jobs: each chain counts once,
// as whichever of its processes has no child running.
TEST_F(ReportFixture, AChainOfWaitingProcessesCountsOnceAsTheOneThatWorks)
{
    run(10, 1, 0, 100 * ms, "/usr/bin/make");
    for (U64 j = 0; j < 2; j += 1) {
        run(20 + j, 10, 10 * ms, 90 * ms, "/bin/sh");
        run(30 + j, 20 + j, 12 * ms, 88 * ms, "/usr/bin/gcc");
        run(40 + j, 30 + j, 15 * ms, 80 * ms, "/usr/lib/gcc/cc1");
    }
    ingest_all();
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 10, &s));
    EXPECT_EQ(shares_of(s.parallel, s.parallel_count), (std::map<U32, I64>{{1, 20 * ms}, {2, 80 * ms}}));
    // Counting every process alive, the same build reads up to 7.
    EXPECT_EQ(shares_of(s.parallel_all, s.parallel_all_count).rbegin()->first, 7u);

    // The step profile the window draws.
    U64 n = 0;
    Process **all = build_subtree(&arena, &c, s.top, &n);
    ParallelProfile profile = parallel_profile(&arena, &c, all, n, true);
    struct Probe {
        I64 at;
        U32 count;
    };
    for (Probe probe : {Probe{-1, 0}, Probe{0, 1}, Probe{11 * ms, 2}, Probe{50 * ms, 2}, Probe{95 * ms, 1},
                        Probe{100 * ms, 0}}) {
        EXPECT_EQ(parallel_profile_at(profile, probe.at), probe.count) << probe.at;
    }
    EXPECT_EQ(parallel_profile_max(profile, 0, 10 * ms), 1u);
    EXPECT_EQ(parallel_profile_max(profile, 5 * ms, 11 * ms), 2u);
    EXPECT_EQ(parallel_profile_max(profile, 100 * ms, 200 * ms), 0u);
    EXPECT_EQ(parallel_profile_peak(profile), 2u);
}

// A configure run as autoconf writes it, in a make build: the script's
// subshells compile and link conftest files and run other checks (many
// fail, as configure expects: a failed gcc with its failed cc1, a failed
// link, a test program that exits 1, a grep), beside failures that are not
// its probes.
struct ConfigureRun : ReportFixture {
    void exec_args(U64 pid, I64 t, const char *exe, std::vector<const char *> args)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Exec;
        e.pid = pid;
        e.time = t;
        e.exec.executable = text(exe);
        U32 *ids = arena_push_array<U32>(&c.arena, (I64)args.size());
        for (size_t i = 0; i < args.size(); i += 1) {
            ids[i] = text(args[i]) - 1;
        }
        e.exec.args = ids;
        e.exec.argc = (U32)args.size();
        capture_ingest(&c, &e);
    }
    // Forked from `ppid`, runs `args` and ends with exit code `code`.
    void ran(U64 pid, U64 ppid, I64 start, I64 end, const char *exe, std::vector<const char *> args, I64 code = 0)
    {
        fork(pid, ppid, start);
        exec_args(pid, start, exe, args);
        exit(pid, end, code << 8);
    }
    void build()
    {
        // Processes start in pid order here, so each begins before its children end.
        fork(10, 1, 0);
        exec_args(10, 0, "/usr/bin/make", {"make"});
        fork(11, 10, 1 * ms);
        exec_args(11, 1 * ms, "/bin/sh", {"/bin/sh", "./configure", "--prefix=/usr"});
        ran(12, 11, 2 * ms, 3 * ms, "/usr/bin/gcc", {"gcc", "-c", "conftest.c"}); // a probe that passes
        fork(13, 11, 4 * ms);
        exec_args(13, 4 * ms, "/usr/bin/gcc", {"gcc", "-c", "-O2", "conftest.c"});
        ran(14, 13, 4 * ms, 5 * ms, "/usr/lib/gcc/cc1", {"cc1", "-quiet", "conftest.c", "-o", "/tmp/ccX.s"}, 1);
        exit(13, 6 * ms, 1 << 8);
        ran(15, 11, 7 * ms, 8 * ms, "/usr/bin/gcc", {"gcc", "-o", "conftest", "conftest.o", "-lnope"}, 1);
        ran(16, 11, 9 * ms, 10 * ms, "/tmp/b/conftest", {"./conftest"}, 1);
        ran(17, 11, 11 * ms, 12 * ms, "/bin/grep", {"grep", "-q", "yes", "confdefs.h"}, 1);
        exit(11, 20 * ms, 0);
        // Below make, outside configure: a failed compile, and a failed test
        // of a file named like a probe.
        ran(18, 10, 21 * ms, 30 * ms, "/usr/bin/gcc", {"gcc", "-c", "main.c"}, 1);
        ran(19, 10, 31 * ms, 32 * ms, "/usr/bin/python3", {"python3", "-m", "pytest", "tests/conftest.py"}, 1);
        exit(10, 40 * ms, 2 << 8);
    }
    std::vector<std::string> failed_lines()
    {
        BuildSummary s;
        EXPECT_TRUE(build_summary_compute(&arena, &c, 0, &s));
        S8List text = {};
        build_summary_text(&text, &arena, &c, &s);
        std::string t = text_of(text);
        std::vector<std::string> lines;
        size_t at = t.find("Failed ");
        at = t.find('\n', at) + 1;
        for (size_t end; (end = t.find('\n', at)) != at && end != std::string::npos; at = end + 1) {
            // A process's line without its label, which is the labeller's matter:
            // "exited 1 | (pid 18)  gcc -c main.c".
            std::string line = t.substr(at, end - at);
            size_t label = line.find("  ", 2);
            size_t pid = line.rfind(" (pid ");
            if (line.rfind("  configure ", 0) != 0 && label != std::string::npos && pid != std::string::npos) {
                line = line.substr(2, label - 2) + " |" + line.substr(pid);
            }
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(ConfigureRun, ProbesOfAConfigureScriptAreOneLineAndOtherFailuresAreListed)
{
    build();
    EXPECT_EQ(failed_lines(), (std::vector<std::string>{
                                  "exited 2 | (pid 10)  make",
                                  "  configure (pid 11): 5 probes failed, as configure expects",
                                  "exited 1 | (pid 18)  gcc -c main.c",
                                  "exited 1 | (pid 19)  python3 -m pytest tests/conftest.py",
                              }));
    // Scripts read every failure.
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 0, &s));
    EXPECT_EQ(pids_of(s.failed, s.failed_count), (std::vector<U64>{10, 13, 14, 15, 16, 17, 18, 19}));
    S8List json = {};
    build_summary_json(&json, &arena, &c, &s);
    EXPECT_NE(text_of(json).find("{\"pid\": 14, "), std::string::npos);
}

// Each configure script has its own line; a subshell counts as the script's
// when the script forked it, also from a subshell that ran another program
// later; a configure that fails itself is listed as any process.
TEST_F(ConfigureRun, EachConfigureScriptCountsItsOwnProbes)
{
    fork(10, 1, 0);
    exec_args(10, 0, "/usr/bin/make", {"make"});
    fork(11, 10, 1 * ms);
    exec_args(11, 1 * ms, "/src/configure", {"/src/configure"});
    fork(12, 11, 2 * ms); // a subshell of the script, which runs the probe
    ran(13, 12, 3 * ms, 4 * ms, "/usr/bin/cc", {"cc", "conftest.c"}, 1);
    exit(12, 5 * ms, 1 << 8);
    exit(11, 6 * ms, 0);
    fork(20, 10, 7 * ms);
    exec_args(20, 7 * ms, "/bin/bash", {"bash", "lib/configure"});
    ran(21, 20, 8 * ms, 9 * ms, "/usr/bin/cc", {"cc", "-o", "conftest", "conftest.c"}, 1);
    ran(22, 20, 10 * ms, 11 * ms, "/usr/bin/cc", {"cc", "-o", "myconftest", "myconftest.c"}, 1);
    fork(23, 20, 11 * ms);
    fork(24, 23, 11 * ms + 1);
    exec_args(23, 11 * ms + 2, "/usr/bin/cat", {"cat"});
    exit(24, 11 * ms + 3, 127 << 8);
    exit(23, 11 * ms + 4, 0);
    exit(20, 12 * ms, 1 << 8);
    // A subshell of make that failed is no probe.
    fork(30, 10, 14 * ms);
    exit(30, 15 * ms, 1 << 8);
    exit(10, 16 * ms, 0);
    EXPECT_EQ(failed_lines(), (std::vector<std::string>{
                                  "  configure (pid 11): 2 probes failed, as configure expects",
                                  "exited 1 | (pid 20)  bash lib/configure",
                                  "  configure (pid 20): 3 probes failed, as configure expects",
                                  "exited 1 | (pid 30)  ",
                              }));
}

// ---- The longest processes and the labels of steps -----------------------------------------

// make runs a compile chain (sh → gcc → cc1 and as), a script of many short
// steps, a program whose one child ran for most but not all of its life, and
// a shell whose child outlived it.
TEST_F(ReportFixture, LongestListsEachStepOnceAsItsInnermostProcess)
{
    run(10, 1, 0, 1000 * ms, "/usr/bin/make");
    run(20, 10, 10 * ms, 410 * ms, "/bin/sh");
    run(21, 20, 12 * ms, 408 * ms, "/usr/bin/gcc");
    run(22, 21, 20 * ms, 380 * ms, "/usr/lib/gcc/cc1");
    run(23, 21, 381 * ms, 400 * ms, "/usr/bin/as");
    run(30, 10, 420 * ms, 900 * ms, "/bin/bash");
    for (I64 k = 0; k < 8; k += 1) {
        run(31 + (U64)k, 30, (425 + 55 * k) * ms, (475 + 55 * k) * ms, "/bin/sed");
    }
    run(40, 10, 100 * ms, 300 * ms, "/usr/bin/python3");
    run(41, 40, 150 * ms, 270 * ms, "/usr/bin/gcc");
    run(50, 10, 500 * ms, 600 * ms, "/bin/sh");
    run(51, 50, 510 * ms, 700 * ms, "/usr/bin/ld");
    ingest_all();
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 10, &s));
    // Left out: the shell, the gcc driver, and the shell whose child covered
    // its life from 10 ms in. make ran many children, none for half its life.
    EXPECT_EQ(pids_of(s.longest, s.longest_count),
              (std::vector<U64>{10, 30, 22, 40, 51, 41, 31, 32, 33, 34, 35, 36, 37, 38, 23}));
}

// The two bounds: one child for at least half the life, all children for at
// least three quarters of it (overlaps counted once, time after the parent's
// end not at all).
TEST_F(ReportFixture, LongestLeavesOutAProcessOnlyAtBothBounds)
{
    struct Child {
        I64 start;
        I64 end;
    };
    struct Case {
        std::vector<Child> children; // within a parent living from 0 to 100 ms
        bool listed;
    };
    const Case cases[] = {
        {{}, true},
        {{{0, 50}, {50, 75}}, false},
        {{{0, 49}, {49, 74}}, true},  // a quarter and a millisecond alone
        {{{0, 40}, {40, 80}, {80, 100}}, true}, // none for half
        {{{0, 74}}, true},
        {{{0, 60}, {10, 80}}, false}, // overlapping: 80 covered
        {{{30, 200}}, true},          // outlives the parent: 70 of its life
        {{{20, 200}}, false},
        {{{0, 100}}, false},
    };
    U64 pid = 100;
    for (const Case &k : cases) {
        U64 parent = pid++;
        I64 base = (I64)parent * 1000 * ms;
        run(parent, 1, base, base + 100 * ms, "/bin/sh");
        for (const Child &child : k.children) {
            run(pid++, parent, base + child.start * ms, base + child.end * ms, "/usr/bin/cc");
        }
        ingest_all();
        BuildSummary s;
        ASSERT_TRUE(build_summary_compute(&arena, &c, parent, &s));
        std::vector<U64> longest = pids_of(s.longest, s.longest_count);
        EXPECT_EQ(std::count(longest.begin(), longest.end(), parent), k.listed ? 1 : 0)
            << "children: " << k.children.size() << ", first ends at " << (k.children.empty() ? 0 : k.children[0].end);
        EXPECT_EQ(longest.size(), k.children.size() + (k.listed ? 1 : 0));
    }
}

// A step reads the same in the longest list, the critical path, the file
// users and the window: by its own label when that names what it works on,
// else with its parent's.
struct StepLabels : ::testing::Test {
    Arena arena = {};
    fixture::CaptureBuilder b;
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }
    void run(I64 start, U64 pid, U64 parent, const std::string &exe, const std::vector<std::string> &args)
    {
        b.fork(start * ms, pid, parent);
        b.exec(start * ms, pid, exe, "/src", args);
    }
    std::string step(U64 pid)
    {
        for (Process *p = b.c.first_root; p; p = process_next_in_tree(p, nullptr)) {
            if (p->pid == pid) {
                return fixture::string_of(build_step_label(&arena, &b.c, p));
            }
        }
        return "no process";
    }
    std::string joined(S8List list) { return fixture::string_of(s8_list_join(&arena, list, S8Join{})); }
};

TEST_F(StepLabels, CompilersAssemblersAndLinkersNameTheirFiles)
{
    const std::string arrow = "\xE2\x86\x92";
    run(0, 10, 1, "/usr/bin/make", {"make"});
    run(1, 11, 10, "/bin/bash", {"/bin/bash", "./libtool", "--tag=CC", "--mode=compile", "gcc", "-c", "-o",
                                 "src/jv.lo", "src/jv.c"});
    run(2, 12, 11, "/usr/bin/gcc", {"gcc", "-c", "src/jv.c", "-fPIC", "-o", "src/.libs/jv.o"});
    run(3, 13, 12, "/usr/lib/gcc/x86_64-linux-gnu/12/cc1", {"cc1", "-quiet", "src/jv.c", "-o", "/tmp/ccGtJ9x5.s"});
    b.exit(40 * ms, 13, 0);
    run(41, 14, 12, "/usr/bin/as", {"as", "--64", "-o", "src/.libs/jv.o", "/tmp/ccGtJ9x5.s"});
    b.file(45 * ms, 14, "/src/src/.libs/jv.o", false, true);
    b.exit(50 * ms, 14, 0);
    b.exit(51 * ms, 12, 0);
    b.exit(52 * ms, 11, 0);
    // Compiled and linked at once: the assembler writes a temporary file.
    run(53, 15, 10, "/usr/bin/gcc", {"gcc", "-o", "tool", "tool.c"});
    run(54, 16, 15, "/usr/bin/as", {"as", "--64", "-o", "/tmp/ccZw0e7O.o", "/tmp/ccAbC123.s"});
    b.exit(55 * ms, 16, 0);
    run(56, 17, 15, "/usr/lib/gcc/x86_64-linux-gnu/12/collect2", {"collect2", "-o", "tool", "/tmp/ccZw0e7O.o"});
    run(57, 18, 17, "/usr/bin/ld", {"/usr/bin/ld", "-pie", "-o", "tool", "/src/src/.libs/jv.o"});
    b.file(58 * ms, 18, "/src/src/.libs/jv.o", true, false);
    b.exit(90 * ms, 18, 0);
    b.exit(91 * ms, 17, 0);
    b.exit(92 * ms, 15, 0);
    b.exit(100 * ms, 10, 0);

    struct Case {
        U64 pid;
        std::string label;
    };
    const Case cases[] = {
        {11, "libtool compile jv.lo"}, {12, "jv.c"},        {13, "cc1 in jv.c"}, {14, "as " + arrow + " jv.o"},
        {16, "as in tool.c"},          {17, "collect2 " + arrow + " tool"},   {18, "ld " + arrow + " tool"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(step(k.pid), k.label) << k.pid;
    }

    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &b.c, 10, &s));
    S8List text = {};
    build_summary_text(&text, &arena, &b.c, &s);
    std::string summary = joined(text);
    size_t longest = summary.find("Longest processes");
    ASSERT_NE(longest, std::string::npos) << summary;
    std::string list = summary.substr(longest, summary.find("\n\n", longest) + 1 - longest);
    EXPECT_NE(list.find("  cc1 in jv.c (pid 13)\n"), std::string::npos) << list;
    EXPECT_NE(list.find("  as in tool.c (pid 16)\n"), std::string::npos) << list;
    EXPECT_NE(list.find("  ld " + arrow + " tool (pid 18)"), std::string::npos) << list;
    // The link is one step: collect2 and its gcc only wrapped the linker.
    EXPECT_EQ(list.find("(pid 17)"), std::string::npos) << list;
    EXPECT_EQ(list.find("(pid 15)"), std::string::npos) << list;

    S8List users = {};
    ASSERT_TRUE(file_users_text(&users, &arena, &b.c, s8("/src/src/.libs/jv.o")));
    std::string who = joined(users);
    EXPECT_NE(who.find("as " + arrow + " jv.o (pid 14)"), std::string::npos) << who;
    EXPECT_NE(who.find("ld " + arrow + " tool (pid 18)"), std::string::npos) << who;
}

// A ninja-like build: three compiles (cc1 writes the assembly, as the
// object), an archive of two of them and a link of the archive and the
// third. The link waited for the archive, the archive for the slower
// library compile.
struct NinjaLike : ReportFixture {
    void build(bool with_files)
    {
        run(10, 1, 0, 200 * ms, "/usr/bin/ninja");
        run(20, 10, 10 * ms, 60 * ms, "/usr/lib/gcc/cc1");
        run(21, 10, 61 * ms, 70 * ms, "/usr/bin/as");
        run(22, 10, 10 * ms, 100 * ms, "/usr/lib/gcc/cc1");
        run(23, 10, 101 * ms, 110 * ms, "/usr/bin/as");
        run(24, 10, 10 * ms, 50 * ms, "/usr/lib/gcc/cc1");
        run(25, 10, 51 * ms, 55 * ms, "/usr/bin/as");
        run(26, 10, 112 * ms, 130 * ms, "/usr/bin/ar");
        run(27, 10, 135 * ms, 190 * ms, "/usr/bin/ld");
        // Ends last but touches no file: not where the path ends.
        run(28, 10, 191 * ms, 195 * ms, "/usr/bin/true");
        // Rewrote the archive, but only after the link had started.
        run(29, 10, 120 * ms, 150 * ms, "/usr/bin/ranlib");
        if (with_files) {
            later_write(20, 55 * ms, "/tmp/a.s");
            later_read(21, 62 * ms, "/tmp/a.s");
            later_write(21, 65 * ms, "a.o");
            later_write(22, 95 * ms, "/tmp/b.s");
            later_read(23, 102 * ms, "/tmp/b.s");
            later_write(23, 105 * ms, "b.o");
            later_write(24, 45 * ms, "/tmp/m.s");
            later_read(25, 52 * ms, "/tmp/m.s");
            later_write(25, 53 * ms, "main.o");
            later_read(26, 113 * ms, "a.o");
            later_read(26, 114 * ms, "b.o");
            later_write(26, 120 * ms, "lib.a");
            later_write(29, 140 * ms, "lib.a");
            later_read(27, 136 * ms, "main.o");
            later_read(27, 137 * ms, "lib.a");
            later_read(27, 138 * ms, "/usr/lib/libc.so");
            later_write(27, 180 * ms, "app");
        }
        ingest_all();
    }
};

TEST_F(NinjaLike, CriticalPathFollowsWhatEachStepReadAfterAnotherWroteIt)
{
    build(true);
    BuildSummary s;
    ASSERT_TRUE(build_summary_compute(&arena, &c, 0, &s));
    EXPECT_EQ(s.critical_rule, CriticalRule_Files);
    EXPECT_EQ(pids_of(s.critical, s.critical_count), (std::vector<U64>{22, 23, 26, 27}));
    // Before the link, ranlib still ran: a wait for a job slot; every other
    // wait was ninja's alone.
    std::vector<std::pair<I64, I64>> waits; // for a job slot, while nothing else ran
    for (U32 i = 0; i < s.critical_count; i += 1) {
        waits.push_back({s.critical_steps[i].wait_slot, s.critical_steps[i].wait_idle});
    }
    EXPECT_EQ(waits, (std::vector<std::pair<I64, I64>>{{0, 10 * ms}, {0, 1 * ms}, {0, 2 * ms}, {5 * ms, 0}}));

    S8List text = {};
    build_summary_text(&text, &arena, &c, &s);
    std::string t = text_of(text);
    EXPECT_NE(t.find("Critical path, through file dependencies"), std::string::npos) << t;
    //                  start      wait      on the path  share
    EXPECT_NE(t.find("      +0.112 s     0.002 s       0.018 s    9.0%  ar (pid 26)\n"
                     "                 waited 0.002 s while nothing else ran\n"
                     "      +0.135 s     0.005 s       0.055 s   27.5%  ld (pid 27)\n"
                     "                 waited 0.005 s for a job slot (others were working)\n"),
              std::string::npos)
        << t;
    // Steps 90 + 9 + 18 + 55 ms; the link ended 10 ms before ninja.
    EXPECT_NE(t.find("  Wall time 0.200 s = 0.172 s in the steps (86.0%) + 0.005 s waiting for a job slot (2.5%) + "
                     "0.013 s while nothing else ran (6.5%) + 0.010 s after the last step (5.0%)\n"),
              std::string::npos)
        << t;
    S8List json = {};
    build_summary_json(&json, &arena, &c, &s);
    std::string j = text_of(json);
    EXPECT_NE(j.find("\"critical_path_rule\": \"file_dependencies\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"exit_value\": 0, \"wait_seconds\": 0.005000000, \"wait_job_slot_seconds\": 0.005000000, "
                     "\"wait_idle_seconds\": 0.000000000, \"early_seconds\": 0.000000000, \"path_seconds\": 0.055000000, "
                     "\"until_seconds\": 0.190000000}]"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"critical_path_time\": {\"steps_seconds\": 0.172000000, \"wait_job_slot_seconds\": 0.005000000, "
                     "\"wait_idle_seconds\": 0.013000000, \"after_last_step_seconds\": 0.010000000}"),
              std::string::npos)
        << j;

    // The same build without file events falls back to the last child.
    capture_release(&c);
    capture_init(&c);
    c.platform = Platform_Linux;
    build(false);
    ASSERT_TRUE(build_summary_compute(&arena, &c, 0, &s));
    EXPECT_EQ(s.critical_rule, CriticalRule_LastChild);
    EXPECT_EQ(pids_of(s.critical, s.critical_count), (std::vector<U64>{10, 28}));
}

// Without --pid the build the recording launched is the focus, even beside
// a larger tree; a launched pid the recording never saw falls back.
TEST_F(ReportFixture, TheLaunchedBuildIsTheFocusUnlessAPidIsGiven)
{
    small_build();
    run(60, 1, 0, 50 * ms, "/usr/bin/other");
    for (U64 k = 0; k < 6; k += 1) {
        run(61 + k, 60, 1 * ms, 2 * ms, "/bin/true");
    }
    ingest_all();
    struct Case {
        U64 launched;
        U64 pid;
        U64 top;
        U8 choice;
    };
    for (Case k : {Case{0, 0, 60, BuildChoice_Largest}, Case{10, 0, 10, BuildChoice_Launched},
                   Case{10, 60, 60, BuildChoice_Pid}, Case{999, 0, 60, BuildChoice_Largest}}) {
        SCOPED_TRACE(k.launched);
        c.launched_pid = 0;
        if (k.launched) {
            capture_set_launched(&c, k.launched);
        }
        BuildSummary s;
        ASSERT_TRUE(build_summary_compute(&arena, &c, k.pid, &s));
        EXPECT_EQ(s.top->pid, k.top);
        EXPECT_EQ(s.choice, k.choice);
    }
}

// ---- Chrome traces ----------------------------------------------------------------------

struct Span {
    I64 start;
    I64 end;
    U32 lane;
};

// Spans on each lane must nest or follow one another.
::testing::AssertionResult lanes_nest(std::vector<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.lane != b.lane ? a.lane < b.lane : a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<Span> stack;
    for (const Span &span : spans) {
        if (!stack.empty() && stack.back().lane != span.lane) {
            stack.clear();
        }
        while (!stack.empty() && stack.back().end <= span.start && stack.back().end != span.end) {
            stack.pop_back();
        }
        if (!stack.empty() && span.end > stack.back().end) {
            return ::testing::AssertionFailure() << "lane " << span.lane << ": [" << stack.back().start << ", "
                                                 << stack.back().end << ") and [" << span.start << ", " << span.end
                                                 << ") overlap";
        }
        stack.push_back(span);
    }
    return ::testing::AssertionSuccess();
}

std::vector<Span> spans_of(Arena *arena, Capture *c)
{
    U64 n = 0;
    U32 *lanes = chrome_trace_lanes(arena, c, &n);
    std::vector<Span> spans;
    U64 i = 0;
    for (Process *p = c->first_root; p; p = process_next_in_tree(p, nullptr)) {
        for (ProcessExec *e = &p->first_exec; e; e = e->next) {
            I64 end = e->next ? e->next->time : build_summary_end(c, p);
            spans.push_back(Span{e->time, end, lanes[i++]});
        }
    }
    EXPECT_EQ(i, n);
    return spans;
}

bool write_to_string(void *context, S8 bytes)
{
    ((std::string *)context)->append((const char *)bytes.ptr, (size_t)bytes.count);
    return true;
}

TEST_F(ReportFixture, OverlappingSiblingsGetLanesWhereEventsNest)
{
    small_build();
    // Siblings overlapping in every way, a child outliving its parent, and
    // a process that runs two programs.
    run(20, 10, 41 * ms, 80 * ms, "/usr/bin/ld");
    run(21, 20, 42 * ms, 95 * ms, "/usr/bin/collect2");
    later_fork(22, 10, 43 * ms);
    later_exec(22, 43 * ms, "/bin/sh");
    later_exec(22, 44 * ms, "/usr/bin/ar");
    later_exit(22, 45 * ms);
    ingest_all();
    std::vector<Span> spans = spans_of(&arena, &c);
    EXPECT_TRUE(lanes_nest(spans));
    // make's children sit on make's lane where they fit: the shell does.
    U64 n = 0;
    U32 *lanes = chrome_trace_lanes(&arena, &c, &n);
    std::map<U64, U32> lane_of; // pid -> lane of its last program
    U64 i = 0;
    for (Process *p = c.first_root; p; p = process_next_in_tree(p, nullptr)) {
        for (ProcessExec *e = &p->first_exec; e; e = e->next) {
            lane_of[p->pid] = lanes[i++];
        }
    }
    EXPECT_EQ(lane_of[11], lane_of[10]);
    EXPECT_NE(lane_of[13], lane_of[11]); // overlaps the shell without nesting
}

TEST_F(ReportFixture, ExportIsValidJsonWithTheRecordingsTimes)
{
    small_build();
    ingest_all();
    std::string out;
    ASSERT_TRUE(chrome_trace_write(&c, S8Sink{write_to_string, &out}));
    I64 origin = capture_origin(&c);
    EXPECT_NE(out.find("\"origin_unix_ns\":" + std::to_string(origin)), std::string::npos);
    // cc (pid 13): started 20 ms after the origin, ran 70 ms, in microseconds.
    EXPECT_NE(out.find(",\"ts\":20000.000,\"dur\":70000.000,\"name\":\"cc\",\"args\":{\"pid\":13,\"ppid\":10,"
                       "\"executable\":\"/usr/bin/cc\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"exit\":\"killed by signal 9\""), std::string::npos);

    // An independent reader: Python's JSON parser and a structural check.
    if (system("python3 -c '' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    char path[] = "/tmp/tnw_trace_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, out.data(), out.size()), (ssize_t)out.size());
    close(fd);
    std::string command = std::string("python3 ") + TNW_SOURCE_DIR "/tests/tools/check_chrome_trace.py " + path;
    // Two events per process (the fork, then the program) for the six.
    command += " 12";
    EXPECT_EQ(system(command.c_str()), 0);
    unlink(path);
}

bool refuse_write(void *context, S8)
{
    *(int *)context += 1;
    return false;
}

TEST_F(ReportFixture, ExportStopsAtTheFirstFailedWrite)
{
    small_build();
    ingest_all();
    int calls = 0;
    EXPECT_FALSE(chrome_trace_write(&c, S8Sink{refuse_write, &calls}));
    EXPECT_EQ(calls, 1);
}

TEST(ReportLanes, SyntheticBuildLanesNest)
{
    Capture c;
    capture_init(&c);
    SyntheticBuild b = {};
    synthetic_build_generate(&b, &c, 20000, 7);
    for (const CaptureEvent &e : b.events) {
        capture_ingest(&c, &e);
    }
    Arena arena = {};
    arena_setup(&arena);
    std::vector<Span> spans = spans_of(&arena, &c);
    EXPECT_GT(spans.size(), 1000u);
    EXPECT_TRUE(lanes_nest(spans));
    arena_release(&arena);
    capture_release(&c);
}

// ---- Recorded names reach the terminal quoted ---------------------------------------------

// A build whose recorded texts would drive a terminal if printed raw: a
// program named with a clear-screen sequence, arguments that retitle the
// window or hold a line feed, files named with a forged line, DEL and bytes
// outside UTF-8. With `hostile` false the same build has plain names, so the
// two reports must have as many lines. `extra` adds a process only this build
// ran, and `compile` is how long the compile takes: both for the diff.
struct NamedBuild {
    fixture::CaptureBuilder b;
    bool hostile;

    std::string pick(const char *bad, const char *plain) const { return hostile ? bad : plain; }
    // Forked and started at `start`; its exit comes later, in time order.
    void run(U64 pid, U64 parent, I64 start, const std::string &exe, const std::vector<std::string> &args)
    {
        b.fork(start, pid, parent);
        b.exec(start, pid, exe, "/src", args);
    }
    NamedBuild(bool hostile_names, bool extra, I64 compile) : hostile(hostile_names)
    {
        std::string cc = pick("/usr/bin/\x1B[2Jcc", "/usr/bin/clearcc");
        std::string source = pick("/src/caf\xC3\xA9\x7F\xFF.c", "/src/cafXXXX.c");
        std::string object = pick("/src/out\nforged line.o", "/src/out_forged_line.o");
        std::string ld = pick("/usr/bin/l\td", "/usr/bin/lxd");
        run(10, 1, 0, "/usr/bin/make", {"make", pick("-C\x1B]0;pwned\x07", "-CXpwnedX")});
        run(11, 10, 5 * ms, "/bin/sh", {"sh", "-c", pick("cc \"x\\y\"\nFAKE 0.000 s", "cc Xx_yX_FAKE 0.000 s")});
        run(12, 11, 10 * ms, cc, {cc, "-c", source, "-o", object});
        b.file(11 * ms, 12, source, true, false);
        b.file(11 * ms, 12, "/src/\xE6\xBC\xA2\xE5\xAD\x97.h", true, false);
        b.file(12 * ms, 12, object, false, true);
        if (extra) {
            run(14, 10, 6 * ms, pick("/usr/bin/gen\x1B[31m", "/usr/bin/genXred"), {"gen"});
            b.exit(8 * ms, 14, 0);
        }
        b.exit(10 * ms + compile, 12, 0);
        run(13, 11, 60 * ms, ld, {ld, "-o", pick("app\xC2\x9B" "2J", "appXX2J"), object});
        b.file(61 * ms, 13, object, true, false);
        b.exit(80 * ms, 13, 1 << 8);
        b.exit(95 * ms, 11, 1 << 8);
        b.exit(100 * ms, 10, 1 << 8);
    }
};

// Whether every byte of a text report is one a terminal shows as itself:
// printable ASCII, the report's own line feeds, and the valid UTF-8 these
// builds hold on purpose (é and 漢字), which must pass through unquoted.
::testing::AssertionResult terminal_safe(std::string text)
{
    for (const char *wide : {"\xC3\xA9", "\xE6\xBC\xA2\xE5\xAD\x97"}) {
        for (size_t at = text.find(wide); at != std::string::npos; at = text.find(wide)) {
            text.replace(at, strlen(wide), "_");
        }
    }
    for (size_t i = 0; i < text.size(); i += 1) {
        U8 byte = (U8)text[i];
        if (byte != '\n' && (byte < 0x20 || byte >= 0x7F)) {
            return ::testing::AssertionFailure() << "raw byte " << (int)byte << " at " << i << " in:\n" << text;
        }
    }
    return ::testing::AssertionSuccess();
}

size_t lines_of(const std::string &text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

struct QuotedReports : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }
    std::string joined(S8List list) { return fixture::string_of(s8_list_join(&arena, list, S8Join{})); }

    std::string summary(NamedBuild &n)
    {
        BuildSummary s;
        EXPECT_TRUE(build_summary_compute(&arena, &n.b.c, 10, &s));
        S8List out = {};
        build_summary_text(&out, &arena, &n.b.c, &s);
        return joined(out);
    }
    std::string files(NamedBuild &n)
    {
        S8List out = {};
        file_report_text(&out, &arena, &n.b.c, build_focus(&n.b.c, 10));
        return joined(out);
    }
    std::string who(NamedBuild &n, const std::string &path)
    {
        S8List out = {};
        EXPECT_TRUE(file_users_text(&out, &arena, &n.b.c, fixture::s8_of(path)));
        return joined(out);
    }
    // Every step listed: the quoting of the labels of steps that wrote no
    // file is what is checked.
    std::string diff(NamedBuild &o, NamedBuild &n, const std::string &old_name, const std::string &new_name)
    {
        BuildSummary os, ns;
        EXPECT_TRUE(build_summary_compute(&arena, &o.b.c, 10, &os));
        EXPECT_TRUE(build_summary_compute(&arena, &n.b.c, 10, &ns));
        BuildDiff d;
        build_diff_compute(&arena, &o.b.c, &os, &n.b.c, &ns, &d);
        S8List out = {};
        build_diff_text(&out, &arena, &o.b.c, &n.b.c, &d, fixture::s8_of(old_name), fixture::s8_of(new_name), true);
        return joined(out);
    }
};

TEST_F(QuotedReports, SummaryQuotesProgramsAndCommandLines)
{
    NamedBuild hostile(true, false, 30 * ms), plain(false, false, 30 * ms);
    std::string text = summary(hostile);
    EXPECT_TRUE(terminal_safe(text));
    EXPECT_EQ(lines_of(text), lines_of(summary(plain))) << text;
    for (const char *quoted : {"\"make -C\\033]0;pwned\\a\"", "\"sh -c cc \\\"x\\\\y\\\"\\nFAKE 0.000 s\"",
                               "\"/usr/bin/l\\td -o app\\302\\2332J /src/out\\nforged line.o\"",
                               "\"\\033[2Jcc"}) {
        EXPECT_NE(text.find(quoted), std::string::npos) << quoted << " missing from:\n" << text;
    }
}

TEST_F(QuotedReports, FilesAndTheirUsersQuotePathsAndPrograms)
{
    NamedBuild hostile(true, false, 30 * ms), plain(false, false, 30 * ms);
    std::string text = files(hostile);
    EXPECT_TRUE(terminal_safe(text));
    EXPECT_EQ(lines_of(text), lines_of(files(plain))) << text;
    for (const char *quoted : {"read   \"/src/caf\xC3\xA9\\177\\377.c\"\n", "wrote  \"/src/out\\nforged line.o\"\n",
                               "read   /src/\xE6\xBC\xA2\xE5\xAD\x97.h\n"}) {
        EXPECT_NE(text.find(quoted), std::string::npos) << quoted << " missing from:\n" << text;
    }

    std::string users = who(hostile, "/src/out\nforged line.o");
    EXPECT_TRUE(terminal_safe(users));
    EXPECT_EQ(lines_of(users), 2u) << users;
    EXPECT_EQ(lines_of(users), lines_of(who(plain, "/src/out_forged_line.o")));
    EXPECT_NE(users.find("\"\\033[2Jcc"), std::string::npos) << users;
    EXPECT_NE(users.find("\"l\\td\""), std::string::npos) << users;

    // The JSON form keeps its own escapes, not the terminal's quotes.
    S8List json = {};
    file_report_json(&json, &arena, &hostile.b.c, build_focus(&hostile.b.c, 10));
    EXPECT_NE(joined(json).find("\"/src/out\\nforged line.o\""), std::string::npos) << joined(json);
}

TEST_F(QuotedReports, DiffQuotesBothSidesAndTheRecordingNames)
{
    NamedBuild old_h(true, false, 10 * ms), new_h(true, true, 40 * ms);
    NamedBuild old_p(false, false, 10 * ms), new_p(false, true, 40 * ms);
    std::string text = diff(old_h, new_h, "old\x1B[2J.tnw", "new.tnw");
    EXPECT_TRUE(terminal_safe(text));
    EXPECT_EQ(lines_of(text), lines_of(diff(old_p, new_p, "oldXXXX.tnw", "new.tnw"))) << text;
    for (const char *quoted : {"Old           \"old\\033[2J.tnw\": ", "New           new.tnw: ",
                               "  \"gen\\033[31m\"\n", "\"l\\td\""}) {
        EXPECT_NE(text.find(quoted), std::string::npos) << quoted << " missing from:\n" << text;
    }
}

// ---- Times at the ends of the 64-bit range ------------------------------------------------

// A recording may hold any 64-bit time: file reports clamp the seconds since
// the first process started instead of wrapping round to a negative figure.
TEST_F(QuotedReports, FileTimesSaturateAtTheEndsOfTheRange)
{
    const I64 earliest = TIME_MIN + 1;
    const I64 latest = (I64)0x7fffffffffffffffll;
    fixture::CaptureBuilder b;
    b.fork(earliest, 10, 1);
    b.exec(earliest, 10, "/usr/bin/make", "/src", {"make"});
    b.fork(earliest, 11, 10);
    b.exec(earliest, 11, "/usr/bin/cc", "/src", {"cc"});
    b.file(earliest, 11, "/src/a.c", true, false);
    b.exit(latest, 11, 0);
    b.exit(latest, 10, 0);

    S8List json = {};
    file_users_json(&json, &arena, &b.c, s8("/src/a.c"));
    std::string text = joined(json);
    size_t at = text.find("\"end_seconds\": ");
    ASSERT_NE(at, std::string::npos) << text;
    double end = strtod(text.c_str() + at + strlen("\"end_seconds\": "), nullptr);
    EXPECT_GT(end, 9.2e9) << text;
    EXPECT_NE(text.find("\"start_seconds\": 0.000000000"), std::string::npos) << text;

    S8List users = {};
    ASSERT_TRUE(file_users_text(&users, &arena, &b.c, s8("/src/a.c")));
    EXPECT_NE(joined(users).find("9223372036.855 s"), std::string::npos) << joined(users);
}

} // namespace
