// Ingestion, process tree, exit decoding and row layout.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "model/capture.h"
#include "model/process_name.h"
#include "model/ingest_fixture.h"

namespace {

using ingest::ms;
using ingest::s;
using CaptureFixture = ingest::IngestFixture;

// ---- Tree building ---------------------------------------------------------------------

TEST_F(CaptureFixture, SpawnsBuildTheTreeAndExitsCloseProcesses)
{
    spawn(10, 1, 100, "/usr/bin/make", "make -j2");
    spawn(11, 10, 200, "/bin/sh");
    spawn(12, 10, 150, "/bin/sh"); // arrives later but started earlier
    exit(11, 900, 0x0100);         // exit code 1
    exit(12, 800, 9);              // killed by SIGKILL
    exit(10, 1000, 0);

    ASSERT_EQ(c.process_count, 3u);
    EXPECT_EQ(pids(c.first_root), "10");
    Process *make = c.first_root;
    EXPECT_EQ(pids(make->first_child), "12,11");
    EXPECT_EQ(process_start_time(make), 100);
    EXPECT_EQ(make->end_time, 1000);
    Process *sh11 = make->last_child;
    EXPECT_EQ(sh11->exit_kind, ExitKind_Exited);
    EXPECT_EQ(sh11->exit_value, 1);
    EXPECT_EQ(make->first_child->exit_kind, ExitKind_Signalled);
    EXPECT_EQ(make->first_child->exit_value, 9);
    EXPECT_EQ(make->first_exec.tool, ToolClass_BuildDriver);
    EXPECT_EQ(sh11->first_exec.tool, ToolClass_Interpreter);
    EXPECT_EQ(c.event_count, 6u);
    EXPECT_EQ(c.end_time, 1000);
    EXPECT_EQ(proc(10), nullptr); // exits leave the pid map
}

TEST_F(CaptureFixture, ReusedPidAfterExitIsANewProcessAndSameStartsKeepArrivalOrder)
{
    spawn(1, 0, 100, "/usr/bin/make");
    spawn(2, 1, 200, "/bin/a");
    spawn(3, 1, 200, "/bin/b");
    spawn(2, 1, 250, "/bin/c"); // no exit between: overwrites the program
    EXPECT_EQ(c.process_count, 3u);
    EXPECT_EQ(pids(c.first_root->first_child), "2,3");
    S8 exe = capture_string(&c, proc(2)->first_exec.executable);
    EXPECT_TRUE(s8_equal(exe, s8("/bin/c")));
    exit(2, 300);
    spawn(2, 1, 400, "/bin/d");
    EXPECT_EQ(c.process_count, 4u);
    EXPECT_EQ(pids(c.first_root->first_child), "2,3,2");
}

TEST_F(CaptureFixture, ForksTakeTheParentsProgramOrAnInfoRecord)
{
    spawn(1, 0, 100, "/usr/bin/make");
    fork(2, 1, 200);
    Process *child = proc(2);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent, proc(1));
    EXPECT_EQ(child->first_exec.executable, proc(1)->first_exec.executable);
    EXPECT_EQ(label(child), "fork of make");

    fork(3, 99, 300); // parent unknown
    EXPECT_EQ(proc(3)->parent, nullptr);
    EXPECT_EQ(label(proc(3)), "fork of unknown");

    // An exec for a pid known only from an info record updates the record;
    // a later fork below that pid takes the program from it.
    info(50, 400, "/bin/bash");
    exec(50, 410, "/usr/bin/ninja");
    EXPECT_EQ(proc(50), nullptr);
    fork(51, 50, 420);
    EXPECT_EQ(proc(51)->parent, nullptr);
    EXPECT_TRUE(s8_equal(capture_string(&c, proc(51)->first_exec.executable), s8("/usr/bin/ninja")));
    EXPECT_EQ(proc(51)->first_exec.tool, ToolClass_BuildDriver);
}

TEST_F(CaptureFixture, ExecsAppendProgramsAndCollapseCompilers)
{
    spawn(1, 0, 100, "/usr/bin/rustc");
    EXPECT_TRUE(proc(1)->flags & ProcessFlag_Collapsed);
    spawn(2, 0, 100, "/usr/bin/clang++");
    EXPECT_FALSE(proc(2)->flags & ProcessFlag_Collapsed); // started, not exec'd
    fork(3, 0, 100);
    exec(3, 150, "/usr/bin/clang++");
    EXPECT_TRUE(proc(3)->flags & ProcessFlag_Collapsed);
    EXPECT_NE(proc(3)->last_exec, &proc(3)->first_exec);
    EXPECT_EQ(proc(3)->last_exec->time, 150);
    EXPECT_EQ(proc(3)->last_exec->prev, &proc(3)->first_exec);
}

