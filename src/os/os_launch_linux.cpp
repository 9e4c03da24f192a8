// Launching the build on Linux: "<shell> -c <command>" in a process group of
// its own, started by a keeper process that stands in for a job object. The
// keeper also passes a signal on to every process of the build, so a stopped
// build may clean up before it is killed.
//
// The keeper is forked from the program (before the recording starts, so the
// recording shows the build alone), becomes a child subreaper and starts the
// shell. Every process the build starts stays below it, also those that
// leave the group or the session (ninja's jobs, setsid): when their parent
// dies they are handed to the keeper, not to init. So one request kills the
// whole build, and when the program ends, however it ends, the keeper sees
// its end of the socket close and kills everything below it.
//
// The program and its keeper talk over a socket: the program sends the launch
// (laid out in a shared mapping), "kill" requests, and closes the socket at
// exit; the keeper reports the shell's start, its stops and its end.
#include "os/os_launch.h"
#include "os/keeper_trace_linux.h"
#include "os/os_socket_linux.h"
#include "os/os.h"
#include "os/os_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The shared mapping that carries one launch (shell, arguments and
// environment) to the keeper. Only the pages written are ever backed.
#define LAUNCH_SHARED_BYTES (64ll << 20)
// Builds running at once from one program; each has its keeper.
#define LAUNCH_KEEPERS_MAX 16
// Rounds of the keeper's kill sweep before it gives up on a process that
// keeps escaping (one that forks faster than it is killed).
#define KEEPER_KILL_ROUNDS 2000

// Standard streams that were closed when the program started (bit n for
// descriptor n); /dev/null holds their place.
static U32 g_launch_closed_streams;

void os_standard_streams_reserve(void)
{
    for (int fd = 0; fd < 3; fd += 1) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is this one: the lower ones are open by now.
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
            g_launch_closed_streams |= 1u << fd;
        }
    }
}

// ---- Messages between the program and the keeper ----------------------------------------

enum KeeperNote : I32 {
    KeeperNote_Started = 1,    // value: the shell's pid
    KeeperNote_ExecFailed = 2, // value: errno of execve
    KeeperNote_Stopped = 3,    // value: the signal that stopped the shell
    KeeperNote_Exited = 4,     // value: exit status; leftovers: processes still below the keeper
    KeeperNote_TraceFailed = 5, // value: errno of ptrace; the build was not started
};

struct KeeperMessage {
    I32 note;
    I32 value;
    I32 leftovers;
    I32 unused;
};

enum KeeperRequest : U8 {
    KeeperRequest_Launch = 'L',
    KeeperRequest_Kill = 'K',
    KeeperRequest_Signal = 'S', // followed by the signal's number in one byte
};

// What the program lays out in the shared mapping before it asks for the
// launch. The pointers are valid in the keeper too: it was forked with the
// mapping at the same address.
struct LaunchPlan {
    char *const *argv;
    char *const *envp;
    const char *working_folder; // the program's, at the launch
    I32 take_terminal;
    I32 fd_limit;
    U32 trace_flags; // LAUNCH_TRACE_*, when a records socket came with the launch
    // With run_as the shell takes on these ids and groups before it runs.
    I32 run_as;
    U32 uid;
    U32 gid;
    U32 group_count;
    const U32 *groups;
};
static_assert(sizeof(gid_t) == sizeof(U32), "the groups are handed to setgroups as they lie");

// ---- Environment --------------------------------------------------------------------

EnvList os_environment_read(Arena *arena)
{
    U32 count = 0;
    for (char **entry = environ; entry && *entry; entry += 1) {
        count += 1;
    }
    EnvList list = {};
    list.vars = arena_push_zeroed<EnvVar>(arena, (I64)count + 1);
    for (char **entry = environ; entry && *entry; entry += 1) {
        S8 text = S8{(const U8 *)*entry, (I64)strlen(*entry)};
        // A name never starts with "=", so the split is searched from the second byte.
        I64 equals = text.count > 1 ? s8_find(text, 1, s8("=")) : text.count;
        if (equals >= text.count) {
            continue;
        }
        S8 name = S8{text.ptr, equals};
        S8 value = S8{text.ptr + equals + 1, text.count - equals - 1};
        list.vars[list.count].name = s8_format(arena, "%v", name);
        list.vars[list.count].value = s8_format(arena, "%v", value);
        list.count += 1;
    }
    return list;
}

// ---- The build's user ----------------------------------------------------------------

