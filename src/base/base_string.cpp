/*
 * Slices, searches, parses and builds counted byte strings, and converts between UTF-8 and UTF-16.
 * Splitting and trimming return views into the input, so its bytes must outlive the result; list
 * nodes hold views too. The builders size or over-reserve one arena block, fill it, put a zero
 * just past the counted bytes and, when over-reserved, pop the unused tail. That pop requires the
 * block to be the last thing pushed. The transcoding loops move forward by the advance each decode
 * reports, and the quoting code adds a stricter validity test on top of the same decoder.
 */
#include "base/base_string.h"

// ---- Constructors -------------------------------------------------------------------

S8 s8_from_cstr(const void *cstr, I64 max_count)
{
    Assert(max_count >= 0);
    if (!cstr) {
        return S8{};
    }
    const U8 *p = (const U8 *)cstr;
    // The search stops at max_count, so the input needs no terminator within that range. With
    // max_count 3, "ab" gives a count of 2 and "abcd" gives 3.
    const U8 *zero = (const U8 *)memchr(p, 0, (size_t)max_count);
    return S8{p, zero ? (I64)(zero - p) : max_count};
}

S16 s16_from_wcstr(const U16 *wcstr, I64 max_count)
{
    Assert(max_count >= 0);
    if (!wcstr) {
        return S16{};
    }
    I64 count = 0;
    // The bound is tested before the unit is read, so wcstr[max_count] is never touched.
    while (count < max_count && wcstr[count] != 0) {
        count += 1;
    }
    return S16{wcstr, count};
}

// ---- Splitting ----------------------------------------------------------------------

S8Split s8_split_at(S8 s, I64 n)
{
    // Only the upper end is tested, so n must not be negative. When n equals the count the split
    // still succeeds, with an empty second half.
    if (n <= s.count) {
        return S8Split{S8{s.ptr, n}, S8{s.ptr + n, s.count - n}, true};
    }
    return S8Split{s, s8(""), false};
}

S8Split s8_split_first(S8 s, U8 byte)
{
    if (s.count <= 0) {
        return S8Split{};
    }
    const U8 *hit = (const U8 *)memchr(s.ptr, byte, (size_t)s.count);
    if (!hit) {
        // The empty rest points at the end of s rather than at null, so its position within the
        // original text can still be computed.
        return S8Split{s, S8{s.ptr + s.count, 0}, false};
    }
    I64 at = (I64)(hit - s.ptr);
    return S8Split{S8{s.ptr, at}, S8{hit + 1, s.count - at - 1}, true};
}

// Scans from the end, so "a/b/c" cut at '/' gives "a/b". A match at index 0 gives an empty string,
// while no match gives the whole of s.
S8 s8_before_last(S8 s, U8 byte)
{
    if (s.count <= 0) {
        return S8{};
    }
    for (I64 i = s.count - 1; i >= 0; i -= 1) {
        if (s.ptr[i] == byte) {
            return S8{s.ptr, i};
        }
    }
    return s;
}

// A backslash separator turns on Windows rules, where '/' and the colon of a drive letter also end
// the scan. "C:x" then gives "x", but "ab:c" stays whole because the colon must be at index 1. A
// path that ends in a separator gives an empty component.
S8 s8_path_last_component(S8 path, U8 separator)
{
    bool windows = separator == '\\';
    for (I64 i = path.count - 1; i >= 0; i -= 1) {
        U8 c = path.ptr[i];
        // Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z', so one range test covers both cases.
        bool drive = c == ':' && i == 1 && ((path.ptr[0] | 0x20) >= 'a' && (path.ptr[0] | 0x20) <= 'z');
        bool ends = c == separator || (windows && (c == '/' || drive));
        if (ends) {
            return S8{path.ptr + i + 1, path.count - i - 1};
        }
    }
    return path;
}

// ---- Searching and parsing ------------------------------------------------------------

