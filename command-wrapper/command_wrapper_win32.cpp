// The compiler wrapper on Windows: installed in a run folder as "rustc.exe"
// and "rustc-wrapper.exe", it makes every rustc of a recorded build write a
// self-profile into "<run folder>pid-<pid>", runs the real compiler found on
// the original PATH in a kill-on-close job of its own with the same standard
// handles, waits for it and exits with its exit code (127 for its own
// failures). Killing the wrapper closes the job and so ends the compiler.
//
// A separate small program carried inside the main program: the runtime
// library and the system only, never the project's libraries.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "rustc_profile_events.h"

namespace {

constexpr int wrapper_failure = 127;
constexpr size_t wrapper_path_max = 32768;
// The longest command line, in characters, without its terminator; wmain allocates one more
// character, so the final zero still has room when the line is filled to this count.
constexpr size_t wrapper_command_line_max = 32767;

// The mode fixes both the added options and the source of the target. PassThrough adds nothing,
// Clang adds one trace option, and both rustc modes add two profiling options. RustcWrapper takes
// the compiler from argv[1], while the others search for the wrapper's own file name.
enum WrapperMode {
    WrapperMode_PassThrough,
    WrapperMode_Clang,
    WrapperMode_RustcWrapper,
    WrapperMode_Rustc,
};

struct WrapperModeName {
    const wchar_t *name;
    WrapperMode mode;
};

constexpr WrapperModeName wrapper_mode_names[] = {
    {L"clang.exe", WrapperMode_Clang},
    {L"clang", WrapperMode_Clang},
    {L"clang++.exe", WrapperMode_Clang},
    {L"clang++", WrapperMode_Clang},
    {L"rustc-wrapper.exe", WrapperMode_RustcWrapper},
    {L"rustc-wrapper", WrapperMode_RustcWrapper},
    {L"rustc.exe", WrapperMode_Rustc},
    {L"rustc", WrapperMode_Rustc},
};

// Joining the wide prefix to the macro's narrow literal makes the whole literal wide, so the
// macros must stay plain string literals.
constexpr const wchar_t *rustc_events_option = L"-Zself-profile-events=" TNW_RUSTC_PROFILE_EVENTS;
constexpr const wchar_t *rustc_events_keys_option = L"-Zself-profile-events=" TNW_RUSTC_PROFILE_EVENTS_KEYS;

// Because this never returns, code after a failed check can rely on the checked value. It exits at
// once, so anything that needs orderly cleanup must be released before the call.
[[noreturn]] void wrapper_fail(const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    vfwprintf(stderr, format, args);
    va_end(args);
    exit(wrapper_failure);
}

wchar_t ascii_lower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c;
}

