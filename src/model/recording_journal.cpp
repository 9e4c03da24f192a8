/*
 * Keeps a recording on disk while its capture still grows, and reads such a file back. Beginning
 * puts an empty recording in place and opens it. Each flush then appends one chunk with the texts
 * and events added since the last, syncs it, and rewrites the header's totals in place. The
 * counters in the journal say how far into the capture the header reaches, so they move only after
 * a sync. The first failed flush stops the journal until it is ended and begun again. Reading
 * stays within the bytes the header counts and adds each chunk's texts before its events.
 */
#include "model/recording_journal.h"

#include "model/recording_codec.h"
#include "os/os.h"

#define RECORDING_JOURNAL_BUFFER_SIZE (64 * 1024)

// TIME_MIN stands for "no such process". A new journal starts with the same value, so a capture
// without one does not count as news.
static I64 journal_launched_start(Capture *c)
{
    Process *launched = capture_launched_process(c);
    return launched ? process_start_time(launched) : TIME_MIN;
}

// Has to agree byte for byte with recording_write_event, because the reader refuses a chunk whose
// records do not use up its event bytes exactly. An exec with 3 arguments adds 12 bytes to the
// fixed size.
static U64 journal_event_size(const CaptureEvent *e)
{
    switch (e->type) {
    case CaptureEventType_Fork: return RECORDING_FORK_SIZE;
    case CaptureEventType_Exit: return RECORDING_EXIT_SIZE;
    case CaptureEventType_Exec: return RECORDING_EXEC_SIZE + 4 * (U64)e->exec.argc;
    case CaptureEventType_File: return RECORDING_FILE_SIZE;
    case CaptureEventType_Spawn:
    case CaptureEventType_Info: return RECORDING_SPAWN_SIZE;
    case CaptureEventType_Usage: return RECORDING_USAGE_SIZE;
    case CaptureEventType_Load: return RECORDING_LOAD_SIZE;
    case CaptureEventType_Stamp: return RECORDING_STAMP_SIZE;
    default: InvalidPath();
    }
    return 0;
}

// All writers share the journal's one buffer, so one must be flushed before the next is made.
static RecordingWriter journal_writer(RecordingJournal *j)
{
    RecordingWriter w = {};
    w.file = j->file;
    w.buffer = j->buffer;
    w.capacity = RECORDING_JOURNAL_BUFFER_SIZE;
    return w;
}

// The header at the start of the file, counting the complete chunks; the
// stream is left at the end of the file.
static bool journal_write_header(RecordingJournal *j, const Capture *c)
{
    // The header has a fixed size, so it can be overwritten without moving the chunks behind it.
    if (fseek(j->file, 0, SEEK_SET) != 0) {
        return false;
    }
    RecordingWriter w = journal_writer(j);
    recording_write_header(&w, c, RECORDING_VERSION_JOURNAL, j->events_written, (U32)j->strings_written,
                           j->bytes_written);
    writer_flush(&w);
    return !w.failed && fflush(j->file) == 0 && fseek(j->file, 0, SEEK_END) == 0;
}

bool recording_journal_open(const RecordingJournal *j)
{
    return j->file != nullptr;
}

// A header with zero counts is a complete journal by itself: the reader finds no chunk, and its
// totals match.
static void journal_write_empty(RecordingWriter *w, void *context)
{
    recording_write_header(w, (const Capture *)context, RECORDING_VERSION_JOURNAL, 0, 0, 0);
}

bool recording_journal_begin(RecordingJournal *j, S8 path, Capture *capture)
{
    Assert(!j->file);
    *j = RecordingJournal{};
    // An empty journal is made as a save makes its file, so that it takes the
    // owner and mode a save would give it, and never anyone else's.
    if (!recording_file_put(path, capture->holds_other_users, journal_write_empty, capture)) {
        return false;
    }
    FILE *file = os_file_open_update(path);
    if (!file || fseek(file, 0, SEEK_END) != 0) {
        if (file) {
            fclose(file);
        }
        return false;
    }
    // Set up only after the last early return, so a failed begin leaves nothing to release.
    arena_setup(&j->arena);
    j->file = file;
    j->path = s8_format(&j->arena, "%v", path);
    j->buffer = arena_push_array<U8>(&j->arena, RECORDING_JOURNAL_BUFFER_SIZE);
    j->header_flags = recording_header_flags(capture);
    j->launched_start = TIME_MIN;
    // Saves at once what the capture already holds. With nothing to add it writes nothing, and the
    // empty header stands.
    recording_journal_flush(j, capture, true);
    return !j->failed;
}

