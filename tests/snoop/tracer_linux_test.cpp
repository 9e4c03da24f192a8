// The Linux tracers (BPF, the process-events connector it falls back to, and
// the ptrace tracer that follows a launched build without privilege) against
// real processes, checked through the model as the timeline would show them.
// Every command runs as a build the programs launch (os_shell_command_launch),
// the only kind the ptrace tracer sees, so all three record the same thing.
// BPF and the connector need root; without the privilege their tests skip.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <grp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/capture_session.h"
#include "model/process_name.h"
#include "os/os.h"
#include "os/os_launch.h"
#include "os/os_launch_trace_linux.h"
#include "snoop/snoop_hooks.h"
#include "snoop/snoop_linux.h"
#include "snoop/snoop_proc_linux.h"

extern char **environ;

namespace {

int count_entries(const char *folder)
{
    DIR *dir = opendir(folder);
    if (!dir) {
        return -1;
    }
    int n = 0;
    while (struct dirent *entry = readdir(dir)) {
        n += entry->d_name[0] != '.';
    }
    closedir(dir);
    return n;
}

// The process's resident memory, from /proc.
I64 resident_kib(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) {
        return -1;
    }
    char line[256];
    long long kib = -1;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmRSS: %lld kB", &kib) == 1) {
            break;
        }
    }
    fclose(f);
    return kib;
}

std::string str(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)(s.count > 0 ? s.count : 0));
}

// What the timeline shows of one process, in texts the expectations compare.
struct Seen {
    std::string label;   // of its newest program
    std::string program; // newest program
    std::string args;    // its arguments joined with spaces
    std::string cwd;
    std::vector<std::string> programs; // every program it ran, oldest first
    int exit_kind;
    I64 exit_value;
};

Seen seen_of(Capture *c, Process *p)
{
    Seen s = {};
    ProcessExec *exec = p->last_exec;
    s.label = str(process_exec_label(c, exec));
    s.program = str(capture_string(c, exec->executable));
    s.cwd = str(capture_string(c, exec->working_directory));
    for (U32 i = 0; i < exec->argc; i += 1) {
        s.args += (i ? " " : "") + str(exec->argv[i]);
    }
    for (ProcessExec *e = p->first_exec.next; e; e = e->next) {
        s.programs.push_back(str(capture_string(c, e->executable)));
    }
    s.exit_kind = p->exit_kind;
    s.exit_value = p->exit_value;
    return s;
}

Process *find_process(Process *first, U64 pid)
{
    Process *found = nullptr;
    for (Process *p = first; p; p = p->next_sibling) {
        if (p->pid == pid) {
            found = p; // the newest, should the pid have been used before
        }
        if (Process *below = find_process(p->first_child, pid)) {
            found = below;
        }
    }
    return found;
}

std::vector<Process *> children_of(Process *p)
{
    std::vector<Process *> out;
    for (Process *child = p->first_child; child; child = child->next_sibling) {
        out.push_back(child);
    }
    return out;
}

std::string describe(Capture *c, Process *p, int depth = 0)
{
    Seen s = seen_of(c, p);
    std::string line = std::string((size_t)depth * 2, ' ') + s.label + " | " + s.program + " | " + s.args + " | " +
                       s.cwd + " | exit " + std::to_string(s.exit_kind) + "/" + std::to_string(s.exit_value) + "\n";
    for (Process *child : children_of(p)) {
        line += describe(c, child, depth + 1);
    }
    return line;
}

// Starts `argv` in `cwd` and returns its pid (0 on failure).
pid_t spawn_in(const char *cwd, std::vector<const char *> argv)
{
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd);
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, (char *const *)argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

