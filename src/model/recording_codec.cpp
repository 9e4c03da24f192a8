/*
 * Turns the header and events of a capture into packed bytes and back, and puts finished files in
 * place. Writing and reading are mirror images, field by field, so a change to a record has to be
 * made in both switches. The writer keeps its first failure to itself until someone looks at
 * `failed`, while the reader stops at the first field that is cut short or out of range. The file
 * version decides which fields and event types a record may have.
 */
#include "model/recording_codec.h"

#include "os/os.h"

// Empties the buffer even when the write failed: writer_bytes relies on getting room back, or its
// loop would never end. The bytes go to the stdio stream only, so callers still have to flush or
// sync the file.
void writer_flush(RecordingWriter *w)
{
    if (w->used > 0 && !w->failed) {
        if (fwrite(w->buffer, 1, (size_t)w->used, w->file) != (size_t)w->used) {
            w->failed = true;
        }
    }
    w->used = 0;
}

void recording_write_event(RecordingWriter *w, const CaptureEvent *e)
{
    // Every record opens with these 17 bytes (1 + 8 + 8). A fork adds 8 and takes 25.
    writer_u8(w, e->type);
    writer_i64(w, e->time);
    writer_u64(w, e->pid);
    switch (e->type) {
    case CaptureEventType_Fork:
        writer_u64(w, e->fork.parent_pid);
        break;
    case CaptureEventType_Exit:
        writer_i64(w, e->exit.status);
        break;
    case CaptureEventType_Exec:
        writer_u32(w, e->exec.executable);
        writer_u32(w, e->exec.working_directory);
        writer_u32(w, e->exec.third);
        writer_u32(w, e->exec.argc);
        Assert(e->exec.argc == 0 || e->exec.args);
        for (U32 i = 0; i < e->exec.argc; i += 1) {
            writer_u32(w, e->exec.args[i]);
        }
        break;
    case CaptureEventType_File:
        writer_u32(w, e->file.path);
        // Bit 0 is read and bit 1 is write, so a file opened for both is stored as 3.
        writer_u8(w, (U8)((e->file.read ? 1 : 0) | (e->file.write ? 2 : 0)));
        break;
    case CaptureEventType_Spawn:
    // Both types share one layout, and only the type byte tells them apart when read.
    case CaptureEventType_Info:
        writer_u64(w, e->spawn.parent_pid);
        writer_u32(w, e->spawn.executable);
        writer_u32(w, e->spawn.command_line);
        writer_u32(w, e->spawn.working_directory);
        break;
    case CaptureEventType_Usage:
        writer_u64(w, e->usage.cpu_user_ns);
        writer_u64(w, e->usage.cpu_system_ns);
        writer_u64(w, e->usage.peak_memory);
        break;
    case CaptureEventType_Load:
        writer_u32(w, e->load.cpu_milli);
        writer_u32(w, e->load.cpu_count);
        writer_u64(w, e->load.memory_used);
        writer_u64(w, e->load.memory_total);
        break;
    case CaptureEventType_Stamp:
        writer_u32(w, e->stamp.path);
        writer_i64(w, e->stamp.mtime);
        break;
    default:
        InvalidPath();
    }
}

U32 recording_header_flags(const Capture *c)
{
    return (c->events_dropped ? RECORDING_FLAG_DROPPED : 0) | (c->holds_other_users ? RECORDING_FLAG_OTHER_USERS : 0);
}

void recording_write_header(RecordingWriter *w, const Capture *c, U32 version, U64 event_count,
                            U32 string_count, U64 string_bytes)
{
    // The order fixes the offsets: version at 4, flags at 8, event count at 12, string count at
    // 20, string bytes at 24. The journal reader points at offset 24 when it reports a bad byte
    // count.
    writer_bytes(w, RECORDING_MAGIC, 4);
    writer_u32(w, version);
    writer_u32(w, recording_header_flags(c));
    writer_u64(w, event_count);
    writer_u32(w, string_count);
    writer_u64(w, string_bytes);
    for (I32 i = 0; i < 3; i += 1) {
        writer_u16(w, c->build_tag[i]);
    }
    writer_u8(w, c->platform);
    writer_u8(w, c->machine);
    writer_u16(w, c->os_major);
    writer_u16(w, c->os_minor);
    writer_u16(w, c->os_build);
}