// Not finding a user is one of these besides 0 (glibc's files lookup says 0;
// other sources of the password database say ENOENT, ESRCH, EBADF or EPERM).
static bool launch_user_not_found(int error)
{
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

bool os_launch_user_lookup(Arena *arena, S8 name, LaunchUser *out, S8 *problem)
{
    *out = LaunchUser{};
    ArenaTemp scratch = scratch_begin(&arena, 1);
    const char *c_name = os_cstr_from_s8(scratch.arena, name);
    struct passwd entry = {};
    struct passwd *found = nullptr;
    int error = 0;
    // The entry's texts go into a buffer that must be large enough for
    // whatever the database holds; ERANGE asks for a larger one.
    for (I64 size = 4096; c_name && size <= (16ll << 20); size *= 4) {
        char *buffer = arena_push_array<char>(scratch.arena, size);
        error = getpwnam_r(c_name, &entry, buffer, (size_t)size, &found);
        if (error != ERANGE) {
            break;
        }
    }
    if (!found) {
        if (problem) {
            *problem = launch_user_not_found(error)
                           ? s8_format(arena, "no user '%v'", name)
                           : s8_format(arena, "couldn't look up user '%v': %s", name, strerror(error));
        }
        scratch_end(scratch);
        return false;
    }
    gid_t *groups = nullptr;
    int count = 32;
    for (I32 attempt = 0; attempt < 16; attempt += 1) {
        int room = count;
        groups = arena_push_array<gid_t>(scratch.arena, room);
        // -1 when the room was too small; `count` then says how much it takes.
        if (getgrouplist(found->pw_name, found->pw_gid, groups, &count) >= 0) {
            break;
        }
        groups = nullptr;
        count = count > room ? count : room * 2;
    }
    if (!groups) {
        if (problem) {
            *problem = s8_format(arena, "couldn't list the groups of user '%v'", name);
        }
        scratch_end(scratch);
        return false;
    }
    out->uid = (U32)found->pw_uid;
    out->gid = (U32)found->pw_gid;
    out->group_count = (U32)count;
    out->groups = arena_push_array<U32>(arena, count > 0 ? count : 1);
    for (int i = 0; i < count; i += 1) {
        out->groups[i] = (U32)groups[i];
    }
    out->name = s8_format(arena, "%s", found->pw_name);
    out->home = s8_format(arena, "%s", found->pw_dir ? found->pw_dir : "");
    scratch_end(scratch);
    return true;
}

bool os_launch_user_permitted(Arena *arena, S8 *problem)
{
    // Root has both; a program granted them may do the same.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    U32 needed = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    bool permitted = syscall(SYS_capget, &header, data) == 0 && (data[0].effective & needed) == needed;
    if (!permitted && problem) {
        *problem = s8_format(arena, "needs root (or CAP_SETUID and CAP_SETGID) to run the build as another user");
    }
    return permitted;
}

S8 os_launch_sudo_user(void)
{
    const char *name = getenv("SUDO_USER");
    if (geteuid() != 0 || !name || !name[0]) {
        return S8{};
    }
    return s8_from_cstr(name, 4096);
}

// ---- The keeper ---------------------------------------------------------------------------
// Runs in a child forked from a program that may have threads: only calls
// that are safe after fork, no allocation.

static void keeper_send(int sock, I32 note, I32 value, I32 leftovers)
{
    KeeperMessage message = {note, value, leftovers, 0};
    while (send(sock, &message, sizeof(message), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The parent pid in a /proc/<pid>/stat text: the field after the state,
// which follows the last ")" (the program name may hold anything).
static I64 keeper_stat_parent(const char *stat, I64 count)
{
    I64 close_paren = -1;
    for (I64 i = 0; i < count; i += 1) {
        if (stat[i] == ')') {
            close_paren = i;
        }
    }
    if (close_paren < 0) {
        return -1;
    }
    I64 at = close_paren + 1;
    while (at < count && stat[at] == ' ') {
        at += 1;
    }
    while (at < count && stat[at] != ' ') { // the state letter
        at += 1;
    }
    while (at < count && stat[at] == ' ') {
        at += 1;
    }
    I64 parent = 0;
    bool digits = false;
    while (at < count && stat[at] >= '0' && stat[at] <= '9') {
        parent = parent * 10 + (stat[at] - '0');
        digits = true;
        at += 1;
    }
    return digits ? parent : -1;
}

struct KeeperTable {
    I32 *pids;    // every process found, with its parent at the same index
    I32 *parents;
    I64 capacity; // entries of pids and parents
    U8 *below;    // one bit per possible pid: below the keeper
    I64 pid_limit;
};

// Lists every process of the system with its parent (from /proc) into the
// table; returns the count.
static I64 keeper_list_processes(KeeperTable *table)
{
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return 0;
    }
    I64 count = 0;
    alignas(8) char entries[8192];
    for (;;) {
        long got = syscall(SYS_getdents64, proc, entries, sizeof(entries));
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            U16 length;
            memcpy(&length, entries + at + 16, sizeof(length));
            const char *name = entries + at + 19;
            at += length;
            I64 pid = 0;
            I32 digits = 0;
            char path[32];
            for (; name[digits] >= '0' && name[digits] <= '9' && digits < 16; digits += 1) {
                pid = pid * 10 + (name[digits] - '0');
                path[digits] = name[digits];
            }
            if (digits == 0 || name[digits] != 0 || count >= table->capacity ||
                pid >= table->pid_limit) {
                continue;
            }
            memcpy(path + digits, "/stat", 6);
            int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            char stat[512];
            ssize_t n = read(fd, stat, sizeof(stat));
            close(fd);
            I64 parent = n > 0 ? keeper_stat_parent(stat, n) : -1;
            if (parent >= 0 && parent < table->pid_limit) {
                table->pids[count] = (I32)pid;
                table->parents[count] = (I32)parent;
                count += 1;
            }
        }
    }
    close(proc);
    return count;
}

static bool keeper_is_below(const KeeperTable *table, I64 pid)
{
    return (table->below[pid >> 3] >> (pid & 7)) & 1;
}

// Sends `signal_number` to every process below the keeper; returns how many
// it found.
static I64 keeper_signal_descendants(KeeperTable *table, pid_t self, int signal_number)
{
    I64 count = keeper_list_processes(table);
    memset(table->below, 0, (size_t)(table->pid_limit / 8 + 1));
    table->below[self >> 3] |= (U8)(1u << (self & 7));
    // Children mostly have higher pids than their parents and /proc lists in
    // pid order, so this settles in one or two passes.
    I64 found = 0;
    for (bool changed = true; changed;) {
        changed = false;
        for (I64 i = 0; i < count; i += 1) {
            I64 pid = table->pids[i];
            if (!keeper_is_below(table, pid) && keeper_is_below(table, table->parents[i])) {
                table->below[pid >> 3] |= (U8)(1u << (pid & 7));
                changed = true;
                found += 1;
            }
        }
    }
    for (I64 i = 0; i < count; i += 1) {
        if (table->pids[i] != self && keeper_is_below(table, table->pids[i])) {
            kill(table->pids[i], signal_number);
        }
    }
    return found;
}

struct KeeperState {
    int sock;
    pid_t self;
    pid_t shell;      // 0 before the launch
    bool shell_ended; // its end was reported
    KeeperTable table;
    KeeperTrace trace; // trace.out < 0: the build is not traced
};

// Reaps every child that changed state; reports the shell's stops and end.
// Returns false once the keeper has no child left.
static bool keeper_reap(KeeperState *k)
{
    bool tracing = k->trace.out >= 0;
    for (;;) {
        int status = 0;
        // A tracer hears of the stops and ends of every thread it traces.
        pid_t pid = waitpid(-1, &status, WNOHANG | (tracing ? __WALL : WUNTRACED));
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0) {
            return false; // ECHILD: nobody is left
        }
        if (pid == 0) {
            return true;
        }
        int stop_signal = 0;
        if (tracing && WIFSTOPPED(status)) {
            stop_signal = keeper_trace_stopped(&k->trace, pid, status);
        } else if (tracing) {
            keeper_trace_ended(&k->trace, pid, status);
        } else if (WIFSTOPPED(status)) {
            stop_signal = WSTOPSIG(status);
        }
        if (pid != k->shell || k->shell_ended) {
            continue;
        }
        if (WIFSTOPPED(status)) {
            if (stop_signal != 0) {
                keeper_send(k->sock, KeeperNote_Stopped, stop_signal, 0);
            }
        } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
            I32 code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            k->shell_ended = true;
            // The shell's orphans were handed to the keeper as it died, so
            // whether any is left is known now.
            siginfo_t info = {};
            bool leftovers =
                waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | (tracing ? __WALL : 0)) == 0;
            // The recorder has everything up to the shell's end before it hears of it.
            if (tracing) {
                keeper_trace_flush(&k->trace);
            }
            keeper_send(k->sock, KeeperNote_Exited, code, leftovers ? 1 : 0);
        }
    }
}