TEST_F(CaptureFixture, FilesAreListedOncePerDirectionNewestFirst)
{
    spawn(1, 0, 100, "/bin/cc");
    file(1, 110, "a.c", 1, 0);
    file(1, 120, "a.c", 1, 0);
    file(1, 130, "a.o", 0, 1);
    file(1, 140, "a.c", 0, 1);
    file(1, 150, "b.h", 1, 0);
    Process *p = proc(1);
    auto names = [&](FileRef *r) {
        std::string out;
        for (; r; r = r->next) {
            S8 t = string_set_get(&c.strings, (I32)r->file);
            if (!out.empty()) {
                out += ',';
            }
            out.append((const char *)t.ptr, (size_t)t.count);
        }
        return out;
    };
    EXPECT_EQ(names(p->reads), "b.h,a.c");
    EXPECT_EQ(names(p->writes), "a.c,a.o");
    EXPECT_EQ(p->end_time, 150);
    exit(1, 200);
    EXPECT_EQ(c.file_reads.value_count, 0u); // pairs of an exited process are dropped
    EXPECT_EQ(c.file_writes.value_count, 0u);
}

TEST_F(CaptureFixture, AFileEventBeforeTheStartMovesTheProcessForward)
{
    spawn(1, 0, 100, "/usr/bin/make");
    spawn(2, 1, 300, "/bin/a");
    spawn(3, 1, 400, "/bin/b");
    file(3, 200, "x", 1, 0);
    EXPECT_EQ(process_start_time(proc(3)), 200);
    EXPECT_EQ(pids(c.first_root->first_child), "3,2");
    EXPECT_EQ(c.first_root->last_child, proc(2));
}

TEST_F(CaptureFixture, EventsForUnknownPidsOnlyGoToTheLog)
{
    info(7, 50, "/bin/sh");
    exit(7, 500);
    EXPECT_EQ(c.process_count, 0u);
    EXPECT_EQ(c.event_count, 2u);
    EXPECT_EQ(c.end_time, 500);
    EXPECT_EQ(hm_get_u64(&c.pid_to_info, 7), nullptr);
    file(8, 600, "f", 1, 0);
    exec(9, 700, "/bin/true");
    EXPECT_EQ(c.process_count, 0u);
    EXPECT_EQ(c.event_count, 4u);
    EXPECT_EQ(capture_event_get(&c, 3).time, 700);
}

TEST_F(CaptureFixture, LogChunksHold64Events)
{
    for (int i = 0; i < 130; i += 1) {
        exit(1000 + (U64)i, i);
    }
    EXPECT_EQ(c.event_count, 130u);
    EXPECT_EQ(c.first_chunk->next->next, c.last_chunk);
    EXPECT_EQ(capture_event_get(&c, 129).pid, 1129u);
    EXPECT_TRUE(capture_has_unsaved_changes(&c));
}

