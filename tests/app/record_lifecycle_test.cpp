// `tnw record` as users run it from their terminals and scripts, with each
// tracer that records a launched build (BPF, and ptrace, which needs no
// privilege): stopping it kills the whole build wherever its processes moved
// (ninja's jobs in process groups of their own, setsid's new sessions), and
// leaves nothing stopped for a tracer; Ctrl+Z suspends the build and fg
// resumes it, closed standard streams are refused, arguments are always a
// build command, recordings nest with BPF (ptrace refuses clearly), programs
// that trace end and are named under ptrace, and the recording ends as soon
// as the build does.
#include "app_fixture.h"
#include "run_program.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "model/save_open.h"
#include "os/pseudo_terminal.h"
#include "os/os.h"
#include "snoop/snoop.h"

using namespace app_test;

namespace {

// The /proc state letter of a process ("R", "S", "t" for a trace stop, ...);
// empty when it is gone.
std::string process_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat.substr(close_paren + 2, 1)
                                                                             : std::string();
}

// Processes other than this one whose working folder is `dir` or below it.
std::vector<pid_t> processes_in(const std::string &dir)
{
    std::vector<pid_t> found;
    for (const std::string &name : list_folder("/proc")) {
        pid_t pid = (pid_t)atoi(name.c_str());
        if (pid <= 0 || pid == getpid()) continue;
        char cwd[PATH_MAX] = {};
        ssize_t n = readlink(("/proc/" + name + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
        std::string path(cwd, n > 0 ? (size_t)n : 0);
        if (n > 0 && (path == dir || path.rfind(dir + "/", 0) == 0) && !process_gone(pid)) found.push_back(pid);
    }
    return found;
}

struct TracerChoice {
    const char *name;
    const char *tracer; // TNW_TRACER
};

const TracerChoice g_tracers[] = {{"Bpf", "bpf"}, {"Ptrace", "ptrace"}};

struct Lifecycle : ::testing::TestWithParam<TracerChoice> {
    TempFolder folder;
    ScopedEnv *tracer = nullptr; // the spawned recorders inherit it
    void SetUp() override
    {
        folder.make();
        tracer = new ScopedEnv("TNW_TRACER", GetParam().tracer);
    }
    void TearDown() override
    {
        delete tracer;
        folder.remove();
    }
    bool ptrace() const { return std::string(GetParam().tracer) == "ptrace"; }
};

#define SKIP_IF_UNPRIVILEGED(r)                                                               \
    if ((r).exit_code == 2 && has_record_error_message((r).err)) {                            \
        GTEST_SKIP() << "recording needs the tracer's privilege (run as root): " << (r).err;  \
    }

// ---- Stopping the whole build ---------------------------------------------------------------

// ninja runs every job in a process group of its own, and the third job
// leaves for a new session and is orphaned at once; none of them may outlive
// the recorder, whichever signal ends it. The signals it can catch are passed
// on to the build, and the recording is saved.
TEST_P(Lifecycle, EverySignalThatEndsTheRecorderKillsNinjasJobsAndDetachedSessions)
{
    if (find_tool("ninja").empty() || find_tool("setsid").empty()) {
        GTEST_SKIP() << "needs ninja and setsid";
    }
    ASSERT_TRUE(write_file(folder.at("build.ninja"),
                           "rule slow\n"
                           "  command = echo $$$$ >> pids; sleep 41; touch $out\n"
                           "rule detach\n"
                           "  command = setsid sh -c 'echo $$$$ >> pids; exec sleep 42' & touch $out\n"
                           "build a: slow\n"
                           "build b: slow\n"
                           "build c: detach\n"));
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        unlink(folder.at("pids").c_str());
        std::string output = folder.at("ninja" + std::to_string(signal_number) + ".tnw");
        pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", output, "--", "ninja -j3 a b c"},
                                  folder.dir);
        ASSERT_GT(tnw, 0);
        std::vector<pid_t> jobs = wait_pid_lines(folder.at("pids"), 3, 20000);
        if (jobs.size() < 3) {
            kill(tnw, SIGKILL);
            RunResult r = wait_program(tnw, folder.dir);
            SKIP_IF_UNPRIVILEGED(r);
            FAIL() << "the build never started its three jobs: " << r.err;
        }
        for (pid_t job : jobs) ASSERT_FALSE(process_gone(job)) << job << " should be running";
        ASSERT_EQ(kill(tnw, signal_number), 0);
        RunResult r = wait_program(tnw, folder.dir);
        for (pid_t job : jobs) {
            EXPECT_TRUE(wait_gone(job, 5000)) << "job " << job << " survived";
        }
        if (signal_number == SIGKILL) {
            // Nothing could be saved at the end; what was written as the
            // recording grew is there.
            Capture c = {};
            EXPECT_EQ(recording_read(text(output), &c), 0);
            EXPECT_EQ(c.cut_short, 1);
            capture_release(&c);
            continue;
        }
        // The signal was passed on: ninja stopped its jobs and ended with
        // its own failure, which the recorder passes on.
        EXPECT_GT(r.exit_code, 0) << r.err;
        // After ninja's own word about the interruption, the saved path.
        EXPECT_TRUE(r.out.size() > output.size() &&
                    r.out.compare(r.out.size() - output.size() - 1, std::string::npos, output + "\n") == 0)
            << r.out;
        Capture c = {};
        ASSERT_EQ(recording_read(text(output), &c), 0);
        for (pid_t job : jobs) {
            Process *p = find_pid(&c, (U64)job);
            ASSERT_NE(p, nullptr) << job << " is not in the recording";
            // The recording ends with ninja: a job whose end came later (one
            // a shell put in the background ignores SIGINT, and is killed
            // with the recorder) has none recorded, but none ended otherwise.
            EXPECT_TRUE(p->exit_kind == ExitKind_None || p->exit_kind == ExitKind_Signalled)
                << job << " ended as " << (int)p->exit_kind;
        }
        capture_release(&c);
    }
}

