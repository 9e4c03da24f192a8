// The command-line tool's entry on Windows: the UTF-16 arguments become UTF-8
// for the tool, and the console shows UTF-8 output as such.
#include "app/tnw_report.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    Arena arena = {};
    arena_setup(&arena);
    char **args = arena_push_zeroed<char *>(&arena, (I64)argc + 1);
    for (int i = 0; i < argc; i += 1) {
        S8 arg = s8_from_s16(&arena, s16_from_wcstr((const U16 *)argv[i], 1 << 20));
        args[i] = (char *)s8_format(&arena, "%v", arg).ptr;
    }
    return tnw_main(argc, args);
}
