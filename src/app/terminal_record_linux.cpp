// The signals that end a program from outside (interrupt, termination,
// hang-up) stop the recorded build instead, so its recording is still saved.
#include "app/terminal_record.h"

#include <signal.h>

static volatile sig_atomic_t g_terminal_record_signal;

static const int g_terminal_record_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void terminal_record_on_signal(int signal_number)
{
    g_terminal_record_signal = signal_number;
}

static void terminal_record_handle(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int signal_number : g_terminal_record_signals) {
        sigaction(signal_number, &action, nullptr);
    }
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
