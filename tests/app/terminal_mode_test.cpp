// The terminal mode's state machine driven frame by frame without a window:
// arming, each failure before the build runs, a real build recorded with the
// wrappers first on its PATH, stopping a build with all it started, a real
// cargo build whose rustc processes write their profiles into the run
// folder, and the names recordings are saved under.
#include "app_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "app/game.h"
#include "app/terminal_record.h"
#include "model/capture_session.h"
#include "model/save_open.h"
#include "os/os_wrapper.h"

using namespace app_test;

namespace {

// A stand-in tracer for the steps that only need a recording to start or
// not; the real one is used wherever the recording itself is checked.
int g_fake_starts;
int g_fake_stops;
RecordError g_fake_result;

RecordError fake_start(void)
{
    g_fake_starts += 1;
    return g_fake_result;
}

void fake_stop(void)
{
    g_fake_stops += 1;
}

const Tracer g_fake_tracer = {fake_start, fake_stop, nullptr};

struct TerminalMode : ::testing::Test {
    TempFolder folder;
    GameState *state = nullptr;
    std::vector<std::string> arg_texts;
    std::vector<const char *> args;

    void SetUp() override
    {
        folder.make();
        snoop_queue_init();
        state = game_state_create();
        g_fake_starts = 0;
        g_fake_stops = 0;
        g_fake_result = 0;
    }
    void TearDown() override
    {
        if (state->terminal_state == TerminalState_Running) {
            terminal_mode_stop_build(state);
            drive(true, 5000);
        }
        terminal_wrappers_remove(state);
        snoop_stop();
        game_state_destroy(state);
        snoop_queue_destroy();
        trace_install(nullptr);
        g_program_args = ProgramArgs{};
        folder.remove();
    }

    void arm(std::vector<std::string> given)
    {
        arg_texts = given;
        args.clear();
        for (const std::string &a : arg_texts) args.push_back(a.c_str());
        g_program_args = ProgramArgs{(I64)args.size(), args.data()};
        terminal_mode_arm(state);
    }

    // Frames of about 10 ms until the mode is done: each drains the tracer's
    // queue first when `drain` is set (as the window's frame does), then
    // steps. `running` sees every frame in which the build runs. False when
    // the mode was not done within the time.
    bool drive(bool drain, int timeout_ms, const std::function<void()> &running = nullptr)
    {
        U64 until = os_now_microseconds() + (U64)timeout_ms * 1000;
        while (state->terminal_state != TerminalState_Done && os_now_microseconds() < until) {
            if (drain) {
                recording_drain(&state->capture);
            }
            terminal_mode_step(state);
            if (state->terminal_state == TerminalState_Running) {
                if (running) running();
                usleep(10 * 1000);
            }
        }
        return state->terminal_state == TerminalState_Done;
    }

    // Installs the system's tracer; false when it lacks the privilege here.
    bool real_tracer()
    {
        trace_install(app_system_tracer());
        RecordError error = trace_start();
        trace_stop();
        EXPECT_TRUE(error == 0 || error == 2) << str(record_error_message(error));
        return error == 0;
    }

