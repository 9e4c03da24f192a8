// The fields and records of recording files, shared by the whole-file
// writer and reader (save_open) and the journal written while recording.
// Little-endian, packed.
#pragma once

#include <stdio.h>
#include <string.h>

#include "model/save_open.h"

// ---- Little-endian fields -------------------------------------------------------------

inline void le_put(U8 *out, U64 value, I64 size)
{
    for (I64 i = 0; i < size; i += 1) {
        out[i] = (U8)(value >> (8 * i));
    }
}

inline U64 le_get(const U8 *in, I64 size)
{
    // Whole words on little-endian machines (all that the program runs on);
    // the byte loop stays for any other.
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        switch (size) {
        case 1: return in[0];
        case 2: { U16 v; memcpy(&v, in, 2); return v; }
        case 4: { U32 v; memcpy(&v, in, 4); return v; }
        case 8: { U64 v; memcpy(&v, in, 8); return v; }
        default: break;
        }
    }
    U64 value = 0;
    for (I64 i = 0; i < size; i += 1) {
        value |= (U64)in[i] << (8 * i);
    }
    return value;
}

// ---- Writing ----------------------------------------------------------------------------

// Collects small fields into big writes; the first failed write is remembered
// and later writes are skipped.
struct RecordingWriter {
    FILE *file;
    U8 *buffer;
    I64 capacity;
    I64 used;
    bool failed;
};

void writer_flush(RecordingWriter *w);

inline void writer_bytes(RecordingWriter *w, const void *bytes, I64 count)
{
    const U8 *at = (const U8 *)bytes;
    while (count > 0) {
        if (w->used == w->capacity) {
            writer_flush(w);
        }
        I64 take = w->capacity - w->used;
        if (take > count) {
            take = count;
        }
        memcpy(w->buffer + w->used, at, (size_t)take);
        w->used += take;
        at += take;
        count -= take;
    }
}

inline void writer_le(RecordingWriter *w, U64 value, I64 size)
{
    U8 bytes[8];
    le_put(bytes, value, size);
    writer_bytes(w, bytes, size);
}

inline void writer_u8(RecordingWriter *w, U8 value)
{
    writer_le(w, value, 1);
}

inline void writer_u16(RecordingWriter *w, U16 value)
{
    writer_le(w, value, 2);
}

inline void writer_u32(RecordingWriter *w, U32 value)
{
    writer_le(w, value, 4);
}

inline void writer_u64(RecordingWriter *w, U64 value)
{
    writer_le(w, value, 8);
}

inline void writer_i64(RecordingWriter *w, I64 value)
{
    writer_le(w, (U64)value, 8);
}

inline void writer_f64(RecordingWriter *w, F64 value)
{
    U64 bits;
    memcpy(&bits, &value, sizeof(bits));
    writer_le(w, bits, 8);
}

inline void writer_text(RecordingWriter *w, S8 text)
{
    writer_u32(w, (U32)text.count);
    writer_bytes(w, text.ptr, text.count);
}

// One event record.
void recording_write_event(RecordingWriter *w, const CaptureEvent *e);

// The header's flags for the capture (RECORDING_FLAG_*).
U32 recording_header_flags(const Capture *c);
// The 46-byte header with the capture's metadata and flags.
void recording_write_header(RecordingWriter *w, const Capture *c, U32 version, U64 event_count,
                            U32 string_count, U64 string_bytes);

// Writes a file into `path`'s place: `body` fills a writer over a temporary
// file beside the target, which then replaces it in one step (privately,
// mode 0600, when `private_file`; see os_file_replace_private). False, with
// the target as it was and no temporary file left, when any step fails.
typedef void RecordingBody(RecordingWriter *w, void *context);
bool recording_file_put(S8 path, bool private_file, RecordingBody *body, void *context);

// ---- Reading ----------------------------------------------------------------------------


// A cursor over the file's bytes; every take checks what is left first.
struct ByteReader {
    const U8 *at;
    I64 left;
};

inline bool reader_le(ByteReader *r, I64 size, U64 *out)
{
    if (r->left < size) {
        return false;
    }
    *out = le_get(r->at, size);
    r->at += size;
    r->left -= size;
    return true;
}

inline bool reader_u32(ByteReader *r, U32 *out)
{
    U64 value;
    if (!reader_le(r, 4, &value)) {
        return false;
    }
    *out = (U32)value;
    return true;
}

struct RecordingHeader {
    U32 version;
    U32 flags;
    U64 event_count;
    U32 string_count;
    U64 string_bytes;
    U16 build_tag[3];
    U8 platform;
    U8 machine;
    U16 os_major;
    U16 os_minor;
    U16 os_build;
};

// The header's fields; false when it is cut short or not one this program
// reads (magic, version, platform, machine).
bool recording_header_parse(ByteReader *r, RecordingHeader *h);

// Reads one record into `e`; false when it is cut short or refers to a text
// that the file does not have. Ids are 1-based (up to `strings` inclusive),
// argument and path indexes 0-based (below `strings`).
bool recording_read_event(Capture *c, ByteReader *r, U32 version, U32 strings, CaptureEvent *e);

// The chunks of a journal (model/recording_journal.h) after its header `h`,
// ingested into `c`; what follows the complete chunks (a chunk the recorder
// did not finish) is passed over. False at damage, with `r` where it is.
bool recording_journal_read(ByteReader *r, const RecordingHeader *h, Capture *c);
