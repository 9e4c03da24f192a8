#include "model/save_open.h"

#include <stdio.h>
#include <string.h>

#include "model/build_summary.h"
#include "model/recording_codec.h"
#include "model/timing_tables.h"
#include "os/os.h"

// ---- One build alone --------------------------------------------------------------------

// What a save of one build keeps: the events of its processes (each known by
// its id while it lived, as ingestion knew it) and the texts they name,
// numbered anew in their old order. Other processes, and their texts, are
// not in the file at all.
struct SaveSpan {
    I64 start;
    I64 end;   // TIME_MAX while it runs
    U32 next;  // 1 + the index of another span of the same id, or 0
};

struct SaveSelection {
    HashMap first_span; // pid → 1 + index into spans
    SaveSpan *spans;
    U32 *text_ids;      // old 1-based id → new 1-based id (0: not kept); [0] unused
    // What the build's parent ran, written first as a process from before
    // the recording, so the build's first process still reads "fork of make"
    // though its parent is not in the file.
    CaptureEvent parent_info;
    bool has_parent_info;
    // A build whose parent started before the recording: that parent's own
    // record of what it ran (an info event) is kept instead.
    U64 info_pid;
    I64 top_start;
    I64 top_end; // TIME_MAX while the top still runs
    // Kept file reads (by their index in the log, ascending) that get a
    // stamp written before them: the first read of their file in the whole
    // recording was another process's, which had the stamp.
    U64 *stamp_before;
    U64 stamp_before_count;
    U64 stamp_before_capacity;
    U64 usage_events; // kept usage, load and stamp events
    U64 event_count;
    I32 text_count;
    U64 timing_count;
};

static bool save_selection_keeps(const SaveSelection *s, const CaptureEvent *e)
{
    if (e->type == CaptureEventType_Info) {
        // A process from before the recording: only the build's parent's.
        return s->info_pid != 0 && e->pid == s->info_pid && e->time <= s->top_start;
    }
    if (e->type == CaptureEventType_Load) {
        // The machine's load while the build ran.
        return e->time >= s->top_start && e->time <= s->top_end;
    }
    U64 pid = e->pid;
    const U32 *first = (const U32 *)hm_get((HashMap *)&s->first_span, &pid);
    for (U32 at = first ? *first : 0; at != 0; at = s->spans[at - 1].next) {
        const SaveSpan *span = &s->spans[at - 1];
        if (e->time >= span->start && e->time <= span->end) {
            return true;
        }
    }
    return false;
}

static void save_selection_mark(SaveSelection *s, U32 id)
{
    if (id != 0) {
        s->text_ids[id] = 1;
    }
}

static void save_selection_stamp_before(SaveSelection *s, Arena *arena, U64 index)
{
    if (s->stamp_before_count == s->stamp_before_capacity) {
        U64 capacity = s->stamp_before_capacity ? 2 * s->stamp_before_capacity : 16;
        U64 *grown = arena_push_array<U64>(arena, (I64)capacity);
        if (s->stamp_before_count) {
            memcpy(grown, s->stamp_before, s->stamp_before_count * sizeof(U64));
        }
        s->stamp_before = grown;
        s->stamp_before_capacity = capacity;
    }
    s->stamp_before[s->stamp_before_count++] = index;
}

static bool save_selection_keeps_timing(const SaveSelection *s, const ProcessTiming *t)
{
    CaptureEvent probe = {};
    probe.type = CaptureEventType_Exec;
    probe.pid = t->pid;
    probe.time = t->start_time;
    return save_selection_keeps(s, &probe);
}

