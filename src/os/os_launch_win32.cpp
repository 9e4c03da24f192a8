// Launching the build on Windows: the shell the user started the program
// from, a complete environment block, and a kill-on-close job that holds the
// shell from its first instruction, so everything the build starts dies with
// the job.
#include "os/os_launch_win32.h"
#include "os/os_win32.h"

#include <stdio.h>

// ---- Environment --------------------------------------------------------------------

EnvList os_environment_read(Arena *arena)
{
    EnvList list = {};
    wchar_t *block = GetEnvironmentStringsW();
    if (!block) {
        log_print("GetEnvironmentStringsW failed: %lu\n", (unsigned long)GetLastError());
        return list;
    }
    U32 count = 0;
    for (const wchar_t *at = block; *at; at += wcslen(at) + 1) {
        count += 1;
    }
    list.vars = arena_push_zeroed<EnvVar>(arena, (I64)count + 1);
    for (const wchar_t *at = block; *at; at += wcslen(at) + 1) {
        S8 entry = os_s8_from_wide(arena, at, 1 << 20);
        // The per-drive folders ("=C:=C:\\x") keep their leading "=" in the name.
        I64 equals = entry.count > 1 ? s8_find(entry, 1, s8("=")) : entry.count;
        if (equals >= entry.count) {
            continue;
        }
        list.vars[list.count].name = S8{entry.ptr, equals};
        list.vars[list.count].value = S8{entry.ptr + equals + 1, entry.count - equals - 1};
        list.count += 1;
    }
    FreeEnvironmentStringsW(block);
    return list;
}

S16 os_environment_block(Arena *arena, EnvList env)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    U32 count = env.vars ? env.count : 0;
    S16 *names = arena_push_array<S16>(scratch.arena, (I64)count + 1);
    S16 *values = arena_push_array<S16>(scratch.arena, (I64)count + 1);
    U32 *order = arena_push_array<U32>(scratch.arena, (I64)count + 1);
    I64 units = 1;
    for (U32 i = 0; i < count; i += 1) {
        names[i] = s16_from_s8(scratch.arena, env.vars[i].name);
        values[i] = s16_from_s8(scratch.arena, env.vars[i].value);
        units += names[i].count + values[i].count + 2;
        // Stable insertion: a variable moves before another only when that
        // one's name compares greater.
        U32 at = i;
        while (at > 0 && CompareStringOrdinal((LPCWCH)names[order[at - 1]].ptr,
                                              (int)names[order[at - 1]].count,
                                              (LPCWCH)names[i].ptr, (int)names[i].count,
                                              TRUE) == CSTR_GREATER_THAN) {
            order[at] = order[at - 1];
            at -= 1;
        }
        order[at] = i;
    }
    // An empty environment is two zero units.
    I64 total = units < 2 ? 2 : units;
    U16 *block = arena_push_zeroed<U16>(arena, total);
    I64 at = 0;
    for (U32 k = 0; k < count; k += 1) {
        U32 i = order[k];
        memcpy(block + at, names[i].ptr, (size_t)names[i].count * 2);
        at += names[i].count;
        block[at++] = L'=';
        memcpy(block + at, values[i].ptr, (size_t)values[i].count * 2);
        at += values[i].count;
        block[at++] = 0;
    }
    scratch_end(scratch);
    return S16{block, total};
}

// ---- Shell --------------------------------------------------------------------------

