// `tnw record` and `tarnwick <build command>` run as built, on real builds:
// a small C project made with make and gcc, exit codes of failing builds, a
// tracer without its privilege, bad invocations, and the default file name.
#include "app_fixture.h"
#include "run_program.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <linux/capability.h>

#include <functional>

#include "compiler_timing/rustc_timing_loader.h"
#include "model/save_open.h"
#include "model/timing_tables.h"
#include "snoop/snoop.h"

using namespace app_test;

namespace {

struct RecordRun : ::testing::Test {
    TempFolder folder;
    void SetUp() override { folder.make(); }
    void TearDown() override { folder.remove(); }

    // A run that could not record for want of the privilege is skipped.
    bool unprivileged(const RunResult &r) const
    {
        return r.exit_code == 2 && has_record_error_message(r.err);
    }

    std::vector<std::string> run_folders() const { return list_folder(folder.base_folder()); }
};

#define SKIP_IF_UNPRIVILEGED(r)                                                               \
    if (unprivileged(r)) {                                                                    \
        GTEST_SKIP() << "recording needs the tracer's privilege (run as root): " << (r).err;  \
    }

// ---- Bad invocations ------------------------------------------------------------------------

TEST_F(RecordRun, BadInvocationsExplainThemselvesAndRunNothing)
{
    std::string touch = "touch '" + folder.at("ran") + "'";
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"record"}, "tnw record: no build command given"},
        {{"record", "--"}, "tnw record: no build command given"},
        {{"record", "-o", "x.tnw"}, "tnw record: no build command given"},
        {{"record", "-o"}, "tnw record: -o needs a file name"},
        {{"record", "-o", "", touch}, "tnw record: -o needs a file name"},
        {{"record", "-x", touch}, "tnw record: unknown option '-x'"},
        {{"record", "--output=x.tnw", touch}, "tnw record: unknown option '--output=x.tnw'"},
        {{"recordx", touch}, "usage: tnw dump FILE"},
        {{}, "usage: tnw dump FILE"},
    };
    for (const Case &c : cases) {
        RunResult r = run_program(TNW_PATH, c.args, folder.dir);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(c.args.empty() || c.args[0] != "record" || contains(r.err, "usage: tnw record"))
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    usleep(100 * 1000);
    EXPECT_FALSE(exists(folder.at("ran")));
    EXPECT_FALSE(exists(folder.at("x.tnw")));
}