    std::vector<std::string> run_folders() const
    {
        std::vector<std::string> names;
        for (const std::string &name : list_folder(folder.base_folder())) {
            names.push_back(name);
        }
        return names;
    }
};

#define SKIP_WITHOUT_TRACER()                                                                 \
    if (!real_tracer()) {                                                                     \
        GTEST_SKIP() << "recording needs the tracer's privilege (run as root)";               \
    }

// ---- Arming ---------------------------------------------------------------------------------

TEST_F(TerminalMode, ArgumentsArmTheModeAndWithoutThemItStaysOff)
{
    arm({});
    EXPECT_EQ(state->terminal_state, TerminalState_Off);
    EXPECT_EQ(state->wrapper_arena.first, nullptr);
    trace_install(&g_fake_tracer);
    for (int i = 0; i < 3; i += 1) terminal_mode_step(state);
    EXPECT_EQ(state->terminal_state, TerminalState_Off);
    EXPECT_EQ(g_fake_starts, 0);
    EXPECT_EQ(g_wrapper_dir.count, 0);
    EXPECT_TRUE(run_folders().empty());

    arm({"cargo", "", "build"});
    EXPECT_EQ(state->terminal_state, TerminalState_Start);
    EXPECT_NE(state->wrapper_arena.first, nullptr);
}

// ---- Failures before the build runs -----------------------------------------------------

// Each ends in Done with nothing installed, nothing recording and the
// command never run.
TEST_F(TerminalMode, FailuresBeforeTheBuildRemoveTheWrappersAndNeverRunIt)
{
    std::string marker = folder.at("ran");
    std::string command = "touch '" + marker + "'";

    // No private base folder: a file stands where each candidate would be.
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", folder.at("blocked"));
        ScopedEnv temp("TMPDIR", folder.at("blocked"));
        ScopedEnv cache("XDG_CACHE_HOME", folder.at("blocked"));
        ASSERT_EQ(mkdir(folder.at("blocked").c_str(), 0700), 0);
        ASSERT_TRUE(write_file(folder.at("blocked/tnw"), "not a folder"));
        ASSERT_TRUE(write_file(folder.at("blocked/tnw-" + std::to_string(geteuid())), "not a folder"));
        trace_install(&g_fake_tracer);
        arm({command});
        terminal_mode_step(state);
        EXPECT_EQ(state->terminal_state, TerminalState_Done);
        EXPECT_EQ(state->terminal_outcome, TerminalOutcome_NoWrappers);
        EXPECT_EQ(g_fake_starts, 0) << "no recording without wrappers";
    }
    EXPECT_EQ(g_wrapper_dir.count, 0);
    EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
    EXPECT_EQ(state->wrapper_arena.first, nullptr);

    // The tracer refuses to start (no privilege).
    g_fake_result = 2;
    state->terminal_state = TerminalState_Off;
    arm({command});
    terminal_mode_step(state);
    EXPECT_EQ(state->terminal_state, TerminalState_Done);
    EXPECT_EQ(state->terminal_outcome, TerminalOutcome_RecordError);
    EXPECT_EQ(state->record_error, 2);
    EXPECT_EQ(g_fake_starts, 1);
    EXPECT_FALSE(g_recording);
    EXPECT_EQ(g_wrapper_dir.count, 0);
    EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
    EXPECT_TRUE(run_folders().empty()) << "the run folder and its lock are removed";
    // Done stays done.
    terminal_mode_step(state);
    EXPECT_EQ(g_fake_starts, 1);
    usleep(100 * 1000);
    EXPECT_FALSE(exists(marker)) << "the command ran";
}

// A shell that cannot be run: tried in a stand-in program, whose parent (this
// test) is no shell, so $SHELL is what runs the build.
TEST_F(TerminalMode, ALaunchFailureStopsTheRecordingAndRemovesTheWrappers)
{
    std::string marker = folder.at("ran");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("SHELL", "/nonexistent/tnw-shell", 1);
        trace_install(&g_fake_tracer);
        arm({"touch", marker});
        terminal_mode_step(state);
        int failures = 0;
        failures |= state->terminal_state != TerminalState_Done ? 1 : 0;
        failures |= state->terminal_outcome != TerminalOutcome_NoLaunch ? 2 : 0;
        failures |= g_recording || g_fake_starts != 1 || g_fake_stops < 1 ? 4 : 0;
        failures |= g_wrapper_dir.count != 0 || !run_folders().empty() ? 8 : 0;
        failures |= state->build_process.process.pid != 0 ? 16 : 0;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): state 1, outcome 2, recording 4, "
                                         "wrappers 8, process 16";
    EXPECT_FALSE(exists(marker));
}

// ---- A build recorded ---------------------------------------------------------------------

