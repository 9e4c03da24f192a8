// Recording files (".tnw"): the capture's texts and its event log in one
// little-endian binary file. Nothing derived is stored; opening a file replays
// the log through capture_ingest, so the tree is built the same way as live.
#pragma once

#include "model/capture.h"

#define RECORDING_MAGIC "TNWB"
#define RECORDING_HEADER_SIZE 46
#define RECORDING_VERSION 8     // written
#define RECORDING_VERSION_MIN 4 // oldest still read
#define RECORDING_FLAG_DROPPED 1u
#define RECORDING_TABLE_ENTRY_SIZE 16

// Record sizes: type, time and pid, then the payload.
#define RECORDING_EVENT_HEAD_SIZE 17
#define RECORDING_FORK_SIZE 25
#define RECORDING_EXIT_SIZE 25
#define RECORDING_EXEC_SIZE 33 // plus 4 bytes per argument
#define RECORDING_FILE_SIZE 22
#define RECORDING_SPAWN_SIZE 37
#define RECORDING_SPAWN_SIZE_V6 33 // before version 7: no working directory

// Writes the capture to `path` through a temporary file in the same folder
// that then replaces the target in one step. 0 on success, 1 on failure; a
// failure leaves the target as it was and removes the temporary file.
I32 recording_write(S8 path, Capture *capture);

// Reads the file at `path` into `capture`, which is zeroed first. 0 on
// success; 1 on failure, with the capture zeroed again.
I32 recording_read(S8 path, Capture *capture);

// The same from bytes already in memory; `bytes` must stay valid for the call.
I32 recording_read_bytes(S8 bytes, Capture *capture);

// The folder a save to `path` puts its temporary file in: the path up to and
// including its last separator, a drive ("C:"), or "." (static text).
S8 recording_temp_folder(S8 path);
