// The window program's entry on Windows. It is a GUI program, so no console
// opens for it; started from a Command Prompt or PowerShell it attaches to
// that console, so that the terminal mode's messages (and the build's
// output) appear where the command was typed, and switches the console's
// output to UTF-8. Standard streams the program was given (redirected to a
// file or a pipe) stay as they are.
#include "app/elevation_note_win32.h"
#include "app/game.h"
#include "os/os_win32.h"

#include <stdio.h>

namespace {

bool stream_usable(DWORD id)
{
    HANDLE handle = GetStdHandle(id);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// The console's input or output for a standard stream that is missing, for
// the program's own C streams and for the build it launches.
void stream_from_console(DWORD id, const wchar_t *device, FILE *stream, const char *mode)
{
    if (stream_usable(id)) {
        return;
    }
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    HANDLE handle = CreateFileW(device, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        SetStdHandle(id, handle);
    }
    if (freopen(id == STD_INPUT_HANDLE ? "CONIN$" : "CONOUT$", mode, stream) &&
        id != STD_INPUT_HANDLE) {
        setvbuf(stream, nullptr, _IONBF, 0);
    }
}

void console_attach(void)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        return; // started from Explorer, or the console is the streams' business
    }
    SetConsoleOutputCP(CP_UTF8);
    stream_from_console(STD_INPUT_HANDLE, L"CONIN$", stdin, "r");
    stream_from_console(STD_OUTPUT_HANDLE, L"CONOUT$", stdout, "w");
    stream_from_console(STD_ERROR_HANDLE, L"CONOUT$", stderr, "w");
}

// Arguments other than one recording to open: a build command (or options).
bool arguments_name_a_build(int argc, wchar_t **argv)
{
    if (argc < 2) {
        return false;
    }
    size_t length = wcslen(argv[1]);
    return argc > 2 || length < 4 || _wcsicmp(argv[1] + length - 4, L".tnw") != 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    console_attach();
    elevation_note_print(arguments_name_a_build(argc, argv));
    Arena arena = {};
    arena_setup(&arena);
    return tarnwick_main(argc, os_args_utf8(&arena, argc, argv));
}
