// rustc timing analysis: one self-profile file turned into the sixteen
// sections of a compilation (parsing, type checking, LLVM passes, linking,
// ...) and the query keys that took the most query time.
#pragma once

#include "base/base.h"
#include "compiler_timing/measureme.h"
#include "model/timing_tables.h"

#define RUSTC_SECTION_COUNT 16
#define RUSTC_SECTION_OTHER 15
#define RUSTC_QUERY_ROWS 50

enum RustcTimingResult : I32 {
    RustcTimingResult_Ok = 0,
    RustcTimingResult_Malformed = 1,
    RustcTimingResult_Version = 2,
    RustcTimingResult_Unreadable = 3,
};

enum RustcTimingFlag : U32 {
    // Takes the general pass even when the events are in order (tests and
    // benchmarks compare the two passes with it).
    RustcTimingFlag_GeneralPass = 1,
};

// 0 success; 1 malformed or unusable file; 2 unsupported file format
// version; 3 the file cannot be read. On failure the result arena's contents
// are meaningless and the caller rewinds it.
I32 rustc_timing_analyze(Arena *result_arena, S8 path, RustcTiming *out);
// The same on a file's bytes already in memory.
I32 rustc_timing_analyze_bytes(Arena *result_arena, S8 file, RustcTiming *out, U32 flags);

// Section index 0 to 15 of an event, by its kind and label.
I32 section_for_event(const ProfileEvent *event);
// The fixed name of section `index`.
S8 rustc_section_name(I32 index);

// The query keys of one analysis: each distinct key text gets a dense id.
struct QueryKeys {
    Arena *arena; // interned texts and cached argument texts
    StringSet set;
    HashMap whole_args; // S8 (whole argument text) -> I32 key id
};

void query_keys_init(QueryKeys *keys, Arena *arena);
void query_keys_release(QueryKeys *keys);
// Key id of a query event, or -1 when none of its arguments is usable. An
// argument naming a DefId gives its path with the crate's "[xxxx]"
// disambiguator removed; an event without arguments (a profile without query
// keys) is keyed by the query's name. `scratch` takes temporary text.
I32 query_key_text(Arena *scratch, QueryKeys *keys, const ProfileEvent *event);
