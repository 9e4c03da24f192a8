// Program entry: opens the window, where a build command given as arguments
// is recorded by the terminal mode. Where no window can open (no display),
// the command is recorded without one, as `tnw record --summary` does: the
// build's summary and the saved file's path are printed. Each system's
// entry (tarnwick_entry_*.cpp) hands the arguments over in UTF-8.
#include <stdio.h>
#include <string.h>

#include "app/game.h"
#include "app/program_version.h"
#include "app/terminal_record.h"
#include "os/os_wrapper.h"

// The ways to start the program; --help, the usage message and the manual
// page's check (tests/app/usage_test.cpp) read it.
static const char tarnwick_usage[] = "usage: tarnwick [FILE.tnw]\n"
                                     "       tarnwick [--user NAME] [--no-compiler-timing] [--] BUILD COMMAND...\n"
                                     "       tarnwick --help | --version\n";

static int tarnwick_help(void)
{
    printf("%s\n"
           "Records a software build and shows it as a zoomable timeline of processes.\n\n"
           "  tarnwick              open the window on its start screen\n"
           "  tarnwick FILE.tnw     open a recording (an existing file ending in .tnw,\n"
           "                        or one that starts as a recording does)\n"
           "  tarnwick BUILD COMMAND...\n"
           "                        run the build command through your shell in the current\n"
           "                        folder, record it and keep the window open on it; the\n"
           "                        recording is saved in the current folder. Without a\n"
           "                        window: record, print the summary and the saved path,\n"
           "                        and exit with the build's exit status\n\n"
           "Options (only before the build command; -- ends them):\n"
           "  --help        print this help\n"
           "  --version     print the version and source revision\n"
           "  --user NAME   run the build as user NAME (its ids, groups, HOME, USER\n"
           "                and LOGNAME) while recording keeps its privileges; root only\n"
           "  --no-compiler-timing\n"
           "                run the build without the compiler wrappers: no rustc\n"
           "                timing, and no profiling cost (as TNW_COMPILER_TIMING=0)\n\n"
           "Recording needs CAP_BPF and CAP_PERFMON, or root. See tarnwick(1) and tnw(1).\n",
           tarnwick_usage);
    return fflush(stdout) == 0 ? 0 : 1;
}

int tarnwick_main(int argc, char **argv)
{
    os_standard_streams_reserve();
    int first = 1;
    const char *user = nullptr;
    while (first < argc && argv[first][0] == '-' && argv[first][1] != 0) {
        const char *option = argv[first];
        if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) {
            return tarnwick_help();
        }
        if (strcmp(option, "--version") == 0) {
            return program_version_print("tarnwick") ? 0 : 1;
        }
        if (strcmp(option, "--") == 0) {
            first += 1;
            break;
        }
        if (strcmp(option, "--no-compiler-timing") == 0) {
            wrapper_timing_turn_off();
            first += 1;
            continue;
        }
        if (strcmp(option, "--user") != 0) {
            log_print("tarnwick: unknown option '%s'\n%s", option, tarnwick_usage);
            return 2;
        }
        if (first + 1 >= argc || argv[first + 1][0] == 0) {
            log_print("tarnwick: --user needs a user name\n%s", tarnwick_usage);
            return 2;
        }
        user = argv[first + 1];
        first += 2;
    }
    g_program_args = ProgramArgs{argc - first, (const char *const *)argv + first};
    bool build_command = argc > first && program_args_recording().count == 0;
    if (user && !build_command) {
        log_print("tarnwick: --user needs a build command to run as that user\n%s", tarnwick_usage);
        return 2;
    }
    // Before the window or the build: an unknown user must not find out later.
    if (user && !build_user_choose("tarnwick", s8_from_cstr(user, (I64)strlen(user)))) {
        log_print("%s", tarnwick_usage);
        return 2;
    }
    if (build_command) {
        build_user_sudo_note();
    }
    app_process_start();
    if (game_window_run() == 0) {
        window_signal_reraise();
        return 0;
    }
    S8 recording = program_args_recording();
    if (recording.count > 0) {
        // A recording is shown, never run as a command.
        log_print("tarnwick: no window could be opened to show '%v'; 'tnw summary' and 'tnw dump' "
                  "read it without one.\n",
                  recording);
        return 2;
    }
    if (argc > first) {
        return terminal_record(S8{}, true, argc - first, (const char *const *)argv + first);
    }
    log_print("tarnwick: no window could be opened.\n");
    log_print("Record a build from the terminal with 'tarnwick <build command>' (or 'tnw record "
              "<build command>'), and inspect the saved recording with 'tnw summary FILE' or "
              "'tnw dump FILE'.\n");
    return 2;
}
