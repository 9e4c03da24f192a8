// The printf-style formatting engine behind s8_format and log_print.
//
// Output goes out in chunks of 511 or 512 bytes through a callback, so callers
// can count, copy or stream a result of any length from a small buffer. Float
// digits come from std::to_chars, which is exact and rounds like the C library.
#include "base/base_string.h"
#include "base/base_system.h"

#include <charconv>
#include <cmath>
#include <stdio.h>
#include <string.h>

// ---- Output -----------------------------------------------------------------------

// A chunk is handed over as soon as this many bytes are pending.
#define FORMAT_FLUSH_AT (FORMAT_CHUNK_MIN - 1)

// With a callback, buffer must have room for FORMAT_CHUNK_MIN bytes, and fewer than
// FORMAT_FLUSH_AT are pending between writes. Without one nothing is flushed or bounded: the
// caller's buffer must hold the whole result and its zero byte.
struct FormatOut {
    FormatCallback *callback; // null: everything goes into one caller buffer
    void *user;
    char *buffer;             // start of the current chunk
    char *cursor;             // next byte to write
    I64 handed;               // bytes already given to the callback
    bool stopped;             // the callback returned null
};

// Also right after a stop: the flush has counted the last chunk in handed, and buffer and cursor
// are then both null.
static I64 format_out_total(const FormatOut *out)
{
    return out->handed + (out->cursor - out->buffer);
}

// The callback returns where the next chunk is to be written, which may be the same buffer or
// another one. Null stops the formatting, and the bytes of this last chunk still count as handed.
static void format_out_flush(FormatOut *out)
{
    I32 length = (I32)(out->cursor - out->buffer);
    out->handed += length;
    char *next = out->callback(out->buffer, out->user, length);
    out->buffer = next;
    out->cursor = next;
    out->stopped = next == nullptr;
}

static void format_out_bytes(FormatOut *out, const char *source, I64 count)
{
    if (count <= 0) {
        return;
    }
    if (!out->callback) {
        memcpy(out->cursor, source, (size_t)count);
        out->cursor += count;
        return;
    }
    // Fewer than 511 bytes are pending on every pass, so at most 512 land in
    // one buffer and each full chunk holds 511 or 512 bytes.
    while (count > 0 && !out->stopped) {
        // At most 510 bytes are pending here, so room is at least 2 and each pass makes progress.
        // 600 bytes into an empty buffer go as 512, a flush, and 88 that stay pending.
        I64 room = FORMAT_CHUNK_MIN - (out->cursor - out->buffer);
        I64 take = count < room ? count : room;
        memcpy(out->cursor, source, (size_t)take);
        out->cursor += take;
        source += take;
        count -= take;
        if (out->cursor - out->buffer >= FORMAT_FLUSH_AT) {
            format_out_flush(out);
        }
    }
}

// Writes padding and zeros straight into the chunks, so a width or precision in the millions needs
// no buffer of its own. Negative and zero counts write nothing.
static void format_out_fill(FormatOut *out, char byte, I64 count)
{
    if (count <= 0) {
        return;
    }
    if (!out->callback) {
        memset(out->cursor, byte, (size_t)count);
        out->cursor += count;
        return;
    }
    while (count > 0 && !out->stopped) {
        I64 room = FORMAT_CHUNK_MIN - (out->cursor - out->buffer);
        I64 take = count < room ? count : room;
        memset(out->cursor, byte, (size_t)take);
        out->cursor += take;
        count -= take;
        if (out->cursor - out->buffer >= FORMAT_FLUSH_AT) {
            format_out_flush(out);
        }
    }
}

// ---- Conversion records --------------------------------------------------------------

enum : U32 {
    FORMAT_LEFT = 1u << 0,     // "-"
    FORMAT_PLUS = 1u << 1,     // "+"
    FORMAT_SPACE = 1u << 2,    // " "
    FORMAT_ALT = 1u << 3,      // "#"
    FORMAT_ZERO = 1u << 4,     // "0"
    FORMAT_GROUP = 1u << 5,    // "'"
    FORMAT_NO_SPACE = 1u << 6, // "_": no space before a "$" suffix
};

// The order matters: the parser adds one for each "$" and stays at the last value, so a fourth "$"
// changes nothing.
enum FormatMetric : U32 {
    FORMAT_METRIC_NONE,
    FORMAT_METRIC_1000,   // "$":   k M G T
    FORMAT_METRIC_1024I,  // "$$":  Ki Mi Gi Ti
    FORMAT_METRIC_1024,   // "$$$": K M G T
};

struct FormatSpec {
    U32 flags;
    FormatMetric metric;
    I64 width;     // 0 when none
    I64 precision; // -1 when none
    char conversion;
};

// A converted value, laid out as: sign and base prefix, zeros, body, zeros,
// suffix. Field padding goes before, after the prefix ("0" flag) or behind.
struct FormatPieces {
    const char *prefix;
    I64 prefix_count;
    // Zeros an integer's precision asks for, which go behind the sign and the base prefix.
    I64 lead_zeros;
    const char *body;
    I64 body_count;
    // Zeros for float digits beyond those computed; they come before the suffix, so that an
    // exponent stays last.
    I64 tail_zeros;
    const char *suffix;
    I64 suffix_count;
};

