/*
 * Keeps the compiler timing tables of a capture's processes and writes one process's tables as
 * JSON. The entries form a linked list on the capture, in the order they were first added, and
 * live with their deep copies in the capture's arena. Adding and finding share one linear search
 * on pid and start time, so a reused pid gets its own entry. The JSON writer needs only the
 * tables, not a capture.
 */
#include "model/timing_tables.h"

#include <charconv>

#include "model/capture_json.h"

static S8 timing_text_copy(Arena *arena, S8 text)
{
    if (text.count <= 0) {
        return S8{};
    }
    return S8{(const U8 *)arena_push_copy(arena, text.ptr, text.count, 1), text.count};
}

RustcTiming timing_tables_copy(Arena *arena, const RustcTiming *from)
{
    // Brings over the counts and flags, but also the source's row pointers, which both must be
    // replaced below.
    RustcTiming t = *from;
    t.sections = from->section_count > 0
                     ? arena_push_array<TimingSection>(arena, from->section_count)
                     : nullptr;
    for (I64 i = 0; i < from->section_count; i += 1) {
        t.sections[i] = from->sections[i];
        // The row copied above still names text in the source's memory; this lets the copy outlive
        // it.
        t.sections[i].name = timing_text_copy(arena, from->sections[i].name);
    }
    t.queries = from->query_count > 0 ? arena_push_array<TimingQuery>(arena, from->query_count)
                                      : nullptr;
    for (I64 i = 0; i < from->query_count; i += 1) {
        t.queries[i] = from->queries[i];
        t.queries[i].name = timing_text_copy(arena, from->queries[i].name);
    }
    return t;
}

static ProcessTiming *timing_tables_entry(const Capture *c, U64 pid, I64 start_time)
{
    for (ProcessTiming *t = c->first_timing; t; t = t->next) {
        if (t->pid == pid && t->start_time == start_time) {
            return t;
        }
    }
    return nullptr;
}

void timing_tables_add(Capture *c, U64 pid, I64 start_time, const RustcTiming *timing)
{
    ProcessTiming *t = timing_tables_entry(c, pid, start_time);
    if (!t) {
        t = arena_push_zeroed<ProcessTiming>(&c->arena);
        t->pid = pid;
        t->start_time = start_time;
        // The new entry's zeroed `next` ends the list, so it can go straight to the tail.
        if (c->last_timing) {
            c->last_timing->next = t;
        } else {
            c->first_timing = t;
        }
        c->last_timing = t;
        c->timing_count += 1;
    }
    // On replacement the entry keeps its place, and the earlier rows stay in the arena until that
    // is released.
    t->timing = timing_tables_copy(&c->arena, timing);
}

const RustcTiming *timing_tables_find(const Capture *c, U64 pid, I64 start_time)
{
    ProcessTiming *t = timing_tables_entry(c, pid, start_time);
    return t ? &t->timing : nullptr;
}

const RustcTiming *timing_tables_of(const Capture *c, const Process *p)
{
    return p ? timing_tables_find(c, p->pid, process_start_time(p)) : nullptr;
}

// The shortest text that reads back as the same double.
static S8 timing_json_number(Arena *arena, F64 value)
{
    // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308. No
    // zero is written after them, so the length comes from `r.ptr`.
    char text[64];
    std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
    Assert(r.ec == std::errc());
    I64 n = (I64)(r.ptr - text);
    return S8{(const U8 *)arena_push_copy(arena, text, n, 1), n};
}

// `general_pass` is not written. Empty tables give {"sections": [], "queries": [],
// "query_key_total": 0}.
void timing_tables_json(S8List *out, Arena *arena, const RustcTiming *timing)
{
    s8_list_push(out, arena, s8("{\"sections\": ["));
    for (I64 i = 0; i < timing->section_count; i += 1) {
        const TimingSection *s = &timing->sections[i];
        // The comma leads each row after the first, so none trails the last.
        s8_list_push_format(out, arena, "%s\n  {\"name\": %v, \"seconds\": %v, \"percent\": %v, \"present\": %s}",
                            i > 0 ? "," : "", json_string_literal(arena, s->name),
                            timing_json_number(arena, s->seconds), timing_json_number(arena, s->percent),
                            s->present ? "true" : "false");
    }
    s8_list_push(out, arena, timing->section_count > 0 ? s8("\n], \"queries\": [") : s8("], \"queries\": ["));
    for (I64 i = 0; i < timing->query_count; i += 1) {
        const TimingQuery *q = &timing->queries[i];
        s8_list_push_format(out, arena, "%s\n  {\"name\": %v, \"seconds\": %v, \"count\": %llu}",
                            i > 0 ? "," : "", json_string_literal(arena, q->name),
                            timing_json_number(arena, q->seconds), (unsigned long long)q->count);
    }
    s8_list_push_format(out, arena, "%s], \"query_key_total\": %llu}", timing->query_count > 0 ? "\n" : "",
                        (unsigned long long)timing->query_key_total);
}
