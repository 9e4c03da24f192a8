/*
 * Turns a capture into one JSON document, with the process tree flattened depth first into an
 * array in which each process names its parent by array index. Text is gathered as a list of
 * pieces in an arena. capture_json_dump leaves that list to its caller, while capture_json_write
 * passes it to a sink in batches and rewinds the arena after each, so memory does not grow with
 * the recording. Rows and subtree sizes are written as the last capture_layout left them.
 */
#include "model/capture_json.h"

#include "model/process_name.h"
#include "model/timing_tables.h"

// ---- Strings ------------------------------------------------------------------------------

S8 json_string_literal(Arena *arena, S8 text)
{
    static const char hex[] = "0123456789abcdef";
    // Worst case: every byte becomes "\u00XX"; what is not used is given back.
    I64 capacity = 6 * (text.count > 0 ? text.count : 0) + 2;
    // The extra byte holds the closing zero. For a letter and a newline, capacity is 14 and 15
    // bytes are taken; the literal needs 5, so 9 go back at the end and 6 stay.
    U8 *out = arena_push_array<U8>(arena, capacity + 1);
    I64 n = 0;
    out[n++] = '"';
    I64 at = 0;
    while (at < text.count) {
        U8 byte = text.ptr[at];
        if (byte >= 0x80) {
            // Valid UTF-8 is copied unescaped, a whole sequence at a time.
            Utf8Decode d = utf8_decode(text.ptr + at, text.count - at);
            if (utf8_sequence_valid(d)) {
                memcpy(out + n, text.ptr + at, d.advance);
                n += d.advance;
                at += d.advance;
            } else {
                // A byte that starts no valid sequence becomes U+FFFD. Advancing by one byte lets
                // decoding pick up again at the next valid character.
                out[n++] = 0xEF;
                out[n++] = 0xBF;
                out[n++] = 0xBD;
                at += 1;
            }
            continue;
        }
        at += 1;
        U8 escape = 0;
        switch (byte) {
        case '"': escape = '"'; break;
        case '\\': escape = '\\'; break;
        case '\b': escape = 'b'; break;
        case '\f': escape = 'f'; break;
        case '\n': escape = 'n'; break;
        case '\r': escape = 'r'; break;
        case '\t': escape = 't'; break;
        default: break;
        }
        if (escape) {
            out[n++] = '\\';
            out[n++] = escape;
        } else if (byte < 0x20) {
            memcpy(out + n, "\\u00", 4);
            out[n + 4] = (U8)hex[byte >> 4];
            out[n + 5] = (U8)hex[byte & 15];
            n += 6;
        } else {
            out[n++] = byte;
        }
    }
    out[n++] = '"';
    out[n] = 0;
    // This gives back the tail of the newest allocation, so nothing else may be pushed to the
    // arena while the literal is being built.
    arena_pop(arena, capacity - n);
    return S8{out, n};
}

// ---- Document -----------------------------------------------------------------------------

struct JsonOut {
    // The nodes and the texts made for them live in `arena`, so when streaming, the list must be
    // emptied whenever the arena is rewound.
    S8List *list;
    Arena *arena;
    // Streaming: the pieces made so far go to `sink` once they pass
    // JSON_PIECE_BYTES, and the arena is rewound to `mark`.
    S8Sink sink;
    ArenaTemp mark;
    // Set when the sink refuses a piece, and never cleared.
    bool failed;
};

// A threshold, not a limit: the size is checked between processes and between samples, so a batch
// can be larger.
#define JSON_PIECE_BYTES ((I64)1 << 20)

// Without a sink this does nothing and the pieces pile up for the caller. With one, it empties the
// arena, so no pointer into the arena may be held across a call.
static void json_hand_over(JsonOut *o, bool last)
{
    if (!o->sink.write || (!last && o->list->total_size < JSON_PIECE_BYTES)) {
        return;
    }
    // After a failure nothing more is written, but the list and arena are still reset, so the rest
    // of the walk does not fill memory.
    for (S8Node *n = o->list->first; n && !o->failed; n = n->next) {
        o->failed = !o->sink.write(o->sink.context, n->string);
    }
    *o->list = S8List{};
    // The nodes just written lie in this memory, so the rewind has to follow both the loop and the
    // reset of the list.
    arena_temp_end(o->mark);
    o->mark = arena_temp_begin(o->arena);
}

// Links the text without copying its bytes: they must be a literal or live in the arena at least
// as long as the list. Empty texts get no node.
static void json_push(JsonOut *o, S8 s)
{
    if (s.count <= 0) {
        return;
    }
    S8Node *node = arena_push_array<S8Node>(o->arena, 1);
    node->string = s;
    node->next = nullptr;
    if (o->list->last) {
        o->list->last->next = node;
    } else {
        o->list->first = node;
    }
    o->list->last = node;
    o->list->total_size += s.count;
    o->list->node_count += 1;
}

