// The timing analysis on arbitrary bytes, through the pass the events call
// for and through the general pass: no crash, no sanitizer report, and
// tables that keep their shape whenever a file is accepted.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "compiler_timing/rustc_timing.h"

static void check(bool condition)
{
    if (!condition) {
        abort();
    }
}

static void check_tables(const RustcTiming *t)
{
    check(t->section_count == RUSTC_SECTION_COUNT);
    check(t->query_count >= 0 && t->query_count <= RUSTC_QUERY_ROWS);
    check((U64)t->query_count <= t->query_key_total);
    double percent = 0;
    for (I64 i = 0; i < t->section_count; i += 1) {
        const TimingSection &s = t->sections[i];
        check(s.seconds >= 0 && isfinite(s.percent) && s.percent >= 0);
        check(s.seconds == 0 || s.present);
        percent += s.percent;
        if (i > 0 && i < RUSTC_SECTION_OTHER) {
            check(t->sections[i - 1].seconds >= s.seconds);
        }
    }
    check(percent <= 100 + 1e-6);
    check(s8_equal(t->sections[RUSTC_SECTION_OTHER].name, s8("Other work")));
    for (I64 i = 0; i < t->query_count; i += 1) {
        check(t->queries[i].count >= 1 && t->queries[i].seconds >= 0);
        if (i > 0) {
            check(t->queries[i - 1].seconds >= t->queries[i].seconds);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Arena arena;
    if (!arena.first) {
        arena_setup(&arena);
    }
    S8 file = {data, (I64)size};
    for (U32 flags : {0u, (U32)RustcTimingFlag_GeneralPass}) {
        RustcTiming timing;
        I32 code = rustc_timing_analyze_bytes(&arena, file, &timing, flags);
        check(code >= 0 && code <= 2);
        if (code == 0) {
            check_tables(&timing);
        }
        arena_clear(&arena);
    }
    return 0;
}
