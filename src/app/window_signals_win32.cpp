// Ctrl+C, Ctrl+Break and the closing of the console the program attached to
// (and log-off and shut-down) end the window program, and an unsaved
// recording is written where it can be recovered first. The system calls
// the handler on a thread of its own: it wakes the window, whose next frame
// does the work, and does it itself when the main thread sits in a message
// box, which blocks the frames. For a close the system ends the process once
// the handler returns, or a few seconds after the event: the handler waits
// until the window is done, and no longer than that, after which it stops
// the trace session itself so none outlives the process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wchar.h>

#include "app/ending_win32.h"
#include "app/game.h"
#include "os/os.h"

namespace {

volatile LONG g_window_signal; // the control event + 1, or 0
// Held by the main thread while it runs the window, except inside message
// boxes: whoever else holds it may read the state. A kernel mutex, so that a
// handler can wait for it with a time limit.
HANDLE g_window_busy;
bool g_window_running;         // between catch and release; main thread only
bool g_window_catching;        // the console handler is registered
bool g_window_in_message_box;  // main thread only
bool g_window_signal_handled;  // under g_window_busy
bool g_window_released;        // under g_window_busy
GameState *g_window_signal_state;

bool window_busy_enter(DWORD milliseconds)
{
    DWORD result = WaitForSingleObject(g_window_busy, milliseconds);
    // Abandoned: its owner ended without letting go, and it is ours now.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void window_busy_leave(void)
{
    ReleaseMutex(g_window_busy);
}

} // namespace

BOOL WINAPI window_on_control(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
        type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    InterlockedCompareExchange(&g_window_signal, (LONG)type + 1, 0);
    app_wake();
    bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    // Granted while the main thread shows a message box, or once it is done.
    if (!window_busy_enter(ending ? ENDING_WAIT_MS : INFINITE)) {
        // The system is about to end the process whatever the window does.
        ending_trace_session_stop();
        return TRUE;
    }
    if (!g_window_signal_handled && !g_window_released) {
        game_end_from_outside(g_window_signal_state);
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    // The frame took the signal (which stopped the tracer) or the window is
    // done (which did too).
    window_busy_leave();
    return TRUE;
}

void window_signals_catch(GameState *state)
{
    g_window_signal = 0;
    g_window_signal_handled = false;
    g_window_released = false;
    g_window_in_message_box = false;
    g_window_signal_state = state;
    ending_crash_filter_install();
    if (!g_window_busy) {
        g_window_busy = CreateMutexW(nullptr, FALSE, nullptr);
    }
    window_busy_enter(INFINITE);
    g_window_running = true;
    g_window_catching = SetConsoleCtrlHandler(window_on_control, TRUE) != 0;
}

int window_signal_take(void)
{
    int signal_number = (int)g_window_signal;
    if (signal_number == 0 || g_window_signal_handled) {
        return 0;
    }
    g_window_signal_handled = true;
    // The program ends: a close gives it only seconds, so the tracer stops
    // now, and its last events join the recording the frame saves.
    game_recording_end_now(g_window_signal_state);
    return signal_number;
}

void window_message_box_begin(void)
{
    if (g_window_running) {
        g_window_in_message_box = true;
        window_busy_leave();
    }
}

void window_message_box_end(void)
{
    if (g_window_running) {
        window_busy_enter(INFINITE);
        g_window_in_message_box = false;
    }
}

void window_signals_release(void)
{
    if (!g_window_running) {
        return;
    }
    // An event after this ends the program as the system does by default.
    trace_stop();
    g_window_released = true;
    window_busy_leave();
    // A handler still waiting runs to its end.
    if (g_window_catching) {
        SetConsoleCtrlHandler(window_on_control, FALSE);
    }
    g_window_catching = false;
    g_window_running = false;
    g_window_signal_state = nullptr;
}

void window_session_ending(void)
{
    if (!g_window_running) {
        return;
    }
    // Inside a message box's own loop the main thread does not hold the
    // window, and a console handler may be at work: it is waited for (and
    // when it ends the program, this never returns).
    bool entered = g_window_in_message_box && window_busy_enter(INFINITE);
    game_end_from_outside(g_window_signal_state);
    if (entered) {
        window_busy_leave();
    }
}

void window_signal_reraise(void)
{
    if (g_window_signal != 0) {
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

S8 game_recovery_folder(Arena *arena)
{
    const wchar_t *local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !local[0]) {
        return S8{};
    }
    S8 base = s8_from_s16(arena, s16_from_wcstr((const U16 *)local, 1 << 15));
    S8 top = s8_format(arena, "%v\\Tarnwick", base);
    S8 folder = s8_format(arena, "%v\\recovered", top);
    if (!os_create_directory(top) || !os_create_directory(folder)) {
        return S8{};
    }
    return folder;
}