static void json_string(JsonOut *o, S8 text)
{
    json_push(o, json_string_literal(o->arena, text));
}

static void json_files(JsonOut *o, const Capture *c, const FileRef *files)
{
    json_push(o, s8("["));
    for (const FileRef *f = files; f; f = f->next) {
        // File indexes are 0-based, unlike the ids given to capture_string.
        json_string(o, string_set_get(&c->strings, (I32)f->file));
        if (f->next) {
            json_push(o, s8(", "));
        }
    }
    json_push(o, s8("]"));
}

static void json_exec(JsonOut *o, Capture *c, ProcessExec *exec)
{
    s8_list_push_format(o->list, o->arena, "{\"time\": %lld, \"executable\": ", (long long)exec->time);
    // Id 0 comes out as an empty JSON string, not as null.
    json_string(o, capture_string(c, exec->executable));
    json_push(o, s8(", \"working_directory\": "));
    json_string(o, capture_string(c, exec->working_directory));
    json_push(o, s8(", \"argv\": ["));
    for (U32 i = 0; i < exec->argc; i += 1) {
        json_string(o, exec->argv[i]);
        if (i + 1 < exec->argc) {
            json_push(o, s8(", "));
        }
    }
    s8_list_push_format(o->list, o->arena, "], \"tool\": %u, \"label\": ", (unsigned)exec->tool);
    // The label may be computed and stored by this call, which is why the capture and the exec are
    // not const.
    json_string(o, process_exec_label(c, exec));
    json_push(o, s8("}"));
}

// `parent_index` is the parent's position in the output array, negative for a root. The pid would
// not do, since one recording can hold several processes with the same id.
static void json_process(JsonOut *o, Capture *c, Process *p, I64 parent_index)
{
    s8_list_push_format(o->list, o->arena, "{\"pid\": %llu, \"parent\": ", (unsigned long long)p->pid);
    if (parent_index >= 0) {
        s8_list_push_format(o->list, o->arena, "%lld", (long long)parent_index);
    } else {
        json_push(o, s8("null"));
    }
    s8_list_push_format(o->list, o->arena, ", \"start\": %lld, \"end\": ",
                        (long long)process_start_time(p));
    if (p->end_time != TIME_MIN) {
        s8_list_push_format(o->list, o->arena, "%lld", (long long)p->end_time);
    } else {
        json_push(o, s8("null"));
    }
    s8_list_push_format(o->list, o->arena,
                        ", \"exit_kind\": %u, \"exit_value\": %lld, \"flags\": %u, \"row\": %d, "
                        "\"subtree_rows\": %d, \"execs\": [",
                        (unsigned)p->exit_kind, (long long)p->exit_value, (unsigned)p->flags,
                        (int)p->row, (int)p->subtree_rows);
    // The first exec is part of the process itself, so the array has at least one entry.
    for (ProcessExec *exec = &p->first_exec; exec; exec = exec->next) {
        json_exec(o, c, exec);
        if (exec->next) {
            json_push(o, s8(", "));
        }
    }
    json_push(o, s8("], \"reads\": "));
    json_files(o, c, p->reads);
    if (c->file_stamps.value_count > 0) {
        // Beside the reads, in their order: each file's modification time
        // when the recording first saw it read (null: not reported).
        json_push(o, s8(", \"read_mtimes\": ["));
        for (const FileRef *f = p->reads; f; f = f->next) {
            // Every read gets an entry, so positions match those in "reads": two files with times
            // 5 and 0 give [5, null].
            I64 mtime = capture_file_mtime(c, f->file);
            S8 separator = f->next ? s8(", ") : S8{};
            if (mtime != 0) {
                s8_list_push_format(o->list, o->arena, "%lld%v", (long long)mtime, separator);
            } else {
                s8_list_push_format(o->list, o->arena, "null%v", separator);
            }
        }
        json_push(o, s8("]"));
    }
    json_push(o, s8(", \"writes\": "));
    json_files(o, c, p->writes);
    // The key is left out when nothing was recorded, so that missing usage cannot be taken for
    // zero.
    if (p->flags & ProcessFlag_HasUsage) {
        s8_list_push_format(o->list, o->arena,
                            ", \"usage\": {\"cpu_user_ns\": %llu, \"cpu_system_ns\": %llu, \"peak_memory\": %llu}",
                            (unsigned long long)p->cpu_user_ns, (unsigned long long)p->cpu_system_ns,
                            (unsigned long long)p->peak_memory);
    }
    json_push(o, s8("}"));
}