bool recording_journal_flush(RecordingJournal *j, Capture *capture, bool force)
{
    if (!j->file || j->failed) {
        return false;
    }
    U64 now = os_now_microseconds();
    if (!force && now - j->last_flush_us < RECORDING_JOURNAL_FLUSH_US) {
        return true;
    }
    // Moved even when nothing turns out to be new, so unforced calls compare the capture at most
    // once per interval.
    j->last_flush_us = now;
    // The counts are taken once, and all the loops below stop at them, so the sizes in the chunk
    // head fit what follows.
    I32 strings = string_set_count(&capture->strings);
    U64 events = capture->event_count;
    U32 flags = recording_header_flags(capture);
    I64 launched_start = journal_launched_start(capture);
    bool news = strings != j->strings_written || events != j->events_written ||
                capture->launched_pid != j->launched_pid || launched_start != j->launched_start;
    // Changed flags alone need no chunk, only a new header. A change of the launched process does
    // write one, even with no texts or events in it.
    if (!news && flags == j->header_flags) {
        return true;
    }
    RecordingWriter w = journal_writer(j);
    U64 chunk_bytes = 0;
    if (news) {
        U64 string_bytes = 0;
        for (I32 i = j->strings_written; i < strings; i += 1) {
            string_bytes += (U64)string_set_get(&capture->strings, i).count;
        }
        // The head states the event bytes before the events themselves, so the events are walked
        // twice: here to measure, later to write.
        U64 event_bytes = 0;
        CaptureCursor cursor = capture_cursor_at(capture, j->events_written);
        CaptureEvent e;
        for (U64 i = j->events_written; i < events && capture_cursor_next(capture, &cursor, &e); i += 1) {
            event_bytes += journal_event_size(&e);
        }
        // The head is 44 bytes: 4 for the text count and five fields of 8.
        // RECORDING_JOURNAL_CHUNK_HEAD_SIZE has to match.
        writer_u32(&w, (U32)(strings - j->strings_written));
        writer_u64(&w, string_bytes);
        writer_u64(&w, events - j->events_written);
        writer_u64(&w, event_bytes);
        writer_u64(&w, capture->launched_pid);
        writer_i64(&w, launched_start);
        // All lengths come first, then the texts with nothing between them: "ab" and "c" are
        // stored as 2, 1 and "abc".
        for (I32 i = j->strings_written; i < strings; i += 1) {
            writer_u64(&w, (U64)string_set_get(&capture->strings, i).count);
        }
        for (I32 i = j->strings_written; i < strings; i += 1) {
            S8 text = string_set_get(&capture->strings, i);
            writer_bytes(&w, text.ptr, text.count);
        }
        cursor = capture_cursor_at(capture, j->events_written);
        for (U64 i = j->events_written; i < events && capture_cursor_next(capture, &cursor, &e); i += 1) {
            recording_write_event(&w, &e);
        }
        writer_flush(&w);
        // Two new texts of 3 bytes together and one fork make 44 + 16 + 3 + 25 = 88 bytes.
        chunk_bytes = RECORDING_JOURNAL_CHUNK_HEAD_SIZE + 8 * (U64)(strings - j->strings_written) +
                      string_bytes + event_bytes;
    }
    // The chunk is on the disk before the header counts it: whatever stops
    // the program or the machine, the header never counts what is not there.
    bool ok = !w.failed && os_file_sync(j->file);
    // The counters move before the header is written because it is filled from them.
    if (ok) {
        j->strings_written = strings;
        j->events_written = events;
        j->bytes_written += chunk_bytes;
        j->header_flags = flags;
        j->launched_pid = capture->launched_pid;
        j->launched_start = launched_start;
        ok = journal_write_header(j, capture);
    }
    if (!ok) {
        // The header still counts the chunks that were complete; what was
        // half written after them is never read.
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        log_print("Couldn't write the recording to '%v' as it grows: %v. It keeps what was written "
                  "before; the rest of the recording is kept in memory.\n",
                  j->path, os_last_error_text(scratch.arena));
        scratch_end(scratch);
        j->failed = true;
    }
    return ok;
}