// File events share slots of the log three at a time; the log reads back
// event for event as it was appended, also while it grows under a cursor.
TEST_F(CaptureFixture, FileEventsPackIntoTheLogAndReadBackInOrder)
{
    struct Step {
        char kind; // f: file, x: exit
        U64 pid;
        U8 read, write;
    };
    const Step steps[] = {
        {'x', 1, 0, 0},           {'f', 2, 1, 0}, {'f', 3, 0, 1}, {'f', 2, 1, 1}, {'f', 4, 1, 0},
        {'f', 5, 1, 0},           {'x', 6, 0, 0}, {'f', 1ull << 40, 1, 0}, // too wide a pid: a slot of its own
        {'f', 7, 2, 0}, // an access no pack bit holds: kept whole
        {'f', 8, 0, 1},
    };
    std::vector<std::string> wanted;
    auto text_of = [](const CaptureEvent &e) {
        std::string t = std::to_string(e.type) + ":" + std::to_string(e.pid) + "@" + std::to_string(e.time);
        if (e.type == CaptureEventType_File) {
            t += " " + std::to_string(e.file.path) + " r" + std::to_string(e.file.read) + " w" +
                 std::to_string(e.file.write);
        }
        return t;
    };
    // A cursor made on the empty log, and one kept at its end while it grows.
    CaptureCursor from_start = {};
    CaptureCursor follower = capture_cursor_at(&c, 0);
    std::vector<std::string> followed;
    I64 t = 100;
    for (const Step &step : steps) {
        CaptureEvent w = {};
        w.pid = step.pid;
        w.time = t;
        if (step.kind == 'x') {
            w.type = CaptureEventType_Exit;
            exit(step.pid, t);
        } else {
            std::string path = "/inc/h" + std::to_string(t) + ".h";
            file(step.pid, t, path.c_str(), step.read, step.write);
            w.type = CaptureEventType_File;
            w.file.path = (U32)string_set_intern(&c.strings, &c.arena, s8_from_cstr(path.c_str(), 100));
            w.file.read = step.read;
            w.file.write = step.write;
        }
        wanted.push_back(text_of(w));
        CaptureEvent e;
        while (capture_cursor_next(&c, &follower, &e)) followed.push_back(text_of(e));
        t += 10;
    }
    ASSERT_EQ(c.event_count, std::size(steps));
    // exit | 3 files | 2 files | exit | wide pid | access 2 | 1 file
    EXPECT_EQ(c.last_chunk_slots, 7u);
    EXPECT_EQ(followed, wanted);
    std::vector<std::string> read;
    CaptureEvent e;
    while (capture_cursor_next(&c, &from_start, &e)) read.push_back(text_of(e));
    EXPECT_EQ(read, wanted);
    for (U64 i = 0; i < c.event_count; i += 1) {
        EXPECT_EQ(text_of(capture_event_get(&c, i)), wanted[i]) << i;
    }
    // Starting inside a pack, and past the end.
    CaptureCursor mid = capture_cursor_at(&c, 4);
    ASSERT_TRUE(capture_cursor_next(&c, &mid, &e));
    EXPECT_EQ(text_of(e), wanted[4]);
    CaptureCursor end = capture_cursor_at(&c, c.event_count);
    EXPECT_FALSE(capture_cursor_next(&c, &end, &e));

    // Enough events for more chunks: every one is found where it went.
    for (U64 i = 0; i < 400; i += 1) {
        file(10 + i % 3, t + (I64)i, "/inc/same.h", 1, 0);
    }
    ASSERT_TRUE(capture_cursor_next(&c, &end, &e));
    EXPECT_EQ(e.time, t);
    for (U64 i : {0ull, 9ull, 10ull, 200ull, 409ull}) {
        CaptureCursor at = capture_cursor_at(&c, i);
        ASSERT_TRUE(capture_cursor_next(&c, &at, &e));
        EXPECT_EQ(text_of(e), text_of(capture_event_get(&c, i))) << i;
        EXPECT_EQ(at.index, i + 1);
    }
    EXPECT_EQ(capture_event_get(&c, 409).time, t + 399);
}

// ---- Exit statuses -----------------------------------------------------------------------

TEST(ExitStatus, DecodesPerPlatform)
{
    struct Case {
        U8 platform;
        I64 raw;
        U8 kind;
        I64 value;
    } cases[] = {
        {Platform_Windows, 259, ExitKind_None, 0},
        {Platform_Windows, 3, ExitKind_Exited, 3},
        {Platform_Windows, -1073741819, ExitKind_Exited, -1073741819},
        {Platform_MacOS, 0x0200, ExitKind_Exited, 2},
        {Platform_MacOS, 0x000B, ExitKind_Signalled, 11},
        {Platform_MacOS, 0x137F, ExitKind_None, 0},    // continued
        {Platform_MacOS, 0x117F, ExitKind_Stopped, 17},
        {Platform_Linux, 0x0000, ExitKind_Exited, 0},
        {Platform_Linux, 0x0200, ExitKind_Exited, 2},
        {Platform_Linux, 0x0009, ExitKind_Signalled, 9},
        {Platform_Linux, 0x0086, ExitKind_Signalled, 6}, // core dumped
        {Platform_Linux, 0x137F, ExitKind_Stopped, 19},
        {Platform_Linux, 0xFFFF, ExitKind_None, 0},      // continued
        {Platform_Other, 7, ExitKind_Exited, 7},
    };
    for (const Case &k : cases) {
        ExitStatus st = exit_status_decode(k.platform, k.raw);
        EXPECT_EQ(st.kind, k.kind) << (int)k.platform << " " << k.raw;
        EXPECT_EQ(st.value, k.value) << (int)k.platform << " " << k.raw;
    }
    EXPECT_DEATH(exit_status_decode(4, 0), "assert failed 'Unreachable!'");
}

