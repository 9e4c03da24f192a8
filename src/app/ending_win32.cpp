// The last resort of the Windows programs: the trace session stopped by its
// handle alone, from a crash or a console handler out of time.
#include "app/ending_win32.h"
#include "snoop/snoop_windows.h"

static LPTOP_LEVEL_EXCEPTION_FILTER g_ending_previous_filter;
static volatile LONG g_ending_filter_installed;

void ending_trace_session_stop(void)
{
    trace_windows_stop_session_now();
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
