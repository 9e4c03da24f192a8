// Compiler command-line reading: turns an executable path and its arguments
// into the short label the timeline shows (source files, crate, output file),
// falling back to the executable's file name.
#pragma once

#include "base/base.h"

struct CommandLineArgs {
    S8 *argv; // each argument's bytes live in one block of the same arena
    U32 argc;
};

// The label of one program run, built in `arena`. `separator` is '\\' for
// Windows recordings and '/' otherwise; on Windows a single argument is taken
// to be the whole command line and is split first. Never fails; the label is
// empty only when the executable's file name is.
S8 command_line_label(Arena *arena, U8 separator, S8 executable, const S8 *argv, U32 argc);

// Splits a Windows command line the way programs there read their arguments:
// spaces and tabs separate, double quotes group, and backslashes escape only
// the quotes they stand before. Arguments made only of quotes are kept, empty.
CommandLineArgs windows_split_command_line(S8 command_line, Arena *arena);
