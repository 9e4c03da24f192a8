// The machine's load while a recording runs: every LOAD_SAMPLE_INTERVAL_MS
// the tracer's own thread pushes one SnoopEventType_Load event (pid 0) with
// the CPU busy since the sample before and the memory in use. The reading is
// the system's (snoop_load_linux.cpp, snoop_load_win32.cpp); the rest is here.
#pragma once

#include "snoop/snoop.h"

#define LOAD_SAMPLE_INTERVAL_MS 250

// The system's counters at one moment. CPU times are totals over every core
// since boot, in any unit the system counts in (the same for both).
struct LoadReading {
    U64 cpu_busy;
    U64 cpu_total; // busy and idle
    U32 cpu_count; // cores online
    U64 memory_used;  // bytes (total less what is available)
    U64 memory_total; // bytes
};

// Reads the counters now; false when the system would not tell.
bool load_read(LoadReading *out);

// The sample between two readings, timed `time`: the busy share of the CPU
// time that passed, in thousandths of a core, and the later memory figures.
SnoopEvent load_event_between(const LoadReading *before, const LoadReading *after, I64 time);

struct LoadSampler {
    LoadReading last;
    I64 next_us; // monotonic microseconds the next sample is due
    B8 valid;    // `last` holds a reading
};

// Takes the first reading, which the first sample is measured from.
void load_sampler_start(LoadSampler *sampler);
// Milliseconds until the next sample is due (0: it is due now).
int load_sampler_wait_ms(const LoadSampler *sampler);
// Pushes a sample when one is due; a thread calls it whenever it wakes.
void load_sampler_tick(LoadSampler *sampler);
