// Tracing a launched build without any privilege: the keeper that launches
// and owns the build (os_launch_linux.cpp) follows it with ptrace, as its
// parent may, and writes what it sees as records into a socket that the
// recorder reads. This header is what the two halves share.
#pragma once

#include "base/base.h"

enum LaunchTraceRecordType : U32 {
    LaunchTraceRecord_Fork = 1, // pid started, ppid its parent
    LaunchTraceRecord_Exec = 2, // pid runs a new program: args, file name, folder
    // pid ended: status as wait reports it, ppid its parent then; with
    // LAUNCH_TRACE_FLAG_USAGE, a LaunchTraceUsage as its text.
    LaunchTraceRecord_Exit = 3,
    LaunchTraceRecord_File = 4, // pid opened or renamed to a regular file: its path
    // pid asked to trace another process or to be traced (ptrace, or
    // prctl(PR_SET_PTRACER)), which cannot work while the build is traced;
    // the text is the process's name.
    LaunchTraceRecord_Tracing = 5,
    // The keeper could not trace the build at all; status is the errno.
    LaunchTraceRecord_Failed = 6,
};

#define LAUNCH_TRACE_FLAG_WRITE 1u           // File: opened for writing, or renamed to
#define LAUNCH_TRACE_FLAG_ARGS_TRUNCATED 2u  // Exec: the argument area was longer than kept
#define LAUNCH_TRACE_FLAG_NO_FILES 4u        // Failed: processes are traced, files are not
// File: the path holds the name as the caller gave it (a rename's), which
// may hold "." and ".."; other paths are the kernel's, already plain.
#define LAUNCH_TRACE_FLAG_AS_GIVEN 8u
#define LAUNCH_TRACE_FLAG_USAGE 16u // Exit: what the process used is its text

// Flags of a traced launch (os_launch_trace_next).
#define LAUNCH_TRACE_FILES 1u // stop on the file system calls too

// Longest argument area kept whole, as the BPF tracer keeps it.
#define LAUNCH_TRACE_ARGS_MAX (256u * 1024u)
#define LAUNCH_TRACE_PATH_MAX 4096u

// One record; its texts follow it, in the order of the sizes, and the whole
// record is padded to a multiple of 8 bytes (`size` includes it all).
struct LaunchTraceRecord {
    U32 type; // LaunchTraceRecordType
    U32 size;
    U64 time; // CLOCK_MONOTONIC, nanoseconds
    I32 pid;
    I32 ppid;
    I32 status;
    U32 flags;
    // Exec: the zero-separated argument area, the file name given to exec,
    // and the working folder. File: the path in `text_size`. Tracing: the
    // process's name in `text_size`.
    U32 args_size;
    U32 text_size;
    U32 cwd_size;
    U32 unused;
    // File, read only: the file's modification time then, nanoseconds since
    // 1970; 0 when unknown.
    I64 mtime;
};
static_assert(sizeof(LaunchTraceRecord) == 56, "the record is read as laid out");

// What a process used, read as its threads ended: CPU time of all its
// threads, and the largest resident memory it reached.
struct LaunchTraceUsage {
    U64 cpu_user_ns;
    U64 cpu_system_ns;
    U64 peak_memory; // bytes
};

// Has the next os_shell_command_launch trace its build from the keeper with
// `flags` (LAUNCH_TRACE_*), writing records into the stream socket
// `records` (duplicated here; the caller keeps its descriptor). Reading one
// byte from the socket's other end asks the keeper to pass on what it holds
// back. -1 disarms. Only the next launch is traced.
void os_launch_trace_next(int records, U32 flags);
