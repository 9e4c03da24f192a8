// Program entry. The window and the terminal mode are still being built;
// until they are, the program says so and exits.
#include "base/base.h"

int main(int argc, char **argv)
{
    string_selftest();
    if (argc > 1) {
        log_print("tarnwick: recording a build from the terminal is not available yet; the "
                  "command was not run:");
        for (int i = 1; i < argc; i += 1) {
            log_print(" %s", argv[i]);
        }
        log_print("\n");
    } else {
        log_print("tarnwick: the window is not available yet.\n");
    }
    log_print("Built so far: the recording model, .tnw files (inspect one with "
              "'build/tnw dump FILE'), the Linux process tracer, build launching and the "
              "compiler wrapper. The terminal mode and the window come next.\n");
    return 2;
}