// The width covers all the pieces, and the padding goes to one of three places. For -42 at "%08d"
// the prefix "-" and the body "42" take 3 bytes, so 5 zeros go between them: "-0000042". A
// left-aligned field gets spaces behind it whatever zero_pad says.
static void format_emit(FormatOut *out, const FormatSpec *spec, const FormatPieces *p,
                        bool zero_pad)
{
    I64 count = p->prefix_count + p->lead_zeros + p->body_count + p->tail_zeros +
                p->suffix_count;
    I64 pad = spec->width > count ? spec->width - count : 0;
    bool left = (spec->flags & FORMAT_LEFT) != 0;
    if (!left && !zero_pad) {
        format_out_fill(out, ' ', pad);
    }
    format_out_bytes(out, p->prefix, p->prefix_count);
    if (!left && zero_pad) {
        format_out_fill(out, '0', pad);
    }
    format_out_fill(out, '0', p->lead_zeros);
    format_out_bytes(out, p->body, p->body_count);
    format_out_fill(out, '0', p->tail_zeros);
    format_out_bytes(out, p->suffix, p->suffix_count);
    if (left) {
        format_out_fill(out, ' ', pad);
    }
}

// Text is padded with spaces even under the "0" flag. The pieces left out have null pointers and
// zero counts, which format_out_bytes returns on before it copies.
static void format_text(FormatOut *out, const FormatSpec *spec, const char *text, I64 count)
{
    FormatPieces pieces = {};
    pieces.body = text;
    pieces.body_count = count;
    format_emit(out, spec, &pieces, false);
}

// Copies digits with a "," before every group of three, counted from the end.
static I64 format_group_digits(char *dest, const char *digits, I64 count)
{
    I64 written = 0;
    for (I64 i = 0; i < count; i += 1) {
        // For 1234567 the count is 7, so a comma goes in at i = 1 and i = 4, where 6 and 3 digits
        // are left: "1,234,567".
        if (i > 0 && (count - i) % 3 == 0) {
            dest[written++] = ',';
        }
        dest[written++] = digits[i];
    }
    return written;
}

// A minus wins over "+", and "+" over a space; 0 means that no sign is printed.
static char format_sign(const FormatSpec *spec, bool negative)
{
    if (negative) {
        return '-';
    }
    if (spec->flags & FORMAT_PLUS) {
        return '+';
    }
    if (spec->flags & FORMAT_SPACE) {
        return ' ';
    }
    return 0;
}

// ---- Integers -----------------------------------------------------------------------

static const char format_lower_digits[] = "0123456789abcdef";
static const char format_upper_digits[] = "0123456789ABCDEF";

// Two characters for each value from 00 to 99, so the pair for n starts at index 2n.
static const char format_digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Each writes the digits of `v` (at least one) backwards from `end` and
// returns where they start. The divisors are constants, so no divisions run.
static char *format_decimal(char *end, U64 v)
{
    // Takes two digits per division. 1234 gives the pair 34, at index 68, and leaves 12, which is
    // below 100 and is written as the last pair: "1234".
    while (v >= 100) {
        U32 pair = (U32)(v % 100) * 2;
        v /= 100;
        *--end = format_digit_pairs[pair + 1];
        *--end = format_digit_pairs[pair];
    }
    if (v >= 10) {
        *--end = format_digit_pairs[v * 2 + 1];
        *--end = format_digit_pairs[v * 2];
    } else {
        *--end = (char)('0' + v);
    }
    return end;
}

// Digits come lowest first, so the separator is written just before the fourth, seventh and later
// digits, and none can end up in front of the number.
static char *format_grouped_decimal(char *end, U64 v)
{
    I32 count = 0;
    do {
        if (count > 0 && count % 3 == 0) {
            *--end = ',';
        }
        *--end = (char)('0' + v % 10);
        v /= 10;
        count += 1;
    } while (v != 0);
    return end;
}

// Works for bases 2, 8 and 16, where a digit is a fixed number of bits. 171 in base 16 gives 171 &
// 15 = 11, "b", then 171 >> 4 = 10, "a": "ab". The loop runs once for zero, which gives "0".
static char *format_power_of_two_digits(char *end, U64 v, U32 base, const char *digit_set)
{
    U32 shift = base == 16 ? 4 : base == 8 ? 3 : 1;
    U64 mask = base - 1;
    do {
        *--end = digit_set[v & mask];
        v >>= shift;
    } while (v != 0);
    return end;
}