std::string shell_quoted(const std::string &s)
{
    std::string out = "'";
    for (char ch : s) {
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// The shell os_shell_command_launch runs a command with, chosen by its rule:
// a launched process's first program.
std::string launch_shell(void)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", (int)getppid());
    char parent[4096] = {};
    ssize_t n = readlink(link, parent, sizeof(parent) - 1);
    const char *shell_env = getenv("SHELL");
    S8 chosen = os_shell_choose(S8{(const U8 *)parent, n > 0 ? (I64)n : 0},
                                shell_env ? S8{(const U8 *)shell_env, (I64)strlen(shell_env)} : S8{});
    return str(chosen);
}

// Compiles a C program into `folder`/`name` with the system's compiler;
// false when there is none or it failed.
bool compile_helper(const std::string &folder, const std::string &name, const std::string &source)
{
    std::string c_path = folder + "/" + name + ".c";
    FILE *f = fopen(c_path.c_str(), "w");
    if (!f) {
        return false;
    }
    fputs(source.c_str(), f);
    fclose(f);
    std::string out = folder + "/" + name;
    pid_t pid = spawn_in(folder.c_str(), {"/bin/sh", "-c", "exec cc -O1 -pthread -o \"$0\" \"$1\" 2>&1", out.c_str(),
                                          c_path.c_str()});
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TracerKind {
    const char *name;
    const Tracer *tracer;
    // The connector reads /proc after the event, so what a process ran can
    // be gone or changed by then; the others capture it at the exec.
    bool reads_proc_late;
    // Sees the launched build alone (nothing else of the machine), and holds
    // the build back rather than lose a record.
    bool launched_only;
};

const TracerKind g_tracer_kinds[] = {
    {"Bpf", &g_bpf_tracer, false, false},
    {"Connector", &g_connector_tracer, true, false},
    {"Ptrace", &g_ptrace_tracer, false, true},
};

#define SKIP_WITHOUT_PRIVILEGE "tracing processes needs root (CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN)"

struct TracerFixture : ::testing::TestWithParam<TracerKind> {
    Capture c = {};
    char folder[64] = "/tmp/tnw_tracer_XXXXXX";
    I64 started = 0; // wall clock before the last run began
    I64 ended = 0;   // and after its end was seen

    void SetUp() override
    {
        snoop_queue_init();
        trace_install(GetParam().tracer);
        capture_init(&c);
        ASSERT_NE(mkdtemp(folder), nullptr);
    }
    void TearDown() override
    {
        snoop_stop();
        trace_install(nullptr);
        g_snoop_capture_end = nullptr;
        capture_release(&c);
        snoop_queue_destroy();
        std::string command = std::string("rm -rf ") + shell_quoted(folder);
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Starts recording; false (after skipping the test) without the privilege.
    bool record()
    {
        // The launch's keeper starts first, as the programs start it, so that
        // the recording shows the build alone.
        os_launch_prepare();
        RecordError error = recording_start(&c);
        if (error == 2) {
            return false;
        }
        EXPECT_EQ(error, 0);
        return error == 0;
    }

    // Launches `line` in the test's folder as the programs launch a build.
    LaunchedProcess launch_line(const std::string &line)
    {
        std::string command = "cd " + shell_quoted(folder) + " && " + line;
        LaunchedProcess launched = os_shell_command_launch(S8{(const U8 *)command.data(), (I64)command.size()},
                                                           EnvList{});
        EXPECT_NE(launched.process.pid, 0) << command;
        return launched;
    }
    // The same for an argument vector, which the shell execs, so that the
    // launched process (and its pid) runs it.
    LaunchedProcess launch(const std::vector<const char *> &argv)
    {
        std::string line = "exec";
        for (const char *arg : argv) {
            line += " " + shell_quoted(arg);
        }
        return launch_line(line);
    }

    // Waits for a launched build to end: its exit code (128 + the signal
    // that killed it), or -1 when it ran for two minutes (it is killed then).
    I64 finish(LaunchedProcess launched)
    {
        if (!launched.process.pid) {
            return -1;
        }
        I64 deadline = os_now_unix_ns() + 120ll * 1000 * 1000 * 1000;
        bool killed = false;
        U64 code = 0;
        while (!os_process_poll(launched.process, &code)) {
            if (!killed && os_now_unix_ns() > deadline) {
                ADD_FAILURE() << "the build did not end in two minutes";
                os_job_terminate(launched.job);
                killed = true;
            }
            os_process_wait(launched.process, 100 * 1000);
        }
        return killed ? -1 : (I64)code;
    }

    // Whether `p` and every process recorded below it have ended.
    static bool tree_ended(Process *p)
    {
        if (p->exit_kind == ExitKind_None) {
            return false;
        }
        for (Process *child = p->first_child; child; child = child->next_sibling) {
            if (!tree_ended(child)) {
                return false;
            }
        }
        return true;
    }

    // Runs a launched build to its end and drains until it and every process
    // recorded below it (a daemon it left behind too) have ended in the
    // capture, or 20 seconds passed; stops the recording and returns the
    // build's process.
    Process *run_launched(LaunchedProcess launched, I64 *exit_code)
    {
        U64 pid = (U64)launched.process.pid;
        *exit_code = finish(launched);
        ended = os_now_unix_ns();
        Process *p = nullptr;
        for (int i = 0; pid && i < 2000; i += 1) {
            recording_drain(&c);
            p = find_process(c.first_root, pid);
            if (p && tree_ended(p)) {
                break;
            }
            usleep(10 * 1000);
        }
        snoop_stop();
        EXPECT_NE(p, nullptr) << "process " << pid << " is not in the capture";
        return p;
    }
    Process *run(const std::vector<const char *> &argv, I64 *exit_code)
    {
        started = os_now_unix_ns();
        return run_launched(launch(argv), exit_code);
    }
};

TEST_P(TracerFixture, ShellScriptTreeHasParentsProgramsArgumentsFoldersAndExits)
{
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    const char *script = "printf x | /bin/sleep 0.1\n"
                         "/bin/sleep 5 & p=$!; /bin/sleep 0.1; kill -KILL $p; wait $p\n"
                         "/bin/sh -c 'exec /bin/sleep 0.1'\n"
                         "(cd /; /bin/sleep 0.05)\n"
                         "( read x < /dev/null; exit 5 )\n"
                         "/bin/true quick\n"
                         "exit 3\n";
    I64 code = 0;
    Process *shell = run({"/bin/sh", "-c", script}, &code);
    ASSERT_NE(shell, nullptr);
    ASSERT_EQ(code, 3);
    SCOPED_TRACE(describe(&c, shell));

    Seen top = seen_of(&c, shell);
    EXPECT_EQ(top.label, "sh");
    EXPECT_EQ(top.program, "/bin/sh");
    EXPECT_EQ(top.args, std::string("/bin/sh -c ") + script);
    EXPECT_EQ(top.cwd, folder);
    EXPECT_EQ(top.exit_kind, ExitKind_Exited);
    EXPECT_EQ(top.exit_value, 3);
    if (!GetParam().reads_proc_late) {
        // The launch's shell, which then ran the command in its place.
        EXPECT_EQ(top.programs, (std::vector<std::string>{launch_shell(), "/bin/sh"}));
    }
    // Kernel time stamps land on the wall clock (a millisecond of slack for
    // the offset measured at start).
    I64 slack = 1000000;
    EXPECT_GE(process_start_time(shell), started - slack);
    EXPECT_LE(shell->end_time, ended + slack);
    EXPECT_LT(process_start_time(shell), shell->end_time);
    // The launch's keeper (a fork of the test program) started before the
    // recording, yet the shell's start is labelled after it rather than
    // "fork of unknown".
    EXPECT_TRUE(str(shell->first_exec.name).rfind("fork of tracer_linux_test", 0) == 0) << str(shell->first_exec.name);

    struct Expected {
        const char *label;
        const char *program;
        const char *args;
        const char *cwd; // null: the test's folder; a fork keeps none of its own
        std::vector<std::string> programs;
        int exit_kind;
        I64 exit_value;
    };
    const Expected expected[] = {
        {"fork of sh", "/bin/sh", "", "", {}, ExitKind_Exited, 0},
        {"sleep", "/bin/sleep", "/bin/sleep 0.1", nullptr, {"/bin/sleep"}, ExitKind_Exited, 0},
        {"sleep", "/bin/sleep", "/bin/sleep 5", nullptr, {"/bin/sleep"}, ExitKind_Signalled, 9},
        {"sleep", "/bin/sleep", "/bin/sleep 0.1", nullptr, {"/bin/sleep"}, ExitKind_Exited, 0},
        {"sleep", "/bin/sleep", "/bin/sleep 0.1", nullptr, {"/bin/sh", "/bin/sleep"}, ExitKind_Exited, 0},
        {"sleep", "/bin/sleep", "/bin/sleep 0.05", "/", {"/bin/sleep"}, ExitKind_Exited, 0},
        {"fork of sh", "/bin/sh", "", "", {}, ExitKind_Exited, 5},
        {"true", "/bin/true", "/bin/true quick", nullptr, {"/bin/true"}, ExitKind_Exited, 0},
    };
    std::vector<Process *> children = children_of(shell);
    ASSERT_EQ(children.size(), std::size(expected));
    for (size_t i = 0; i < children.size(); i += 1) {
        SCOPED_TRACE("child " + std::to_string(i));
        Seen s = seen_of(&c, children[i]);
        EXPECT_EQ(children[i]->first_child, nullptr);
        EXPECT_EQ(s.exit_kind, expected[i].exit_kind);
        EXPECT_EQ(s.exit_value, expected[i].exit_value);
        EXPECT_LE(process_start_time(shell), process_start_time(children[i]));
        if (i > 0) {
            EXPECT_LE(process_start_time(children[i - 1]), process_start_time(children[i]));
        }
        if (GetParam().reads_proc_late && i + 1 == children.size() && s.programs.size() == 1 &&
            s.program.empty()) {
            // The connector reads /proc after the exec; a process this short
            // may be gone by then, and then nothing is better than a guess.
            continue;
        }
        EXPECT_EQ(s.label, expected[i].label);
        EXPECT_EQ(s.program, expected[i].program);
        EXPECT_EQ(s.args, expected[i].args);
        EXPECT_EQ(s.cwd, expected[i].cwd ? expected[i].cwd : folder);
        if (GetParam().reads_proc_late && s.programs.size() == 2 && s.programs[0].size() >= 6 &&
            s.programs[0].compare(s.programs[0].size() - 6, 6, "/sleep") == 0) {
            // The connector reads /proc after the exec; when the process is
            // already in its next exec, the first record shows that program
            // (by its file name when the arguments were not readable yet).
            s.programs[0] = "/bin/sh";
        }
        EXPECT_EQ(s.programs, expected[i].programs);
    }
}

TEST_P(TracerFixture, ProgramInvokedThroughPathKeepsItsNameAndLinkedProgramsTheirs)
{
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    // /bin/sh links to another shell; `sleep` is found on the PATH; a relative
    // name is made absolute against the folder it ran in.
    ASSERT_EQ(symlink("/bin/sleep", (std::string(folder) + "/nap").c_str()), 0);
    I64 code = 0;
    Process *shell = run({"/bin/sh", "-c", "sleep 0.1; ./nap 0.1; exit 0"}, &code);
    unlink((std::string(folder) + "/nap").c_str());
    ASSERT_NE(shell, nullptr);
    SCOPED_TRACE(describe(&c, shell));
    std::vector<Process *> children = children_of(shell);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(seen_of(&c, children[0]).args, "sleep 0.1");
    EXPECT_EQ(seen_of(&c, children[0]).program.rfind("/sleep"), seen_of(&c, children[0]).program.size() - 6);
    EXPECT_EQ(seen_of(&c, children[1]).program, std::string(folder) + "/nap");
    EXPECT_EQ(seen_of(&c, children[1]).label, "nap");
}

// One line per process of the tree below `p`: its label, each program it
// ran with its arguments (and its folder where that is not `folder`), and
// its end. `folder` reads "F" in paths; the top's first `skip` programs are
// left out.
std::string tree_text(Capture *c, Process *p, const std::string &folder, size_t skip, int depth = 0)
{
    auto short_path = [&](std::string path) {
        return path.rfind(folder, 0) == 0 ? "F" + path.substr(folder.size()) : path;
    };
    std::string line = std::string((size_t)depth * 2, ' ') + str(process_exec_label(c, p->last_exec)) + " |";
    size_t index = 0;
    for (ProcessExec *e = p->first_exec.next; e; e = e->next, index += 1) {
        if (index < skip) {
            continue;
        }
        line += " " + short_path(str(capture_string(c, e->executable))) + "(";
        for (U32 i = 0; i < e->argc; i += 1) {
            line += (i ? " " : "") + str(e->argv[i]);
        }
        line += ")";
        std::string cwd = str(capture_string(c, e->working_directory));
        if (cwd != folder) {
            line += "@" + cwd;
        }
    }
    line += " | exit " + std::to_string(p->exit_kind) + "/" + std::to_string(p->exit_value) + "\n";
    for (Process *child = p->first_child; child; child = child->next_sibling) {
        line += tree_text(c, child, folder, 0, depth + 1);
    }
    return line;
}

// Helpers the cases below compile.
// Threads come and go, then a thread other than the first execs the
// program named by the arguments: the process keeps its pid.
const char *const g_threads_source = R"(#include <pthread.h>
#include <unistd.h>
static char **program;
static void *nothing(void *arg) { return arg; }
static void *become(void *arg) { execv(program[0], program); _exit(127); return arg; }
int main(int argc, char **argv) {
    pthread_t t;
    program = argv + 1;
    if (argc < 2) return 2;
    for (int i = 0; i < 3; i++) { pthread_create(&t, 0, nothing, 0); pthread_join(t, 0); }
    pthread_create(&t, 0, become, 0);
    for (;;) pause();
}
)";
// The first thread ends first; another ends the process later with its own code.
const char *const g_leader_source = R"(#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
static void *later(void *arg) { usleep(200000); exit(9); return arg; }
int main(void) {
    pthread_t t;
    pthread_create(&t, 0, later, 0);
    pthread_exit(0);
}
)";
// posix_spawn (a clone that shares the memory) and vfork, one after the other.
const char *const g_spawn_source = R"(#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
int main(void) {
    char *spawned[] = {"/bin/sh", "-c", "exit 3", 0};
    int status;
    pid_t pid;
    if (posix_spawn(&pid, spawned[0], 0, 0, spawned, environ) != 0) return 100;
    waitpid(pid, &status, 0);
    pid = vfork();
    if (pid == 0) { execl("/bin/sh", "/bin/sh", "-c", "exit 4", (char *)0); _exit(127); }
    waitpid(pid, &status, 0);
    return 0;
}
)";

