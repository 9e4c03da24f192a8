// The last resort of the Windows programs: the trace session stopped by its
// handle alone, from a crash or a console handler out of time.
#include "app/ending_win32.h"
#include "snoop/snoop_windows.h"

#include <string.h>

// What the stop control needs of the properties record: its size, flags,
// the offset the system writes the session's name at, and the version; as
// the tracer's own stop passes them.
#define ENDING_PROPERTIES_SIZE 2192
#define ENDING_NAME_OFFSET 144

static LPTOP_LEVEL_EXCEPTION_FILTER g_ending_previous_filter;
static volatile LONG g_ending_filter_installed;

void ending_trace_session_stop(void)
{
    // Taken, so that two callers (a crash during a close) stop it once.
    TRACEHANDLE session = (TRACEHANDLE)InterlockedExchange64((volatile LONG64 *)&g_trace_session, 0);
    if (session == 0) {
        return;
    }
    // Stopping: the processing thread, which the stop ends, is not to
    // report the ending as a failure.
    InterlockedExchange64(&g_trace_state, 2);
    // On the stack: a crashed process may have a broken heap.
    union {
        EVENT_TRACE_PROPERTIES_V2 properties;
        U8 bytes[ENDING_PROPERTIES_SIZE];
    } record;
    static_assert(sizeof(EVENT_TRACE_PROPERTIES_V2) <= ENDING_NAME_OFFSET,
                  "the session name goes behind the properties");
    memset(&record, 0, sizeof(record));
    record.properties.Wnode.BufferSize = ENDING_PROPERTIES_SIZE;
    record.properties.Wnode.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_VERSIONED_PROPERTIES;
    record.properties.LoggerNameOffset = ENDING_NAME_OFFSET;
    record.properties.VersionNumber = 2;
    ControlTraceW(session, nullptr, (EVENT_TRACE_PROPERTIES *)&record, EVENT_TRACE_CONTROL_STOP);
}

LONG WINAPI ending_crash_filter(EXCEPTION_POINTERS *exception)
{
    ending_trace_session_stop();
    if (g_ending_previous_filter) {
        return g_ending_previous_filter(exception);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void ending_crash_filter_install(void)
{
    if (InterlockedExchange(&g_ending_filter_installed, 1) == 0) {
        g_ending_previous_filter = SetUnhandledExceptionFilter(ending_crash_filter);
    }
}