// `is_signed` is set for d and i: only they take "+" and " ".
static void format_integer(FormatOut *out, const FormatSpec *spec, U64 magnitude,
                           bool negative, bool is_signed)
{
    U32 base = 10;
    const char *digit_set = format_lower_digits;
    const char *alt_prefix = "";
    switch (spec->conversion) {
    case 'x': base = 16; alt_prefix = "0x"; break;
    case 'p': base = 16; alt_prefix = "0x"; break;
    case 'X': base = 16; alt_prefix = "0X"; digit_set = format_upper_digits; break;
    case 'b': base = 2; alt_prefix = "0b"; break;
    case 'B': base = 2; alt_prefix = "0B"; break;
    // Octal has no prefix text: "#" is handled further down as a leading zero, since that zero
    // counts towards the precision.
    case 'o': base = 8; break;
    default: break;
    }

    // Digits are produced backwards from the end; 64 binary digits is the most.
    char digits[96];
    char *end = digits + sizeof(digits);
    char *start = end;
    bool is_zero = magnitude == 0;
    // Zero at precision 0 prints no digits at all, as in C, though its sign and padding still
    // appear.
    if (magnitude != 0 || spec->precision != 0) {
        if (base != 10) {
            start = format_power_of_two_digits(end, magnitude, base, digit_set);
        } else if (spec->flags & FORMAT_GROUP) {
            start = format_grouped_decimal(end, magnitude);
        } else {
            start = format_decimal(end, magnitude);
        }
    }
    I64 digit_count = end - start;
    if (base == 10 && (spec->flags & FORMAT_GROUP)) {
        // A precision counts digits, not commas. Counted from the end, each comma completes a
        // group of four characters, so "1,234,567" with 9 characters has 9 / 4 = 2 of them and 7
        // digits.
        digit_count -= digit_count / 4; // the separators
    }

    char prefix[4];
    I64 prefix_count = 0;
    if (is_signed) {
        char sign = format_sign(spec, negative);
        if (sign) {
            prefix[prefix_count++] = sign;
        }
    }
    // "#x" adds its prefix to non-zero values only, as C does; "#p" always.
    if ((spec->flags & FORMAT_ALT) && alt_prefix[0] && (!is_zero || spec->conversion == 'p')) {
        prefix[prefix_count++] = alt_prefix[0];
        prefix[prefix_count++] = alt_prefix[1];
    }

    // "%.5d" of 42 has two digits and gets three zeros: "00042".
    I64 lead_zeros = spec->precision > digit_count ? spec->precision - digit_count : 0;
    // "#o" makes the first digit a zero, adding one only when there is none.
    if ((spec->flags & FORMAT_ALT) && base == 8 && lead_zeros == 0 &&
        (digit_count == 0 || *start != '0')) {
        // 8 prints as "010". Zero at precision 0 has no digits, so this zero is the whole result.
        lead_zeros = 1;
    }

    FormatPieces pieces = {};
    pieces.prefix = prefix;
    pieces.prefix_count = prefix_count;
    pieces.lead_zeros = lead_zeros;
    pieces.body = start;
    pieces.body_count = end - start;
    // A precision switches the "0" flag off, as in C: "%08.3d" of 5 is five spaces and "005".
    bool zero_pad = (spec->flags & FORMAT_ZERO) && !(spec->flags & FORMAT_LEFT) &&
                    spec->precision < 0;
    format_emit(out, spec, &pieces, zero_pad);
}

// ---- Floating point -----------------------------------------------------------------------

// A double's exact decimal expansion has at most 1074 fraction digits and
// about 767 significant digits: past these precisions every digit is a zero,
// so digits are computed up to them and the rest is padded.
#define FORMAT_MAX_FIXED_PRECISION 1074
// Sizes the digit arrays of the e and g conversions too, so a precision passed to
// format_scientific_digits must not go above it.
#define FORMAT_MAX_EXP_PRECISION 800

// Room for DBL_MAX's 309 integer digits, the point and 1074 fraction digits,
// with "," separators in front of them.
#define FORMAT_FLOAT_TEXT 1600
// Holds the longest fixed result: 309 integer digits, 102 separators, the point and 1074 fraction
// digits make 1486 bytes.
#define FORMAT_FLOAT_BODY 2048

// Significant digits of `a` (precision + 1 of them, rounded) and its decimal
// exponent, as %e would show them.
static I32 format_scientific_digits(double a, I32 precision, char *digits)
{
    // The value must be finite and not negative, because the first character is taken as a digit.
    // The 16 spare bytes cover the point and an exponent such as "e-324". The output array needs
    // precision + 1 bytes and gets no zero byte.
    char text[FORMAT_MAX_EXP_PRECISION + 16];
    std::to_chars_result r =
        std::to_chars(text, text + sizeof(text), a, std::chars_format::scientific, precision);
    Assert(r.ec == std::errc());
    // 1234 at precision 2 reads as "1.23e+03" and gives the digits "123" and the exponent 3. At
    // precision 0 there is no point, and the "e" follows the first digit directly.
    const char *p = text;
    I32 n = 0;
    digits[n++] = *p++;
    if (*p == '.') {
        p += 1;
        while (*p != 'e') {
            digits[n++] = *p++;
        }
    }
    p += 1; // 'e'
    bool negative = *p == '-';
    p += 1;
    I32 exponent = 0;
    while (p < r.ptr) {
        exponent = exponent * 10 + (*p - '0');
        p += 1;
    }
    return negative ? -exponent : exponent;
}

// "e+05", "E-300": at least two digits, as C prints them.
static I64 format_exponent(char *dest, char letter, I32 exponent)
{
    I64 n = 0;
    dest[n++] = letter;
    dest[n++] = exponent < 0 ? '-' : '+';
    U32 e = exponent < 0 ? (U32)-exponent : (U32)exponent;
    // A double's decimal exponent has three digits at most, so 300 gives "e+300" and 5 gives
    // "e+05".
    if (e >= 100) {
        dest[n++] = (char)('0' + e / 100);
    }
    dest[n++] = (char)('0' + e / 10 % 10);
    dest[n++] = (char)('0' + e % 10);
    return n;
}

// Integer digits from `digits`, grouped when asked, then the rest verbatim.
static I64 format_float_body(char *dest, const FormatSpec *spec, const char *digits,
                             I64 int_count, const char *rest, I64 rest_count)
{
    I64 n = 0;
    // Separators go into the integer digits only, as the fraction is part of the rest.
    if (spec->flags & FORMAT_GROUP) {
        n = format_group_digits(dest, digits, int_count);
    } else {
        memcpy(dest, digits, (size_t)int_count);
        n = int_count;
    }
    // format_general passes a null rest with a count of zero, which must not reach memcpy.
    if (rest_count > 0) {
        memcpy(dest + n, rest, (size_t)rest_count);
        n += rest_count;
    }
    return n;
}