// Selects the subtree of `top`: its spans, then the events and texts.
static void save_selection_make(SaveSelection *s, Arena *arena, Capture *c, Process *top, U64 event_count)
{
    *s = SaveSelection{};
    U64 count = 0;
    Process **all = build_subtree(arena, c, top, &count);
    hm_init(&s->first_span, hm_hash_u64, nullptr, 8, 4);
    s->spans = arena_push_array<SaveSpan>(arena, (I64)count + 1);
    for (U64 i = 0; i < count; i += 1) {
        Process *p = all[i];
        SaveSpan *span = &s->spans[i];
        span->start = process_start_time(p);
        span->end = p->end_time == TIME_MIN ? TIME_MAX : p->end_time;
        HashMapInsert slot = hm_insert(&s->first_span, &p->pid);
        span->next = slot.found ? *(U32 *)slot.value : 0;
        *(U32 *)slot.value = (U32)(i + 1);
    }
    I32 texts = string_set_count(&c->strings);
    s->text_ids = arena_push_zeroed<U32>(arena, (I64)texts + 1);
    s->top_start = process_start_time(top);
    s->top_end = top->end_time == TIME_MIN ? TIME_MAX : top->end_time;
    if (!top->parent) {
        // The fork that started the build names its parent.
        CaptureCursor find = capture_cursor_at(c, 0);
        CaptureEvent e;
        for (U64 i = 0; i < event_count && capture_cursor_next(c, &find, &e); i += 1) {
            if (e.type == CaptureEventType_Fork && e.pid == top->pid && e.time == s->top_start) {
                s->info_pid = e.fork.parent_pid;
                break;
            }
        }
    }
    if (top->parent && top->parent->last_exec) {
        const ProcessExec *ran = top->parent->last_exec;
        s->has_parent_info = true;
        s->parent_info.type = CaptureEventType_Info;
        s->parent_info.time = process_start_time(top);
        s->parent_info.pid = top->parent->pid;
        s->parent_info.spawn.executable = ran->executable;
        s->parent_info.spawn.working_directory = ran->working_directory;
        save_selection_mark(s, ran->executable);
        save_selection_mark(s, ran->working_directory);
        s->event_count += 1;
    }
    // Files whose stamp the selection writes (0-based path → nothing).
    HashMap stamped;
    hm_init(&stamped, hm_hash_u64, nullptr, 8, 0);
    CaptureCursor cursor = capture_cursor_at(c, 0);
    CaptureEvent e;
    for (U64 i = 0; i < event_count && capture_cursor_next(c, &cursor, &e); i += 1) {
        if (!save_selection_keeps(s, &e)) {
            continue;
        }
        s->event_count += 1;
        if (e.type >= CaptureEventType_Usage) {
            s->usage_events += 1;
        }
        if (e.type == CaptureEventType_Stamp || (e.type == CaptureEventType_File && e.file.read)) {
            U64 path = e.type == CaptureEventType_Stamp ? e.stamp.path : e.file.path;
            bool first = !hm_insert(&stamped, &path).found;
            if (first && e.type == CaptureEventType_File && capture_file_mtime(c, e.file.path) != 0) {
                save_selection_stamp_before(s, arena, i);
                s->event_count += 1;
                s->usage_events += 1;
            }
        }
        switch (e.type) {
        case CaptureEventType_Exec:
            save_selection_mark(s, e.exec.executable);
            save_selection_mark(s, e.exec.working_directory);
            save_selection_mark(s, e.exec.third);
            for (U32 a = 0; a < e.exec.argc; a += 1) {
                save_selection_mark(s, e.exec.args[a] + 1);
            }
            break;
        case CaptureEventType_File:
            save_selection_mark(s, e.file.path + 1);
            break;
        case CaptureEventType_Stamp:
            save_selection_mark(s, e.stamp.path + 1);
            break;
        case CaptureEventType_Spawn:
        case CaptureEventType_Info:
            save_selection_mark(s, e.spawn.executable);
            save_selection_mark(s, e.spawn.command_line);
            save_selection_mark(s, e.spawn.working_directory);
            break;
        default:
            break;
        }
    }
    hm_release(&stamped);
    for (I32 id = 1; id <= texts; id += 1) {
        if (s->text_ids[id] != 0) {
            s->text_count += 1;
            s->text_ids[id] = (U32)s->text_count;
        }
    }
    for (const ProcessTiming *t = c->first_timing; t; t = t->next) {
        s->timing_count += save_selection_keeps_timing(s, t) ? 1 : 0;
    }
}

