// Two builds of the same project compared: what `tnw diff` prints.
// Processes are matched by label and tool class, then by command line and
// working folder with paths made relative to the build's top working folder
// (and temporary file names set aside), in start order among equals;
// processes equal in label and tool class but not in command line are then
// paired by the most similar command line.
//
// The same matching pairs the builds' steps: the jobs the build drivers
// (make, ninja, cargo, ...) ran, each with everything it ran in turn, keyed
// also by the files it wrote. A step of the new build either re-ran (the old
// build had it too) or is new; a step of the old build without a partner was
// not run in the new build, which leaves open whether it was up to date or is
// no longer part of the build. Each step of the new build is explained by
// its inputs: files that changed since the old build (by their modification
// times when first read) and files that an earlier step of the new build
// wrote.
#pragma once

#include "model/build_summary.h"

struct DiffPair {
    Process *old_process;
    Process *new_process;
    I64 old_duration;
    I64 new_duration;
};

#define BUILD_DIFF_TOP 20

enum DiffChangeKind : U8 {
    DiffChange_Modified = 0, // the old build read it with another modification time
    DiffChange_Newer = 1,    // the old build did not read it, and it was modified after the old build began
};

// An input that changed: a file that a step of the new build read, that no
// step of either build wrote.
struct DiffChange {
    S8 path;       // relative to the new build's top folder
    I64 old_mtime; // 0 when the old build did not read it
    I64 new_mtime;
    U32 steps; // steps of the new build that ran because of it, directly or through what they rebuilt
    U8 kind;   // DiffChangeKind
};

// Why a step of the new build ran: an input that changed, or one that an
// earlier step of the new build wrote.
struct DiffCause {
    S8 path;    // relative to the new build's top folder
    U32 change; // index + 1 in BuildDiff::changes, or 0
    U32 writer; // index + 1 in BuildDiff::ran of the step that wrote it, or 0
};

struct DiffStep {
    Process *old_process; // the step's first process in each build; null where it did not run
    Process *new_process;
    S8 output;         // the file it wrote last, relative to its build's top folder; empty if none
    U32 output_count;  // files it wrote
    I64 old_duration;
    I64 new_duration;
    DiffCause *causes; // changed inputs first
    U32 cause_count;
};

struct BuildDiff {
    const BuildSummary *old_summary;
    const BuildSummary *new_summary;
    U64 matched;
    Process **only_old; // in tree order
    U32 only_old_count;
    Process **only_new;
    U32 only_new_count;
    // Matched processes by their own time (build_diff_own_time), at most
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

    // Steps of the new build in start order (re-ran ones have both
    // processes, new ones only the new), and the old build's steps that did
    // not run in the new build, in start order.
    DiffStep *ran;
    U32 ran_count;
    U32 reran_count;
    DiffStep *not_run;
    U32 not_run_count;
    U32 old_step_count;
    // Inputs that changed, those under the top folder first, then by the
    // steps they made run, most first.
    DiffChange *changes;
    U32 change_count;
    // The new recording holds modification times of the files read; without
    // them changed inputs are unknown and only rebuilt inputs explain a step.
    bool mtimes_known;
    // A build recorded file writes: steps that wrote no file are then
    // counted but not listed by default.
    bool has_writes;
};

#define BUILD_DIFF_RELATIVE_FLOOR 0.01

// Compares the summarised builds `old_s` (of `old_c`) and `new_s`.
void build_diff_compute(Arena *arena, Capture *old_c, const BuildSummary *old_s, Capture *new_c,
                        const BuildSummary *new_s, BuildDiff *out);

// A process's own time: its wall time less the time when any of its
// children ran.
I64 build_diff_own_time(Arena *scratch, const Capture *c, const Process *p);

// Steps listed in the text at most, unless all are asked for; the steps not
// run in the new build are listed only when this few.
#define BUILD_DIFF_LIST_MAX 20
#define BUILD_DIFF_NOT_RUN_LIST_MAX 10

// The comparison as text for people and as one JSON document for scripts;
// `old_name` and `new_name` name the recordings. `all` lists every step in
// the text.
void build_diff_text(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name, bool all = false);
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
