// The portable part of the OS services: code-point steps that the UTF-16
// conversions at system calls are made of.
#include "os/os.h"

// Reads units[0] before looking at `remaining`, so the caller must have at least one unit left. A
// surrogate without its partner comes back unchanged as a single unit.
Utf16Decode utf16_decode(const U16 *units, I64 remaining)
{
    U32 first = units[0];
    if ((first & 0xFC00) == 0xD800 && remaining >= 2 && (units[1] & 0xFC00) == 0xDC00) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        U32 codepoint = 0x10000 + ((first - 0xD800) << 10) + ((U32)units[1] - 0xDC00);
        return Utf16Decode{2, codepoint};
    }
    return Utf16Decode{1, first};
}

// The buffer needs room for four bytes; no terminator is written.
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
    // Lone surrogates from utf16_decode land here too: 0xD800 becomes ED A0 80.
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