// ---- Job control ------------------------------------------------------------------------------

// In a terminal with a job-control shell: Ctrl+Z while the build runs stops
// the build and gives the shell back its prompt (the recorder stops too, as
// "Stopped"); fg continues both, and the build finishes and is saved.
TEST_P(Lifecycle, CtrlZSuspendsTheBuildAndFgResumesIt)
{
    if (!PseudoTerminal::available() || find_tool("bash").empty()) {
        GTEST_SKIP() << "needs script (util-linux) and bash for a terminal with job control";
    }
    std::string build = "echo $$ > build.pid; for i in 1 2 3 4 5 6 7 8; do echo $i >> ticks; sleep 0.25; done";
    ASSERT_TRUE(write_file(folder.at("session.sh"),
                           "set -m\n"
                           "'" TNW_PATH "' record -o j.tnw -- '" + build + "' > rec.out 2> rec.err\n"
                           "echo $? > stopped\n"
                           "n1=$(wc -l < ticks); sleep 1; n2=$(wc -l < ticks); echo \"$n1 $n2\" > frozen\n"
                           "fg > /dev/null\n"
                           "echo $? > after\n"));
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.start("bash session.sh", {}, "/dev/null"));
    // Ctrl+Z, typed once the build is under way.
    std::vector<pid_t> ticks = wait_pid_lines(folder.at("ticks"), 2, 20000);
    bool started = ticks.size() >= 2;
    if (started) {
        EXPECT_TRUE(terminal.type("\x1a"));
    }
    int status = 0;
    bool ended = terminal.wait_end(30000, &status);
    if (!ended) {
        // The build's loop, by its pid (its sleeps end by themselves).
        pid_t loop = (pid_t)atoi(read_file(folder.at("build.pid")).c_str());
        if (loop > 0) kill(loop, SIGKILL);
    }
    if (!started) {
        std::string err = read_file(folder.at("rec.err"));
        if (has_record_error_message(err)) GTEST_SKIP() << "recording needs the tracer's privilege";
        FAIL() << "the build never ran: " << err;
    }
    ASSERT_TRUE(ended) << "the session hung: the recorder did not give the shell its prompt back";
    // A stopped job's status: 128 + SIGTSTP.
    EXPECT_EQ(read_file(folder.at("stopped")), std::to_string(128 + SIGTSTP) + "\n");
    std::string frozen = read_file(folder.at("frozen"));
    ASSERT_FALSE(frozen.empty());
    std::string n1 = frozen.substr(0, frozen.find(' '));
    EXPECT_EQ(frozen, n1 + " " + n1 + "\n") << "the build went on while suspended";
    EXPECT_NE(n1, "8") << "the build had finished before Ctrl+Z";
    EXPECT_EQ(read_file(folder.at("after")), "0\n") << read_file(folder.at("rec.err"));
    EXPECT_EQ(wait_pid_lines(folder.at("ticks"), 8, 0).size(), 8u) << "the build did not finish";
    Capture c = {};
    EXPECT_EQ(recording_read(text(folder.at("j.tnw")), &c), 0);
    capture_release(&c);
}

