// Process trees of unusual shapes: the sibling order and the row layout that
// the fast paths (sibling trees, row indexes, the bounded unsettle walk)
// produce are checked against plain implementations of the Part's steps, and
// each crafted shape opens in linear time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include <unistd.h>

#include "model/capture.h"
#include "model/ingest_fixture.h"
#include "model/save_open.h"

namespace {

using ShapesFixture = ingest::IngestFixture;

// ---- Sibling order ------------------------------------------------------------------------

std::vector<Process *> siblings(Process *first)
{
    std::vector<Process *> out;
    for (Process *p = first; p; p = p->next_sibling) {
        out.push_back(p);
    }
    return out;
}

// Start times only ever move earlier, so a process that moves goes behind
// every sibling that starts at the same time: the list is sorted by start,
// ties in the order in which the processes last got their start time.
void expect_sorted_by_start_then_change(const std::vector<Process *> &list,
                                        const std::map<Process *, U64> &changed_at)
{
    std::vector<Process *> expected = list;
    std::stable_sort(expected.begin(), expected.end(), [&](Process *a, Process *b) {
        if (process_start_time(a) != process_start_time(b)) {
            return process_start_time(a) < process_start_time(b);
        }
        return changed_at.at(a) < changed_at.at(b);
    });
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); i += 1) {
        ASSERT_EQ(list[i], expected[i]) << "position " << i;
    }
    for (size_t i = 1; i < list.size(); i += 1) {
        ASSERT_EQ(list[i]->prev_sibling, list[i - 1]);
    }
}

TEST_F(ShapesFixture, LongSiblingListsStaySortedThroughTheirSearchTree)
{
    // Three parents with thousands of children arriving in random order,
    // with many equal start times, and later events that move starts
    // earlier; roots arrive in random order as well.
    std::mt19937_64 rng(11);
    std::map<Process *, U64> changed_at;
    std::map<Process *, I64> start_seen;
    U64 seq = 0;
    auto note = [&](Process *p) {
        if (p && (start_seen.find(p) == start_seen.end() || start_seen[p] != process_start_time(p))) {
            start_seen[p] = process_start_time(p);
            changed_at[p] = seq;
        }
    };
    auto note_all = [&] {
        // Only the event's own process and its parent can have moved.
        seq += 1;
    };
    std::vector<U64> running;
    for (U64 parent = 1; parent <= 3; parent += 1) {
        spawn(parent, 0, (I64)(1000000 - parent), "/bin/make");
        note_all();
        note(proc(parent));
    }
    for (U64 pid = 10; pid < 6000; pid += 1) {
        U64 parent = 1 + rng() % 4; // 4: a root
        I64 t = (I64)(rng() % 2000) * 10;
        spawn(pid, parent == 4 ? 0 : parent, t, "/bin/sh");
        note_all();
        note(proc(pid));
        if (parent != 4) {
            note(proc(parent));
        }
        running.push_back(pid);
        if (rng() % 3 == 0) {
            // A file event dated before the process's start moves it forward.
            U64 target = running[rng() % running.size()];
            Process *p = proc(target);
            CaptureEvent e = {};
            e.type = CaptureEventType_File;
            e.pid = target;
            e.time = process_start_time(p) - (I64)(rng() % 3000);
            e.file.path = text("/etc/passwd") - 1;
            e.file.read = 1;
            capture_ingest(&c, &e);
            note_all();
            note(p);
        }
    }
    for (U64 parent = 1; parent <= 3; parent += 1) {
        EXPECT_NE(proc(parent)->children_tree, nullptr) << "the long list took the tree path";
        expect_sorted_by_start_then_change(siblings(proc(parent)->first_child), changed_at);
    }
    EXPECT_NE(c.roots_tree, nullptr);
    expect_sorted_by_start_then_change(siblings(c.first_root), changed_at);
}

// ---- Row layout -----------------------------------------------------------------------------

// The Part's layout steps, placing every process from scratch with a plain
// scan of the rows.
struct NaiveLayout {
    const Capture *c;
    std::map<const Process *, std::pair<I32, I32>> placed; // row, subtree rows
    struct Result {
        I64 latest;
        bool finished;
    };