// Returns the shortened count and leaves the digits alone; a run of zeros only gives 0, which lets
// the callers drop the point as well.
static I64 format_strip_zeros(const char *digits, I64 count)
{
    while (count > 0 && digits[count - 1] == '0') {
        count -= 1;
    }
    return count;
}

static void format_fixed(const FormatSpec *spec, double a, char *body, FormatPieces *p)
{
    I64 precision = spec->precision < 0 ? 6 : spec->precision;
    // "%.2000f" computes 1074 fraction digits and leaves the other 926 to tail_zeros, which keeps
    // the text inside its fixed buffer.
    I64 computed = precision < FORMAT_MAX_FIXED_PRECISION ? precision : FORMAT_MAX_FIXED_PRECISION;
    char text[FORMAT_FLOAT_TEXT];
    // One byte is held back for the point that "#" adds below when the precision is 0.
    std::to_chars_result r = std::to_chars(text, text + sizeof(text) - 1, a,
                                           std::chars_format::fixed, (int)computed);
    Assert(r.ec == std::errc());
    I64 count = r.ptr - text;
    if (precision == 0 && (spec->flags & FORMAT_ALT)) {
        text[count++] = '.';
    }
    // Splits the text for the grouping: "12345.7" has 5 integer digits and becomes "12,345.7"
    // under the "'" flag. Without a point the whole text is integer digits.
    const char *point = (const char *)memchr(text, '.', (size_t)count);
    I64 int_count = point ? point - text : count;
    p->body_count = format_float_body(body, spec, text, int_count, text + int_count,
                                      count - int_count);
    p->tail_zeros = precision - computed;
}

// The mantissa goes into the body and the exponent into the suffix, so that zeros beyond the
// computed digits fall between them: "%.900e" computes 800 fraction digits, and 100 zeros follow
// before the "e".
static void format_exp(const FormatSpec *spec, double a, char *body, char *suffix,
                       FormatPieces *p)
{
    I64 precision = spec->precision < 0 ? 6 : spec->precision;
    I64 computed = precision < FORMAT_MAX_EXP_PRECISION ? precision : FORMAT_MAX_EXP_PRECISION;
    char digits[FORMAT_MAX_EXP_PRECISION + 1];
    I32 exponent = format_scientific_digits(a, (I32)computed, digits);
    I64 n = 0;
    body[n++] = digits[0];
    if (precision > 0 || (spec->flags & FORMAT_ALT)) {
        body[n++] = '.';
    }
    // The first digit is already in front of the point; the computed ones behind it follow. 1234
    // at precision 2 has the digits "123" and prints "1.23e+03".
    memcpy(body + n, digits + 1, (size_t)computed);
    p->body_count = n + computed;
    p->tail_zeros = precision - computed;
    p->suffix_count = format_exponent(suffix, spec->conversion == 'E' ? 'E' : 'e', exponent);
}

// %g: %e's digits at precision P-1, laid out fixed when the exponent X
// satisfies P > X >= -4, trailing zeros removed unless "#".
static void format_general(const FormatSpec *spec, double a, char *body, char *suffix,
                           FormatPieces *p)
{
    // For %g the precision counts significant digits, so 0 is taken as 1, as in C.
    I64 precision = spec->precision < 0 ? 6 : spec->precision == 0 ? 1 : spec->precision;
    I64 computed = precision - 1 < FORMAT_MAX_EXP_PRECISION ? precision - 1
                                                             : FORMAT_MAX_EXP_PRECISION;
    char digits[FORMAT_MAX_EXP_PRECISION + 1];
    // The layout is chosen by the exponent after rounding. 999999.7 at six digits rounds to
    // 1.00000e+06, so its exponent is 6 and not 5, and it prints as "1e+06".
    I32 exponent = format_scientific_digits(a, (I32)computed, digits);
    I64 digit_count = computed + 1;
    bool alt = (spec->flags & FORMAT_ALT) != 0;
    p->tail_zeros = alt ? precision - 1 - computed : 0;

    if (precision > exponent && exponent >= -4) {
        // The longest fraction is three zeros, for exponent -4, followed by 801 digits.
        char fraction[FORMAT_MAX_EXP_PRECISION + 8];
        I64 fraction_count = 0;
        const char *int_digits = "0";
        I64 int_count = 1;
        // For 1234.5 the digits are "123450" and the exponent is 3: four digits go before the
        // point, "50" behind it, and stripping leaves "1234.5". The exponent is below the
        // precision here, so there are always enough digits for the integer part.
        if (exponent >= 0) {
            int_digits = digits;
            int_count = exponent + 1;
            fraction_count = digit_count - int_count;
            memcpy(fraction, digits + int_count, (size_t)fraction_count);
        } else {
            // The zeros between the point and the first digit. 0.00123 has exponent -3, so two
            // zeros go before "123000", and stripping leaves "0.00123".
            fraction_count = -exponent - 1;
            memset(fraction, '0', (size_t)fraction_count);
            memcpy(fraction + fraction_count, digits, (size_t)digit_count);
            fraction_count += digit_count;
        }
        if (!alt) {
            fraction_count = format_strip_zeros(fraction, fraction_count);
        }
        I64 n = format_float_body(body, spec, int_digits, int_count, nullptr, 0);
        // Once stripping has removed the whole fraction the point goes too, unless "#" keeps it.
        if (fraction_count > 0 || alt) {
            body[n++] = '.';
        }
        memcpy(body + n, fraction, (size_t)fraction_count);
        p->body_count = n + fraction_count;
        return;
    }

    // The exponent form: 1234567 at six digits has the digits "123457" and exponent 6, which is
    // not below the precision, and prints "1.23457e+06".
    I64 fraction_count = digit_count - 1;
    if (!alt) {
        fraction_count = format_strip_zeros(digits + 1, fraction_count);
    } else if (exponent == precision && format_strip_zeros(digits + 1, fraction_count) == 0) {
        // glibc drops the zeros that "#" keeps when rounding carried the value
        // from the fixed form into this one (999.7 at "%#.3g" is "1.e+03");
        // the result stays byte-for-byte the C library's.
        char exact[FORMAT_MAX_EXP_PRECISION + 1];
        // A double has fewer significant digits than are asked for here, so nothing is rounded and
        // this is the exponent of the value itself. For 999.7 it is 2, while rounding to three
        // digits made it 3: the rounding carried.
        if (format_scientific_digits(a, FORMAT_MAX_EXP_PRECISION, exact) < exponent) {
            fraction_count = 0;
            p->tail_zeros = 0;
        }
    }
    I64 n = 0;
    body[n++] = digits[0];
    if (fraction_count > 0 || alt) {
        body[n++] = '.';
    }
    memcpy(body + n, digits + 1, (size_t)fraction_count);
    p->body_count = n + fraction_count;
    p->suffix_count = format_exponent(suffix, spec->conversion == 'G' ? 'E' : 'e', exponent);
}

