// The Linux tracers (BPF, and the process-events connector it falls back to)
// against real processes, checked through the model as the timeline would
// show them. Needs root; without the privilege the recording tests skip.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <grp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/capture_session.h"
#include "model/process_name.h"
#include "os/os.h"
#include "snoop/snoop_hooks.h"
#include "snoop/snoop_linux.h"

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

struct TracerKind {
    const char *name;
    const Tracer *tracer;
    // The connector reads /proc after the event, so what a process ran can
    // be gone or changed by then; the BPF tracer captures it at the exec.
    bool reads_proc_late;
};

const TracerKind g_tracer_kinds[] = {
    {"Bpf", &g_bpf_tracer, false},
    {"Connector", &g_connector_tracer, true},
};

#define SKIP_WITHOUT_PRIVILEGE "tracing processes needs root (CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN)"

struct TracerFixture : ::testing::TestWithParam<TracerKind> {
    Capture c = {};
    char folder[64] = "/tmp/tnw_tracer_XXXXXX";
    I64 started = 0; // wall clock before the last run began
    I64 ended = 0;   // and after it was reaped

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
        rmdir(folder);
    }

    // Starts recording; false (after skipping the test) without the privilege.
    bool record()
    {
        RecordError error = recording_start(&c);
        if (error == 2) {
            return false;
        }
        EXPECT_EQ(error, 0);
        return error == 0;
    }

    // Runs the command to its end and drains until its exit is in the
    // capture (or 10 seconds passed); returns its process.
    Process *run(std::vector<const char *> argv, int *wait_status)
    {
        started = os_now_unix_ns();
        pid_t pid = spawn_in(folder, argv);
        EXPECT_NE(pid, 0);
        if (!pid) {
            return nullptr;
        }
        EXPECT_EQ(waitpid(pid, wait_status, 0), pid);
        ended = os_now_unix_ns();
        Process *p = nullptr;
        for (int i = 0; i < 1000; i += 1) {
            recording_drain(&c);
            p = find_process(c.first_root, (U64)pid);
            if (p && p->exit_kind != ExitKind_None) {
                break;
            }
            usleep(10 * 1000);
        }
        snoop_stop();
        EXPECT_NE(p, nullptr) << "process " << pid << " is not in the capture";
        return p;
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
    int status = 0;
    Process *shell = run({"/bin/sh", "-c", script}, &status);
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    SCOPED_TRACE(describe(&c, shell));

    Seen top = seen_of(&c, shell);
    EXPECT_EQ(top.label, "sh");
    EXPECT_EQ(top.program, "/bin/sh");
    EXPECT_EQ(top.args, std::string("/bin/sh -c ") + script);
    EXPECT_EQ(top.cwd, folder);
    EXPECT_EQ(top.exit_kind, ExitKind_Exited);
    EXPECT_EQ(top.exit_value, 3);
    // Kernel time stamps land on the wall clock (a millisecond of slack for
    // the offset measured at start).
    I64 slack = 1000000;
    EXPECT_GE(process_start_time(shell), started - slack);
    EXPECT_LE(shell->end_time, ended + slack);
    EXPECT_LT(process_start_time(shell), shell->end_time);
    // The test program started before the recording, yet the shell's start
    // is labelled after it rather than "fork of unknown".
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
    int status = 0;
    Process *shell = run({"/bin/sh", "-c", "sleep 0.1; ./nap 0.1; exit 0"}, &status);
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
        std::vector<const char *> argv = {"/bin/sh", "-c", "/bin/sleep 0.2; exit 0", "sh"};
        for (int j = 0; j < cases[i].extra; j += 1) {
            argv.push_back(extras[i].c_str());
        }
        if (i > 0) {
            ASSERT_TRUE(record()); // a fresh capture for each case
        }
        SCOPED_TRACE("case " + std::to_string(i));
        int status = 0;
        Process *shell = run(argv, &status);
        ASSERT_NE(shell, nullptr);
        ProcessExec *exec = shell->first_exec.next;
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
    pid_t burst = spawn_in(folder, {"/bin/sh", "-c", "i=0; while [ $i -lt 200 ]; do /bin/true & i=$((i+1)); done; wait"});
    int status = 0;
    bool reaped = burst != 0 && waitpid(burst, &status, 0) == burst;
    mutex_leave(&g_snoop_queue.lock);
    ASSERT_TRUE(reaped);
    EXPECT_EQ(c.events_dropped, 0);
    for (int i = 0; i < 1000 && !c.events_dropped; i += 1) {
        recording_drain(&c);
        usleep(10 * 1000);
    }
    EXPECT_EQ(c.events_dropped, 1);
    EXPECT_TRUE(g_recording); // lost records do not end the recording
}

