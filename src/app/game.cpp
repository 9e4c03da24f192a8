// The application state record and the start-up steps of the programs.
#include "app/game.h"

#include <stdlib.h>

#include "os/os_wrapper.h"

ProgramArgs g_program_args;

void app_process_start(void)
{
    wrapper_dirs_cleanup();
    string_selftest();
    trace_install(app_system_tracer());
}

GameState *game_state_create(void)
{
    GameState *state = (GameState *)calloc(1, sizeof(GameState));
    Assert(state != NULL);
    state->version = GAME_STATE_VERSION;
    state->size = sizeof(GameState);
    capture_init(&state->capture);
    state->px_per_ns = 1e-6;
    state->details_height = 50;
    return state;
}

void game_state_check(const GameState *state)
{
    Assert("GameState struct changed" && sizeof(GameState) == state->size &&
           state->version == GAME_STATE_VERSION);
}

void game_state_destroy(GameState *state)
{
    game_state_check(state);
    capture_release(&state->capture);
    free(state);
}