// Where the recording cannot go is found out before the build runs, not after
// it: a missing folder, a folder or a device for the file, a working folder
// that takes no file. Nothing is run and nothing is replaced.
TEST_F(RecordRun, ARecordingThatCouldNotBeSavedIsRefusedBeforeTheBuildRuns)
{
    std::string touch = "touch '" + folder.at("ran") + "'";
    ASSERT_EQ(mkfifo(folder.at("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.at("sub").c_str(), 0700), 0);
    struct Case {
        std::string output; // empty: the default name in `cwd`
        std::string cwd;
        std::string message;
    } cases[] = {
        {folder.at("missing/x.tnw"), folder.dir,
         "Couldn't save a recording in '" + folder.at("missing/") + "': No such file or directory"},
        {folder.at("sub"), folder.dir, "Couldn't save a recording as '" + folder.at("sub") + "': it is not a file"},
        {folder.at("pipe"), folder.dir, "Couldn't save a recording as '" + folder.at("pipe") + "': it is not a file"},
        {"", "/proc", "Couldn't save a recording in '/proc': "},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A device of its own, the same as /dev/null, where root may make one.
    if (mknod(folder.at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        all.push_back({folder.at("null"), folder.dir,
                       "Couldn't save a recording as '" + folder.at("null") + "': it is not a file"});
    }
    for (const Case &c : all) {
        SCOPED_TRACE(c.output.empty() ? c.cwd : c.output);
        std::vector<std::string> args = {"record"};
        if (!c.output.empty()) {
            args.insert(args.end(), {"-o", c.output});
        }
        args.insert(args.end(), {"--", touch});
        RunOptions options;
        options.output_dir = folder.dir;
        RunResult r = run_program(TNW_PATH, args, c.cwd, options);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "The build was not run.")) << r.err;
        EXPECT_FALSE(contains(r.err, "usage:")) << "not a bad invocation: " << r.err;
        EXPECT_EQ(r.out, "");
    }
    usleep(100 * 1000);
    EXPECT_FALSE(exists(folder.at("ran")));
    struct stat st;
    ASSERT_EQ(stat(folder.at("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (stat(folder.at("null").c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced by a file";
    }
}

// An export replaces only a regular file: "-o /dev/null" as root must leave
// the device alone ("-o -" is standard output).
TEST_F(RecordRun, ExportIntoAFolderADeviceOrAPipeIsRefused)
{
    std::string recording = TNW_SOURCE_DIR "/fuzz/corpus/recording_read_fuzz/v8_build";
    ASSERT_EQ(mkfifo(folder.at("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.at("sub").c_str(), 0700), 0);
    std::vector<std::string> targets = {"pipe", "sub"};
    if (mknod(folder.at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        targets.push_back("null");
    }
    for (const std::string &name : targets) {
        SCOPED_TRACE(name);
        struct stat before;
        ASSERT_EQ(stat(folder.at(name).c_str(), &before), 0);
        RunResult r = run_program(TNW_PATH, {"export", recording, "-o", folder.at(name)}, folder.dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "tnw export: couldn't write '" + folder.at(name) + "': ")) << r.err;
        struct stat after;
        ASSERT_EQ(stat(folder.at(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    RunResult r = run_program(TNW_PATH, {"export", recording, "-o", folder.at("trace.json")}, folder.dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_folder(folder.dir).size(), targets.size() + 2) << "no temporary file left behind";
}

// A save that fails only after the build (here the build removes the folder)
// keeps the recording: it goes into the temporary folder, the path printed
// is that file's, and the exit status says the file asked for was not written.
TEST_F(RecordRun, ARecordingWhoseFolderWentAwayIsSavedInTheTemporaryFolder)
{
    ASSERT_EQ(mkdir(folder.at("out").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.at("tmp").c_str(), 0700), 0);
    std::string output = folder.at("out/build.tnw");
    RunOptions options;
    options.env = {{"TMPDIR", folder.at("tmp")}};
    RunResult r = run_program(TNW_PATH, {"record", "-o", output, "--", "rm -rf '" + folder.at("out") + "'"},
                              folder.dir, options);
    SKIP_IF_UNPRIVILEGED(r);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "Couldn't save file '" + output + "': No such file or directory")) << r.err;
    std::string saved = folder.at("tmp/") + basename(folder.dir.c_str()) + " rm.tnw";
    EXPECT_TRUE(contains(r.err, "Saved the recording to '" + saved + "' instead")) << r.err;
    EXPECT_EQ(r.out, saved + "\n");
    Capture capture = {};
    ASSERT_EQ(recording_read(text(saved), &capture), 0) << "nothing at " << saved;
    EXPECT_GT(capture.event_count, 0u);
    EXPECT_NE(capture_launched_process(&capture), nullptr);
    capture_release(&capture);
}

// ---- Files that are no recordings -----------------------------------------------------------

// A named pipe, a folder, a device and a (sparse) file of 100 GiB are all
// refused at once with the usual message: none blocks, none is allocated for.
TEST_F(RecordRun, PipesFoldersDevicesAndHugeFilesAreRefusedAtOnce)
{
    std::string pipe = folder.at("pipe.tnw");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string huge = folder.at("huge.tnw");
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)100 << 30), 0);
    close(fd);
    std::string dir = folder.at("folder.tnw");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string &path : {pipe, huge, dir, std::string("/dev/zero")}) {
        for (const char *command : {"dump", "summary"}) {
            SCOPED_TRACE(path + " " + command);
            RunResult r = run_program("/usr/bin/timeout", {"20", TNW_PATH, command, path}, folder.dir);
            EXPECT_EQ(r.exit_code, 1) << r.err; // 124: it blocked
            EXPECT_TRUE(contains(r.err, "Couldn't open file '" + path + "'")) << r.err;
        }
    }
}

TEST_F(RecordRun, ExportOfARecordingWithoutProcessesSaysSoAndWritesNothing)
{
    std::string empty = std::string(TNW_SOURCE_DIR) + "/fuzz/corpus/recording_read_fuzz/v8_empty";
    std::string trace = folder.at("empty.json");
    RunResult r = run_program(TNW_PATH, {"export", empty, "-o", trace}, folder.dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "tnw export: '" + empty + "' holds no processes")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(trace));
}

// ---- A C project ------------------------------------------------------------------------------

TEST_F(RecordRun, CProjectBuiltWithMakeHoldsMakeTheShellAndTheCompilers)
{
    if (find_tool("make").empty() || find_tool("gcc").empty()) {
        GTEST_SKIP() << "make and gcc are needed";
    }
    std::string project = folder.at("cproject");
    ASSERT_NO_FATAL_FAILURE(write_c_project(project));
    std::string output = folder.at("c build.tnw");
    pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", output, "--summary", "--", "make", "-j2"}, project,
                              RunOptions{{{"SHELL", "/bin/sh"}}, false, ""});
    RunResult r = wait_program(tnw, project);
    SKIP_IF_UNPRIVILEGED(r);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.size() >= output.size() + 1 &&
                r.out.compare(r.out.size() - output.size() - 1, std::string::npos, output + "\n") == 0)
        << "the saved path is printed last: " << r.out;
    EXPECT_TRUE(exists(project + "/demo")) << "the build did not run";
    EXPECT_TRUE(run_folders().empty()) << "the run folder outlived the program";

    Capture c = {};
    ASSERT_EQ(recording_read(text(output), &c), 0);
    struct Release {
        Capture *c;
        ~Release() { capture_release(c); }
    } release{&c};
    // The shell tnw launched: "/bin/sh -c make -j2" in the project folder.
    Process *shell = nullptr;
    for_each_process(c.first_root, [&](Process *p) {
        ProcessExec *first = p->first_exec.next;
        if (first && str(capture_string(&c, first->executable)) == "/bin/sh" &&
            str(capture_string(&c, first->working_directory)) == project &&
            args_of(first) == std::vector<std::string>{"/bin/sh", "-c", "make -j2"}) {
            shell = p;
        }
    });
    ASSERT_NE(shell, nullptr) << "no launched shell in the recording";
    SCOPED_TRACE(describe(&c, shell));
    // tnw started before the recording, so the shell is a top-level process
    // whose fork names its parent.
    EXPECT_EQ(shell->parent, nullptr);
    EXPECT_EQ(str(process_exec_label(&c, &shell->first_exec)), "fork of tnw");
    // The shell's parent is tnw's keeper, which started before the recording
    // did; the only process tnw or its keeper started while recording is
    // that shell.
    U64 keeper = 0;
    for (U64 i = 0; i < c.event_count; i += 1) {
        CaptureEvent e = capture_event_get(&c, i);
        if (e.type == CaptureEventType_Fork && e.pid == shell->pid) keeper = e.fork.parent_pid;
    }
    EXPECT_NE(keeper, 0u);
    EXPECT_NE(keeper, (U64)tnw);
    EXPECT_EQ(find_pid(&c, keeper), nullptr) << "the keeper is in the recording";
    std::vector<U64> forked_by_tnw;
    for (U64 i = 0; i < c.event_count; i += 1) {
        CaptureEvent e = capture_event_get(&c, i);
        if (e.type == CaptureEventType_Fork &&
            (e.fork.parent_pid == (U64)tnw || e.fork.parent_pid == keeper)) {
            forked_by_tnw.push_back(e.pid);
        }
    }
    EXPECT_EQ(forked_by_tnw, std::vector<U64>{shell->pid});
    EXPECT_EQ(shell->exit_kind, ExitKind_Exited);
    EXPECT_EQ(shell->exit_value, 0);
    // --summary printed the summary of that shell, known as the launched build.
    EXPECT_TRUE(contains(r.out, "(pid " + std::to_string(shell->pid) + ")\nChosen as     the build the recording launched\n"))
        << r.out;

    // make runs in the shell's process (the shell may exec it) or below it,
    // and the compilers below make, labelled by their source files.
    Process *make = nullptr;
    std::vector<std::string> sources;
    std::function<void(Process *)> walk = [&](Process *p) {
        std::vector<std::string> programs = programs_of(&c, p);
        if (!make && !programs.empty() && base_name(programs.back()) == "make") make = p;
        for (Process *child = p->first_child; child; child = child->next_sibling) walk(child);
    };
    walk(shell);
    ASSERT_NE(make, nullptr) << "make is not under the launched shell";
    std::function<void(Process *)> compilers = [&](Process *p) {
        std::vector<std::string> programs = programs_of(&c, p);
        if (!programs.empty() && base_name(programs.back()) == "gcc" &&
            label_of(&c, p).size() > 2 && label_of(&c, p).substr(label_of(&c, p).size() - 2) == ".c") {
            sources.push_back(label_of(&c, p));
            EXPECT_EQ(p->exit_kind, ExitKind_Exited) << label_of(&c, p);
            EXPECT_EQ(p->exit_value, 0) << label_of(&c, p);
        }
        for (Process *child = p->first_child; child; child = child->next_sibling) compilers(child);
    };
    for (Process *child = make->first_child; child; child = child->next_sibling) compilers(child);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"alpha.c", "beta.c", "main.c"}));

    // The recording as a Chrome trace, checked by an independent reader:
    // Python's JSON parser and a structural check of every event.
    std::string trace = folder.at("c build.json");
    RunResult exported = run_program(TNW_PATH, {"export", output, "-o", trace}, project);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_EQ(exported.out, trace + "\n");
    if (find_tool("python3").empty()) {
        std::printf("python3 is not installed: the trace is not checked\n");
    } else {
        RunResult checked = run_program("/usr/bin/env", {"python3", TNW_SOURCE_DIR "/tests/tools/check_chrome_trace.py", trace},
                                        project);
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
        EXPECT_TRUE(contains(checked.out, "chrome trace ok")) << checked.out;
    }
    // The summary finds the build's shell by its id.
    RunResult summary = run_program(TNW_PATH, {"summary", output, "--pid", std::to_string(shell->pid)}, project);
    EXPECT_EQ(summary.exit_code, 0) << summary.err;
    EXPECT_TRUE(contains(summary.out, "Command       /bin/sh -c make -j2\n")) << summary.out;
    EXPECT_TRUE(contains(summary.out, "Failed        0\n")) << summary.out;
}

