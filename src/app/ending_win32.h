// How the Windows programs end while a kernel trace session may run. A
// session nobody stops outlives the process: it holds one of the system's
// few logger slots and its buffers until the next start or a reboot. Every
// way out stops it first: the console handlers and the window's session end
// through the tracer on the main thread, and where that cannot be waited
// for (a crash, a main thread too slow for the system's limit) with the one
// control that is safe anywhere, the stop on the session's handle.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// How long a handler of a close, log-off or shut-down waits for the main
// thread: the system ends the process about five seconds after the event.
#define ENDING_WAIT_MS 4000u

// ---- The last resort (ending_win32.cpp) ------------------------------------------------

// Ends this program's trace session, if one runs, by its handle alone
// (trace_windows_stop_session_now): safe in a crashed process.
void ending_trace_session_stop(void);
// The unhandled-exception filter: stops the session, then lets the crash go
// on to the filter installed before it, else to the system, so the process
// still ends with its crash code.
LONG WINAPI ending_crash_filter(EXCEPTION_POINTERS *exception);
// Installs it; once per process, later calls do nothing.
void ending_crash_filter_install(void);

// ---- Console handlers --------------------------------------------------------------------
// Declared for the tests, which deliver the events a test cannot make the
// system send (a close, a log-off).

// tnw record's (terminal_record_win32.cpp), and the class of its hidden
// window that gets WM_ENDSESSION.
BOOL WINAPI terminal_record_on_console(DWORD type);
#define TERMINAL_RECORD_SESSION_CLASS L"TarnwickRecordSession"
// The window program's (window_signals_win32.cpp).
BOOL WINAPI window_on_control(DWORD type);
