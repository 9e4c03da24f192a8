// What the window shows of the build in focus: which build it is, its
// critical path (highlighted on request) and how many of its processes
// worked at each moment (the strip under the ruler). Derived from the
// capture and kept until the capture changes; while a recording grows it is
// derived again at most every BUILD_VIEW_LIVE_INTERVAL_US.
#pragma once

#include "model/critical_path.h"
#include "model/parallelism.h"

#define BUILD_VIEW_LIVE_INTERVAL_US 500000u

struct BuildView {
    Arena arena;       // the derived data
    U64 generation;    // of the capture it was derived from (0: none)
    U64 event_count;   // the capture's events then
    U64 derived_us;    // os_now_microseconds of the derivation
    U64 path_event_count; // the events the critical path was derived from (0: not derived)
    Process *focus;    // the build (see build_focus), or null
    U8 launched;       // the focus is the build the recording launched
    I64 start;         // its start and end
    I64 end;
    ParallelProfile working; // of the focus's subtree, working processes only
    U32 peak;
    CriticalPath path; // derived only while it is shown
    HashMap on_path;   // Process* of the path's steps
    U8 only_build_choice; // 0 the default, 1 on, 2 off (by the toolbar)
    U8 show_path;         // the toolbar's "Critical Path" is on
};

// Derives again what is out of date. `live`: the capture is still growing.
// The path is derived only while `show_path` is on.
void build_view_update(BuildView *v, Capture *c, bool live);
void build_view_release(BuildView *v);

// Whether the timeline shows the build in focus alone: on by default for a
// recording that launched its build, else as the toolbar set it.
bool build_view_only_build(const BuildView *v);
// Whether `p` is a step of the highlighted critical path.
bool build_view_on_path(BuildView *v, const Process *p);
