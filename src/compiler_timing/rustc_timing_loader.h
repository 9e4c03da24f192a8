// The background loader of compiler timing: one thread that, on request,
// finds the self-profile that the compiler wrapper had rustc write for a
// process, analyses it and publishes the result under the loader's lock.
#pragma once

#include "base/base.h"
#include "compiler_timing/rustc_timing.h"
#include "model/capture.h"
#include "model/timing_tables.h"

#define RUSTC_TIMING_CANDIDATES 3
// A first requested id of this value tells the thread to end.
#define RUSTC_TIMING_STOP (-1)

typedef I32 RustcTimingAnalyzeFunc(Arena *result_arena, S8 path, RustcTiming *out);

struct RustcTimingLoader {
    Thread thread;
    // rustc_timing_analyze; tests put a wrapper around it that can hold the
    // thread inside an analysis. Set before the first request.
    RustcTimingAnalyzeFunc *analyze;
    // The process and up to two rustc ancestors; 0 means none.
    I64 requested_ids[RUSTC_TIMING_CANDIDATES];
    U64 generation; // increased by every request that replaces the current one
    Arena result_arena;
    RustcTiming *result; // published; never changed while published
    I64 result_id;       // the process whose profile gave the result
    // Guards the fields above and g_wrapper_dir.
    Mutex lock;
    CondVar wake;
};

void rustc_timing_loader_start(RustcTimingLoader *loader);
// Tells the thread to end and waits for it, also through an analysis.
void rustc_timing_loader_stop(RustcTimingLoader *loader);
// Asks for the timing of `p` (a process of `capture`), or withdraws the
// request when `p` is null or not rustc. A result already shown for one of
// the same processes stays.
void rustc_timing_request(RustcTimingLoader *loader, const Capture *capture, const Process *p);
// The process's current program is rustc or the wrapper standing in for it.
bool process_is_rustc(const Capture *capture, const Process *p);
// The first file in `folder` whose name ends with ".mm_profdata" in any
// letter case; empty when there is none.
S8 rustc_profile_find(Arena *arena, S8 folder);
// Analyses the self-profile the compiler wrappers in `wrapper_dir` had each
// rustc of the capture write, and keeps the tables in the capture (where it
// has none yet for that process), so that saving keeps them. Returns the
// number of rustc processes whose tables were added.
I64 rustc_timing_collect(Capture *capture, S8 wrapper_dir);
