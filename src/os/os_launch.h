// Launching the build command: the command line (several arguments quoted
// for the shell) runs through the user's shell in a process group of its own, with the program's standard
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

// The shells a build command line is written for; each quotes differently.
enum OsShellKind : I32 {
    OsShellKind_Posix = 0,      // sh, bash, dash, zsh, ksh, mksh and any other
    OsShellKind_Fish = 1,
    OsShellKind_Cmd = 2,        // the Windows command interpreter
    OsShellKind_PowerShell = 3, // pwsh.exe and powershell.exe
};
// The kind of the shell program `shell` (a path or a name; the last component
// decides, ignoring ASCII case): fish, cmd.exe, pwsh.exe or powershell.exe,
// else POSIX.
OsShellKind os_shell_kind(S8 shell);
// `arg` written so that `shell` hands it to the program exactly as it is.
// POSIX shells and fish leave a word of plain characters bare and single-quote
// the rest; PowerShell single-quotes every argument; for cmd.exe the argument
// is quoted as the C runtime reads command lines and cmd's own characters get
// a caret. cmd cannot pass a line break, and "%NAME%" of a variable that is
// set may still be expanded (wine's cmd does, carets or not).
S8 os_shell_quote(Arena *arena, OsShellKind shell, S8 arg);
// The build command as the shell's command line. One argument is taken as a
// command line in the shell's own syntax ("make && make test") and copied as
// it is; several are each quoted for `shell` (os_shell_quote), empty ones
// included, and joined with one space, so each reaches the program exactly as
// given; for PowerShell they follow the call operator "&". For POSIX shells
// and fish the program is also quoted when it holds "=" or is a keyword, so
// it is run and not read as an assignment or syntax. Null arguments are
// skipped. An uncounted zero byte follows.
S8 os_command_line_from_args(Arena *arena, OsShellKind shell, I64 count, const char *const *args);
// The program the build command runs, for naming its recording: with several
// arguments the first one as it is, with one its first blank-separated word.
// Empty when there is none.
S8 os_program_from_args(I64 count, const char *const *args);

// Launches the build command `args` (see os_command_line_from_args) through
// the shell os_shell_command_launch would choose, quoted for that shell.
LaunchedProcess os_build_command_launch(I64 count, const char *const *args, EnvList env);

// Passes `signal_number` (2 interrupt, 15 terminate, 1 hang-up, ...) to every
// process of the build so it can clean up (make deletes a half-written
// target). False when the system cannot pass that signal on, and the caller
// should terminate the job instead: on Windows only Ctrl+C (2) and Ctrl+Break
// (21) count, which the build already had from the console it shares with the
// program. A zero job does nothing and gives false.
bool os_job_signal(OsJob job, int signal_number);