    static U32 find_place(const std::vector<I64> &rows, I64 start, U32 k)
    {
        U32 count = (U32)rows.size();
        for (U32 r = 0; r < count; r += 1) {
            bool fits = true;
            for (U32 i = r; i < std::min(r + k, count); i += 1) {
                fits = fits && rows[i] <= start;
            }
            if (fits) {
                return r;
            }
        }
        return count;
    }

    Result layout(const Process *p, std::vector<I64> &rows, U32 depth)
    {
        I64 start = process_start_time(p);
        I64 own_end = (p->exit_kind == ExitKind_None || p->exit_kind == ExitKind_Stopped) ? c->end_time
                                                                                          : p->end_time;
        if (p->exit_kind == ExitKind_Signalled && p->exit_value == 1 && !p->first_child &&
            (F64)i64_sub_saturated(p->end_time, start) / 1e9 < 0.5 && p->last_exec == &p->first_exec &&
            p->parent) {
            placed[p] = {0, 0};
            return {TIME_MIN, true};
        }
        bool finished = p->exit_kind == ExitKind_Exited || p->exit_kind == ExitKind_Signalled;
        Result result = {own_end, finished};
        std::vector<I64> child_rows;
        I32 subtree_rows = 1;
        if (p->first_child && !(p->flags & ProcessFlag_Collapsed) && depth < 1000) {
            bool all_finished = true;
            for (const Process *child = p->first_child; child; child = child->next_sibling) {
                Result r = layout(child, child_rows, depth + 1);
                result.latest = std::max(result.latest, r.latest);
                all_finished = all_finished && r.finished;
            }
            if (!child_rows.empty()) {
                subtree_rows = (I32)child_rows.size() + 2;
            }
            result.finished = finished && all_finished;
        }
        U32 k = (U32)subtree_rows;
        U32 r = find_place(rows, start, k);
        if (r + k > rows.size()) {
            rows.resize(r + k, 0);
        }
        rows[r] = own_end;
        for (U32 i = 1; i < k; i += 1) {
            rows[r + i] = i <= child_rows.size() ? std::max(own_end, child_rows[i - 1]) : own_end;
        }
        placed[p] = {(I32)r, subtree_rows};
        return result;
    }

    U32 layout_all()
    {
        std::vector<I64> rows;
        for (const Process *p = c->first_root; p; p = p->next_sibling) {
            layout(p, rows, 0);
        }
        return (U32)rows.size();
    }
};

void expect_layout_as_placed_from_scratch(const Capture *c)
{
    NaiveLayout naive = {c, {}};
    U32 row_count = naive.layout_all();
    EXPECT_EQ(c->row_count, row_count);
    size_t differing = 0;
    for (const auto &[p, placement] : naive.placed) {
        if (p->row != placement.first || p->subtree_rows != placement.second) {
            differing += 1;
        }
    }
    EXPECT_EQ(differing, 0u) << "of " << naive.placed.size() << " processes";
}

TEST_F(ShapesFixture, ManyRunningSiblingsAmongFinishedOnesArePlacedAsByAScan)
{
    // Thousands of children of one process: some still running, some with
    // children of their own (bands of several rows) placed into rows that
    // shorter siblings left free here and there.
    std::mt19937_64 rng(5);
    spawn(1, 0, 0, "/usr/bin/make");
    U64 pid = 2;
    I64 t = 10;
    for (U32 i = 0; i < 3000; i += 1) {
        t += (I64)(rng() % 40);
        U64 job = pid++;
        spawn(job, 1, t, "/bin/sh");
        U32 kind = (U32)(rng() % 5);
        if (kind == 0) {
            continue; // runs to the end
        }
        if (kind == 1) {
            U64 child = pid++;
            spawn(child, job, t + 1, "/usr/bin/cc");
            exit(child, t + 2 + (I64)(rng() % 500));
        }
        exit(job, t + 3 + (I64)(rng() % (kind == 2 ? 20000 : 600)));
    }
    capture_layout(&c);
    EXPECT_GT(c.first_root->subtree_rows, 300); // long enough for the row index
    expect_layout_as_placed_from_scratch(&c);
}

