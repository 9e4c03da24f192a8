// Two builds of one project compared process by process: hand-built
// recordings with known answers (a file added, a compile slower, a link
// renamed), built in different folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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
    // The link's driver, collect2 and ld carry the renamed output in their
    // labels; its shell is the same program with another command line.
    EXPECT_EQ(pids(d.only_old, d.only_old_count), (std::set<U64>{110, 111, 112}));
    EXPECT_EQ(pids(d.only_new, d.only_new_count), (std::set<U64>{505, 506, 507, 508, 514, 515, 516}));
    EXPECT_EQ(d.matched, 10u);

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
    EXPECT_NE(t.find("Processes     13 -> 17  (10 matched)"), std::string::npos) << t;
    // Steps: ninja's jobs, named by what they wrote; the link is paired
    // though its output was renamed.
    EXPECT_NE(t.find("Steps         3 -> 4  (3 re-ran, 1 new, 0 not run in the new build)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nNew steps (1)\n      0.064 s  CMakeFiles/app.dir/c.c.o (sh)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  app2 (sh): CMakeFiles/app.dir/b.c.o, CMakeFiles/app.dir/c.c.o, CMakeFiles/app.dir/a.c.o rebuilt\n"),
              std::string::npos) << t;
    EXPECT_NE(t.find("   +0.200 s    +100.0%      0.200 s ->     0.400 s  cc1 in b.c (pid 107 -> 503)"),
              std::string::npos) << t;
    // Both critical paths one after the other: the slow compile (by its
    // command, its output being temporary), its assembly, the link, each
    // with what it wrote.
    EXPECT_NE(t.find("\nCritical path of the old build: 3 steps, 0.253 s (through file dependencies"), std::string::npos)
        << t;
    EXPECT_NE(t.find("\n      0.400 s  cc1 in b.c  $ /usr/lib/gcc/x86_64-linux-gnu/12/cc1 -quiet ../src/b.c -o /tmp/cc77x.s\n"
                     "      0.009 s  "),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  -> CMakeFiles/app.dir/b.c.o\n      0.044 s  "), std::string::npos) << t;
    EXPECT_NE(t.find("  -> app2\n"), std::string::npos) << t;

    S8List json = {};
    build_diff_json(&json, &arena, &old_build.b.c, &new_build.b.c, &d, s8("old.tnw"), s8("new.tnw"));
    std::string j = text(json);
    EXPECT_NE(j.find("\"slower\": [\n  {\"label\": \"cc1 in b.c\", \"old_pid\": 107, \"new_pid\": 503, "
                     "\"old_seconds\": 0.200000000, \"new_seconds\": 0.400000000}]"),
              std::string::npos) << j;
    EXPECT_NE(j.find("\"matched\": 10"), std::string::npos) << j;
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

// ---- Steps and why they ran -----------------------------------------------------------------

// What is on the disk between builds: each file under the project by its
// path relative to the project's folder, with its modification time.
using Disk = std::map<std::string, I64>;

// make in `top` as the tracer records it, one job after the other: a
// compile is gcc → cc1 (reading the source and its headers, writing a
// temporary assembly) + as (writing the object); the archive is ar, writing
// through a temporary name of its own; the link is gcc → collect2 → ld. A
// file's first read carries its modification time (when `stamps`); a write
// gives the file the time it was written.
struct MakeBuild {
    CaptureBuilder b;
    std::string top;
    Disk *disk;
    bool stamps;
    U64 next_pid;
    U64 make;
    I64 t;
    std::set<std::string> read_before;

    MakeBuild(const std::string &folder, Disk *files, bool with_stamps, U64 first_pid, I64 start)
        : top(folder), disk(files), stamps(with_stamps), next_pid(first_pid), t(start)
    {
        make = next_pid++;
        b.spawn(t, make, 1, "/usr/bin/make", "make -j2", top);
    }
    I64 tick() { return t += ms; }
    U64 run(U64 parent, const std::string &exe, const std::vector<std::string> &args)
    {
        U64 pid = next_pid++;
        b.fork(tick(), pid, parent);
        b.exec(tick(), pid, exe, top, args);
        return pid;
    }
    void read(U64 pid, const std::string &name)
    {
        std::string path = name[0] == '/' ? name : top + "/" + name;
        b.file(tick(), pid, path, true, false);
        auto on_disk = disk->find(name);
        if (stamps && on_disk != disk->end() && read_before.insert(path).second) {
            CaptureEvent e = b.head(CaptureEventType_Stamp, t, pid);
            e.stamp.path = b.id(path) - 1;
            e.stamp.mtime = on_disk->second;
            b.ingest(e);
        }
    }
    void write(U64 pid, const std::string &name)
    {
        b.file(tick(), pid, name[0] == '/' ? name : top + "/" + name, false, true);
        (*disk)[name] = t;
    }
    void end(U64 pid) { b.exit(tick(), pid, 0); }

    void compile(const std::string &source, const std::vector<std::string> &headers)
    {
        std::string object = source.substr(0, source.size() - 2) + ".o";
        std::string temp = "/tmp/cc" + std::to_string(next_pid) + ".s";
        U64 gcc = run(make, "/usr/bin/gcc", {"gcc", "-O1", "-c", source, "-o", object});
        U64 cc1 = run(gcc, "/usr/lib/gcc/x86_64-linux-gnu/12/cc1", {"cc1", "-quiet", source, "-o", temp});
        read(cc1, source);
        for (const std::string &h : headers) {
            read(cc1, h);
        }
        read(cc1, "/usr/include/stdio.h");
        write(cc1, temp);
        end(cc1);
        U64 as = run(gcc, "/usr/bin/as", {"as", "--64", "-o", object, temp});
        read(as, temp);
        write(as, object);
        end(as);
        end(gcc);
    }
    void archive(const std::vector<std::string> &objects)
    {
        std::vector<std::string> args = {"ar", "rcs", "libshared.a"};
        args.insert(args.end(), objects.begin(), objects.end());
        U64 ar = run(make, "/usr/bin/ar", args);
        if (disk->count("libshared.a")) {
            read(ar, "libshared.a");
        }
        for (const std::string &o : objects) {
            read(ar, o);
        }
        write(ar, "st" + std::to_string(ar * 7919)); // its random temporary name
        write(ar, "libshared.a");
        end(ar);
    }
    void link()
    {
        U64 gcc = run(make, "/usr/bin/gcc", {"gcc", "-o", "demo", "main.o", "-L.", "-lshared"});
        U64 collect2 = run(gcc, "/usr/lib/gcc/x86_64-linux-gnu/12/collect2", {"collect2", "-o", "demo"});
        U64 ld = run(collect2, "/usr/bin/ld", {"ld", "-o", "demo", "main.o", "libshared.a"});
        read(ld, "main.o");
        read(ld, "libshared.a");
        write(ld, "demo");
        end(ld);
        end(collect2);
        end(gcc);
    }
    void finish()
    {
        end(make);
        capture_layout(&b.c);
    }
};

const std::vector<std::string> library_sources = {"twice.c", "thrice.c", "other.c", "more.c"};

// The clean build of the small project: main.c and four library sources,
// of which twice.c and thrice.c include shared.h.
void clean_build(MakeBuild &m)
{
    m.compile("main.c", {});
    std::vector<std::string> objects;
    for (const std::string &source : library_sources) {
        bool shared = source == "twice.c" || source == "thrice.c";
        m.compile(source, shared ? std::vector<std::string>{"shared.h"} : std::vector<std::string>{});
        objects.push_back(source.substr(0, source.size() - 2) + ".o");
    }
    m.archive(objects);
    m.link();
    m.finish();
}

// What make runs after shared.h was touched.
void rebuild_after_header(MakeBuild &m)
{
    m.compile("twice.c", {"shared.h"});
    m.compile("thrice.c", {"shared.h"});
    m.archive({"twice.o", "thrice.o", "other.o", "more.o"});
    m.link();
    m.finish();
}

struct StepFixture : DiffFixture {
    BuildSummary old_s, new_s;
    BuildDiff d;
    void compare(MakeBuild &old_build, MakeBuild &new_build)
    {
        ASSERT_TRUE(build_summary_compute(&arena, &old_build.b.c, 0, &old_s));
        ASSERT_TRUE(build_summary_compute(&arena, &new_build.b.c, 0, &new_s));
        build_diff_compute(&arena, &old_build.b.c, &old_s, &new_build.b.c, &new_s, &d);
    }
    std::string output(const DiffStep &step) { return string_of(step.output); }
    // A step's causes as "path" for a changed file and "path<-output" for
    // one a step rebuilt, naming that step by its output.
    std::string causes(const DiffStep &step)
    {
        std::string out;
        for (U32 k = 0; k < step.cause_count; k += 1) {
            const DiffCause &c = step.causes[k];
            out += (k ? " " : "") + string_of(c.path);
            if (c.writer) {
                out += "<-" + output(d.ran[c.writer - 1]);
            }
        }
        return out;
    }
    std::string ran()
    {
        std::string out;
        for (U32 i = 0; i < d.ran_count; i += 1) {
            out += (i ? " " : "") + output(d.ran[i]) + (d.ran[i].old_process ? "" : "(new)") + "[" +
                   causes(d.ran[i]) + "]";
        }
        return out;
    }
};

const I64 old_start = 1700000000000000000ll;
const I64 checked_out = old_start - 3600 * 1000 * ms; // the sources' time: before either build

// A header touched between two builds in different folders: the compiles
// that include it, the archive and the link ran again, the others did not;
// the header's change is found by its modification time, and every other
// step by the file the step before it rebuilt. Recordings without times in
// the old or the new build say less, each in its own way.
TEST_F(StepFixture, ATouchedHeaderExplainsTheCompilesThatIncludeItAndTheStepsAfterThem)
{
    struct Case {
        const char *name;
        bool old_stamps;
        bool new_stamps;
        bool known;
        U8 kind;
        std::string ran;
        std::string text;
    } cases[] = {
        {"both recordings hold times", true, true, true, DiffChange_Modified,
         "twice.o[shared.h] thrice.o[shared.h] libshared.a[twice.o<-twice.o thrice.o<-thrice.o] "
         "demo[libshared.a<-libshared.a]",
         "\nChanged inputs (1)\n  shared.h (modified) -> 4 steps ran because of it\n"},
        // Without the old build's times the header is still newer than the
        // old build's start, the sources are not.
        {"only the new recording holds times", false, true, true, DiffChange_Newer,
         "twice.o[shared.h] thrice.o[shared.h] libshared.a[twice.o<-twice.o thrice.o<-thrice.o] "
         "demo[libshared.a<-libshared.a]",
         "\n  shared.h (modified since the old build began) -> 4 steps ran because of it\n"},
        {"the new recording holds none", true, false, false, 0,
         "twice.o[] thrice.o[] libshared.a[twice.o<-twice.o thrice.o<-thrice.o] demo[libshared.a<-libshared.a]",
         "\nChanged inputs: unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk = {{"main.c", checked_out}, {"shared.h", checked_out}};
        for (const std::string &source : library_sources) {
            disk[source] = checked_out;
        }
        MakeBuild old_build("/home/dev/a", &disk, c.old_stamps, 100, old_start);
        clean_build(old_build);
        disk["shared.h"] = old_build.t + 60 * 1000 * ms; // touched a minute later
        MakeBuild new_build("/home/dev/b", &disk, c.new_stamps, 500, old_build.t + 120 * 1000 * ms);
        rebuild_after_header(new_build);
        compare(old_build, new_build);

        EXPECT_EQ(d.old_step_count, 7u);
        EXPECT_EQ(d.reran_count, 4u);
        EXPECT_EQ(ran(), c.ran);
        std::string not_run;
        for (U32 i = 0; i < d.not_run_count; i += 1) {
            not_run += (i ? " " : "") + output(d.not_run[i]);
        }
        EXPECT_EQ(not_run, "main.o other.o more.o");
        EXPECT_EQ(d.mtimes_known, c.known);
        // The objects and the library have other times in the new build;
        // the build wrote them, so only the header counts as changed.
        if (c.known) {
            ASSERT_EQ(d.change_count, 1u);
            EXPECT_EQ(string_of(d.changes[0].path), "shared.h");
            EXPECT_EQ(d.changes[0].kind, c.kind);
            EXPECT_EQ(d.changes[0].steps, 4u);
        } else {
            EXPECT_EQ(d.change_count, 0u);
        }

        S8List out = {};
        build_diff_text(&out, &arena, &old_build.b.c, &new_build.b.c, &d, s8("a.tnw"), s8("b.tnw"));
        std::string t = text(out);
        EXPECT_NE(t.find(c.text), std::string::npos) << t;
        EXPECT_NE(t.find("Steps         7 -> 4  (4 re-ran, 0 new, 3 not run in the new build)\n"), std::string::npos) << t;
        EXPECT_NE(t.find("\nNot run in the new build (up to date or no longer part of it): 3\n"), std::string::npos) << t;
        EXPECT_NE(t.find("  libshared.a (ar): twice.o, thrice.o rebuilt\n"), std::string::npos) << t;
        EXPECT_EQ(t.find("stopuIAo"), std::string::npos) << t;
    }
}

// Many steps that did not run are counted, listed only when asked.
TEST_F(StepFixture, StepsNotRunAreListedOnlyWhenFewOrAskedFor)
{
    for (U32 sources : {3u, 15u}) {
        SCOPED_TRACE(sources);
        Disk disk;
        MakeBuild old_build("/p", &disk, true, 100, old_start);
        for (U32 i = 0; i < sources; i += 1) {
            disk["s" + std::to_string(i) + ".c"] = checked_out;
            old_build.compile("s" + std::to_string(i) + ".c", {});
        }
        old_build.finish();
        disk["s0.c"] = old_build.t + 1000 * ms;
        MakeBuild new_build("/p", &disk, true, 900, old_build.t + 2000 * ms);
        new_build.compile("s0.c", {});
        new_build.finish();
        compare(old_build, new_build);
        EXPECT_EQ(ran(), "s0.o[s0.c]");
        for (bool all : {false, true}) {
            S8List out = {};
            build_diff_text(&out, &arena, &old_build.b.c, &new_build.b.c, &d, s8("a"), s8("b"), all);
            std::string t = text(out);
            std::string head = "\nNot run in the new build (up to date or no longer part of it): " +
                               std::to_string(sources - 1) + "\n";
            EXPECT_NE(t.find(head), std::string::npos) << t;
            bool listed = all || sources - 1 <= BUILD_DIFF_NOT_RUN_LIST_MAX;
            EXPECT_EQ(t.find(head + "  (--all lists them)\n") != std::string::npos, !listed) << t;
            std::string last = "s" + std::to_string(sources - 1) + ".o (s" + std::to_string(sources - 1) + ".c)\n";
            EXPECT_EQ(t.find(last) != std::string::npos, listed) << t;
        }
    }
}

// Steps are the jobs below the build drivers, whatever ran them: a
// recursive make's shell is none, a script's compiles are each one, and a
// lone compile is the one step of its build.
TEST_F(StepFixture, StepsAreTheJobsBelowTheBuildDrivers)
{
    struct Case {
        const char *name;
        std::function<void(CaptureBuilder &)> build;
        std::string outputs;
    } cases[] = {
        {"a recursive make",
         [](CaptureBuilder &b) {
             b.spawn(0, 10, 1, "/usr/bin/make", "make", "/p");
             b.fork(1, 11, 10);
             b.exec(2, 11, "/bin/sh", "/p", {"/bin/sh", "-c", "cd sub && make"});
             b.fork(3, 12, 11);
             b.exec(4, 12, "/usr/bin/make", "/p/sub", {"make"});
             b.fork(5, 13, 12);
             b.exec(6, 13, "/usr/bin/gcc", "/p/sub", {"gcc", "-c", "x.c"});
             b.fork(7, 14, 13);
             b.exec(8, 14, "/usr/bin/as", "/p/sub", {"as", "-o", "x.o"});
             b.file(9, 14, "/p/sub/x.o", false, true);
             for (U64 pid = 14; pid >= 10; pid -= 1) {
                 b.exit(20 - (I64)pid, pid, 0);
             }
         },
         "sub/x.o"},
        {"a script that compiles",
         [](CaptureBuilder &b) {
             b.spawn(0, 10, 1, "/bin/sh", "sh build.sh", "/p");
             for (U64 pid : {11, 12}) {
                 I64 t = (I64)pid * 10;
                 b.fork(t, pid, 10);
                 b.exec(t + 1, pid, "/usr/bin/gcc", "/p", {"gcc", "-c", pid == 11 ? "a.c" : "b.c"});
                 b.file(t + 2, pid, pid == 11 ? "/p/a.o" : "/p/b.o", false, true);
                 b.exit(t + 3, pid, 0);
             }
             b.exit(40, 10, 0);
         },
         "a.o b.o"},
        {"a lone compile",
         [](CaptureBuilder &b) {
             b.spawn(0, 10, 1, "/usr/bin/gcc", "gcc -c a.c", "/p");
             b.file(1, 10, "/p/a.o", false, true);
             b.exit(2, 10, 0);
         },
         "a.o"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBuilder b;
        c.build(b);
        capture_layout(&b.c);
        BuildSummary s;
        ASSERT_TRUE(build_summary_compute(&arena, &b.c, 0, &s));
        build_diff_compute(&arena, &b.c, &s, &b.c, &s, &d);
        std::string outputs;
        for (U32 i = 0; i < d.ran_count; i += 1) {
            outputs += (i ? " " : "") + output(d.ran[i]);
        }
        EXPECT_EQ(outputs, c.outputs);
        EXPECT_EQ(d.reran_count, d.ran_count);
    }
}

// Two jobs with one command line are told apart by the files they wrote:
// the one the new build ran again is the one that wrote the same file.
TEST_F(StepFixture, JobsWithOneCommandLinePairByWhatTheyWrote)
{
    auto build = [](CaptureBuilder &b, U64 first_pid, const std::vector<std::string> &outputs) {
        b.spawn(0, first_pid, 1, "/usr/bin/make", "make", "/p");
        U64 pid = first_pid + 1;
        for (const std::string &o : outputs) {
            I64 t = (I64)pid * 10;
            b.fork(t, pid, first_pid);
            b.exec(t + 1, pid, "/p/generate", "/p", {"./generate"});
            b.file(t + 2, pid, "/p/" + o, false, true);
            b.exit(t + 3, pid, 0);
            pid += 1;
        }
        b.exit((I64)pid * 10, first_pid, 0);
        capture_layout(&b.c);
    };
    CaptureBuilder old_b;
    build(old_b, 10, {"one.h", "two.h"});
    CaptureBuilder new_b;
    build(new_b, 20, {"two.h"});
    BuildSummary os, ns;
    ASSERT_TRUE(build_summary_compute(&arena, &old_b.c, 0, &os));
    ASSERT_TRUE(build_summary_compute(&arena, &new_b.c, 0, &ns));
    build_diff_compute(&arena, &old_b.c, &os, &new_b.c, &ns, &d);
    ASSERT_EQ(d.ran_count, 1u);
    ASSERT_NE(d.ran[0].old_process, nullptr);
    EXPECT_EQ(d.ran[0].old_process->pid, 12u);
    ASSERT_EQ(d.not_run_count, 1u);
    EXPECT_EQ(output(d.not_run[0]), "one.h");
}

// A process that runs others counts by its own time: rustc slower while
// its linker took as long as before is slower by what it did itself; the
// driver around it, whose wall time grew by its child's, is not.
TEST_F(StepFixture, ProcessesWithChildrenCountByTheirOwnTime)
{
    auto build = [](CaptureBuilder &b, U64 first_pid, I64 compile) {
        U64 cargo = first_pid, rustc = first_pid + 1, cc = first_pid + 2;
        b.spawn(0, cargo, 1, "/usr/bin/cargo", "cargo build", "/p");
        b.fork(10 * ms, rustc, cargo);
        b.exec(10 * ms, rustc, "/usr/bin/rustc", "/p", {"rustc", "--crate-name", "app", "src/main.rs"});
        b.fork(10 * ms + compile, cc, rustc);
        b.exec(10 * ms + compile, cc, "/usr/bin/cc", "/p", {"cc", "-o", "target/app"});
        b.exit(10 * ms + compile + 500 * ms, cc, 0);
        b.exit(20 * ms + compile + 500 * ms, rustc, 0);
        b.exit(30 * ms + compile + 500 * ms, cargo, 0);
        capture_layout(&b.c);
    };
    CaptureBuilder old_b;
    build(old_b, 10, 1000 * ms);
    CaptureBuilder new_b;
    build(new_b, 20, 1300 * ms);
    BuildSummary os, ns;
    ASSERT_TRUE(build_summary_compute(&arena, &old_b.c, 0, &os));
    ASSERT_TRUE(build_summary_compute(&arena, &new_b.c, 0, &ns));
    build_diff_compute(&arena, &old_b.c, &os, &new_b.c, &ns, &d);
    ASSERT_EQ(d.slower_count, 1u);
    EXPECT_EQ(d.slower[0].old_process->pid, 11u);
    EXPECT_EQ(d.slower[0].old_duration, 1010 * ms);
    EXPECT_EQ(d.slower[0].new_duration, 1310 * ms);
    EXPECT_EQ(d.faster_count, 0u);
}

} // namespace