// The event with its texts numbered as the selection numbers them.
static CaptureEvent save_selection_renumber(const SaveSelection *s, Arena *arena, const CaptureEvent *e)
{
    CaptureEvent out = *e;
    switch (e->type) {
    case CaptureEventType_Exec:
        out.exec.executable = s->text_ids[e->exec.executable];
        out.exec.working_directory = s->text_ids[e->exec.working_directory];
        out.exec.third = s->text_ids[e->exec.third];
        out.exec.args = e->exec.argc ? arena_push_array<U32>(arena, e->exec.argc) : nullptr;
        for (U32 a = 0; a < e->exec.argc; a += 1) {
            out.exec.args[a] = s->text_ids[e->exec.args[a] + 1] - 1;
        }
        break;
    case CaptureEventType_File:
        out.file.path = s->text_ids[e->file.path + 1] - 1;
        break;
    case CaptureEventType_Stamp:
        out.stamp.path = s->text_ids[e->stamp.path + 1] - 1;
        break;
    case CaptureEventType_Spawn:
    case CaptureEventType_Info:
        out.spawn.executable = s->text_ids[e->spawn.executable];
        out.spawn.command_line = s->text_ids[e->spawn.command_line];
        out.spawn.working_directory = s->text_ids[e->spawn.working_directory];
        break;
    default:
        break;
    }
    return out;
}

// The version 9 section: the timing tables of every process that has them
// (of the selection's, when there is one).
static void recording_write_timing(RecordingWriter *w, const Capture *c, const SaveSelection *sel)
{
    writer_u32(w, (U32)(sel ? sel->timing_count : c->timing_count));
    for (const ProcessTiming *t = c->first_timing; t; t = t->next) {
        if (sel && !save_selection_keeps_timing(sel, t)) {
            continue;
        }
        writer_u64(w, t->pid);
        writer_i64(w, t->start_time);
        writer_u8(w, t->timing.general_pass ? 1 : 0);
        writer_u64(w, t->timing.query_key_total);
        writer_u32(w, (U32)t->timing.section_count);
        for (I64 i = 0; i < t->timing.section_count; i += 1) {
            const TimingSection *s = &t->timing.sections[i];
            writer_text(w, s->name);
            writer_f64(w, s->seconds);
            writer_f64(w, s->percent);
            writer_u8(w, s->present ? 1 : 0);
        }
        writer_u32(w, (U32)t->timing.query_count);
        for (I64 i = 0; i < t->timing.query_count; i += 1) {
            const TimingQuery *q = &t->timing.queries[i];
            writer_text(w, q->name);
            writer_f64(w, q->seconds);
            writer_u64(w, q->count);
        }
    }
}