TEST_F(ShapesFixture, RandomTreesArePlacedAsByAScan)
{
    for (U64 seed = 1; seed <= 4; seed += 1) {
        SCOPED_TRACE(seed);
        capture_release(&c);
        capture_init(&c);
        c.platform = Platform_Linux;
        std::mt19937_64 rng(seed);
        std::vector<U64> alive = {};
        std::vector<I64> started;
        I64 t = 1000;
        for (U64 pid = 1; pid <= 4000; pid += 1) {
            t += (I64)(rng() % 30);
            U64 parent = alive.empty() || rng() % 50 == 0 ? 0 : alive[rng() % alive.size()];
            spawn(pid, parent, t, rng() % 7 == 0 ? "/usr/bin/clang++" : "/bin/sh");
            alive.push_back(pid);
            if (rng() % 2 == 0 && alive.size() > 1) {
                size_t at = rng() % alive.size();
                I64 status = rng() % 9 == 0 ? 1 : 0; // killed by SIGHUP: maybe hidden
                exit(alive[at], t + (I64)(rng() % 200), status);
                alive.erase(alive.begin() + (long)at);
            }
        }
        capture_layout(&c);
        expect_layout_as_placed_from_scratch(&c);
    }
}

TEST_F(ShapesFixture, ThousandsOfSiblingsAliveAtOnceArePlacedAsByAScanFrameAfterFrame)
{
    // Children of one process that all overlap: each takes a row of its own,
    // and the finished ones in front form a long remembered run. Every few
    // events a frame lays out; a child that ends out of turn, one that still
    // runs and a short one that fits into a freed row each end a run in a
    // different place.
    std::mt19937_64 rng(17);
    spawn(1, 0, 0, "/usr/bin/make");
    const U64 children = 1500;
    for (U64 i = 0; i < children; i += 1) {
        spawn(2 + i, 1, 10 + 10 * (I64)i, "/bin/sh");
    }
    I64 t = 100000;
    for (U64 i = 0; i < children; i += 1) {
        U64 pid = 2 + i;
        if (i % 97 == 50) {
            continue; // runs to the end
        }
        if (rng() % 10 == 0 && i + 1 < children) {
            exit(pid + 1, t += 10); // out of turn; its own exit comes later again and is ignored
        }
        exit(pid, t += 10);
        if (i % 5 == 0) {
            capture_layout(&c);
            expect_layout_as_placed_from_scratch(&c);
        }
    }
    spawn(9000, 1, t + 5, "/bin/true");
    exit(9000, t + 6);
    capture_layout(&c);
    EXPECT_GE(c.first_root->subtree_rows, (I32)children + 2);
    expect_layout_as_placed_from_scratch(&c);
}

// ---- Crafted recordings open in linear time -----------------------------------------------------

