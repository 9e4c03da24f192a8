// The keeper's half of tracing a launched build with ptrace (see
// os_launch_trace_linux.h): it seizes the shell, follows every process the
// build starts through the fork, vfork, clone and exec events, sees their
// ends through wait, and stops on the file system calls that a seccomp
// filter in the build hands to it. Runs in the keeper, a child forked from a
// program that may have threads: only calls that are safe after fork, no
// allocation besides mappings.
#pragma once

#include <sys/types.h>

#include "os/os_launch_trace_linux.h"

// What the keeper knows of one thread it traces, indexed by thread id.
struct TracedTask {
    I32 tgid;          // its process
    I32 parent;        // processes: the parent's process id
    U32 serial;        // processes: tells this process from another with its id
    U32 parent_serial; // the parent's serial when it was started
    I32 pending_status; // an end that came before its creator's event
    U8 state;          // TracedTaskState bits
    U8 unused[3];
    // Processes: what they used, as last read when one of their threads
    // ended (valid with TracedTask_Usage).
    U32 cpu_user_ticks;
    U32 cpu_system_ticks;
    U32 peak_kib;
    U32 unused2;
};

struct KeeperTrace {
    int out = -1;      // the records socket; -1: not tracing
    int listener = -1; // the filter's listener, where opens for reading wait; -1: none
    bool consumer_gone; // the recorder closed its end: records are dropped
    I32 keeper; // the keeper's own process id
    TracedTask *tasks;
    I64 task_limit; // entries of tasks (the highest thread id + 1)
    U8 *pending;    // records not yet written into the socket
    I64 pending_used;
    I64 pending_since; // monotonic ns of the oldest pending record
    U8 *scratch;       // texts of the record being assembled
    // Folders named by absolute paths, and the paths the kernel gives them
    // (links followed), so that an open for reading needs one lstat:
    // open-addressed slots of offsets into `folder_texts` (0: empty).
    U32 *folder_slots;
    U8 *folder_texts;
    I64 folder_texts_used;
    U32 serial;
    U32 flags; // LAUNCH_TRACE_* of the launch
    I64 clock_ticks; // per second, of the times /proc gives
};

// Maps the tables; false (errno set) when that failed. `flags` are the
// launch's LAUNCH_TRACE_*.
bool keeper_trace_begin(KeeperTrace *t, int out, I64 task_limit, U32 flags);

// In the build's first process, between fork and exec: waits until the keeper
// has seized it (a byte on the socket `go`), then installs the filter that
// stops the file system calls (and the calls that would trace), and answers
// with the filter's listener, or why the kernel refused the filter (the
// build then runs without it).
void keeper_trace_child_prepare(U32 flags, int go);
// The keeper's side of that answer: keeps the listener, or notes the refusal.
void keeper_trace_child_answer(KeeperTrace *t, int go);
// The listener is readable: an open for reading waits.
void keeper_trace_notified(KeeperTrace *t);

// Seizes the build's first process, which waits on its `go` byte, and
// records its start; 0 or the errno of ptrace.
int keeper_trace_seize(KeeperTrace *t, pid_t child);

// Handles a stop that wait reported for a traced thread and resumes it as
// it should. Returns the stop signal when the thread entered a stop for job
// control (Ctrl+Z), which it keeps until continued, else 0.
int keeper_trace_stopped(KeeperTrace *t, pid_t tid, int status);

// Records the end of a thread that wait reported (of the process when it
// was its last thread).
void keeper_trace_ended(KeeperTrace *t, pid_t tid, int status);

// Records a note (LaunchTraceRecord_Failed) for the recorder.
void keeper_trace_note(KeeperTrace *t, U32 type, I32 status, U32 flags);

// Writes what is pending into the socket, waiting for room as needed.
void keeper_trace_flush(KeeperTrace *t);

// How long the keeper may wait before pending records are due: -1 for as
// long as it likes.
int keeper_trace_wait_ms(KeeperTrace *t);

// The records socket is readable: a request to pass on what is pending, or
// the recorder went away.
void keeper_trace_request(KeeperTrace *t);

// Passes on pending records when they have waited long enough.
void keeper_trace_tick(KeeperTrace *t);