// ---- Exit codes ---------------------------------------------------------------------------

TEST_F(RecordRun, ExitCodeIsTheBuildsAndFailedBuildsAreSavedToo)
{
    std::string cargo = find_tool("cargo");
    std::string crate = folder.at("broken");
    ASSERT_EQ(mkdir(crate.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((crate + "/src").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(crate + "/Cargo.toml",
                           "[package]\nname = \"broken\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"));
    ASSERT_TRUE(write_file(crate + "/src/lib.rs", "pub fn f() -> u32 { \"not a number\" }\n"));
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    RunOptions cargo_env = {{{"PATH", cargo.empty() ? path : cargo.substr(0, cargo.rfind('/')) + ":" + path},
                             {"CARGO_HOME", folder.at("cargo-home")},
                             {"CARGO_TARGET_DIR", folder.at("target")},
                             {"CARGO_NET_OFFLINE", "true"}},
                            false, ""};
    struct Case {
        std::vector<std::string> command;
        std::string cwd;
        int expected;
        bool needs_cargo;
    } cases[] = {
        {{"exit", "3"}, folder.dir, 3, false},
        {{"true"}, folder.dir, 0, false},
        // A shell killed by a signal: 128 + its number, as shells report it.
        {{"kill -KILL $$"}, folder.dir, 128 + SIGKILL, false},
        // cargo's own code for a failed compilation.
        {{"cargo", "build", "--offline"}, crate, 101, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command[0]);
        if (c.needs_cargo && cargo.empty()) {
            std::printf("cargo is not installed (PATH, $HOME/.cargo/bin): its case is skipped\n");
            continue;
        }
        std::string output = folder.at("run" + std::to_string(n++) + ".tnw");
        std::vector<std::string> args = {"record", "-o", output, "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = run_program(TNW_PATH, args, c.cwd, cargo_env);
        SKIP_IF_UNPRIVILEGED(r);
        EXPECT_EQ(r.exit_code, c.expected) << r.err;
        EXPECT_TRUE(contains(r.out, output + "\n")) << r.out;
        Capture capture = {};
        EXPECT_EQ(recording_read(text(output), &capture), 0) << "no recording at " << output;
        EXPECT_GT(capture.event_count, 0u);
        capture_release(&capture);
    }
}

// ---- Compiler timing ---------------------------------------------------------------------------

// The timing tables of every rustc of a cargo build are saved with its
// recording, and `tnw dump` prints them.
TEST_F(RecordRun, ACargoBuildsRecordingKeepsTheTimingOfEachRustc)
{
    std::string cargo = find_tool("cargo");
    if (cargo.empty()) GTEST_SKIP() << "cargo is not installed (PATH, $HOME/.cargo/bin)";
    std::string crate = folder.at("crate");
    ASSERT_NO_FATAL_FAILURE(write_cargo_project(crate));
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    RunOptions cargo_env = {{{"PATH", cargo.substr(0, cargo.rfind('/')) + ":" + path},
                             {"CARGO_HOME", folder.at("cargo-home")},
                             {"CARGO_TARGET_DIR", folder.at("target")},
                             {"CARGO_NET_OFFLINE", "true"},
                             {"CARGO_INCREMENTAL", "0"}},
                            false, ""};
    std::string output = folder.at("cargo.tnw");
    RunResult r = run_program(TNW_PATH, {"record", "-o", output, "--", "cargo", "build", "--offline"},
                              crate, cargo_env);
    SKIP_IF_UNPRIVILEGED(r);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t said = r.err.find("Analysed the compiler timing of ");
    ASSERT_NE(said, std::string::npos) << r.err;
    std::printf("%s\n", r.err.substr(said, r.err.find('\n', said) - said).c_str());

    std::string bytes = read_file(output);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes[4], 11) << "a recording with timing and what its processes used is version 11";
    Capture capture = {};
    ASSERT_EQ(recording_read(text(output), &capture), 0);
    // The library and the program: one table each, of a rustc process.
    EXPECT_GE(capture.timing_count, 2);
    int rustc = 0;
    for_each_process(capture.first_root, [&](Process *p) {
        if (timing_tables_of(&capture, p)) {
            EXPECT_TRUE(process_is_rustc(&capture, p)) << label_of(&capture, p);
            EXPECT_GT(timing_tables_of(&capture, p)->section_count, 0);
            rustc += 1;
        }
    });
    EXPECT_EQ(rustc, capture.timing_count);
    capture_release(&capture);

    RunResult dumped = run_program(TNW_PATH, {"dump", output}, folder.dir);
    ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
    EXPECT_TRUE(contains(dumped.out, "\"rustc_timing\": [")) << dumped.out.substr(0, 200);
    EXPECT_TRUE(contains(dumped.out, "\"query_key_total\": ")) << dumped.out.substr(0, 200);
}

// ---- Signals ---------------------------------------------------------------------------------

// Interrupting or terminating the recorder (here it does not own a terminal,
// so the signal reaches it and not the build) passes the signal on to every
// process of the build: make deletes the target it was half-way through, as
// it would on Ctrl+C, and the recorder exits as make did, with the recording
// saved.
TEST_F(RecordRun, ASignalIsPassedOnSoMakeDeletesItsHalfWrittenTarget)
{
    if (find_tool("make").empty()) GTEST_SKIP() << "make is not installed";
    ASSERT_TRUE(write_file(folder.at("Makefile"),
                           "out.txt:\n"
                           "\t@printf '1\\n2\\n3\\n' > $@; echo $$$$ > half; sleep 60; printf '4\\n5\\n6\\n' >> $@\n"));
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::string output = folder.at("make" + std::to_string(signal_number) + ".tnw");
        unlink(folder.at("half").c_str());
        pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", output, "--", "make"}, folder.dir);
        ASSERT_GT(tnw, 0);
        std::vector<pid_t> recipe = wait_pid_lines(folder.at("half"), 1);
        if (recipe.empty()) {
            kill(tnw, SIGKILL);
            RunResult r = wait_program(tnw, folder.dir);
            SKIP_IF_UNPRIVILEGED(r);
            FAIL() << "the recipe never started: " << r.err;
        }
        ASSERT_EQ(read_file(folder.at("out.txt")), "1\n2\n3\n");
        ASSERT_EQ(kill(tnw, signal_number), 0);
        RunResult r = wait_program(tnw, folder.dir);
        EXPECT_FALSE(exists(folder.at("out.txt"))) << "make did not delete its half-written target";
        EXPECT_TRUE(contains(r.err, "Deleting file 'out.txt'")) << r.err;
        EXPECT_TRUE(contains(r.err, "Stopping the build")) << r.err;
        EXPECT_EQ(r.out, output + "\n");
        EXPECT_TRUE(wait_gone(recipe[0], 5000)) << "the recipe's shell survived";
        Capture c = {};
        EXPECT_EQ(recording_read(text(output), &c), 0);
        // The recorder exits as make did (the shell ran it in its place).
        // make mostly ends by the signal it got; when its children die of
        // the same signal while it reaps them it may stop with 2 instead
        // ("wait: No child processes"), as it does on Ctrl+C in a terminal.
        Process *make = nullptr;
        for_each_build_process(&c, [&](Process *p) {
            if (base_name(str(capture_string(&c, p->last_exec->executable))) == "make" && !make) make = p;
        });
        ASSERT_NE(make, nullptr);
        ASSERT_NE(make->exit_kind, ExitKind_None);
        int expected = make->exit_kind == ExitKind_Signalled ? 128 + (int)make->exit_value : (int)make->exit_value;
        EXPECT_EQ(r.exit_code, expected) << r.err;
        if (!contains(r.err, "wait: No child processes")) {
            EXPECT_EQ(r.exit_code, 128 + signal_number) << r.err;
        }
        capture_release(&c);
        EXPECT_TRUE(run_folders().empty());
    }
}

// A recorder killed outright (SIGKILL, as the out-of-memory killer does)
// leaves its file with everything up to its last flush, a second at most
// before the kill: it opens, says it was cut short, and holds make and the
// jobs that had started.
TEST_F(RecordRun, AKilledRecorderLeavesTheRecordingUpToItsLastFlush)
{
    if (find_tool("make").empty()) GTEST_SKIP() << "make is not installed";
    ASSERT_TRUE(write_file(folder.at("Makefile"), "all: a b c\n"
                                                  "a b c:\n"
                                                  "\t@echo $$$$ >> pids; sleep 60\n"));
    std::string output = folder.at("killed.tnw");
    pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", output, "--", "make", "-j2"}, folder.dir);
    ASSERT_GT(tnw, 0);
    std::vector<pid_t> jobs = wait_pid_lines(folder.at("pids"), 2);
    if (jobs.size() < 2) {
        kill(tnw, SIGKILL);
        RunResult r = wait_program(tnw, folder.dir);
        SKIP_IF_UNPRIVILEGED(r);
        FAIL() << "the jobs never started: " << r.err;
    }
    // A flush comes at least once a second.
    usleep(1500 * 1000);
    ASSERT_EQ(kill(tnw, SIGKILL), 0);
    wait_program(tnw, folder.dir);
    for (pid_t job : jobs) EXPECT_TRUE(wait_gone(job, 5000)) << "job " << job << " survived its recorder";

    Capture c = {};
    ASSERT_EQ(recording_read(text(output), &c), 0);
    EXPECT_EQ(c.cut_short, 1);
    for (pid_t job : jobs) {
        Process *p = find_pid(&c, (U64)job);
        ASSERT_NE(p, nullptr) << "job " << job << " is not in the recording";
        ASSERT_NE(p->parent, nullptr);
        EXPECT_TRUE(contains(str(capture_string(&c, p->parent->last_exec->executable)), "make"));
    }
    capture_release(&c);
    RunResult summary = run_program(TNW_PATH, {"summary", output}, folder.dir);
    EXPECT_EQ(summary.exit_code, 0) << summary.err;
    EXPECT_TRUE(contains(summary.out, "Cut short")) << summary.out;
}

// A build that ignores the signal gets the grace period and is then killed
// whole; a second signal during the grace period kills it at once. Either
// way nothing of it is left and the recording is saved.
TEST_F(RecordRun, ABuildThatIgnoresTheSignalIsKilledAfterTheGraceOrAtASecondSignal)
{
    // The shell and its background child both ignore TERM and INT.
    std::string build = "trap '' TERM INT; sleep 100 & echo $! > pids; echo $$ >> pids; wait; wait";
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "second signal" : "grace period");
        std::string output = folder.at(second ? "second.tnw" : "grace.tnw");
        unlink(folder.at("pids").c_str());
        pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", output, "--", build}, folder.dir);
        ASSERT_GT(tnw, 0);
        std::vector<pid_t> pids = wait_pid_lines(folder.at("pids"), 2);
        if (pids.size() < 2) {
            kill(tnw, SIGKILL);
            RunResult r = wait_program(tnw, folder.dir);
            SKIP_IF_UNPRIVILEGED(r);
            FAIL() << "the build never started: " << r.err;
        }
        ASSERT_EQ(kill(tnw, SIGTERM), 0);
        std::string err_path = program_output_path(folder.dir, tnw, "stderr");
        for (int waited = 0; waited < 20000 && !contains(read_file(err_path), "Stopping the build"); waited += 10) {
            usleep(10 * 1000);
        }
        ASSERT_TRUE(contains(read_file(err_path), "Stopping the build")) << read_file(err_path);
        // The signal was passed on, not turned into a kill: the build runs on.
        for (pid_t pid : pids) EXPECT_FALSE(process_gone(pid)) << pid << " was killed before its grace";
        if (second) {
            ASSERT_EQ(kill(tnw, SIGINT), 0);
        }
        RunResult r = wait_program(tnw, folder.dir);
        for (pid_t pid : pids) EXPECT_TRUE(wait_gone(pid, 5000)) << pid << " survived";
        EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
        // Which of the two ended it.
        EXPECT_EQ(contains(r.err, "Killing the build (signal 2 again)"), second) << r.err;
        EXPECT_EQ(contains(r.err, "still ran 3 s after the signal"), !second) << r.err;
        EXPECT_EQ(r.out, output + "\n");
        Capture c = {};
        ASSERT_EQ(recording_read(text(output), &c), 0);
        for (pid_t pid : pids) {
            Process *p = find_pid(&c, (U64)pid);
            ASSERT_NE(p, nullptr) << pid << " is not in the recording";
            EXPECT_EQ(p->exit_kind, ExitKind_Signalled) << pid;
            EXPECT_EQ(p->exit_value, SIGKILL) << pid;
        }
        capture_release(&c);
    }
}

