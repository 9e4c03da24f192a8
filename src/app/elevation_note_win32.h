// A window program started from an ordinary terminal runs elevated apart
// from it: the system starts the copy on the terminal's behalf with the
// default environment and no redirections, and the prompt does not wait.
#pragma once

#include "os/os_win32.h"

// The line that says so, or empty when this launch is not one: this
// program's token is the elevated half, its parent's the limited half, and
// the parent is a terminal's shell or a build command was given.
S8 elevation_note(OsElevation self, OsElevation parent, S8 parent_name, bool build_given);
// elevation_note for this process, printed on standard error.
void elevation_note_print(bool build_given);
