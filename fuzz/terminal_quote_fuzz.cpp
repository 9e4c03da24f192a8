// Recorded texts quoted for a terminal: whatever the bytes, the quoted form
// must hold only printable ASCII and valid UTF-8 past the C1 controls, must
// be the text itself when nothing needed quoting, and must read back to the
// original bytes as a C string literal.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/base.h"

// Reads the quoted form back into `out`; the number of bytes written.
static I64 terminal_unquote(S8 q, U8 *out)
{
    Assert(q.count >= 2 && q.ptr[0] == '"' && q.ptr[q.count - 1] == '"');
    static const char letters[] = "abtnvfr";
    static const char bytes[] = "\a\b\t\n\v\f\r";
    I64 n = 0;
    for (I64 i = 1; i + 1 < q.count; i += 1) {
        U8 c = q.ptr[i];
        if (c != '\\') {
            out[n++] = c;
            continue;
        }
        Assert(i + 2 < q.count);
        U8 e = q.ptr[++i];
        const char *letter = e ? strchr(letters, e) : nullptr;
        if (letter) {
            out[n++] = (U8)bytes[letter - letters];
        } else if (e >= '0' && e <= '3') {
            Assert(i + 3 < q.count);
            out[n++] = (U8)(((e - '0') << 6) | ((q.ptr[i + 1] - '0') << 3) | (q.ptr[i + 2] - '0'));
            i += 2;
        } else {
            Assert(e == '"' || e == '\\');
            out[n++] = e;
        }
    }
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 text = {data, (I64)size};
    S8 q = s8_quoted_for_terminal(&arena, text);
    for (I64 i = 0; i < q.count;) {
        Utf8Decode d = utf8_decode(q.ptr + i, q.count - i);
        U32 cp = d.codepoint;
        if (d.advance == 1) {
            Assert(cp >= 0x20 && cp < 0x7F);
        } else {
            static const U32 shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
            Assert(cp >= 0xA0 && cp >= shortest[d.advance] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
        }
        i += d.advance;
    }
    if (q.ptr == text.ptr || q.count == 0) {
        Assert(q.count == text.count);
    } else {
        U8 *back = arena_push_array<U8>(&arena, q.count);
        I64 n = terminal_unquote(q, back);
        Assert(n == text.count && memcmp(back, text.ptr, (size_t)n) == 0);
    }
    arena_release(&arena);
    return 0;
}
