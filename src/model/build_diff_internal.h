// What the matching of processes and the matching of steps share, inside
// the diff.
#pragma once

#include "model/build_diff.h"

struct DiffEntry {
    Process *process;
    S8 label;
    S8 key; // label, tool class, working folder, command line (and a step's outputs)
    U64 key_hash;
    U64 label_hash; // of the label and tool class
    I64 start;
    I64 duration;
    U32 tree_index;
    U32 match; // index + 1 of the matched entry of the other build, 0 while none
    U8 tool;
    S8 outputs; // a step's: the files it wrote, sorted; empty for a process
    U64 outputs_hash;
};

struct DiffSide {
    DiffEntry *entries;
    U32 count;
};

// `text` with every `folder` followed by a separator or the end made
// relative ("." for the folder itself).
S8 diff_relative(Arena *arena, S8 text, S8 folder);

// The working folder of the build's top, which paths are made relative to.
S8 diff_top_folder(Capture *c, const BuildSummary *s);

int diff_compare_s8(S8 a, S8 b);

// Fills an entry's label, tool, hashes, start and duration from `p` and
// `key`.
void diff_entry_init(DiffEntry *e, Capture *c, Process *p, S8 key, U32 tree_index);

// Pairs the entries of two sides: equal keys in start order, then (with
// `by_outputs`) equal outputs in start order, then what is left by label and
// tool class, the most similar keys first.
void diff_match_sides(Arena *scratch, DiffSide old_side, DiffSide new_side, bool by_outputs = false);

// Fills the steps, their causes and the changed inputs of `out` (see
// build_diff.h).
void build_diff_steps(Arena *arena, Capture *old_c, const BuildSummary *old_s, Capture *new_c,
                      const BuildSummary *new_s, BuildDiff *out);
