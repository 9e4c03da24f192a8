#include "compiler_timing/rustc_timing_json.h"

#include <charconv>

#include "model/capture_json.h"

// The shortest text that reads back as the same double.
static S8 timing_json_number(Arena *arena, F64 value)
{
    char text[64];
    std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
    Assert(r.ec == std::errc());
    I64 n = (I64)(r.ptr - text);
    return S8{(const U8 *)arena_push_copy(arena, text, n, 1), n};
}

void rustc_timing_json(S8List *out, Arena *arena, const RustcTiming *timing)
{
    s8_list_push(out, arena, s8("{\"sections\": ["));
    for (I64 i = 0; i < timing->section_count; i += 1) {
        const TimingSection *s = &timing->sections[i];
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
    s8_list_push_format(out, arena, "%s], \"query_key_total\": %llu}\n", timing->query_count > 0 ? "\n" : "",
                        (unsigned long long)timing->query_key_total);
}
