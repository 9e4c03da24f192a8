// The Windows tracer: a kernel event-tracing session ("Tarnwick <pid>
// <creation time>", one per program instance) with process events, consumed
// on a processing thread, and the decoder of its events, kept apart so that
// tests can feed it records they build.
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
// Ends the session, if one runs, with the stop control on its handle alone:
// no lock, no allocation, no thread joined, so it is safe in a crashed
// process and beside a main thread that still uses the tracer (whose own
// stop then finds the session gone).
void trace_windows_stop_session_now(void);
// Asks the kernel for its buffered events and passes on everything held for
// reordering: the caller waits for something that has already happened.
void trace_windows_flush(void);

// What stopping a leftover session before the start means for the start:
// 0 when it is gone (or never was), 2 when the rights are missing, else 1.
RecordError trace_record_error_from_stop(ULONG code);

// Events the session lost, as its controls report them (running totals).
struct TraceLostCounts {
    U64 events;
    U64 realtime_buffers;
    U64 log_buffers;
};
// Whether `now` holds losses beyond those already reported; remembers the
// larger of each total as reported.
bool trace_lost_report(TraceLostCounts *reported, TraceLostCounts now);

// ---- Session names (snoop_session_names_windows.cpp) ------------------------------------
// Each program instance names its session "Tarnwick <pid> <creation time>"
// (the creation time as the 100-nanosecond count of its FILETIME), so that
// instances never stop each other's session and a session whose program has
// died can be told apart from one whose program still runs.

#define TRACE_SESSION_PREFIX L"Tarnwick"
#define TRACE_SESSION_NAME_MAX 64

// Whether a process with this id and creation time is running now.
typedef bool TraceProcessAliveFunc(U32 pid, U64 creation);

void trace_session_name(wchar_t out[TRACE_SESSION_NAME_MAX], U32 pid, U64 creation);
// The id and creation time of a name of the form above; false for any other
// name, the plain "Tarnwick" of older versions included.
bool trace_session_name_parse(const wchar_t *name, U32 *pid, U64 *creation);
// Whether a session found at start is to be stopped: one of this instance's
// own name (left over from an earlier start), or one of the form above whose
// program is gone (the id runs nothing, or another process since).
bool trace_session_should_stop(const wchar_t *name, U32 self_pid, U64 self_creation,
                               TraceProcessAliveFunc *alive);
// The real check: opens the process and compares its creation time.
bool trace_process_alive(U32 pid, U64 creation);
// The creation time of a process handle as the 100-nanosecond FILETIME
// count; 0 when it cannot be read.
U64 trace_process_creation(HANDLE process);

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

// Creates and frees both tables and the reorder stage; the processing thread
// owns them. Freeing passes on every event the stage still holds.
void trace_tables_create(void);
void trace_tables_free(void);
// Decodes one kernel event and passes what it describes, through the reorder
// stage, into g_snoop_queue.
void WINAPI trace_event_callback(EVENT_RECORD *record);

// Process events of versions whose layout the decoder does not know, skipped
// (each one reported as a dropped event) during the session.
extern U64 g_trace_skipped_process_events;

// What a started process tells about itself: its current folder (read from
// its memory; empty for a 32-bit process on a 64-bit system) and the full path
// of its image. Both are empty when the process cannot be opened, has gone,
// or is another one that reuses the id (created after `event_time` beyond a
// small tolerance).
struct TraceProcessFacts {
    S8 working_directory;
    S8 image_path;
};
TraceProcessFacts trace_process_facts(Arena *arena, U32 pid, I64 event_time);
// Whether a process created at `creation` (nanoseconds since 1970, on the
// events' clock) can be the one a start event at `event_time` describes.
bool trace_process_is_same(I64 creation, I64 event_time);
#define TRACE_PROCESS_TIME_TOLERANCE_NS (20ll * 1000000)
// A process creation time (FILETIME count) on the events' clock.
I64 trace_time_from_creation(U64 creation);

// ---- What processes used (snoop_usage_windows.cpp) ----------------------------------------
// The end event carries no times: a handle opened when the start is seen
// (query and synchronize rights only) answers them at the end. The
// processing thread's alone, between trace_tables_create and _free.

void trace_usage_begin(void);
// Closes every handle still open.
void trace_usage_end(void);
// Opens the process a start at `start_time` describes (not another that
// has its id by now); nothing when it cannot be opened.
void trace_usage_watch(U32 pid, I64 start_time);
// At the process's end: its CPU times and peak working set into `exit`'s
// usage, and its handle closed; false when it was not watched or would not
// say.
bool trace_usage_take(U32 pid, SnoopEvent *exit);
// How many processes are watched.
U32 trace_usage_watched(void);

// ---- Reordering (snoop_reorder_windows.cpp) ---------------------------------------------
// A real-time session delivers each processor's buffers separately, so a
// process's end can arrive before its start and a child's start before its
// parent's. Decoded events wait in a stage sorted by time until the newest
// event seen, or the clock on the flush thread's ticks, is a window past them.

#define TRACE_REORDER_WINDOW_NS (250ll * 1000000)

// Sets up and tears down the stage (tear-down passes on everything held).
void trace_reorder_begin(void);
void trace_reorder_end(void);
// Holds a copy of the event (its texts included). An end whose start has not
// been seen is held as unmatched: unless a start claims it in time, it is
// discarded when its turn comes, as the end of a process that started before
// the recording.
void trace_reorder_hold(const SnoopEvent *event, bool unmatched_end);
// A start at `start_time` claims the earliest unmatched end of the same
// process held at or after that time; true when there was one (the process
// has already ended).
bool trace_reorder_claim_end(U64 pid, I64 start_time);
// Passes on, in time order, everything held up to `time` (inclusive).
void trace_reorder_release_until(I64 time);
void trace_reorder_release_all(void);
// How many events the stage holds.
U32 trace_reorder_held(void);

// Providers and opcodes the decoder knows.
extern const GUID g_trace_process_provider;
extern const GUID g_trace_file_io_provider;
#define TRACE_OPCODE_PROCESS_START 1
#define TRACE_OPCODE_PROCESS_END 2
