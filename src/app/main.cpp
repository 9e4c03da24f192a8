// Program entry: opens the window, where a build command given as arguments
// is recorded by the terminal mode. Where no window can open (no display),
// the command is recorded without one, as `tnw record --summary` does: the
// build's summary and the saved file's path are printed. Each system's
// entry (tarnwick_entry_*.cpp) hands the arguments over in UTF-8.
#include "app/game.h"
#include "app/terminal_record.h"

int tarnwick_main(int argc, char **argv)
{
    os_standard_streams_reserve();
    g_program_args = ProgramArgs{argc - 1, (const char *const *)argv + 1};
    app_process_start();
    if (game_window_run() == 0) {
        window_signal_reraise();
        return 0;
    }
    if (argc > 1) {
        return terminal_record(S8{}, true, argc - 1, (const char *const *)argv + 1);
    }
    log_print("tarnwick: no window could be opened.\n");
    log_print("Record a build from the terminal with 'tarnwick <build command>' (or 'build/tnw "
              "record <build command>'), and inspect the saved recording with 'build/tnw dump "
              "FILE'.\n");
    return 2;
}
