// The Windows tracer: a kernel event-tracing session ("Tarnwick") with
// process events, consumed on a processing thread, and the decoder of its
// events, kept apart so that tests can feed it records they build.
#pragma once

#include "base/hash_map.h"
#include "snoop/snoop.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>

extern const Tracer g_windows_tracer;

// ---- Session state (snoop_windows.cpp) ------------------------------------------------

extern Thread gTraceThread;
extern TRACEHANDLE g_trace_session;
extern TRACEHANDLE g_trace_handle;
extern volatile LONG64 g_trace_state; // 0 idle, 1 running, 2 stopping

RecordError trace_windows_start(void);
void trace_windows_stop(void);

// ---- Time (snoop_decode_windows.cpp) ----------------------------------------------------

// Counts per second of the performance counter, and nanoseconds since 1970 at
// counter value 0; set when a session starts.
extern U64 g_qpc_frequency;
extern I64 g_qpc_epoch_offset;
// Reads both from the counter and the precise system time.
void trace_time_base_init(void);
// A raw counter value as nanoseconds since 1970.
I64 trace_time_from_raw(I64 counter);

// ---- Decoding (snoop_decode_windows.cpp) -------------------------------------------------

// The processes started during the session (pid → start time) and the path of
// each open file object (file object → heap-copied UTF-8 path, an S8).
extern HashMap g_pid_start_times;
extern HashMap g_file_paths;

// Creates and frees both tables; the processing thread owns them.
void trace_tables_create(void);
void trace_tables_free(void);
// Decodes one kernel event and pushes what it describes into g_snoop_queue.
void WINAPI trace_event_callback(EVENT_RECORD *record);
// The current folder of a running process, read from its memory; empty when
// it cannot be read or the process is a 32-bit one on a 64-bit system.
S8 trace_working_directory(Arena *arena, U32 pid);

// Providers and opcodes the decoder knows.
extern const GUID g_trace_process_provider;
extern const GUID g_trace_file_io_provider;
#define TRACE_OPCODE_PROCESS_START 1
#define TRACE_OPCODE_PROCESS_END 2
