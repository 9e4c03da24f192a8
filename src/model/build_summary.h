// What a recording says about one build: its wall time, how many processes
// it ran and which failed, the longest ones, how parallel it was, and the
// chain of processes it waited on. `tnw summary` prints it.
#pragma once

#include "model/capture.h"

// Time with exactly `processes` processes of the build alive.
struct ParallelShare {
    U32 processes;
    I64 duration; // nanoseconds
};

struct BuildSummary {
    Process *top; // the build's top process
    I64 start;    // its start
    I64 end;      // the last end in its subtree (the recording's end for what still ran)
    U64 process_count; // the top and all its descendants
    Process **failed;  // exited non-zero, killed or stopped, in tree order
    U32 failed_count;
    Process **longest; // at most BUILD_SUMMARY_LONGEST, longest first
    U32 longest_count;
    ParallelShare *parallel; // one per count of processes with any time, fewest first
    U32 parallel_count;
    Process **critical; // from the top down
    U32 critical_count;
};

#define BUILD_SUMMARY_LONGEST 20

// The process's end, or the recording's end while it still ran.
I64 build_summary_end(const Capture *c, const Process *p);

// "exited 2", "killed by signal 9", "stopped by signal 19" or "still running".
S8 process_exit_text(Arena *arena, const Process *p);

// Summarises the subtree of the process with `pid` (the newest one of that
// id), or with `pid` 0 the top-level process with the most descendants.
// False when the recording has no processes or no process has that id.
bool build_summary_compute(Arena *arena, Capture *c, U64 pid, BuildSummary *out);

// The summary as text for people and as one JSON document for scripts, each
// ending in a line feed.
void build_summary_text(S8List *out, Arena *arena, Capture *c, const BuildSummary *s);
void build_summary_json(S8List *out, Arena *arena, Capture *c, const BuildSummary *s);
