// The command-line tool's entry on Windows: the UTF-16 arguments become UTF-8
// for the tool, and the console shows UTF-8 output as such.
#include "app/tnw_report.h"
#include "os/os_win32.h"

int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    Arena arena = {};
    arena_setup(&arena);
    return tnw_main(argc, os_args_utf8(&arena, argc, argv));
}