// With and without the frame's drain: the end step keeps what the tracer
// received before it stops, so even a mode driven alone has the whole build.
TEST_F(TerminalMode, BuildRunsWithTheWrappersFirstAndTheRecordingStopsWhenItEnds)
{
    SKIP_WITHOUT_TRACER();
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    for (bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "drained every frame" : "never drained by a frame");
        state->terminal_state = TerminalState_Off;
        // One argument: a line of the shell's own syntax.
        arm({"echo \"$PATH\" > path.txt; echo \"$RUSTC_WRAPPER\" > wrapper.txt; "
             "echo \"$TNW_WRAPPER_ORIGINAL_PATH\" > original.txt; sleep 0.2; exit 4"});
        U64 shell_pid = 0;
        std::string run_folder;
        bool recorded_while_running = true;
        ASSERT_TRUE(drive(drain, 20000, [&] {
            shell_pid = (U64)state->build_process.process.pid;
            run_folder = str(g_wrapper_dir);
            recorded_while_running &= g_recording;
        }));
        EXPECT_EQ(state->terminal_outcome, TerminalOutcome_BuildEnded);
        EXPECT_EQ(state->build_exit_code, 4u);
        EXPECT_TRUE(recorded_while_running);
        EXPECT_FALSE(g_recording);
        EXPECT_EQ(state->build_process.process.pid, 0);
        EXPECT_EQ(state->build_process.job.id, 0);
        ASSERT_NE(shell_pid, 0u);

        // The build's environment.
        ASSERT_FALSE(run_folder.empty());
        EXPECT_EQ(read_file(folder.at("path.txt")), run_folder + ":" + old_path + "\n");
        EXPECT_EQ(read_file(folder.at("wrapper.txt")), run_folder + "/rustc-wrapper\n");
        EXPECT_EQ(read_file(folder.at("original.txt")), old_path + "\n");
        EXPECT_EQ(run_folder.rfind(folder.base_folder() + "/", 0), 0u) << run_folder;

        // The wrappers stay until the next start or the program's end.
        EXPECT_EQ(str(g_wrapper_dir), run_folder);
        EXPECT_TRUE(exists(run_folder + "/rustc"));

        // The recording: the launched shell with its exit and its child.
        Capture *c = &state->capture;
        Process *shell = find_pid(c, shell_pid);
        ASSERT_NE(shell, nullptr) << "the shell " << shell_pid << " is not in the recording";
        SCOPED_TRACE(describe(c, shell));
        EXPECT_EQ(shell->exit_kind, ExitKind_Exited);
        EXPECT_EQ(shell->exit_value, 4);
        bool saw_sleep = false;
        for (Process *p = shell->first_child; p; p = p->next_sibling) {
            saw_sleep |= label_of(c, p) == "sleep" && p->exit_kind == ExitKind_Exited;
        }
        EXPECT_TRUE(saw_sleep);
        // Polled once a second: the recording ends within about a second of
        // the build, and after it.
        EXPECT_GE(c->end_time, shell->end_time);
        EXPECT_LT(c->end_time - shell->end_time, 1500 * 1000000ll);
    }
    // The second start replaced the first run's folder.
    EXPECT_EQ(run_folders().size(), 2u) << "one run folder and its lock";
    terminal_wrappers_remove(state);
    EXPECT_TRUE(run_folders().empty());
}

