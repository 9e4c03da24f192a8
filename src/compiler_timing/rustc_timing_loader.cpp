/*
 * Runs one background thread that turns a request for a process into published timing tables. The
 * main thread stores candidate process ids under the lock and signals; the thread copies them,
 * finds and analyses a profile without holding the lock, and publishes only if the generation is
 * still the one it copied. Tables already kept in the capture bypass the thread and are published
 * at once. Between start and stop the thread alone touches the result arena. No request may come
 * before the start or after the stop, which destroys the lock.
 */
#include "compiler_timing/rustc_timing_loader.h"

#include "os/os.h"
#include "os/os_wrapper.h"

// ---- Which processes are rustc -------------------------------------------------------------

bool process_is_rustc(const Capture *capture, const Process *p)
{
    S8 path = capture_string(capture, p->last_exec ? p->last_exec->executable : p->first_exec.executable);
    if (path.count == 0) {
        return false;
    }
    // Only Windows paths are split at a backslash; elsewhere it can be an ordinary character of a
    // file name.
    U8 separator = '/';
    switch (capture->platform) {
    case Platform_Windows: separator = '\\'; break;
    case Platform_MacOS:
    case Platform_Linux:
    case Platform_Other: break;
    default: InvalidPath();
    }
    S8 base = path;
    for (I64 i = path.count - 1; i >= 0; i -= 1) {
        if (path.ptr[i] == separator) {
            base = S8{path.ptr + i + 1, path.count - i - 1};
            break;
        }
    }
    // A prefix test, so rustc, rustc.exe and a wrapper whose name begins with rustc all match.
    return s8_starts_with(base, s8("rustc"));
}

// ---- Requests (main thread) ------------------------------------------------------------------

void rustc_timing_request(RustcTimingLoader *loader, const Capture *capture, const Process *p)
{
    I64 ids[RUSTC_TIMING_CANDIDATES] = {0, 0, 0};
    I32 n = 0;
    // The walk stops at the first ancestor that is not rustc, so a zero in the first slot means
    // there is nothing to load.
    for (const Process *q = p; q && n < RUSTC_TIMING_CANDIDATES && process_is_rustc(capture, q);
         q = q->parent) {
        ids[n++] = (I64)q->pid;
    }
    // Tables the recording keeps (it was opened from a file, or saved) are
    // shown as they are: nothing is left to load.
    const RustcTiming *saved = nullptr;
    I64 saved_id = 0;
    // The step also runs after the turn that finds tables, so saved_id ends one past the match:
    // tables found on the parent leave it at 2, and ids[1] is the parent.
    for (const Process *q = p; q && !saved && saved_id < n; q = q->parent, saved_id += 1) {
        saved = timing_tables_of(capture, q);
    }
    mutex_enter(&loader->lock);
    if (saved) {
        // Zero ids keep the thread asleep, and the new generation below makes it drop an analysis
        // still running.
        memset(loader->requested_ids, 0, sizeof(loader->requested_ids));
        if (loader->result != saved) {
            loader->generation += 1;
        }
        loader->result = (RustcTiming *)saved;
        loader->result_id = ids[saved_id - 1];
        mutex_leave(&loader->lock);
        return;
    }
    memcpy(loader->requested_ids, ids, sizeof(ids));
    bool shown = false;
    if (loader->result && ids[0] != 0) {
        for (I32 i = 0; i < n; i += 1) {
            shown |= loader->result_id == ids[i];
        }
    }
    // The old result is withdrawn before the thread is woken, because the thread clears the arena
    // that the result may live in.
    if (!shown) {
        loader->generation += 1;
        loader->result = nullptr;
        loader->result_id = 0;
        cond_signal(&loader->wake);
    }
    mutex_leave(&loader->lock);
}

// ---- The loader thread ---------------------------------------------------------------------------

S8 rustc_profile_find(Arena *arena, S8 folder)
{
    S8 suffix = s8(".mm_profdata");
    DirIter it;
    DirEntry entry;
    S8 found = {};
    os_dir_iter_begin(&it, arena, folder);
    while (os_dir_iter_next(arena, &it, &entry)) {
        // Twelve is the length of the suffix, so a shorter path never reaches the byte comparison.
        if (entry.is_directory || entry.path.count < 12) {
            continue;
        }
        S8 tail = entry.path;
        s8_suffix(&tail, suffix.count);
        bool match = true;
        for (I64 i = 0; i < suffix.count && match; i += 1) {
            U8 b = tail.ptr[i];
            b = (b >= 'A' && b <= 'Z') ? (U8)(b + 32) : b;
            match = b == suffix.ptr[i];
        }
        if (match) {
            found = entry.path;
            break;
        }
    }
    os_dir_iter_end(&it);
    return found;
}

