// Program entry. The window and the recorder are still being built; until
// they are, the program says so and exits.
#include "base/base.h"

int main(int argc, char **argv)
{
    string_selftest();
    if (argc > 1) {
        log_print("tarnwick: recording a build is not available yet; the command was not run:");
        for (int i = 1; i < argc; i += 1) {
            log_print(" %s", argv[i]);
        }
        log_print("\n");
    } else {
        log_print("tarnwick: the window is not available yet.\n");
    }
    log_print("This build has the foundation layer only (memory, text, formatting, "
              "containers and threads); recording and the window come next.\n");
    return 2;
}