// Kills everything below the keeper until nothing is left, reaping as it goes.
static void keeper_kill_all(KeeperState *k)
{
    for (I32 round = 0; round < KEEPER_KILL_ROUNDS; round += 1) {
        I64 found = keeper_signal_descendants(&k->table, k->self, SIGKILL);
        bool children = keeper_reap(k);
        if (found == 0 && !children) {
            return;
        }
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Between fork and exec in the shell's process. With `go` (>= 0) the keeper
// traces the build: the shell waits until it is seized, then installs the
// filter.
[[noreturn]] static void keeper_child_run(const LaunchPlan *plan, int error_fd, int go)
{
    setpgid(0, 0);
    if (plan->take_terminal) {
        // SIGTTOU is ignored in the keeper, so a group in the background may do this.
        tcsetpgrp(STDIN_FILENO, getpid());
    }
    // The keeper may have been started before the program moved.
    if (chdir(plan->working_folder) != 0) {
        int error = errno;
        if (write(error_fd, &error, sizeof(error)) != (ssize_t)sizeof(error)) {
        }
        _exit(127);
    }
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; signal_number += 1) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    // Nothing of the program's besides the standard streams reaches the build:
    // an inherited lock file or socket would outlive the program in it.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan->fd_limit; fd += 1) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    for (int fd = 0; fd < 3; fd += 1) {
        fcntl(fd, F_SETFD, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (go >= 0) {
        keeper_trace_child_prepare(plan->trace_flags, go);
    }
    // The user last: the tracer's filter above is installed while the shell
    // still has the keeper's privilege. Groups go first, as only the
    // privileged may set them; the user ids, which give it up, go last.
    if (plan->run_as &&
        (setgroups(plan->group_count, (const gid_t *)plan->groups) != 0 ||
         setresgid(plan->gid, plan->gid, plan->gid) != 0 || setresuid(plan->uid, plan->uid, plan->uid) != 0)) {
        // Negative, so the program tells it from a failed exec.
        int error = -errno;
        if (write(error_fd, &error, sizeof(error)) != (ssize_t)sizeof(error)) {
        }
        _exit(127);
    }
    execve(plan->argv[0], plan->argv, plan->envp);
    int error = errno;
    if (write(error_fd, &error, sizeof(error)) != (ssize_t)sizeof(error)) {
        // The keeper then sees end of file and takes the shell for started.
    }
    _exit(127);
}

// Waits for a child of the keeper that will not run on to end; a traced one
// may stop on the way.
static void keeper_wait_child_end(KeeperState *k, pid_t pid)
{
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, __WALL);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return;
        }
        if (!WIFSTOPPED(status)) {
            if (k->trace.out >= 0) {
                keeper_trace_ended(&k->trace, pid, status);
            }
            return;
        }
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
}

