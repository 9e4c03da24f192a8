// The timing analysis of one rustc self-profile: the thread pass over the raw
// events, then the fast pass (events in end order on every thread, strings
// resolved once per distinct id) or the general pass (every event decoded).
#include "compiler_timing/rustc_timing_internal.h"

#include "os/os.h"

// Largest events stream body whose event indices fit in 32 bits.
#define TIMING_MAX_EVENT_BYTES 0x1FFFFFFFE0ll

// ---- Thread pass ------------------------------------------------------------------------

struct ThreadState {
    U64 first_start; // of the non-empty intervals
    U64 last_end;
    U64 order_end; // end of the latest interval, empty ones included
    U64 covered;   // length of the union of the intervals so far
    I64 top;       // newest node of the stack of earlier top-level intervals
    B8 any;
};

struct CoverNode {
    U64 start;
    U64 end;
    I64 below;
};

// 0, or 1 for an interval that ends before it starts. Sets the span and the
// covered time, and whether each thread's intervals come in end order.
static I32 timing_thread_pass(TimingWork *w, S8 events, bool *in_order)
{
    ArenaTemp temp = arena_temp_begin(w->arena);
    HashMap threads; // thread id -> index into states
    hm_init(&threads, hm_hash_u32, nullptr, 4, 4);
    SegArray states = {};
    // The interval stacks of all threads share one array, grown by doubling.
    CoverNode *nodes = arena_push_array<CoverNode>(w->arena, 64);
    I64 node_count = 0;
    I64 node_capacity = 64;
    I64 free_node = -1;
    I64 count = (events.count - 8) / MM_RAW_EVENT_SIZE;
    ThreadState *last = nullptr;
    U32 last_thread = 0;
    I32 result = 0;
    *in_order = true;
    for (I64 i = 0; i < count; i += 1) {
        MMRawEvent e = mm_raw_event_at(events, i);
        U64 end = mm_payload2(&e);
        if (end >= MM_INTEGER_MARKER) {
            continue; // instants and integers take no time
        }
        U64 start = mm_payload1(&e);
        if (end < start) {
            result = 1;
            break;
        }
        ThreadState *t = last;
        if (!t || e.thread != last_thread) {
            HashMapInsert ins = hm_insert(&threads, &e.thread);
            I32 index;
            if (ins.found) {
                memcpy(&index, ins.value, 4);
            } else {
                index = (I32)sa_count(&states);
                memcpy(ins.value, &index, 4);
                ThreadState fresh = {};
                fresh.top = -1;
                sa_push_value(&states, w->arena, fresh);
            }
            t = sa_at<ThreadState>(&states, (U64)index);
            last = t;
            last_thread = e.thread;
        }
        if (end < t->order_end) {
            *in_order = false;
            break;
        }
        t->order_end = end;
        if (end == start) {
            continue;
        }
        if (!t->any || start < t->first_start) {
            t->first_start = start;
        }
        t->any = true;
        t->last_end = end;
        // Earlier intervals reaching into this one merge with it.
        while (t->top >= 0) {
            CoverNode *top = &nodes[t->top];
            if (top->end < start) {
                break;
            }
            t->covered -= top->end - top->start;
            start = top->start < start ? top->start : start;
            I64 below = top->below;
            top->below = free_node;
            free_node = t->top;
            t->top = below;
        }
        CoverNode node = {start, end, t->top};
        if (free_node >= 0) {
            I64 reused = free_node;
            free_node = nodes[reused].below;
            nodes[reused] = node;
            t->top = reused;
        } else {
            if (node_count == node_capacity) {
                CoverNode *grown = arena_push_array<CoverNode>(w->arena, 2 * (I64)node_capacity);
                memcpy(grown, nodes, sizeof(CoverNode) * (size_t)node_count);
                nodes = grown;
                node_capacity *= 2;
            }
            t->top = node_count;
            nodes[node_count++] = node;
        }
        t->covered += end - start;
    }
    w->span = 0;
    w->covered = 0;
    for (I64 k = 0; k < sa_count(&states); k += 1) {
        ThreadState *t = sa_at<ThreadState>(&states, (U64)k);
        if (t->any) {
            w->span += t->last_end - t->first_start;
            w->covered += t->covered;
        }
    }
    hm_release(&threads);
    arena_temp_end(temp);
    return result;
}