static bool os_ascii_equal_fold(S8 a, S8 b)
{
    if (a.count != b.count) {
        return false;
    }
    for (I64 i = 0; i < a.count; i += 1) {
        U8 x = a.ptr[i] >= 'A' && a.ptr[i] <= 'Z' ? (U8)(a.ptr[i] + 32) : a.ptr[i];
        U8 y = b.ptr[i] >= 'A' && b.ptr[i] <= 'Z' ? (U8)(b.ptr[i] + 32) : b.ptr[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

S8 os_shell_from_parent(S8 parent_name)
{
    if (os_ascii_equal_fold(parent_name, s8("pwsh.exe"))) {
        return s8("pwsh.exe");
    }
    if (os_ascii_equal_fold(parent_name, s8("powershell.exe")) ||
        os_ascii_equal_fold(parent_name, s8("powershell_ise.exe"))) {
        return s8("powershell.exe");
    }
    return s8("cmd.exe");
}

S8 os_shell_command_line(Arena *arena, S8 shell, S8 command)
{
    if (s8_equal(shell, s8("cmd.exe"))) {
        return s8_format(arena, "cmd.exe /d /c %v", command);
    }
    ArenaTemp scratch = scratch_begin(&arena, 1);
    S16 wide = s16_from_s8(scratch.arena, s8_format(scratch.arena, "%v%s", command, OS_POWERSHELL_EXIT_CODE));
    // The units' bytes in little-endian order, which is the machine's.
    S8 encoded = base64_encode(scratch.arena, S8{(const U8 *)wide.ptr, wide.count * 2});
    S8 line = s8_format(arena, "%v -NoProfile -EncodedCommand %v", shell, encoded);
    scratch_end(scratch);
    return line;
}

// Where the shell's program is: the command interpreter of the system
// folder, or the PowerShell that started this program (its full path from
// the process itself). Without a full path CreateProcessW looks in the
// current folder first, where an elevated program must not pick up a
// "cmd.exe" the build's sources may hold. Empty when unknown, and the system
// searches as before.
static const wchar_t *os_shell_program(Arena *arena, S8 shell, DWORD parent)
{
    if (s8_equal(shell, s8("cmd.exe"))) {
        wchar_t folder[MAX_PATH + 1];
        UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
        if (length == 0 || length > MAX_PATH) {
            return NULL;
        }
        S8 path = s8_format(arena, "%v\\cmd.exe", os_s8_from_wide(arena, folder, MAX_PATH + 1));
        return os_wide_from_s8(arena, path);
    }
    HANDLE process = parent != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent) : NULL;
    if (!process) {
        return NULL;
    }
    DWORD units = 32768;
    wchar_t *path = arena_push_array<wchar_t>(arena, units);
    bool found = QueryFullProcessImageNameW(process, 0, path, &units) != 0;
    CloseHandle(process);
    // The ISE starts scripts through powershell.exe, which is then searched.
    S8 name = found ? s8_path_last_component(os_s8_from_wide(arena, path, units), '\\') : S8{};
    return os_ascii_equal_fold(name, shell) ? path : NULL;
}

// The shell that started this program, from a snapshot of the processes, and
// its program's full path (see os_shell_program).
static S8 os_shell_detect(Arena *arena, const wchar_t **program)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    S8 parent_name = {};
    U32 parent = os_parent_process(scratch.arena, &parent_name);
    S8 shell = os_shell_from_parent(parent_name);
    scratch_end(scratch);
    *program = os_shell_program(arena, shell, parent);
    if (os_launch_debug()) {
        log_print("os_shell_command_launch: parent pid=%lu, shell=%v, program=%v\n", (unsigned long)parent, shell,
                  *program ? os_s8_from_wide(arena, *program, 32768) : s8("(searched)"));
    }
    return shell;
}

// ---- Standard handles -----------------------------------------------------------------

static const DWORD g_os_std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
static bool g_os_std_missing[3];

static bool os_std_handle_usable(HANDLE handle)
{
    return handle != NULL && handle != INVALID_HANDLE_VALUE;
}

void os_standard_streams_reserve(void)
{
    // Handles are not numbers that a later open could take, so nothing is
    // put in place; a stream missing at the start stays missing for the build.
    for (int i = 0; i < 3; i += 1) {
        g_os_std_missing[i] = !os_std_handle_usable(GetStdHandle(g_os_std_ids[i]));
    }
}

// ---- The build's user ---------------------------------------------------------------
// Windows has no --user: a build runs as the user who records it, and
// another user's build is recorded from that user's session.

bool os_launch_user_lookup(Arena *arena, S8 name, LaunchUser *out, S8 *problem)
{
    (void)name;
    *out = LaunchUser{};
    if (problem) {
        *problem = s8_format(arena, "is not available on Windows: a build runs as the user who records it");
    }
    return false;
}

bool os_launch_user_permitted(Arena *arena, S8 *problem)
{
    if (problem) {
        *problem = s8_format(arena, "is not available on Windows: a build runs as the user who records it");
    }
    return false;
}

S8 os_launch_sudo_user(void)
{
    return S8{};
}

// ---- Launching ----------------------------------------------------------------------

void os_launch_prepare(void)
{
    // The job and the shell start at the launch itself; nothing runs beside them.
}

static LaunchedProcess os_launch_line(S8 shell, const wchar_t *program, S8 command, EnvList env);

LaunchedProcess os_shell_command_launch(S8 command, EnvList env)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *program = NULL;
    S8 shell = os_shell_detect(scratch.arena, &program);
    LaunchedProcess result = os_launch_line(shell, program, command, env);
    scratch_end(scratch);
    return result;
}

// Several arguments are quoted for the shell detected, so each reaches the
// build as it was given.
LaunchedProcess os_build_command_launch(I64 count, const char *const *args, EnvList env)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *program = NULL;
    S8 shell = os_shell_detect(scratch.arena, &program);
    S8 command = os_command_line_from_args(scratch.arena, os_shell_kind(shell), count, args);
    LaunchedProcess result = os_launch_line(shell, program, command, env);
    scratch_end(scratch);
    return result;
}