// ---- Layout --------------------------------------------------------------------------------

TEST_F(CaptureFixture, ChildRowsPlusOwnRowAndSpacer)
{
    spawn(1, 0, 0, "/usr/bin/make");
    spawn(2, 1, 10, "/bin/a");
    spawn(3, 1, 20, "/bin/b"); // overlaps a
    exit(2, 100);
    spawn(4, 1, 100, "/bin/c"); // starts when a ends: shares its row
    exit(3, 200);
    exit(4, 300);
    exit(1, 400);
    capture_layout(&c);
    Process *make = proc(1) ? proc(1) : c.first_root;
    EXPECT_EQ(make->subtree_rows, 4); // 2 child rows + own + spacer
    EXPECT_EQ(make->first_child->row, 0);
    EXPECT_EQ(make->first_child->next_sibling->row, 1);
    EXPECT_EQ(make->last_child->row, 0);
    EXPECT_EQ(c.row_count, 4u);
    EXPECT_TRUE(make->flags & ProcessFlag_Settled);
    EXPECT_FALSE(make->flags & ProcessFlag_Outlived);
    EXPECT_EQ(c.latest_end, 400);
}

TEST_F(CaptureFixture, RootsShareARowWhenTheyDoNotOverlap)
{
    spawn(1, 0, 0, "/bin/a");
    exit(1, 100);
    spawn(2, 0, 100, "/bin/b");
    exit(2, 200);
    spawn(3, 0, 150, "/bin/c");
    exit(3, 250);
    capture_layout(&c);
    EXPECT_EQ(c.first_root->row, 0);
    EXPECT_EQ(c.first_root->next_sibling->row, 0);
    EXPECT_EQ(c.last_root->row, 1);
    EXPECT_EQ(c.row_count, 2u);
}

TEST_F(CaptureFixture, CollapsedProcessTakesOneRowUntilExpanded)
{
    spawn(1, 0, 0, "/usr/bin/rustc");
    spawn(2, 1, 10, "/usr/bin/cc");
    spawn(3, 1, 10, "/usr/bin/ld");
    exit(2, 50);
    exit(3, 60);
    exit(1, 100);
    capture_layout(&c);
    Process *rustc = c.first_root;
    EXPECT_EQ(rustc->subtree_rows, 1);
    EXPECT_EQ(c.row_count, 1u);

    rustc->flags &= (U8)~(ProcessFlag_Collapsed | ProcessFlag_Settled);
    capture_layout(&c);
    EXPECT_EQ(rustc->subtree_rows, 4);
    EXPECT_EQ(c.row_count, 4u);
}

TEST_F(CaptureFixture, QuicklyHungUpChildWithoutProgramTakesNoRow)
{
    spawn(1, 0, 0, "/bin/sh");
    fork(2, 1, 10);
    exit(2, 10 + s / 4, 1); // SIGHUP after a quarter second
    fork(3, 1, 20);
    exit(1, s);
    capture_layout(&c);
    Process *hidden = c.first_root->first_child;
    EXPECT_EQ(hidden->subtree_rows, 0);
    EXPECT_EQ(c.first_root->subtree_rows, 3); // only the other fork has a row

    // The same process without a parent takes a row.
    fork(20, 999, 0);
    exit(20, s / 4, 1);
    capture_layout(&c);
    EXPECT_EQ(c.last_root->subtree_rows, 1);
}

TEST_F(CaptureFixture, ChildRunningPastItsParentMarksItOutlived)
{
    spawn(1, 0, 0, "/bin/sh");
    spawn(2, 1, 10, "/bin/daemon");
    exit(1, 100);
    capture_layout(&c);
    Process *sh = c.first_root;
    EXPECT_TRUE(sh->flags & ProcessFlag_Outlived);
    EXPECT_FALSE(sh->flags & ProcessFlag_Settled);
    EXPECT_EQ(sh->first_child->parent, sh); // stays below its parent
}