// ---- Standard streams -----------------------------------------------------------------------

// A closed standard stream fails the launch with its number; with all three
// open, the build gets them and nothing else of the recorder's (its lock
// file, tracer and sockets are all closed on exec).
TEST_P(Lifecycle, ClosedStandardStreamsAreRefusedAndTheBuildGetsOnlyItsOwn)
{
    struct Case {
        const char *redirection;
        const char *message; // empty: the build runs
    } cases[] = {
        {"<&-", "os_shell_command_launch: standard handle 0 is unavailable"},
        {">&-", "os_shell_command_launch: standard handle 1 is unavailable"},
        {"<&- >&-", "os_shell_command_launch: standard handle 0 is unavailable"},
        {"", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.redirection);
        unlink(folder.at("pid").c_str());
        // The build becomes a sleep that keeps exactly what it inherited,
        // and is looked at from outside.
        std::string line = std::string("'") + TNW_PATH +
                           "' record -o s.tnw -- 'echo $$ > pid; exec sleep 60' " + k.redirection +
                           " 2> err";
        pid_t shell = spawn_program("/bin/sh", {"-c", line}, folder.dir);
        std::vector<pid_t> build = wait_pid_lines(folder.at("pid"), 1, k.message[0] ? 1000 : 20000);
        std::vector<std::string> fds;
        if (!build.empty()) {
            // Once the shell has become the sleep: before, it may still hold
            // the descriptor it wrote the pid file through.
            std::string proc = "/proc/" + std::to_string(build[0]);
            for (int waited = 0; waited < 5000; waited += 10) {
                char exe[PATH_MAX] = {};
                ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1);
                if (n > 0 && base_name(std::string(exe, (size_t)n)) == "sleep") break;
                usleep(10 * 1000);
            }
            // The kernel names the new program before it closes the
            // descriptors marked close-on-exec: a descriptor the build
            // really inherited is still there seconds later.
            for (int waited = 0; waited < 5000; waited += 10) {
                fds = list_folder(proc + "/fd");
                std::sort(fds.begin(), fds.end());
                if (fds == std::vector<std::string>{"0", "1", "2"}) break;
                usleep(10 * 1000);
            }
            // Looked at: the build can end (however long a loaded machine took).
            kill(build[0], SIGTERM);
        }
        RunResult r = wait_program(shell, folder.dir);
        std::string err = read_file(folder.at("err"));
        SKIP_IF_UNPRIVILEGED((RunResult{r.exit_code, "", err}));
        if (k.message[0]) {
            EXPECT_EQ(r.exit_code, 2) << err;
            EXPECT_TRUE(contains(err, k.message)) << err;
            EXPECT_TRUE(contains(err, "could not launch terminal command")) << err;
            EXPECT_TRUE(build.empty()) << "the build ran";
        } else {
            EXPECT_EQ(r.exit_code, 128 + SIGTERM) << err; // the build's own status
            EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
        }
    }
}

// ---- Arguments --------------------------------------------------------------------------------

// A command that mentions a recording is still a command: tnw record always
// records, and tarnwick opens its argument only when it names a recording
// file that exists (here without a display, so it records headless).
TEST_P(Lifecycle, ArgumentsEndingInTnwAreRunUnlessTheyNameARecording)
{
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *ran; // the file the build makes
    } cases[] = {
        {TNW_PATH, {"record", "-o", "y.tnw", "--", "touch ran1 closed.tnw"}, "ran1"},
        {TNW_PATH, {"record", "-o", "y.tnw", "touch ran2 x.tnw"}, "ran2"},
        {TARNWICK_PATH, {"touch ran3 missing.tnw"}, "ran3"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args.back());
        RunResult r = run_program(k.program, k.args, folder.dir);
        SKIP_IF_UNPRIVILEGED(r);
        EXPECT_TRUE(exists(folder.at(k.ran))) << "not run: " << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // A folder named like a recording is no recording either.
    mkdir(folder.at("dir.tnw").c_str(), 0755);
    RunResult r = run_program(TARNWICK_PATH, {"dir.tnw"}, folder.dir);
    EXPECT_TRUE(contains(r.err, "Launching program")) << r.err;
}