void thread_does_nothing(void *) {}

// Threads start and end through the same kernel paths as processes; none of
// them may show up as a process (here the test's own threads, whose process
// started before the recording and so has no process in the capture).
TEST_P(TracerFixture, ThreadsAreNotProcesses)
{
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
    int status = 0;
    Process *after = run({"/bin/true"}, &status);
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
    // Once stopped, processes that come and go leave nothing in the queue.
    int status = 0;
    pid_t pid = spawn_in(folder, {"/bin/true"});
    ASSERT_NE(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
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
    int status = 0;
    Process *shell = run({"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do /bin/true & i=$((i+1)); done; wait"},
                         &status);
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
// whose reader is gone, which polls as an error and is no socket.
TEST_P(TracerFixture, TracerThreadFailingOnItsOwnEndsTheRecording)
{
    std::set<int> before = open_descriptors();
    if (!record()) {
        GTEST_SKIP() << SKIP_WITHOUT_PRIVILEGE;
    }
    bool bpf = GetParam().tracer == &g_bpf_tracer;
    const char *source_kind = bpf ? "anon_inode:[eventpoll]" : "socket:";
    int source = -1;
    for (int fd : open_descriptors()) {
        if (!before.count(fd) && descriptor_target(fd).rfind(source_kind, 0) == 0) {
            source = fd;
        }
    }
    ASSERT_GE(source, 0) << "no new " << source_kind << " descriptor";
    int broken[2];
    ASSERT_EQ(pipe(broken), 0);
    close(broken[0]);
    ASSERT_EQ(dup2(broken[1], source), source);
    close(broken[1]);
    // A process wakes the thread, which then meets the broken source.
    int status = 0;
    pid_t pid = spawn_in(folder, {"/bin/true"});
    ASSERT_NE(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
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

bool become_nobody(void)
{
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// Without the privilege (a child that became the unprivileged user "nobody",
// which clears its capabilities) each tracer reports code 2, says in one line
// how to grant the privilege and leaves nothing open or running.
TEST(TracerPrivilege, UnprivilegedStartFailsWithCodeTwoAndAdvice)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "dropping the privilege needs root";
    }
    struct Case {
        const char *name;
        const Tracer *tracer;
        const char *advice;
    };
    const Case cases[] = {
        {"connector", &g_connector_tracer, "setcap cap_net_admin+ep"},
        {"bpf", &g_bpf_tracer, "setcap cap_bpf,cap_perfmon,cap_net_admin+ep"},
        {"linux", &g_linux_tracer, "setcap cap_bpf,cap_perfmon,cap_net_admin+ep"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ChildRun r = run_in_child([&] {
            if (!become_nobody()) {
                return 100;
            }
            trace_install(k.tracer);
            int fds = count_entries("/proc/self/fd");
            int threads = count_entries("/proc/self/task");
            RecordError error = trace_start();
            bool clean = count_entries("/proc/self/fd") == fds && count_entries("/proc/self/task") == threads;
            trace_stop();
            return error * 10 + (clean ? 0 : 1);
        });
        const std::string &output = r.err;
        EXPECT_EQ(r.exit_code, 20) << "code * 10 + leaked; output: " << output;
        EXPECT_NE(output.find("run as root"), std::string::npos) << output;
        EXPECT_NE(output.find(k.advice), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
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