// Stopping kills everything the build started, down to the grandchildren of
// its children, and their ends are still recorded.
TEST_F(TerminalMode, StopBuildKillsEverythingItStartedAndTheRecordingSeesThemEnd)
{
    SKIP_WITHOUT_TRACER();
    // Besides children and grandchildren: one that leaves for a session of
    // its own, and one orphaned at once (its parent subshell exits).
    ASSERT_TRUE(write_file(folder.at("inner.sh"),
                           "sleep 100 & echo $! > inner.pid\n"
                           "setsid sh -c 'echo $$ > session.pid; exec sleep 100' &\n"
                           "(sleep 100 & echo $! > orphan.pid)\n"
                           "sh -c 'sleep 100 & echo $! > deepest.pid; wait'\n"));
    ASSERT_TRUE(write_file(folder.at("outer.sh"),
                           "sleep 100 & echo $! > outer.pid\n"
                           "sh inner.sh\n"
                           "exit 0\n"));
    arm({"sh", "outer.sh"});
    std::vector<std::string> files = {"outer.pid", "inner.pid", "session.pid", "orphan.pid",
                                      "deepest.pid"};
    std::vector<pid_t> pids;
    bool stopped = false;
    U64 stop_time = 0;
    ASSERT_TRUE(drive(true, 20000, [&] {
        if (stopped) return;
        pids.clear();
        for (const std::string &name : files) {
            std::string bytes = read_file(folder.at(name));
            if (bytes.empty() || bytes.back() != '\n') return;
            pids.push_back((pid_t)atoi(bytes.c_str()));
        }
        for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid << " should be running";
        stop_time = os_now_microseconds();
        terminal_mode_stop_build(state);
        stopped = true;
    }));
    ASSERT_TRUE(stopped) << "the build never started all its processes";
    EXPECT_LT(os_now_microseconds() - stop_time, 900000u) << "the end is polled soon after the stop";
    EXPECT_EQ(state->terminal_outcome, TerminalOutcome_BuildEnded);
    EXPECT_EQ(state->build_exit_code, 128u + SIGKILL);
    EXPECT_FALSE(g_recording);
    Capture *c = &state->capture;
    for (pid_t pid : pids) {
        bool gone = false;
        for (int i = 0; i < 500 && !gone; i += 1) {
            gone = process_gone(pid);
            if (!gone) usleep(10 * 1000);
        }
        EXPECT_TRUE(gone) << pid << " survived the stop";
        Process *p = find_pid(c, (U64)pid);
        ASSERT_NE(p, nullptr) << pid << " is not in the recording";
        EXPECT_EQ(p->exit_kind, ExitKind_Signalled) << pid;
        EXPECT_EQ(p->exit_value, SIGKILL) << pid;
    }
    // Nothing left to stop.
    terminal_mode_stop_build(state);
    EXPECT_EQ(state->terminal_state, TerminalState_Done);
}

// ---- A real cargo build -----------------------------------------------------------------