// Starts tracing the shell `pid`, which waits for the byte on `go`; 0 or errno.
static int keeper_trace_start(KeeperState *k, pid_t pid, int go)
{
    int error = keeper_trace_seize(&k->trace, pid);
    if (error == 0) {
        U8 byte = 1;
        while (send(go, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        keeper_trace_child_answer(&k->trace, go);
    }
    close(go);
    return error;
}

// Starts the shell as the plan says; reports its start or why it failed.
// With `records` (>= 0) the build is traced and what the tracer sees goes
// there.
static bool keeper_launch(KeeperState *k, const LaunchPlan *plan, int records)
{
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        keeper_send(k->sock, KeeperNote_ExecFailed, errno, 0);
        return false;
    }
    int go_pipe[2] = {-1, -1};
    if (records >= 0) {
        if (!keeper_trace_begin(&k->trace, records, k->table.pid_limit, plan->trace_flags) ||
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, go_pipe) != 0) {
            keeper_send(k->sock, KeeperNote_TraceFailed, errno, 0);
            return false;
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (go_pipe[1] >= 0) {
            close(go_pipe[1]);
        }
        keeper_child_run(plan, error_pipe[1], go_pipe[0]);
    }
    int fork_error = errno;
    close(error_pipe[1]);
    if (go_pipe[0] >= 0) {
        close(go_pipe[0]);
    }
    if (pid < 0) {
        close(error_pipe[0]);
        if (go_pipe[1] >= 0) {
            close(go_pipe[1]);
        }
        keeper_send(k->sock, KeeperNote_ExecFailed, fork_error, 0);
        return false;
    }
    if (records >= 0) {
        int trace_error = keeper_trace_start(k, pid, go_pipe[1]);
        if (trace_error != 0) {
            // Not traced, the build would not be recorded: it is not run.
            close(error_pipe[0]);
            kill(pid, SIGKILL);
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            keeper_send(k->sock, KeeperNote_TraceFailed, trace_error, 0);
            return false;
        }
    }
    // Both sides set the group and the terminal, so neither order of running
    // leaves the shell reading a terminal it does not own.
    setpgid(pid, pid);
    if (plan->take_terminal) {
        tcsetpgrp(STDIN_FILENO, pid);
    }
    int exec_error = 0;
    ssize_t n;
    do {
        n = read(error_pipe[0], &exec_error, sizeof(exec_error));
    } while (n < 0 && errno == EINTR);
    close(error_pipe[0]);
    if (n == (ssize_t)sizeof(exec_error)) {
        keeper_wait_child_end(k, pid);
        if (k->trace.out >= 0) {
            keeper_trace_flush(&k->trace);
        }
        keeper_send(k->sock, KeeperNote_ExecFailed, exec_error, 0);
        return false;
    }
    k->shell = pid;
    keeper_send(k->sock, KeeperNote_Started, pid, 0);
    // The keeper no longer needs the program's streams or folder: holding
    // them could keep a reader of the program's output waiting.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup3(null_fd, 0, 0);
        dup3(null_fd, 1, 0);
        dup3(null_fd, 2, 0);
        close(null_fd);
    }
    if (chdir("/") != 0) {
        // Staying in the build's folder only keeps that folder busy.
    }
    return true;
}


// Leaves once what the tracer holds back has been passed on.
[[noreturn]] static void keeper_exit(KeeperState *k)
{
    if (k->trace.out >= 0) {
        keeper_trace_flush(&k->trace);
    }
    _exit(0);
}

