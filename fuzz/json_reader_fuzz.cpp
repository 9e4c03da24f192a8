// The JSON scanner on arbitrary bytes: a value skipped at every starting
// depth, and an object walked member by member as the profile metadata
// reader does. Checks that the cursor stays inside the input and moves
// forward, and that integers read back as the digits say.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compiler_timing/json_reader.h"

static void check(bool condition)
{
    if (!condition) {
        abort();
    }
}

// The digits in front of `at` as a number, the slow way (no overflow here:
// json_read_u64 succeeded, so they fit).
static U64 digits_value(S8 s, I64 at)
{
    I64 start = at;
    while (start > 0 && s.ptr[start - 1] >= '0' && s.ptr[start - 1] <= '9') {
        start -= 1;
    }
    U64 v = 0;
    for (I64 i = start; i < at; i += 1) {
        v = v * 10 + (U64)(s.ptr[i] - '0');
    }
    return v;
}

static void walk_object(S8 input)
{
    JsonCursor c = {input, 0};
    if (!json_skip_whitespace(&c) || input.ptr[c.position] != '{') {
        return;
    }
    c.position += 1;
    for (;;) {
        S8 name;
        I64 before = c.position;
        if (!json_read_string(&c, &name)) {
            return;
        }
        check(c.position > before && c.position <= input.count);
        check(name.ptr >= input.ptr && name.ptr + name.count < input.ptr + input.count);
        if (!json_skip_whitespace(&c) || input.ptr[c.position] != ':') {
            return;
        }
        c.position += 1;
        JsonCursor probe = c;
        U64 value;
        if (json_read_u64(&probe, &value)) {
            check(value == digits_value(input, probe.position));
            c = probe;
        } else if (!json_skip_value(&c, 1)) {
            return;
        }
        check(c.position <= input.count);
        if (!json_skip_whitespace(&c)) {
            return;
        }
        U8 b = input.ptr[c.position];
        c.position += 1;
        if (b != ',') {
            return;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    S8 input = {data, (I64)size};
    for (I32 depth = 0; depth < 3; depth += 1) {
        JsonCursor c = {input, 0};
        if (json_skip_value(&c, depth)) {
            check(c.position > 0 && c.position <= input.count);
        }
    }
    walk_object(input);
    return 0;
}