// Processes of every kind a build has, each case a launched command and the
// tree the recording must show of it (F is the test's folder).
TEST_P(TracerFixture, ProcessesOfEveryKindAreRecordedAsTheyRan)
{
    if (GetParam().reads_proc_late) {
        GTEST_SKIP() << "the connector reads /proc after the event: most of these processes are gone by then";
    }
    std::string env = "/usr/bin/env";
    std::string setsid = "/usr/bin/setsid";
    if (access(env.c_str(), X_OK) != 0 || access(setsid.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/bin/env and /usr/bin/setsid (util-linux)";
    }
    std::string f = folder;
    bool compiled = compile_helper(f, "threads", g_threads_source) && compile_helper(f, "spawn", g_spawn_source) &&
                    compile_helper(f, "leader", g_leader_source);
    FILE *script = fopen((f + "/script.sh").c_str(), "w");
    ASSERT_NE(script, nullptr);
    fputs("#!/bin/sh\nexit 4\n", script);
    fclose(script);
    ASSERT_EQ(chmod((f + "/script.sh").c_str(), 0755), 0);
    FILE *plain = fopen((f + "/plain.txt").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    fclose(plain);

    struct Case {
        const char *name;
        bool helper; // needs the compiled helpers
        std::string line;
        I64 exit_code;
        std::string tree;
    };
    const Case cases[] = {
        {"a thread that is not the first execs", true, "exec ./threads /bin/sh -c 'exit 7'", 7,
         "sh | F/threads(./threads /bin/sh -c exit 7) /bin/sh(/bin/sh -c exit 7) | exit 1/7\n"},
        {"the first thread ends before the process", true, "exec ./leader", 9,
         "leader | F/leader(./leader) | exit 1/9\n"},
        {"posix_spawn and vfork", true, "exec ./spawn", 0,
         "spawn | F/spawn(./spawn) | exit 1/0\n"
         "  sh | /bin/sh(/bin/sh -c exit 3) | exit 1/3\n"
         "  sh | /bin/sh(/bin/sh -c exit 4) | exit 1/4\n"},
        {"a script run through its #! line", false, "exec /bin/sh -c 'exec ./script.sh one'", 4,
         "script.sh one | /bin/sh(/bin/sh -c exec ./script.sh one) F/script.sh(/bin/sh ./script.sh one) | exit 1/4\n"},
        {"execs that fail", false,
         "exec /bin/sh -c '/nonexistent/program 2>/dev/null; ./plain.txt 2>/dev/null; " + env +
             " PATH=/nonexistent:/bin true; exit 0'",
         0,
         "sh | /bin/sh(/bin/sh -c /nonexistent/program 2>/dev/null; ./plain.txt 2>/dev/null; " + env +
             " PATH=/nonexistent:/bin true; exit 0) | exit 1/0\n"
             "  fork of sh | | exit 1/127\n"
             "  fork of sh | | exit 1/126\n"
             "  true | " + env + "(" + env + " PATH=/nonexistent:/bin true) /bin/true(true) | exit 1/0\n"},
        {"an end by a signal", false, "exec /bin/sh -c 'kill -TERM $$'", 128 + SIGTERM,
         "sh | /bin/sh(/bin/sh -c kill -TERM $$) | exit 2/15\n"},
        {"setsid, which forks from a group leader", false, "exec " + setsid + " -w /bin/sh -c 'exit 6'", 6,
         "setsid | " + setsid + "(" + setsid + " -w /bin/sh -c exit 6) | exit 1/6\n"
             "  sh | /bin/sh(/bin/sh -c exit 6) | exit 1/6\n"},
        {"a daemon forked twice, which outlives the build", false,
         "exec /bin/sh -c '( /bin/sleep 1 & ); exit 0'", 0,
         "sh | /bin/sh(/bin/sh -c ( /bin/sleep 1 & ); exit 0) | exit 1/0\n"
         "  fork of sh | | exit 1/0\n"
         "    sleep | /bin/sleep(/bin/sleep 1) | exit 1/0\n"},
    };
    std::string shell = launch_shell();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.helper && !compiled) {
            ADD_FAILURE() << "the helpers did not compile (cc -pthread)";
            continue;
        }
        if (!record()) {
            GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
        }
        started = os_now_unix_ns();
        I64 code = -1;
        Process *top = run_launched(launch_line(k.line), &code);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(code, k.exit_code);
        std::vector<std::string> programs = seen_of(&c, top).programs;
        ASSERT_FALSE(programs.empty());
        EXPECT_EQ(programs[0], shell);
        EXPECT_EQ(tree_text(&c, top, f, 1), k.tree);
        // The recording holds the build's processes only once each.
        for (Process *p = top; p; p = p->first_child) {
            EXPECT_EQ(find_process(c.first_root, p->pid), p);
        }
        if (std::string(k.name).rfind("a daemon", 0) == 0 && top->first_child && top->first_child->first_child) {
            EXPECT_LT(top->end_time, top->first_child->first_child->end_time) << "the daemon ended first";
        }
    }
}

