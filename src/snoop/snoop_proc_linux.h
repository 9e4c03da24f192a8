// What the Linux tracers share: the clock their records are stamped with,
// reading what a process runs from /proc, and the set of processes a
// recording has described, which decides between fork, exec and information
// records.
#pragma once

#include <atomic>

#include "snoop/snoop.h"

// Unix time minus the monotonic clock that kernel records carry, in
// nanoseconds, measured now.
I64 proc_clock_offset(void);

// The argument vector of a zero-separated argument area. A truncated area
// gets a last argument that says so. `argc` receives the count.
S8 *proc_split_args(Arena *arena, S8 area, bool truncated, U32 *argc);

// `path` made absolute against `folder` (leading "./" dropped); absolute
// paths as they are; empty when it is relative and the folder is unknown.
S8 proc_absolute_path(Arena *arena, S8 folder, S8 path);

// The working directory /proc shows for `pid`; empty when it is gone.
S8 proc_working_directory(Arena *arena, U64 pid);

// Pushes an exec record for `pid` from what /proc shows of it now; texts a
// vanished process no longer shows stay empty. `info` marks a process the
// recording did not see start.
void proc_push_exec(Arena *arena, U64 pid, I64 time, bool info);

// Stops a tracer thread that waits on the eventfd `wake` besides its source:
// sets `stopping`, wakes it and joins it. Nothing is pushed afterwards.
void tracer_thread_stop(std::atomic<bool> *stopping, int wake, Thread *thread);

void snoop_push_failure(void);
void snoop_push_dropped(void);

// Processes this recording has described (a fork, exec or information record
// was pushed for them); one tracer thread's alone.
struct ProcessesSeen {
    HashMap known; // pid -> U8
    Arena arena;   // texts of the record being handled
};

void processes_seen_init(ProcessesSeen *seen);
void processes_seen_release(ProcessesSeen *seen);
// Pushes the fork, first describing the parent from /proc when it started
// before the recording, so the child is labelled after what it forked from.
void processes_seen_fork(ProcessesSeen *seen, I64 time, U64 child, U64 parent);
// Notes an exec; true when the process was new to the recording (its exec is
// then pushed as an information record).
bool processes_seen_exec(ProcessesSeen *seen, U64 pid);
// What a process used, read by a tracer at its end.
struct ProcessUsage {
    U64 cpu_user_ns;
    U64 cpu_system_ns;
    U64 peak_memory; // bytes
};

// Pushes the exit of a process the recording described, with what it used
// when the tracer knows (`usage` may be null), and forgets it.
void processes_seen_exit(ProcessesSeen *seen, I64 time, U64 pid, U64 ppid, I64 wait_status,
                         const ProcessUsage *usage);

// The kernel counts user and system time at its ticks, and the run time
// precisely: user and system are the run time split in the ratio of the
// first two, as wait4 reports them.
void usage_split_runtime(U64 user_ns, U64 system_ns, U64 runtime_ns, U64 *user_out, U64 *system_out);

// Starts the connector tracer; a denial is logged only when `explain_denial`
// (the BPF tracer that falls back to it explains both at once).
RecordError connector_start_explained(bool explain_denial);

// ---- Files ----------------------------------------------------------------------------

// The (path, read or write) pairs a recording was told of, per live
// process: a compile opens a header many times, the recording needs it once.
struct FilesPushed {
    HashMap processes; // pid -> HashMap* of path hashes
};

void files_pushed_init(FilesPushed *files);
void files_pushed_release(FilesPushed *files);
// Forgets an ended process's files.
void files_pushed_forget(FilesPushed *files, U64 pid);
// True the first time the process reports this file for this access; the
// file is told by `key`, its path or the kernel's names of it.
bool files_pushed_first(FilesPushed *files, U64 pid, S8 key, bool write);
// False for paths below /proc, /sys and /dev: the kernel's view of the
// machine, not the build's files.
bool file_path_counted(S8 path);
