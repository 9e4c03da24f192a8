// Launching the build command: the joined command line runs through the
// user's shell in a process group of its own, with the program's standard
// streams and an environment chosen by the caller. Also the non-blocking poll
// that notices the end of the build, killing the whole build at once, reading
// the current environment, and base64.
#pragma once

#include "base/base.h"

// ---- Environment --------------------------------------------------------------------

struct EnvVar {
    S8 name;  // UTF-8
    S8 value; // UTF-8
};

struct EnvList {
    EnvVar *vars; // null: there is no list; one zeroed spare element follows the last
    U32 count;
};

// The current environment as name/value pairs, in the order the system keeps
// them, copied into `arena`. An entry without "=" (after its first byte) is
// skipped.
EnvList os_environment_read(Arena *arena);

// ---- Launching ----------------------------------------------------------------------

// Whether the launch's diagnostic lines (parent and shell chosen) are wanted:
// the environment variable TNW_DEBUG is set and not empty.
bool os_launch_debug(void);

// Notes which of the standard streams (0, 1, 2) are closed and puts a null
// device in their place, so no descriptor the program opens later can take
// their numbers and be handed to the build as one of its streams. Called
// first thing in main; a launch then fails for a stream that was closed.
void os_standard_streams_reserve(void);

// Handles are small values. The process is the shell that runs the command.
struct OsProcess {
    I64 pid;    // 0: none
    I64 handle; // the system's handle of the process where it has one (Windows); else 0
};

// Everything the build started, wherever it moved (another process group or
// session included). On Windows the id is the job object's handle.
struct OsJob {
    I64 id; // 0: none
};

struct LaunchedProcess {
    OsProcess process;
    OsJob job;
};

// Runs `command` as "<shell> -c <command>" (shell: see os_shell_choose) in a
// new process group with the program's standard streams and working folder.
// On Windows the shell is the PowerShell the program was started from, else
// the command interpreter, and the job is a kill-on-close job object that
// holds the shell from its first instruction.
// `env.vars` null inherits the program's environment; otherwise the list is
// the child's whole environment. When the program owns the terminal, the
// build's group becomes its foreground group until the poll sees the end, so
// Ctrl+C reaches the build and not the program. The whole build is killed
// when the program exits, however it exits. Both handles are zero on failure
// (a message is printed).
LaunchedProcess os_shell_command_launch(S8 command, EnvList env);
// Starts now what the next os_shell_command_launch needs besides the build
// (on Linux the process that keeps the build), so that a recording started
// in between does not show it. Optional; calling it again before that launch
// does nothing.
void os_launch_prepare(void);

// Non-blocking. False while the shell runs. True once it has ended (do not
// poll it again): the terminal is taken back, and `exit_code` (may be null)
// gets its exit status, or 128 + the signal number when a signal killed it,
// or 0 when the status could not be read. Processes the build left behind
// run on until the program exits or the job is terminated.
// When the build stops for job control (Ctrl+Z), the poll takes the terminal
// back and stops the program too, as a shell would; once the program is
// continued it continues the build.
bool os_process_poll(OsProcess process, U64 *exit_code);
// Blocks until the process may have news for os_process_poll, a signal
// arrives, or `timeout_us` has passed. True when there may be news.
bool os_process_wait(OsProcess process, U64 timeout_us);

// Kills the shell and every process the build started, also those that left
// its process group or session. A zero job does nothing.
void os_job_terminate(OsJob job);

// The shell that runs the build: the parent's program when its name is one of
// sh, bash, dash, zsh, ksh, mksh, fish; else `shell_env` ($SHELL) when it is an
// absolute path; else "/bin/sh". Returns one of the given views or a literal.
S8 os_shell_choose(S8 parent_program, S8 shell_env);

// ---- The build's user ---------------------------------------------------------------

// A user the build runs as instead of the program's (as strace -u runs its
// command): the ids and home of the password database and the groups of the
// group database, as a login would get them.
struct LaunchUser {
    U32 uid;
    U32 gid;         // the primary group
    U32 *groups;     // the supplementary groups (getgrouplist: the primary one among them)
    U32 group_count;
    S8 name;
    S8 home;
};

// Looks `name` up into `arena`. False when there is no such user or the
// databases could not be read; `problem` (may be null) then says which, in
// `arena`.
bool os_launch_user_lookup(Arena *arena, S8 name, LaunchUser *out, S8 *problem);
// Whether this process may start a build as another user: root, or the
// capabilities to change user and group ids. When not, `problem` (may be
// null) gets why, in `arena`, as a phrase to follow "--user".
bool os_launch_user_permitted(Arena *arena, S8 *problem);
// From now on every build launched runs as `user`; null: as the program's
// user. What `user` points to must stay valid while it is set.
void os_launch_user_set(const LaunchUser *user);
// The user of os_launch_user_set, or null.
const LaunchUser *os_launch_user(void);
// The name of the user who ran this program through sudo (it runs as root
// with SUDO_USER set), or empty.
S8 os_launch_sudo_user(void);

// ---- Text helpers -------------------------------------------------------------------

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), followed
// by an uncounted zero byte. An empty input gives the static empty string.
S8 base64_encode(Arena *arena, S8 bytes);

// The program arguments as one command line: null and empty arguments are
// skipped, the others are joined in order with one space between them, and an
// uncounted zero byte follows.
S8 os_command_line_from_args(Arena *arena, I64 count, const char *const *args);