// Long argument vectors (builds pass long lists of objects to a linker) are
// kept whole up to a quarter of a mebibyte; beyond that the truncation is
// visible as a last argument that says so.
TEST_P(TracerFixture, LongArgumentVectorsAreCompleteOrVisiblyTruncated)
{
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    struct Case {
        int extra;       // arguments of 999 bytes after the script
        bool truncated;
    };
    const Case cases[] = {{40, false}, {300, true}};
    std::vector<std::string> extras;
    for (const Case &k : cases) {
        extras.push_back(std::string(999, (char)('a' + k.extra % 26)));
    }
    for (size_t i = 0; i < std::size(cases); i += 1) {
        // A command line is one argument of the launch's shell, which may
        // not be that long: a first shell makes the arguments and execs the
        // one looked at.
        std::string maker = std::string("x=$(printf '%0999d' 0 | tr 0 ") + extras[i][0] +
                            "); exec /bin/sh -c '/bin/sleep 0.2; exit 0' sh $(i=0; while [ $i -lt " +
                            std::to_string(cases[i].extra) + " ]; do echo $x; i=$((i+1)); done)";
        if (i > 0) {
            ASSERT_TRUE(record()); // a fresh capture for each case
        }
        SCOPED_TRACE("case " + std::to_string(i));
        I64 code = 0;
        Process *shell = run({"/bin/sh", "-c", maker.c_str()}, &code);
        ASSERT_NE(shell, nullptr);
        EXPECT_EQ(code, 0);
        ProcessExec *exec = shell->last_exec;
        ASSERT_NE(exec, nullptr);
        ASSERT_GE(exec->argc, 4u);
        EXPECT_EQ(str(exec->argv[2]), "/bin/sleep 0.2; exit 0");
        if (!cases[i].truncated) {
            ASSERT_EQ(exec->argc, 4u + (U32)cases[i].extra);
            EXPECT_EQ(str(exec->argv[exec->argc - 1]), extras[i]);
            continue;
        }
        EXPECT_LT(exec->argc, 4u + (U32)cases[i].extra);
        EXPECT_EQ(str(exec->argv[exec->argc - 1]), "[arguments truncated]");
        I64 kept = 0;
        for (U32 j = 0; j + 1 < exec->argc; j += 1) {
            kept += exec->argv[j].count + 1;
        }
        EXPECT_GE(kept, 256 * 1024 - 1000);
        EXPECT_LE(kept, 256 * 1024 + 1);
    }
}

// Records the kernel could not hand over because the buffer was full are
// reported: the tracer is held up in the queue while a burst runs.
TEST_P(TracerFixture, OverflowingTheReceiveBufferMarksTheCaptureDropped)
{
    if (GetParam().launched_only) {
        GTEST_SKIP() << "the ptrace tracer has no buffer to overflow: it holds the build back instead "
                        "(ABuildThatOutrunsTheRecorderIsHeldBackAndNothingIsLost)";
    }
    int saved = g_connector_receive_buffer;
    U32 saved_ring = g_bpf_ring_buffer_size;
    g_connector_receive_buffer = 4096;
    g_bpf_ring_buffer_size = 4096;
    bool recording = record();
    g_connector_receive_buffer = saved;
    g_bpf_ring_buffer_size = saved_ring;
    if (!recording) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    mutex_enter(&g_snoop_queue.lock);
    LaunchedProcess burst = launch({"/bin/sh", "-c", "i=0; while [ $i -lt 200 ]; do /bin/true & i=$((i+1)); done; wait"});
    I64 code = finish(burst);
    mutex_leave(&g_snoop_queue.lock);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(c.events_dropped, 0);
    for (int i = 0; i < 1000 && !c.events_dropped; i += 1) {
        recording_drain(&c);
        usleep(10 * 1000);
    }
    EXPECT_EQ(c.events_dropped, 1);
    EXPECT_TRUE(g_recording); // lost records do not end the recording
}

