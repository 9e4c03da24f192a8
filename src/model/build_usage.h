// What a build used: the CPU time and peak memory its processes reported at
// their exits, set against the cores it had over its wall time; the
// machine's CPU and memory use while it ran; and its busiest processes.
// `tnw summary` prints it; the window shows the same figures per process and
// over time.
#pragma once

#include "model/capture.h"

#define BUILD_USAGE_BUSIEST 10

struct BuildUsage {
    U64 processes_with_usage; // of the build's processes, those that reported it
    U64 cpu_user_ns;          // summed over them
    U64 cpu_system_ns;
    U32 cores; // from the machine's samples; 0 when the recording has none
    // The samples of the machine whose interval overlaps the build.
    U32 sample_count;
    U32 cpu_milli_average; // cores busy in thousandths, weighted by time
    U32 cpu_milli_peak;
    U64 memory_peak; // bytes in use, the highest sample
    U64 memory_total;
    Process **busiest; // by user and system CPU time, most first
    U32 busiest_count;
};

// Whether the recording says anything of what the build used (older files
// and tracers that cannot read it have nothing).
inline bool build_usage_recorded(const BuildUsage *u)
{
    return u->processes_with_usage > 0 || u->sample_count > 0;
}

// Sums the usage of the `count` processes of `all` (a build's subtree) and
// reads the machine's samples between `start` and `end`.
void build_usage_compute(Arena *arena, const Capture *c, Process *const *all, U64 count, I64 start, I64 end,
                         BuildUsage *out);

// The section of `tnw summary` for a build of `wall` nanoseconds, as text
// (starting with an empty line) and as a JSON field (starting with ",\n").
void build_usage_text(S8List *out, Arena *arena, Capture *c, const BuildUsage *u, I64 wall);
void build_usage_json(S8List *out, Arena *arena, Capture *c, const BuildUsage *u, I64 wall);

// The index of the first sample at or after `time` (the count when none is).
I64 usage_load_index(const Capture *c, I64 time);
// The sample that covers `time`: the first at or after it, whose figures
// are of the interval since the one before. Null when no sample comes at or
// after `time`, or when `time` is before the first sample.
const LoadSample *usage_load_at(const Capture *c, I64 time);

// Bytes in binary units for people: "512 B", "412 MB", "6.1 GB".
S8 usage_memory_text(Arena *arena, U64 bytes);
