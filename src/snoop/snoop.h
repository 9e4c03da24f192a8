// The queue between a tracer thread and the main thread, the recording
// globals, and the tracer interface that each system's tracer fills in.
#pragma once

#include "base/base.h"

struct Capture;

enum SnoopEventKind : U32 {
    SnoopEventKind_Event = 0,
    SnoopEventKind_Failed = 1,
    SnoopEventKind_Dropped = 2,
};

enum SnoopEventType : U32 {
    SnoopEventType_Fork = 0,
    SnoopEventType_Exec = 1,
    SnoopEventType_Exit = 2,
    SnoopEventType_Spawn = 3,
    SnoopEventType_File = 4,
    SnoopEventType_Load = 5, // the machine's CPU and memory use, sampled (pid 0)
};

// Error codes of starting or running a recording; 0 is no error.
typedef U8 RecordError;
#define RECORD_ERROR_MAX 6

// An exec as tracers that see fork and exec separately report it: the new
// program, where it runs and its whole argument vector. With `info` set it
// describes a process the tracer saw start before the recording (no fork of
// it will arrive); the drain turns that into an information record.
struct SnoopExec {
    S8 executable;
    S8 working_directory;
    S8 *argv; // argc texts
    U32 argc;
    B8 info;
};

struct SnoopEvent {
    SnoopEvent *next;
    U32 kind;      // SnoopEventKind
    U8 error_code; // RecordError, for SnoopEventKind_Failed
    U32 type;      // SnoopEventType, for SnoopEventKind_Event
    I64 time;      // nanoseconds since 1970-01-01 UTC
    U64 pid;
    U64 ppid; // parent for forks, spawns and exits; 0 for files
    union {
        struct {
            I64 exit_status;
            // What the process used, where the tracer reads it at the exit
            // (`has_usage`): CPU time of all its threads, and the largest
            // resident memory it reached.
            U64 cpu_user_ns;
            U64 cpu_system_ns;
            U64 peak_memory; // bytes
            B8 has_usage;
        } exit;
        struct {
            S8 command_line;
            S8 executable;
            S8 working_directory;
        } spawn;
        struct {
            S8 path;
            U8 read;
            U8 write;
            // The file's modification time when it was opened (nanoseconds
            // since 1970), 0 when the tracer could not read it.
            I64 mtime;
        } file;
        struct {
            U32 cpu_milli; // cores busy since the last sample, in thousandths
            U32 cpu_count; // cores online
            U64 memory_used;  // bytes in use (total less available)
            U64 memory_total; // bytes
        } load;
        SnoopExec exec;
    };
};

struct SnoopQueue {
    Mutex lock; // guards producer_arena, head and tail
    Arena producer_arena;
    Arena consumer_arena; // the batch taken last; the consumer's alone
    SnoopEvent *head;
    SnoopEvent *tail;
};

extern SnoopQueue g_snoop_queue;
// True while a recording runs; main thread only.
extern bool g_recording;
// The capture that receives events, or null; main thread only.
extern Capture *g_recording_capture;

void snoop_queue_init(void);
void snoop_queue_destroy(void);
// Producer side: copies the event and its texts into the queue.
void snoop_push(const SnoopEvent *event);
// A file event: `pid` read or wrote (or both) `path` at `time`; made, or
// pushed into the queue.
SnoopEvent snoop_file_event(I64 time, U64 pid, S8 path, bool read, bool write);
// An exit, without usage (the tracer adds it where it reads it).
SnoopEvent snoop_exit_event(I64 time, U64 pid, U64 ppid, I64 exit_status);
void snoop_push_file(I64 time, U64 pid, S8 path, bool read, bool write);
// Consumer side: everything pushed since the last take, oldest first, valid
// until the next take.
SnoopEvent *snoop_take(void);
// Ends a recording on the capture side: stops the tracer, discards what is
// still queued and detaches the capture.
void snoop_stop(void);

// ---- Tracer interface ---------------------------------------------------------------
// Each system's tracer provides these two, called on the main thread.

struct Tracer {
    RecordError (*start)(void); // 0 when running; otherwise nothing runs
    void (*stop)(void);         // joins the tracer's threads; no-op when idle
    // Passes on at once what the tracer holds back to pass on in batches;
    // null for a tracer that holds nothing back.
    void (*flush)(void);
};

// Whether the recordings trace_start begins follow a build that is launched
// right after the start (the terminal mode) rather than the whole machine.
// A tracer that can follow only a launched build refuses otherwise.
void trace_for_launch(bool launched);
bool trace_is_for_launch(void);

// Selects the tracer that trace_start and trace_stop drive (null: none).
void trace_install(const Tracer *tracer);
RecordError trace_start(void);
void trace_stop(void);
// Whether the running tracer records other users' processes (the whole
// machine, as root or an administrator sees it): a recording it makes is then
// for its owner's eyes only. Each tracer says so when it starts; false when
// none runs or it follows only the user's own build.
bool trace_sees_other_users(void);
void trace_sees_other_users_set(bool sees);
// For a caller waiting for a particular event that has already happened.
void trace_flush(void);

// The user message of a RecordError; codes above 6 are a programming error.
S8 record_error_message(RecordError code);