// The ptrace tracer loses nothing: when the recorder does not take its
// records, the keeper stops passing them on once its room is full, and the
// build waits with it. Each process here carries 200 KB of arguments, so
// the 60 of them are more than the keeper and the socket hold.
TEST_P(TracerFixture, ABuildThatOutrunsTheRecorderIsHeldBackAndNothingIsLost)
{
    if (!GetParam().launched_only) {
        GTEST_SKIP() << "the BPF ring and the connector's socket drop what does not fit "
                        "(OverflowingTheReceiveBufferMarksTheCaptureDropped)";
    }
    ASSERT_TRUE(record());
    const int processes = 60;
    std::string script = "x=$(printf '%0100000d' 0); i=0; while [ $i -lt " + std::to_string(processes) +
                         " ]; do /bin/true $x $x; i=$((i+1)); done";
    mutex_enter(&g_snoop_queue.lock);
    LaunchedProcess build = launch({"/bin/sh", "-c", script.c_str()});
    // Held back, the build cannot end however long it is given.
    U64 code = 0;
    bool ended = false;
    for (I64 until = os_now_unix_ns() + 5ll * 1000 * 1000 * 1000; !ended && os_now_unix_ns() < until;) {
        os_process_wait(build.process, 100 * 1000);
        ended = os_process_poll(build.process, &code);
    }
    mutex_leave(&g_snoop_queue.lock);
    ASSERT_FALSE(ended) << "the build ran on while the recorder took none of its records";
    I64 exit_code = -1;
    Process *shell = run_launched(build, &exit_code);
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(c.events_dropped, 0);
    int whole = 0;
    for (Process *child : children_of(shell)) {
        ProcessExec *exec = child->last_exec;
        whole += exec && exec->argc == 3 && exec->argv[2].count == 100000 && child->exit_kind == ExitKind_Exited;
    }
    EXPECT_EQ(whole, processes) << describe(&c, shell).substr(0, 4000);
}

void thread_does_nothing(void *) {}

// Threads start and end through the same kernel paths as processes; none of
// them may show up as a process (here the test's own threads, whose process
// started before the recording and so has no process in the capture).
TEST_P(TracerFixture, ThreadsAreNotProcesses)
{
    if (GetParam().launched_only) {
        GTEST_SKIP() << "the ptrace tracer follows the launched build alone; threads of a build are in "
                        "ProcessesOfEveryKindAreRecordedAsTheyRan";
    }
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    for (int i = 0; i < 4; i += 1) {
        Thread t = thread_create(thread_does_nothing, nullptr);
        ASSERT_NE(t.u64, 0u);
        ASSERT_TRUE(thread_join(t));
    }
    // A process after the threads, so their records have all been handled
    // once its exit is in.
    I64 code = 0;
    Process *after = run({"/bin/true"}, &code);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(find_process(c.first_root, (U64)getpid()), nullptr) << describe(&c, c.first_root);
}

TEST_P(TracerFixture, StartingAndStoppingLeavesNoDescriptorOrThreadBehind)
{
    int fds = count_entries("/proc/self/fd");
    int threads = count_entries("/proc/self/task");
    for (int i = 0; i < 100; i += 1) {
        RecordError error = trace_start();
        if (error == 2) {
            GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
        }
        ASSERT_EQ(error, 0);
        EXPECT_EQ(count_entries("/proc/self/task"), threads + 1);
        // A second start while running is refused and changes nothing.
        EXPECT_EQ(trace_start(), 1);
        trace_stop();
        trace_stop();
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    while (snoop_take()) {
    }
    // Once stopped, processes that come and go leave nothing in the queue
    // (and the ptrace tracer no longer has the next launch traced).
    ASSERT_EQ(finish(launch({"/bin/sh", "-c", "/bin/true; exit 0"})), 0);
    usleep(50 * 1000);
    EXPECT_EQ(snoop_take(), nullptr);
}

// A burst of short processes: each one is in the capture, or the capture
// says records were lost.
TEST_P(TracerFixture, BurstOfTwoThousandProcessesIsCompleteOrMarkedDropped)
{
    I64 resident_before = resident_kib();
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    I64 code = 0;
    Process *shell = run({"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do /bin/true & i=$((i+1)); done; wait"},
                         &code);
    ASSERT_NE(shell, nullptr);
    size_t finished = 0;
    std::vector<Process *> children = children_of(shell);
    for (Process *child : children) {
        finished += child->exit_kind == ExitKind_Exited && child->exit_value == 0;
    }
    if (!c.events_dropped) {
        EXPECT_EQ(children.size(), 2000u);
        EXPECT_EQ(finished, 2000u);
    }
    EXPECT_LE(children.size(), 2000u);
    // The tracer's buffers are fixed and the queue holds one burst: memory
    // grows by a few megabytes for two thousand processes, not with them.
    I64 grown = resident_kib() - resident_before;
    EXPECT_LT(grown, 64 * 1024) << "KiB";
    printf("resident memory grew by %lld KiB\n", (long long)grown);
}

// Runs `body` in a forked child whose standard error is captured; returns
// the child's exit status (-1 when it did not exit normally) and its output.
// ---- What processes used, pipes, modification times, the machine's load -----------------

// A program that uses a known amount of CPU and memory, and its own wait4
// as the oracle: "measure OUT PROGRAM ARGS..." runs the program as its
// child and writes the child's pid and rusage (user and system
// microseconds, maxrss KiB) into OUT. "burn MIB THREADS" touches MIB
// MiB, then spends about 150 ms of user and 50 ms of system time over
// THREADS threads; with more than one, the others are still running when
// the process ends, as exit ends them.
const char *const g_usage_programs = R"C(
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long thread_ns(int which)
{
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    struct timeval t = which ? u.ru_stime : u.ru_utime;
    return (long long)t.tv_sec * 1000000000ll + t.tv_usec * 1000ll;
}

static volatile unsigned sink;
static void burn(long long user_ns, long long system_ns)
{
    long long start = thread_ns(0);
    while (thread_ns(0) - start < user_ns) {
        for (unsigned i = 0; i < 100000; i++) sink += i * i;
    }
    int zero = open("/dev/zero", O_RDONLY);
    static __thread char buffer[1 << 16];
    start = thread_ns(1);
    while (thread_ns(1) - start < system_ns) {
        if (read(zero, buffer, sizeof(buffer)) < 0) break;
    }
    close(zero);
}

static long long share;
static void *helper(void *arg)
{
    burn(share * 3, share);
    *(volatile int *)arg = 1;
    for (;;) pause();
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "measure") == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            execv(argv[3], argv + 3);
            _exit(127);
        }
        int status;
        struct rusage u;
        if (wait4(pid, &status, 0, &u) != pid) return 1;
        FILE *f = fopen(argv[2], "w");
        fprintf(f, "%d %lld %lld %ld\n", (int)pid, (long long)u.ru_utime.tv_sec * 1000000 + u.ru_utime.tv_usec,
                (long long)u.ru_stime.tv_sec * 1000000 + u.ru_stime.tv_usec, u.ru_maxrss);
        fclose(f);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    }
    if (argc == 4 && strcmp(argv[1], "burn") == 0) {
        size_t bytes = (size_t)atoi(argv[2]) << 20;
        char *memory = malloc(bytes);
        for (size_t i = 0; i < bytes; i += 4096) memory[i] = (char)i;
        int threads = atoi(argv[3]);
        share = 50000000ll / threads;
        volatile int done[16] = {0};
        pthread_t t;
        for (int i = 1; i < threads && i < 16; i++) pthread_create(&t, 0, helper, (void *)&done[i]);
        burn(share * 3, share);
        for (int i = 1; i < threads && i < 16; i++) while (!done[i]) usleep(1000);
        sink += (unsigned)memory[bytes / 2];
        exit(0);
    }
    if (argc == 3 && strcmp(argv[1], "spin") == 0) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            for (unsigned i = 0; i < 100000; i++) sink += i * i;
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < atoi(argv[2]));
        return 0;
    }
    return 3;
}
)C";