// ---- Arguments ----------------------------------------------------------------------------------

// Several arguments reach the build exactly as given, through each shell
// installed that the recorder may run them with ($SHELL here, as the test is
// no shell); one argument is a command line of the shell. The recording is
// named after the program, the first argument, not the quoted line.
TEST_F(RecordRun, EveryArgumentReachesTheBuildExactlyAndOneIsAShellLine)
{
    const std::vector<std::string> awkward = {
        "a b", "it's", "\"q\"", "$HOME", "back\\slash\\", "*", "line\nbreak", "", "-n",
        "\xc3\xbc" "ber \xe2\x9c\x93", "%PATH%", "a;b&&c", "CFLAGS=-O0 -Werror=implicit-fallthrough",
    };
    std::string expected;
    for (const std::string &a : awkward) expected += a + std::string(1, '\0');
    int tried = 0;
    for (const char *shell : {"/bin/sh", "/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
        if (access(shell, X_OK) != 0) {
            printf("skipped %s: not installed\n", shell);
            continue;
        }
        SCOPED_TRACE(shell);
        tried += 1;
        std::string project = folder.at("p" + std::to_string(tried));
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        std::vector<std::string> args = {"record", "--", "/bin/sh", "-c", "printf '%s\\0' \"$@\" > \"$0\"",
                                         project + "/args.bin"};
        args.insert(args.end(), awkward.begin(), awkward.end());
        RunOptions options;
        options.env = {{"SHELL", shell}};
        RunResult r = run_program(TNW_PATH, args, project, options);
        SKIP_IF_UNPRIVILEGED(r);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(project + "/args.bin"), expected);
        EXPECT_EQ(r.out, project + "/" + base_name(project) + " sh.tnw\n");

        RunResult line = run_program(TNW_PATH, {"record", "-o", "l.tnw", "--", "echo one > l.txt && echo two >> l.txt"},
                                     project, options);
        EXPECT_EQ(line.exit_code, 0) << line.err;
        EXPECT_EQ(read_file(project + "/l.txt"), "one\ntwo\n");
    }
    EXPECT_GT(tried, 0);
}