I64 s8_find(S8 haystack, I64 start, S8 needle)
{
    // Not found is reported as haystack.count, so a caller can use the result as the end of a
    // piece without a special case. An empty needle gives the same answer.
    if (haystack.count <= 0) {
        return 0;
    }
    if (start < 0) {
        start = 0;
    }
    // Comparing against what remains after start keeps last_start at or above start, so the first
    // pass of either search below has room for the needle.
    if (needle.count <= 0 || start >= haystack.count || needle.count > haystack.count - start) {
        return haystack.count;
    }
    const U8 *h = haystack.ptr;
    I64 n = needle.count;
    I64 last_start = haystack.count - n; // last position the needle can begin at
    if (n <= 8) {
        // Short needles: the C library's byte search finds candidates.
        I64 at = start;
        while (at <= last_start) {
            // The search covers only positions where the whole needle still fits, which keeps the
            // memcmp in bounds. With 10 bytes and a needle of 3, last_start is 7 and the first
            // call looks at 8 bytes.
            const U8 *hit = (const U8 *)memchr(h + at, needle.ptr[0], (size_t)(last_start - at + 1));
            if (!hit) {
                break;
            }
            at = (I64)(hit - h);
            if (memcmp(hit, needle.ptr, (size_t)n) == 0) {
                return at;
            }
            at += 1;
        }
        return haystack.count;
    }
    // Long needles: Boyer-Moore-Horspool, so a miss skips up to the needle's length.
    I64 shift[256];
    for (I64 i = 0; i < 256; i += 1) {
        shift[i] = n;
    }
    // Later positions overwrite earlier ones, so each byte keeps its smallest distance to the
    // needle's end. The last byte is left out because it would get a shift of 0 and the search
    // would never advance. For "abcabcabd" the shifts are 2 for 'a', 1 for 'b', 3 for 'c' and the
    // full 9 for 'd'.
    for (I64 i = 0; i < n - 1; i += 1) {
        shift[needle.ptr[i]] = n - 1 - i;
    }
    I64 at = start;
    while (at <= last_start) {
        if (memcmp(h + at, needle.ptr, (size_t)n) == 0) {
            return at;
        }
        // The haystack byte under the needle's last position picks the shift, which lines it up
        // with its nearest earlier occurrence in the needle or jumps past it.
        at += shift[h[at + n - 1]];
    }
    return haystack.count;
}

// An empty string, a base outside 2 to 16 or a character that is no hex digit gives 0, so a caller
// cannot tell these from a parsed zero. In base 16, "1f" becomes 1 * 16 + 15 = 31.
U64 s8_parse_u64(S8 s, U32 base)
{
    if (base < 2 || base > 16 || s.count <= 0) {
        return 0;
    }
    U64 value = 0;
    for (I64 i = 0; i < s.count; i += 1) {
        U8 c = s.ptr[i];
        U64 digit;
        if (c >= '0' && c <= '9') {
            digit = (U64)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = (U64)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = (U64)(c - 'A' + 10);
        } else {
            return 0;
        }
        value = value * base + digit;
    }
    return value;
}

// ---- Lists and building ---------------------------------------------------------------

void s8_list_push_front(S8List *list, Arena *arena, S8 s)
{
    // Empty strings get no node, so s8_list_join puts no doubled separators around them.
    if (s.count <= 0) {
        return;
    }
    S8Node *node = (S8Node *)arena_push(arena, sizeof(S8Node), 8);
    node->string = s;
    node->next = list->first;
    list->first = node;
    // The first node of an empty list is its last one too; without this a later s8_list_push would
    // overwrite first and lose the node.
    if (!list->last) {
        list->last = node;
    }
    list->total_size += s.count;
    list->node_count += 1;
}

// Returns null when s is empty and nothing was added, so a caller that uses the node must check
// it.
S8Node *s8_list_push(S8List *list, Arena *arena, S8 s)
{
    if (s.count <= 0) {
        return nullptr;
    }
    S8Node *node = (S8Node *)arena_push(arena, sizeof(S8Node), 8);
    node->string = s;
    node->next = nullptr;
    if (list->last) {
        list->last->next = node;
    } else {
        list->first = node;
    }
    list->last = node;
    list->total_size += s.count;
    list->node_count += 1;
    return node;
}

// Text that formats to nothing adds no node and returns null, as in s8_list_push.
S8Node *s8_list_push_format(S8List *list, Arena *arena, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    S8 s = s8_format_va(arena, format, args);
    va_end(args);
    return s8_list_push(list, arena, s);
}