[[noreturn]] static void keeper_run(int sock, I64 pid_limit)
{
    static const int ignored[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
    for (int signal_number : ignored) {
        signal(signal_number, SIG_IGN);
    }
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    int children = signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Its own name, so that whoever kills the program by name (pkill,
    // killall) leaves the keeper to clean up after it.
    prctl(PR_SET_NAME, "tnw-keeper", 0, 0, 0);

    KeeperState k = {};
    k.sock = sock;
    k.self = getpid();
    // Room for every possible process; only the pages used are ever backed.
    k.table.capacity = pid_limit;
    k.table.pid_limit = pid_limit;
    I64 table_bytes = pid_limit * 2 * (I64)sizeof(I32) + pid_limit / 8 + 1;
    U8 *table = (U8 *)mmap(nullptr, (size_t)table_bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED || children < 0) {
        _exit(1); // the program sees the socket close and fails the launch
    }
    k.table.pids = (I32 *)table;
    k.table.parents = (I32 *)(table + pid_limit * sizeof(I32));
    k.table.below = table + pid_limit * 2 * sizeof(I32);

    for (;;) {
        bool records = k.trace.out >= 0 && !k.trace.consumer_gone;
        struct pollfd fds[4] = {{sock, POLLIN, 0},
                                {children, POLLIN, 0},
                                {records ? k.trace.out : -1, POLLIN, 0},
                                {k.trace.listener, POLLIN, 0}};
        if (poll(fds, 4, keeper_trace_wait_ms(&k.trace)) < 0 && errno != EINTR) {
            break;
        }
        if (fds[3].revents & POLLIN) {
            keeper_trace_notified(&k.trace);
        } else if (fds[3].revents) {
            // Every thread that used the filter is gone.
            close(k.trace.listener);
            k.trace.listener = -1;
        }
        if (fds[2].revents) {
            keeper_trace_request(&k.trace);
        }
        if (fds[1].revents) {
            struct signalfd_siginfo info;
            while (read(children, &info, sizeof(info)) > 0) {
            }
            if (!keeper_reap(&k) && k.shell_ended) {
                keeper_exit(&k); // the build is over and left nothing behind
            }
        }
        keeper_trace_tick(&k.trace);
        if (fds[0].revents) {
            U8 request[16];
            int fd = -1;
            ssize_t n = os_socket_receive_fd(sock, request, sizeof(request), &fd);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // the program is gone
            }
            if (request[0] == KeeperRequest_Launch && n >= 1 + (ssize_t)sizeof(void *) &&
                k.shell == 0) {
                LaunchPlan *plan;
                memcpy(&plan, request + 1, sizeof(plan));
                if (!keeper_launch(&k, plan, fd)) {
                    keeper_exit(&k);
                }
            } else {
                if (fd >= 0) {
                    close(fd);
                }
                if (request[0] == KeeperRequest_Kill) {
                    keeper_kill_all(&k);
                } else if (request[0] == KeeperRequest_Signal && n >= 2 && request[1] > 0 &&
                           request[1] < NSIG) {
                    keeper_signal_descendants(&k.table, k.self, request[1]);
                }
            }
        }
    }
    keeper_kill_all(&k);
    keeper_exit(&k);
}

// ---- Keepers, as the program sees them --------------------------------------------------

struct LaunchKeeper {
    pid_t shell;       // 0: free slot
    int sock;
    pid_t keeper;      // the keeper process, a child of the program
    pid_t group;       // the group the terminal was handed to; 0 when the program kept it
};

static LaunchKeeper g_launch_keepers[LAUNCH_KEEPERS_MAX];

struct PreparedKeeper {
    int sock;      // -1: none
    U8 *shared;    // the mapping the launch is laid out in
    pid_t owner;   // the process that started it: a forked copy of the program must not use it
    pid_t keeper;
};

static PreparedKeeper g_prepared_keeper = {-1, nullptr, 0, 0};

static LaunchKeeper *launch_keeper_find(I64 shell)
{
    for (LaunchKeeper &keeper : g_launch_keepers) {
        if (shell > 0 && keeper.shell == (pid_t)shell) {
            return &keeper;
        }
    }
    return nullptr;
}

// Reaps a keeper that has left or is about to. The program waits for it, so
// that the build's processor time, which the keeper collected from the
// processes it reaped, counts among the program's children (time, getrusage).
static void launch_keeper_reap(pid_t keeper)
{
    int status;
    while (keeper > 0 && waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts a keeper as a child of the program.
static PreparedKeeper launch_keeper_start(void)
{
    PreparedKeeper result = {-1, nullptr, getpid(), 0};
    U8 *shared = (U8 *)mmap(nullptr, LAUNCH_SHARED_BYTES, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shared == MAP_FAILED) {
        log_print("os_shell_command_launch: mmap failed: %d\n", errno);
        return result;
    }
    // A datagram socket keeps messages whole; writing to a keeper that died
    // must not raise SIGPIPE, which send's flag takes care of.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        log_print("os_shell_command_launch: socketpair failed: %d\n", errno);
        munmap(shared, LAUNCH_SHARED_BYTES);
        return result;
    }
    long pid_max = 4194304 + 1;
    FILE *pid_max_file = fopen("/proc/sys/kernel/pid_max", "re");
    if (pid_max_file) {
        if (fscanf(pid_max_file, "%ld", &pid_max) != 1 || pid_max <= 0 || pid_max > (1l << 22)) {
            pid_max = 1l << 22;
        }
        pid_max += 1;
        fclose(pid_max_file);
    }
    // The signal handlers of the program must not run in the keeper.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t keeper = fork();
    if (keeper == 0) {
        close(fds[1]);
        // Its own descriptors besides the socket and the standard streams
        // are closed: a pipe kept open here could keep some reader of the
        // program waiting.
        int sock = fds[0];
        if (sock != 3) {
            dup3(sock, 3, O_CLOEXEC);
            sock = 3;
        }
        syscall(SYS_close_range, 4u, ~0u, 0u);
        sigset_t keep_blocked;
        sigemptyset(&keep_blocked);
        sigprocmask(SIG_SETMASK, &keep_blocked, nullptr);
        keeper_run(sock, pid_max);
    }
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fds[0]);
    if (keeper < 0) {
        log_print("os_shell_command_launch: fork failed: %d\n", fork_error);
        close(fds[1]);
        munmap(shared, LAUNCH_SHARED_BYTES);
        return result;
    }
    result.keeper = keeper;
    result.sock = fds[1];
    result.shared = shared;
    return result;
}

static void launch_keeper_discard(PreparedKeeper *keeper);

// The prepared keeper when this process started it. A copy of the program
// made by fork inherits another's: its descriptor is let go, so that the
// keeper still sees its program end.
static PreparedKeeper launch_prepared_take(void)
{
    PreparedKeeper keeper = g_prepared_keeper;
    g_prepared_keeper = PreparedKeeper{-1, nullptr, 0, 0};
    if (keeper.sock >= 0 && keeper.owner != getpid()) {
        keeper.keeper = 0; // not this process's child
        launch_keeper_discard(&keeper);
    }
    return keeper;
}

void os_launch_prepare(void)
{
    PreparedKeeper keeper = launch_prepared_take();
    g_prepared_keeper = keeper.sock >= 0 ? keeper : launch_keeper_start();
}

static void launch_keeper_discard(PreparedKeeper *keeper)
{
    if (keeper->sock >= 0) {
        close(keeper->sock); // the keeper leaves: it had nothing to keep
    }
    if (keeper->shared) {
        munmap(keeper->shared, LAUNCH_SHARED_BYTES);
    }
    launch_keeper_reap(keeper->keeper);
    *keeper = PreparedKeeper{-1, nullptr, 0, 0};
}

// ---- Terminal -----------------------------------------------------------------------

// Moves the terminal's foreground to `group`. A background process that does
// this gets SIGTTOU unless the signal is blocked, so it is blocked around the call.
static bool launch_terminal_set(pid_t group)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int result = tcsetpgrp(STDIN_FILENO, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result == 0;
}

static void launch_terminal_take_back(LaunchKeeper *keeper)
{
    if (keeper->group != 0) {
        keeper->group = 0;
        if (!launch_terminal_set(getpgrp())) {
            log_print("os_process_poll: tcsetpgrp failed: %d\n", errno);
        }
    }
}

// The build stopped (Ctrl+Z, or a read of the terminal from the background):
// as a shell does, the program takes the terminal back and stops itself, so
// the user's shell gets control. Once continued (fg or bg) it hands the
// terminal back when it is in the foreground again and continues the build.
static void launch_build_stopped(LaunchKeeper *keeper, int stop_signal)
{
    bool had_terminal = keeper->group != 0;
    if (!isatty(STDIN_FILENO) ||
        (!had_terminal && stop_signal != SIGTTIN && stop_signal != SIGTTOU)) {
        return; // stopped from outside: whoever stopped it continues it
    }
    launch_terminal_take_back(keeper);
    int own_signal = stop_signal == SIGTTIN || stop_signal == SIGTTOU ? stop_signal : SIGTSTP;
    struct sigaction action = {}, old = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(own_signal, &action, &old);
    sigset_t unblock, old_mask;
    sigemptyset(&unblock);
    sigaddset(&unblock, own_signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, &old_mask);
    // Stops every thread here until SIGCONT. In an orphaned group the
    // kernel discards the signal and the build simply goes on.
    kill(getpid(), own_signal);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(own_signal, &old, nullptr);
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
        (had_terminal || own_signal != SIGTSTP) && launch_terminal_set(keeper->shell)) {
        keeper->group = keeper->shell;
    }
    kill(-keeper->shell, SIGCONT);
}