// Everything but the stream handling: header, texts, table and events.
static void recording_write_body(RecordingWriter *w, Arena *arena, Capture *c, U64 event_count,
                                 const SaveSelection *sel = nullptr)
{
    I32 all_strings = string_set_count(&c->strings);
    I32 string_count = sel ? sel->text_count : all_strings;
    U64 *table = arena_push_array<U64>(arena, 2 * (I64)string_count + 1);
    U64 string_bytes = 0;
    for (I32 i = 0, at = 0; i < all_strings; i += 1) {
        if (sel && sel->text_ids[i + 1] == 0) {
            continue;
        }
        S8 str = string_set_get(&c->strings, i);
        Assert(str.count >= 0);
        table[2 * at] = string_bytes;
        table[2 * at + 1] = (U64)str.count;
        string_bytes += (U64)str.count;
        at += 1;
    }

    // Version 11 only when the file holds such events: one build's save
    // without them is read by older programs.
    bool usage = sel ? sel->usage_events > 0 : c->usage_events != 0;
    bool version9 = c->timing_count > 0 || c->launched_pid != 0 || usage;
    recording_write_header(w, c,
                           usage ? RECORDING_VERSION_USAGE
                           : version9      ? RECORDING_VERSION_TIMING
                                           : RECORDING_VERSION,
                           sel ? sel->event_count : event_count, (U32)string_count, string_bytes);

    for (I32 i = 0; i < all_strings; i += 1) {
        if (!sel || sel->text_ids[i + 1] != 0) {
            S8 str = string_set_get(&c->strings, i);
            writer_bytes(w, str.ptr, str.count);
        }
    }
    for (I32 i = 0; i < string_count; i += 1) {
        writer_u64(w, table[2 * i]);
        writer_u64(w, table[2 * i + 1]);
    }

    if (sel && sel->has_parent_info) {
        ArenaTemp scratch = scratch_begin(&arena, 1);
        CaptureEvent info = save_selection_renumber(sel, scratch.arena, &sel->parent_info);
        recording_write_event(w, &info);
        scratch_end(scratch);
    }
    CaptureCursor cursor = capture_cursor_at(c, 0);
    CaptureEvent event;
    U64 next_stamp = 0;
    for (U64 written = 0; written < event_count; written += 1) {
        bool more = capture_cursor_next(c, &cursor, &event);
        Assert(more);
        if (!sel) {
            recording_write_event(w, &event);
        } else if (save_selection_keeps(sel, &event)) {
            if (next_stamp < sel->stamp_before_count && sel->stamp_before[next_stamp] == written) {
                // The stamp the read would have had, had the build run alone.
                CaptureEvent stamp = {};
                stamp.type = CaptureEventType_Stamp;
                stamp.pid = event.pid;
                stamp.time = event.time;
                stamp.stamp.path = sel->text_ids[event.file.path + 1] - 1;
                stamp.stamp.mtime = capture_file_mtime(c, event.file.path);
                recording_write_event(w, &stamp);
                next_stamp += 1;
            }
            ArenaTemp scratch = scratch_begin(&arena, 1);
            CaptureEvent renumbered = save_selection_renumber(sel, scratch.arena, &event);
            recording_write_event(w, &renumbered);
            scratch_end(scratch);
        }
    }
    if (version9) {
        recording_write_timing(w, c, sel);
    }
    if (c->launched_pid != 0) {
        Process *launched = capture_launched_process(c);
        writer_u64(w, c->launched_pid);
        writer_i64(w, launched ? process_start_time(launched) : TIME_MIN);
    }
}

S8 recording_temp_folder(S8 path)
{
    I64 last_separator = -1;
    for (I64 i = 0; i < path.count; i += 1) {
        if (path.ptr[i] == '/' || path.ptr[i] == '\\') {
            last_separator = i;
        }
    }
    if (last_separator >= 0) {
        return S8{path.ptr, last_separator + 1};
    }
    if (path.count >= 2 && path.ptr[1] == ':') {
        return S8{path.ptr, 2};
    }
    return s8(".");
}

struct SelectedBody {
    Arena *arena;
    Capture *capture;
    U64 event_count;
    const SaveSelection *selection; // null: everything
};

static void recording_write_selected_body(RecordingWriter *w, void *context)
{
    SelectedBody *b = (SelectedBody *)context;
    recording_write_body(w, b->arena, b->capture, b->event_count, b->selection);
}