static LaunchedProcess os_launch_line(S8 shell, const wchar_t *program, S8 command, EnvList env)
{
    LaunchedProcess result = {};
    ArenaTemp scratch = scratch_begin(NULL, 0);
    S8 line = os_shell_command_line(scratch.arena, shell, command);
    // CreateProcessW may write into the command line, so it is a copy.
    wchar_t *wide_line = (wchar_t *)s16_from_s8(scratch.arena, line).ptr;
    S16 block = env.vars ? os_environment_block(scratch.arena, env) : S16{};

    HANDLE handles[3] = {};
    bool ok = true;
    for (int i = 0; ok && i < 3; i += 1) {
        HANDLE handle = GetStdHandle(g_os_std_ids[i]);
        if (g_os_std_missing[i] || !os_std_handle_usable(handle)) {
            log_print("os_shell_command_launch: standard handle %d is unavailable\n", i);
            ok = false;
        } else if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &handles[i],
                                    0, TRUE, DUPLICATE_SAME_ACCESS)) {
            log_print("os_shell_command_launch: DuplicateHandle %d failed: %lu\n", i,
                      (unsigned long)GetLastError());
            handles[i] = NULL;
            ok = false;
        }
    }

    HANDLE job = NULL;
    if (ok) {
        job = CreateJobObjectW(NULL, NULL);
        if (!job) {
            log_print("os_shell_command_launch: CreateJobObjectW failed: %lu\n",
                      (unsigned long)GetLastError());
            ok = false;
        }
    }
    if (ok) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof(limits))) {
            log_print("os_shell_command_launch: SetInformationJobObject failed: %lu\n",
                      (unsigned long)GetLastError());
            ok = false;
        }
    }
    PROCESS_INFORMATION info = {};
    // Only the three standard handles are inherited: the C runtime opens its
    // files inheritable, and the build must not hold this program's files.
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = NULL;
    if (ok) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(NULL, 1, 0, &size);
        attributes = size > 0 ? (LPPROC_THREAD_ATTRIBUTE_LIST)arena_push(scratch.arena, (I64)size, 16) : NULL;
        if (!attributes || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
            attributes = NULL;
        } else if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                              sizeof(handles), NULL, NULL)) {
            DeleteProcThreadAttributeList(attributes);
            attributes = NULL;
        }
        if (!attributes) {
            log_print("os_shell_command_launch: the list of inherited handles failed: %lu\n",
                      (unsigned long)GetLastError());
            ok = false;
        }
    }
    if (ok) {
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof(startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = handles[0];
        startup.StartupInfo.hStdOutput = handles[1];
        startup.StartupInfo.hStdError = handles[2];
        startup.lpAttributeList = attributes;
        if (!CreateProcessW(program, wide_line, NULL, NULL, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                            block.ptr ? (void *)block.ptr : NULL, NULL, &startup.StartupInfo, &info)) {
            log_print("os_shell_command_launch: CreateProcessW failed: %lu\n",
                      (unsigned long)GetLastError());
            ok = false;
        } else {
            // Still suspended: the shell and all it starts belong to the job
            // from their first instruction.
            bool started = true;
            if (!AssignProcessToJobObject(job, info.hProcess)) {
                log_print("os_shell_command_launch: AssignProcessToJobObject failed: %lu\n",
                          (unsigned long)GetLastError());
                started = false;
            } else if (ResumeThread(info.hThread) == (DWORD)-1) {
                log_print("os_shell_command_launch: ResumeThread failed: %lu\n",
                          (unsigned long)GetLastError());
                started = false;
            }
            if (started) {
                CloseHandle(info.hThread);
            } else {
                TerminateProcess(info.hProcess, 1);
                WaitForSingleObject(info.hProcess, INFINITE);
                CloseHandle(info.hProcess);
                CloseHandle(info.hThread);
                ok = false;
            }
        }
    }
    if (attributes) {
        DeleteProcThreadAttributeList(attributes);
    }
    for (HANDLE handle : handles) {
        if (handle) {
            CloseHandle(handle);
        }
    }
    if (ok) {
        result.process.pid = (I64)info.dwProcessId;
        result.process.handle = (I64)(intptr_t)info.hProcess;
        result.job.id = (I64)(intptr_t)job;
    } else if (job) {
        CloseHandle(job);
    }
    scratch_end(scratch);
    return result;
}

bool os_process_poll(OsProcess process, U64 *exit_code)
{
    HANDLE handle = (HANDLE)(intptr_t)process.handle;
    DWORD waited = WaitForSingleObject(handle, 0);
    if (waited == WAIT_TIMEOUT) {
        return false;
    }
    DWORD code = 0;
    if (waited == WAIT_FAILED || !GetExitCodeProcess(handle, &code)) {
        fprintf(stderr, "failed to poll process: %lu\n", (unsigned long)GetLastError());
        code = 0;
    }
    CloseHandle(handle);
    if (exit_code) {
        *exit_code = code;
    }
    return true;
}

bool os_process_wait(OsProcess process, U64 timeout_us)
{
    U64 milliseconds = (timeout_us + 999) / 1000;
    DWORD waited = WaitForSingleObject((HANDLE)(intptr_t)process.handle,
                                       milliseconds > 0xfffffffeull ? 0xfffffffe : (DWORD)milliseconds);
    return waited != WAIT_TIMEOUT;
}

void os_job_terminate(OsJob job)
{
    if (job.id != 0) {
        TerminateJobObject((HANDLE)(intptr_t)job.id, 1);
    }
}