// The machine's samples: CPU busy in thousandths of a core since the sample
// before, cores, memory in use and in all, in bytes.
static void json_load(JsonOut *o, const Capture *c)
{
    I64 n = capture_load_count(c);
    if (n == 0) {
        return;
    }
    json_push(o, s8(", \"load\": ["));
    for (I64 i = 0; i < n; i += 1) {
        const LoadSample *s = capture_load_at(c, i);
        s8_list_push_format(o->list, o->arena,
                            "%s\n {\"time\": %lld, \"cpu_milli\": %u, \"cpu_count\": %u, \"memory_used\": %llu, "
                            "\"memory_total\": %llu}",
                            i ? "," : "", (long long)s->time, s->cpu_milli, s->cpu_count,
                            (unsigned long long)s->memory_used, (unsigned long long)s->memory_total);
        // A batch may end in the middle of the array, since the sink receives consecutive pieces
        // of one text.
        json_hand_over(o, false);
    }
    json_push(o, s8("\n]"));
}

static void capture_json_document(JsonOut *o, Capture *c)
{
    // json_hand_over empties the list in place, so this pointer stays good throughout.
    S8List *out = o->list;
    Arena *arena = o->arena;
    s8_list_push_format(out, arena,
                        "{\"platform\": %u, \"os\": [%u, %u, %u], \"events\": %llu, "
                        "\"dropped\": %u, \"row_count\": %u, \"processes\": [",
                        (unsigned)c->platform, (unsigned)c->os_major, (unsigned)c->os_minor,
                        (unsigned)c->os_build, (unsigned long long)c->event_count,
                        c->events_dropped ? 1u : 0u, (unsigned)c->row_count);

    // Depth first without recursion, since a recording can nest processes
    // arbitrarily deep; `parents` holds the output index of each ancestor.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    // This array must outlive the rewinds of the output arena, so it comes from a scratch arena.
    I64 *parents = arena_push_array<I64>(scratch.arena, (I64)c->process_count + 1);
    I64 depth = 0;
    I64 index = 0;
    Process *p = c->first_root;
    while (p) {
        json_push(o, index == 0 ? s8("\n") : s8(",\n"));
        // Example: root A has children B and C, and B has a child D. They are written as A 0, B 1,
        // D 2, C 3, with parents null, 0, 1 and 0.
        json_process(o, c, p, depth > 0 ? parents[depth - 1] : -1);
        json_hand_over(o, false);
        if (p->first_child) {
            Assert(depth < (I64)c->process_count);
            parents[depth++] = index;
            p = p->first_child;
        } else {
            // Climbs to the nearest ancestor with a next sibling, dropping one level of `parents`
            // per step. process_next_in_tree visits in the same order but does not tell how many
            // levels it climbed. After the last root, `p` is null and the loop ends.
            while (p && !p->next_sibling) {
                p = p->parent;
                depth -= 1;
            }
            if (p) {
                p = p->next_sibling;
            }
        }
        index += 1;
    }
    Assert(index == (I64)c->process_count);
    scratch_end(scratch);
    json_push(o, index ? s8("\n]") : s8("]"));
    json_load(o, c);
    // The compiler timing tables the recording keeps, by process.
    if (c->first_timing) {
        json_push(o, s8(", \"rustc_timing\": ["));
        for (const ProcessTiming *t = c->first_timing; t; t = t->next) {
            s8_list_push_format(out, arena, "%s\n {\"pid\": %llu, \"start\": %lld, \"tables\": ",
                                t == c->first_timing ? "" : ",", (unsigned long long)t->pid,
                                (long long)t->start_time);
            timing_tables_json(out, arena, &t->timing);
            json_push(o, s8("}"));
        }
        json_push(o, s8("\n]"));
    }
    // The build the terminal mode launched, as saved.
    if (c->launched_pid != 0) {
        s8_list_push_format(out, arena, ", \"launched\": {\"pid\": %llu, \"start\": %lld}",
                            (unsigned long long)c->launched_pid, (long long)c->launched_start);
    }
    json_push(o, s8("}\n"));
    // Sends what remains, however small; without a sink the list stays as it is.
    json_hand_over(o, true);
}

void capture_json_dump(S8List *out, Arena *arena, Capture *c)
{
    // An empty sink selects collecting. The pieces point into the caller's arena, which must
    // outlive the list.
    JsonOut o = {out, arena, S8Sink{}, {}, false};
    capture_json_document(&o, c);
}

bool capture_json_write(Capture *c, S8Sink sink)
{
    Arena arena = {};
    arena_setup(&arena);
    S8List out = {};
    // The mark is taken while the arena is still empty, so each rewind gives back everything the
    // document has pushed.
    JsonOut o = {&out, &arena, sink, arena_temp_begin(&arena), false};
    capture_json_document(&o, c);
    arena_release(&arena);
    // On false the sink may already have received the beginning of the document.
    return !o.failed;
}
