// Recording files (".tnw"): the capture's texts and its event log in one
// little-endian binary file. Nothing derived is stored; opening a file replays
// the log through capture_ingest, so the tree is built the same way as live.
#pragma once

#include "model/capture.h"

#define RECORDING_MAGIC "TNWB"
#define RECORDING_HEADER_SIZE 46
#define RECORDING_VERSION 8        // written when there are no timing tables and no launched build
#define RECORDING_VERSION_TIMING 9 // version 8, a section of timing tables, the launched build
// A recording still being written, or whose recorder was stopped before it
// finished: chunks appended as it grew (model/recording_journal.h). Opens
// as cut short.
#define RECORDING_VERSION_JOURNAL 10
// Version 9 with three more event types: a process's CPU time and peak
// memory, the machine's load, a file's modification time. Journals (version
// 10) may hold them too.
#define RECORDING_VERSION_USAGE 11
#define RECORDING_VERSION_MIN 4    // oldest still read
#define RECORDING_VERSION_MAX 11   // newest read
#define RECORDING_FLAG_DROPPED 1u
// Other users' processes are in it (a machine-wide recording): saved 0600.
// Readers that predate it ignore the bit.
#define RECORDING_FLAG_OTHER_USERS 2u
#define RECORDING_TABLE_ENTRY_SIZE 16

// Record sizes: type, time and pid, then the payload.
#define RECORDING_EVENT_HEAD_SIZE 17
#define RECORDING_FORK_SIZE 25
#define RECORDING_EXIT_SIZE 25
#define RECORDING_EXEC_SIZE 33 // plus 4 bytes per argument
#define RECORDING_FILE_SIZE 22
#define RECORDING_SPAWN_SIZE 37
#define RECORDING_SPAWN_SIZE_V6 33 // before version 7: no working directory
#define RECORDING_USAGE_SIZE 41    // user and system CPU nanoseconds, peak memory bytes
#define RECORDING_LOAD_SIZE 41     // cpu thousandths, cores (32 bits each), memory used and total
#define RECORDING_STAMP_SIZE 29    // file path (0-based), modification time

// Version 9 follows the events with the capture's compiler timing tables:
// a count (unsigned 32), then for each process its pid (unsigned 64), start
// time (signed 64), general-pass flag (unsigned 8), distinct query keys
// (unsigned 64), the section count (unsigned 32) and sections (name, seconds,
// percent, present byte), the query count (unsigned 32) and queries (name,
// seconds, invocations as unsigned 64). A name is its length (unsigned 32)
// and bytes; seconds and percent are IEEE doubles. After the tables, a file
// of a recording that launched its build names it: pid (unsigned 64) and
// start time (signed 64; the smallest value when the tracer never saw it).
// Files without it end after the tables.
#define RECORDING_TIMING_ENTRY_MIN_SIZE 33
#define RECORDING_TIMING_SECTION_MIN_SIZE 21
#define RECORDING_TIMING_QUERY_MIN_SIZE 20
#define RECORDING_LAUNCHED_SIZE 16

// Writes the capture to `path` through a temporary file in the same folder
// that then replaces the target in one step. 0 on success, 1 on failure; a
// failure leaves the target as it was and removes the temporary file.
I32 recording_write(S8 path, Capture *capture);
// The same for the subtree of `top` alone (one build): only its processes'
// events and the texts they name are written, the compiler timing of its
// processes and, when it holds it, the launched build. 1 without `top`.
// The capture counts as saved afterwards: the caller chose what to keep.
I32 recording_write_build(S8 path, Capture *capture, Process *top);

enum RecordingReadFlags : U32 {
    // The rows are not laid out: for readers that use no rows (text
    // reports), since a large tree's layout costs more than its reading.
    RecordingRead_NoLayout = 1,
};

// Reads the file at `path` into `capture`, which is zeroed first, and lays
// it out unless `flags` say otherwise. 0 on success; 1 on failure, with the
// capture zeroed again, when `problem` (may be null) gets why in `arena`:
// the system's reason, an empty file, one too large, not a recording, a
// newer or older format, or the byte where the damage starts.
I32 recording_read(S8 path, Capture *capture, Arena *arena = nullptr, S8 *problem = nullptr, U32 flags = 0);

// The same from bytes already in memory; `bytes` must stay valid for the call.
I32 recording_read_bytes(S8 bytes, Capture *capture, Arena *arena = nullptr, S8 *problem = nullptr,
                         U32 flags = 0);

// The folder a save to `path` puts its temporary file in: the path up to and
// including its last separator, a drive ("C:"), or "." (static text).
S8 recording_temp_folder(S8 path);
