/*
 * Scans JSON text by moving a cursor over the bytes, without allocating. The public readers skip
 * leading whitespace first and then judge the value by its first byte. json_skip_value recurses
 * through arrays and objects, using json_open_container before the first item and
 * json_next_or_close after each one. A failed call may leave the cursor part of the way through a
 * value, so callers should give up on the input.
 */
#include "compiler_timing/json_reader.h"

static bool json_is_whitespace(U8 b)
{
    return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

static bool json_is_digit(U8 b)
{
    return b >= '0' && b <= '9';
}

static bool json_is_hex(U8 b)
{
    return json_is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

bool json_skip_whitespace(JsonCursor *c)
{
    while (c->position < c->input.count && json_is_whitespace(c->input.ptr[c->position])) {
        c->position += 1;
    }
    // True promises a byte at the position, so callers index the input right after it without
    // another bounds check.
    return c->position < c->input.count;
}

// For the input "a\"b" with its quotes, the view is the four bytes a\"b and the position ends at
// 6. On failure the cursor stays at the opening quote. Bytes of 0x80 and above pass without a
// UTF-8 check.
bool json_read_string(JsonCursor *c, S8 *out)
{
    if (!json_skip_whitespace(c) || c->input.ptr[c->position] != '"') {
        return false;
    }
    const U8 *p = c->input.ptr;
    I64 n = c->input.count;
    I64 start = c->position + 1;
    I64 i = start;
    while (i < n) {
        U8 b = p[i];
        if (b == '"') {
            *out = S8{p + start, i - start};
            c->position = i + 1;
            return true;
        }
        if (b < 0x20) {
            return false;
        }
        if (b != '\\') {
            i += 1;
            continue;
        }
        if (i + 1 >= n) {
            return false;
        }
        U8 e = p[i + 1];
        if (e == 'u') {
            if (n - (i + 2) < 4) {
                return false;
            }
            for (I64 k = 0; k < 4; k += 1) {
                if (!json_is_hex(p[i + 2 + k])) {
                    return false;
                }
            }
            i += 6;
        } else if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
            // Stepping over both bytes keeps an escaped quote from ending the string.
            i += 2;
        } else {
            return false;
        }
    }
    return false;
}

bool json_read_u64(JsonCursor *c, U64 *out)
{
    if (!json_skip_whitespace(c) || !json_is_digit(c->input.ptr[c->position])) {
        return false;
    }
    const U8 *p = c->input.ptr;
    I64 n = c->input.count;
    I64 i = c->position;
    U64 value = 0;
    I64 first = i;
    while (i < n && json_is_digit(p[i])) {
        U64 digit = (U64)(p[i] - '0');
        // Tests for overflow before it happens. With value 1844674407370955161, the digit 5 gives
        // exactly the largest U64 and passes, while 6 lowers the limit to 1844674407370955160 and
        // fails.
        if (value > (~(U64)0 - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
        i += 1;
    }
    // A lone 0 is fine; 07 is not.
    if (p[first] == '0' && i - first > 1) {
        return false;
    }
    // Without this, 12.5 would be read as 12 with .5 left over.
    if (i < n && (p[i] == '.' || p[i] == 'e' || p[i] == 'E')) {
        return false;
    }
    c->position = i;
    *out = value;
    return true;
}

static bool json_skip_literal(JsonCursor *c, S8 word)
{
    S8 rest = S8{c->input.ptr + c->position, c->input.count - c->position};
    // Only the prefix is compared, so truex passes here and the x fails in the caller's check for
    // a comma or closing byte.
    if (!s8_starts_with(rest, word)) {
        return false;
    }
    c->position += word.count;
    return true;
}

static bool json_skip_digits(JsonCursor *c)
{
    I64 start = c->position;
    while (c->position < c->input.count && json_is_digit(c->input.ptr[c->position])) {
        c->position += 1;
    }
    return c->position > start;
}

// Needs a byte at the position, which json_skip_value has made sure of.
static bool json_skip_number(JsonCursor *c)
{
    const U8 *p = c->input.ptr;
    I64 n = c->input.count;
    if (p[c->position] == '-') {
        c->position += 1;
    }
    if (c->position >= n || !json_is_digit(p[c->position])) {
        return false;
    }
    // A leading zero stands alone: of 012 only the 0 is taken, and the 1 then fails as a
    // separator.
    if (p[c->position] == '0') {
        c->position += 1;
    } else {
        json_skip_digits(c);
    }
    if (c->position < n && p[c->position] == '.') {
        c->position += 1;
        if (!json_skip_digits(c)) {
            return false;
        }
    }
    if (c->position < n && (p[c->position] == 'e' || p[c->position] == 'E')) {
        c->position += 1;
        if (c->position < n && (p[c->position] == '+' || p[c->position] == '-')) {
            c->position += 1;
        }
        if (!json_skip_digits(c)) {
            return false;
        }
    }
    return true;
}

// After a member or element: a comma continues (true, *closed false), the
// closing byte ends the container (true, *closed true), anything else fails.
static bool json_next_or_close(JsonCursor *c, U8 close, bool *closed)
{
    if (!json_skip_whitespace(c)) {
        return false;
    }
    U8 b = c->input.ptr[c->position];
    c->position += 1;
    *closed = b == close;
    return b == ',' || b == close;
}

// Starts on the opening byte. An empty container has to be recognised here, because the item loops
// demand an item before they look for the closing byte.
static bool json_open_container(JsonCursor *c, U8 close, bool *empty)
{
    c->position += 1;
    if (!json_skip_whitespace(c)) {
        return false;
    }
    *empty = c->input.ptr[c->position] == close;
    if (*empty) {
        c->position += 1;
    }
    return true;
}

bool json_skip_value(JsonCursor *c, I32 depth)
{
    // Bounds the recursion, and so the stack, on deeply nested input.
    if (depth > 63 || !json_skip_whitespace(c)) {
        return false;
    }
    U8 b = c->input.ptr[c->position];
    bool done = false;
    switch (b) {
    case '"': {
        S8 ignored;
        return json_read_string(c, &ignored);
    }
    case '[':
        if (!json_open_container(c, ']', &done)) {
            return false;
        }
        // After a comma the loop asks for another value, so [1,] fails: the closing bracket is not
        // the start of one.
        while (!done) {
            if (!json_skip_value(c, depth + 1) || !json_next_or_close(c, ']', &done)) {
                return false;
            }
        }
        return true;
    case '{':
        if (!json_open_container(c, '}', &done)) {
            return false;
        }
        while (!done) {
            S8 name;
            if (!json_read_string(c, &name) || !json_skip_whitespace(c) ||
                c->input.ptr[c->position] != ':') {
                return false;
            }
            c->position += 1;
            if (!json_skip_value(c, depth + 1) || !json_next_or_close(c, '}', &done)) {
                return false;
            }
        }
        return true;
    case 't': return json_skip_literal(c, s8("true"));
    case 'f': return json_skip_literal(c, s8("false"));
    case 'n': return json_skip_literal(c, s8("null"));
    // Any other byte lands here too, and fails unless it is a minus sign or a digit.
    default: return json_skip_number(c);
    }
}
