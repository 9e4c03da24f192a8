// Two builds of the same project compared process by process: what `tnw
// diff` prints. Processes are matched by label and tool class, then by
// command line and working folder with paths made relative to the build's
// top working folder (and temporary file names set aside), in start order
// among equals; processes equal in label and tool class but not in command
// line are then paired by the most similar command line.
#pragma once

#include "model/build_summary.h"

struct DiffPair {
    Process *old_process;
    Process *new_process;
    I64 old_duration;
    I64 new_duration;
};

#define BUILD_DIFF_TOP 20

struct BuildDiff {
    const BuildSummary *old_summary;
    const BuildSummary *new_summary;
    U64 matched;
    Process **only_old; // in tree order
    U32 only_old_count;
    Process **only_new;
    U32 only_new_count;
    // Matched processes that ran no children (the work itself), at most
    // BUILD_DIFF_TOP each: most seconds slower and faster, and the largest
    // ratios either way among those that lasted at least BUILD_DIFF_RELATIVE_FLOOR
    // of the longer wall time in either build.
    DiffPair *slower;
    U32 slower_count;
    DiffPair *faster;
    U32 faster_count;
    DiffPair *slower_relative;
    U32 slower_relative_count;
    DiffPair *faster_relative;
    U32 faster_relative_count;
};

#define BUILD_DIFF_RELATIVE_FLOOR 0.01

// Compares the summarised builds `old_s` (of `old_c`) and `new_s`.
void build_diff_compute(Arena *arena, Capture *old_c, const BuildSummary *old_s, Capture *new_c,
                        const BuildSummary *new_s, BuildDiff *out);

// The comparison as text for people and as one JSON document for scripts;
// `old_name` and `new_name` name the recordings.
void build_diff_text(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name);
void build_diff_json(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name);

// The key a process is matched by first, for tests: label, tool class,
// working folder and command line, paths relative to `top_folder`.
S8 build_diff_key(Arena *arena, Capture *c, Process *p, S8 top_folder);

// Largest groups of equal labels paired by similarity; larger ones pair in
// start order.
#define DIFF_SIMILARITY_PAIRS_MAX 65536

// Pairs the old keys `keys[0 .. old_count)` with the new ones after them,
// most similar first: the bytes two keys share at the front, and then at the
// back among the bytes the front left; on a tie the earlier old key, then
// the earlier new one. `match[o]` gets the new key's index + 1, or 0.
// old_count * new_count is at most DIFF_SIMILARITY_PAIRS_MAX.
void build_diff_pair_similar(Arena *arena, const S8 *keys, U32 old_count, U32 new_count, U32 *match);