// ---- Without the privilege ------------------------------------------------------------------

// Without the privilege, a launched build is still recorded (by the ptrace
// tracer, which says so); insisting on a tracer that needs the privilege
// says why it cannot start, exits with 2 and runs nothing.
TEST_F(RecordRun, WithoutTheTracersPrivilegeALaunchedBuildIsRecordedUnlessAPrivilegedTracerIsInsistedOn)
{
    struct Case {
        const char *tracer; // TNW_TRACER; empty: the program's choice
        bool recorded;
    };
    const Case cases[] = {{"", true}, {"bpf", false}, {"connector", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("TNW_TRACER=") + k.tracer);
        std::string output = folder.at(std::string("build-") + k.tracer + ".tnw");
        std::string marker = folder.at(std::string("ran-") + k.tracer);
        RunOptions options;
        options.drop_capabilities = true;
        if (k.tracer[0]) {
            options.env.push_back({"TNW_TRACER", k.tracer});
        }
        RunResult r = run_program(TNW_PATH, {"record", "-o", output, "touch", marker}, folder.dir, options);
        if (!k.recorded) {
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_TRUE(has_record_error_message(r.err)) << r.err;
            EXPECT_EQ(r.out, "");
            usleep(100 * 1000);
            EXPECT_FALSE(exists(marker)) << "the build ran";
            EXPECT_FALSE(exists(output));
            EXPECT_TRUE(run_folders().empty()) << "the wrappers were left behind";
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("recording the launched build with ptrace"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, output + "\n");
        EXPECT_TRUE(exists(marker));
        Capture c = {};
        ASSERT_EQ(recording_read(text(output), &c), 0);
        Process *touch = nullptr;
        std::function<void(Process *)> look = [&](Process *first) {
            for (Process *p = first; p; p = p->next_sibling) {
                if (p->last_exec && s8_ends_with(capture_string(&c, p->last_exec->executable), s8("/touch"))) {
                    touch = p;
                }
                look(p->first_child);
            }
        };
        look(c.first_root);
        ASSERT_NE(touch, nullptr) << "the build's touch is not in the recording";
        EXPECT_EQ(touch->exit_kind, ExitKind_Exited);
        capture_release(&c);
        EXPECT_TRUE(run_folders().empty()) << "the wrappers were left behind";
    }
}

// ---- Start-up ---------------------------------------------------------------------------------

// Both programs remove what dead runs left in the wrapper base folder when
// they start, whatever they are then asked to do.
TEST_F(RecordRun, ProgramsRemoveDeadRunsFoldersAtStart)
{
    struct Case {
        const char *program;
        std::vector<std::string> args;
    } cases[] = {
        {TARNWICK_PATH, {}},
        {TNW_PATH, {"record"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        // A process id above the kernel's largest never runs.
        std::string dead = folder.base_folder() + "/4194305-0";
        mkdir(folder.base_folder().c_str(), 0700);
        ASSERT_EQ(mkdir(dead.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(dead + "/rustc", "left behind"));
        ASSERT_TRUE(write_file(dead + ".lock", ""));
        RunResult r = run_program(c.program, c.args, folder.dir);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_FALSE(exists(dead));
        EXPECT_FALSE(exists(dead + ".lock"));
    }
}

// ---- tarnwick ---------------------------------------------------------------------------------

TEST_F(RecordRun, TarnwickRecordsItsArgumentsIntoNewFilesNamedAfterFolderAndCommand)
{
    std::string project = folder.at("proj");
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    // Without a window it prints the build's summary, then the saved path.
    auto ends_with = [](const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    RunResult first = run_program(TARNWICK_PATH, {"exit", "5"}, project);
    SKIP_IF_UNPRIVILEGED(first);
    EXPECT_EQ(first.exit_code, 5) << first.err;
    EXPECT_TRUE(ends_with(first.out, "\n" + project + "/proj exit.tnw\n")) << first.out;
    EXPECT_TRUE(contains(first.out, " -c exit 5\n")) << first.out;
    EXPECT_TRUE(contains(first.out, "Failed        1\n  exited 5")) << first.out;
    RunResult second = run_program(TARNWICK_PATH, {"exit", "0"}, project);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(ends_with(second.out, "\n" + project + "/proj exit 2.tnw\n")) << second.out;
    for (const char *name : {"/proj exit.tnw", "/proj exit 2.tnw"}) {
        Capture c = {};
        EXPECT_EQ(recording_read(text(project + name), &c), 0) << name;
        capture_release(&c);
    }

    RunResult idle = run_program(TARNWICK_PATH, {}, project);
    EXPECT_EQ(idle.exit_code, 2);
    EXPECT_TRUE(contains(idle.err, "tarnwick: no window could be opened.\n"))
        << idle.err;
}

} // namespace
