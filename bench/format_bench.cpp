// s8_format against snprintf into a stack buffer, on the formats the program
// uses. The arena is rewound every iteration, so it does not grow.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

#include "base/base.h"

namespace {

// The s8_format cases share one arena, set up on first use and released at exit, while each
// snprintf case has its own stack buffer. The macro pastes both expressions into the loops of two
// functions and registers them as a pair. The names `arena` and `buffer` in a case therefore refer
// to locals of those functions, and the formatting is repeated on every iteration.
struct BenchArena {
    Arena arena = {};
    BenchArena() { arena_setup(&arena); }
    ~BenchArena() { arena_release(&arena); }
};

Arena *bench_arena()
{
    static BenchArena a;
    return &a.arena;
}

const S8 tool = s8("clang++");
const char *const dir = "/work/build/obj";
const char *const file = "main.cpp.o";
// With the brackets, space and digit of its format this makes 2,004 characters, so the 4,096-byte
// buffer of the twin does not truncate it.
const std::string long_text(2000, 'x');

// Each case formats with s8_format; its twin formats the same text with
// snprintf ("%.*s" in place of "%v").
#define FORMAT_BENCH(name, ours, theirs)                              \
    void BM_s8_format_##name(benchmark::State &state)                 \
    {                                                                 \
        Arena *arena = bench_arena();                                 \
        for (auto _ : state) {                                        \
            ArenaTemp temp = arena_temp_begin(arena);                 \
            S8 s = ours;                                              \
            benchmark::DoNotOptimize(s);                              \
            arena_temp_end(temp);                                     \
        }                                                             \
    }                                                                 \
    BENCHMARK(BM_s8_format_##name);                                   \
    void BM_snprintf_##name(benchmark::State &state)                  \
    {                                                                 \
        char buffer[4096];                                            \
        for (auto _ : state) {                                        \
            int n = theirs;                                           \
            benchmark::DoNotOptimize(n);                              \
            benchmark::DoNotOptimize(buffer);                         \
        }                                                             \
    }                                                                 \
    BENCHMARK(BM_snprintf_##name)

// The precision of "%.*s" must be an int, hence the cast of the 64-bit count. Both sides must keep
// the same values, or the pair stops being comparable; here the text is "clang++: 1234" and a
// newline.
FORMAT_BENCH(name_and_int, s8_format(arena, "%v: %d\n", tool, 1234),
             snprintf(buffer, sizeof(buffer), "%.*s: %d\n", (int)tool.count,
                      (const char *)tool.ptr, 1234));

// The value needs more than 32 bits, and the LL suffix gives it the type that "%lld" expects.
FORMAT_BENCH(int64, s8_format(arena, "%lld", -9876543210123LL),
             snprintf(buffer, sizeof(buffer), "%lld", -9876543210123LL));

FORMAT_BENCH(exit_line, s8_format(arena, "pid %d exited with %d after %v", 31337, 2, tool),
             snprintf(buffer, sizeof(buffer), "pid %d exited with %d after %.*s", 31337, 2,
                      (int)tool.count, (const char *)tool.ptr));

// Rounding to two decimals gives "1234.57 ms".
FORMAT_BENCH(milliseconds, s8_format(arena, "%.2f ms", 1234.5678),
             snprintf(buffer, sizeof(buffer), "%.2f ms", 1234.5678));

// Both arguments are plain C strings, so their lengths have to be found while formatting, unlike
// `tool`, which carries its count.
FORMAT_BENCH(path, s8_format(arena, "%s/%s", dir, file),
             snprintf(buffer, sizeof(buffer), "%s/%s", dir, file));

// "%g" keeps up to six significant digits and uses an exponent only below 0.0001 or for large
// values, so this prints 0.0123456.
FORMAT_BENCH(open_time, s8_format(arena, "Open Time %gs\n", 0.0123456),
             snprintf(buffer, sizeof(buffer), "Open Time %gs\n", 0.0123456));

// Combines width, left alignment, zero padding and precision: 42 gets three leading spaces and
// "clang++" five trailing ones, while deadbeef already fills its eight digits.
FORMAT_BENCH(mixed_line,
             s8_format(arena, "%5d %-12v %08llx %6.1f%% %s\n", 42, tool, 0xdeadbeefULL, 99.25,
                       file),
             snprintf(buffer, sizeof(buffer), "%5d %-12.*s %08llx %6.1f%% %s\n", 42,
                      (int)tool.count, (const char *)tool.ptr, 0xdeadbeefULL, 99.25, file));

// Longer than one chunk: the second pass writes into the arena block.
FORMAT_BENCH(long_line, s8_format(arena, "[%s] %d", long_text.c_str(), 7),
             snprintf(buffer, sizeof(buffer), "[%s] %d", long_text.c_str(), 7));

} // namespace

BENCHMARK_MAIN();
