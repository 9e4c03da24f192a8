/*
 * Installs one handler for the three ending signals, and ends the program by a signal with its
 * default action restored.
 */
#include "app/ending_signals.h"

#include <signal.h>
#include <unistd.h>

static const int g_ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

void ending_signals_handle(void (*handler)(int), bool restart)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    for (int signal_number : g_ending_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

void ending_signal_reraise(int signal_number)
{
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    // Reached only if raise returns, as with a blocked signal: SIGTERM (15) then gives status 143.
    _exit(128 + signal_number);
}
