// Two builds of one project compared process by process: hand-built
// recordings with known answers (a file added, a compile slower, a link
// renamed), built in different folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/build_diff.h"
#include "model/process_name.h"
#include "model/recording_fixture.h"

namespace {

using fixture::CaptureBuilder;
using fixture::string_of;

const I64 ms = 1000000;

struct Compile {
    std::string source; // "a.c"
    I64 start;
    I64 cc1_duration;
};

// A ninja build in `top` (its build folder): for each compile sh → gcc →
// cc1 + as, with the assembly in a temporary file of a random name; then
// the link sh → gcc → collect2 → ld of `output`. Pids count up from
// `first_pid` in the order below, 4 per compile.
struct ProjectBuild {
    CaptureBuilder b;
    std::vector<std::pair<I64, std::function<void()>>> events;
    U64 next_pid;
    std::string top;
    I64 end = 0;

    ProjectBuild(const std::string &folder, U64 first_pid) : next_pid(first_pid), top(folder) {}

    void at(I64 t, std::function<void()> f) { events.push_back({t, std::move(f)}); }
    // A process forked from `parent` at `start` that runs `args` in `cwd`.
    U64 run(U64 parent, I64 start, I64 end_time, const std::string &exe, std::vector<std::string> args,
            const std::string &cwd = "")
    {
        U64 pid = next_pid++;
        std::string dir = cwd.empty() ? top : cwd;
        at(start, [=, this] { b.fork(start, pid, parent); });
        at(start, [=, this] { b.exec(start, pid, exe, dir, args); });
        at(end_time, [=, this] { b.exit(end_time, pid, 0); });
        return pid;
    }
    void build(const std::vector<Compile> &compiles, const std::string &output, U32 temp_seed)
    {
        U64 ninja = next_pid++;
        at(0, [=, this] { b.spawn(0, ninja, 1, "/usr/bin/ninja", "ninja", top); });
        I64 link_start = 0;
        std::vector<std::string> objects;
        for (const Compile &k : compiles) {
            std::string src = top + "/../src/" + k.source;
            std::string obj = "CMakeFiles/app.dir/" + k.source + ".o";
            std::string temp = "/tmp/cc" + std::to_string(temp_seed++) + "x.s";
            I64 t = k.start;
            I64 cc1_end = t + 2 * ms + k.cc1_duration;
            I64 as_end = cc1_end + 10 * ms;
            U64 sh = run(ninja, t, as_end + 2 * ms, "/bin/sh", {"/bin/sh", "-c", "/usr/bin/cc -c " + src + " -o " + obj});
            U64 cc = run(sh, t + 1 * ms, as_end + 1 * ms, "/usr/bin/cc", {"/usr/bin/cc", "-c", src, "-o", obj});
            U64 cc1 = run(cc, t + 2 * ms, cc1_end, "/usr/lib/gcc/x86_64-linux-gnu/12/cc1",
                          {"/usr/lib/gcc/x86_64-linux-gnu/12/cc1", "-quiet", src, "-o", temp});
            U64 as = run(cc, cc1_end + 1 * ms, as_end, "/usr/bin/as", {"as", "--64", "-o", obj, temp});
            at(t + 2 * ms, [=, this] { b.file(t + 2 * ms, cc1, src, true, false); });
            at(cc1_end - 1 * ms, [=, this] { b.file(cc1_end - 1 * ms, cc1, temp, false, true); });
            at(cc1_end + 1 * ms, [=, this] { b.file(cc1_end + 1 * ms, as, temp, true, false); });
            at(as_end - 1 * ms, [=, this] { b.file(as_end - 1 * ms, as, top + "/" + obj, false, true); });
            objects.push_back(obj);
            link_start = std::max(link_start, as_end + 3 * ms);
        }
        std::vector<std::string> link = {"/usr/bin/cc"};
        link.insert(link.end(), objects.begin(), objects.end());
        link.push_back("-o");
        link.push_back(output);
        std::string line;
        for (const std::string &a : link) {
            line += (line.empty() ? "" : " ") + a;
        }
        I64 t = link_start;
        U64 sh = run(ninja, t, t + 50 * ms, "/bin/sh", {"/bin/sh", "-c", line});
        U64 cc = run(sh, t + 1 * ms, t + 49 * ms, "/usr/bin/cc", link);
        U64 collect = run(cc, t + 2 * ms, t + 48 * ms, "/usr/lib/gcc/collect2", {"/usr/lib/gcc/collect2", "-o", output});
        U64 ld = run(collect, t + 3 * ms, t + 47 * ms, "/usr/bin/ld", {"/usr/bin/ld", "-o", output});
        for (const std::string &obj : objects) {
            at(t + 4 * ms, [=, this] { b.file(t + 4 * ms, ld, top + "/" + obj, true, false); });
        }
        at(t + 46 * ms, [=, this] { b.file(t + 46 * ms, ld, top + "/" + output, false, true); });
        end = t + 60 * ms;
        at(end, [=, this] { b.exit(end, ninja, 0); });
        std::stable_sort(events.begin(), events.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
        for (auto &e : events) {
            e.second();
        }
        capture_layout(&b.c);
    }
};

struct DiffFixture : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    static std::set<U64> pids(Process **list, U32 count)
    {
        std::set<U64> out;
        for (U32 i = 0; i < count; i += 1) {
            out.insert(list[i]->pid);
        }
        return out;
    }
    std::string text(S8List list) { return string_of(s8_list_join(&arena, list, S8Join{})); }
};

TEST_F(DiffFixture, AnAddedFileASlowerCompileAndARenamedLinkAreWhatDiffers)
{
    // Old: a.c and b.c linked into app, built in /home/dev/proj/build.
    ProjectBuild old_build("/home/dev/proj/build", 100);
    old_build.build({{"a.c", 10 * ms, 100 * ms}, {"b.c", 10 * ms, 200 * ms}}, "app", 1);
    // New, elsewhere: b.c's compile takes twice as long, c.c is new, and the
    // program is called app2. Compiles are started in another order.
    ProjectBuild new_build("/tmp/checkout/build", 500);
    new_build.build({{"b.c", 10 * ms, 400 * ms}, {"c.c", 12 * ms, 50 * ms}, {"a.c", 15 * ms, 100 * ms}}, "app2", 77);

    BuildSummary old_s, new_s;
    ASSERT_TRUE(build_summary_compute(&arena, &old_build.b.c, 0, &old_s));
    ASSERT_TRUE(build_summary_compute(&arena, &new_build.b.c, 0, &new_s));
    BuildDiff d;
    build_diff_compute(&arena, &old_build.b.c, &old_s, &new_build.b.c, &new_s, &d);

    // Pids: ninja 100; a.c 101-104, b.c 105-108, link 109-112 (sh, cc,
    // collect2, ld). New: ninja 500; b.c 501-504, c.c 505-508, a.c 509-512,
    // link 513-516.
    // Only the link's driver carries the renamed output in its label; its
    // shell, collect2 and ld are the same programs with another command line.
    EXPECT_EQ(pids(d.only_old, d.only_old_count), (std::set<U64>{110}));
    EXPECT_EQ(pids(d.only_new, d.only_new_count), (std::set<U64>{505, 506, 507, 508, 514}));
    EXPECT_EQ(d.matched, 12u);

    ASSERT_GE(d.slower_count, 1u);
    EXPECT_EQ(d.slower[0].old_process->pid, 107u); // b.c's cc1
    EXPECT_EQ(d.slower[0].new_process->pid, 503u);
    EXPECT_EQ(d.slower[0].old_duration, 200 * ms);
    EXPECT_EQ(d.slower[0].new_duration, 400 * ms);
    // Nothing else that did work changed; parents (ninja, sh, cc) are left out.
    EXPECT_EQ(d.slower_count, 1u);
    EXPECT_EQ(d.faster_count, 0u);
    ASSERT_EQ(d.slower_relative_count, 1u);
    EXPECT_EQ(d.slower_relative[0].old_process->pid, 107u);

    S8List out = {};
    build_diff_text(&out, &arena, &old_build.b.c, &new_build.b.c, &d, s8("old.tnw"), s8("new.tnw"));
    std::string t = text(out);
    EXPECT_NE(t.find("Processes     13 -> 17  (12 matched)"), std::string::npos) << t;
    EXPECT_NE(t.find("Only in the new build (5)"), std::string::npos) << t;
    EXPECT_NE(t.find("   +0.200 s    +100.0%      0.200 s ->     0.400 s  cc1 in b.c (pid 107 -> 503)"),
              std::string::npos) << t;
    // Both critical paths, side by side: the slow compile, its assembly, the link.
    // (the old column is 44 characters wide)
    EXPECT_NE(t.find("\n      0.200 s  cc1 in b.c" + std::string(22, ' ') + "|     0.400 s  cc1 in b.c\n"
                     "      0.009 s  as in b.c" + std::string(23, ' ') + "|     0.009 s  as in b.c\n"
                     "      0.044 s  ld in collect2"),
              std::string::npos)
        << t;

    S8List json = {};
    build_diff_json(&json, &arena, &old_build.b.c, &new_build.b.c, &d, s8("old.tnw"), s8("new.tnw"));
    std::string j = text(json);
    EXPECT_NE(j.find("\"slower\": [\n  {\"label\": \"cc1 in b.c\", \"old_pid\": 107, \"new_pid\": 503, "
                     "\"old_seconds\": 0.200000000, \"new_seconds\": 0.400000000}]"),
              std::string::npos) << j;
    EXPECT_NE(j.find("\"matched\": 12"), std::string::npos) << j;
}

// Keys: paths under the top folder become relative, temporary names keep
// their extension only, other paths stay.
TEST_F(DiffFixture, KeysMakePathsRelativeAndSetTemporaryNamesAside)
{
    CaptureBuilder b;
    b.spawn(0, 10, 1, "/bin/sh", "sh", "/w/build");
    b.fork(1, 11, 10);
    b.exec(2, 11, "/usr/bin/cc", "/w/build/sub",
           {"cc", "-I/w/build/include", "/w/build", "/w/builder/x.c", "-o", "/tmp/ccQ1w2e3.s", "/usr/include/a.h"});
    Process *p = b.c.first_root->first_child;
    ASSERT_NE(p, nullptr);
    std::string key = string_of(build_diff_key(&arena, &b.c, p, s8("/w/build")));
    std::string label = string_of(process_exec_label(&b.c, p->last_exec));
    EXPECT_EQ(key, label + "\x1f" + "0\x1fsub\x1f" "cc\x1f-Iinclude\x1f.\x1f/w/builder/x.c\x1f-o\x1f/tmp/*.s\x1f/usr/include/a.h");
}

} // namespace