// %a as glibc prints it: a leading 1 (0 for subnormals and zero), the 13
// fraction nibbles with trailing zeros cut, or rounded to nearest-even at the
// given precision, which may carry the leading digit to 2.
static void format_hex_float(const FormatSpec *spec, double a, char *body, char *suffix,
                             FormatPieces *p)
{
    bool upper = spec->conversion == 'A';
    const char *digit_set = upper ? format_upper_digits : format_lower_digits;
    U64 bits = 0;
    // Copies the bit pattern: 52 fraction bits at the bottom, 11 exponent bits above them. The
    // caller passes an absolute value, so the sign bit is clear.
    memcpy(&bits, &a, sizeof(bits));
    U64 mantissa = bits & ((1ull << 52) - 1);
    I32 biased = (I32)((bits >> 52) & 0x7ff);
    U32 lead = biased == 0 ? 0 : 1;
    // Subnormals have no implied leading 1 and share the exponent -1022; zero gets 0, which prints
    // as "p+0".
    I32 exponent = biased == 0 ? (mantissa == 0 ? 0 : -1022) : biased - 1023;

    I64 nibbles = 13;
    if (spec->precision < 0) {
        // 1.5 has the fraction 8 followed by twelve zero nibbles; those are shifted out, one
        // nibble stays, and the result is "0x1.8p+0". 1.0 keeps none and prints without a point.
        while (nibbles > 0 && (mantissa & 0xf) == 0) {
            mantissa >>= 4;
            nibbles -= 1;
        }
    } else if (spec->precision < 13) {
        nibbles = spec->precision;
        // The precision is 0 to 12 here, so the shift is 4 to 52 bits and the shift by one less
        // for the half is never negative.
        U32 shift = (U32)(13 - nibbles) * 4;
        U64 kept = mantissa >> shift;
        U64 rest = mantissa & ((1ull << shift) - 1);
        U64 half = 1ull << (shift - 1);
        // A tie goes to the even neighbour. With no nibbles kept, the last digit printed is the
        // leading one, so that one decides: 1.5 at "%.0a" is a tie on an odd 1 and goes up to
        // "0x2p+0".
        bool odd = nibbles == 0 ? (lead & 1) != 0 : (kept & 1) != 0;
        if (rest > half || (rest == half && odd)) {
            kept += 1;
        }
        // A carry out of the kept nibbles moves into the leading digit. 1.99 at one nibble rounds
        // 0xf up to 0x10, which leaves the nibble 0 and a leading 2: "0x2.0p+0". The exponent
        // stays as it is.
        U64 carry = kept >> (nibbles * 4);
        if (carry) {
            lead += 1;
            kept &= (1ull << (nibbles * 4)) - 1;
        }
        mantissa = kept;
    } else {
        p->tail_zeros = spec->precision - 13;
    }

    I64 n = 0;
    body[n++] = (char)('0' + lead);
    if (nibbles > 0 || p->tail_zeros > 0 || (spec->flags & FORMAT_ALT)) {
        body[n++] = '.';
    }
    for (I64 i = nibbles - 1; i >= 0; i -= 1) {
        body[n++] = digit_set[(mantissa >> (i * 4)) & 0xf];
    }
    p->body_count = n;

    I64 s = 0;
    suffix[s++] = upper ? 'P' : 'p';
    suffix[s++] = exponent < 0 ? '-' : '+';
    U32 e = exponent < 0 ? (U32)-exponent : (U32)exponent;
    char e_digits[8];
    I64 e_count = 0;
    // Collects the digits lowest first and copies them out in reverse; running at least once gives
    // exponent 0 its digit.
    do {
        e_digits[e_count++] = (char)('0' + e % 10);
        e /= 10;
    } while (e);
    while (e_count > 0) {
        suffix[s++] = e_digits[--e_count];
    }
    p->suffix_count = s;
}