TEST_F(CaptureFixture, SettledSubtreesAreNotLaidOutAgain)
{
    spawn(1, 0, 0, "/usr/bin/make");
    spawn(2, 1, 10, "/bin/sh");
    spawn(3, 2, 20, "/bin/cc");
    exit(3, 50);
    exit(2, 60);
    capture_layout(&c);
    Process *sh = proc(1)->first_child;
    EXPECT_TRUE(sh->flags & ProcessFlag_Settled);
    // make still runs, but its children are final, so its layout is too
    // until a new child arrives.
    EXPECT_TRUE(proc(1)->flags & ProcessFlag_Settled);
    // A settled subtree keeps its rows even if its children are tampered with.
    sh->first_child->subtree_rows = 99;
    spawn(4, 1, 70, "/bin/sh");
    EXPECT_FALSE(proc(1)->flags & ProcessFlag_Settled);
    capture_layout(&c);
    EXPECT_EQ(sh->first_child->subtree_rows, 99);
    EXPECT_EQ(sh->subtree_rows, 3);
}

TEST_F(CaptureFixture, LatestEndCountsRememberedChildren)
{
    spawn(1, 0, 0, "/usr/bin/make");
    for (U64 i = 0; i < 12; i += 1) {
        spawn(10 + i, 1, 10 * (I64)(i + 1), "/bin/sh");
        exit(10 + i, i == 4 ? 1000 : 200); // the fifth job ends last
    }
    spawn(99, 1, 300, "/bin/sh"); // still running
    capture_layout(&c);
    EXPECT_EQ(c.latest_end, 1000);
    spawn(100, 1, 310, "/bin/sh"); // the next frame starts behind the finished jobs
    capture_layout(&c);
    EXPECT_EQ(c.latest_end, 1000);
}

TEST_F(CaptureFixture, AbsurdlyDeepTreesAreLaidOutToABoundedDepth)
{
    // A chain of 3000 nested processes, as a hostile recording could hold;
    // laying it out level by level would overflow the stack further down.
    spawn(1, 0, 0, "/bin/sh");
    for (U64 pid = 2; pid <= 3000; pid += 1) {
        spawn(pid, pid - 1, (I64)pid, "/bin/sh");
    }
    capture_layout(&c);
    Process *p = c.first_root;
    U32 depth = 0;
    while (p->first_child && p->subtree_rows > 1) {
        p = p->first_child;
        depth += 1;
    }
    EXPECT_EQ(depth, 1000u); // laid out as if collapsed from here on
    EXPECT_EQ(p->subtree_rows, 1);
    EXPECT_EQ(c.first_root->subtree_rows, 2 * 1000 + 1);
    EXPECT_EQ(c.row_count, (U32)c.first_root->subtree_rows);
}

TEST_F(CaptureFixture, ForkLabelsStopGrowingInLongForkChains)
{
    spawn(1, 0, 0, "/bin/sh", "sh");
    for (U64 pid = 2; pid <= 2000; pid += 1) {
        fork(pid, pid - 1, (I64)pid);
    }
    EXPECT_EQ(label(proc(3)), "fork of fork of sh");
    S8 deep = process_exec_label(&c, proc(2000)->last_exec);
    EXPECT_LE(deep.count, 256 + 8);
    EXPECT_TRUE(s8_starts_with(deep, s8("fork of fork of ")));
    EXPECT_TRUE(s8_ends_with(deep, s8("fork of sh")));
}

TEST_F(CaptureFixture, OriginIsTheFirstRootsStart)
{
    EXPECT_DEATH(capture_origin(&c), "assert failed 'c->first_root != NULL'");
    spawn(1, 0, 12345, "/bin/a");
    EXPECT_EQ(capture_origin(&c), 12345);
}

} // namespace

// ---- Remembered layout runs -------------------------------------------------------------------

#include "model/synthetic_build.h"

namespace {

// Where every laid-out process (not below a collapsed one) sits, in tree order.
struct LayoutSnapshot {
    U32 row_count;
    I64 latest_end;
    std::vector<std::array<I64, 6>> processes; // pid, row, subtree rows, flags, start, end
    bool operator==(const LayoutSnapshot &) const = default;
};

LayoutSnapshot layout_snapshot(const Capture *c)
{
    LayoutSnapshot out = {c->row_count, c->latest_end, {}};
    Process *p = c->first_root;
    while (p) {
        out.processes.push_back({(I64)p->pid, p->row, p->subtree_rows, p->flags,
                                 process_start_time(p), process_effective_end(p, c)});
        if (p->first_child && !(p->flags & ProcessFlag_Collapsed)) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) {
            p = p->parent;
        }
        if (p) {
            p = p->next_sibling;
        }
    }
    return out;
}

