// The portable part of the compiler wrapper installation: naming, creating
// and removing run folders, the start-up cleanup and the build environment.
// What differs per system (the base folder, path forms, folder checks,
// process liveness) comes from the backend.
#include "os/os_wrapper.h"

S8 g_wrapper_dir = {};
OsHandle g_wrapper_lock = {OS_INVALID_HANDLE_VALUE};
// The user the current run folder was made for; null: the program's own.
static const LaunchUser *g_wrapper_dir_user;

// Numbers after the process id tried before giving up; a clash means a folder
// of a dead run with a recycled process id, or another creator racing us.
#define WRAPPER_CREATE_ATTEMPTS 128

// ---- Run folders ----------------------------------------------------------------------

S8 wrapper_base_dir(Arena *arena, S8List *refusals, const LaunchUser *user)
{
    S8 candidates[WRAPPER_BASE_CANDIDATES_MAX];
    I32 count = wrapper_base_candidates(arena, candidates, user);
    for (I32 i = 0; i < count; i += 1) {
        S8 refusal = wrapper_base_refusal(arena, candidates[i], true, user);
        if (refusal.count == 0) {
            return candidates[i];
        }
        if (refusals) {
            s8_list_push(refusals, arena, s8_format(arena, "%v: %v", candidates[i], refusal));
        }
    }
    if (count == 0 && refusals) {
        s8_list_push(refusals, arena, wrapper_forms().no_candidate);
    }
    return S8{};
}

// Deletes a run folder as the calling thread may.
static void wrapper_dir_delete(S8 dir)
{
    if (dir.count > 0 && os_delete_tree(dir)) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        os_delete_file(s8_format(scratch.arena, "%v.lock", dir));
        scratch_end(scratch);
    }
}

S8 wrapper_dir_create(Arena *arena, S8 image, S8List *refusals, const LaunchUser *user)
{
    if (os_handle_valid(g_wrapper_lock)) {
        return S8{};
    }
    WrapperForms forms = wrapper_forms();
    ArenaTemp scratch = scratch_begin(&arena, 1);
    WrapperActing acting = {};
    S8 problem = {};
    if (user && !wrapper_act_as(scratch.arena, user, &acting, &problem)) {
        if (refusals) {
            s8_list_push(refusals, arena, s8_format(arena, "%v", problem));
        }
        scratch_end(scratch);
        return S8{};
    }
    S8 result = {};
    S8List refused = {};
    S8 base = wrapper_base_dir(scratch.arena, &refused, user);
    for (S8Node *node = refused.first; refusals && base.count == 0 && node; node = node->next) {
        s8_list_push(refusals, arena, s8_format(arena, "%v", node->string));
    }
    U64 pid = wrapper_process_id();
    S8 dir = {};
    for (I32 n = 0; base.count > 0 && n < WRAPPER_CREATE_ATTEMPTS; n += 1) {
        S8 candidate = s8_format(scratch.arena, "%v%v%llu-%d", base, forms.separator,
                                 (unsigned long long)pid, n);
        S8 lock_path = s8_format(scratch.arena, "%v.lock", candidate);
        WrapperPathKind kind = wrapper_path_kind(candidate);
        if (kind == WrapperPathKind_Error) {
            break;
        }
        if (kind != WrapperPathKind_Missing) {
            continue;
        }
        U32 error = OsLockError_None;
        OsHandle lock = os_lock_file_open(lock_path, OsLockDisposition_CreateNew, &error);
        if (!os_handle_valid(lock)) {
            if (error == OsLockError_Busy || error == OsLockError_Exists) {
                continue;
            }
            break;
        }
        WrapperMakeResult made = wrapper_folder_make(candidate);
        if (made == WrapperMakeResult_Made) {
            g_wrapper_lock = lock;
            dir = candidate;
            break;
        }
        os_delete_file(lock_path);
        os_lock_file_close(lock);
        if (made != WrapperMakeResult_Exists) {
            break;
        }
    }
    if (dir.count > 0) {
        S8 names[] = {forms.compiler_name, forms.wrapper_name};
        bool written = true;
        for (I64 i = 0; written && i < ArrayCount(names); i += 1) {
            S8 copy = s8_format(scratch.arena, "%v%v%v", dir, forms.separator, names[i]);
            written = os_write_file(copy, image) && wrapper_file_make_executable(copy);
        }
        if (written) {
            result = s8_format(arena, "%v", dir);
            g_wrapper_dir_user = user;
        } else {
            wrapper_dir_delete(dir);
            os_lock_file_close(g_wrapper_lock);
            g_wrapper_lock = OsHandle{OS_INVALID_HANDLE_VALUE};
        }
    }
    wrapper_act_as_end(&acting);
    scratch_end(scratch);
    return result;
}

