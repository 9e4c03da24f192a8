// A capture as one JSON document: its metadata and every process in tree
// order with its programs and files. `tnw dump` prints it; tests compare it.
#pragma once

#include "model/capture.h"

// Appends the document (ending in a line feed) to `out`; the pieces live in
// `arena`. Labels that were not asked for yet are computed and cached in the
// capture, as the timeline would.
void capture_json_dump(S8List *out, Arena *arena, Capture *c);

// `text` as a JSON string literal with its quotes: '"', '\\' and control
// bytes escaped, and each byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, so any recorded text gives valid JSON.
S8 json_string_literal(Arena *arena, S8 text);

// The same document handed to `sink` in pieces of about a megabyte as it is
// made, so a recording of any size is printed in little memory. False as
// soon as a write fails (nothing more is written then).
bool capture_json_write(Capture *c, S8Sink sink);
