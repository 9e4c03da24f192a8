// How many processes of a build ran at each moment: every process alive, or
// only the working ones (alive while none of their children runs, so make →
// sh → gcc → cc1 counts once, as the cc1). `tnw summary` prints the shares of
// the wall time; the window draws the working count under its ruler.
#pragma once

#include "model/capture.h"

// Time with exactly `processes` processes running.
struct ParallelShare {
    U32 processes;
    I64 duration; // nanoseconds
};

// From steps[i].time until steps[i + 1].time, `count` processes ran; the
// last step (count 0) is the end of the last of them. Times increase.
struct ParallelStep {
    I64 time;
    U32 count;
};

struct ParallelProfile {
    ParallelStep *steps;
    U32 step_count;
};

// The profile of the processes in `all` (`n` of them, each process's
// children among them or not at all). With `working_only`, a process counts
// only while none of its children is alive.
ParallelProfile parallel_profile(Arena *arena, const Capture *c, Process *const *all, U64 n,
                                 bool working_only);

// Time spent at each count above zero, fewest processes first; counts
// without time are left out.
U32 parallel_profile_shares(Arena *arena, ParallelProfile profile, ParallelShare **out);

// The count at `time` (0 outside the profile).
U32 parallel_profile_at(ParallelProfile profile, I64 time);
// The largest count anywhere in [from, to); 0 when nothing ran then.
U32 parallel_profile_max(ParallelProfile profile, I64 from, I64 to);
// The largest count of the whole profile.
U32 parallel_profile_peak(ParallelProfile profile);
