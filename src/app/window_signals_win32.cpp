// Ctrl+C, Ctrl+Break and the closing of the console the program attached to
// (and log-off and shut-down) end the window program, and an unsaved
// recording is written where it can be recovered first. The system calls
// the handler on a thread of its own: it wakes the window, whose next frame
// does the work, and does it itself when the main thread sits in a message
// box, which blocks the frames. For a close the system ends the process once
// the handler returns, so the handler waits until the window is done.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wchar.h>

#include "app/game.h"
#include "os/os.h"

namespace {

volatile LONG g_window_signal; // the control event + 1, or 0
// Held by the main thread while it runs the window, except inside message
// boxes: whoever else holds it may read the state.
Mutex g_window_busy;
bool g_window_catching;
bool g_window_signal_handled; // under g_window_busy
bool g_window_released;       // under g_window_busy
GameState *g_window_signal_state;

BOOL WINAPI window_on_control(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
        type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    InterlockedCompareExchange(&g_window_signal, (LONG)type + 1, 0);
    app_wake();
    // Granted while the main thread shows a message box, or once it is done.
    mutex_enter(&g_window_busy);
    if (!g_window_signal_handled && !g_window_released) {
        Arena arena = {};
        arena_setup(&arena);
        game_recover_recording(&arena, g_window_signal_state);
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    mutex_leave(&g_window_busy);
    return TRUE;
}

} // namespace

void window_signals_catch(GameState *state)
{
    g_window_signal = 0;
    g_window_signal_handled = false;
    g_window_released = false;
    g_window_signal_state = state;
    mutex_init(&g_window_busy);
    mutex_enter(&g_window_busy);
    g_window_catching = SetConsoleCtrlHandler(window_on_control, TRUE) != 0;
}

int window_signal_take(void)
{
    int signal_number = (int)g_window_signal;
    if (signal_number == 0 || g_window_signal_handled) {
        return 0;
    }
    g_window_signal_handled = true;
    return signal_number;
}

void window_message_box_begin(void)
{
    if (g_window_catching) {
        mutex_leave(&g_window_busy);
    }
}

void window_message_box_end(void)
{
    if (g_window_catching) {
        mutex_enter(&g_window_busy);
    }
}

void window_signals_release(void)
{
    if (!g_window_catching) {
        return;
    }
    g_window_released = true;
    mutex_leave(&g_window_busy);
    // A handler still waiting runs to its end; a later event ends the
    // program as the system does by default.
    SetConsoleCtrlHandler(window_on_control, FALSE);
    g_window_catching = false;
    g_window_signal_state = nullptr;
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
