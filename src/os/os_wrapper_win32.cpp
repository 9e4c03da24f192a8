// Windows pieces of the compiler wrapper installation. The temporary folder
// is the user's own here, so the base folder is "<temporary folder>tnw".
#include "os/os_win32.h"
#include "os/os_wrapper.h"

WrapperForms wrapper_forms(void)
{
    WrapperForms forms = {};
    forms.separator = s8("\\");
    forms.path_separator = s8(";");
    forms.compiler_name = s8("rustc.exe");
    forms.wrapper_name = s8("rustc-wrapper.exe");
    // "Path" and "PATH" are one variable.
    forms.names_fold_case = 1;
    forms.no_candidate = s8("no folder to use: the temporary folder (TMP, TEMP) is unusable");
    return forms;
}

I32 wrapper_base_candidates(Arena *arena, S8 *out, const LaunchUser *user)
{
    (void)user; // never given: builds run as the user who records them
    S8 temp = os_temp_path();
    if (temp.count == 0) {
        return 0;
    }
    out[0] = s8_format(arena, "%vtnw", temp);
    return 1;
}

S8 wrapper_base_refusal(Arena *arena, S8 base, bool for_new_run, const LaunchUser *user)
{
    (void)for_new_run;
    (void)user;
    ArenaTemp scratch = scratch_begin(&arena, 1);
    const wchar_t *name = os_wide_from_s8(scratch.arena, base);
    S8 refusal = {};
    if (!name) {
        refusal = s8_format(arena, "the path cannot be used");
    } else if (!CreateDirectoryW(name, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        refusal = s8_format(arena, "cannot be made (error %lu)", (unsigned long)GetLastError());
    } else {
        DWORD attributes = GetFileAttributesW(name);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            refusal = s8_format(arena, "cannot be looked at (error %lu)",
                                (unsigned long)GetLastError());
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            refusal = s8_format(arena, "is not a folder");
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction or link would lead the run folders somewhere else.
            refusal = s8_format(arena, "is a link, not a real folder");
        }
    }
    scratch_end(scratch);
    return refusal;
}

WrapperPathKind wrapper_path_kind(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    WrapperPathKind kind = WrapperPathKind_Error;
    DWORD attributes = name ? GetFileAttributesW(name) : INVALID_FILE_ATTRIBUTES;
    if (!name) {
        kind = WrapperPathKind_Error;
    } else if (attributes != INVALID_FILE_ATTRIBUTES) {
        bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        kind = folder ? WrapperPathKind_Folder : WrapperPathKind_Other;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            kind = WrapperPathKind_Missing;
        }
    }
    scratch_end(scratch);
    return kind;
}

WrapperMakeResult wrapper_folder_make(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    WrapperMakeResult result = WrapperMakeResult_Failed;
    if (name && CreateDirectoryW(name, NULL)) {
        result = WrapperMakeResult_Made;
    } else if (name) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            result = WrapperMakeResult_Exists;
        }
    }
    scratch_end(scratch);
    return result;
}

bool wrapper_file_make_executable(S8 path)
{
    // Any file named .exe runs; the folder inherits the user's own rights.
    (void)path;
    return true;
}

U64 wrapper_process_id(void)
{
    return (U64)GetCurrentProcessId();
}

bool wrapper_process_alive(U64 pid)
{
    if (pid == 0 || pid > 0xffffffffull) {
        return false;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    if (!process) {
        // Only an id that names no process is surely dead; a process we may
        // not open is someone else's and alive.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// A build runs as the user who records it here (os_launch_user_lookup
// refuses every name), so no thread acts as another.
bool wrapper_act_as(Arena *arena, const LaunchUser *user, WrapperActing *saved, S8 *problem)
{
    *saved = WrapperActing{};
    *problem = s8_format(arena, "couldn't act as user %v: not available on Windows", user->name);
    return false;
}

void wrapper_act_as_end(WrapperActing *saved)
{
    saved->active = 0;
}
