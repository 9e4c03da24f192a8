// What the passes of the timing analysis hand to the table builders.
#pragma once

#include "compiler_timing/rustc_timing.h"

struct SectionInterval {
    U64 start;
    U64 end;
    U32 thread;
    U8 section;
};

// A query invocation of the fast pass: the raw event holds its times.
struct QueryEventRecord {
    U32 event_index;
    I32 key;
};

// A query invocation of the general pass.
struct QuerySpanRecord {
    U64 start;
    U64 end;
    U32 thread;
    I32 key;
};

typedef unsigned __int128 U128;

struct KeyStats {
    U64 count;    // invocations
    U64 nonempty; // invocations of non-zero length
    U128 bound;   // sum of the interval lengths: the union's upper bound
};

// An interval list may not reach this many entries.
#define TIMING_LIST_LIMIT 0x7FFFFFFFull

struct TimingWork {
    Arena *arena;        // working memory, released when the analysis ends
    SegArray intervals;  // SectionInterval
    SegArray records;    // QueryEventRecord (fast pass) or QuerySpanRecord
    SegArray key_stats;  // KeyStats by key id
    QueryKeys keys;
    B8 general;          // records are QuerySpanRecord; section 15 comes from the sweep
    S8 events;           // the events stream, for QueryEventRecord
    U128 span;    // thread pass: per-thread extents, summed
    U128 covered; // thread pass: per-thread union lengths, summed
};

// The section of a "GenericActivity" (query false) or "Query" label.
I32 timing_section_for_label(bool query, S8 label);
// Counts one invocation of `key` lasting [start, end); false when the list is full.
bool timing_record_query(TimingWork *w, I32 key, U64 start, U64 end, U32 thread, U32 event_index);
bool timing_record_section(TimingWork *w, U64 start, U64 end, U32 thread, I32 section);
// The section sweep, the section rows and the top query rows, into `out`.
void timing_build_tables(Arena *result_arena, TimingWork *w, RustcTiming *out);