// ---- Nesting ----------------------------------------------------------------------------------

// A recording of a build that records a rustc: the inner recording's wrapper
// runs the real compiler, which writes its profile into the inner run folder.
// Under ptrace the inner recorder cannot trace its build: it says so and
// does not run it, and the outer recording is saved.
TEST_P(Lifecycle, ARecordingInsideARecordingRunsTheRealCompiler)
{
    if (ptrace()) {
        // The sanitizers' leak checker cannot trace either, and would exit
        // with its own code; the recorder's refusal is what is looked at.
        std::string inner = std::string("ASAN_OPTIONS=detect_leaks=0 '") + TNW_PATH +
                            "' record -o inner.tnw -- 'touch ran'";
        RunResult r = run_program(TNW_PATH, {"record", "-o", "outer.tnw", "--", inner}, folder.dir);
        EXPECT_EQ(r.exit_code, 2) << r.err; // the inner recorder's, passed on as the build's
        EXPECT_TRUE(contains(r.err, "Couldn't trace the build, so it was not run: Operation not permitted\n"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "Processes of the build tried to trace, which fails while it is recorded "
                                    "without privileges: tnw-keeper (pid "))
            << r.err;
        EXPECT_FALSE(exists(folder.at("ran"))) << "the inner build ran untraced";
        EXPECT_FALSE(exists(folder.at("inner.tnw")));
        Capture c = {};
        EXPECT_EQ(recording_read(text(folder.at("outer.tnw")), &c), 0);
        capture_release(&c);
        return;
    }
    std::string rustc = find_tool("rustc");
    if (rustc.empty()) GTEST_SKIP() << "rustc is not installed";
    std::string folder_of_rustc = rustc.substr(0, rustc.rfind('/'));
    ScopedEnv path("PATH", folder_of_rustc + ":" + (getenv("PATH") ? getenv("PATH") : ""));
    ASSERT_TRUE(write_file(folder.at("lib.rs"), "pub fn f() -> u32 { 7 }\n"));
    std::string inner = std::string("'") + TNW_PATH +
                        "' record -o inner.tnw -- 'rustc --crate-type lib lib.rs && rustc --version'";
    RunResult r = run_program(TNW_PATH, {"record", "-o", "outer.tnw", "--", inner}, folder.dir);
    SKIP_IF_UNPRIVILEGED(r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "compiler wrapper")) << r.err;
    EXPECT_TRUE(exists(folder.at("liblib.rlib"))) << r.err;
    for (const char *name : {"outer.tnw", "inner.tnw"}) {
        Capture c = {};
        EXPECT_EQ(recording_read(text(folder.at(name)), &c), 0) << name;
        capture_release(&c);
    }
}

// ---- The recorder killed ----------------------------------------------------------------------

// SIGKILL gives the recorder no chance to stop anything: its keeper sees it
// gone and ends the build, also processes that were stopped for the tracer
// (busy opening files), stopped for job control, or in a session of their
// own. Nothing of the build is left, and nothing waits in a trace stop.
TEST_P(Lifecycle, KillingTheRecorderLeavesNoProcessOfTheBuild)
{
    if (find_tool("setsid").empty()) GTEST_SKIP() << "needs setsid";
    ASSERT_TRUE(write_file(folder.at("in"), std::string(4096, 'x')));
    std::string build = "/bin/sleep 41 & echo $! >> pids; "
                        "(while :; do cat in > out; done) & echo $! >> pids; "
                        "/bin/sleep 42 & p=$!; kill -STOP $p; echo $p >> pids; "
                        "setsid sh -c 'exec /bin/sleep 43' & echo $! >> pids; "
                        "echo $$ >> pids; wait";
    pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", "k.tnw", "--", build}, folder.dir);
    ASSERT_GT(tnw, 0);
    std::vector<pid_t> pids = wait_pid_lines(folder.at("pids"), 5, 20000);
    if (pids.size() < 5) {
        kill(tnw, SIGKILL);
        RunResult r = wait_program(tnw, folder.dir);
        SKIP_IF_UNPRIVILEGED(r);
        FAIL() << "the build never started its jobs: " << r.err;
    }
    // The file loop has run a while: its processes are in and out of the tracer's stops.
    for (int waited = 0; waited < 20000 && read_file(folder.at("out")).empty(); waited += 20) usleep(20 * 1000);
    for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid << " should be running";
    ASSERT_EQ(kill(tnw, SIGKILL), 0);
    RunResult r = wait_program(tnw, folder.dir);
    EXPECT_EQ(r.exit_code, -1);
    for (pid_t pid : pids) {
        EXPECT_TRUE(wait_gone(pid, 10000)) << pid << " survived in state " << process_state(pid);
    }
    // Every process of the build works in the test's folder (the keeper
    // leaves it): none of them is left either.
    std::vector<pid_t> left;
    for (int waited = 0; waited <= 10000; waited += 20) {
        left = processes_in(folder.dir);
        if (left.empty()) break;
        usleep(20 * 1000);
    }
    for (pid_t pid : left) {
        ADD_FAILURE() << "process " << pid << " of the build survived in state " << process_state(pid) << ": "
                      << read_file("/proc/" + std::to_string(pid) + "/cmdline");
    }
    // What was recorded up to the kill is in the file, which says it was
    // cut short.
    Capture c = {};
    ASSERT_EQ(recording_read(text(folder.at("k.tnw")), &c), 0) << r.err;
    EXPECT_EQ(c.cut_short, 1);
    capture_release(&c);
}