// What the measuring parent's wait4 reported.
struct WaitUsage {
    U64 pid;
    U64 user_ns;
    U64 system_ns;
    U64 peak_bytes;
};

bool read_wait_usage(const std::string &path, WaitUsage *out)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        return false;
    }
    unsigned long long pid = 0, user_us = 0, system_us = 0, maxrss_kib = 0;
    int got = fscanf(f, "%llu %llu %llu %llu", &pid, &user_us, &system_us, &maxrss_kib);
    fclose(f);
    *out = {pid, user_us * 1000, system_us * 1000, maxrss_kib * 1024};
    return got == 4;
}

// The recorded figure is the kernel's own within what its granularity
// allows: the ptrace tracer reads clock ticks (10 ms each), BPF reads before
// the last moments of the exit.
#define EXPECT_CLOSE_NS(recorded, oracle)                                                          \
    EXPECT_LE(llabs((long long)(recorded) - (long long)(oracle)), 25000000ll + (long long)(oracle) / 10) \
        << "recorded " << (recorded) << " ns, wait4 " << (oracle) << " ns"

TEST_P(TracerFixture, ProcessUsageAtExitMatchesWhatWait4Reports)
{
    std::string helper = std::string(folder) + "/usage";
    if (!compile_helper(folder, "usage", g_usage_programs)) {
        GTEST_SKIP() << "needs a C compiler";
    }
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    struct Case {
        const char *name;
        const char *threads;
    };
    const Case cases[] = {{"one thread", "1"}, {"threads still running at the exit", "3"}};
    std::string line;
    for (const Case &k : cases) {
        std::string out = std::string(folder) + "/usage-" + k.threads + ".txt";
        line += (line.empty() ? "" : " && ") + shell_quoted(helper) + " measure " + shell_quoted(out) + " " +
                shell_quoted(helper) + " burn 50 " + k.threads;
    }
    I64 code = 0;
    started = os_now_unix_ns();
    Process *build = run_launched(launch_line(line), &code);
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(code, 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        WaitUsage oracle;
        ASSERT_TRUE(read_wait_usage(std::string(folder) + "/usage-" + k.threads + ".txt", &oracle));
        Process *p = find_process(c.first_root, oracle.pid);
        ASSERT_NE(p, nullptr) << describe(&c, c.first_root);
        if (GetParam().reads_proc_late) {
            // The connector hears of an exit after the process is gone.
            EXPECT_FALSE(p->flags & ProcessFlag_HasUsage);
            continue;
        }
        ASSERT_TRUE(p->flags & ProcessFlag_HasUsage);
        EXPECT_GE(oracle.user_ns + oracle.system_ns, 190000000ull); // the program did burn
        EXPECT_CLOSE_NS(p->cpu_user_ns, oracle.user_ns);
        EXPECT_CLOSE_NS(p->cpu_system_ns, oracle.system_ns);
        EXPECT_GE(oracle.peak_bytes, 50ull << 20);
        EXPECT_LE(llabs((long long)p->peak_memory - (long long)oracle.peak_bytes), (long long)oracle.peak_bytes / 20)
            << "recorded " << p->peak_memory << " bytes, wait4 " << oracle.peak_bytes;
    }
}

// The files a process of the capture read or wrote.
std::set<std::string> files_of(Capture *c, FileRef *list)
{
    std::set<std::string> out;
    for (FileRef *ref = list; ref; ref = ref->next) {
        out.insert(str(string_set_get(&c->strings, (I32)ref->file)));
    }
    return out;
}