// Analyses the profile of the first candidate that has one; the result and
// its texts go to the result arena. Null when no candidate gave one.
static RustcTiming *loader_analyze(RustcTimingLoader *loader, const I64 *ids, I64 *result_id)
{
    S8 separator = wrapper_forms().separator;
    for (I32 i = 0; i < RUSTC_TIMING_CANDIDATES && ids[i] != 0; i += 1) {
        // Clearing is allowed here because the thread analyses only after a request has withdrawn
        // any result held in this arena.
        arena_clear(&loader->result_arena);
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        S8 folder = {};
        // The lock covers just the use of g_wrapper_dir; the search and the analysis run without
        // it, so requests need not wait for them.
        mutex_enter(&loader->lock);
        if (g_wrapper_dir.count > 0) {
            folder = s8_format(scratch.arena, "%v%vpid-%lld", g_wrapper_dir, separator, (long long)ids[i]);
        }
        mutex_leave(&loader->lock);
        S8 path = folder.count > 0 ? rustc_profile_find(scratch.arena, folder) : S8{};
        if (path.count > 0) {
            RustcTiming *timing = arena_push_zeroed<RustcTiming>(&loader->result_arena);
            I32 code = loader->analyze(&loader->result_arena, path, timing);
            if (code == 0) {
                scratch_end(scratch);
                *result_id = ids[i];
                return timing;
            }
            log_print("rust self profile: could not parse %v, error=%d\n", path, code);
        }
        scratch_end(scratch);
    }
    arena_clear(&loader->result_arena);
    return nullptr;
}

static void loader_thread(void *arg)
{
    RustcTimingLoader *loader = (RustcTimingLoader *)arg;
    for (;;) {
        mutex_enter(&loader->lock);
        // A published result also lets the thread sleep, but the stop value must get through
        // regardless. The loop tests again after each wake-up, as a withdrawn request signals too.
        while (loader->requested_ids[0] == 0 ||
               (loader->requested_ids[0] != RUSTC_TIMING_STOP && loader->result)) {
            cond_wait(&loader->wake, &loader->lock);
        }
        I64 ids[RUSTC_TIMING_CANDIDATES];
        memcpy(ids, loader->requested_ids, sizeof(ids));
        U64 generation = loader->generation;
        mutex_leave(&loader->lock);
        if (ids[0] == RUSTC_TIMING_STOP) {
            break;
        }
        I64 result_id = 0;
        RustcTiming *timing = loader_analyze(loader, ids, &result_id);
        mutex_enter(&loader->lock);
        if (loader->generation == generation) {
            if (timing) {
                loader->result = timing;
                loader->result_id = result_id;
            } else {
                // Without this the thread would find the same ids and no result, and analyse the
                // same failing profile again without end.
                loader->requested_ids[0] = 0;
            }
        } else {
            // A newer request came in meanwhile; it is served on the next turn.
            arena_clear(&loader->result_arena);
        }
        mutex_leave(&loader->lock);
    }
    scratch_release_thread();
}

// ---- Start and stop --------------------------------------------------------------------------------

void rustc_timing_loader_start(RustcTimingLoader *loader)
{
    memset(loader->requested_ids, 0, sizeof(loader->requested_ids));
    loader->generation = 0;
    loader->result = nullptr;
    loader->result_id = 0;
    loader->analyze = rustc_timing_analyze;
    mutex_init(&loader->lock);
    cond_init(&loader->wake);
    arena_setup(&loader->result_arena);
    // The thread uses the fields, the lock and the arena straight away, so it is created last.
    loader->thread = thread_create(loader_thread, loader);
    Assert(loader->thread.u64 != 0);
}

// The new generation keeps a running analysis from being published. The arena and the lock go only
// after the join, since the thread uses both until it ends.
void rustc_timing_loader_stop(RustcTimingLoader *loader)
{
    mutex_enter(&loader->lock);
    loader->requested_ids[0] = RUSTC_TIMING_STOP;
    loader->generation += 1;
    loader->result = nullptr;
    loader->result_id = 0;
    cond_signal(&loader->wake);
    mutex_leave(&loader->lock);
    thread_join(loader->thread);
    loader->thread = Thread{};
    arena_release(&loader->result_arena);
    mutex_destroy(&loader->lock);
}