// ---- Fast pass ----------------------------------------------------------------------------

enum KindClass : U8 {
    KindClass_Other = 0,
    KindClass_Activity = 1,
    KindClass_Query = 2,
};

struct LabelInfo {
    I32 section; // -1: the label holds a separator; decode the event instead
    I32 length;
};

struct ArgInfo {
    I32 key;
    I32 length;
};

struct QueryInfo {
    I32 section;
    I32 key;
};

// A small direct-mapped cache in front of the label maps: a profile has a
// few hundred labels, met at every event.
#define LABEL_FRONT_SLOTS 512

struct LabelFront {
    U64 id;
    LabelInfo info;
    B8 used;
};

struct FastPass {
    LabelFront front[2][LABEL_FRONT_SLOTS]; // activities, queries
    TimingWork *w;
    MMStringTable table;
    Arena *strings;
    HashMap kinds;     // kind id -> KindClass
    HashMap labels;    // query label id -> LabelInfo
    HashMap activity_labels; // "GenericActivity" label id -> LabelInfo
    HashMap arg_keys;  // query argument string id -> ArgInfo
    HashMap activity;  // "GenericActivity" event id -> section
    HashMap query_ids; // event id of a query in any other form -> QueryInfo
};

static U64 fast_read_u64(const U8 *p)
{
    U64 v;
    memcpy(&v, p, 8);
    return v;
}

static bool fast_kind(FastPass *f, U64 id, U8 *kind)
{
    if (U8 *cached = (U8 *)hm_get_u64(&f->kinds, id)) {
        *kind = *cached;
        return true;
    }
    S8 text;
    if (!mm_resolve_string(f->strings, &f->table, id, &text, 0)) {
        return false;
    }
    *kind = s8_equal(text, s8("GenericActivity")) ? KindClass_Activity
            : s8_equal(text, s8("Query"))         ? KindClass_Query
                                                  : KindClass_Other;
    hm_put(&f->kinds, id, *kind);
    return true;
}

// The text of a string the caller resolves only once (its result is cached
// by id above): a single run is taken in place without entering the string
// cache, at the same scan cost; anything else is resolved the usual way.
static bool fast_resolve_once(FastPass *f, U64 id, S8 *out)
{
    U64 address;
    S8 data = f->table.data;
    if (id >= MM_FIRST_REGULAR_ID && mm_string_address(&f->table, id, &address) && address >= 8 &&
        address < (U64)data.count) {
        I64 limit = data.count - (I64)address;
        limit = (U64)limit < f->table.scan_budget ? limit : (I64)f->table.scan_budget;
        limit = limit < MM_MAX_STRING_BYTES + 1 ? limit : MM_MAX_STRING_BYTES + 1;
        const U8 *start = data.ptr + address;
        for (I64 i = 0; i < limit; i += 1) {
            if (start[i] >= MM_TAG_REFERENCE) {
                if (start[i] == MM_TAG_TERMINATOR) {
                    f->table.scan_budget -= (U64)(i + 1);
                    *out = S8{start, i};
                    return true;
                }
                break;
            }
        }
    }
    return mm_resolve_string(f->strings, &f->table, id, out, 1);
}