static void format_float(FormatOut *out, const FormatSpec *spec, double value)
{
    char prefix[4];
    I64 prefix_count = 0;
    // signbit also sees the sign of -0.0, which a comparison with zero would miss, so that value
    // prints with its minus.
    char sign = format_sign(spec, std::signbit(value));
    if (sign) {
        prefix[prefix_count++] = sign;
    }
    double a = std::fabs(value);
    char conversion = spec->conversion;

    FormatPieces pieces = {};
    pieces.prefix = prefix;
    // These keep their sign and width but are padded with spaces even under the "0" flag, and they
    // return before the scaling and the digit code, which need a finite value.
    if (!std::isfinite(a)) {
        pieces.prefix_count = prefix_count;
        pieces.body = std::isnan(a) ? "NaN" : "Inf";
        pieces.body_count = 3;
        format_emit(out, spec, &pieces, false);
        return;
    }

    char metric[4];
    I64 metric_count = 0;
    if (spec->metric != FORMAT_METRIC_NONE && conversion != 'a' && conversion != 'A') {
        double divisor = spec->metric == FORMAT_METRIC_1000 ? 1000.0 : 1024.0;
        I32 steps = 0;
        // Stops after four steps, at T, so larger values just get more digits: 5e15 with "$"
        // prints as 5000 with the suffix " T".
        while (a >= divisor && steps < 4) {
            a /= divisor;
            steps += 1;
        }
        if (steps > 0) {
            if (!(spec->flags & FORMAT_NO_SPACE)) {
                metric[metric_count++] = ' ';
            }
            // steps is 1 to 4 here, so the first character of either string only fills index 0.
            // 1536.0 at "%$$.1f" takes one step to 1.5 and prints "1.5 Ki".
            metric[metric_count++] =
                (spec->metric == FORMAT_METRIC_1000 ? "_kMGT" : "_KMGT")[steps];
            if (spec->metric == FORMAT_METRIC_1024I) {
                metric[metric_count++] = 'i';
            }
        }
    }

    char body[FORMAT_FLOAT_BODY];
    // Shared by the exponent, 6 bytes at most as in "p-1022", and the metric suffix of up to 3.
    char suffix[16];
    pieces.body = body;
    pieces.suffix = suffix;
    switch (conversion) {
    case 'f':
        format_fixed(spec, a, body, &pieces);
        break;
    case 'e':
    case 'E':
        format_exp(spec, a, body, suffix, &pieces);
        break;
    case 'g':
    case 'G':
        format_general(spec, a, body, suffix, &pieces);
        break;
    default:
        // Only a and A get here. The "0x" belongs to the prefix so that zero padding goes behind
        // it, which is why prefix_count is stored after the switch.
        prefix[prefix_count++] = '0';
        prefix[prefix_count++] = conversion == 'A' ? 'X' : 'x';
        format_hex_float(spec, a, body, suffix, &pieces);
        break;
    }
    pieces.prefix_count = prefix_count;
    // The metric letters follow what the conversion wrote, so an exponent stays next to its
    // digits.
    memcpy(suffix + pieces.suffix_count, metric, (size_t)metric_count);
    pieces.suffix_count += metric_count;
    // Unlike for integers, a precision does not switch the "0" flag off.
    bool zero_pad = (spec->flags & FORMAT_ZERO) && !(spec->flags & FORMAT_LEFT);
    format_emit(out, spec, &pieces, zero_pad);
}

// ---- The engine --------------------------------------------------------------------

enum FormatLength : U32 {
    FORMAT_LENGTH_INT,  // none, h, hh, I32
    // 32 bits on Windows, so a 64-bit argument needs one of the lengths below.
    FORMAT_LENGTH_LONG, // l: the platform's long
    FORMAT_LENGTH_64,   // ll, j, z, t, I, I64
};

// Digits of a width or precision; values past INT_MAX stay at INT_MAX.
static I64 format_parse_count(const char **cursor)
{
    const char *p = *cursor;
    I64 value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // Capping after each digit keeps the next multiplication in range, while the remaining
        // digits are still read past. Without any digits the result is 0.
        if (value > 0x7fffffff) {
            value = 0x7fffffff;
        }
        p += 1;
    }
    *cursor = p;
    return value;
}

