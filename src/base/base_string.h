// Byte string views (S8), their operations, UTF-8/UTF-16 conversion, and the
// printf-style formatter with "%v" for S8 arguments.
#pragma once

#include <stdarg.h>
#include <string.h>

#include "base/base_allocator.h"

struct S8 {
    const U8 *ptr; // may be null when count is 0
    I64 count;
};

struct S16 {
    const U16 *ptr;
    I64 count; // 16-bit units, not counting a terminating zero unit
};

// A view of a string literal; embedded zero bytes are counted.
template <size_t N>
constexpr S8 s8(const char (&literal)[N])
{
    return S8{(const U8 *)literal, (I64)(N - 1)};
}

struct S8Node {
    S8 string;
    S8Node *next;
};

struct S8List {
    I64 total_size;
    I64 node_count;
    S8Node *first;
    S8Node *last;
};

// Where a document goes, piece by piece, as it is made; false stops it.
struct S8Sink {
    bool (*write)(void *context, S8 bytes);
    void *context;
};

struct S8Split {
    S8 head;
    S8 tail;
    B8 found;
};

struct S8Join {
    S8 pre;
    S8 sep;
    S8 post;
};

struct Utf8Decode {
    U32 advance;   // bytes consumed, at least 1
    U32 codepoint; // 0xFFFFFFFF for an invalid sequence
};

// ---- Constructors -----------------------------------------------------------

S8 s8_from_cstr(const void *cstr, I64 max_count);
S16 s16_from_wcstr(const U16 *wcstr, I64 max_count);

// ---- Comparisons --------------------------------------------------------------

inline bool s8_equal(S8 a, S8 b)
{
    if (a.count != b.count) {
        return false;
    }
    if (a.count <= 0 || a.ptr == b.ptr) {
        return true;
    }
    return memcmp(a.ptr, b.ptr, (size_t)a.count) == 0;
}

inline bool s8_starts_with(S8 s, S8 prefix)
{
    if (s.count < prefix.count) {
        return false;
    }
    return prefix.count <= 0 || memcmp(s.ptr, prefix.ptr, (size_t)prefix.count) == 0;
}

inline bool s8_ends_with(S8 s, S8 suffix)
{
    if (s.count < suffix.count) {
        return false;
    }
    return suffix.count <= 0 ||
           memcmp(s.ptr + s.count - suffix.count, suffix.ptr, (size_t)suffix.count) == 0;
}

// ---- Slicing ------------------------------------------------------------------

inline S8 s8_strip_prefix(S8 s, S8 prefix)
{
    if (s8_starts_with(s, prefix) && prefix.count > 0) {
        s.ptr += prefix.count;
        s.count -= prefix.count;
    }
    return s;
}

inline S8 s8_strip_suffix(S8 s, S8 suffix)
{
    if (s8_ends_with(s, suffix) && suffix.count > 0) {
        s.count -= suffix.count;
    }
    return s;
}

// In place: drops the first min(n, count) bytes.
inline S8 s8_skip(S8 *s, I64 n)
{
    if (n > s->count) {
        n = s->count;
    }
    if (n > 0) {
        s->ptr += n;
        s->count -= n;
    }
    return *s;
}

// In place: drops the last n bytes.
inline S8 s8_drop(S8 *s, I64 n)
{
    s->count = n > s->count ? 0 : s->count - n;
    return *s;
}

// In place: keeps the last min(n, count) bytes.
inline S8 s8_suffix(S8 *s, I64 n)
{
    if (n < s->count) {
        s->ptr += s->count - n;
        s->count = n;
    }
    return *s;
}

S8Split s8_split_at(S8 s, I64 n);
S8Split s8_split_first(S8 s, U8 byte);
S8 s8_before_last(S8 s, U8 byte);

// ---- Searching and parsing ------------------------------------------------------

