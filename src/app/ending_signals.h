// Interrupt, termination and hang-up: the signals that end a program from
// outside, which the recording programs catch so nothing recorded is lost.
#pragma once

// Sets `handler` for all three (SIG_DFL gives them back to the system).
// With `restart`, calls they interrupt resume; without, they fail with
// EINTR so a waiting loop notices at once.
void ending_signals_handle(void (*handler)(int), bool restart);

// Ends the program as the signal would have, so the parent sees it.
[[noreturn]] void ending_signal_reraise(int signal_number);
