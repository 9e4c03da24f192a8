// Ctrl+C, Ctrl+Break and closing the console stop the recorded build instead
// of ending the program, so its recording is still saved. The build shares
// the console and gets the same Ctrl+C itself.
//
// A close, a log-off or a shut-down ends the process as soon as its handler
// returns (or after about five seconds), and a kernel trace session nobody
// stopped outlives the process: it holds one of the system's few logger
// slots until the next start or a reboot. So those handlers wait until the
// main loop has stopped the tracer and saved the recording, and stop the
// session themselves when it takes too long.
#include "app/terminal_record.h"
#include "app/ending_win32.h"

static volatile LONG g_terminal_record_signal;
static volatile LONG g_terminal_record_caught;
static volatile LONG g_terminal_record_registered;

// The console event as the number of the signal it stands for: 2 (interrupt)
// for Ctrl+C, 21 (break) for Ctrl+Break, 1 (hang-up) for closing the console.
static int terminal_record_number(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        return 2;
    case CTRL_BREAK_EVENT:
        return 21;
    default:
        return 1;
    }
}

// The process ends when this returns: the build is stopped as for Ctrl+C,
// and the main loop gets the time the system gives to stop the tracer and
// save the recording.
static void terminal_record_ending(int number)
{
    if (g_terminal_record_caught) {
        InterlockedCompareExchange(&g_terminal_record_signal, number, 0);
    }
    terminal_record_await(TerminalRecordPhase_Idle, false, ENDING_WAIT_MS * 1000ull);
    if (terminal_record_phase() == TerminalRecordPhase_Recording) {
        ending_trace_session_stop();
    }
}

BOOL WINAPI terminal_record_on_console(DWORD type)
{
    // Idle: no recording runs, and the event ends the program as it would
    // without this handler.
    if (terminal_record_phase() == TerminalRecordPhase_Idle) {
        return FALSE;
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        terminal_record_ending(terminal_record_number(type));
        return TRUE;
    }
    if (g_terminal_record_caught) {
        InterlockedExchange(&g_terminal_record_signal, terminal_record_number(type));
        return TRUE;
    }
    // A second one ends the program, once the tracer has stopped.
    if (!terminal_record_await(TerminalRecordPhase_Saving, true, ENDING_WAIT_MS * 1000ull)) {
        ending_trace_session_stop();
    }
    return FALSE;
}

// ---- Log-off and shut-down ----------------------------------------------------------------
// A console program that loads user32 (this one does) gets no console event
// for them; a hidden top-level window gets WM_ENDSESSION instead. It lives on
// a thread of its own for the rest of the program.

static LRESULT CALLBACK terminal_record_session_window(HWND window, UINT message, WPARAM wparam,
                                                      LPARAM lparam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // FALSE: another program refused and the session goes on.
        if (wparam && terminal_record_phase() != TerminalRecordPhase_Idle) {
            terminal_record_ending(1);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

static DWORD WINAPI terminal_record_session_thread(void *)
{
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = terminal_record_session_window;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = TERMINAL_RECORD_SESSION_CLASS;
    if (!RegisterClassW(&window_class)) {
        return 1;
    }
    // Never shown; a message-only window would get no broadcasts.
    HWND window = CreateWindowExW(0, TERMINAL_RECORD_SESSION_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, window_class.hInstance, nullptr);
    if (!window) {
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

// ---- The backend ----------------------------------------------------------------------------

void terminal_record_signals_catch(void)
{
    InterlockedExchange(&g_terminal_record_signal, 0);
    InterlockedExchange(&g_terminal_record_caught, 1);
    ending_crash_filter_install();
    // Registered once for the program: the handler passes every event on
    // while no recording runs, and removing it after the loop would let a
    // close during the save end the program at once.
    if (InterlockedExchange(&g_terminal_record_registered, 1) == 0) {
        SetConsoleCtrlHandler(terminal_record_on_console, TRUE);
        HANDLE thread = CreateThread(nullptr, 0, terminal_record_session_thread, nullptr, 0, nullptr);
        if (thread) {
            CloseHandle(thread);
        }
    }
}

int terminal_record_signal_taken(void)
{
    int number = (int)InterlockedExchange(&g_terminal_record_signal, 0);
    if (number != 0) {
        InterlockedExchange(&g_terminal_record_caught, 0);
    }
    return number;
}

void terminal_record_signals_release(void)
{
    // From here Ctrl+C ends the program; the tracer has stopped.
    InterlockedExchange(&g_terminal_record_caught, 0);
    InterlockedExchange(&g_terminal_record_signal, 0);
}
