// Launching the build on Linux: "<shell> -c <command>" in a process group of
// its own. The group stands in for a job object: one kill reaches the shell
// and everything it started, and an exit guard process kills the group when
// the program ends, however it ends.
#include "os/os_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The group the terminal was handed to while its build runs; 0 when the
// program kept the terminal.
static pid_t g_launch_terminal_group;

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

static void launch_terminal_take_back(pid_t group)
{
    if (g_launch_terminal_group != 0 && g_launch_terminal_group == group) {
        g_launch_terminal_group = 0;
        if (!launch_terminal_set(getpgrp())) {
            log_print("os_process_poll: tcsetpgrp failed: %d\n", errno);
        }
    }
}

// ---- Exit guard ---------------------------------------------------------------------

// The guard reads the group id, then waits. A byte means the build is over and
// the guard leaves quietly; end of file means the program is gone (the write
// end closes with it) and the guard kills the group. Only calls that are safe
// after fork are used.
[[noreturn]] static void launch_guard_run(int input)
{
    static const int ignored[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
    for (int signal_number : ignored) {
        signal(signal_number, SIG_IGN);
    }
    // Holds nothing of the program's open besides its input: a pipe kept open
    // here could keep some reader of the program waiting.
    if (input != 3) {
        dup2(input, 3);
    }
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        for (int fd = 4; fd < 1024; fd += 1) {
            close(fd);
        }
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 3) {
            close(null_fd);
        }
    }
    if (chdir("/") != 0) {
        // Staying in the program's folder only keeps that folder busy.
    }
    I64 group = 0;
    U8 *at = (U8 *)&group;
    I64 got = 0;
    while (got < (I64)sizeof(group)) {
        ssize_t n = read(3, at + got, sizeof(group) - (size_t)got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(0); // the build never started
        }
        got += n;
    }
    for (;;) {
        U8 byte;
        ssize_t n = read(3, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1 && group > 0) {
            kill((pid_t)-group, SIGKILL);
        }
        _exit(0);
    }
}