// The loop stops at the shorter name's end, and the last comparison accepts only if both ended
// there: "RUSTC" equals "rustc", but "rustc" against "rustc.exe" compares the terminator with "."
// and fails.
bool wrapper_name_equal(const wchar_t *a, const wchar_t *b)
{
    for (; *a && *b; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

// A path that ends in a separator gives an empty name, which wmain rejects.
const wchar_t *wrapper_file_name(const wchar_t *path)
{
    const wchar_t *name = path;
    for (const wchar_t *c = path; *c; ++c) {
        if (*c == L'/' || *c == L'\\') name = c + 1;
    }
    return name;
}

// The whole name must match, which is why the table lists each name with and without ".exe". A
// name outside the table still runs its namesake from the original PATH, with no options added.
WrapperMode wrapper_mode_from_name(const wchar_t *name)
{
    for (const WrapperModeName &entry : wrapper_mode_names) {
        if (wrapper_name_equal(name, entry.name)) return entry.mode;
    }
    return WrapperMode_PassThrough;
}

// The 13 characters compared include the "=", so a longer option that merely begins with
// "-ftime-trace" and continues differently is left alone.
bool wrapper_is_time_trace(const wchar_t *arg)
{
    return wcscmp(arg, L"-ftime-trace") == 0 || wcsncmp(arg, L"-ftime-trace=", 13) == 0;
}

// Appends `arg` quoted so that the standard command-line splitter gives it
// back unchanged: backslashes are doubled before a quote and at the end.
bool command_line_append(wchar_t *line, size_t *at, const wchar_t *arg)
{
    auto put = [&](wchar_t c) {
        if (*at >= wrapper_command_line_max) return false;
        line[(*at)++] = c;
        return true;
    };
    if (*at > 0 && !put(L' ')) return false;
    if (!put(L'"')) return false;
    for (const wchar_t *c = arg;;) {
        size_t backslashes = 0;
        while (*c == L'\\') {
            ++backslashes;
            ++c;
        }
        // Backslashes count as escapes only before a quote. One backslash before a quote becomes
        // three, then the quote; a folder ending in one backslash gets two, so the closing quote
        // is not escaped; backslashes before other characters stay as they are.
        size_t count = backslashes;
        if (*c == L'"') count = 2 * backslashes + 1;
        else if (*c == 0) count = 2 * backslashes;
        for (size_t i = 0; i < count; ++i) {
            if (!put(L'\\')) return false;
        }
        if (*c == 0) break;
        if (!put(*c)) return false;
        ++c;
    }
    return put(L'"');
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 1) return wrapper_failure;
    const wchar_t *program_name = wrapper_file_name(argv[0]);
    if (!*program_name) return wrapper_failure;
    WrapperMode mode = wrapper_mode_from_name(program_name);
    bool rustc_mode = mode == WrapperMode_Rustc || mode == WrapperMode_RustcWrapper;

    static wchar_t own_path[wrapper_path_max];
    static wchar_t option[wrapper_path_max + 20];
    bool extra = mode == WrapperMode_Clang || rustc_mode;
    if (extra) {
        DWORD length = GetModuleFileNameW(NULL, own_path, (DWORD)wrapper_path_max);
        // A result equal to the buffer size means the path was cut off, so it is refused along
        // with zero.
        if (length == 0 || length >= wrapper_path_max) {
            wrapper_fail(L"compiler wrapper could not locate its directory\n");
        }
        // Counts the characters up to and including the last separator: "C:\run\rustc.exe" gives
        // 7, so the "%.*ls" formats below copy "C:\run\" as their prefix.
        int folder_count = -1;
        for (DWORD i = 0; i < length; ++i) {
            if (own_path[i] == L'/' || own_path[i] == L'\\') folder_count = (int)i + 1;
        }
        if (folder_count < 0) return wrapper_failure;
        int written = 0;
        if (mode == WrapperMode_Clang) {
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            unsigned long long time = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
            static wchar_t trace_path[wrapper_path_max];
            written = swprintf(trace_path, wrapper_path_max, L"%.*lsclang-%lu-%llu.json", folder_count,
                               own_path, (unsigned long)GetCurrentProcessId(), time);
            // A negative result means the text did not fit; skipping the second format keeps that
            // value for the shared check after the branches.
            if (written >= 0) {
                written = swprintf(option, wrapper_path_max + 20, L"-ftime-trace=%ls", trace_path);
            }
        } else {
            static wchar_t profile_dir[wrapper_path_max];
            written = swprintf(profile_dir, wrapper_path_max, L"%.*lspid-%lu", folder_count, own_path,
                               (unsigned long)GetCurrentProcessId());
            if (written < 0) wrapper_fail(L"compiler wrapper trace path is too long\n");
            if (!CreateDirectoryW(profile_dir, NULL)) {
                // The error is read before GetFileAttributesW, which could overwrite it. An
                // existing folder is accepted, but a file with that name is not.
                DWORD error = GetLastError();
                DWORD attributes = GetFileAttributesW(profile_dir);
                if (error != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
                    !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    wrapper_fail(L"compiler wrapper could not create trace directory: %lu\n",
                                 (unsigned long)error);
                }
            }
            written = swprintf(option, wrapper_path_max + 20, L"-Zself-profile=%ls", profile_dir);
        }
        if (written < 0) wrapper_fail(L"compiler wrapper trace path is too long\n");
    }

    // The child's arguments and the program to run.
    wchar_t **child_args = argv;
    int child_count = argc;
    if (mode == WrapperMode_RustcWrapper) {
        if (argc < 2) wrapper_fail(L"rustc-wrapper needs a rustc executable\n");
        child_args = argv + 1;
        child_count = argc - 1;
    } else {
        // Dropping the folder makes the lookup below search by name; with the full path kept, the
        // target would be this wrapper itself.
        argv[0] = (wchar_t *)program_name;
    }
    const wchar_t *target = child_args[0];

    const wchar_t *original_path = _wgetenv(L"TNW_WRAPPER_ORIGINAL_PATH");
    if (!original_path) wrapper_fail(L"compiler wrapper has no original PATH\n");
    // Kept before the environment changes below, which may move the text.
    static wchar_t search_path[wrapper_path_max];
    if (wcslen(original_path) >= wrapper_path_max) {
        wrapper_fail(L"compiler wrapper could not find %ls\n", target);
    }
    wcscpy(search_path, original_path);

    static wchar_t program[wrapper_path_max];
    // A target with a separator or drive colon is used as given; a bare name is searched on the
    // original PATH only, with ".exe" added if it has no extension.
    if (wcspbrk(target, L"/\\:")) {
        if (wcslen(target) >= wrapper_path_max) {
            wrapper_fail(L"compiler wrapper could not find %ls\n", target);
        }
        wcscpy(program, target);
    } else {
        DWORD found = SearchPathW(search_path, target, L".exe", (DWORD)wrapper_path_max, program, NULL);
        // SearchPathW returns zero when nothing is found and the needed size when the buffer is
        // too small, so both ends are checked.
        if (found == 0 || found >= wrapper_path_max) {
            wrapper_fail(L"compiler wrapper could not find %ls\n", target);
        }
    }

    // These changes must precede CreateProcessW, which gets no environment block and so hands the
    // child this process's current one.
    if (_wputenv_s(L"PATH", search_path) != 0) {
        wrapper_fail(L"compiler wrapper could not restore PATH\n");
    }
    // An empty value removes the variable.
    _wputenv_s(L"TNW_WRAPPER_ORIGINAL_PATH", L"");
    // This lets a stable rustc accept the unstable -Z options added below.
    if (rustc_mode && _wputenv_s(L"RUSTC_BOOTSTRAP", L"1") != 0) {
        wrapper_fail(L"compiler wrapper could not enable rustc profiling\n");
    }

    // The command line: every argument quoted, the options added.
    wchar_t *line = (wchar_t *)calloc(wrapper_command_line_max + 1, sizeof(wchar_t));
    if (!line) wrapper_fail(L"compiler wrapper command line is too long\n");
    size_t at = 0;
    bool fits = command_line_append(line, &at, child_args[0]);
    bool time_trace_seen = false;
    for (int i = 1; fits && i < child_count; ++i) {
        const wchar_t *arg = child_args[i];
        // The first time-trace option is replaced in place and later ones are dropped, so the
        // compiler gets exactly one, appended after the loop if the build passed none.
        if (mode == WrapperMode_Clang && wrapper_is_time_trace(arg)) {
            if (time_trace_seen) continue;
            time_trace_seen = true;
            arg = option;
        }
        fits = command_line_append(line, &at, arg);
    }
    if (fits && mode == WrapperMode_Clang && !time_trace_seen) {
        fits = command_line_append(line, &at, option);
    }
    if (fits && rustc_mode) {
        const wchar_t *timing = _wgetenv(L"TNW_COMPILER_TIMING");
        // An unset variable selects the plain event list; the comparison ignores ASCII case.
        bool keys = timing && wrapper_name_equal(timing, L"" TNW_COMPILER_TIMING_KEYS);
        fits = command_line_append(line, &at, option) &&
               command_line_append(line, &at, keys ? rustc_events_keys_option : rustc_events_option);
    }
    if (!fits) wrapper_fail(L"compiler wrapper command line is too long\n");
    line[at] = 0;

    // The standard handles, inheritable, for the child alone.
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE handles[3] = {};
    for (int i = 0; i < 3; ++i) {
        HANDLE handle = GetStdHandle(std_ids[i]);
        if (handle == NULL || handle == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &handles[i], 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            // Only the handles before i were duplicated, so only those are closed.
            for (int k = 0; k < i; ++k) CloseHandle(handles[k]);
            wrapper_fail(L"compiler wrapper could not inherit terminal handles\n");
        }
    }

    // The child starts inside a job of its own that dies with this wrapper.
    HANDLE job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SIZE_T list_size = 0;
    // This first call only asks for the size; it is expected to fail, so its result is ignored.
    InitializeProcThreadAttributeList(NULL, 1, 0, &list_size);
    LPPROC_THREAD_ATTRIBUTE_LIST attributes =
        list_size ? (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(list_size) : NULL;
    bool list_made = attributes && InitializeProcThreadAttributeList(attributes, 1, 0, &list_size);
    if (!job ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
        !list_made ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof(job),
                                   NULL, NULL)) {
        if (list_made) DeleteProcThreadAttributeList(attributes);
        free(attributes);
        if (job) CloseHandle(job);
        for (HANDLE handle : handles) CloseHandle(handle);
        wrapper_fail(L"compiler wrapper could not create a child job\n");
    }

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles[0];
    startup.StartupInfo.hStdOutput = handles[1];
    startup.StartupInfo.hStdError = handles[2];
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write to the command line, so `line` must be a writable buffer. The
    // extended flag and the size in `cb` make it read the attribute list.
    BOOL started = CreateProcessW(program, line, NULL, NULL, TRUE, EXTENDED_STARTUPINFO_PRESENT, NULL,
                                  NULL, &startup.StartupInfo, &info);
    // Saved before the cleanup calls, which could replace the error reported below.
    DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    free(attributes);
    for (HANDLE handle : handles) CloseHandle(handle);
    free(line);
    if (!started) {
        CloseHandle(job);
        wrapper_fail(L"compiler wrapper could not launch %ls: %lu\n", target, (unsigned long)start_error);
    }

    CloseHandle(info.hThread);
    DWORD exit_code = wrapper_failure;
    if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(info.hProcess, &exit_code)) {
        exit_code = wrapper_failure;
    }
    CloseHandle(info.hProcess);
    // Closed only after the wait, because closing the last job handle ends every process still in
    // the job, including helpers the compiler left running.
    CloseHandle(job);
    return (int)exit_code;
}
