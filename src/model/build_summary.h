// What a recording says about one build: its wall time, how many processes
// it ran and which failed, the longest ones, how parallel it was, and the
// chain of processes it waited on. `tnw summary` prints it.
#pragma once

#include "model/build_usage.h"
#include "model/capture.h"
#include "model/critical_path.h"
#include "model/parallelism.h"

// How the build in focus was chosen.
enum BuildChoice : U8 {
    BuildChoice_Pid = 0,       // named by the caller
    BuildChoice_Launched = 1,  // the build the recording launched
    BuildChoice_Largest = 2,   // the top-level process with the most descendants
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
    // One per count of working processes with any time, fewest first: a
    // process works while none of its children runs.
    ParallelShare *parallel;
    U32 parallel_count;
    ParallelShare *parallel_all; // the same counting every process alive
    U32 parallel_all_count;
    Process **critical; // in time order (see critical_path.h)
    U32 critical_count;
    U8 critical_rule; // CriticalRule
    CriticalStep *critical_steps; // one per step: where its part ended and how it waited
    U8 choice;        // BuildChoice
    BuildUsage usage; // CPU time, peak memory and the machine's load
};

#define BUILD_SUMMARY_LONGEST 20

// The process's end, or the recording's end while it still ran.
I64 build_summary_end(const Capture *c, const Process *p);

// The label of `p`, followed for a program with a generic name (one that ran
// no children) by its parent's label when that differs: "cc1 in main.c".
S8 build_step_label(Arena *arena, Capture *c, Process *p);

// The command line of the process's newest program, arguments joined by
// single spaces.
S8 build_summary_command(Arena *arena, const Process *p);

// "exited 2", "killed by signal 9", "stopped by signal 19" or "still running".
S8 process_exit_text(Arena *arena, const Process *p);

// The build a report is about: the process with `pid` (the newest one of
// that id); with `pid` 0 the build the recording launched, or for a recording
// without one the top-level process with the most descendants. Null when the
// recording has no processes or no process has that id.
Process *build_focus(Capture *c, U64 pid, U8 *choice = nullptr);

// Every process of the subtree of `top`, in tree order.
Process **build_subtree(Arena *arena, Capture *c, Process *top, U64 *count);

// Summarises the subtree of the build build_focus picks. False when it picks
// none.
bool build_summary_compute(Arena *arena, Capture *c, U64 pid, BuildSummary *out);

// The summary as text for people and as one JSON document for scripts, each
// ending in a line feed.
void build_summary_text(S8List *out, Arena *arena, Capture *c, const BuildSummary *s);
void build_summary_json(S8List *out, Arena *arena, Capture *c, const BuildSummary *s);
