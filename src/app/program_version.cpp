// --version of both programs.
#include "app/program_version.h"

#include <stdio.h>
#include <string.h>

// Prints two lines through buffered stdout and takes its result from the stream afterwards.
bool program_version_print(const char *program)
{
    // Unknown when the leading zeros span the whole string.
    bool known = strspn(g_source_revision, "0") != strlen(g_source_revision);
    printf("%s %s\n", program, g_program_version);
    if (known) {
        printf("source revision %s\n", g_source_revision);
    } else {
        printf("source revision unknown (built outside a git checkout)\n");
    }
    // Buffered text may fail only once flushed; ferror catches earlier failures.
    return fflush(stdout) == 0 && !ferror(stdout);
}
