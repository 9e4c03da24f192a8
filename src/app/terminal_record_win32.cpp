// Ctrl+C, Ctrl+Break and closing the console stop the recorded build instead
// of ending the program, so its recording is still saved. The build shares
// the console and gets the same Ctrl+C itself.
#include "app/terminal_record.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static volatile LONG g_terminal_record_signal;
static volatile LONG g_terminal_record_caught;

// The console event as the number of the signal it stands for: 2 (interrupt)
// for Ctrl+C, 21 (break) for Ctrl+Break, 1 (hang-up) for closing the console.
static int terminal_record_number(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        return 2;
    case CTRL_BREAK_EVENT:
        return 21;
    default:
        return 1;
    }
}

static BOOL WINAPI terminal_record_on_console(DWORD type)
{
    if (!g_terminal_record_caught) {
        return FALSE; // a second one ends the program
    }
    InterlockedExchange(&g_terminal_record_signal, terminal_record_number(type));
    return TRUE;
}

void terminal_record_signals_catch(void)
{
    InterlockedExchange(&g_terminal_record_signal, 0);
    InterlockedExchange(&g_terminal_record_caught, 1);
    SetConsoleCtrlHandler(terminal_record_on_console, TRUE);
}

int terminal_record_signal_taken(void)
{
    int number = (int)InterlockedExchange(&g_terminal_record_signal, 0);
    if (number != 0) {
        InterlockedExchange(&g_terminal_record_caught, 0);
    }
    return number;
}

void terminal_record_signals_release(void)
{
    SetConsoleCtrlHandler(terminal_record_on_console, FALSE);
    InterlockedExchange(&g_terminal_record_caught, 0);
    InterlockedExchange(&g_terminal_record_signal, 0);
}
