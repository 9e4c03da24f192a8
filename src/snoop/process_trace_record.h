// The records the kernel half of the BPF process tracer hands to user space
// through its ring buffer. Shared by the BPF program (C, compiled for the BPF
// target) and the tracer thread, so only fixed-width kernel types appear.
#ifndef TNW_PROCESS_TRACE_RECORD_H
#define TNW_PROCESS_TRACE_RECORD_H

#include <linux/types.h>

enum {
    TRACE_RECORD_FORK = 1,
    TRACE_RECORD_EXEC = 2,
    TRACE_RECORD_EXIT = 3,
    TRACE_RECORD_FILE = 4,   // a regular file opened: its path
    TRACE_RECORD_RENAME = 5, // a rename's new name and folder
};

// Exec flags.
#define TRACE_FLAG_ARGS_TRUNCATED 1u  // the argument area was longer than TRACE_ARGS_MAX
#define TRACE_FLAG_ARGS_UNREADABLE 2u // the arguments could not be read in the kernel
#define TRACE_FLAG_CWD_INCOMPLETE 4u  // the folder walk stopped before the root
#define TRACE_FLAG_NO_SCRATCH 8u      // nothing but the process id was captured
// File flags.
#define TRACE_FLAG_FILE_WRITE 16u     // opened for writing (or created, or truncated)
#define TRACE_FLAG_PATH_INCOMPLETE 32u // a rename's folder walk stopped before the root
// Exit flags.
#define TRACE_FLAG_USAGE 64u // a trace_usage follows the record

// Longest argument area captured whole (the kernel allows far more; long
// linker command lines reach a few hundred KiB).
#define TRACE_ARGS_MAX (256u * 1024u)
// Longest program name and folder captured.
#define TRACE_PATH_MAX 4096u
// Longest folder name (one path component, with its terminating zero).
#define TRACE_NAME_MAX 256u
// Deepest folder walked from the working directory up to the root.
#define TRACE_CWD_DEPTH 128
// The user a recording follows when it follows every user: (uid_t)-1, which
// no process has.
#define TRACE_ALL_USERS 0xFFFFFFFFu

struct trace_record {
    __u32 type;  // TRACE_RECORD_*
    __u32 flags; // TRACE_FLAG_*, execs only
    __u64 time;  // the kernel's monotonic clock, nanoseconds
    __u32 pid;   // thread group id: the process
    __u32 ppid;  // forks and exits: the parent process
    __s32 status; // exits: the wait status the parent sees
    // Execs: sizes of the three texts that follow the record, in this order:
    // the argument area (zero-separated, as the process sees it), the file
    // name given to exec (no terminating zero), and the working directory as
    // zero-terminated names from the folder itself up to the root's child.
    // Files: the file's path as cwd_size bytes of names from the file itself
    // up to the root's child, as the working directory of an exec.
    // Renames: the new name (filename_size bytes, zero-terminated) and its
    // folder as cwd_size bytes of names from the folder up, as for execs.
    __u32 args_size;
    __u32 filename_size;
    __u32 cwd_size;
    __u32 unused;
    // Execs: the inode numbers of the pipes the new program's standard input
    // and output are ("pipe:[<inode>]"); 0 when not a pipe or files are not
    // recorded.
    __u64 pipe_in;
    __u64 pipe_out;
    // Files opened for reading only: the file's modification time then, in
    // nanoseconds since 1970; 0 when unknown.
    __s64 mtime;
};

// What a whole process used, as it ended: the times of all its threads in
// the kernel's three counters (user and system time sampled at ticks, and
// the precise run time, which is split between them in their ratio as
// wait4 does), and its largest resident set in pages.
struct trace_usage {
    __u64 user_ns;
    __u64 system_ns;
    __u64 runtime_ns;
    __u64 peak_pages;
};

#endif