void wrapper_dir_remove(S8 dir)
{
    const LaunchUser *user = g_wrapper_dir_user;
    g_wrapper_dir_user = nullptr;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    WrapperActing acting = {};
    S8 problem = {};
    if (dir.count > 0 && user && !wrapper_act_as(scratch.arena, user, &acting, &problem)) {
        // The folder is the user's: the program alone could be led astray in it.
        log_print("Couldn't remove the wrappers' run folder '%v': %v\n", dir, problem);
    } else {
        wrapper_dir_delete(dir);
    }
    wrapper_act_as_end(&acting);
    scratch_end(scratch);
    if (os_handle_valid(g_wrapper_lock)) {
        os_lock_file_close(g_wrapper_lock);
        g_wrapper_lock = OsHandle{OS_INVALID_HANDLE_VALUE};
    }
}

// The process id in a run folder's name "<pid>-<n>"; false when the name has
// another shape, which no run folder has.
static bool wrapper_pid_from_name(S8 name, U64 *pid)
{
    U64 value = 0;
    I64 at = 0;
    for (; at < name.count && name.ptr[at] >= '0' && name.ptr[at] <= '9'; at += 1) {
        if (value > (~0ull - 9) / 10) {
            return false;
        }
        value = value * 10 + (U64)(name.ptr[at] - '0');
    }
    if (at == 0 || at + 1 >= name.count || name.ptr[at] != '-') {
        return false;
    }
    for (I64 i = at + 1; i < name.count; i += 1) {
        if (name.ptr[i] < '0' || name.ptr[i] > '9') {
            return false;
        }
    }
    *pid = value;
    return true;
}

// Removes the dead runs' folders in one base folder.
static void wrapper_dirs_cleanup_in(S8 base)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    S8 suffix = s8(".lock");
    DirIter it = {};
    DirEntry entry = {};
    if (base.count > 0) {
        os_dir_iter_begin(&it, scratch.arena, base);
    }
    while (base.count > 0 && os_dir_iter_next(scratch.arena, &it, &entry)) {
        // Only "<pid>-<n>.lock" is looked at: a bare ".lock" would name the
        // base folder itself, and nothing else there is ours to delete.
        S8 name = s8_strip_suffix(s8_strip_prefix(entry.path, it.prefix), suffix);
        U64 pid = 0;
        if (entry.is_directory || !s8_ends_with(entry.path, suffix) ||
            !wrapper_pid_from_name(name, &pid)) {
            continue;
        }
        // Whoever still holds the lock is alive; its folder stays.
        OsHandle lock = os_lock_file_open(entry.path, OsLockDisposition_OpenExisting, NULL);
        if (!os_handle_valid(lock)) {
            continue;
        }
        S8 dir = s8_strip_suffix(entry.path, suffix);
        // A second guard: the process that made the folder must be gone too.
        // A recycled process id only delays the removal to a later start.
        if (!wrapper_process_alive(pid)) {
            WrapperPathKind kind = wrapper_path_kind(dir);
            if (kind == WrapperPathKind_Missing ||
                (kind == WrapperPathKind_Folder && os_delete_tree(dir))) {
                os_delete_file(entry.path);
            }
        }
        os_lock_file_close(lock);
    }
    os_dir_iter_end(&it);
    scratch_end(scratch);
}

void wrapper_dirs_cleanup(void)
{
    // Every candidate may hold runs: which one served depended on the
    // environment and the file systems of the run that made them.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    S8 candidates[WRAPPER_BASE_CANDIDATES_MAX];
    I32 count = wrapper_base_candidates(scratch.arena, candidates);
    for (I32 i = 0; i < count; i += 1) {
        if (wrapper_path_kind(candidates[i]) == WrapperPathKind_Folder &&
            wrapper_base_refusal(scratch.arena, candidates[i], false).count == 0) {
            wrapper_dirs_cleanup_in(candidates[i]);
        }
    }
    scratch_end(scratch);
}

// ---- Build environment ----------------------------------------------------------------

