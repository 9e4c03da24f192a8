// Differential fuzzing of the formatter against the C library's snprintf.
//
// The input is read as a recipe: up to three slots, each some literal text and
// conversions over the arguments (int a, int b, value). `a` and `b` are used
// as "*" width and precision or printed by conversions of their own, so the
// argument list has one shape per slot and value type. Only what both sides
// define alike is generated: no h/hh, p, n, "'", "$", %v or "#" and "0" where
// C leaves them undefined. Infinity and NaN are in; the C library's spelling
// is mapped to ours before comparing.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/base.h"

namespace {

// ---- Reading the input --------------------------------------------------------------

struct Recipe {
    const uint8_t *data;
    size_t size;
    size_t at;

    uint32_t byte() { return at < size ? data[at++] : 0; }
    uint32_t below(uint32_t n)
    {
        uint32_t low = byte();
        uint32_t high = byte();
        return n ? (low | high << 8) % n : 0;
    }
    uint64_t bits64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i += 1) {
            v = v << 8 | byte();
        }
        return v;
    }
};

// Literal text, %s and %c bytes never spell "inf" or "nan", so those words in
// the C library's output come from float conversions only.
const char safe_bytes[] = "abcdefghjklmopqrstuvwxyzABCDEFGHJKLMOPQRSTUVWXYZ0123456789 .,:;-+=/|()[]#*\t\n";

char safe_byte(Recipe *r)
{
    return safe_bytes[r->below(sizeof(safe_bytes) - 1)];
}

enum ValueKind { KIND_INT, KIND_LONG, KIND_LLONG, KIND_DOUBLE, KIND_STRING, KIND_COUNT };

struct Slot {
    ValueKind kind;
    int a, b;
    int int_value;
    long long_value;
    long long llong_value;
    double double_value;
    char text[700];
};

#define MAX_SLOTS 3

// ---- Building the format --------------------------------------------------------------

void append_number(std::string *f, uint32_t n)
{
    *f += std::to_string(n);
}

// Flags from "-+ #0", keeping "#" and "0" where C defines them.
void append_flags(Recipe *r, std::string *f, char conversion)
{
    bool alt_ok = strchr("xXofeEgGaA", conversion) != nullptr;
    bool zero_ok = conversion != 'c' && conversion != 's';
    uint32_t count = r->below(5);
    for (uint32_t i = 0; i < count; i += 1) {
        char flag = "-+ #0"[r->below(5)];
        if ((flag == '#' && !alt_ok) || (flag == '0' && !zero_ok)) {
            continue;
        }
        *f += flag;
    }
}

void append_width(Recipe *r, std::string *f)
{
    if (r->below(2)) {
        append_number(f, 1 + r->below(300));
    }
}

void append_precision(Recipe *r, std::string *f, bool is_float)
{
    switch (r->below(4)) {
    case 0:
        *f += ".";
        break;
    case 1:
        *f += ".";
        append_number(f, r->below(is_float && r->below(4) == 0 ? 1300 : 301));
        break;
    default:
        break;
    }
}

// Prints one of the int arguments with a conversion of its own; returns the
// argument to pass for it.
int standalone_int(Recipe *r, std::string *f)
{
    char conversion = "diuxXoc"[r->below(7)];
    *f += '%';
    append_flags(r, f, conversion);
    append_width(r, f);
    if (conversion == 'c') {
        *f += 'c';
        return safe_byte(r);
    }
    append_precision(r, f, false);
    *f += conversion;
    return (int)(uint32_t)r->bits64();
}

void build_slot(Recipe *r, std::string *f, Slot *s)
{
    uint32_t literal = r->below(9);
    for (uint32_t i = 0; i < literal; i += 1) {
        *f += safe_byte(r);
    }

    s->kind = (ValueKind)r->below(KIND_COUNT);
    char conversion = 0;
    const char *modifier = "";
    switch (s->kind) {
    case KIND_INT:
        conversion = "diuxXoc"[r->below(7)];
        break;
    case KIND_LONG:
        conversion = "diuxXo"[r->below(6)];
        modifier = "l";
        break;
    case KIND_LLONG:
        conversion = "diuxXo"[r->below(6)];
        modifier = r->below(2) ? "ll" : "j";
        break;
    case KIND_DOUBLE:
        conversion = "feEgGaA"[r->below(7)];
        break;
    default:
        conversion = 's';
        break;
    }
    bool is_float = s->kind == KIND_DOUBLE;

    // The slot's arguments come as (a, b, value): a and b are the "*" width
    // and precision, or printed by conversions of their own. %c takes no
    // precision, so it always has them printed.
    uint32_t mode = conversion == 'c' ? 0 : r->below(3);
    if (mode == 2) {
        s->a = (int)r->below(601) - 300; // negative: left-justified
        s->b = (int)r->below(is_float ? 1300 : 311) - 10; // negative: none
        *f += '%';
        append_flags(r, f, conversion);
        *f += "*.*";
    } else {
        s->a = standalone_int(r, f);
        if (mode == 1) {
            s->b = (int)r->below(is_float ? 1300 : 311) - 10;
        } else {
            s->b = standalone_int(r, f);
        }
        *f += '%';
        append_flags(r, f, conversion);
        append_width(r, f);
        if (mode == 1) {
            *f += ".*";
        } else if (conversion != 'c') {
            append_precision(r, f, is_float);
        }
    }
    *f += modifier;
    *f += conversion;

    switch (s->kind) {
    case KIND_INT:
        s->int_value = conversion == 'c' ? safe_byte(r) : (int)(uint32_t)r->bits64();
        break;
    case KIND_LONG:
        s->long_value = (long)r->bits64();
        break;
    case KIND_LLONG:
        s->llong_value = (long long)r->bits64();
        break;
    case KIND_DOUBLE: {
        uint64_t bits = r->bits64();
        memcpy(&s->double_value, &bits, sizeof(bits));
    } break;
    default: {
        uint32_t length = r->below(8) == 0 ? r->below(sizeof(s->text)) : r->below(24);
        for (uint32_t i = 0; i < length; i += 1) {
            s->text[i] = safe_byte(r);
        }
        s->text[length] = 0;
    } break;
    }
}

