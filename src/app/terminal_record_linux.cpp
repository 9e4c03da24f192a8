// The signals that end a program from outside (interrupt, termination,
// hang-up) stop the recorded build instead, so its recording is still saved.
#include "app/terminal_record.h"

#include <signal.h>

#include "app/ending_signals.h"

static volatile sig_atomic_t g_terminal_record_signal;

static void terminal_record_on_signal(int signal_number)
{
    g_terminal_record_signal = signal_number;
}

// Without restarting: the wait for the build returns at once.
static void terminal_record_handle(void (*handler)(int))
{
    ending_signals_handle(handler, false);
}

void terminal_record_signals_catch(void)
{
    g_terminal_record_signal = 0;
    terminal_record_handle(terminal_record_on_signal);
}

int terminal_record_signal_taken(void)
{
    int signal_number = g_terminal_record_signal;
    if (signal_number != 0) {
        // A second one ends the program at once.
        terminal_record_handle(SIG_DFL);
        g_terminal_record_signal = 0;
    }
    return signal_number;
}

void terminal_record_signals_release(void)
{
    terminal_record_handle(SIG_DFL);
    g_terminal_record_signal = 0;
}
