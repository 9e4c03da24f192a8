// Names of the trace sessions: one per program instance, so that several
// instances record at once, and the decision which leftover sessions of the
// prefix belong to instances that have died.
#include "snoop/snoop_windows.h"

#include <wchar.h>

// Appends " <value>" in decimal.
static wchar_t *trace_name_append(wchar_t *at, U64 value)
{
    wchar_t digits[20];
    int count = 0;
    do {
        digits[count++] = (wchar_t)(L'0' + value % 10);
        value /= 10;
    } while (value > 0);
    *at++ = L' ';
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

void trace_session_name(wchar_t out[TRACE_SESSION_NAME_MAX], U32 pid, U64 creation)
{
    // The prefix, two numbers of at most 10 and 20 digits and their spaces fit.
    static_assert(sizeof(TRACE_SESSION_PREFIX) / sizeof(wchar_t) + 2 + 10 + 20 <= TRACE_SESSION_NAME_MAX,
                  "session name buffer");
    size_t prefix = wcslen(TRACE_SESSION_PREFIX);
    wmemcpy(out, TRACE_SESSION_PREFIX, prefix);
    wchar_t *at = trace_name_append(out + prefix, pid);
    at = trace_name_append(at, creation);
    *at = 0;
}

// Reads decimal digits (at least one) into a number no larger than `max`.
static bool trace_name_number(const wchar_t **at, U64 max, U64 *out)
{
    const wchar_t *p = *at;
    U64 value = 0;
    while (*p >= L'0' && *p <= L'9') {
        U64 digit = (U64)(*p - L'0');
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
        p += 1;
    }
    if (p == *at) {
        return false;
    }
    *at = p;
    *out = value;
    return true;
}

bool trace_session_name_parse(const wchar_t *name, U32 *pid, U64 *creation)
{
    size_t prefix = wcslen(TRACE_SESSION_PREFIX);
    if (wcsncmp(name, TRACE_SESSION_PREFIX, prefix) != 0 || name[prefix] != L' ') {
        return false;
    }
    const wchar_t *at = name + prefix + 1;
    U64 id = 0;
    U64 time = 0;
    if (!trace_name_number(&at, 0xffffffffull, &id) || *at != L' ') {
        return false;
    }
    at += 1;
    if (!trace_name_number(&at, ~0ull, &time) || *at != 0) {
        return false;
    }
    *pid = (U32)id;
    *creation = time;
    return true;
}

bool trace_session_should_stop(const wchar_t *name, U32 self_pid, U64 self_creation,
                               TraceProcessAliveFunc *alive)
{
    U32 pid = 0;
    U64 creation = 0;
    if (!trace_session_name_parse(name, &pid, &creation)) {
        return false; // another program's session, or an older version's plain name
    }
    if (pid == self_pid && creation == self_creation) {
        return true; // this instance's own, left by a start that could not finish
    }
    return !alive(pid, creation);
}

U64 trace_process_creation(HANDLE process)
{
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return ((U64)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

bool trace_process_alive(U32 pid, U64 creation)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        // A process we may not look at still runs; only "no such process"
        // says it has gone.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    U64 created = trace_process_creation(process);
    CloseHandle(process);
    // A process that ended but whose handle someone keeps open is gone too.
    return running && created == creation;
}