// The usual event id of a query or of an activity with an argument:
// reference to the label, 0x1E, reference to the argument, terminator. The
// section comes from the label (cached per label id), a query's key from the
// argument (cached per argument id). 0 handled, 1 failure, 2 not in that form.
static I32 fast_usual_form(FastPass *f, U8 kind, U64 event_id, I32 *section, I32 *key)
{
    U64 address;
    S8 data = f->table.data;
    if (!mm_string_address(&f->table, event_id, &address) || address < 8 || data.count < 20 ||
        address > (U64)data.count - 20) {
        return 2;
    }
    const U8 *p = data.ptr + address;
    if (p[0] != MM_TAG_REFERENCE || p[9] != MM_ARG_SEPARATOR || p[10] != MM_TAG_REFERENCE ||
        p[19] != MM_TAG_TERMINATOR) {
        return 2;
    }
    bool query = kind == KindClass_Query;
    U64 label_id = fast_read_u64(p + 1);
    HashMap *labels = query ? &f->labels : &f->activity_labels;
    LabelInfo label;
    LabelFront *front = &f->front[query][label_id & (LABEL_FRONT_SLOTS - 1)];
    if (front->used && front->id == label_id) {
        label = front->info;
    } else if (LabelInfo *cached = (LabelInfo *)hm_get_u64(labels, label_id)) {
        label = *cached;
    } else {
        S8 text;
        if (!mm_resolve_string(f->strings, &f->table, label_id, &text, 1) || text.count == 0) {
            return 1;
        }
        bool separated = s8_split_first(text, MM_ARG_SEPARATOR).found;
        label.section = separated ? -1 : timing_section_for_label(query, text);
        label.length = (I32)text.count;
        hm_put(labels, label_id, label);
    }
    *front = LabelFront{label_id, label, true};
    if (label.section < 0) {
        return 2;
    }
    *section = label.section;
    *key = -1;
    if (!query) {
        return 0;
    }
    U64 arg_id = fast_read_u64(p + 11);
    ArgInfo arg;
    if (ArgInfo *cached = (ArgInfo *)hm_get_u64(&f->arg_keys, arg_id)) {
        arg = *cached;
    } else {
        S8 text;
        if (!fast_resolve_once(f, arg_id, &text)) {
            return 1;
        }
        ArenaTemp temp = arena_temp_begin(f->strings);
        ProfileEvent event = {};
        mm_split_args(f->strings, text, &event);
        arg.key = query_key_text(f->strings, &f->w->keys, &event);
        arg.length = (I32)text.count;
        arena_temp_end(temp);
        hm_put(&f->arg_keys, arg_id, arg);
    }
    if ((I64)label.length + 1 + arg.length > MM_MAX_STRING_BYTES || f->table.scan_budget < 4) {
        return 1;
    }
    f->table.scan_budget -= 4;
    *key = arg.key;
    return 0;
}

// Any other event: its event id text resolved and decoded. False on failure.
static bool fast_event_decoded(FastPass *f, U8 kind, const MMRawEvent *raw, I32 *section, I32 *key)
{
    *key = -1;
    if (kind == KindClass_Activity) {
        if (I32 *cached = (I32 *)hm_get_u64(&f->activity, raw->id)) {
            *section = *cached;
            return true;
        }
    } else if (kind == KindClass_Query) {
        if (QueryInfo *cached = (QueryInfo *)hm_get_u64(&f->query_ids, raw->id)) {
            *section = cached->section;
            *key = cached->key;
            return true;
        }
    }
    S8 text;
    if (!mm_resolve_string(f->strings, &f->table, raw->id, &text, 0)) {
        return false;
    }
    S8 label = s8_split_first(text, MM_ARG_SEPARATOR).head;
    if (label.count == 0) {
        return false;
    }
    *section = RUSTC_SECTION_OTHER;
    if (kind == KindClass_Activity) {
        *section = timing_section_for_label(false, label);
        hm_put(&f->activity, raw->id, *section);
    } else if (kind == KindClass_Query) {
        ArenaTemp temp = arena_temp_begin(f->strings);
        ProfileEvent event;
        bool ok = mm_decode_event(f->strings, s8("Query"), text, raw, &event);
        if (ok) {
            *section = timing_section_for_label(true, event.label);
            *key = query_key_text(f->strings, &f->w->keys, &event);
        }
        arena_temp_end(temp);
        if (!ok) {
            return false;
        }
        hm_put(&f->query_ids, raw->id, QueryInfo{*section, *key});
    }
    return true;
}

// ---- Prefetching -------------------------------------------------------------------------
// Most of the fast pass waits on three loads per query event: the virtual
// id's address, the event id string at that address, and the argument's
// cache slot, each at a random place in memory. They are asked for some
// events ahead, in three stages, so they overlap instead of queueing.

#define FAST_AHEAD 8

static void fast_prefetch_slot(const HashMap *map, U64 key)
{
    if (map->capacity > 0) {
        U32 slot = (U32)hm_mix(hm_mix(key)) & (map->capacity - 1);
        __builtin_prefetch(map->ctrl + slot);
        __builtin_prefetch(map->keys + (size_t)slot * 8);
        __builtin_prefetch(map->values + (size_t)slot * map->value_size);
    }
}