// ---- Launching ----------------------------------------------------------------------

// The program run by the parent process, or empty when it cannot be read.
static S8 launch_parent_program(Arena *arena, pid_t parent)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/exe", (int)parent);
    char *buffer = arena_push_array<char>(arena, PATH_MAX + 1);
    ssize_t count = readlink(path, buffer, PATH_MAX);
    if (count <= 0) {
        return S8{};
    }
    buffer[count] = 0;
    return S8{(const U8 *)buffer, (I64)count};
}

// Lays the plan out in the shared mapping: the pointer arrays, then the texts.
// Returns null when it does not fit.
static LaunchPlan *launch_plan_write(U8 *shared, S8 shell, S8 command, EnvList env, S8 working_folder,
                                     bool take_terminal, int fd_limit, const LaunchUser *user)
{
    I64 env_count = 0;
    if (env.vars) {
        env_count = env.count;
    } else {
        for (char **entry = environ; entry && *entry; entry += 1) {
            env_count += 1;
        }
    }
    I64 at = (I64)sizeof(LaunchPlan);
    char **argv = (char **)(shared + at);
    at += 4 * (I64)sizeof(char *);
    char **envp = (char **)(shared + at);
    at += (env_count + 1) * (I64)sizeof(char *);
    U32 *groups = (U32 *)(shared + at);
    U32 group_count = user ? user->group_count : 0;
    at += (I64)group_count * (I64)sizeof(U32);
    auto put = [&](S8 first, S8 second, S8 third) -> char * {
        I64 count = first.count + second.count + third.count + 1;
        if (at + count > LAUNCH_SHARED_BYTES) {
            return nullptr;
        }
        char *text = (char *)shared + at;
        I64 filled = 0;
        const S8 parts[] = {first, second, third};
        for (const S8 &part : parts) {
            if (part.count > 0) {
                memcpy(text + filled, part.ptr, (size_t)part.count);
                filled += part.count;
            }
        }
        text[count - 1] = 0;
        at += count;
        return text;
    };
    if (at > LAUNCH_SHARED_BYTES) {
        return nullptr;
    }
    if (group_count > 0) {
        memcpy(groups, user->groups, (size_t)group_count * sizeof(U32));
    }
    argv[0] = put(shell, S8{}, S8{});
    argv[1] = put(s8("-c"), S8{}, S8{});
    argv[2] = put(command, S8{}, S8{});
    argv[3] = nullptr;
    char *folder = put(working_folder, S8{}, S8{});
    bool fits = argv[0] && argv[1] && argv[2] && folder;
    for (I64 i = 0; fits && i < env_count; i += 1) {
        if (env.vars) {
            envp[i] = put(env.vars[i].name, s8("="), env.vars[i].value);
        } else {
            envp[i] = put(s8_from_cstr(environ[i], 1ll << 30), S8{}, S8{});
        }
        fits = envp[i] != nullptr;
    }
    if (!fits) {
        return nullptr;
    }
    envp[env_count] = nullptr;
    LaunchPlan *plan = (LaunchPlan *)shared;
    plan->argv = argv;
    plan->envp = envp;
    plan->working_folder = folder;
    plan->take_terminal = take_terminal ? 1 : 0;
    plan->fd_limit = fd_limit;
    plan->run_as = user ? 1 : 0;
    plan->uid = user ? user->uid : 0;
    plan->gid = user ? user->gid : 0;
    plan->group_count = group_count;
    plan->groups = groups;
    return plan;
}

