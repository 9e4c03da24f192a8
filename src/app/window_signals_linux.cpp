// Interrupt, termination and hang-up end the window program, and an unsaved
// recording is written where it can be recovered first. The next frame does
// this; a watcher thread wakes the window for it, and does it itself when
// the main thread sits in a message box, which blocks the frames. Either
// way the tracer stops before the save, so the save has all it recorded.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/ending_signals.h"
#include "app/game.h"
#include "os/os.h"

namespace {

volatile sig_atomic_t g_window_signal;
int g_window_signal_pipe[2] = {-1, -1};
Thread g_window_watcher;
// Held by the main thread while it runs the window, except inside message
// boxes: whoever else holds it may read the state.
Mutex g_window_busy;
bool g_window_signal_handled; // under g_window_busy
bool g_window_released;       // under g_window_busy
bool g_window_in_message_box; // main thread only
GameState *g_window_signal_state;

void window_on_signal(int signal_number)
{
    int saved = errno;
    g_window_signal = signal_number;
    U8 byte = 1;
    if (write(g_window_signal_pipe[1], &byte, 1) != 1) {
        // The pipe is full: the watcher has a byte to wake up for already.
    }
    errno = saved;
}

// Restarting: the window's own calls carry on, and the pipe wakes it.
void window_signals_handle(void (*handler)(int))
{
    ending_signals_handle(handler, true);
}

void window_watch(void *)
{
    for (;;) {
        U8 byte;
        ssize_t n = read(g_window_signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // the window is done
        }
        app_wake();
        // Granted while the main thread shows a message box, or once it is done.
        mutex_enter(&g_window_busy);
        bool take_over = !g_window_signal_handled && !g_window_released;
        if (take_over) {
            game_end_from_outside(g_window_signal_state);
            ending_signal_reraise(g_window_signal);
        }
        mutex_leave(&g_window_busy);
    }
}

} // namespace

void window_signals_catch(GameState *state)
{
    g_window_signal = 0;
    g_window_signal_handled = false;
    g_window_released = false;
    g_window_in_message_box = false;
    g_window_signal_state = state;
    if (pipe2(g_window_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_print("tarnwick: pipe2 failed: %d\n", errno);
        return;
    }
    // The watcher blocks on its end.
    fcntl(g_window_signal_pipe[0], F_SETFL, 0);
    mutex_init(&g_window_busy);
    mutex_enter(&g_window_busy);
    g_window_watcher = thread_create(window_watch, nullptr);
    window_signals_handle(window_on_signal);
}

int window_signal_take(void)
{
    int signal_number = g_window_signal;
    if (signal_number == 0 || g_window_signal_handled) {
        return 0;
    }
    g_window_signal_handled = true;
    // A second one ends the program at once.
    window_signals_handle(SIG_DFL);
    // The tracer stops now, and its last events join the recording the
    // frame saves.
    game_recording_end_now(g_window_signal_state);
    return signal_number;
}

void window_message_box_begin(void)
{
    if (g_window_watcher.u64 != 0) {
        g_window_in_message_box = true;
        mutex_leave(&g_window_busy);
    }
}

void window_message_box_end(void)
{
    if (g_window_watcher.u64 != 0) {
        mutex_enter(&g_window_busy);
        g_window_in_message_box = false;
    }
}

void window_signals_release(void)
{
    if (g_window_watcher.u64 == 0) {
        return;
    }
    // A signal after this ends the program at once.
    trace_stop();
    window_signals_handle(SIG_DFL);
    g_window_released = true;
    mutex_leave(&g_window_busy);
    close(g_window_signal_pipe[1]);
    thread_join(g_window_watcher);
    close(g_window_signal_pipe[0]);
    g_window_signal_pipe[0] = g_window_signal_pipe[1] = -1;
    g_window_watcher = Thread{};
    mutex_destroy(&g_window_busy);
    g_window_signal_state = nullptr;
}

void window_session_ending(void)
{
    if (g_window_watcher.u64 == 0) {
        return;
    }
    // Inside a message box the main thread does not hold the window, and the
    // watcher may be at work: it is waited for (and when it ends the program,
    // this never returns).
    bool in_message_box = g_window_in_message_box;
    if (in_message_box) {
        mutex_enter(&g_window_busy);
    }
    game_end_from_outside(g_window_signal_state);
    if (in_message_box) {
        mutex_leave(&g_window_busy);
    }
}

void window_signal_reraise(void)
{
    if (g_window_signal != 0) {
        ending_signal_reraise(g_window_signal);
    }
}

S8 game_recovery_folder(Arena *arena)
{
    const char *data = getenv("XDG_DATA_HOME");
    S8 base = {};
    if (data && data[0] == '/') {
        base = s8_format(arena, "%s", data);
    } else if (const char *home = getenv("HOME"); home && home[0] == '/') {
        base = s8_format(arena, "%s/.local/share", home);
    } else {
        return S8{};
    }
    // Every folder on the way, made private where it is new.
    S8 folder = s8_format(arena, "%v/tarnwick/recovered", base);
    for (I64 i = 1; i <= folder.count; i += 1) {
        if (i == folder.count || folder.ptr[i] == '/') {
            S8 part = S8{folder.ptr, i};
            if (!os_create_directory(part)) {
                return S8{};
            }
        }
    }
    return folder;
}