std::string read_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    char chunk[256];
    for (size_t got; f && (got = fread(chunk, 1, sizeof(chunk), f)) > 0;) {
        out.append(chunk, got);
    }
    if (f) {
        fclose(f);
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The processes below `p` that ran `program` (its last component).
std::vector<Process *> processes_running(Capture *c, Process *p, const std::string &program)
{
    std::vector<Process *> out;
    std::string name = str(capture_string(c, p->last_exec->executable));
    if (name.size() >= program.size() + 1 && name.compare(name.size() - program.size() - 1, std::string::npos,
                                                         "/" + program) == 0) {
        out.push_back(p);
    }
    for (Process *child : children_of(p)) {
        std::vector<Process *> below = processes_running(c, child, program);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

// A pipeline's programs read and write their pipes under the names /proc
// gives them: readlink, whose standard input is the first pipe, writes what
// it sees; the middle cat reads the first pipe and writes the second, which
// wc reads. A named FIFO opened by path (the last cat's input) is no pipe of
// these, and output into a file is none either.
TEST_P(TracerFixture, PipesAtExecAreReadsAndWritesOfWhatProcNamesThem)
{
    if (GetParam().reads_proc_late) {
        GTEST_SKIP() << "the connector sees no files";
    }
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    I64 code = 0;
    started = os_now_unix_ns();
    Process *build = run_launched(launch_line("mkfifo fifo && (echo x > fifo &) && /bin/cat fifo > from-fifo && "
                                              "echo one | /usr/bin/readlink /proc/self/fd/0 > seen && "
                                              "echo two | /bin/cat | /usr/bin/wc -c > counted"),
                                  &code);
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(code, 0);
    std::string seen = read_text(std::string(folder) + "/seen");
    ASSERT_EQ(seen.rfind("pipe:[", 0), 0u) << seen;
    std::vector<Process *> readlinks = processes_running(&c, build, "readlink");
    ASSERT_EQ(readlinks.size(), 1u) << describe(&c, build);
    auto pipes = [&](FileRef *list) {
        std::set<std::string> out;
        for (const std::string &path : files_of(&c, list)) {
            if (path.rfind("pipe:[", 0) == 0) out.insert(path);
        }
        return out;
    };
    EXPECT_EQ(pipes(readlinks[0]->reads), std::set<std::string>{seen});
    EXPECT_TRUE(pipes(readlinks[0]->writes).empty());

    std::vector<Process *> cats = processes_running(&c, build, "cat");
    std::vector<Process *> wcs = processes_running(&c, build, "wc");
    ASSERT_EQ(cats.size(), 2u) << describe(&c, build);
    ASSERT_EQ(wcs.size(), 1u) << describe(&c, build);
    // The cat of the FIFO ran first.
    Process *fifo_cat = cats[0]->first_exec.time < cats[1]->first_exec.time ? cats[0] : cats[1];
    Process *middle = fifo_cat == cats[0] ? cats[1] : cats[0];
    EXPECT_TRUE(pipes(fifo_cat->reads).empty());
    EXPECT_TRUE(pipes(fifo_cat->writes).empty());
    std::set<std::string> in = pipes(middle->reads), out = pipes(middle->writes);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(*in.begin(), *out.begin());
    EXPECT_EQ(pipes(wcs[0]->reads), out);
    EXPECT_TRUE(pipes(wcs[0]->writes).empty());
}

// With files not recorded (TNW_TRACE_FILES=0) no pipe is reported either.
TEST_P(TracerFixture, PipesAreNotReportedWhenFilesAreNot)
{
    if (GetParam().reads_proc_late) {
        GTEST_SKIP() << "the connector sees no files";
    }
    const char *was = getenv("TNW_TRACE_FILES");
    std::string before = was ? was : "";
    setenv("TNW_TRACE_FILES", "0", 1);
    bool recording = record();
    if (was) {
        setenv("TNW_TRACE_FILES", before.c_str(), 1);
    } else {
        unsetenv("TNW_TRACE_FILES");
    }
    if (!recording) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    I64 code = 0;
    Process *build = run_launched(launch_line("echo two | /bin/cat | /usr/bin/wc -c"), &code);
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(code, 0);
    std::vector<Process *> cats = processes_running(&c, build, "cat");
    ASSERT_EQ(cats.size(), 1u) << describe(&c, build);
    EXPECT_TRUE(files_of(&c, cats[0]->reads).empty());
    EXPECT_TRUE(files_of(&c, cats[0]->writes).empty());
}

// A file read is stamped with its modification time at the open, to the
// nanosecond; a file only written is not.
TEST_P(TracerFixture, FilesReadCarryTheirModificationTime)
{
    if (GetParam().reads_proc_late) {
        GTEST_SKIP() << "the connector sees no files";
    }
    std::string input = std::string(folder) + "/input.txt";
    FILE *f = fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("stamped\n", f);
    fclose(f);
    const I64 mtime = 981173106123456789ll; // 2001-02-03 04:05:06.123456789
    struct timespec times[2] = {{981173106, 123456789}, {981173106, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    I64 code = 0;
    Process *p = run({"/bin/cp", input.c_str(), (std::string(folder) + "/output.txt").c_str()}, &code);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(code, 0);
    int stamped = 0;
    for (FileRef *ref = p->reads; ref; ref = ref->next) {
        if (str(string_set_get(&c.strings, (I32)ref->file)) == input) {
            EXPECT_EQ(capture_file_mtime(&c, ref->file), mtime);
            stamped += 1;
        }
    }
    EXPECT_EQ(stamped, 1) << "cp's reads: " << [&] {
        std::string all;
        for (const std::string &path : files_of(&c, p->reads)) all += path + " ";
        return all;
    }();
    for (FileRef *ref = p->writes; ref; ref = ref->next) {
        EXPECT_EQ(capture_file_mtime(&c, ref->file), 0) << str(string_set_get(&c.strings, (I32)ref->file));
    }
}

// The machine's load is sampled a few times a second while a recording
// runs: one core spinning for a second shows as at least most of a core
// busy, and memory as the machine's.
TEST_P(TracerFixture, MachineLoadIsSampledWhileRecording)
{
    if (!compile_helper(folder, "usage", g_usage_programs)) {
        GTEST_SKIP() << "needs a C compiler";
    }
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    I64 code = 0;
    Process *p = run({(std::string(folder) + "/usage").c_str(), "spin", "1200"}, &code);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(code, 0);
    recording_drain(&c);
    I64 count = capture_load_count(&c);
    ASSERT_GE(count, 3) << "1.2 s of recording";
    long long total_kib = 0;
    {
        FILE *meminfo = fopen("/proc/meminfo", "r");
        ASSERT_NE(meminfo, nullptr);
        ASSERT_EQ(fscanf(meminfo, "MemTotal: %lld kB", &total_kib), 1);
        fclose(meminfo);
    }
    U32 busiest = 0;
    for (I64 i = 0; i < count; i += 1) {
        const LoadSample *s = capture_load_at(&c, i);
        SCOPED_TRACE(i);
        EXPECT_EQ(s->cpu_count, (U32)sysconf(_SC_NPROCESSORS_ONLN));
        EXPECT_LE(s->cpu_milli, s->cpu_count * 1000);
        EXPECT_EQ(s->memory_total, (U64)total_kib * 1024);
        EXPECT_GT(s->memory_used, 0u);
        EXPECT_LE(s->memory_used, s->memory_total);
        if (i > 0) {
            // A sample every quarter second, never two at once.
            EXPECT_GE(s->time - capture_load_at(&c, i - 1)->time, 200ll * 1000 * 1000);
        }
        if (s->time >= p->first_exec.time && s->time <= p->end_time) {
            busiest = std::max(busiest, s->cpu_milli);
        }
    }
    EXPECT_GE(busiest, 700u) << "a core spun while the samples were taken";
}

struct ChildRun {
    int exit_code;
    std::string err;
};

ChildRun run_in_child(const std::function<int()> &body)
{
    ChildRun r = {-1, ""};
    int err_pipe[2];
    if (pipe(err_pipe) != 0) {
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(err_pipe[1]);
        _exit(body());
    }
    close(err_pipe[1]);
    char chunk[256];
    for (ssize_t got; (got = read(err_pipe[0], chunk, sizeof(chunk))) > 0;) {
        r.err.append(chunk, (size_t)got);
    }
    close(err_pipe[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    }
    return r;
}

// Drops root in a forked child: the user "nobody", which clears every
// capability. False when that failed.
// The descriptors open in this process.
std::set<int> open_descriptors(void)
{
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    while (dir) {
        struct dirent *entry = readdir(dir);
        if (!entry) {
            break;
        }
        // The listing's own descriptor is closed again right after.
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir)) {
            fds.insert(atoi(entry->d_name));
        }
    }
    if (dir) {
        closedir(dir);
    }
    return fds;
}

std::string descriptor_target(int fd)
{
    char path[64];
    char target[256] = {};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

// The tracer's thread failing on its own (its event source broke) ends the
// recording: the drain reports "Recording failed." and stops the tracer.
// The source is broken for real: the descriptor the thread waits on (the BPF
// ring's epoll descriptor, or the connector's socket) is replaced by a pipe
// whose reader is gone, which polls as an error and is no socket. The
// ptrace tracer's records socket gets a record that cannot be one instead,
// after which its stream is out of step for good.
TEST_P(TracerFixture, TracerThreadFailingOnItsOwnEndsTheRecording)
{
    os_launch_prepare(); // its socket is not the tracer's
    std::set<int> before = open_descriptors();
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    bool bpf = GetParam().tracer == &g_bpf_tracer;
    const char *source_kind = bpf ? "anon_inode:[eventpoll]" : "socket:";
    std::vector<int> sources;
    for (int fd : open_descriptors()) {
        if (!before.count(fd) && descriptor_target(fd).rfind(source_kind, 0) == 0) {
            sources.push_back(fd);
        }
    }
    ASSERT_FALSE(sources.empty()) << "no new " << source_kind << " descriptor";
    if (GetParam().launched_only) {
        // Both ends are here until the launch takes the keeper's: whichever
        // reaches the tracer's thread breaks it.
        LaunchTraceRecord malformed = {};
        malformed.type = LaunchTraceRecord_Fork;
        malformed.size = 12;
        for (int fd : sources) {
            EXPECT_EQ(send(fd, &malformed, sizeof(malformed), MSG_DONTWAIT | MSG_NOSIGNAL), (ssize_t)sizeof(malformed));
        }
    } else {
        int source = sources.back();
        int broken[2];
        ASSERT_EQ(pipe(broken), 0);
        close(broken[0]);
        ASSERT_EQ(dup2(broken[1], source), source);
        close(broken[1]);
        // A process wakes the thread, which then meets the broken source.
        ASSERT_EQ(finish(launch({"/bin/true"})), 0);
    }
    RecordingDrain drained = {};
    for (int i = 0; i < 1000 && g_recording; i += 1) {
        drained = recording_drain(&c);
        if (drained.error) {
            break;
        }
        usleep(10 * 1000);
    }
    EXPECT_EQ(drained.error, 1);
    EXPECT_FALSE(g_recording);
    EXPECT_EQ(str(record_error_message(drained.error)), "Recording failed.");
    // The tracer was stopped: a new recording can start.
    EXPECT_EQ(trace_start(), 0);
    trace_stop();
}

// A ring record too short to hold its header is malformed: the recording is
// marked as having lost events rather than skipping it silently.
TEST(TracerRecords, BpfRecordShorterThanItsHeaderIsDropped)
{
    snoop_queue_init();
    const U8 bytes[8] = {1, 2, 3};
    for (size_t size : {(size_t)0, (size_t)3, (size_t)8}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(bpf_handle_record_for_test(bytes, size), 0);
        SnoopEvent *e = snoop_take();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, (U32)SnoopEventKind_Dropped);
        EXPECT_EQ(e->next, nullptr);
    }
    Capture c;
    capture_init(&c);
    g_recording = true;
    bpf_handle_record_for_test(bytes, 3);
    recording_drain(&c);
    EXPECT_EQ(c.events_dropped, 1);
    g_recording = false;
    capture_release(&c);
    snoop_queue_destroy();
}

// User and system time are the precise run time split in the ratio of the
// tick-sampled ones, as wait4 reports them; a side never sampled gets none.
TEST(TracerRecords, RunTimeIsSplitInTheRatioOfTheSampledTimes)
{
    struct Case {
        const char *name;
        U64 user, system, runtime;
        U64 want_user, want_system;
    };
    const Case cases[] = {
        {"three to one", 300, 100, 1000, 750, 250},
        {"never in the kernel", 400, 0, 1000, 1000, 0},
        {"never in user space", 0, 400, 1000, 0, 1000},
        {"never sampled", 0, 0, 1000, 1000, 0},
        {"no run time", 300, 100, 0, 0, 0},
        // Products beyond 64 bits: hours of CPU in nanoseconds.
        {"large", 3000000000000ull, 1000000000000ull, 8000000000000ull, 6000000000000ull, 2000000000000ull},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        U64 user = 0, system = 0;
        usage_split_runtime(k.user, k.system, k.runtime, &user, &system);
        EXPECT_EQ(user, k.want_user);
        EXPECT_EQ(system, k.want_system);
    }
}

bool become_nobody(void)
{
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// Without the privilege (a child that became the unprivileged user "nobody",
// which clears its capabilities) each privileged tracer reports code 2, says
// in one line how to grant the privilege and leaves nothing open or running;
// so does the program's tracer for a recording of the whole machine (the
// window's). For a build the program launches it records with ptrace
// instead and says so, unless BPF was insisted on; ptrace insisted on for
// the whole machine is refused.
TEST(TracerPrivilege, UnprivilegedStartFailsWithCodeTwoAndAdviceUnlessTheBuildIsLaunched)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "dropping the privilege needs root";
    }
    struct Case {
        const char *name;
        const Tracer *tracer;
        const char *choice; // TNW_TRACER, or null
        bool launched;      // trace_for_launch
        int code;
        std::vector<const char *> says; // on the one line printed; none: nothing printed
    };
    const char *const advice = "setcap cap_bpf,cap_perfmon,cap_net_admin+ep";
    const Case cases[] = {
        {"connector", &g_connector_tracer, nullptr, false, 2, {"run as root", "setcap cap_net_admin+ep"}},
        {"bpf", &g_bpf_tracer, nullptr, false, 2, {"run as root", advice}},
        {"linux, whole machine", &g_linux_tracer, nullptr, false, 2, {"run as root", advice}},
        {"linux, launched build", &g_linux_tracer, nullptr, true, 0,
         {"the BPF tracer needs privileges", "recording the launched build with ptrace"}},
        {"linux, launched build, bpf insisted on", &g_linux_tracer, "bpf", true, 2, {"run as root", advice}},
        {"linux, whole machine, ptrace insisted on", &g_linux_tracer, "ptrace", false, 2,
         {"the ptrace tracer records only a build the program launches"}},
        {"ptrace", &g_ptrace_tracer, nullptr, false, 0, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ChildRun r = run_in_child([&] {
            if (!become_nobody()) {
                return 100;
            }
            if (k.choice) {
                setenv("TNW_TRACER", k.choice, 1);
            } else {
                unsetenv("TNW_TRACER");
            }
            snoop_queue_init();
            trace_install(k.tracer);
            trace_for_launch(k.launched);
            int fds = count_entries("/proc/self/fd");
            int threads = count_entries("/proc/self/task");
            RecordError error = trace_start();
            trace_stop();
            bool clean = count_entries("/proc/self/fd") == fds && count_entries("/proc/self/task") == threads;
            return error * 10 + (clean ? 0 : 1);
        });
        const std::string &output = r.err;
        EXPECT_EQ(r.exit_code, k.code * 10) << "code * 10 + leaked; output: " << output;
        for (const char *text : k.says) {
            EXPECT_NE(output.find(text), std::string::npos) << text << " in: " << output;
        }
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), k.says.empty() ? 0 : 1) << output;
    }
}

// Where the kernel refuses the BPF programs (here: a ring buffer far larger
// than the kernel allows, standing in for a kernel without BTF), the
// program's tracer says so in one line and records with the connector.
TEST(TracerFallback, KernelRefusingBpfFallsBackToTheConnector)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    ChildRun r = run_in_child([] {
        g_bpf_ring_buffer_size = 0xFFFFFFFFu; // no ring that size
        // The connector may hear of other processes of the machine before it
        // is stopped: its events need the queue, as in the program.
        snoop_queue_init();
        trace_install(&g_linux_tracer);
        int threads = count_entries("/proc/self/task");
        RecordError error = trace_start();
        bool running = count_entries("/proc/self/task") == threads + 1;
        trace_stop();
        bool stopped = count_entries("/proc/self/task") == threads;
        return error * 10 + (running ? 0 : 1) + (stopped ? 0 : 2);
    });
    const std::string &output = r.err;
    EXPECT_EQ(r.exit_code, 0) << "code * 10 + not running + not stopped; output: " << output;
    EXPECT_NE(output.find("the kernel refused the BPF process tracer"), std::string::npos) << output;
    EXPECT_NE(output.find("recording with the process events connector instead"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Tracers, TracerFixture, ::testing::ValuesIn(g_tracer_kinds),
                         [](const ::testing::TestParamInfo<TracerKind> &info) { return std::string(info.param.name); });

} // namespace
