// Which files the processes of a build read and wrote, and which processes
// read or wrote one file: what `tnw files` prints, as text for people and as
// one JSON document for scripts.
#pragma once

#include "model/capture.h"

// The files of `top`, and with `subtree` of every process below it, of each
// process that has any, in tree order (depth first); each list in the order
// the process first touched them.
void file_report_text(S8List *out, Arena *arena, Capture *c, Process *top, bool subtree = true);
void file_report_json(S8List *out, Arena *arena, Capture *c, Process *top, bool subtree = true);

// Every process of the recording that read or wrote `path`, in tree order,
// with its lifetime in seconds since the recording's first process started.
// False when no process touched it.
bool file_users_text(S8List *out, Arena *arena, Capture *c, S8 path);
bool file_users_json(S8List *out, Arena *arena, Capture *c, S8 path);
