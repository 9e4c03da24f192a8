// The chain of processes a build waited on, and where it waited.
//
// Where the recording has file events, the path ends at the build's last
// real output: the last write of a file, by a process that ran no children,
// that no other process of the build read afterwards (a pipe, /dev and /proc
// do not count); of those, the one whose writer ended last. A step is a
// process up to a time: its end, or the write the step after it read. From
// step (P, T), each file P read at or before T leads to the last write of
// that file before the read by another process W, ready at W's end when W
// had ended by the read, else at the write itself (a compile that starts on
// a metadata file its dependency writes early, or a linker reading what its
// own parent wrote); a pipe P read leads to every process that wrote into
// it, ready at its end. The dependency ready last, before T, is the next step
// back. Without such a write the path ends at the last process without
// children that touched files. Without file events the older rule applies:
// from the build's top, each step goes to the child that ended last before
// its parent's end.
#pragma once

#include "model/capture.h"

// How long after its reader a pipe's writer may be seen to end and still
// count as what the reader waited for (ends seen out of order by a tracer).
#define CRITICAL_PIPE_END_SLACK (100ll * 1000 * 1000)

enum CriticalRule : U8 {
    CriticalRule_Files = 0,     // through file dependencies
    CriticalRule_LastChild = 1, // no file events: the child each process waited for last
};

// Where one step's part of the path lies and what came before it.
struct CriticalStep {
    // When what the step waited for was ready: the `until` of the step
    // before; the build's start for the first step (last child: the
    // parent's start, or its own for the top).
    I64 ready;
    // Where its part of the path ends: its end, or the write the next step
    // read (a parent whose child read what it wrote).
    I64 until;
    // The time between `ready` and its start, split: other processes of the
    // build were working (it waited for a job slot), or nothing but its own
    // ancestors worked (the build tool's own time).
    I64 wait_slot;
    I64 wait_idle;
};

struct CriticalPath {
    Process **steps; // in time order: the first step first
    U32 count;
    U8 rule; // CriticalRule
    CriticalStep *detail; // one per step
    I64 start; // the build's start and end
    I64 end;
};

// Where the build's wall time went along a path through file dependencies:
// the parts of the steps on it, the waits before them, and the time after
// its last step; the four add up to the wall time.
struct CriticalTotals {
    I64 wall;
    I64 steps;
    I64 wait_slot;
    I64 wait_idle;
    I64 tail;
};

// The critical path of the build below `top`, whose processes are `all`
// (`n`, the subtree of `top`).
CriticalPath critical_path_compute(Arena *arena, Capture *c, Process *top, Process *const *all, U64 n);

// How long step `i` waited after `ready` before it started (0 when it
// started earlier).
I64 critical_step_wait(const CriticalPath *path, U32 i);
// How long it started before what it read was ready: it waited for the step
// before it, whose time that is.
I64 critical_step_early(const CriticalPath *path, U32 i);
// Its part of the path: from its start, or from `ready` when it started
// earlier, to `until`.
I64 critical_step_time(const CriticalPath *path, U32 i);

CriticalTotals critical_path_totals(const CriticalPath *path);

// "through file dependencies" or "the child each process waited for last
// (the recording has no file events)".
const char *critical_rule_text(U8 rule);
// "file_dependencies" or "last_child".
const char *critical_rule_name(U8 rule);