bool recording_header_parse(ByteReader *r, RecordingHeader *h)
{
    // This one check covers all the reads below, which is why their results are not looked at.
    if (r->left < RECORDING_HEADER_SIZE) {
        return false;
    }
    // The magic is judged only at the end, so a false result can still leave `h` filled and the
    // cursor past the header. Callers must go by the result.
    bool magic_ok = memcmp(r->at, RECORDING_MAGIC, 4) == 0;
    r->at += 4;
    r->left -= 4;
    U64 v;
    reader_le(r, 4, &v);
    h->version = (U32)v;
    reader_le(r, 4, &v);
    h->flags = (U32)v;
    reader_le(r, 8, &h->event_count);
    reader_le(r, 4, &v);
    h->string_count = (U32)v;
    reader_le(r, 8, &h->string_bytes);
    for (I32 i = 0; i < 3; i += 1) {
        reader_le(r, 2, &v);
        h->build_tag[i] = (U16)v;
    }
    reader_le(r, 1, &v);
    h->platform = (U8)v;
    reader_le(r, 1, &v);
    h->machine = (U8)v;
    reader_le(r, 2, &v);
    h->os_major = (U16)v;
    reader_le(r, 2, &v);
    h->os_minor = (U16)v;
    reader_le(r, 2, &v);
    h->os_build = (U16)v;
    return magic_ok && h->platform <= Platform_Other && h->machine < 5 &&
           h->version >= RECORDING_VERSION_MIN && h->version <= RECORDING_VERSION_MAX;
}