static I32 recording_write_selected(S8 path, Capture *capture, Process *top)
{
    if (!capture || !path.ptr || path.count <= 0) {
        return 1;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    U64 event_count = capture->event_count;
    I32 result = 1;
    SaveSelection selection = {};
    if (top) {
        save_selection_make(&selection, scratch.arena, capture, top, event_count);
    }
    SelectedBody body = {scratch.arena, capture, event_count, top ? &selection : nullptr};
    if (recording_file_put(path, capture->holds_other_users, recording_write_selected_body, &body)) {
        // Saved as the caller chose to keep it, all or one build.
        capture->saved_event_count = event_count;
        result = 0;
    }
    if (top) {
        hm_release(&selection.first_span);
    }
    scratch_end(scratch);
    return result;
}

I32 recording_write(S8 path, Capture *capture)
{
    return recording_write_selected(path, capture, nullptr);
}

I32 recording_write_build(S8 path, Capture *capture, Process *top)
{
    if (!top) {
        return 1;
    }
    return recording_write_selected(path, capture, top);
}


// A mapped file's pages behind the reader are given back as it goes, so a
// large file's texts are not held twice (in the mapping and in the capture).
#define RECORDING_RELEASE_STEP ((I64)64 << 20)
struct MapRelease {
    OsMappedFile *map; // null when the bytes are not mapped
    I64 done;          // bytes from the start given back
};

static void map_release_behind(MapRelease *m, const U8 *at)
{
    if (!m || !m->map) {
        return;
    }
    I64 offset = at - m->map->bytes.ptr;
    if (offset - m->done >= RECORDING_RELEASE_STEP) {
        os_map_release(m->map, m->done, offset - m->done);
        m->done = offset;
    }
}

// Interns the texts in table order; a text seen before would take an earlier
// index and shift every id after it, so duplicates fail the file.
static bool recording_read_strings(Capture *c, const U8 *data, U64 data_size, ByteReader *table,
                                   U32 count, MapRelease *release)
{
    for (U32 i = 0; i < count; i += 1) {
        U64 offset;
        U64 length;
        if (!reader_le(table, 8, &offset) || !reader_le(table, 8, &length)) {
            return false;
        }
        if (offset > data_size || length > data_size - offset) {
            return false;
        }
        S8 text = {data + offset, (I64)length};
        I32 index = string_set_intern(&c->strings, &c->arena, text);
        if ((U64)index != i) {
            return false;
        }
        // The texts lie in table order: what is before this one is copied.
        map_release_behind(release, text.ptr);
    }
    return true;
}

static bool reader_f64(ByteReader *r, F64 *out)
{
    U64 bits;
    if (!reader_le(r, 8, &bits)) {
        return false;
    }
    memcpy(out, &bits, sizeof(*out));
    // Times and shares are never negative; a NaN or an infinity is damage.
    return *out >= 0 && *out <= 1e300;
}

// A name: its length, then its bytes (valid while the file's bytes are).
static bool reader_text(ByteReader *r, S8 *out)
{
    U32 length;
    if (!reader_u32(r, &length) || (I64)length > r->left) {
        return false;
    }
    *out = S8{r->at, (I64)length};
    r->at += length;
    r->left -= length;
    return true;
}

// One process's tables into `t`; the rows go to `arena`, their names point
// into the file's bytes.
static bool recording_read_timing_entry(ByteReader *r, Arena *arena, RustcTiming *t, U64 *pid,
                                        I64 *start_time)
{
    U64 start;
    U64 general_pass;
    U32 section_count;
    if (!reader_le(r, 8, pid) || !reader_le(r, 8, &start) || !reader_le(r, 1, &general_pass) ||
        !reader_le(r, 8, &t->query_key_total) || !reader_u32(r, &section_count)) {
        return false;
    }
    *start_time = (I64)start;
    t->general_pass = general_pass != 0;
    if ((U64)section_count > (U64)r->left / RECORDING_TIMING_SECTION_MIN_SIZE) {
        return false;
    }
    t->section_count = section_count;
    t->sections = arena_push_zeroed<TimingSection>(arena, section_count + 1);
    for (U32 i = 0; i < section_count; i += 1) {
        TimingSection *s = &t->sections[i];
        U64 present;
        if (!reader_text(r, &s->name) || !reader_f64(r, &s->seconds) ||
            !reader_f64(r, &s->percent) || !reader_le(r, 1, &present)) {
            return false;
        }
        s->present = present != 0;
    }
    U32 query_count;
    if (!reader_u32(r, &query_count) ||
        (U64)query_count > (U64)r->left / RECORDING_TIMING_QUERY_MIN_SIZE) {
        return false;
    }
    t->query_count = query_count;
    t->queries = arena_push_zeroed<TimingQuery>(arena, query_count + 1);
    for (U32 i = 0; i < query_count; i += 1) {
        TimingQuery *q = &t->queries[i];
        if (!reader_text(r, &q->name) || !reader_f64(r, &q->seconds) ||
            !reader_le(r, 8, &q->count)) {
            return false;
        }
    }
    return true;
}

// The version 9 section after the events: the tables are kept in the capture.
static bool recording_read_timing(ByteReader *r, Capture *c)
{
    U32 count;
    if (!reader_u32(r, &count) || (U64)count > (U64)r->left / RECORDING_TIMING_ENTRY_MIN_SIZE) {
        return false;
    }
    bool ok = true;
    for (U32 i = 0; ok && i < count; i += 1) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        RustcTiming t = {};
        U64 pid = 0;
        I64 start_time = 0;
        ok = recording_read_timing_entry(r, scratch.arena, &t, &pid, &start_time);
        if (ok) {
            timing_tables_add(c, pid, start_time, &t);
        }
        scratch_end(scratch);
    }
    return ok;
}