static bool wrapper_name_equal(S8 a, S8 b, bool fold_case)
{
    if (!fold_case) {
        return s8_equal(a, b);
    }
    if (a.count != b.count) {
        return false;
    }
    for (I64 i = 0; i < a.count; i += 1) {
        U8 x = a.ptr[i];
        U8 y = b.ptr[i];
        x = (x >= 'a' && x <= 'z') ? (U8)(x - 32) : x;
        y = (y >= 'a' && y <= 'z') ? (U8)(y - 32) : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

// ---- Compiler timing switch ---------------------------------------------------------

static bool g_wrapper_timing_off;

void wrapper_timing_turn_off(void)
{
    g_wrapper_timing_off = true;
}

bool wrapper_timing_wanted(EnvList env)
{
    if (g_wrapper_timing_off) {
        return false;
    }
    static const S8 off_values[] = {s8("0"), s8("off"), s8("no"), s8("false")};
    WrapperForms forms = wrapper_forms();
    U32 given = env.vars ? env.count : 0;
    for (U32 i = 0; i < given; i += 1) {
        if (!wrapper_name_equal(env.vars[i].name, s8("TNW_COMPILER_TIMING"), forms.names_fold_case)) {
            continue;
        }
        for (S8 off : off_values) {
            if (wrapper_name_equal(env.vars[i].value, off, true)) {
                return false;
            }
        }
    }
    return true;
}

bool wrapper_timing_on(void)
{
    if (g_wrapper_timing_off) {
        return false;
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    bool on = wrapper_timing_wanted(os_environment_read(scratch.arena));
    scratch_end(scratch);
    return on;
}

EnvList wrapper_environment(Arena *arena, EnvList env, S8 dir)
{
    WrapperForms forms = wrapper_forms();
    if (!wrapper_timing_wanted(env)) {
        // Off, the build gets the user's own PATH and RUSTC_WRAPPER, so it
        // runs exactly as it would unrecorded.
        EnvList copy = {};
        U32 given = env.vars ? env.count : 0;
        copy.vars = arena_push_zeroed<EnvVar>(arena, (I64)given + 1);
        for (U32 i = 0; i < given; i += 1) {
            copy.vars[copy.count++] = env.vars[i];
        }
        return copy;
    }
    S8 path_name = s8("PATH");
    S8 original_name = s8("TNW_WRAPPER_ORIGINAL_PATH");
    S8 wrapper_name = s8("RUSTC_WRAPPER");
    U32 given = env.vars ? env.count : 0;
    // Three added variables and the zeroed spare element after the last.
    EnvList result = {};
    result.vars = arena_push_zeroed<EnvVar>(arena, (I64)given + 4);
    S8 old_path = {};
    S8 outer_original = {};
    bool nested = false;
    S8 outer_wrapper = {};
    for (U32 i = 0; i < given; i += 1) {
        EnvVar var = env.vars[i];
        if (wrapper_name_equal(var.name, path_name, forms.names_fold_case)) {
            old_path = var.value;
            continue;
        }
        if (wrapper_name_equal(var.name, original_name, forms.names_fold_case)) {
            outer_original = var.value;
            nested = true;
            continue;
        }
        if (wrapper_name_equal(var.name, wrapper_name, forms.names_fold_case)) {
            outer_wrapper = var.value;
            continue;
        }
        result.vars[result.count++] = var;
    }
    S8 build_path = old_path;
    if (nested) {
        // The outer run folder is the one holding the wrapper RUSTC_WRAPPER names.
        S8 suffix = s8_format(arena, "%v%v", forms.separator, forms.wrapper_name);
        S8 outer_dir = s8_ends_with(outer_wrapper, suffix) ? s8_strip_suffix(outer_wrapper, suffix)
                                                           : S8{};
        S8List kept = {};
        for (I64 at = 0; at <= old_path.count;) {
            I64 end = s8_find(old_path, at, forms.path_separator);
            S8 entry = S8{old_path.ptr + at, end - at};
            if (outer_dir.count == 0 || !s8_equal(entry, outer_dir)) {
                s8_list_push(&kept, arena, entry);
            }
            at = end + forms.path_separator.count;
        }
        build_path = s8_list_join(arena, kept, S8Join{S8{}, forms.path_separator, S8{}});
        old_path = outer_original;
    }
    S8 new_path = build_path.count > 0
                      ? s8_format(arena, "%v%v%v", dir, forms.path_separator, build_path)
                      : s8_format(arena, "%v", dir);
    result.vars[result.count++] = EnvVar{path_name, new_path};
    result.vars[result.count++] = EnvVar{original_name, s8_format(arena, "%v", old_path)};
    result.vars[result.count++] =
        EnvVar{wrapper_name, s8_format(arena, "%v%v%v", dir, forms.separator, forms.wrapper_name)};
    return result;
}
