// Passing a stop on to the build on Windows. There are no signals to send:
// Ctrl+C and Ctrl+Break go to every process attached to the console, and the
// build shares the program's, so it has had the event already and only needs
// the time to act on it. Anything else (a console closing) cannot be passed
// on, and the caller terminates the job.
#include "os/os_launch.h"

bool os_job_signal(OsJob job, int signal_number)
{
    // The numbers the console events stand for: 2 for Ctrl+C, 21 for Ctrl+Break.
    return job.id != 0 && (signal_number == 2 || signal_number == 21);
}