// The same, read as the timeline reads it: each sibling list's settled run
// from its packed copy, then the children after it.
void runs_snapshot_list(const Capture *c, const Process *parent, LayoutSnapshot *out,
                        U64 *packed)
{
    SettledRun run = capture_settled_run(c, parent);
    *packed += run.count;
    for (U32 i = 0; i < run.count; i += 1) {
        const SettledChild *s = sa_at<SettledChild>(run.children, i);
        out->processes.push_back(
            {(I64)s->process->pid, s->row, s->subtree_rows, s->flags, s->start, s->end});
        EXPECT_EQ(s->has_children != 0, s->process->first_child != nullptr);
        if (s->has_children && !(s->flags & ProcessFlag_Collapsed)) {
            runs_snapshot_list(c, s->process, out, packed);
        }
    }
    for (Process *p = run.next; p; p = p->next_sibling) {
        out->processes.push_back({(I64)p->pid, p->row, p->subtree_rows, p->flags,
                                  process_start_time(p), process_effective_end(p, c)});
        if (p->first_child && !(p->flags & ProcessFlag_Collapsed)) {
            runs_snapshot_list(c, p, out, packed);
        }
    }
}

// Ingests a build with a layout every few events, then collapses and expands
// a finished compiler driver inside the long run of finished jobs, taking a
// snapshot after each step. With `forget`, each layout places every process.
std::vector<LayoutSnapshot> layout_steps(Capture *texts, const std::vector<CaptureEvent> &events,
                                         U64 every, bool forget, U64 *packed)
{
    Capture c;
    capture_init(&c);
    c.platform = Platform_Linux;
    for (I32 i = 0; i < (I32)sa_count(&texts->strings.strings); i += 1) {
        string_set_intern(&c.strings, &c.arena, string_set_get(&texts->strings, i));
    }
    auto layout = [&] {
        if (forget) {
            capture_layout_forget_runs();
        }
        capture_layout(&c);
        LayoutSnapshot through_runs = {c.row_count, c.latest_end, {}};
        runs_snapshot_list(&c, nullptr, &through_runs, packed);
        EXPECT_TRUE(through_runs == layout_snapshot(&c));
    };
    for (size_t i = 0; i < events.size(); i += 1) {
        capture_ingest(&c, &events[i]);
        if (i % every == 0) {
            layout();
        }
    }
    layout();
    std::vector<LayoutSnapshot> steps = {layout_snapshot(&c)};
    for (int round = 0; round < 2; round += 1) {
        Process *p = c.first_root->first_child->next_sibling->first_child;
        p->flags ^= ProcessFlag_Collapsed;
        process_unsettle(p);
        layout();
        steps.push_back(layout_snapshot(&c));
    }
    capture_release(&c);
    return steps;
}

TEST(RememberedLayout, GivesTheSameRowsAsPlacingEveryProcess)
{
    struct Case {
        const char *name;
        U64 layout_every;
        U32 swap_percent; // events swapped with their neighbour: out-of-order arrival
    } cases[] = {
        {"every event", 1, 0},
        {"frames", 97, 0},
        {"frames, out of order", 61, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Capture texts;
        capture_init(&texts);
        SyntheticBuild build;
        synthetic_build_generate(&build, &texts, k.layout_every == 1 ? 6000 : 30000, 7);
        std::mt19937_64 rng(3);
        for (size_t i = 1; i + 1 < build.events.size(); i += 1) {
            if (rng() % 100 < k.swap_percent) {
                std::swap(build.events[i], build.events[i + 1]);
            }
        }
        // One after the other: the reference's forgetting must not help the
        // other run.
        U64 packed_forgotten = 0;
        U64 packed = 0;
        std::vector<LayoutSnapshot> reference =
            layout_steps(&texts, build.events, k.layout_every, true, &packed_forgotten);
        std::vector<LayoutSnapshot> remembered =
            layout_steps(&texts, build.events, k.layout_every, false, &packed);
        // Both read most children from the packed runs.
        EXPECT_GT(packed_forgotten, 0u);
        EXPECT_GT(packed, 0u);
        ASSERT_EQ(reference.size(), remembered.size());
        for (size_t step = 0; step < reference.size(); step += 1) {
            EXPECT_EQ(remembered[step].row_count, reference[step].row_count) << "step " << step;
            EXPECT_EQ(remembered[step].latest_end, reference[step].latest_end) << "step " << step;
            EXPECT_TRUE(remembered[step] == reference[step]) << "step " << step;
        }
        capture_release(&texts);
    }
}

} // namespace
