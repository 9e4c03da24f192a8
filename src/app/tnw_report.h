// The tnw commands that report on a recording for people and other tools.
#pragma once

#include "base/base.h"
#include "model/capture.h"

// Writes the pieces to standard output and flushes it; false when any of it
// was not written (a closed or full output must not look like a finished
// document).
bool tnw_write_list(S8List out);
// Standard output as a sink (S8Sink): one piece of a document.
bool tnw_write_stdout(void *context, S8 bytes);
// Reads the recording at `path` into `capture`; otherwise says on standard
// error which file could not be opened and why, and returns false.
bool tnw_open_recording(S8 path, Capture *capture);

// What a command returns when it was invoked wrongly, after saying why in
// one line: tnw prints the command's usage and exits with 2.
#define TNW_EXIT_USAGE (-1)

// tnw summary FILE [--json] [--pid N]; `argv` starts after "summary".
int tnw_summary_command(int argc, char **argv);
// tnw export FILE [-o OUT.json] [--force] [--pid N]; `argv` starts after "export".
int tnw_export_command(int argc, char **argv);
// tnw files FILE [--pid N [--tree]] [--json] | tnw files FILE --who PATH [--json];
// `argv` starts after "files".
int tnw_files_command(int argc, char **argv);
// tnw diff OLD NEW [--json] [--pid-old N] [--pid-new M]; `argv` starts after
// "diff".
int tnw_diff_command(int argc, char **argv);

// The whole tool: `argv` as the system gave it, in UTF-8. Each system's entry
// (tnw_entry_*.cpp) calls it.
int tnw_main(int argc, char **argv);
