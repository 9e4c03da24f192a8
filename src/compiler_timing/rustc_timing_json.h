// An analysed rustc timing as one JSON document (`tnw rustc-timing`).
#pragma once

#include "compiler_timing/rustc_timing.h"

// Appends {"sections": [...], "queries": [...], "query_key_total": n} and a
// line feed to `out`, rows in the result's order; the pieces live in `arena`.
void rustc_timing_json(S8List *out, Arena *arena, const RustcTiming *timing);
