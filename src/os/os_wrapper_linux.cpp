// Linux pieces of the compiler wrapper installation. The temporary folder is
// shared by every user here, so the base folder is private: the user's
// runtime folder when there is one, else a per-user folder in the temporary
// folder that must be a real folder of this user.
#include "os/os_linux.h"
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
    return forms;
}

// A zero-terminated copy for the system calls (S8 views carry no zero).
S8 wrapper_base_dir(Arena *arena)
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    S8 path = {};
    if (runtime && runtime[0] == '/') {
        S8 folder = s8_from_cstr(runtime, PATH_MAX);
        while (folder.count > 1 && folder.ptr[folder.count - 1] == '/') {
            folder.count -= 1;
        }
        path = s8_format(arena, "%v%stnw", folder, folder.count > 1 ? "/" : "");
    } else {
        S8 temp = os_temp_path();
        if (temp.count == 0) {
            return S8{};
        }
        path = s8_format(arena, "%vtnw-%u", temp, (unsigned)geteuid());
    }
    const char *name = os_cstr_from_s8(arena, path);
    if (!name) {
        return S8{};
    }
    if (mkdir(name, 0700) != 0 && errno != EEXIST) {
        return S8{};
    }
    // Checked through a descriptor opened without following links, so what
    // is checked is what is there.
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return S8{};
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // A folder others could write to may hold their files; one they could
    // only read or enter is closed again.
    if (ok && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ok = false;
    }
    if (ok && (st.st_mode & 0777) != 0700) {
        ok = fchmod(fd, 0700) == 0;
    }
    close(fd);
    return ok ? path : S8{};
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