// ---- Programs that trace ----------------------------------------------------------------------

// A debugger, strace and a sanitizer's leak checker trace processes of their
// own. Under BPF they work as ever. Under ptrace they cannot (the build is
// traced already): each fails in its own way, the build still ends, and the
// recorder names the program in one line when it ends.
TEST_P(Lifecycle, ProgramsThatTraceEndAndAreNamedUnderPtrace)
{
    struct Case {
        const char *name; // as the recorder names it
        std::string command;
    };
    std::vector<Case> cases;
    if (!find_tool("gdb").empty()) cases.push_back({"gdb", "gdb -nx -batch -ex run --args /bin/true"});
    if (!find_tool("strace").empty()) cases.push_back({"strace", "strace -f -o /dev/null true"});
    ASSERT_TRUE(write_file(folder.at("leaky.c"), "#include <stdlib.h>\n"
                                                 "void *volatile kept;\n"
                                                 "int main(void) { kept = malloc(64); kept = 0; return 0; }\n"));
    RunResult built = run_program("/bin/sh", {"-c", "cc -fsanitize=address -g -o leaky leaky.c"}, folder.dir);
    if (built.exit_code == 0) cases.push_back({"leaky", "ASAN_OPTIONS=detect_leaks=1 ./leaky"});
    if (cases.empty()) GTEST_SKIP() << "needs gdb, strace or a compiler with AddressSanitizer";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string build = k.command + " > tool.out 2>&1; echo $? > tool.status";
        pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", "t.tnw", "--", build}, folder.dir);
        ASSERT_GT(tnw, 0);
        int status = 0;
        bool ended = program_exited_within(tnw, 180000, &status);
        if (!ended) {
            kill(tnw, SIGKILL); // its keeper then ends the build
            status = 0;
            while (waitpid(tnw, &status, 0) < 0 && errno == EINTR) {
            }
        }
        RunResult r = exited_program_result(tnw, folder.dir, status);
        ASSERT_TRUE(ended) << "the build hung: " << read_file(folder.at("tool.out"));
        SKIP_IF_UNPRIVILEGED(r);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string tool = read_file(folder.at("tool.out"));
        std::string tool_status = read_file(folder.at("tool.status"));
        size_t line = r.err.find("Processes of the build tried to trace");
        if (!ptrace()) {
            EXPECT_EQ(line, std::string::npos) << r.err;
            if (std::string(k.name) != "leaky") {
                EXPECT_EQ(tool_status, "0\n") << tool;
            } else {
                EXPECT_TRUE(contains(tool, "ERROR: LeakSanitizer: detected memory leaks")) << tool;
            }
            continue;
        }
        ASSERT_NE(line, std::string::npos) << r.err;
        std::string said = r.err.substr(line, r.err.find('\n', line) - line);
        EXPECT_TRUE(contains(said, std::string(": ") + k.name + " (pid ")) << said;
        EXPECT_NE(tool_status, "0\n") << "tracing worked under ptrace: " << tool;
        Capture c = {};
        EXPECT_EQ(recording_read(text(folder.at("t.tnw")), &c), 0);
        capture_release(&c);
    }
}