static void fast_prefetch(FastPass *f, S8 events, I64 i, I64 count)
{
    const MMStringTable *t = &f->table;
    if (!t->use_direct) {
        return;
    }
    if (i + 3 * FAST_AHEAD < count) {
        U64 id = mm_raw_event_at(events, i + 3 * FAST_AHEAD).id;
        if (id < t->direct_count) {
            __builtin_prefetch(t->direct + id);
        }
    }
    if (i + 2 * FAST_AHEAD < count) {
        U64 id = mm_raw_event_at(events, i + 2 * FAST_AHEAD).id;
        if (id < t->direct_count && t->direct[id] + 20 <= (U64)t->data.count) {
            __builtin_prefetch(t->data.ptr + t->direct[id]);
            __builtin_prefetch(t->data.ptr + t->direct[id] + 19);
        }
    }
    if (i + FAST_AHEAD < count) {
        U64 id = mm_raw_event_at(events, i + FAST_AHEAD).id;
        if (id < t->direct_count && t->direct[id] + 20 <= (U64)t->data.count) {
            const U8 *p = t->data.ptr + t->direct[id];
            if (p[0] == MM_TAG_REFERENCE && p[10] == MM_TAG_REFERENCE) {
                fast_prefetch_slot(&f->arg_keys, fast_read_u64(p + 11));
            }
        }
    }
}

static void fast_map_init(HashMap *map, U32 value_size, U64 hint)
{
    hm_init(map, hm_hash_u64, nullptr, 8, value_size);
    if (hint > 0) {
        _hash_map_prepare_for_additions(map, (U32)hint);
    }
}

static I32 timing_fast_pass(TimingWork *w, const MMStreams *streams, Arena *strings)
{
    FastPass f = {};
    f.w = w;
    f.strings = strings;
    ArenaTemp mark = arena_temp_begin(strings);
    ProfileInfo info;
    I32 result = 0;
    fast_map_init(&f.kinds, 1, 0);
    if (!mm_open_streams(w->arena, streams, &f.table, &info)) {
        result = 1;
    }
    U64 hint = info.event_count < f.table.index_entries ? info.event_count : f.table.index_entries;
    hint = hint < 1048576 ? hint : 1048576;
    fast_map_init(&f.arg_keys, sizeof(ArgInfo), result == 0 ? hint / 4 : 0);
    fast_map_init(&f.query_ids, sizeof(QueryInfo), result == 0 ? hint / 16 : 0);
    fast_map_init(&f.activity, sizeof(I32), result == 0 ? hint / 16 : 0);
    fast_map_init(&f.labels, sizeof(LabelInfo), 0);
    fast_map_init(&f.activity_labels, sizeof(LabelInfo), 0);
    I64 count = result == 0 ? (I64)info.event_count : 0;
    U64 last_kind_id = 0;
    U8 last_kind = 0;
    bool have_kind = false;
    U64 other_kind_id = 0;
    U8 other_kind = 0;
    bool have_previous = false;
    for (I64 i = 0; i < count; i += 1) {
        mm_string_table_maybe_flush(&f.table, mark);
        fast_prefetch(&f, streams->events, i, count);
        MMRawEvent e = mm_raw_event_at(streams->events, i);
        U64 end = mm_payload2(&e);
        if (end >= MM_INTEGER_MARKER) {
            continue;
        }
        U64 start = mm_payload1(&e);
        if (!have_kind || e.kind != last_kind_id) {
            // Kinds alternate between a few; the one before is kept too.
            U64 previous_id = last_kind_id;
            U8 previous = last_kind;
            if (have_previous && e.kind == other_kind_id) {
                last_kind = other_kind;
            } else if (!fast_kind(&f, e.kind, &last_kind)) {
                result = 1;
                break;
            }
            last_kind_id = e.kind;
            other_kind_id = previous_id;
            other_kind = previous;
            have_previous = have_kind;
            have_kind = true;
        }
        I32 section = RUSTC_SECTION_OTHER;
        I32 key = -1;
        I32 usual = last_kind != KindClass_Other ? fast_usual_form(&f, last_kind, e.id, &section, &key) : 2;
        if (usual == 2 && !fast_event_decoded(&f, last_kind, &e, &section, &key)) {
            usual = 1;
        }
        if (usual == 1) {
            result = 1;
            break;
        }
        if (section != RUSTC_SECTION_OTHER &&
            !timing_record_section(w, start, end, e.thread, section)) {
            result = 1;
            break;
        }
        if (key >= 0 && !timing_record_query(w, key, start, end, e.thread, (U32)i)) {
            result = 1;
            break;
        }
    }
    hm_release(&f.kinds);
    hm_release(&f.labels);
    hm_release(&f.activity_labels);
    hm_release(&f.arg_keys);
    hm_release(&f.activity);
    hm_release(&f.query_ids);
    mm_string_table_release(&f.table);
    arena_temp_end(mark);
    return result;
}

