// A recording written to its file while it grows, so that a recorder that is
// killed (by a signal, the out-of-memory killer, a crash or a power cut)
// leaves everything up to its last flush. The event log only ever grows: each
// flush appends a chunk of the texts and events that are new since the one
// before, then rewrites the header, which counts complete chunks only. A file
// in this form opens as "cut short"; a recording that finishes is saved over
// it as any recording is saved (recording_write), which ends the journal.
//
// After the 46-byte header (version RECORDING_VERSION_JOURNAL; its event
// count, text count and, in place of the text bytes, the bytes of complete
// chunks that follow it) come the chunks:
//
//   text count (unsigned 32), text bytes (unsigned 64), event count and event
//   bytes (unsigned 64 each), the launched build's pid (unsigned 64) and start
//   (signed 64), then the texts' lengths (unsigned 64 each), their bytes,
//   and the event records as a saved file has them.
//
// Texts take the indexes after those of the chunks before.
#pragma once

#include <stdio.h>

#include "model/capture.h"

#define RECORDING_JOURNAL_CHUNK_HEAD_SIZE 44
// The longest a recording's growth goes unwritten.
#define RECORDING_JOURNAL_FLUSH_US 1000000u

struct RecordingJournal {
    FILE *file; // null when there is no journal, or after it failed
    Arena arena;
    S8 path;
    U8 *buffer;
    I32 strings_written;
    U64 events_written;
    U64 bytes_written;  // of complete chunks, after the header
    U64 last_flush_us;
    U32 header_flags;   // as the header last said
    U64 launched_pid;   // as the last chunk said
    I64 launched_start;
    bool failed;
};

// Starts a journal of `capture` at `path` with what the capture holds so far.
// The file is made beside the target and put in its place as a save puts a
// file there (owner and mode as recording_write gives them: private when
// the capture holds other users' processes), then kept open for appending.
// False, with the system's reason in os_last_error_text, when it cannot be
// made; the target is then as it was.
bool recording_journal_begin(RecordingJournal *j, S8 path, Capture *capture);
// Appends what is new in `capture`, when RECORDING_JOURNAL_FLUSH_US have
// passed since the last flush or `force` says so; the bytes are on the disk
// before the header counts them. False once a write has failed: the journal
// then stops (the recording in memory goes on) and keeps what it has.
bool recording_journal_flush(RecordingJournal *j, Capture *capture, bool force);
// True while a journal is being written.
bool recording_journal_open(const RecordingJournal *j);
// Closes the journal. With `remove`, its file is deleted too (the recording
// was saved elsewhere, or given up); without, it stays (a save is about to
// replace it, or has, or it is all that is left of the recording).
void recording_journal_end(RecordingJournal *j, bool remove);