TEST_F(TerminalMode, CargoBuildsRustcProcessesLabelledByCrateWithProfilesInTheRunFolder)
{
    std::string cargo = find_tool("cargo");
    if (cargo.empty()) GTEST_SKIP() << "cargo is not installed (PATH, $HOME/.cargo/bin)";
    SKIP_WITHOUT_TRACER();
    ASSERT_NO_FATAL_FAILURE(write_cargo_project(folder.at("crate")));
    ASSERT_EQ(chdir(folder.at("crate").c_str()), 0);
    std::string tools = cargo.substr(0, cargo.rfind('/'));
    ScopedEnv path("PATH", tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    ScopedEnv home("CARGO_HOME", folder.at("cargo-home"));
    ScopedEnv target("CARGO_TARGET_DIR", folder.at("target"));
    ScopedEnv offline("CARGO_NET_OFFLINE", "true");
    ScopedEnv no_incremental("CARGO_INCREMENTAL", "0");

    arm({"cargo", "build", "--offline"});
    ASSERT_TRUE(drive(true, 300000));
    ASSERT_EQ(state->terminal_outcome, TerminalOutcome_BuildEnded);
    EXPECT_EQ(state->build_exit_code, 0u);
    std::string run_folder = str(g_wrapper_dir);
    ASSERT_FALSE(run_folder.empty());

    // The crate's compilations: the library and the program.
    Capture *c = &state->capture;
    std::vector<Process *> crates;
    for_each_process(c->first_root, [&](Process *p) {
        if (label_of(c, p) == "tnwdemo crate") crates.push_back(p);
    });
    ASSERT_EQ(crates.size(), 2u) << "expected the library and the program";
    for (Process *p : crates) {
        SCOPED_TRACE("rustc " + std::to_string(p->pid));
        EXPECT_EQ(p->exit_kind, ExitKind_Exited);
        EXPECT_EQ(p->exit_value, 0);
        // Started as the wrapper, which then became the real compiler (the
        // wrapper's own exec may be recorded under its successor's name when
        // the tracer reads it late; its profile folder shows it ran).
        std::vector<std::string> programs = programs_of(c, p);
        ASSERT_GE(programs.size(), 2u);
        EXPECT_EQ(base_name(programs.back()), "rustc");
        EXPECT_NE(programs.back().rfind(run_folder, 0), 0u) << "the wrapper ran itself again";
        std::string profiles = run_folder + "/pid-" + std::to_string(p->pid);
        int found = 0;
        for (const std::string &name : list_folder(profiles)) {
            found += name.size() > 12 && name.compare(name.size() - 12, 12, ".mm_profdata") == 0;
        }
        EXPECT_EQ(found, 1) << "in " << profiles;
    }
    ASSERT_EQ(chdir(folder.dir.c_str()), 0);
}

// ---- Saved names ------------------------------------------------------------------------------

TEST(RecordingNames, FolderAndProgramNameTheFile)
{
    struct Case {
        const char *folder;
        const char *command;
        const char *expected;
    } cases[] = {
        {"/home/me/project", "make", "project make.tnw"},
        {"/home/me/project", "make -j8 all", "project make.tnw"},
        {"/home/me/project", "/usr/bin/cargo build", "project cargo.tnw"},
        {"/home/me/project", "./build.sh --fast", "project build.sh.tnw"},
        // Shell syntax given as one argument: its first word.
        {"/home/me/project", "make clean && make", "project make.tnw"},
        {"/home/me/project", "  \tninja", "project ninja.tnw"},
        {"/", "make", "untitled make.tnw"},
        {"/home/me/project", "", "project.tnw"},
        {"/home/me/project", "   ", "project.tnw"},
        {"/", "", "untitled.tnw"},
        {"relative", "ninja", "relative ninja.tnw"},
    };
    Arena arena = {};
    arena_setup(&arena);
    for (const Case &c : cases) {
        S8 name = recording_default_name(&arena, s8_from_cstr(c.folder, (I64)strlen(c.folder)),
                                         s8_from_cstr(c.command, (I64)strlen(c.command)));
        EXPECT_EQ(str(name), c.expected) << c.folder << " + " << c.command;
    }
    arena_release(&arena);
}

TEST_F(TerminalMode, SavingUnderTheDefaultNameNeverReplacesAFile)
{
    Arena arena = {};
    arena_setup(&arena);
    Capture *c = &state->capture;
    // Taken names: a file, a folder and a dangling link.
    ASSERT_TRUE(write_file(folder.at("p make.tnw"), "keep me"));
    ASSERT_EQ(mkdir(folder.at("p make 2.tnw").c_str(), 0755), 0);
    ASSERT_EQ(symlink(folder.at("nowhere").c_str(), folder.at("p make 3.tnw").c_str()), 0);

    S8 saved = recording_write_new(&arena, c, text(folder.dir), s8("p make.tnw"));
    EXPECT_EQ(str(saved), folder.at("p make 4.tnw"));
    S8 again = recording_write_new(&arena, c, text(folder.dir + "/"), s8("p make.tnw"));
    EXPECT_EQ(str(again), folder.at("p make 5.tnw"));
    EXPECT_EQ(read_file(folder.at("p make.tnw")), "keep me");
    EXPECT_FALSE(exists(folder.at("nowhere")));
    Capture back = {};
    EXPECT_EQ(recording_read(saved, &back), 0);
    capture_release(&back);

    // A folder that cannot be written to leaves nothing behind.
    S8 failed = recording_write_new(&arena, c, text(folder.at("missing")), s8("p make.tnw"));
    EXPECT_EQ(failed.count, 0);
    arena_release(&arena);
}

} // namespace