bool recording_read_event(Capture *c, ByteReader *r, U32 version, U32 strings,
                                 CaptureEvent *e)
{
    // Fields that an older version does not store stay 0, which for a text id means none.
    memset(e, 0, sizeof(*e));
    U64 type;
    U64 time;
    if (!reader_le(r, 1, &type) || !reader_le(r, 8, &time) || !reader_le(r, 8, &e->pid)) {
        return false;
    }
    // Both tests lean on the order of the enum: Stamp has to be the last type, and those from
    // Usage on are accepted only from the journal version onwards.
    if (type > CaptureEventType_Stamp ||
        (type >= CaptureEventType_Usage && version < RECORDING_VERSION_JOURNAL)) {
        return false;
    }
    e->type = (U8)type;
    e->time = (I64)time;
    switch (e->type) {
    case CaptureEventType_Fork: {
        U64 payload;
        if (!reader_le(r, 8, &payload)) {
            return false;
        }
        // Old files named the parent in the pid field and the child after it.
        if (version < 5) {
            // In a version 4 file, pid 10 with payload 11 means that 10 forked 11. From version 5
            // on the same fork is stored as pid 11 with payload 10.
            e->fork.parent_pid = e->pid;
            e->pid = payload;
        } else {
            e->fork.parent_pid = payload;
        }
        return true;
    }
    case CaptureEventType_Exit: {
        U64 status;
        if (!reader_le(r, 8, &status)) {
            return false;
        }
        e->exit.status = (I64)status;
        return true;
    }
    case CaptureEventType_Exec: {
        U32 argc;
        if (!reader_u32(r, &e->exec.executable) || !reader_u32(r, &e->exec.working_directory) ||
            !reader_u32(r, &e->exec.third) || !reader_u32(r, &argc)) {
            return false;
        }
        if (e->exec.executable > strings || e->exec.working_directory > strings ||
            e->exec.third > strings) {
            return false;
        }
        // The count is checked against the bytes left before anything is
        // allocated for it.
        if ((U64)argc > (U64)r->left / 4) {
            return false;
        }
        // The array belongs to the capture's arena and stays there even when a later argument
        // turns out to be bad.
        U32 *args = argc ? arena_push_array<U32>(&c->arena, argc) : nullptr;
        for (U32 i = 0; i < argc; i += 1) {
            // Cannot run short, since the count was checked at 4 bytes for each argument.
            reader_u32(r, &args[i]);
            // With 3 texts in the file, index 2 is the last one allowed here, while the ids above
            // may be 0 (none) to 3.
            if (args[i] >= strings) {
                return false;
            }
        }
        e->exec.args = args;
        e->exec.argc = argc;
        return true;
    }
    case CaptureEventType_File: {
        U64 access;
        if (!reader_u32(r, &e->file.path) || !reader_le(r, 1, &access)) {
            return false;
        }
        if (e->file.path >= strings) {
            return false;
        }
        // Only the two low bits are used; higher ones are ignored.
        e->file.read = (U8)(access & 1);
        e->file.write = (U8)((access >> 1) & 1);
        return true;
    }
    case CaptureEventType_Spawn:
    case CaptureEventType_Info: {
        if (e->type == CaptureEventType_Info && version < 8) {
            return false;
        }
        if (!reader_le(r, 8, &e->spawn.parent_pid) || !reader_u32(r, &e->spawn.executable) ||
            !reader_u32(r, &e->spawn.command_line)) {
            return false;
        }
        // Before version 7 the record ends at the command line. Reading on would take bytes of the
        // next record.
        if (version >= 7 && !reader_u32(r, &e->spawn.working_directory)) {
            return false;
        }
        return e->spawn.executable <= strings && e->spawn.command_line <= strings &&
               e->spawn.working_directory <= strings;
    }
    case CaptureEventType_Usage:
        return reader_le(r, 8, &e->usage.cpu_user_ns) && reader_le(r, 8, &e->usage.cpu_system_ns) &&
               reader_le(r, 8, &e->usage.peak_memory);
    case CaptureEventType_Load: {
        U64 memory_used;
        U64 memory_total;
        if (!reader_u32(r, &e->load.cpu_milli) || !reader_u32(r, &e->load.cpu_count) ||
            !reader_le(r, 8, &memory_used) || !reader_le(r, 8, &memory_total)) {
            return false;
        }
        e->load.memory_used = memory_used;
        e->load.memory_total = memory_total;
        // A load record belongs to no process, so a pid other than 0 counts as damage.
        return e->pid == 0;
    }
    case CaptureEventType_Stamp: {
        U64 mtime;
        if (!reader_u32(r, &e->stamp.path) || !reader_le(r, 8, &mtime)) {
            return false;
        }
        e->stamp.mtime = (I64)mtime;
        return e->stamp.path < strings;
    }
    default:
        InvalidPath();
    }
    return false;
}

bool recording_file_put(S8 path, bool private_file, RecordingBody *body, void *context)
{
    if (!path.ptr || path.count <= 0) {
        return false;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    TempFile temp = os_temp_file_create(scratch.arena, recording_temp_folder(path));
    bool put = false;
    if (temp.file) {
        RecordingWriter w = {};
        w.file = temp.file;
        w.capacity = 64 * 1024;
        w.buffer = arena_push_array<U8>(scratch.arena, w.capacity);
        // The body returns nothing: its write errors reach this function only through `w.failed`.
        // The buffer is scratch memory, so the body must not keep the writer.
        body(&w, context);
        writer_flush(&w);
        // Flushing here makes a full disk show up as an error of this save;
        // os_file_replace puts the bytes on disk before the rename.
        bool flushed = !w.failed && fflush(temp.file) == 0;
        // Has to be asked before fclose, after which the stream may no longer be used. The close
        // runs whatever failed before it, and its own error counts too.
        bool stream_error = ferror(temp.file) != 0;
        bool close_error = fclose(temp.file) != 0;
        put = flushed && !stream_error && !close_error &&
              (private_file ? os_file_replace_private(temp.path, path) : os_file_replace(temp.path, path));
        // Also reached when only the replacing failed, so the temporary file goes away in that
        // case as well.
        if (!put) {
            os_delete_file(temp.path);
        }
    }
    scratch_end(scratch);
    return put;
}