// ---- Tracing the next launch ------------------------------------------------------------

static int g_launch_trace_records = -1;
static U32 g_launch_trace_flags;

void os_launch_trace_next(int records, U32 flags)
{
    if (g_launch_trace_records >= 0) {
        close(g_launch_trace_records);
        g_launch_trace_records = -1;
    }
    if (records >= 0) {
        g_launch_trace_records = fcntl(records, F_DUPFD_CLOEXEC, 3);
        g_launch_trace_flags = flags;
    }
}

// Sends the launch request, with the records socket when the launch is traced.
static bool launch_send_request(int sock, LaunchPlan *plan)
{
    U8 request[1 + sizeof(void *)];
    request[0] = KeeperRequest_Launch;
    memcpy(request + 1, &plan, sizeof(plan));
    return os_socket_send_fd(sock, request, sizeof(request), g_launch_trace_records) == (ssize_t)sizeof(request);
}

// Waits for the keeper's answer to a launch; false when it is gone.
static bool launch_receive(int sock, KeeperMessage *message)
{
    for (;;) {
        ssize_t n = recv(sock, message, sizeof(*message), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == (ssize_t)sizeof(*message);
    }
}

// The shell that runs the build (os_shell_choose), in `arena`.
static S8 launch_shell_detect(Arena *arena)
{
    pid_t parent = getppid();
    S8 parent_program = launch_parent_program(arena, parent);
    const char *shell_env = getenv("SHELL");
    S8 shell_var = shell_env ? S8{(const U8 *)shell_env, (I64)strlen(shell_env)} : S8{};
    S8 shell = os_shell_choose(parent_program, shell_var);
    if (os_launch_debug()) {
        log_print("os_shell_command_launch: parent pid=%lu, shell=%v\n", (unsigned long)parent, shell);
    }
    return shell;
}

static LaunchedProcess launch_with_shell(S8 shell, S8 command, EnvList env);

LaunchedProcess os_shell_command_launch(S8 command, EnvList env)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    LaunchedProcess result = launch_with_shell(launch_shell_detect(scratch.arena), command, env);
    scratch_end(scratch);
    return result;
}

LaunchedProcess os_build_command_launch(I64 count, const char *const *args, EnvList env)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 shell = launch_shell_detect(scratch.arena);
    S8 command = os_command_line_from_args(scratch.arena, os_shell_kind(shell), count, args);
    LaunchedProcess result = launch_with_shell(shell, command, env);
    scratch_end(scratch);
    return result;
}