// Why the bytes are no recording this program reads, for the failure's
// message; `at` is where the reader stood.
static S8 recording_fault(Arena *arena, S8 bytes, const RecordingHeader *h, const U8 *at)
{
    if (bytes.count < 4 || memcmp(bytes.ptr, RECORDING_MAGIC, 4) != 0) {
        return s8_format(arena, "it is not a recording");
    }
    if (bytes.count >= 8 && h->version > RECORDING_VERSION_MAX) {
        return s8_format(arena, "a newer version of the program wrote it (format %u; this one reads formats "
                                "%d to %d)",
                         h->version, RECORDING_VERSION_MIN, RECORDING_VERSION_MAX);
    }
    if (bytes.count >= 8 && h->version < RECORDING_VERSION_MIN) {
        return s8_format(arena, "its format %u is too old to read", h->version);
    }
    return s8_format(arena, "it is damaged at byte %lld of %lld", (long long)(at - bytes.ptr),
                     (long long)bytes.count);
}

// A whole file's texts, events and the sections after them, after its header
// `h`, into `c`; false at damage, with `r` where it is.
static bool recording_read_whole(ByteReader *r, const RecordingHeader *h, Capture *c, MapRelease *release)
{
    // Every count is checked against the bytes that are there before it sizes
    // anything, so a lying header cannot ask for more memory than the file has.
    const U8 *header = r->at - RECORDING_HEADER_SIZE;
    if (h->string_bytes > (U64)r->left) {
        r->at = header + 24; // the text bytes
        return false;
    }
    const U8 *string_data = r->at;
    r->at += h->string_bytes;
    r->left -= (I64)h->string_bytes;
    if ((U64)h->string_count > (U64)r->left / RECORDING_TABLE_ENTRY_SIZE) {
        r->at = header + 20; // the text count
        return false;
    }
    // The file pair sets are not sized for every text: they hold the pairs
    // of running processes only (an exit removes them), and a table sized
    // for all paths would be touched at random all over, costing a cache
    // miss per file event.
    bool ok = string_set_reserve(&c->strings, &c->arena, h->string_count) &&
              recording_read_strings(c, string_data, h->string_bytes, r, h->string_count, release);
    for (U64 i = 0; ok && i < h->event_count; i += 1) {
        map_release_behind(release, r->at);
        CaptureEvent event;
        ok = recording_read_event(c, r, h->version, h->string_count, &event);
        if (ok) {
            capture_ingest(c, &event);
        }
    }
    if (ok && h->version >= RECORDING_VERSION_TIMING) {
        ok = recording_read_timing(r, c);
        // The launched build follows, or the file ends; a piece of it is damage.
        U64 pid = 0;
        U64 start = 0;
        if (ok && r->left > 0) {
            ok = reader_le(r, 8, &pid) && reader_le(r, 8, &start) && pid != 0;
            c->launched_pid = pid;
            c->launched_start = (I64)start;
        }
    }
    return ok;
}

