// A small JSON scanner that builds no tree: callers walk the objects they
// care about member by member, read strings and unsigned integers where they
// need them and skip every other value with a validating skip. Strings come
// back as raw views into the input, escapes checked but not decoded.
#pragma once

#include "base/base.h"

struct JsonCursor {
    S8 input;
    I64 position; // byte offset of the next unread byte
};

// False when the input ends while skipping: callers treat reaching the end
// where a token is due as failure.
bool json_skip_whitespace(JsonCursor *c);
// One string token; `out` is its raw content between the quotes.
bool json_read_string(JsonCursor *c, S8 *out);
// One plain non-negative decimal integer that fits in 64 bits: no sign, no
// leading zero, no fraction or exponent.
bool json_read_u64(JsonCursor *c, U64 *out);
// One complete value of any kind, checked. `depth` is 0 or 1 for a member
// value; more than 64 levels of nesting below depth 0 fail.
bool json_skip_value(JsonCursor *c, I32 depth);