static LaunchedProcess launch_with_shell(S8 shell, S8 command, EnvList env)
{
    LaunchedProcess result = {};
    ArenaTemp scratch = scratch_begin(nullptr, 0);

    for (int fd = 0; fd < 3; fd += 1) {
        if ((g_launch_closed_streams & (1u << fd)) != 0 || fcntl(fd, F_GETFD) == -1) {
            log_print("os_shell_command_launch: standard handle %d is unavailable\n", fd);
            scratch_end(scratch);
            return result;
        }
    }
    LaunchKeeper *slot = nullptr;
    for (LaunchKeeper &keeper : g_launch_keepers) {
        if (keeper.shell == 0) {
            slot = &keeper;
            break;
        }
    }
    if (!slot) {
        log_print("os_shell_command_launch: too many builds running\n");
        scratch_end(scratch);
        return result;
    }

    S8 working_folder = os_current_directory(scratch.arena);
    if (working_folder.count == 0) {
        log_print("os_shell_command_launch: getcwd failed: %d\n", errno);
        scratch_end(scratch);
        return result;
    }
    long open_max = sysconf(_SC_OPEN_MAX);
    int fd_limit = open_max > 0 && open_max < 65536 ? (int)open_max : 65536;
    bool take_terminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
    KeeperMessage answer = {};
    PreparedKeeper keeper = {-1, nullptr, 0, 0};
    // A prepared keeper that went away is replaced by a new one, once.
    for (I32 attempt = 0; attempt < 2 && answer.note != KeeperNote_Started; attempt += 1) {
        keeper = launch_prepared_take();
        bool prepared = keeper.sock >= 0;
        if (!prepared) {
            keeper = launch_keeper_start();
        }
        if (keeper.sock < 0) {
            break;
        }
        LaunchPlan *plan = launch_plan_write(keeper.shared, shell, command, env, working_folder,
                                             take_terminal, fd_limit, os_launch_user());
        if (!plan) {
            log_print("os_shell_command_launch: the command and environment are too large\n");
            launch_keeper_discard(&keeper);
            break;
        }
        plan->trace_flags = g_launch_trace_flags;
        bool sent = launch_send_request(keeper.sock, plan);
        bool answered = sent && launch_receive(keeper.sock, &answer);
        // The keeper has its own copy of what it still needs.
        munmap(keeper.shared, LAUNCH_SHARED_BYTES);
        keeper.shared = nullptr;
        if (answered && answer.note == KeeperNote_ExecFailed && answer.value < 0 && os_launch_user()) {
            log_print("Couldn't run the build as user '%v': %s\n", os_launch_user()->name,
                      strerror(-answer.value));
            launch_keeper_discard(&keeper);
            break;
        }
        if (answered && answer.note == KeeperNote_ExecFailed) {
            log_print("os_shell_command_launch: execve failed: %d\n", answer.value);
            launch_keeper_discard(&keeper);
            break;
        }
        if (answered && answer.note == KeeperNote_TraceFailed) {
            log_print("Couldn't trace the build, so it was not run: %s\n", strerror(answer.value));
            launch_keeper_discard(&keeper);
            break;
        }
        if (!answered || answer.note != KeeperNote_Started) {
            answer = KeeperMessage{};
            launch_keeper_discard(&keeper);
            if (!prepared || attempt > 0) {
                log_print("os_shell_command_launch: the build's keeper did not start it\n");
                break;
            }
        }
    }
    scratch_end(scratch);
    // Only this launch is traced.
    os_launch_trace_next(-1, 0);
    if (answer.note != KeeperNote_Started) {
        return result;
    }
    slot->shell = (pid_t)answer.value;
    slot->sock = keeper.sock;
    slot->keeper = keeper.keeper;
    slot->group = 0;
    if (take_terminal && launch_terminal_set(slot->shell)) {
        slot->group = slot->shell;
    }
    result.process.pid = slot->shell;
    result.job.id = slot->shell;
    return result;
}

bool os_process_poll(OsProcess process, U64 *exit_code)
{
    LaunchKeeper *keeper = launch_keeper_find(process.pid);
    if (!keeper) {
        fprintf(stderr, "failed to poll process: %d\n", ECHILD);
        if (exit_code) {
            *exit_code = 0;
        }
        return true;
    }
    for (;;) {
        KeeperMessage message = {};
        ssize_t n = recv(keeper->sock, &message, sizeof(message), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        U64 code = 0;
        bool leftovers = false;
        if (n != (ssize_t)sizeof(message)) {
            // The keeper is gone without a word: the shell's status is lost.
            fprintf(stderr, "failed to poll process: %d\n", n < 0 ? errno : ECHILD);
        } else if (message.note == KeeperNote_Stopped) {
            launch_build_stopped(keeper, message.value);
            continue;
        } else if (message.note == KeeperNote_Exited) {
            code = (U64)message.value;
            leftovers = message.leftovers != 0;
        } else {
            continue;
        }
        launch_terminal_take_back(keeper);
        // Processes the build left behind keep their keeper until the program
        // ends: its socket stays open, and closes with the program.
        if (!leftovers) {
            close(keeper->sock);
            launch_keeper_reap(keeper->keeper); // it leaves right after its report
        }
        *keeper = LaunchKeeper{};
        if (exit_code) {
            *exit_code = code;
        }
        return true;
    }
}

bool os_process_wait(OsProcess process, U64 timeout_us)
{
    LaunchKeeper *keeper = launch_keeper_find(process.pid);
    if (!keeper) {
        return true;
    }
    struct pollfd fd = {keeper->sock, POLLIN, 0};
    int timeout_ms = (int)((timeout_us + 999) / 1000);
    // A signal that interrupts the wait counts as news: the caller looks at it.
    return poll(&fd, 1, timeout_ms) != 0;
}

void os_job_terminate(OsJob job)
{
    LaunchKeeper *keeper = launch_keeper_find(job.id);
    if (!keeper) {
        return;
    }
    U8 request = KeeperRequest_Kill;
    if (send(keeper->sock, &request, 1, MSG_NOSIGNAL) != 1) {
        log_print("os_job_terminate: send failed: %d\n", errno);
    }
}

bool os_job_signal(OsJob job, int signal_number)
{
    LaunchKeeper *keeper = launch_keeper_find(job.id);
    if (!keeper || signal_number <= 0 || signal_number >= NSIG || signal_number > 255) {
        return false;
    }
    U8 request[2] = {KeeperRequest_Signal, (U8)signal_number};
    if (send(keeper->sock, request, sizeof(request), MSG_NOSIGNAL) != (ssize_t)sizeof(request)) {
        log_print("os_job_signal: send failed: %d\n", errno);
        return false;
    }
    return true;
}