// Starts the guard as an orphan (a double fork), so the program never has to
// reap it. Returns the write end, or -1.
static int launch_guard_start(void)
{
    // A socket rather than a pipe: writing to a guard that died must not raise SIGPIPE.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        log_print("os_shell_command_launch: socketpair failed: %d\n", errno);
        return -1;
    }
    pid_t middle = fork();
    if (middle < 0) {
        log_print("os_shell_command_launch: fork failed: %d\n", errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (middle == 0) {
        if (fork() == 0) {
            launch_guard_run(fds[0]);
        }
        _exit(0);
    }
    int status;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    return fds[1];
}

// The guard os_launch_prepare started for the next launch, or -1.
static int g_prepared_guard = -1;

void os_launch_prepare(void)
{
    if (g_prepared_guard < 0) {
        g_prepared_guard = launch_guard_start();
    }
}

static void launch_send_all(int fd, const void *bytes, I64 count)
{
    const U8 *at = (const U8 *)bytes;
    while (count > 0) {
        ssize_t n = send(fd, at, (size_t)count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += n;
        count -= n;
    }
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

// Between fork and exec in the child: only calls that are safe after fork.
[[noreturn]] static void launch_child_run(const char *shell, char *const *argv, char *const *envp,
                                          bool take_terminal, int error_fd, int fd_limit)
{
    setpgid(0, 0);
    if (take_terminal) {
        // All signals are blocked here, SIGTTOU too.
        tcsetpgrp(STDIN_FILENO, getpid());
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
        for (int fd = 3; fd < fd_limit; fd += 1) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    for (int fd = 0; fd < 3; fd += 1) {
        fcntl(fd, F_SETFD, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(shell, argv, envp);
    int error = errno;
    if (write(error_fd, &error, sizeof(error)) != (ssize_t)sizeof(error)) {
        // The parent then sees end of file and takes the shell for started.
    }
    _exit(127);
}

LaunchedProcess os_shell_command_launch(S8 command, EnvList env)
{
    LaunchedProcess result = {};
    result.process.watchdog = -1;
    ArenaTemp scratch = scratch_begin(nullptr, 0);

    pid_t parent = getppid();
    S8 parent_program = launch_parent_program(scratch.arena, parent);
    const char *shell_env = getenv("SHELL");
    S8 shell_var = shell_env ? S8{(const U8 *)shell_env, (I64)strlen(shell_env)} : S8{};
    S8 shell = os_shell_choose(parent_program, shell_var);
    log_print("os_shell_command_launch: parent pid=%lu, shell=%v\n", (unsigned long)parent, shell);

    for (int fd = 0; fd < 3; fd += 1) {
        if (fcntl(fd, F_GETFD) == -1) {
            log_print("os_shell_command_launch: standard handle %d is unavailable\n", fd);
            scratch_end(scratch);
            return result;
        }
    }

    // Everything the child needs is made before fork: it may not allocate.
    S8 shell_z = s8_format(scratch.arena, "%v", shell);
    S8 command_z = s8_format(scratch.arena, "%v", command);
    char **argv = arena_push_zeroed<char *>(scratch.arena, 4);
    argv[0] = (char *)shell_z.ptr;
    argv[1] = (char *)"-c";
    argv[2] = (char *)command_z.ptr;
    char **envp = environ;
    if (env.vars) {
        envp = arena_push_zeroed<char *>(scratch.arena, (I64)env.count + 1);
        for (U32 i = 0; i < env.count; i += 1) {
            envp[i] = (char *)s8_format(scratch.arena, "%v=%v", env.vars[i].name,
                                        env.vars[i].value).ptr;
        }
    }
    long open_max = sysconf(_SC_OPEN_MAX);
    int fd_limit = open_max > 0 && open_max < 65536 ? (int)open_max : 65536;
    bool take_terminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();

    int guard = g_prepared_guard >= 0 ? g_prepared_guard : launch_guard_start();
    g_prepared_guard = -1;
    if (guard < 0) {
        scratch_end(scratch);
        return result;
    }
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        log_print("os_shell_command_launch: pipe2 failed: %d\n", errno);
        close(guard);
        scratch_end(scratch);
        return result;
    }

    // The child must not run the program's signal handlers before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        launch_child_run((const char *)shell_z.ptr, argv, envp, take_terminal, error_pipe[1], fd_limit);
    }
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(error_pipe[1]);
    if (pid < 0) {
        log_print("os_shell_command_launch: fork failed: %d\n", fork_error);
        close(error_pipe[0]);
        close(guard);
        scratch_end(scratch);
        return result;
    }

    // Both sides set the group and the terminal, so neither order of running
    // leaves the shell reading a terminal it does not own.
    setpgid(pid, pid);
    if (take_terminal && launch_terminal_set(pid)) {
        g_launch_terminal_group = pid;
    }

    int exec_error = 0;
    ssize_t n;
    do {
        n = read(error_pipe[0], &exec_error, sizeof(exec_error));
    } while (n < 0 && errno == EINTR);
    close(error_pipe[0]);
    if (n == (ssize_t)sizeof(exec_error)) {
        log_print("os_shell_command_launch: execve failed: %d\n", exec_error);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        launch_terminal_take_back(pid);
        close(guard); // before it has a group: the guard leaves without killing
        scratch_end(scratch);
        return result;
    }

    I64 group = pid;
    launch_send_all(guard, &group, sizeof(group));
    result.process.pid = pid;
    result.process.watchdog = guard;
    result.job.group = pid;
    scratch_end(scratch);
    return result;
}

bool os_process_poll(OsProcess process, U64 *exit_code)
{
    int status = 0;
    pid_t got;
    do {
        got = process.pid > 0 ? waitpid((pid_t)process.pid, &status, WNOHANG) : -1;
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    U64 code = 0;
    if (got < 0) {
        fprintf(stderr, "failed to poll process: %d\n", process.pid > 0 ? errno : ECHILD);
    } else if (WIFEXITED(status)) {
        code = (U64)WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        code = 128 + (U64)WTERMSIG(status);
    }
    launch_terminal_take_back((pid_t)process.pid);
    if (process.watchdog >= 0) {
        // With the group empty its id may be handed out again, so the guard
        // stands down. Processes the build left behind keep it armed.
        if (process.pid > 0 && kill((pid_t)-process.pid, 0) != 0 && errno == ESRCH) {
            U8 stand_down = 1;
            launch_send_all((int)process.watchdog, &stand_down, 1);
            close((int)process.watchdog);
        }
    }
    if (exit_code) {
        *exit_code = code;
    }
    return true;
}

void os_job_terminate(OsJob job)
{
    if (job.group <= 0) {
        return;
    }
    if (kill((pid_t)-job.group, SIGKILL) != 0 && errno != ESRCH) {
        log_print("os_job_terminate: kill failed: %d\n", errno);
    }
}