void recording_journal_end(RecordingJournal *j, bool remove)
{
    if (j->file) {
        fclose(j->file);
        // The path lies in the journal's arena, so the file is deleted before the arena is
        // released.
        if (remove) {
            os_delete_file(j->path);
        }
    }
    if (j->arena.first) {
        arena_release(&j->arena);
    }
    *j = RecordingJournal{};
}

bool recording_journal_read(ByteReader *r, const RecordingHeader *h, Capture *c)
{
    // Every count is checked against the bytes that are there before it sizes
    // anything.
    if (h->string_bytes > (U64)r->left || (U64)h->string_count > h->string_bytes / 8) {
        r->at = r->at - RECORDING_HEADER_SIZE + 24; // the header's byte count
        return false;
    }
    // Each text takes at least its 8-byte length, so 80 bytes of chunks allow no more than 10
    // texts to be reserved.
    if (!string_set_reserve(&c->strings, &c->arena, h->string_count)) {
        return false;
    }
    // Ends where the header's count ends, which keeps an unfinished chunk behind it out of reach.
    ByteReader body = {r->at, (I64)h->string_bytes};
    U64 strings = 0;
    U64 events = 0;
    bool ok = true;
    while (ok && body.left > 0) {
        U64 string_count, string_bytes, event_count, event_bytes, launched_pid, launched_start;
        ok = reader_le(&body, 4, &string_count) && reader_le(&body, 8, &string_bytes) &&
             reader_le(&body, 8, &event_count) && reader_le(&body, 8, &event_bytes) &&
             reader_le(&body, 8, &launched_pid) && reader_le(&body, 8, &launched_start) &&
             string_count <= (U64)body.left / 8 && strings + string_count <= h->string_count;
        if (!ok) {
            break;
        }
        ByteReader lengths = {body.at, (I64)(8 * string_count)};
        body.at += lengths.left;
        body.left -= lengths.left;
        if (string_bytes > (U64)body.left) {
            ok = false;
            break;
        }
        const U8 *data = body.at;
        U64 used = 0;
        for (U64 i = 0; ok && i < string_count; i += 1) {
            U64 length = 0;
            reader_le(&lengths, 8, &length);
            // `used` never passes `string_bytes`, so the subtraction cannot wrap.
            ok = length <= string_bytes - used;
            if (ok) {
                S8 text = {data + used, (I64)length};
                used += length;
                // A text seen before would take an earlier index and shift
                // every id after it: duplicates are damage.
                ok = (U64)string_set_intern(&c->strings, &c->arena, text) == strings + i;
            }
        }
        if (!ok || used != string_bytes) {
            ok = false;
            break;
        }
        strings += string_count;
        body.at += string_bytes;
        body.left -= (I64)string_bytes;
        if (event_bytes > (U64)body.left || event_count > event_bytes / RECORDING_FILE_SIZE ||
            events + event_count > h->event_count) {
            ok = false;
            break;
        }
        // A file record is the smallest, at 22 bytes, so 100 event bytes can hold 4 events at
        // most; a higher count was refused above.
        ByteReader records = {body.at, (I64)event_bytes};
        for (U64 i = 0; ok && i < event_count; i += 1) {
            CaptureEvent e;
            // `strings` already includes this chunk's texts, so an event may refer to this chunk
            // or an earlier one, but not to a later one.
            ok = recording_read_event(c, &records, h->version, (U32)strings, &e);
            if (ok) {
                // Events go in as they are read. After damage further on, the capture still holds
                // the earlier ones, and the caller must go by the result.
                capture_ingest(c, &e);
            }
        }
        if (!ok || records.left != 0) {
            // Moves the position to where record reading stopped, so `r` ends up there and not at
            // the start of the events.
            body = records;
            ok = false;
            break;
        }
        events += event_count;
        body.at += event_bytes;
        body.left -= (I64)event_bytes;
        // A chunk without a launched process leaves the earlier value alone; otherwise the latest
        // chunk wins.
        if (launched_pid != 0) {
            c->launched_pid = launched_pid;
            c->launched_start = (I64)launched_start;
        }
    }
    // `left` is adjusted first because the distance is measured from the old `r->at`.
    r->left -= (I64)(body.at - r->at);
    r->at = body.at;
    if (!ok || strings != h->string_count || events != h->event_count) {
        return false;
    }
    c->cut_short = 1;
    return true;
}