// ---- General pass -------------------------------------------------------------------------

struct GeneralPass {
    TimingWork *w;
    HashMap query_ids; // raw event id -> key id
};

static bool general_event(void *user, const ProfileEvent *event)
{
    GeneralPass *g = (GeneralPass *)user;
    TimingWork *w = g->w;
    if (event->type != ProfileEventType_Interval) {
        return true;
    }
    I32 section = section_for_event(event);
    if (!timing_record_section(w, event->start, event->end, event->thread_id, section)) {
        return false;
    }
    if (!s8_equal(event->kind, s8("Query"))) {
        return true;
    }
    I32 key;
    if (I32 *cached = (I32 *)hm_get_u64(&g->query_ids, event->event_id)) {
        key = *cached;
    } else {
        ArenaTemp temp = scratch_begin(&w->arena, 1);
        key = query_key_text(temp.arena, &w->keys, event);
        scratch_end(temp);
        hm_put(&g->query_ids, event->event_id, key);
    }
    return key < 0 || timing_record_query(w, key, event->start, event->end, event->thread_id, 0);
}

static I32 timing_general_pass(TimingWork *w, const MMStreams *streams)
{
    GeneralPass g = {};
    g.w = w;
    hm_init(&g.query_ids, hm_hash_u64, nullptr, 8, sizeof(I32));
    ProfileInfo info;
    I32 result = mm_for_each_event(w->arena, streams, general_event, &g, &info);
    hm_release(&g.query_ids);
    return result;
}

// ---- Analysis -------------------------------------------------------------------------------

I32 rustc_timing_analyze_bytes(Arena *result_arena, S8 file, RustcTiming *out, U32 flags)
{
    *out = RustcTiming{};
    ArenaTemp work = scratch_begin(&result_arena, 1);
    Arena *conflicts[2] = {result_arena, work.arena};
    ArenaTemp strings = scratch_begin(conflicts, 2);
    TimingWork w = {};
    w.arena = work.arena;
    MMStreams streams;
    I32 code = mm_read_container(work.arena, file, &streams);
    if (code == 0) {
        I64 body = streams.events.count - 8;
        code = (body % MM_RAW_EVENT_SIZE != 0 || body > TIMING_MAX_EVENT_BYTES) ? 1 : 0;
    }
    bool in_order = false;
    if (code == 0) {
        code = timing_thread_pass(&w, streams.events, &in_order);
    }
    if (code == 0) {
        query_keys_init(&w.keys, work.arena);
        w.events = streams.events;
        w.general = !in_order || (flags & RustcTimingFlag_GeneralPass) != 0;
        code = w.general ? timing_general_pass(&w, &streams)
                         : timing_fast_pass(&w, &streams, strings.arena);
        if (code == 0) {
            timing_build_tables(result_arena, &w, out);
            out->general_pass = w.general;
        }
        query_keys_release(&w.keys);
    }
    scratch_end(strings);
    scratch_end(work);
    if (code != 0) {
        *out = RustcTiming{};
    }
    return code;
}

I32 rustc_timing_analyze(Arena *result_arena, S8 path, RustcTiming *out)
{
    *out = RustcTiming{};
    ArenaTemp work = scratch_begin(&result_arena, 1);
    // An empty file is refused with the unreadable ones: the reader cannot
    // tell the two apart, and neither holds a profile.
    S8 file = os_read_file(work.arena, path);
    I32 code = file.count == 0 ? (I32)RustcTimingResult_Unreadable
                               : rustc_timing_analyze_bytes(result_arena, file, out, 0);
    scratch_end(work);
    return code;
}