// ---- Speed ------------------------------------------------------------------------------------

// The recording ends as soon as the build does, with the build's last exit in
// it: from the build's end to the recorder's own end there is no polling
// interval, only the tracer's last events and the save. The build writes
// the time it ends, so the recorder's start-up (slow on a busy machine with
// sanitizers) is not measured.
TEST_P(Lifecycle, TheRecordingEndsAsSoonAsTheBuildDoesWithItsExit)
{
    I64 best = INT64_MAX;
    for (int attempt = 0; attempt < 3; attempt += 1) {
        pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", "t.tnw", "--", "date +%s%N > end"}, folder.dir);
        int status = 0;
        while (waitpid(tnw, &status, 0) < 0 && errno == EINTR) {
        }
        I64 ended = os_now_unix_ns();
        RunResult r = exited_program_result(tnw, folder.dir, status);
        SKIP_IF_UNPRIVILEGED(r);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        I64 build_end = atoll(read_file(folder.at("end")).c_str());
        ASSERT_GT(build_end, 0);
        best = ended - build_end < best ? ended - build_end : best;
    }
    EXPECT_LT(best, 600 * 1000 * 1000ll) << "the recorder ended " << best / 1000 << " us after the build";
    Capture c = {};
    ASSERT_EQ(recording_read(text(folder.at("t.tnw")), &c), 0);
    Process *build = nullptr;
    for_each_build_process(&c, [&](Process *p) {
        if (base_name(str(capture_string(&c, p->last_exec->executable))) == "date") build = p;
    });
    ASSERT_NE(build, nullptr) << "the build is not in the recording";
    EXPECT_EQ(build->exit_kind, ExitKind_Exited) << "the build's exit was not waited for";
    capture_release(&c);
}

// A build that starts processes all the time does not wake the recorder for
// each of them: the tracer reads what the kernel gathered a few times a
// second, and the recorder's loop waits on the build.
TEST_P(Lifecycle, ARecordedBuildDoesNotWakeTheRecorderForEveryProcess)
{
    const int processes = 600;
    std::string build = "i=0; while [ $i -lt " + std::to_string(processes) +
                        " ]; do /bin/true; i=$((i+1)); done; echo > looped; sleep 30";
    pid_t tnw = spawn_program(TNW_PATH, {"record", "-o", "w.tnw", "--", build}, folder.dir);
    bool looped = false;
    for (int waited = 0; waited < 60000 && !looped && !process_gone(tnw); waited += 20) {
        looped = access(folder.at("looped").c_str(), F_OK) == 0;
        usleep(20 * 1000);
    }
    // Every thread's voluntary switches: each is a wait that something ended.
    long wakeups = 0;
    std::string tasks = "/proc/" + std::to_string(tnw) + "/task";
    if (DIR *dir = opendir(tasks.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string status = read_file(tasks + "/" + entry->d_name + "/status");
            size_t at = status.find("\nvoluntary_ctxt_switches:");
            if (at != std::string::npos) wakeups += atol(status.c_str() + at + 26);
        }
        closedir(dir);
    }
    kill(tnw, SIGTERM);
    int status = 0;
    while (waitpid(tnw, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult r = exited_program_result(tnw, folder.dir, status);
    SKIP_IF_UNPRIVILEGED(r);
    ASSERT_TRUE(looped) << "the build's loop never ended: " << r.err;
    // Woken for the records of each process (fork, exec, exit), it would be
    // several times a process (3,915 times for these 600 when it was).
    EXPECT_LT(wakeups, processes) << "the recorder woke " << wakeups << " times for " << processes
                                      << " processes";
    Capture c = {};
    ASSERT_EQ(recording_read(text(folder.at("w.tnw")), &c), 0);
    int recorded = 0;
    for_each_build_process(&c, [&](Process *p) {
        if (base_name(str(capture_string(&c, p->last_exec->executable))) == "true") recorded += 1;
    });
    EXPECT_EQ(recorded, processes) << "processes of the build are missing";
    capture_release(&c);
}

INSTANTIATE_TEST_SUITE_P(Tracers, Lifecycle, ::testing::ValuesIn(g_tracers),
                         [](const ::testing::TestParamInfo<TracerChoice> &info) { return std::string(info.param.name); });

} // namespace