// A chain of `depth` processes, each the child of the one before, written as
// a file and opened.
TEST_F(ShapesFixture, ADeepChainOpensQuicklyAndBoundedInDepth)
{
    const U64 depth = 100000;
    U32 sh = text("/bin/sh");
    for (U64 pid = 1; pid <= depth; pid += 1) {
        CaptureEvent e = {};
        e.type = CaptureEventType_Spawn;
        e.pid = pid;
        e.time = 1000 * (I64)pid;
        e.spawn.parent_pid = pid - 1;
        e.spawn.executable = sh;
        capture_append_event(&c, &e);
    }
    char path[] = "/tmp/tnw-chain-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(recording_write(s8_from_cstr(path, 256), &c), 0);
    Capture read;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(recording_read(s8_from_cstr(path, 256), &read), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    unlink(path);
    EXPECT_EQ(read.process_count, depth);
    EXPECT_EQ(read.row_count, 2u * 1000 + 1); // laid out 1000 levels deep
    // Seconds before; a generous bound that holds under the sanitizers.
    EXPECT_LT(seconds, 10.0);

    // Growing the chain one process per layout, as a live recording would,
    // walks the chain once per layout, not once per event.
    for (U64 pid = depth + 1; pid <= depth + 50; pid += 1) {
        CaptureEvent e = {};
        e.type = CaptureEventType_Spawn;
        e.pid = pid;
        e.time = 1000 * (I64)pid;
        e.spawn.parent_pid = pid - 1;
        e.spawn.executable = sh;
        capture_ingest(&read, &e);
        for (U32 i = 0; i < 20; i += 1) {
            e.type = CaptureEventType_File;
            e.file.path = 0;
            e.file.read = 1;
            capture_ingest(&read, &e);
        }
        capture_layout(&read);
        EXPECT_FALSE(read.first_root->flags & ProcessFlag_Settled);
    }
    capture_release(&read);
}

TEST_F(ShapesFixture, UnsettlingStopsOnlyWhereTheWayUpIsAlreadyClear)
{
    spawn(1, 0, 0, "/usr/bin/make");
    spawn(2, 1, 10, "/bin/sh");
    spawn(3, 2, 20, "/bin/cc");
    Process *make = proc(1);
    Process *sh = proc(2);
    Process *cc = proc(3);
    exit(3, 50);
    exit(2, 60);
    capture_layout(&c);
    ASSERT_TRUE(sh->flags & ProcessFlag_Settled);
    ASSERT_TRUE(make->flags & ProcessFlag_Settled);
    // A new child of make clears make, but not the finished shell.
    spawn(4, 1, 70, "/bin/sh");
    EXPECT_FALSE(make->flags & ProcessFlag_Settled);
    EXPECT_TRUE(sh->flags & ProcessFlag_Settled);
    // After a layout settles make again, unsettling the compiler must reach
    // make once more, though make was cleared before that layout.
    exit(4, 80);
    capture_layout(&c);
    ASSERT_TRUE(make->flags & ProcessFlag_Settled);
    process_unsettle(cc);
    EXPECT_FALSE(cc->flags & ProcessFlag_Settled);
    EXPECT_FALSE(sh->flags & ProcessFlag_Settled);
    EXPECT_FALSE(make->flags & ProcessFlag_Settled);
}

} // namespace

// ---- Crafted times ------------------------------------------------------------------------------

#include "model/build_summary.h"
#include "model/capture_json.h"
#include "model/chrome_trace.h"

namespace {

bool discard(void *, S8)
{
    return true;
}

// The input libFuzzer found (fuzz/corpus/recording_read_fuzz/
// crash_end_minus_start_overflow): a child killed by SIGHUP that starts at
// the earliest time a recording can hold and ends at the latest. Every
// difference and sum of such times clamps instead of overflowing (the
// sanitizer build stops at the first that does not).
TEST_F(ShapesFixture, ExtremeTimesClampInLayoutSummaryAndExports)
{
    const I64 extremes[][3] = {
        {0, TIME_MIN, TIME_MAX},
        {TIME_MIN, TIME_MIN, TIME_MAX},
        {TIME_MAX, TIME_MIN + 1, TIME_MAX - 1},
        {-1, TIME_MAX, TIME_MIN},
    };
    for (const auto &times : extremes) {
        capture_release(&c);
        capture_init(&c);
        c.platform = Platform_Linux;
        spawn(1, 0, times[0], "/bin/sh");
        spawn(2, 1, times[1], "/bin/sh");
        exit(2, times[2], 1); // SIGHUP
        spawn(3, 1, times[2], "/bin/cc");
        exec(3, times[1], "/bin/cc");
        capture_layout(&c);
        Arena arena = {};
        arena_setup(&arena);
        BuildSummary summary;
        ASSERT_TRUE(build_summary_compute(&arena, &c, 0, &summary));
        S8List text = {};
        build_summary_text(&text, &arena, &c, &summary);
        build_summary_json(&text, &arena, &c, &summary);
        capture_json_dump(&text, &arena, &c);
        EXPECT_GT(text.total_size, 0);
        EXPECT_TRUE(chrome_trace_write(&c, S8Sink{discard, nullptr}));
        arena_release(&arena);
    }
}

} // namespace