// Index of the first needle at or after `start`, or haystack.count when none.
I64 s8_find(S8 haystack, I64 start, S8 needle);
U64 s8_parse_u64(S8 s, U32 base);

// ---- Lists and building ---------------------------------------------------------

void s8_list_push_front(S8List *list, Arena *arena, S8 s);
// Appends a node for `s` (the view, not its bytes); nothing for an empty text.
S8Node *s8_list_push(S8List *list, Arena *arena, S8 s);
S8Node *s8_list_push_format(S8List *list, Arena *arena, const char *format, ...);
S8 s8_list_join(Arena *arena, S8List list, S8Join join);
S8 s8_concat(Arena *arena, I64 count, const S8 *strings);
S8 s8_lower(Arena *arena, S8 s);
// The absolute '/'-separated path without "." components, with ".." taking
// the previous component away (none above the root) and no doubled
// separators: a lexical view, as the caller named it, links not followed.
S8 s8_path_normalized(Arena *arena, S8 path);
// The last component of a path: what follows its last separator. With '\\'
// (Windows paths) both '\\' and '/' separate, and a drive ("C:") ends a
// component too, so "C:\\" and "D:" give the empty text and "D:x" gives "x";
// with '/' only '/' does. A path that ends in a separator gives the empty text.
S8 s8_path_last_component(S8 path, U8 separator);

// `text` as it may safely reach a terminal, quoted as git quotes paths: a
// text with nothing to quote comes back as it is (the same view); otherwise
// it is put in double quotes with \a \b \t \n \v \f \r \" \\ for those
// bytes, and three octal digits (\033) for each other control byte (below
// 0x20, DEL, and each byte of a C1 control U+0080..U+009F) and each byte that
// is not part of a valid UTF-8 sequence. Other valid UTF-8 is kept, so names
// in any script read as they are. Recorded texts printed as text go through
// it, so a recording cannot move the cursor, retitle the window or forge lines.
S8 s8_quoted_for_terminal(Arena *arena, S8 text);

// ---- UTF-8 and UTF-16 -------------------------------------------------------------

Utf8Decode utf8_decode(const U8 *p, I64 remaining);
// Whether a decoded sequence is valid UTF-8: not an overlong form, a
// surrogate or a code point past U+10FFFF.
bool utf8_sequence_valid(Utf8Decode d);

struct Utf16Decode {
    U32 advance; // units consumed: 1 or 2
    U32 codepoint;
};

// A surrogate pair becomes one code point; any other unit stands for itself.
Utf16Decode utf16_decode(const U16 *units, I64 remaining);
// Writes 1 to 4 bytes; code points above 0x10FFFF are written as "?".
U32 utf8_encode(U8 *buffer, U32 codepoint);
S16 s16_from_s8(Arena *arena, S8 s);
S8 s8_from_s16(Arena *arena, S16 s);

// ---- Formatting -------------------------------------------------------------------

// The engine's output sink: receives the chunk written so far into `buffer`
// and returns where to continue (at least 512 bytes), or null to stop.
typedef char *FormatCallback(const char *buffer, void *user, I32 length);

#define FORMAT_CHUNK_MIN 512

// printf-style formatting plus "%v" for an S8 passed by value. With a null
// callback the whole result and a zero byte go into `buffer`.
I32 format_with_callback(FormatCallback *callback, void *user, char *buffer,
                         const char *format, va_list args);
S8 s8_format_va(Arena *arena, const char *format, va_list args);
S8 s8_format(Arena *arena, const char *format, ...);
// Writes to standard error and the debugger output, then flushes standard error.
int log_print(const char *format, ...);

// "1hr 2m 3s 4ms 5us 6ns" with the zero units at either end cut; `units` 0..5
// picks the finest unit (hours .. nanoseconds).
S8 format_duration(Arena *arena, I64 nanoseconds, U8 units, bool padded);

// Start-up check of the formatter; stops the program when it fails.
void string_selftest(void);
