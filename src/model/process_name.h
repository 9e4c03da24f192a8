// Process naming and classification: display labels of the programs a
// process runs, tool classes of executables, and which processes start
// collapsed in the timeline.
#pragma once

#include "model/capture.h"

// ---- Paths and classes ----------------------------------------------------------------

// '\\' for Windows recordings, '/' for the others; stops on an unknown platform.
U8 os_path_separator(U8 platform);

// Class of an executable file name, matched after lower-casing.
ToolClass tool_class_from_name(S8 file_name);
// Class of an executable path: its file name after the last `separator`; in
// Windows recordings (separator '\\') without a trailing ".exe".
ToolClass tool_class_from_executable(S8 executable, U8 separator);

// rustc or the rustc wrapper; a process started as one begins collapsed.
bool is_rustc_executable(S8 executable, U8 separator);
// A process that execs this program becomes collapsed (compilers whose own
// child processes would only clutter the timeline).
bool exec_collapses_process(S8 executable, U8 separator);

// ---- Labels ---------------------------------------------------------------------------

// The display label of a program run (`executable` is a 1-based string id, 0
// for none), interned in the capture's strings without an index.
S8 process_label(Capture *c, U32 executable, const S8 *argv, U32 argc);
// The cached label of an exec or early process record, computed on first use.
S8 process_exec_label(Capture *c, ProcessExec *exec);
S8 process_exec_label(Capture *c, ProcessInfo *info);
// Whether the exec's label is only its program's file name (without a
// Windows ".exe"): the command line said nothing more about what it did.
bool process_exec_label_is_program(Capture *c, ProcessExec *exec);
// "fork of " and the label of the parent's newest program. `parent_info`
// stands in when the parent has no process; with neither: "fork of unknown".
S8 process_fork_label(Capture *c, Process *parent, ProcessInfo *parent_info);

// Interns a label in the capture's strings without giving it an index, so
// only texts that events refer to are numbered. Returns the interned copy.
S8 process_label_intern(Capture *c, S8 text);
