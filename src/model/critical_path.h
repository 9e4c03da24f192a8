// The chain of processes a build waited on. Where the recording has file
// events, a process depends on every earlier process (one that had ended
// when it started) that wrote a file it read; the path ends at the last
// process of the build to end that does work itself (no children) and
// touched files, and each step goes back to the dependency that ended last:
// the one the step waited for. Of all chains of dependencies ending there
// it is the longest when each step's wait after its dependencies is counted
// with it. Without file events the older rule applies: from the build's top,
// each step goes to the child that ended last before its parent's end.
#pragma once

#include "model/capture.h"

enum CriticalRule : U8 {
    CriticalRule_Files = 0,     // through file dependencies
    CriticalRule_LastChild = 1, // no file events: the child each process waited for last
};

struct CriticalPath {
    Process **steps; // in time order: the first step first
    U32 count;
    U8 rule; // CriticalRule
};

// The critical path of the build below `top`, whose processes are `all`
// (`n`, the subtree of `top`).
CriticalPath critical_path_compute(Arena *arena, Capture *c, Process *top, Process *const *all, U64 n);

// How long step `i` waited before it started: after the end of the step
// before it (files), after its parent's start (last child), or after the
// build's start `start` (the first step of the file rule).
I64 critical_path_wait(const Capture *c, const CriticalPath *path, U32 i, I64 start);

// "through file dependencies" or "the child each process waited for last
// (the recording has no file events)".
const char *critical_rule_text(U8 rule);
// "file_dependencies" or "last_child".
const char *critical_rule_name(U8 rule);
