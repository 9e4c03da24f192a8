// Linux pieces of the compiler wrapper installation. The temporary folder is
// shared by every user here, so the base folder is private: the first of the
// user's runtime folder, a per-user folder in the temporary folder and one in
// the user's cache folder that is a real folder of this user, private, on a
// file system that runs programs and has room for the compilers' profiles.
#include "os/os_linux.h"
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "os/os_wrapper.h"

WrapperForms wrapper_forms(void)
{
    WrapperForms forms = {};
    forms.separator = s8("/");
    forms.path_separator = s8(":");
    forms.compiler_name = s8("rustc");
    forms.wrapper_name = s8("rustc-wrapper");
    // "Path" and "PATH" are two variables here; only "PATH" is searched.
    forms.names_fold_case = 0;
    forms.no_candidate = s8("no folder to use: TMPDIR, XDG_RUNTIME_DIR and HOME are unusable");
    return forms;
}

// An absolute folder without trailing separators; empty for anything else.
static S8 wrapper_absolute_folder(S8 folder)
{
    if (folder.count == 0 || folder.ptr[0] != '/') {
        return S8{};
    }
    while (folder.count > 1 && folder.ptr[folder.count - 1] == '/') {
        folder.count -= 1;
    }
    return folder;
}

static S8 wrapper_folder_from_variable(const char *name)
{
    const char *value = getenv(name);
    return value ? wrapper_absolute_folder(s8_from_cstr(value, PATH_MAX)) : S8{};
}

I32 wrapper_base_candidates(Arena *arena, S8 *out, const LaunchUser *user)
{
    I32 count = 0;
    auto join = [&](S8 folder, const char *name) -> S8 {
        return s8_format(arena, "%v%s%s", folder, folder.count > 1 ? "/" : "", name);
    };
    // The runtime and cache variables are the program's user's: another
    // user's build gets neither, only the temporary folder and its home.
    S8 runtime = user ? S8{} : wrapper_folder_from_variable("XDG_RUNTIME_DIR");
    if (runtime.count > 0) {
        out[count++] = join(runtime, "tnw");
    }
    S8 temp = os_temp_path();
    if (temp.count > 0) {
        out[count++] = s8_format(arena, "%vtnw-%u", temp, user ? user->uid : (unsigned)geteuid());
    }
    S8 cache = user ? S8{} : wrapper_folder_from_variable("XDG_CACHE_HOME");
    if (cache.count == 0) {
        S8 home = user ? wrapper_absolute_folder(user->home) : wrapper_folder_from_variable("HOME");
        cache = home.count > 0 ? join(home, ".cache") : S8{};
    }
    if (cache.count > 0) {
        out[count++] = join(cache, "tnw");
    }
    return count;
}

S8 wrapper_base_refusal(Arena *arena, S8 base, bool for_new_run, const LaunchUser *user)
{
    uid_t owner = user ? (uid_t)user->uid : geteuid();
    ArenaTemp scratch = scratch_begin(&arena, 1);
    const char *name = os_cstr_from_s8(scratch.arena, base);
    S8 refusal = {};
    if (!name) {
        refusal = s8_format(arena, "the path is too long");
    } else if (mkdir(name, 0700) != 0 && errno != EEXIST) {
        refusal = s8_format(arena, "cannot be made (%s)", strerror(errno));
    }
    // Checked through a descriptor opened without following links, so what
    // is checked is what is there.
    int fd = refusal.count == 0 ? open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st;
    struct statvfs vfs;
    if (refusal.count > 0) {
    } else if (fd < 0) {
        refusal = s8_format(arena, "cannot be opened as a folder (%s)", strerror(errno));
    } else if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        refusal = s8_format(arena, "is not a folder");
    } else if (st.st_uid != owner && !user) {
        refusal = s8_format(arena, "belongs to user %u, not to this user (%u)", (unsigned)st.st_uid,
                            (unsigned)owner);
    } else if (st.st_uid != owner) {
        refusal = s8_format(arena, "belongs to user %u, not to %v (%u)", (unsigned)st.st_uid, user->name,
                            (unsigned)owner);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // A folder others could write to may hold their files.
        refusal = s8_format(arena, "others may write to it");
    } else if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
        // One they could only read or enter is closed again.
        refusal = s8_format(arena, "cannot be made private (%s)", strerror(errno));
    } else if (for_new_run && fstatvfs(fd, &vfs) != 0) {
        refusal = s8_format(arena, "its file system cannot be queried (%s)", strerror(errno));
    } else if (for_new_run && (vfs.f_flag & ST_NOEXEC) != 0) {
        refusal = s8_format(arena, "its file system does not allow running programs (noexec)");
    } else if (for_new_run && (U64)vfs.f_bavail * (U64)vfs.f_frsize < WRAPPER_BASE_MIN_FREE) {
        refusal = s8_format(arena, "has %llu MiB free, and rustc profiles need %llu MiB",
                            (unsigned long long)((U64)vfs.f_bavail * (U64)vfs.f_frsize >> 20),
                            (unsigned long long)(WRAPPER_BASE_MIN_FREE >> 20));
    }
    if (fd >= 0) {
        close(fd);
    }
    scratch_end(scratch);
    return refusal;
}

