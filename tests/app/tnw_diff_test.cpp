// `tnw diff` on two real recordings of a small C project, built with make
// and gcc in two folders, between which one source became much heavier and
// one was added; and its exit conventions.
#include "app_fixture.h"
#include "run_program.h"

#include <sys/time.h>

#include <set>

#include "model/build_diff.h"
#include "model/process_name.h"
#include "model/save_open.h"
#include "snoop/snoop.h"

using namespace app_test;

namespace {

struct DiffRun : ::testing::Test {
    TempFolder folder;
    void SetUp() override { folder.make(); }
    void TearDown() override { folder.remove(); }

    // Records `make -j2` in `project` into `output`; false (and skips) when
    // recording is not allowed here.
    RunResult record(const std::string &project, const std::string &output)
    {
        return run_program(TNW_PATH, {"record", "-o", output, "--", "make", "-j2"}, project,
                           RunOptions{{{"SHELL", "/bin/sh"}}, false, ""});
    }
};

// A source of `functions` small functions with loops: enough of them keep
// cc1 busy for a second or more.
std::string heavy_source(int functions)
{
    std::string s = "#include \"util.h\"\n";
    for (int i = 0; i < functions; i += 1) {
        std::string n = std::to_string(i);
        s += "int f" + n + "(int v) { int s = 0; for (int i = 0; i < v; i++) s += i * " + n + " ^ (s >> 3); return s; }\n";
    }
    return s + "int beta(void) { return 2; }\n";
}

struct Opened {
    Capture c = {};
    ~Opened() { capture_release(&c); }
};

TEST_F(DiffRun, TwoRecordingsOfACProjectDifferInTheHeavierSourceAndTheAddedOne)
{
    if (find_tool("make").empty() || find_tool("gcc").empty()) {
        GTEST_SKIP() << "make and gcc are needed";
    }
    std::string old_project = folder.at("old");
    ASSERT_NO_FATAL_FAILURE(write_c_project(old_project));
    std::string old_tnw = folder.at("old.tnw");
    RunResult r = record(old_project, old_tnw);
    if (r.exit_code == 2 && has_record_error_message(r.err)) {
        GTEST_SKIP() << "recording needs the tracer's privilege (run as root): " << r.err;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The launch's diagnostic line is for TNW_DEBUG only.
    EXPECT_FALSE(contains(r.err, "os_shell_command_launch")) << r.err;

    // The same project in another folder: beta.c much heavier, gamma.c new.
    std::string new_project = folder.at("new");
    ASSERT_NO_FATAL_FAILURE(write_c_project(new_project));
    ASSERT_TRUE(write_file(new_project + "/beta.c", heavy_source(1500)));
    ASSERT_TRUE(write_file(new_project + "/gamma.c", "#include \"util.h\"\nint gamma_(void) { return 3; }\n"));
    ASSERT_TRUE(write_file(new_project + "/Makefile",
                           "CC = gcc\n"
                           "demo: main.o alpha.o beta.o gamma.o\n"
                           "\t$(CC) -o $@ main.o alpha.o beta.o gamma.o\n"
                           "%.o: %.c util.h\n"
                           "\t$(CC) -O1 -c $< -o $@\n"));
    std::string new_tnw = folder.at("new.tnw");
    r = run_program(TNW_PATH, {"record", "-o", new_tnw, "--", "make", "-j2"}, new_project,
                    RunOptions{{{"SHELL", "/bin/sh"}, {"TNW_DEBUG", "1"}}, false, ""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "os_shell_command_launch: parent pid=")) << r.err;

    Opened old_rec, new_rec;
    ASSERT_EQ(recording_read(text(old_tnw), &old_rec.c), 0);
    ASSERT_EQ(recording_read(text(new_tnw), &new_rec.c), 0);
    // Each recording knows its launched shell, whatever else the machine ran.
    Arena arena = {};
    arena_setup(&arena);
    BuildSummary old_s, new_s;
    ASSERT_TRUE(build_summary_compute(&arena, &old_rec.c, 0, &old_s));
    ASSERT_TRUE(build_summary_compute(&arena, &new_rec.c, 0, &new_s));
    EXPECT_EQ(old_s.choice, BuildChoice_Launched);
    EXPECT_EQ(old_s.top->pid, old_rec.c.launched_pid);
    EXPECT_EQ(str(capture_string(&old_rec.c, old_s.top->first_exec.next->working_directory)), old_project);
    // gcc wrote the objects the link read: the path goes through files.
    EXPECT_EQ(new_s.critical_rule, CriticalRule_Files);

    BuildDiff d;
    build_diff_compute(&arena, &old_rec.c, &old_s, &new_rec.c, &new_s, &d);
    auto describe = [&](Capture *c, Process *p) {
        std::string label = str(build_step_label(&arena, c, p));
        std::string command;
        for (U32 i = 0; i < p->last_exec->argc; i += 1) {
            command += " " + str(p->last_exec->argv[i]);
        }
        return label + " :" + command;
    };
    // Only the added source's processes and the link, whose inputs changed,
    // are in one build alone: gcc, cc1 and as of gamma.c, the two links.
    std::vector<std::string> only_new;
    for (U32 i = 0; i < d.only_new_count; i += 1) {
        only_new.push_back(describe(&new_rec.c, d.only_new[i]));
    }
    std::vector<std::string> only_old;
    for (U32 i = 0; i < d.only_old_count; i += 1) {
        only_old.push_back(describe(&old_rec.c, d.only_old[i]));
    }
    std::string all_new, all_old;
    for (const std::string &s : only_new) all_new += s + "\n";
    for (const std::string &s : only_old) all_old += s + "\n";
    ASSERT_EQ(only_new.size(), 4u) << all_new;
    int gamma = 0;
    for (const std::string &s : only_new) {
        gamma += contains(s.substr(0, s.find(" :")), "gamma") ? 1 : 0; // by the label
    }
    EXPECT_EQ(gamma, 3) << all_new;
    EXPECT_TRUE(contains(all_new, "-o demo main.o alpha.o beta.o gamma.o")) << all_new;
    ASSERT_EQ(only_old.size(), 1u) << all_old;
    EXPECT_TRUE(contains(all_old, "-o demo main.o alpha.o beta.o\n")) << all_old;
    // The compile that became heavier is the most slower, by seconds and by ratio.
    ASSERT_GE(d.slower_count, 1u);
    EXPECT_EQ(str(build_step_label(&arena, &old_rec.c, d.slower[0].old_process)), "cc1 in beta.c");
    EXPECT_GT(d.slower[0].new_duration - d.slower[0].old_duration, 300 * 1000000ll);
    ASSERT_GE(d.slower_relative_count, 1u);
    EXPECT_EQ(str(build_step_label(&arena, &old_rec.c, d.slower_relative[0].old_process)), "cc1 in beta.c");
    arena_release(&arena);

    // The tool itself, for people and for scripts.
    RunResult diff = run_program(TNW_PATH, {"diff", old_tnw, new_tnw}, folder.dir);
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    // make's jobs are the steps: the added source's compile is new, and the
    // link, which wrote the same program, re-ran because of it.
    EXPECT_TRUE(contains(diff.out, "Steps         4 -> 5  (4 re-ran, 1 new, 0 not run in the new build)\n")) << diff.out;
    EXPECT_TRUE(contains(diff.out, "\nNew steps (1)\n")) << diff.out;
    EXPECT_TRUE(contains(diff.out, "  gamma.o (gamma.c)")) << diff.out;
    EXPECT_TRUE(contains(diff.out, "cc1 in beta.c (pid ")) << diff.out;
    RunResult json = run_program(TNW_PATH, {"diff", old_tnw, new_tnw, "--json"}, folder.dir);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    if (!find_tool("python3").empty()) {
        std::string saved = folder.at("diff.json");
        ASSERT_TRUE(write_file(saved, json.out));
        RunResult checked = run_program(
            "/usr/bin/env",
            {"python3", "-c",
             "import json,sys; d=json.load(open(sys.argv[1])); print(len(d['only_new']), d['slower'][0]['label'])",
             saved},
            folder.dir);
        EXPECT_EQ(checked.out, "4 cc1 in beta.c\n") << checked.err;
    }
    // The launched shell is the default; --pid-old and --pid-new choose others.
    RunResult summary = run_program(TNW_PATH, {"summary", old_tnw}, folder.dir);
    EXPECT_TRUE(contains(summary.out, "Chosen as     the build the recording launched\n")) << summary.out;
    RunResult by_pid = run_program(
        TNW_PATH, {"diff", old_tnw, new_tnw, "--pid-old", std::to_string(old_rec.c.launched_pid), "--pid-new", "999999999"},
        folder.dir);
    EXPECT_EQ(by_pid.exit_code, 1);
    EXPECT_TRUE(contains(by_pid.err, "tnw diff: no process with id 999999999 in '" + new_tnw + "'")) << by_pid.err;
}

// The line of `text` that holds `part`, or "".
std::string line_with(const std::string &text, const std::string &part)
{
    size_t at = text.find(part);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = text.rfind('\n', at);
    size_t end = text.find('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST_F(DiffRun, ARebuildAfterOneSourceChangedSaysWhatRanAgainAndWhy)
{
    if (find_tool("make").empty() || find_tool("gcc").empty()) {
        GTEST_SKIP() << "make and gcc are needed";
    }
    std::string project = folder.at("p");
    ASSERT_NO_FATAL_FAILURE(write_c_project(project));
    std::string clean = folder.at("clean.tnw");
    RunResult r = record(project, clean);
    if (r.exit_code == 2 && has_record_error_message(r.err)) {
        GTEST_SKIP() << "recording needs the tracer's privilege (run as root): " << r.err;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Edited later than anything the build wrote, whatever the clock's grain.
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 2;
    later[1] = later[0];
    ASSERT_EQ(utimes((project + "/beta.c").c_str(), later), 0);
    std::string rebuild = folder.at("rebuild.tnw");
    r = record(project, rebuild);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    RunResult diff = run_program(TNW_PATH, {"diff", clean, rebuild}, folder.dir);
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    const std::string &t = diff.out;
    EXPECT_TRUE(contains(t, "Steps         4 -> 2  (2 re-ran, 0 new, 2 not run in the new build)\n")) << t;
    EXPECT_TRUE(contains(t, "\nNot run in the new build (up to date or no longer part of it): 2\n")) << t;
    EXPECT_TRUE(contains(t, "  main.o (main.c)\n")) << t;
    EXPECT_TRUE(contains(t, "  alpha.o (alpha.c)\n")) << t;
    // The link ran because the compile before it rebuilt beta.o.
    std::string link = line_with(t, "beta.o rebuilt");
    EXPECT_TRUE(contains(link, " demo")) << t;
    Opened opened;
    ASSERT_EQ(recording_read(text(rebuild), &opened.c), 0);
    if (opened.c.file_stamps.value_count > 0) {
        EXPECT_TRUE(contains(t, "\nChanged inputs (1)\n  beta.c (modified) -> 2 steps ran because of it\n")) << t;
        EXPECT_TRUE(contains(t, "  beta.o (beta.c): beta.c changed\n")) << t;
    } else {
        // A tracer that reports no modification times leaves the cause open.
        EXPECT_TRUE(contains(t, "\nChanged inputs: unknown")) << t;
        EXPECT_TRUE(contains(t, "  beta.o (beta.c): no input rebuilt (changed inputs unknown)\n")) << t;
    }
}

TEST_F(DiffRun, BadInvocationsAndUnreadableRecordingsFollowTheSummarysConventions)
{
    std::string empty = std::string(TNW_SOURCE_DIR) + "/fuzz/corpus/recording_read_fuzz/v8_empty";
    std::string missing = folder.at("missing.tnw");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"diff"}, 2, "usage: tnw diff OLD.tnw NEW.tnw [--json] [--all] [--pid-old N] [--pid-new M]"},
        {{"diff", empty}, 2, "usage: tnw diff"},
        {{"diff", empty, empty, empty}, 2, "usage: tnw diff"},
        {{"diff", empty, empty, "--pid-old", "x"}, 2, "tnw diff: 'x' is not a process id"},
        {{"diff", empty, empty, "--frobnicate"}, 2, "usage: tnw diff"},
        {{"diff", missing, empty}, 1, "Couldn't open file '" + missing + "'"},
        {{"diff", empty, missing}, 1, "tnw diff: '" + empty + "' holds no processes"},
    };
    for (const Case &c : cases) {
        RunResult r = run_program(TNW_PATH, c.args, folder.dir);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
