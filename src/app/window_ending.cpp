// The window program ended from outside (a signal, the console closing, the
// session ending): the recording is made complete and safe before the
// process goes. Each system's window_signals_* calls this at the right moment
// and under its own lock.
#include "app/game.h"
#include "model/capture_session.h"

void game_recording_end_now(GameState *state)
{
    // The tracer first: once its threads are joined nothing more is queued,
    // so the drain takes the recording's last events.
    trace_stop();
    if (state && g_recording && g_recording_capture == &state->capture) {
        RecordingDrain drain = recording_drain(&state->capture);
        if (drain.error != 0) {
            log_print("%v\n", record_error_message(drain.error));
        }
    }
    snoop_stop();
}

void game_end_from_outside(GameState *state)
{
    // Killed before the tracer stops, so the ends it has seen are recorded.
    if (state && state->terminal_state == TerminalState_Running) {
        terminal_mode_stop_build(state);
    }
    game_recording_end_now(state);
    // An arena of its own: this runs on whichever thread ends the program.
    Arena arena = {};
    arena_setup(&arena);
    game_recover_recording(&arena, state);
    arena_release(&arena);
}