// Returns the position after the written bytes, so calls can be chained. A count of zero or less
// writes nothing and leaves the pointer unread.
static U8 *s8_write(U8 *at, S8 s)
{
    if (s.count > 0) {
        memcpy(at, s.ptr, (size_t)s.count);
        at += s.count;
    }
    return at;
}

// Works as a stack of parts: a name is pushed, ".." pops one, and "." and empty pieces are
// skipped. "a/./b/../c" leaves "a" and "c". A ".." with nothing to pop is ignored, so the result
// cannot climb above the root.
S8 s8_path_normalized(Arena *arena, S8 path)
{
    // A path of n bytes has at most n slashes and so at most n + 1 pieces.
    S8 *parts = arena_push_array<S8>(arena, path.count + 1);
    I64 count = 0;
    for (I64 at = 0; at <= path.count;) {
        I64 end = s8_find(path, at, s8("/"));
        S8 part = {path.ptr + at, end - at};
        if (s8_equal(part, s8(".."))) {
            count -= count > 0 ? 1 : 0;
        } else if (part.count > 0 && !s8_equal(part, s8("."))) {
            parts[count++] = part;
        }
        // After the last piece, end equals path.count, so this step goes one past it and ends the
        // loop.
        at = end + 1;
    }
    S8List list = {};
    for (I64 i = 0; i < count; i += 1) {
        s8_list_push(&list, arena, parts[i]);
    }
    return s8_list_join(arena, list, S8Join{s8("/"), s8("/"), S8{}});
}

// The block is sized from total_size and node_count but filled by walking the nodes, so those
// totals must match the chain. Nodes "ab" and "c" with ", " between and "[" and "]" around need 1
// + 3 + 1 + 2 = 7 bytes.
S8 s8_list_join(Arena *arena, S8List list, S8Join join)
{
    U64 length = (U64)join.pre.count + (U64)list.total_size + (U64)join.post.count;
    // Without this test an empty list would compute -1 separators and ask for a huge length.
    if (list.node_count > 0) {
        length += (U64)(list.node_count - 1) * (U64)join.sep.count;
    }
    I64 count = i64_from_u64(length);
    U8 *block = (U8 *)arena_push(arena, count + 1, 1);
    U8 *at = s8_write(block, join.pre);
    for (S8Node *node = list.first; node; node = node->next) {
        at = s8_write(at, node->string);
        if (node->next && join.sep.count > 0) {
            at = s8_write(at, join.sep);
        }
    }
    at = s8_write(at, join.post);
    *at = 0;
    return S8{block, count};
}

S8 s8_concat(Arena *arena, I64 count, const S8 *strings)
{
    I64 total = 0;
    for (I64 i = 0; i < count; i += 1) {
        // Negative counts add nothing here, matching s8_write, so the size and the bytes written
        // agree.
        total += strings[i].count > 0 ? strings[i].count : 0;
    }
    U8 *block = (U8 *)arena_push(arena, total + 1, 1);
    U8 *at = block;
    for (I64 i = 0; i < count; i += 1) {
        at = s8_write(at, strings[i]);
    }
    *at = 0;
    return S8{block, total};
}

S8 s8_lower(Arena *arena, S8 s)
{
    if (s.count <= 0) {
        return s8("");
    }
    U8 *block = (U8 *)arena_push(arena, s.count + 1, 1);
    for (I64 i = 0; i < s.count; i += 1) {
        U8 c = s.ptr[i];
        // Only ASCII letters change. Bytes of multibyte UTF-8 sequences are 0x80 or more and pass
        // through, so the length stays the same.
        block[i] = (c >= 'A' && c <= 'Z') ? (U8)(c + ('a' - 'A')) : c;
    }
    block[s.count] = 0;
    return S8{block, s.count};
}

// ---- UTF-8 and UTF-16 ---------------------------------------------------------------------

