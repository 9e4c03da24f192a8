// Program entry. With arguments, the program records them as a build
// command; the window is still being built, so until it exists the recording
// is saved to a file in the working folder, as `tnw record --summary` does:
// the build's summary and the saved file's path are printed.
#include "app/terminal_record.h"

int main(int argc, char **argv)
{
    g_program_args = ProgramArgs{argc - 1, (const char *const *)argv + 1};
    app_process_start();
    if (argc > 1) {
        return terminal_record(S8{}, true, argc - 1, (const char *const *)argv + 1);
    }
    log_print("tarnwick: the window is not available yet.\n");
    log_print("Record a build from the terminal with 'tarnwick <build command>' (or 'build/tnw "
              "record <build command>'), and inspect the saved recording with 'build/tnw dump "
              "FILE'.\n");
    return 2;
}
