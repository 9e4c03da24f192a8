// The application state record and the start-up steps of the programs.
#include "app/game.h"

#include <stdlib.h>

#include "model/save_open.h"
#include "os/os.h"
#include "os/os_wrapper.h"

ProgramArgs g_program_args;

S8 program_args_recording(void)
{
    if (g_program_args.count != 1 || !g_program_args.args[0]) {
        return S8{};
    }
    S8 arg = s8_from_cstr(g_program_args.args[0], 1 << 20);
    const char *extension = ".tnw";
    bool named_as_one = arg.count > 4;
    for (I64 i = 0; named_as_one && i < 4; i += 1) {
        U8 c = arg.ptr[arg.count - 4 + i];
        named_as_one = (c >= 'A' && c <= 'Z' ? c + 32 : c) == (U8)extension[i];
    }
    // "make x.tnw" in one quoted argument, or a recording still to be made,
    // is a build command. A file that starts as a recording does is one
    // whatever its name: the desktop hands such files over by their content
    // (tarnwick %f), and running one as a command would make no sense.
    if (named_as_one) {
        return os_is_regular_file(arg) ? arg : S8{};
    }
    return os_file_starts_with(arg, s8(RECORDING_MAGIC)) ? arg : S8{};
}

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
    // The window's end has closed it (window_journal_close) unless none came:
    // closed here, its file kept.
    recording_journal_end(&state->journal, false);
    build_view_release(&state->build_view);
    capture_release(&state->capture);
    free(state);
}
