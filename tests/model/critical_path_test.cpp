// The critical path through file dependencies on generated builds: the same
// chain as a plain walk over every writer of every file read, including the
// ties of processes that start and end at one instant, and the whole chain
// of archive steps that all read and write one library.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "model/build_summary.h"
#include "model/crafted_builds.h"
#include "model/critical_path.h"

namespace {

I64 end_of(const Capture *c, const Process *p)
{
    return build_summary_end(c, p);
}

bool later(const Capture *c, Process *a, Process *b)
{
    if (!b) {
        return true;
    }
    I64 ea = end_of(c, a);
    I64 eb = end_of(c, b);
    return ea != eb ? ea > eb : process_start_time(a) < process_start_time(b);
}

// The rule walked plainly: from the last working process that touched
// files, each step goes to the preferred writer (ended latest, then started
// first) of any file it read among those that ended by its start and are not
// on the path yet; on a full tie the one met first, reading the step's files
// newest first and each file's writers newest first.
std::vector<Process *> reference_path(Capture *c, const std::vector<Process *> &all)
{
    Process *last = nullptr;
    for (Process *p : all) {
        if (!p->first_child && (p->reads || p->writes) && later(c, p, last)) {
            last = p;
        }
    }
    if (!last) {
        return {};
    }
    // Writers of each file, newest write first.
    std::map<U32, std::vector<Process *>> writers;
    for (Process *p : all) {
        for (FileRef *ref = p->writes; ref; ref = ref->next) {
            writers[ref->file].insert(writers[ref->file].begin(), p);
        }
    }
    std::vector<Process *> back;
    std::set<Process *> visited;
    for (Process *step = last; step;) {
        back.push_back(step);
        visited.insert(step);
        Process *waited = nullptr;
        for (FileRef *ref = step->reads; ref; ref = ref->next) {
            for (Process *w : writers[ref->file]) {
                if (visited.count(w) || end_of(c, w) > process_start_time(step)) {
                    continue;
                }
                if (later(c, w, waited)) {
                    waited = w;
                }
            }
        }
        step = waited;
    }
    return std::vector<Process *>(back.rbegin(), back.rend());
}

std::vector<Process *> computed_path(Capture *c, Arena *arena, Process *top, std::vector<Process *> *all)
{
    U64 n = 0;
    Process **list = build_subtree(arena, c, top, &n);
    all->assign(list, list + n);
    CriticalPath path = critical_path_compute(arena, c, top, list, n);
    EXPECT_EQ(path.rule, CriticalRule_Files);
    return std::vector<Process *>(path.steps, path.steps + path.count);
}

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
};

TEST_F(CriticalPathTest, ArchiveStepsOnOneLibraryFormOneChain)
{
    SyntheticBuild b;
    crafted_archive_steps(&b, &texts, 3000);
    crafted_capture(&c, &texts, b.events);
    std::vector<Process *> all;
    std::vector<Process *> path = computed_path(&c, &arena, c.first_root, &all);
    ASSERT_EQ(path.size(), 3000u);
    for (size_t i = 0; i < path.size(); i += 1) {
        ASSERT_EQ(path[i], all[1 + i]) << "step " << i; // the steps in the order make ran them
    }
}

// Random builds of jobs that read and write a few of a small set of files,
// with times on a coarse grid so that many ends and starts coincide and
// some jobs taking no time at all.
TEST_F(CriticalPathTest, RandomBuildsGiveThePathOfAPlainWalk)
{
    struct Case {
        const char *name;
        U32 jobs;
        U32 files;
        I64 grid; // times are multiples of it
        U32 zero_percent; // jobs that start and end at one instant
    } cases[] = {
        {"spread out", 400, 40, 1, 0},
        {"coarse times", 400, 12, 50, 10},
        {"one instant for most", 300, 5, 1000, 60},
        {"many files", 800, 300, 7, 5},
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
            for (U32 f = 0; f < k.files; f += 1) {
                names.push_back("out/f" + std::to_string(f));
                t.index(names.back());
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
                    synthetic_file(&b, &t, pid, start, names[rng() % names.size()], i >= reads);
                }
                synthetic_exit(&b, pid, start + length);
            }
            std::stable_sort(b.events.begin(), b.events.end(),
                             [](const CaptureEvent &x, const CaptureEvent &y) { return x.time < y.time; });
            crafted_capture(&c, &texts, b.events);
            std::vector<Process *> all;
            std::vector<Process *> path = computed_path(&c, &arena, c.first_root, &all);
            std::vector<Process *> expected = reference_path(&c, all);
            EXPECT_GT(expected.size(), 3u);
            EXPECT_EQ(path, expected);
        }
    }
}

} // namespace