// Alternates between copying a run of plain text and handling one conversion: flags, width,
// precision, length and conversion byte, in that order. Arguments are read as the format names
// them, so a wrong length shifts all that follow. Returns the number of bytes produced, or -1
// above INT_MAX.
I32 format_with_callback(FormatCallback *callback, void *user, char *buffer,
                         const char *format, va_list args)
{
    FormatOut out = {callback, user, buffer, buffer, 0, false};
    const char *f = format;
    while (!out.stopped) {
        const char *run = f;
        while (*f && *f != '%') {
            f += 1;
        }
        format_out_bytes(&out, run, f - run);
        if (*f == 0 || out.stopped) {
            break;
        }
        f += 1;

        FormatSpec spec = {};
        // 0 is a precision with a meaning of its own, so "none" needs another value.
        spec.precision = -1;
        for (bool more = true; more;) {
            switch (*f) {
            case '-': spec.flags |= FORMAT_LEFT; break;
            case '+': spec.flags |= FORMAT_PLUS; break;
            case ' ': spec.flags |= FORMAT_SPACE; break;
            case '#': spec.flags |= FORMAT_ALT; break;
            case '0': spec.flags |= FORMAT_ZERO; break;
            case '\'': spec.flags |= FORMAT_GROUP; break;
            case '_': spec.flags |= FORMAT_NO_SPACE; break;
            case '$':
                if (spec.metric != FORMAT_METRIC_1024) {
                    spec.metric = (FormatMetric)(spec.metric + 1);
                }
                break;
            // The continue skips the step forward, so the first byte that is no flag is left for
            // the width. A "0" in front is taken as a flag, which makes "%05d" the zero flag and
            // width 5.
            default: more = false; continue;
            }
            f += 1;
        }

        if (*f == '*') {
            // Held in 64 bits, so that even the smallest int can be negated. A negative width
            // means left-aligned, as in C.
            I64 width = va_arg(args, int);
            if (width < 0) {
                spec.flags |= FORMAT_LEFT;
                width = -width;
            }
            spec.width = width;
            f += 1;
        } else {
            spec.width = format_parse_count(&f);
        }
        if (*f == '.') {
            f += 1;
            if (*f == '*') {
                int precision = va_arg(args, int);
                spec.precision = precision < 0 ? -1 : precision;
                f += 1;
            } else {
                // A point without digits gives precision 0, as in C.
                spec.precision = format_parse_count(&f);
            }
        }

        FormatLength length = FORMAT_LENGTH_INT;
        switch (*f) {
        case 'h':
            f += f[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            if (f[1] == 'l') {
                length = FORMAT_LENGTH_64;
                f += 2;
            } else {
                length = FORMAT_LENGTH_LONG;
                f += 1;
            }
            break;
        case 'j':
        case 'z':
        case 't':
            length = FORMAT_LENGTH_64;
            f += 1;
            break;
        case 'I':
            // The tests stop at the first mismatch, so none reads past the end of a format that
            // ends after the "I".
            if (f[1] == '6' && f[2] == '4') {
                length = FORMAT_LENGTH_64;
                f += 3;
            } else if (f[1] == '3' && f[2] == '2') {
                f += 3;
            } else {
                length = FORMAT_LENGTH_64;
                f += 1;
            }
            break;
        default:
            break;
        }

        spec.conversion = *f;
        if (spec.conversion == 0) {
            // What was written before the unfinished conversion stays in the output.
            break; // the format ends inside a conversion
        }
        f += 1;

        switch (spec.conversion) {
        case 'd':
        case 'i': {
            I64 value = 0;
            switch (length) {
            case FORMAT_LENGTH_INT: value = va_arg(args, int); break;
            case FORMAT_LENGTH_LONG: value = va_arg(args, long); break;
            case FORMAT_LENGTH_64: value = va_arg(args, long long); break;
            }
            // Negating in unsigned arithmetic also works for the smallest I64, whose magnitude of
            // 2^63 no I64 can hold.
            U64 magnitude = value < 0 ? 0 - (U64)value : (U64)value;
            if (spec.metric != FORMAT_METRIC_NONE) {
                if (spec.precision < 0) {
                    // Small counts print without a fraction and larger ones with one digit: 500 at
                    // "%$d" is "500" and 1536 is "1.5 k".
                    spec.precision = magnitude < 1024 ? 0 : 1;
                }
                spec.conversion = 'f';
                format_float(&out, &spec, value < 0 ? -(double)magnitude : (double)magnitude);
            } else {
                format_integer(&out, &spec, magnitude, value < 0, true);
            }
        } break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
        case 'B': {
            U64 value = 0;
            switch (length) {
            case FORMAT_LENGTH_INT: value = va_arg(args, unsigned int); break;
            case FORMAT_LENGTH_LONG: value = va_arg(args, unsigned long); break;
            case FORMAT_LENGTH_64: value = va_arg(args, unsigned long long); break;
            }
            if (spec.metric != FORMAT_METRIC_NONE && spec.conversion == 'u') {
                if (spec.precision < 0) {
                    spec.precision = value < 1024 ? 0 : 1;
                }
                spec.conversion = 'f';
                format_float(&out, &spec, (double)value);
            } else {
                format_integer(&out, &spec, value, false, false);
            }
        } break;
        case 'p': {
            U64 value = (U64)(uintptr_t)va_arg(args, void *);
            // Pointers print as 16 hex digits filled with zeros, whatever precision was given; the
            // "0x" appears only with "#".
            spec.precision = 16;
            format_integer(&out, &spec, value, false, false);
        } break;
        case 'c': {
            char byte = (char)va_arg(args, int);
            format_text(&out, &spec, &byte, 1);
        } break;
        case 's': {
            const char *text = va_arg(args, const char *);
            if (!text) {
                text = "null";
            }
            I64 count = 0;
            if (spec.precision < 0) {
                count = (I64)strlen(text);
            } else {
                // Reads no further than the precision, so a text cut that way needs no zero byte.
                while (count < spec.precision && text[count]) {
                    count += 1;
                }
            }
            format_text(&out, &spec, text, count);
        } break;
        // The string is passed by value and printed by its count, so it may hold zero bytes and
        // needs none at its end. A null pointer or negative count prints nothing but the padding,
        // and a precision has no effect.
        case 'v': {
            S8 text = va_arg(args, S8);
            I64 count = text.ptr && text.count > 0 ? text.count : 0;
            if (count > 0x7fffffff) {
                count = 0x7fffffff;
            }
            format_text(&out, &spec, (const char *)text.ptr, count);
        } break;
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            format_float(&out, &spec, va_arg(args, double));
            break;
        // Prints nothing and stores the bytes produced so far, including those already handed to
        // the callback.
        case 'n': {
            int *where = va_arg(args, int *);
            I64 total = format_out_total(&out);
            if (where) {
                *where = total > 0x7fffffff ? 0x7fffffff : (int)total;
            }
        } break;
        default:
            // "%%" and any byte that is no conversion print that byte.
            format_out_bytes(&out, &spec.conversion, 1);
            break;
        }
    }

    // Only a plain buffer gets a zero byte; a callback goes by the length it is given. Pending
    // bytes make a last, shorter chunk, and an empty result never calls the callback.
    if (!out.callback) {
        *out.cursor = 0;
    } else if (!out.stopped && out.cursor > out.buffer) {
        format_out_flush(&out);
    }
    I64 total = out.callback ? out.handed : format_out_total(&out);
    return total > 0x7fffffff ? -1 : (I32)total;
}

// ---- Arena results ---------------------------------------------------------------------

struct FormatCounter {
    I64 total;
    // With exactly one call the buffer still holds the whole text, which saves the second pass.
    I32 calls;
    char buffer[FORMAT_CHUNK_MIN];
};

// Returns the same buffer each time, so a later chunk overwrites the one before.
static char *format_count_callback(const char *, void *user, I32 length)
{
    FormatCounter *counter = (FormatCounter *)user;
    counter->total += length;
    counter->calls += 1;
    return counter->buffer;
}

struct FormatCopier {
    char *block;
    I64 capacity; // the result's bytes and its zero byte
    I64 written;
    // Takes chunks for which the block has too little room left, as the engine may write up to
    // FORMAT_CHUNK_MIN bytes at once.
    char *stack;
};

// Lets the engine write straight into the block while a whole chunk fits in
// it; the tail goes through the stack buffer and is copied.
static char *format_copy_callback(const char *buffer, void *user, I32 length)
{
    FormatCopier *copier = (FormatCopier *)user;
    char *at = copier->block + copier->written;
    // Leaves a place for the zero byte, and cuts the copy should the second pass produce more than
    // the first one counted.
    I64 room = copier->capacity - 1 - copier->written;
    I64 take = length < room ? length : room;
    if (buffer != at && take > 0) {
        memcpy(at, buffer, (size_t)take);
    }
    copier->written += take;
    // For 600 bytes the capacity is 601. The first chunk, say 512 bytes, is written in place and
    // needs no copy; 89 bytes remain, so the other 88 go to the stack buffer and are copied behind
    // it.
    if (copier->capacity - copier->written >= FORMAT_CHUNK_MIN) {
        return copier->block + copier->written;
    }
    return copier->stack;
}

// Formats once to count and, when the text took several chunks, a second time into a block of the
// exact size. The result lives as long as the arena's memory does.
S8 s8_format_va(Arena *arena, const char *format, va_list args)
{
    va_list second;
    // The first pass uses up args, so the second needs its own copy, taken before it.
    va_copy(second, args);
    FormatCounter counter;
    counter.total = 0;
    counter.calls = 0;
    I32 count = format_with_callback(format_count_callback, &counter, counter.buffer, format,
                                     args);
    // Covers an empty text and one above INT_MAX, which the engine reports as -1; neither takes
    // arena memory.
    if (count <= 0) {
        va_end(second);
        return s8("");
    }

    char *block = (char *)arena_push(arena, (I64)count + 1, 1);
    // A result that came in one chunk is still whole in the counter's buffer.
    if (counter.calls == 1) {
        va_end(second);
        memcpy(block, counter.buffer, (size_t)count);
        block[count] = 0;
        return S8{(const U8 *)block, count};
    }

    char stack[FORMAT_CHUNK_MIN];
    FormatCopier copier = {block, (I64)count + 1, 0, stack};
    char *first = copier.capacity >= FORMAT_CHUNK_MIN ? block : stack;
    format_with_callback(format_copy_callback, &copier, first, format, second);
    va_end(second);
    // The zero byte is not counted in the result, but lets its pointer serve as a C string.
    block[copier.written] = 0;
    return S8{(const U8 *)block, copier.written};
}

S8 s8_format(Arena *arena, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    S8 result = s8_format_va(arena, format, args);
    va_end(args);
    return result;
}

// ---- Logging ----------------------------------------------------------------------------

struct LogSink {
    char chunk[FORMAT_CHUNK_MIN];
    // One byte longer than a chunk, for the zero byte that chunks come without.
    char debug_text[FORMAT_CHUNK_MIN + 1];
};

static char *log_print_callback(const char *buffer, void *user, I32 length)
{
    LogSink *sink = (LogSink *)user;
    fwrite(buffer, 1, (size_t)length, stderr);
    memcpy(sink->debug_text, buffer, (size_t)length);
    sink->debug_text[length] = 0;
    os_debug_output(sink->debug_text);
    return sink->chunk;
}

// Uses stack buffers and no arena, so it can report a failure when no arena memory is to be had. A
// long message goes out in several chunks, between which other threads may write. Returns fflush's
// result, 0 on success.
int log_print(const char *format, ...)
{
    LogSink sink;
    va_list args;
    va_start(args, format);
    format_with_callback(log_print_callback, &sink, sink.chunk, format, args);
    va_end(args);
    return fflush(stderr);
}