// ---- Comparing ---------------------------------------------------------------------------

// The C library writes "inf"/"nan" ("INF"/"NAN" for upper-case conversions).
std::string our_spelling(std::string s)
{
    const char *from[] = {"inf", "INF", "nan", "NAN"};
    const char *to[] = {"Inf", "Inf", "NaN", "NaN"};
    for (int i = 0; i < 4; i += 1) {
        for (size_t at = s.find(from[i]); at != std::string::npos; at = s.find(from[i], at)) {
            s.replace(at, 3, to[i]);
        }
    }
    return s;
}

struct Chunks {
    std::vector<char> buffer = std::vector<char>(FORMAT_CHUNK_MIN);
    std::string text;
    std::vector<I32> lengths;
};

char *take_chunk(const char *buffer, void *user, I32 length)
{
    Chunks *c = (Chunks *)user;
    c->text.append(buffer, (size_t)length);
    c->lengths.push_back(length);
    // A fresh exact-size buffer each time, so an overrun is caught.
    c->buffer = std::vector<char>(FORMAT_CHUNK_MIN);
    return c->buffer.data();
}

I32 engine(FormatCallback *callback, void *user, char *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    I32 n = format_with_callback(callback, user, buffer, format, args);
    va_end(args);
    return n;
}

void fail(const char *what, const char *format, const std::string &want, const std::string &got)
{
    fprintf(stderr, "%s differs for format \"%s\"\n want (%zu): \"%s\"\n got  (%zu): \"%s\"\n",
            what, format, want.size(), want.c_str(), got.size(), got.c_str());
    __builtin_trap();
}

Arena fuzz_arena;

template <typename... Args>
void compare(const char *format, Args... args)
{
    static char expected_buffer[1 << 16];
    int n = snprintf(expected_buffer, sizeof(expected_buffer), format, args...);
    if (n < 0 || n >= (int)sizeof(expected_buffer)) {
        __builtin_trap(); // the recipe's bounds keep results far below this
    }
    std::string want = our_spelling(std::string(expected_buffer, (size_t)n));

    ArenaTemp temp = arena_temp_begin(&fuzz_arena);
    S8 s = s8_format(&fuzz_arena, format, args...);
    std::string got((const char *)s.ptr, (size_t)s.count);
    if (got != want || s.ptr[s.count] != 0) {
        fail("s8_format", format, want, got);
    }
    arena_temp_end(temp);

    Chunks chunks;
    I32 m = engine(take_chunk, &chunks, chunks.buffer.data(), format, args...);
    if (m != n || chunks.text != want) {
        fail("chunked output", format, want, chunks.text);
    }
    for (size_t i = 0; i < chunks.lengths.size(); i += 1) {
        I32 length = chunks.lengths[i];
        bool last = i + 1 == chunks.lengths.size();
        if (length > FORMAT_CHUNK_MIN || length < (last ? 1 : FORMAT_CHUNK_MIN - 1)) {
            fail("chunk size", format, want, std::to_string(length));
        }
    }

    std::vector<char> direct((size_t)n + 1);
    if (engine(nullptr, nullptr, direct.data(), format, args...) != n ||
        memcmp(direct.data(), want.data(), (size_t)n) != 0 || direct[(size_t)n] != 0) {
        fail("caller buffer", format, want, std::string(direct.data(), (size_t)n));
    }
}

// One instantiation per sequence of slot value types.
template <int N, typename... Args>
void dispatch(const Slot *slots, int count, const char *format, Args... args)
{
    if constexpr (N == MAX_SLOTS) {
        compare(format, args...);
    } else {
        if constexpr (N > 0) {
            if (N == count) {
                compare(format, args...);
                return;
            }
        }
        const Slot &s = slots[N];
        switch (s.kind) {
        case KIND_INT:
            dispatch<N + 1>(slots, count, format, args..., s.a, s.b, s.int_value);
            break;
        case KIND_LONG:
            dispatch<N + 1>(slots, count, format, args..., s.a, s.b, s.long_value);
            break;
        case KIND_LLONG:
            dispatch<N + 1>(slots, count, format, args..., s.a, s.b, s.llong_value);
            break;
        case KIND_DOUBLE:
            dispatch<N + 1>(slots, count, format, args..., s.a, s.b, s.double_value);
            break;
        default:
            dispatch<N + 1>(slots, count, format, args..., s.a, s.b, (const char *)s.text);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_arena.first) {
        arena_setup(&fuzz_arena);
    }
    Recipe r = {data, size, 0};
    Slot slots[MAX_SLOTS] = {};
    int count = 1 + (int)r.below(MAX_SLOTS);
    std::string format;
    for (int i = 0; i < count; i += 1) {
        build_slot(&r, &format, &slots[i]);
    }
    dispatch<0>(slots, count, format.c_str());
    return 0;
}
