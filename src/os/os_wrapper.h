// Compiler wrapper installation: a private run folder holding two copies of
// the wrapper program, guarded by a lock file held for the life of the run;
// the environment that puts the folder first on PATH; and the start-up
// cleanup of folders that crashed or killed runs left behind.
//
// Layout: the base folder (see wrapper_base_dir) holds run folders
// "<base>/<pid>-<n>", each with its lock file "<run folder>.lock" beside it;
// a run folder holds "rustc" and "rustc-wrapper" and, while the build runs,
// the wrappers' profile folders.
#pragma once

#include "base/base.h"
#include "os/os.h"
#include "os/os_launch.h"

// ---- Globals (main thread) ----------------------------------------------------------

// The current run folder; empty when there is none. Its bytes live in the
// application's wrapper arena. The profile loader thread reads it, so every
// change (and the release of the arena) happens under the loader's lock
// (RustcTimingLoader.lock) while the loader runs.
extern S8 g_wrapper_dir;
// The held lock file of the current run folder; invalid when none.
extern OsHandle g_wrapper_lock;

// ---- Operations -----------------------------------------------------------------------

// Makes a new run folder with its lock held in g_wrapper_lock and writes
// `image` (the wrapper program) into it under both names, executable by the
// owner only. Returns the folder's path in `arena` with a terminating zero,
// or empty on failure, which leaves nothing behind. Fails while a run folder
// is already held. When no base folder serves, why each was refused is added
// to `refusals` (may be null), in `arena`.
// With `user` (the build runs as another user: os_launch_user) the folder is
// that user's, in that user's base folder, so the build can run the wrappers
// and write its profiles there. It is made by this thread acting as that user
// (wrapper_act_as), so the folder and everything in it belong to the user
// and are private to them, and nothing the user puts in their folders can
// lead the program to write where that user could not. `user` must stay
// valid until wrapper_dir_remove.
S8 wrapper_dir_create(Arena *arena, S8 image, S8List *refusals = nullptr,
                      const LaunchUser *user = nullptr);
// Deletes the run folder with everything in it and then its lock file (an
// empty `dir` deletes nothing), as the user it was made for; always closes
// and clears g_wrapper_lock.
void wrapper_dir_remove(S8 dir);
// Removes the run folders whose lock file nobody holds, with their lock
// files. A folder of a running instance is never touched. Never fails loudly.
void wrapper_dirs_cleanup(void);
// The build's whole environment: `env` without PATH, TNW_WRAPPER_ORIGINAL_PATH
// and RUSTC_WRAPPER, then PATH with `dir` first, TNW_WRAPPER_ORIGINAL_PATH
// with the inherited PATH (empty when there was none) and RUSTC_WRAPPER naming
// the wrapper copy in `dir`. Inside another recording's build (`env` has
// TNW_WRAPPER_ORIGINAL_PATH) the outer one's original path stays the original
// and the outer run folder (the folder of RUSTC_WRAPPER) leaves PATH, so the
// wrappers never find each other. With compiler timing off
// (wrapper_timing_wanted) it is a copy of `env`: the build runs without them.
EnvList wrapper_environment(Arena *arena, EnvList env, S8 dir);

// ---- Compiler timing switch ---------------------------------------------------------

// Turns compiler timing off for every build launched from now on (the
// --no-compiler-timing option).
void wrapper_timing_turn_off(void);
// Whether builds get the compiler wrappers: yes unless turned off above or
// by TNW_COMPILER_TIMING set to 0, off, no or false (any case) in `env`.
bool wrapper_timing_wanted(EnvList env);
// The same for this program's own environment.
bool wrapper_timing_on(void);

// ---- Platform pieces (one backend per system) ------------------------------------------

// The forms of paths and environments on this system.
struct WrapperForms {
    S8 separator;        // between a folder and a name
    S8 path_separator;   // between the folders of PATH
    S8 compiler_name;    // the copy found on PATH
    S8 wrapper_name;     // the copy named by RUSTC_WRAPPER
    B8 names_fold_case;  // environment names compared ignoring ASCII case
    S8 no_candidate;     // why there is no base folder at all, for the user
};
WrapperForms wrapper_forms(void);

// Free space a base folder must have for a new run: the compilers' profiles
// of a large build take hundreds of megabytes.
#define WRAPPER_BASE_MIN_FREE (512ull << 20)
#define WRAPPER_BASE_CANDIDATES_MAX 4

// The folders that may serve as the base folder, best first, into `out`
// (room for WRAPPER_BASE_CANDIDATES_MAX); returns their count. On Linux:
// "$XDG_RUNTIME_DIR/tnw", "${TMPDIR:-/tmp}/tnw-<uid>",
// "${XDG_CACHE_HOME:-$HOME/.cache}/tnw", each where its variables allow.
// For another `user` the variables of the program's own user do not apply:
// "${TMPDIR:-/tmp}/tnw-<user's uid>" and "<user's home>/.cache/tnw".
I32 wrapper_base_candidates(Arena *arena, S8 *out, const LaunchUser *user = nullptr);
// Creates the candidate when missing and checks that it is a real folder of
// this user (or of `user`) that nobody else can enter, and for a new run
// also that it can run programs and has room for profiles. Empty when it
// serves; otherwise why not, as a phrase to follow the folder's path.
S8 wrapper_base_refusal(Arena *arena, S8 base, bool for_new_run, const LaunchUser *user = nullptr);
// The first candidate that serves a new run, or empty; each refused one is
// added to `refusals` (may be null) as "<path>: <reason>".
S8 wrapper_base_dir(Arena *arena, S8List *refusals, const LaunchUser *user = nullptr);

// What a thread acting as another user goes back to.
struct WrapperActing {
    B8 active;
    U32 uid;
    U32 gid;
    U32 *groups;
    U32 group_count;
};
// Has the calling thread, and no other, act on the file system as `user`
// (its ids and groups) until wrapper_act_as_end: what it makes belongs to
// the user, and it reaches only what the user may. False when the system
// refuses, with why in `problem` (in `arena`, which also keeps what to go
// back to).
bool wrapper_act_as(Arena *arena, const LaunchUser *user, WrapperActing *saved, S8 *problem);
void wrapper_act_as_end(WrapperActing *saved);

enum WrapperPathKind : U32 {
    WrapperPathKind_Missing = 0,
    WrapperPathKind_Folder = 1, // a real folder, not a link to one
    WrapperPathKind_Other = 2,  // a file, a link or anything else
    WrapperPathKind_Error = 3,  // could not be looked at
};
WrapperPathKind wrapper_path_kind(S8 path);

enum WrapperMakeResult : U32 {
    WrapperMakeResult_Made = 0,
    WrapperMakeResult_Exists = 1,
    WrapperMakeResult_Failed = 2,
};
// Makes a new folder that only its owner may enter; never accepts one that
// is already there.
WrapperMakeResult wrapper_folder_make(S8 path);
// Leaves the file readable, writable and runnable by its owner only.
bool wrapper_file_make_executable(S8 path);

U64 wrapper_process_id(void);
// False only when the process surely does not exist.
bool wrapper_process_alive(U64 pid);