Utf8Decode utf8_decode(const U8 *p, I64 remaining)
{
    // Sequence length by the first byte's top five bits; 0 marks a byte that
    // cannot start a sequence.
    static const U8 lengths[32] = {
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x00-0x7F
        0, 0, 0, 0, 0, 0, 0, 0,                         // 0x80-0xBF continuation
        2, 2, 2, 2,                                     // 0xC0-0xDF
        3, 3,                                           // 0xE0-0xEF
        4,                                              // 0xF0-0xF7
        0,                                              // 0xF8-0xFF
    };
    // Indexed by sequence length, these strip the length marker from the first byte and keep its
    // payload bits.
    static const U8 first_masks[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // A failed decode still advances one byte, so loops over bad input make progress and try again
    // at the very next byte.
    const Utf8Decode invalid = {1, 0xFFFFFFFF};
    if (remaining <= 0) {
        return invalid;
    }
    U32 length = lengths[p[0] >> 3];
    if (length == 0 || (I64)length > remaining) {
        return invalid;
    }
    U32 codepoint = p[0] & first_masks[length];
    for (U32 i = 1; i < length; i += 1) {
        if ((p[i] & 0xC0) != 0x80) {
            return invalid;
        }
        // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        codepoint = (codepoint << 6) | (p[i] & 0x3F);
    }
    return Utf8Decode{length, codepoint};
}

S16 s16_from_s8(Arena *arena, S8 s)
{
    if (s.count <= 0) {
        return S16{};
    }
    // Reserve the worst case and give back what was not written.
    U16 *out = (U16 *)arena_push(arena, 4 * s.count + 2, 2);
    I64 units = 0;
    I64 at = 0;
    while (at < s.count) {
        Utf8Decode d = utf8_decode(s.ptr + at, s.count - at);
        at += d.advance;
        if (d.codepoint == 0xFFFFFFFF) {
            out[units++] = 0x003F;
        } else if (d.codepoint > 0xFFFF) {
            // A surrogate pair carries 20 bits after 0x10000 is subtracted. U+1F600 leaves 0xF600,
            // whose upper bits give D83D and lower ten DE00. The subtraction does not touch the
            // lower ten bits, so they can come straight from the code point.
            U32 v = d.codepoint - 0x10000;
            out[units++] = u16_from_u64(0xD800 + (v >> 10));
            out[units++] = (U16)(0xDC00 + (d.codepoint & 0x3FF));
        } else {
            out[units++] = (U16)d.codepoint;
        }
    }
    out[units] = 0;
    // Leaves 2 * units + 2 bytes, the text and its terminator. For "abc", 14 bytes are reserved
    // and 6 popped, so 8 stay.
    arena_pop(arena, 4 * s.count - 2 * units);
    return S16{out, units};
}

// At least one unit must remain, since the first is read before remaining is tested. A surrogate
// without its partner comes back unchanged with an advance of 1.
Utf16Decode utf16_decode(const U16 *units, I64 remaining)
{
    U32 first = units[0];
    if ((first & 0xFC00) == 0xD800 && remaining >= 2 && (units[1] & 0xFC00) == 0xDC00) {
        U32 codepoint = 0x10000 + ((first - 0xD800) << 10) + ((U32)units[1] - 0xDC00);
        return Utf16Decode{2, codepoint};
    }
    return Utf16Decode{1, first};
}

// The buffer needs room for the bytes of the chosen length, up to four. Surrogates take the
// three-byte branch, and utf8_decode accepts that form, so a lone one survives s8_from_s16
// followed by s16_from_s8.
U32 utf8_encode(U8 *buffer, U32 codepoint)
{
    if (codepoint < 0x80) {
        buffer[0] = (U8)codepoint;
        return 1;
    }
    if (codepoint < 0x800) {
        buffer[0] = (U8)(0xC0 | (codepoint >> 6));
        buffer[1] = (U8)(0x80 | (codepoint & 0x3F));
        return 2;
    }
    if (codepoint < 0x10000) {
        buffer[0] = (U8)(0xE0 | (codepoint >> 12));
        buffer[1] = (U8)(0x80 | ((codepoint >> 6) & 0x3F));
        buffer[2] = (U8)(0x80 | (codepoint & 0x3F));
        return 3;
    }
    if (codepoint <= 0x10FFFF) {
        buffer[0] = (U8)(0xF0 | (codepoint >> 18));
        buffer[1] = (U8)(0x80 | ((codepoint >> 12) & 0x3F));
        buffer[2] = (U8)(0x80 | ((codepoint >> 6) & 0x3F));
        buffer[3] = (U8)(0x80 | (codepoint & 0x3F));
        return 4;
    }
    buffer[0] = '?';
    return 1;
}

S8 s8_from_s16(Arena *arena, S16 s)
{
    if (s.count <= 0) {
        return S8{};
    }
    // Reserve the worst case (3 bytes a unit) and give back what was not written.
    U8 *out = (U8 *)arena_push(arena, 3 * s.count + 1, 1);
    I64 bytes = 0;
    for (I64 i = 0; i < s.count;) {
        Utf16Decode d = utf16_decode(s.ptr + i, s.count - i);
        i += d.advance;
        bytes += utf8_encode(out + bytes, d.codepoint);
    }
    out[bytes] = 0;
    arena_pop(arena, 3 * s.count - bytes);
    return S8{out, bytes};
}

// ---- Quoting for terminals ------------------------------------------------------------

bool utf8_sequence_valid(Utf8Decode d)
{
    // The smallest code point of each sequence length; anything below is an
    // overlong form, which UTF-8 does not allow.
    static const U32 minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The advance is checked before it indexes the table. C0 80 decodes to 0 with an advance of 2,
    // which is below 0x80 and so rejected.
    if (d.codepoint == 0xFFFFFFFF || d.advance > 4 || d.codepoint < minimum[d.advance]) {
        return false;
    }
    return d.codepoint <= 0x10FFFF && (d.codepoint < 0xD800 || d.codepoint > 0xDFFF);
}

// Bytes a terminal shows as they are: the length of the valid UTF-8 sequence
// at `p` that is not a control character, or 0 for a byte to escape. Overlong
// forms, surrogates and code points past U+10FFFF are invalid, as UTF-8 says.
static I64 terminal_plain_length(const U8 *p, I64 remaining)
{
    U8 byte = p[0];
    if (byte < 0x80) {
        bool control = byte < 0x20 || byte == 0x7F;
        // The quote and the backslash count as unplain because they have a meaning inside the
        // quoted form; either one is enough to make the whole text quoted.
        return control || byte == '"' || byte == '\\' ? 0 : 1;
    }
    Utf8Decode d = utf8_decode(p, remaining);
    if (!utf8_sequence_valid(d)) {
        return 0;
    }
    // C1 controls: some terminals take U+009B as the start of an escape sequence.
    return d.codepoint <= 0x9F ? 0 : (I64)d.advance;
}

S8 s8_quoted_for_terminal(Arena *arena, S8 text)
{
    I64 at = 0;
    while (at < text.count) {
        I64 plain = terminal_plain_length(text.ptr + at, text.count - at);
        if (plain == 0) {
            break;
        }
        at += plain;
    }
    if (at >= text.count) {
        // Text that needs no escaping is returned as it came: no copy, no quotes and no added
        // terminator, so its lifetime is that of the input and not of the arena.
        return text;
    }
    // Worst case: every byte as "\ooo", and the quotes; what is not used is given back.
    I64 capacity = 4 * text.count + 2;
    U8 *out = (U8 *)arena_push(arena, capacity + 1, 1);
    I64 n = 0;
    out[n++] = '"';
    // The first loop already found these bytes plain, so they are copied in one go and scanning
    // resumes at the first byte to escape.
    memcpy(out + n, text.ptr, (size_t)at);
    n += at;
    while (at < text.count) {
        I64 plain = terminal_plain_length(text.ptr + at, text.count - at);
        if (plain > 0) {
            memcpy(out + n, text.ptr + at, (size_t)plain);
            n += plain;
            at += plain;
            continue;
        }
        // A C1 control is two bytes; each is escaped on its own, as git does
        // for every byte it quotes.
        U8 byte = text.ptr[at++];
        U8 letter = 0;
        switch (byte) {
        case '\a': letter = 'a'; break;
        case '\b': letter = 'b'; break;
        case '\t': letter = 't'; break;
        case '\n': letter = 'n'; break;
        case '\v': letter = 'v'; break;
        case '\f': letter = 'f'; break;
        case '\r': letter = 'r'; break;
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        default: break;
        }
        out[n++] = '\\';
        if (letter) {
            out[n++] = letter;
        } else {
            // Three octal digits are written even for small values, so a digit that follows in the
            // text cannot be read as part of the escape. 0x1B becomes \033, and C2 9B becomes
            // \302\233.
            out[n++] = (U8)('0' + (byte >> 6));
            out[n++] = (U8)('0' + ((byte >> 3) & 7));
            out[n++] = (U8)('0' + (byte & 7));
        }
    }
    out[n++] = '"';
    out[n] = 0;
    arena_pop(arena, capacity - n);
    return S8{out, n};
}

// ---- Durations ------------------------------------------------------------------------

S8 format_duration(Arena *arena, I64 nanoseconds, U8 units, bool padded)
{
    const I64 hour = 3600000000000ll;
    const I64 minute = 60000000000ll;
    const I64 second = 1000000000ll;
    // units names the smallest unit to show, from 0 for hours to 5 for nanoseconds; finer ones are
    // set to zero, which truncates rather than rounds. Division truncates toward zero, so the
    // parts of a negative duration carry the minus sign themselves.
    I64 d = nanoseconds;
    I64 hours = d / hour;
    I64 r = d % hour;
    I64 minutes = units >= 1 ? r / minute : 0;
    I64 s = r % minute;
    I64 seconds = units >= 2 ? s / second : 0;
    I64 n = s % second;
    I64 millis = units >= 3 ? n / 1000000 : 0;
    I64 micros = units >= 4 ? (n % 1000000) / 1000 : 0;
    I64 nanos = units == 5 ? n % 1000 : 0;

    const char *format = padded ? "%lldhr %02lldm %02llds %03lldms %03lldus %03lldns"
                                : "%lldhr %lldm %llds %lldms %lldus %lldns";
    S8 text = s8_format(arena, format, (long long)hours, (long long)minutes, (long long)seconds,
                        (long long)millis, (long long)micros, (long long)nanos);

    // The cuts remove whole zero units (with their spaces) at either end; the
    // counts are fixed because every unit's text has a fixed width once the
    // hours are zero.
    if (d >= -(hour - 1) && d <= hour - 1) {
        I64 skip;
        // Each skip is the length of the zero units in front of the first nonzero one. Unpadded,
        // "0hr " is 4 and "0hr 0m " is 7.
        if (minutes != 0) {
            skip = 4;
        } else if (seconds != 0) {
            skip = padded ? 8 : 7;
        } else if (millis != 0) {
            skip = padded ? 12 : 10;
        } else if (micros != 0) {
            skip = padded ? 18 : 14;
        } else {
            skip = padded ? 24 : 18;
        }
        s8_skip(&text, skip);
    }
    // The same idea from the back. For 90 seconds, unpadded, "0hr 1m 30s 0ms 0us 0ns" loses 4
    // characters in front and 12 here, leaving "1m 30s". Zero units between nonzero ones stay.
    if (nanos == 0) {
        I64 cut;
        if (micros != 0) {
            cut = padded ? 6 : 4;
        } else if (millis != 0) {
            cut = padded ? 12 : 8;
        } else if (seconds != 0) {
            cut = padded ? 18 : 12;
        } else if (minutes == 0) {
            cut = padded ? 26 : 18;
        } else {
            cut = padded ? 22 : 15;
        }
        s8_drop(&text, cut);
    }
    // When every shown unit is zero, the two cuts together take more than the whole text. This
    // covers a zero duration and one smaller than the finest unit asked for.
    if (text.count < 2) {
        return s8("0");
    }
    return text;
}

// ---- Self-test --------------------------------------------------------------------------

void string_selftest(void)
{
    // The formatted strings live in the scratch arena, so none of them may be used after
    // scratch_end.
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    Arena *arena = scratch.arena;

    S8 formatted = s8_format(arena, "[%v] %d", s8("abc"), 7);
    Assert(s8_equal(formatted, s8("[abc] 7")));
    Assert(formatted.ptr[formatted.count] == 0);

    formatted = s8_format(arena, "x%vy", s8(""));
    Assert(s8_equal(formatted, s8("xy")));

    formatted = s8_format(arena, "x%vy", S8{});
    Assert(s8_equal(formatted, s8("xy")));

    // A null pointer must print as nothing even when its count says 3.
    formatted = s8_format(arena, "x%vy", S8{nullptr, 3});
    Assert(s8_equal(formatted, s8("xy")));

    formatted = s8_format(arena, "%v", s8("a\0b"));
    Assert(s8_equal(formatted, s8("a\0b")));
    Assert(formatted.ptr[formatted.count] == 0);

    scratch_end(scratch);
}
