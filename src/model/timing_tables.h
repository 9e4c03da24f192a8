// Compiler timing tables: where one rustc compilation spent its time, as the
// analysis of its self-profile gives them (sections and the costliest query
// keys). A recording keeps the tables of its rustc processes, so they are
// saved and opened with it.
#pragma once

#include "model/capture.h"

struct TimingSection {
    S8 name;
    F64 seconds;
    F64 percent;
    U8 present; // the section occurred
};

struct TimingQuery {
    S8 name;
    F64 seconds;
    U64 count; // invocations
};

// Everything lives in the result arena.
struct RustcTiming {
    TimingSection *sections;
    I64 section_count;
    TimingQuery *queries;
    I64 query_count;
    U64 query_key_total; // distinct query keys seen
    B8 general_pass;     // the events were not in end order on some thread
};

// The tables of one process of a capture, known by its pid and start time
// (a pid can come back later in a long recording).
struct ProcessTiming {
    ProcessTiming *next;
    U64 pid;
    I64 start_time;
    RustcTiming timing;
};

// A deep copy of `from` (rows and texts) in `arena`.
RustcTiming timing_tables_copy(Arena *arena, const RustcTiming *from);
// Keeps a copy of `timing` in the capture for the process `pid` that started
// at `start_time`; tables the capture already has for it are replaced.
void timing_tables_add(Capture *c, U64 pid, I64 start_time, const RustcTiming *timing);
// The tables the capture keeps for a process, or null.
const RustcTiming *timing_tables_find(const Capture *c, U64 pid, I64 start_time);
const RustcTiming *timing_tables_of(const Capture *c, const Process *p);

// Appends {"sections": [...], "queries": [...], "query_key_total": n} (no
// line feed) to `out`, rows in the tables' order; the pieces live in `arena`.
void timing_tables_json(S8List *out, Arena *arena, const RustcTiming *timing);