WrapperPathKind wrapper_path_kind(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    WrapperPathKind kind = WrapperPathKind_Error;
    struct stat st;
    if (!name) {
        kind = WrapperPathKind_Error;
    } else if (lstat(name, &st) == 0) {
        kind = S_ISDIR(st.st_mode) ? WrapperPathKind_Folder : WrapperPathKind_Other;
    } else if (errno == ENOENT) {
        kind = WrapperPathKind_Missing;
    }
    scratch_end(scratch);
    return kind;
}

WrapperMakeResult wrapper_folder_make(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    WrapperMakeResult result = WrapperMakeResult_Failed;
    if (name && mkdir(name, 0700) == 0) {
        result = WrapperMakeResult_Made;
    } else if (name && errno == EEXIST) {
        result = WrapperMakeResult_Exists;
    }
    scratch_end(scratch);
    return result;
}

bool wrapper_file_make_executable(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    bool ok = name && chmod(name, 0700) == 0;
    scratch_end(scratch);
    return ok;
}

// The thread's credentials change through the system calls themselves: the
// C library's functions change every thread's, and the recorder's other
// threads (the tracer's) must keep the program's.
static bool wrapper_groups_set(U32 count, const U32 *groups)
{
    static_assert(sizeof(gid_t) == sizeof(U32), "the groups are handed over as they lie");
    return syscall(SYS_setgroups, (size_t)count, (const gid_t *)groups) == 0;
}

// setfsuid and setfsgid answer with the ids before the call, so a second
// call tells whether the first took.
static bool wrapper_fs_ids_set(U32 uid, U32 gid)
{
    setfsgid((gid_t)gid);
    setfsuid((uid_t)uid);
    return (U32)setfsgid((gid_t)gid) == gid && (U32)setfsuid((uid_t)uid) == uid;
}

bool wrapper_act_as(Arena *arena, const LaunchUser *user, WrapperActing *saved, S8 *problem)
{
    *saved = WrapperActing{};
    int count = getgroups(0, nullptr);
    gid_t *groups = count >= 0 ? arena_push_array<gid_t>(arena, count + 1) : nullptr;
    count = groups ? getgroups(count, groups) : -1;
    if (count < 0) {
        *problem = s8_format(arena, "couldn't read the program's groups (%s)", strerror(errno));
        return false;
    }
    saved->uid = (U32)geteuid();
    saved->gid = (U32)getegid();
    saved->groups = (U32 *)groups;
    saved->group_count = (U32)count;
    // The groups first, so nothing is ever done with the user's ids and the
    // program's groups.
    errno = 0;
    if (!wrapper_groups_set(user->group_count, user->groups) || !wrapper_fs_ids_set(user->uid, user->gid)) {
        // setfsuid says nothing of why it refused: only the privilege is missing then.
        int error = errno != 0 ? errno : EPERM;
        saved->active = 1;
        wrapper_act_as_end(saved);
        *problem = s8_format(arena, "couldn't act as user %v (%s)", user->name, strerror(error));
        return false;
    }
    saved->active = 1;
    return true;
}

void wrapper_act_as_end(WrapperActing *saved)
{
    if (!saved->active) {
        return;
    }
    bool restored = wrapper_fs_ids_set(saved->uid, saved->gid) &&
                    wrapper_groups_set(saved->group_count, saved->groups);
    // A thread left with another user's rights would act for them unseen.
    Assert(restored);
    saved->active = 0;
}

U64 wrapper_process_id(void)
{
    return (U64)getpid();
}

bool wrapper_process_alive(U64 pid)
{
    // Zero and negative ids would address process groups.
    if (pid == 0 || pid > (U64)INT_MAX) {
        return false;
    }
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}
