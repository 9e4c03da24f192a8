/*
 * Derives what the app shows about one build of a recording (its focus process, time span,
 * parallelism and, on request, critical path) and keeps it until the recording changes. An update
 * compares generation and event count with those of the last derivation, then rebuilds everything
 * into the view's own arena. The two queries read only that cached state, so their answers are as
 * old as the last derivation.
 */
#include "app/build_view.h"

#include "model/build_summary.h"
#include "os/os.h"

// The user's choices and the generation outlive the reset; derived_us returns to 0, which lifts
// the live throttle.
static void build_view_clear(BuildView *v)
{
    if (v->arena.first) {
        arena_release(&v->arena);
    }
    hm_release(&v->on_path);
    U8 only = v->only_build_choice;
    U8 show = v->show_path;
    U64 generation = v->generation;
    *v = BuildView{};
    v->only_build_choice = only;
    v->show_path = show;
    v->generation = generation;
}

void build_view_update(BuildView *v, Capture *c, bool live)
{
    if (v->generation != c->generation) {
        build_view_clear(v);
        v->generation = c->generation;
        v->only_build_choice = 0; // a new recording starts with the default
        // No real count matches this, so even a recording with zero events is derived once.
        v->event_count = (U64)-1;
    }
    U64 now = os_now_microseconds();
    bool stale = v->event_count != c->event_count;
    bool path_wanted = v->show_path && v->path_event_count != c->event_count;
    if (!stale && !path_wanted) {
        return;
    }
    // A growing recording is derived again only now and then: at a hundred
    // thousand processes a derivation takes tens of milliseconds.
    if (live && v->derived_us != 0 && now - v->derived_us < BUILD_VIEW_LIVE_INTERVAL_US &&
        !(path_wanted && v->path_event_count == 0)) {
        return;
    }
    U8 show = v->show_path;
    build_view_clear(v);
    v->show_path = show;
    arena_setup(&v->arena);
    v->event_count = c->event_count;
    v->derived_us = now;
    U8 choice = BuildChoice_Largest;
    v->focus = c->first_root ? build_focus(c, 0, &choice) : nullptr;
    v->launched = choice == BuildChoice_Launched;
    if (!v->focus) {
        return;
    }
    U64 n = 0;
    // The process list lives only in scratch; results that must last go to the view's arena.
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    Process **all = build_subtree(scratch.arena, c, v->focus, &n);
    v->start = process_start_time(v->focus);
    v->end = v->start;
    for (U64 i = 0; i < n; i += 1) {
        I64 end = build_summary_end(c, all[i]);
        v->end = end > v->end ? end : v->end;
    }
    v->working = parallel_profile(&v->arena, c, all, n, true);
    v->peak = parallel_profile_peak(v->working);
    if (v->show_path) {
        v->path = critical_path_compute(&v->arena, c, v->focus, all, n);
        v->path_event_count = c->event_count;
        hm_init(&v->on_path, hm_hash_u64, nullptr, 8, 0);
        for (U32 i = 0; i < v->path.count; i += 1) {
            hm_insert(&v->on_path, &v->path.steps[i]);
        }
    }
    scratch_end(scratch);
}

void build_view_release(BuildView *v)
{
    build_view_clear(v);
    *v = BuildView{};
}

bool build_view_only_build(const BuildView *v)
{
    if (!v->focus) {
        return false;
    }
    // 0 follows the default, 1 forces yes, and other values mean no.
    return v->only_build_choice == 1 || (v->only_build_choice == 0 && v->launched);
}

bool build_view_on_path(BuildView *v, const Process *p)
{
    // The count test comes first because the map is initialised only once a path has been derived.
    return v->show_path && v->on_path.value_count > 0 && hm_contains(&v->on_path, &p);
}