static I32 recording_read_from(S8 bytes, MapRelease *release, Capture *capture, Arena *arena, S8 *problem, U32 flags)
{
    Assert(capture);
    memset(capture, 0, sizeof(*capture));
    if (!bytes.ptr || bytes.count <= 0) {
        if (problem && arena) {
            *problem = s8_format(arena, "the file is empty");
        }
        return 1;
    }
    ByteReader r = {bytes.ptr, bytes.count};
    RecordingHeader h = {};
    if (!recording_header_parse(&r, &h)) {
        if (problem && arena) {
            // A short file is damaged where it ends; a bad field where it is.
            *problem = recording_fault(arena, bytes, &h, bytes.count < RECORDING_HEADER_SIZE ? bytes.ptr + bytes.count
                                                                                              : bytes.ptr + 36);
        }
        return 1;
    }

    capture_init(capture);
    capture->os_major = h.os_major;
    capture->os_minor = h.os_minor;
    capture->os_build = h.os_build;
    capture->platform = h.platform;
    memcpy(capture->build_tag, h.build_tag, sizeof(h.build_tag));
    capture->machine = h.machine;
    capture->events_dropped = (U8)(h.flags & RECORDING_FLAG_DROPPED);
    capture->holds_other_users = (h.flags & RECORDING_FLAG_OTHER_USERS) ? 1 : 0;

    bool ok = h.version == RECORDING_VERSION_JOURNAL ? recording_journal_read(&r, &h, capture)
                                                     : recording_read_whole(&r, &h, capture, release);
    if (!ok) {
        if (problem && arena) {
            *problem = recording_fault(arena, bytes, &h, r.at);
        }
        capture_release(capture);
        return 1;
    }
    if (!(flags & RecordingRead_NoLayout)) {
        capture_layout(capture);
    }
    capture->saved_event_count = capture->event_count;
    return 0;
}

I32 recording_read_bytes(S8 bytes, Capture *capture, Arena *arena, S8 *problem, U32 flags)
{
    return recording_read_from(bytes, nullptr, capture, arena, problem, flags);
}

I32 recording_read(S8 path, Capture *capture, Arena *arena, S8 *problem, U32 flags)
{
    Assert(capture && path.ptr && path.count > 0);
    memset(capture, 0, sizeof(*capture));
    // Mapped, not read: a file of any size, its bytes never held twice (the
    // texts are copied into the capture as they are interned).
    OsMappedFile file = {};
    I32 result = 1;
    if (os_map_file(path, &file) && file.bytes.count > 0) {
        MapRelease release = {&file, 0};
        result = recording_read_from(file.bytes, &release, capture, arena, problem, flags);
    } else if (problem && arena) {
        // Nothing was read: the file itself says why.
        S8 reason = os_last_error_text(arena);
        I64 size = os_file_size(path);
        if (size == OS_FILE_SIZE_UNKNOWN) {
            *problem = os_last_error_text(arena);
        } else if (size == OS_FILE_SIZE_NOT_A_FILE) {
            *problem = s8_format(arena, "it is not a regular file");
        } else if (size == 0) {
            *problem = s8_format(arena, "the file is empty");
        } else {
            *problem = reason;
        }
    }
    os_unmap_file(&file);
    return result;
}
