/*
 * Logs a failed check with its source position, then traps instead of returning.
 */
#include "base/base_string.h"

void assert_failed(const char *expression, const char *file, int line)
{
    log_print("%s:%i: assert failed '%s'\n", file, line, expression);
    __builtin_trap();
}
