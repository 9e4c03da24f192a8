// The formatting engine: agreement with the C library, our own conversions
// and flags, chunked output, arena results and log_print.
#include <gtest/gtest.h>

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base.h"

namespace {

// A count of zero or less gives an empty string without touching the pointer, so a null S8 can be
// converted too. Zero bytes inside the text are kept, because the count sets the length.
std::string str(S8 s)
{
    return s.count > 0 ? std::string((const char *)s.ptr, (size_t)s.count) : std::string();
}

// Packs the variable arguments into a va_list, the form format_with_callback takes. With a null
// callback the whole result goes into buffer, which must then have room for the text and its
// terminator.
I32 engine(FormatCallback *callback, void *user, char *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    I32 n = format_with_callback(callback, user, buffer, format, args);
    va_end(args);
    return n;
}

// Each test gets a fresh arena, and TearDown gives back whatever the formatting calls pushed, so
// tests need not pop their results.
struct FormatFixture : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    // Returns a std::string copy, so expected texts can be compared directly and the result does
    // not depend on the arena's lifetime.
    std::string fmt(const char *format, ...)
    {
        va_list args;
        va_start(args, format);
        S8 s = s8_format_va(&arena, format, args);
        va_end(args);
        return str(s);
    }

    // Formats with the C library, with s8_format and with the engine writing
    // into a caller buffer of exactly the C library's size (so an overrun
    // shows up under AddressSanitizer), and expects the same bytes.
    template <typename... Args>
    void expect_like_libc(const char *format, Args... args)
    {
        // With a null buffer and size 0, snprintf only measures. It returns the length without the
        // terminator, hence the + 1 on the buffers below.
        int n = snprintf(nullptr, 0, format, args...);
        ASSERT_GE(n, 0) << format;
        std::vector<char> want((size_t)n + 1);
        snprintf(want.data(), want.size(), format, args...);
        std::string expected(want.data(), (size_t)n);

        S8 got = s8_format(&arena, format, args...);
        EXPECT_EQ(str(got), expected) << "format \"" << format << "\"";
        if (got.count > 0) {
            // The terminator sits one past the counted text, so it must be there but not be
            // included in count.
            EXPECT_EQ(got.ptr[got.count], 0) << format;
        }

        if (got.count != n) {
            return; // the engine would overrun the buffer below; already reported
        }
        // Filling with 'x' makes a missing terminator visible: a zeroed buffer would pass the last
        // check even if the engine wrote none.
        std::vector<char> direct((size_t)n + 1, 'x');
        I32 m = engine(nullptr, nullptr, direct.data(), format, args...);
        EXPECT_EQ(m, n) << format;
        EXPECT_EQ(std::string(direct.data(), (size_t)n), expected) << format;
        EXPECT_EQ(direct[(size_t)n], 0) << format;
    }
};

// ---- Agreement with snprintf -------------------------------------------------------------

TEST_F(FormatFixture, IntConversionsMatchLibc)
{
    // The list pairs flags that override each other. A precision switches off zero padding, so
    // "%08.3d" with 42 gives five spaces and "042", and "-" beats "0" in "%-08d|".
    const char *formats[] = {
        "%d",     "%i",     "%5d",    "%-5d|",  "%05d",   "%+d",   "% d",    "%+05d",
        "% 5d",   "%.3d",   "%.0d",   "%8.3d",  "%-8.3d|", "%08.3d", "%-08d|", "%u",
        "%5u",    "%.0u",   "%+u",    "% u",    "%x",     "%X",    "%#x",    "%#X",
        "%#08x",  "%#8x",   "%08x",   "%.0x",   "%#.0x",  "%#.5x", "%o",     "%#o",
        "%#.0o",  "%#5.3o", "%#.3o",  "%.0o",   "%#08o",  "[%d]%%",
    };
    // Zero matters most with precision 0, where "%.0d" prints nothing, "%#.0o" still prints "0"
    // and "%#x" drops its prefix. INT_MIN has no positive counterpart in int, so negating it
    // carelessly would show.
    const int values[] = {0, 1, -1, 7, 8, 42, 255, -255, 1000, 12345, -12345, 65536,
                          INT_MAX, INT_MIN};
    for (const char *format : formats) {
        for (int value : values) {
            expect_like_libc(format, value);
        }
    }
}

TEST_F(FormatFixture, WideIntConversionsMatchLibc)
{
    const char *formats[] = {
        "%lld", "%lli",  "%llu",   "%llx",    "%llX",     "%#llx",  "%llo",  "%#llo",
        "%25lld", "%-25lld|", "%025lld", "%+lld", "% lld", "%.20lld", "%.0lld", "%jd",
        "%ju",  "%zu",   "%zx",    "%td",
    };
    // 4294967296 is 2 to the 32nd: its low 32 bits are all zero, so an engine that read only an
    // int would print 0.
    const long long values[] = {0, 1, -1, LLONG_MIN, LLONG_MAX, 1000000000000LL,
                                -9876543210LL, 0x123456789abcdefLL, 4294967296LL};
    for (const char *format : formats) {
        for (long long value : values) {
            expect_like_libc(format, value);
        }
    }
    // long gets its own values and loop because its width depends on the platform. Passing long
    // long for "%ld" would read the wrong size where the two differ.
    const char *long_formats[] = {"%ld", "%lu", "%lx", "%lo", "%#lx", "%+ld", "%20ld", "%-20li|"};
    const long long_values[] = {0, -1, LONG_MIN, LONG_MAX, 123456789L};
    for (const char *format : long_formats) {
        for (long value : long_values) {
            expect_like_libc(format, value);
        }
    }
}

TEST_F(FormatFixture, FloatConversionsMatchLibc)
{
    const char *formats[] = {
        "%f",     "%.0f",   "%.1f",    "%.2f",   "%.3f",    "%12.4f", "%-12.2f|", "%+f",
        "% f",    "%012.3f", "%-012.3f|", "%#.0f", "%.17f",  "%.60f",  "%e",       "%.0e",
        "%#.0e",  "%.3e",   "%E",      "%+14.4e", "%-14.2E|", "%014.3e", "%.20e",  "%g",
        "%.0g",   "%.1g",   "%.2g",    "%.3g",   "%#g",     "%#.3g",  "%#.0g",    "%.10g",
        "%.17g",  "%G",     "%+g",     "%012g",  "%-12G|",  "% .5G",  "%a",       "%.0a",
        "%.1a",   "%.3a",   "%.13a",   "%.15a",  "%A",      "%#a",    "%#.0a",    "%+a",
        "%020a",  "%-20.2a|", "% .2A",
    };
    // Many values are rounding traps. Under "%.0f" the exact ties 0.5, 1.5 and 2.5 go to the even
    // digit and print 0, 2 and 2. 999999.5 under "%g" carries into a seventh digit and becomes
    // 1e+06. The list also holds negative zero, subnormals and both ends of the double range.
    const double values[] = {
        0.0,     -0.0,    0.5,       1.5,       2.5,        -2.5,       0.125,   0.375,
        9.9995,  9.5,     99.5,      999999.5,  1e-5,       0.0001,     1.234e-5, 123456789.0,
        1e15,    1e16,    1e17,      1e21,      1e22,       DBL_MAX,    DBL_MIN, 4.9e-324,
        2.2250738585072009e-308,     1e308,     0.1,        1.0 / 3,    -2.5e-10, 100000.0,
        999999.0, 1e-300, 0x1.fffffffffffffp+0, 0x1.08p+0,  0x1.8p+0,   3.0,     1024.0,
        -1e-7,   0x0.8p-1022, 0x0.18p-1022,
    };
    for (const char *format : formats) {
        for (double value : values) {
            expect_like_libc(format, value);
        }
    }
}

// Past the last non-zero digit a double's expansion is all zeros; these
// precisions go beyond the digits computed directly.
TEST_F(FormatFixture, HugePrecisionsMatchLibc)
{
    // The smallest subnormal, 4.9e-324, is 2 to the power -1074 and has exactly 1074 decimals.
    // "%.1074f" therefore ends on its last non-zero digit, while "%.1075f" must add one zero after
    // it.
    const char *formats[] = {"%.1074f", "%.1075f", "%.2000f", "%.800e", "%.801e", "%.1100e",
                             "%#.1200g", "%.1200g", "%.1100a", "%1500.3f"};
    const double values[] = {1.0, 0.1, 4.9e-324, DBL_MAX, 2.2250738585072009e-308, -1e-300};
    for (const char *format : formats) {
        for (double value : values) {
            expect_like_libc(format, value);
        }
    }
}

TEST_F(FormatFixture, TextAndCharConversionsMatchLibc)
{
    const char *string_formats[] = {"%s",   "%10s",   "%-10s|", "%.2s", "%10.2s",
                                    "%-10.2s|", "%.0s", "%.20s", "<%5s>"};
    const char *strings[] = {"", "a", "hello", "hello world, a longer text"};
    for (const char *format : string_formats) {
        for (const char *s : strings) {
            expect_like_libc(format, s);
        }
    }
    const char *char_formats[] = {"%c", "%5c", "%-5c|", "[%c]"};
    // 0xe9 lies outside ASCII and would be negative as a signed char; the engine has to emit that
    // single byte unchanged.
    const int chars[] = {'a', 'Z', ' ', 0x7f, 0xe9};
    for (const char *format : char_formats) {
        for (int c : chars) {
            expect_like_libc(format, c);
        }
    }
}

TEST_F(FormatFixture, StarWidthAndPrecisionMatchLibc)
{
    // Negative star widths left-justify; negative star precisions mean none.
    struct IntCase {
        const char *format;
        // Arguments are passed in this order, width before precision, as the stars read them. For
        // example -5, -1, 42 under "%*.*d|" gives "42   |", and 0, 0, 0 gives only "|".
        int width, precision, value;
    } int_cases[] = {
        {"%*.*d|", 5, -1, 42},   {"%*.*d|", -5, -1, 42},   {"%*.*d|", 0, 0, 0},
        {"%*.*d|", 8, 3, -42},   {"%*.*d|", -8, 3, 42},    {"%*.*d|", 10, -5, 7},
        {"%0*.*d|", 8, -1, -42}, {"%0*.*d|", 8, 2, -42},   {"%#*.*x|", 10, 4, 255},
        {"%-*.*u|", 6, 0, 0},
    };
    for (const IntCase &c : int_cases) {
        expect_like_libc(c.format, c.width, c.precision, c.value);
    }
    struct FloatCase {
        const char *format;
        int width, precision;
        double value;
    } float_cases[] = {
        {"%*.*f|", 10, 2, 3.14159}, {"%-*.*e|", 12, 3, -2.5e10}, {"%*.*g|", -10, -1, 0.0001},
        {"%*.*a|", 0, 3, 1.0 / 3},  {"%0*.*f|", 9, 1, -0.05},    {"%*.*f|", 4, 0, 0.5},
    };
    for (const FloatCase &c : float_cases) {
        expect_like_libc(c.format, c.width, c.precision, c.value);
    }
    // Two stars in one format check that each takes its own width from the argument list: the
    // result is "    ab|cd    |".
    expect_like_libc("%*s|%-*s|", 6, "ab", 6, "cd");
    expect_like_libc("%.*s|", 3, "abcdef");
    expect_like_libc("%.*s|", -3, "abcdef");
}

TEST_F(FormatFixture, MixedLinesMatchLibc)
{
    expect_like_libc("pid %d exited with %d after %.3fs (%s)\n", 4242, -1, 12.3456, "make");
    // Arguments of different sizes and kinds follow each other, so a conversion that took the
    // wrong one would spoil the rest of the line. "%#010x" counts the prefix in its width: 0xbeef
    // prints as 0x0000beef.
    expect_like_libc("%s=%lld [%#010x] %g%% %c", "bytes", -123456789012LL, 0xbeef, 99.5, 'k');
}

// ---- Our own conversions and flags -----------------------------------------------------------

TEST_F(FormatFixture, S8ArgumentsPrintExactlyTheirBytes)
{
    // "%v" takes an S8 by value and pads it like text. The "0" flag pads with spaces too, as the
    // "%05v" line shows.
    EXPECT_EQ(fmt("%5v", s8("ab")), "   ab");
    EXPECT_EQ(fmt("%-5v|", s8("ab")), "ab   |");
    EXPECT_EQ(fmt("%.1v", s8("ab")), "ab"); // precision is ignored
    EXPECT_EQ(fmt("%05v", s8("ab")), "   ab");
    EXPECT_EQ(fmt("%v:%d", s8("cc"), 7), "cc:7");
    EXPECT_EQ(fmt("%*v|", -4, s8("x")), "x   |");

    S8 embedded = s8_format(&arena, "[%v]", s8("a\0b"));
    // The count ends an S8, not a zero byte: two brackets plus the three bytes a, zero, b make 5.
    // The terminator then follows at index 5.
    ASSERT_EQ(embedded.count, 5);
    EXPECT_EQ(memcmp(embedded.ptr, "[a\0b]", 5), 0);
    EXPECT_EQ(embedded.ptr[5], 0);

    // A null pointer or a count of zero or less prints as empty text, even if the other half of
    // the S8 looks usable. Width still applies, so "%3v" gives three spaces.
    EXPECT_EQ(fmt("[%v]", S8{nullptr, 5}), "[]");
    EXPECT_EQ(fmt("[%v]", S8{(const U8 *)"abc", 0}), "[]");
    EXPECT_EQ(fmt("[%v]", S8{(const U8 *)"abc", -2}), "[]");
    EXPECT_EQ(fmt("[%3v]", S8{nullptr, 0}), "[   ]");
}

TEST_F(FormatFixture, InfinityAndNanAreSpelledTheSameForEveryConversion)
{
    const double inf = INFINITY;
    const double nan = NAN;
    // copysign sets the sign bit of a NaN, which the engine must print as "-NaN" although a NaN
    // compares neither above nor below zero.
    const double negative_nan = copysign(NAN, -1.0);
    struct Case {
        // Sign flags and width apply to these words, but zero padding and precision do not. "-Inf"
        // under "%08f" is four characters, so four spaces go in front of it. The spelling also
        // stays the same for upper-case conversions.
        const char *format;
        double value;
        const char *expected;
    } cases[] = {
        {"%f", inf, "Inf"},         {"%f", -inf, "-Inf"},       {"%e", inf, "Inf"},
        {"%E", -inf, "-Inf"},       {"%g", nan, "NaN"},         {"%G", inf, "Inf"},
        {"%a", negative_nan, "-NaN"}, {"%A", inf, "Inf"},       {"%+f", inf, "+Inf"},
        {"% f", nan, " NaN"},       {"%08f", -inf, "    -Inf"}, {"%-8e|", inf, "Inf     |"},
        {"%.3f", nan, "NaN"},       {"%#g", inf, "Inf"},        {"%$f", -inf, "-Inf"},
        {"%+06.2a", nan, "  +NaN"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
}

TEST_F(FormatFixture, NullStringsPointersAndCounts)
{
    EXPECT_EQ(fmt("%s", (const char *)nullptr), "null");
    EXPECT_EQ(fmt("%6s|%-6s|", (const char *)nullptr, (const char *)nullptr), "  null|null  |");
    // Precision cuts the replacement word like ordinary text, so two bytes of "null" remain.
    EXPECT_EQ(fmt("%.2s", (const char *)nullptr), "nu");

    void *p = (void *)(uintptr_t)0x1234;
    // Pointers print with 16 hex digits whatever their value. "#" adds "0x" on top of those, and a
    // precision such as ".3" changes nothing.
    EXPECT_EQ(fmt("%p", p), "0000000000001234");
    EXPECT_EQ(fmt("%#p", p), "0x0000000000001234");
    EXPECT_EQ(fmt("%p", (void *)nullptr), "0000000000000000");
    EXPECT_EQ(fmt("%.3p", p), "0000000000001234");
    EXPECT_EQ(fmt("%20p|%-20p|", p, p), "    0000000000001234|0000000000001234    |");
    EXPECT_EQ(fmt("%p", (void *)UINTPTR_MAX), "ffffffffffffffff");

    // Starting at -1 separates a count that was stored from one that was not.
    int n = -1, m = -1;
    // "%n" prints nothing and stores the bytes produced so far: 3 after "abc", then 7 once the
    // four bytes of " def" are added.
    EXPECT_EQ(fmt("abc%n def%n!", &n, &m), "abc def!");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(m, 7);
    EXPECT_EQ(fmt("%1000d%n", 5, &n).size(), 1000u);
    EXPECT_EQ(n, 1000); // counts bytes already handed over in earlier chunks
}

TEST_F(FormatFixture, LengthModifiersReadTheRightArgument)
{
    // The trailing "%d" checks how much the modifier consumed: if the 64-bit value were taken as
    // two ints, the 3 would come out wrong.
    EXPECT_EQ(fmt("%I64d|%d", LLONG_MIN, 3), "-9223372036854775808|3");
    EXPECT_EQ(fmt("%I64x|%d", 0x123456789abcdefULL, 4), "123456789abcdef|4");
    EXPECT_EQ(fmt("%I32d|%I32d|%d", -1, 2, 5), "-1|2|5");
    EXPECT_EQ(fmt("%I32u", -1), "4294967295");
    // 1 << 40 does not fit 32 bits, so the printed 1099511627776 shows that "I" alone reads a
    // pointer-sized argument.
    EXPECT_EQ(fmt("%Id|%Iu", (ptrdiff_t)-7, (size_t)1 << 40), "-7|1099511627776");
    // "h" and "hh" change nothing: the value is not cut to a short or char.
    EXPECT_EQ(fmt("%hd|%hhd|%d", 70000, 300, 9), "70000|300|9");
    EXPECT_EQ(fmt("%hx|%hhu", 0x12345, 256), "12345|256");
    EXPECT_EQ(fmt("%zd|%td|%jd", (ptrdiff_t)-1, (ptrdiff_t)1 << 33, (intmax_t)INT64_MAX),
              "-1|8589934592|9223372036854775807");
    // The platform's long, whatever its width.
    EXPECT_EQ(fmt("%ld|%d", LONG_MIN, 1), std::to_string(LONG_MIN) + "|1");
}

TEST_F(FormatFixture, BinaryConversion)
{
    EXPECT_EQ(fmt("%b", 5), "101");
    EXPECT_EQ(fmt("%#b|%#B", 5, 5), "0b101|0B101");
    // Zero gets no prefix even with "#", the same rule as for "%#x".
    EXPECT_EQ(fmt("%#b|%b", 0, 0), "0|0");
    // The prefix counts toward the width: "0b" plus eight digits fills the 10 of "%#010b", with
    // the zeros placed after the prefix.
    EXPECT_EQ(fmt("%08b|%#010b", 5, 5), "00000101|0b00000101");
    // Without a length modifier the argument is a 32-bit value, so -1 gives 32 ones rather than
    // 64.
    EXPECT_EQ(fmt("%b", -1), std::string(32, '1'));
    EXPECT_EQ(fmt("%llb", 1ULL << 40), "1" + std::string(40, '0'));
}

TEST_F(FormatFixture, UnknownConversionsPrintThemselves)
{
    EXPECT_EQ(fmt("100%%"), "100%");
    EXPECT_EQ(fmt("%5%|"), "%|"); // takes no width, as in glibc
    EXPECT_EQ(fmt("%y|%5q|%d", 4), "y|q|4"); // consumes no argument
    // "L" is treated as an unknown conversion and printed, after which "f" is ordinary text. The
    // double that was passed stays unread.
    EXPECT_EQ(fmt("%Lf", 1.0), "Lf");        // "L" is no length modifier here
    EXPECT_EQ(fmt("abc%"), "abc");           // a format cut inside a conversion
    EXPECT_EQ(fmt("abc%-5"), "abc");
}

TEST_F(FormatFixture, ThousandsSeparators)
{
    EXPECT_EQ(fmt("%'d", 1234567), "1,234,567");
    EXPECT_EQ(fmt("%'d|%'d|%'d", 999, 1000, -1234), "999|1,000|-1,234");
    EXPECT_EQ(fmt("%'lld", LLONG_MIN), "-9,223,372,036,854,775,808");
    EXPECT_EQ(fmt("%'u", 4294967295u), "4,294,967,295");
    // Separators count toward the width: "1,234,567" is nine characters, so three spaces fill the
    // field of 12.
    EXPECT_EQ(fmt("%'12d|", 1234567), "   1,234,567|");
    EXPECT_EQ(fmt("%'.2f", 1234567.891), "1,234,567.89");
    EXPECT_EQ(fmt("%'.0f|%'g", 999.0, 1234567.0), "999|1.23457e+06");
    // "%g" keeps six significant digits by default, so 123456 stays in fixed form and is grouped,
    // while 1234567 above switches to exponent form and has nothing to group.
    EXPECT_EQ(fmt("%'g", 123456.0), "123,456");
    EXPECT_EQ(fmt("%'x", 0x1234567), "1234567"); // decimal conversions only
}

TEST_F(FormatFixture, MagnitudeSuffixes)
{
    // One "$" scales by 1000; "$$" scales by 1024 and writes "Ki"; "$$$" also scales by 1024 but
    // writes "K". "_" drops the space before the suffix. A value below the first step stays plain,
    // such as 1023 under "$$". T is the last suffix tried here, so 5000000000000000 prints as
    // "5000.0 T". The suffix counts toward the width: "1.5Ki" in a field of 8 gets three spaces.
    struct Case {
        const char *format;
        long long value;
        const char *expected;
    } cases[] = {
        {"%$lld", 999, "999"},           {"%$lld", 1500, "1.5 k"},
        {"%_$lld", 1500, "1.5k"},        {"%$lld", -1500, "-1.5 k"},
        {"%$$lld", 2048, "2.0 Ki"},      {"%$$$lld", 2048, "2.0 K"},
        {"%$$lld", 1023, "1023"},        {"%$lld", 1000, "1 k"},
        {"%$lld", 3000000, "3.0 M"},     {"%$$lld", 3LL << 30, "3.0 Gi"},
        {"%$lld", 5000000000000LL, "5.0 T"}, {"%$lld", 5000000000000000LL, "5000.0 T"},
        {"%$.2lld", 1234567, "1.23 M"},  {"%$8lld|", 1500, "   1.5 k|"},
        {"%-_$$8lld|", 1536, "1.5Ki   |"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
    EXPECT_EQ(fmt("%$d|%$u", 2500, 2500u), "2.5 k|2.5 k");
    EXPECT_EQ(fmt("%$.1f", 1500.0), "1.5 k");
    // A given precision replaces the usual single decimal: 1.5 * 1024 * 1024 divided twice by 1024
    // is 1.5, printed as "1.50 Mi".
    EXPECT_EQ(fmt("%$$.2f", 1.5 * 1024 * 1024), "1.50 Mi");
    // "%g" removes trailing zeros, so there is no decimal here, unlike the "3.0 M" of the integer
    // cases.
    EXPECT_EQ(fmt("%$g", 2e9), "2 G");
}

// ---- Chunked output --------------------------------------------------------------------------

// Hands out heap buffers of exactly FORMAT_CHUNK_MIN bytes, so a write past
// one shows up under AddressSanitizer, and checks each chunk against the
// buffer it handed out last.
struct ChunkRecorder {
    // Old buffers stay allocated until the recorder goes away, so a new buffer cannot reuse the
    // address of an earlier one and hide a mix-up from the pointer check. unique_ptr also keeps
    // each address fixed while the vector grows.
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<I32> lengths;
    std::string text;
    // The default of -1 can never equal a number of chunks, so recording then runs to the end.
    int stop_after = -1; // return null after this many chunks
    bool wrong_buffer = false;

    char *next_buffer()
    {
        buffers.push_back(std::make_unique<char[]>(FORMAT_CHUNK_MIN));
        return buffers.back().get();
    }

    // The engine's callback. It stores the chunk and returns the buffer for the next one; null
    // tells the engine to stop. The chunk is recorded before that decision, so the one that
    // triggers the stop is included in text and lengths.
    static char *take(const char *buffer, void *user, I32 length)
    {
        ChunkRecorder *r = (ChunkRecorder *)user;
        // The flag is only ever set, so one wrong pointer is still visible when the test looks
        // after the run.
        r->wrong_buffer |= buffer != r->buffers.back().get();
        r->lengths.push_back(length);
        r->text.append(buffer, (size_t)length);
        if ((int)r->lengths.size() == r->stop_after) {
            return nullptr;
        }
        return r->next_buffer();
    }
};

TEST(FormatChunks, EveryFullChunkHolds511Or512Bytes)
{
    const long sizes[] = {1, 510, 511, 512, 513, 1022, 1023, 1024, 5000, 20000};
    for (long size : sizes) {
        ChunkRecorder r;
        std::string long_text((size_t)size / 3, 'q');
        const char *format = "%*d|%s|%.*f";
        // Padding and text together make up size bytes, and the two bars plus "2.500" add 7: size
        // 510 gives 340 + 170 + 7 = 517. For size 1 the number 42 overflows its width, giving 9
        // bytes.
        int width = (int)(size - (long)long_text.size());
        char want[32768];
        int n = snprintf(want, sizeof(want), format, width, 42, long_text.c_str(), 3, 2.5);
        I32 got = engine(ChunkRecorder::take, &r, r.next_buffer(), format, width, 42,
                         long_text.c_str(), 3, 2.5);
        EXPECT_EQ(got, n) << size;
        EXPECT_EQ(r.text, std::string(want, (size_t)n)) << size;
        EXPECT_FALSE(r.wrong_buffer) << size;
        ASSERT_FALSE(r.lengths.empty());
        // The last chunk is left out, since it holds whatever remains and may be short; it is
        // checked separately and must not be empty.
        for (size_t i = 0; i + 1 < r.lengths.size(); i += 1) {
            EXPECT_GE(r.lengths[i], FORMAT_CHUNK_MIN - 1) << size << " chunk " << i;
            EXPECT_LE(r.lengths[i], FORMAT_CHUNK_MIN) << size << " chunk " << i;
        }
        EXPECT_GE(r.lengths.back(), 1);
        EXPECT_LE(r.lengths.back(), FORMAT_CHUNK_MIN);
    }
}

TEST(FormatChunks, NullReturnStopsAtOnce)
{
    ChunkRecorder r;
    r.stop_after = 1;
    int n = -1;
    // The first conversion alone needs about four chunks, so the stop comes in the middle of its
    // padding. The return value then counts only the delivered bytes, and neither "%n" nor "%s"
    // may run.
    I32 got = engine(ChunkRecorder::take, &r, r.next_buffer(), "%2000d%n%s", 1, &n, "tail");
    ASSERT_EQ(r.lengths.size(), 1u);
    EXPECT_EQ(got, r.lengths[0]);
    EXPECT_GE(got, FORMAT_CHUNK_MIN - 1);
    EXPECT_EQ(n, -1); // nothing after the stop runs
}

TEST(FormatChunks, EmptyResultCallsNothing)
{
    ChunkRecorder r;
    EXPECT_EQ(engine(ChunkRecorder::take, &r, r.next_buffer(), "%s", ""), 0);
    EXPECT_TRUE(r.lengths.empty());
}

TEST(FormatChunks, NullCallbackTerminatesTheBuffer)
{
    char buffer[16];
    // The fill shows that the engine wrote the terminator itself. The returned 3 does not count
    // it.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(engine(nullptr, nullptr, buffer, "%s%d", "ab", 7), 3);
    EXPECT_STREQ(buffer, "ab7");
}

// Adds up the lengths and hands the same buffer back, so two gigabytes of output pass through one
// small array. The total is an I64 because one case goes past INT_MAX.
static char *count_only(const char *buffer, void *user, I32 length)
{
    *(I64 *)user += length;
    return (char *)buffer;
}

// A width or precision of INT_MAX is just long output; one byte more does
// not fit the result type.
TEST(FormatChunks, LongestResults)
{
    I64 total = 0;
    char buffer[FORMAT_CHUNK_MIN];
    EXPECT_EQ(engine(count_only, &total, buffer, "%*d", INT_MAX, 1), INT_MAX);
    EXPECT_EQ(total, INT_MAX);
    total = 0;
    // This width is too large for an int; it is held at INT_MAX instead of wrapping to a small or
    // negative number.
    EXPECT_EQ(engine(count_only, &total, buffer, "%99999999999d", 1), INT_MAX);
    total = 0;
    // "1." takes two bytes, so INT_MAX - 2 decimals bring the result to exactly INT_MAX.
    EXPECT_EQ(engine(count_only, &total, buffer, "%.*f", INT_MAX - 2, 1.0), INT_MAX);
    total = 0;
    // One "x" plus INT_MAX bytes is one too many for the I32 result, so the return is -1, yet
    // every byte still reaches the callback.
    EXPECT_EQ(engine(count_only, &total, buffer, "x%*d", INT_MAX, 1), -1);
    EXPECT_EQ(total, (I64)INT_MAX + 1);
}

// ---- Arena results ---------------------------------------------------------------------------

TEST_F(FormatFixture, ArenaResultsTakeExactlyOnePush)
{
    // Around one chunk, several chunks, and more than one arena region.
    const int sizes[] = {3, 200, 509, 510, 511, 512, 513, 1000, 1023, 1024, 1025, 4096, 70000};
    for (int size : sizes) {
        // Marks the free space, so a write past the block shows.
        const I64 marked = 2 * (I64)size + 2048;
        // Popping hands the space back with the marks still in it, so the later formatting call
        // writes over marked bytes.
        memset(arena_push(&arena, marked, 1), 0xAB, (size_t)marked);
        arena_pop(&arena, marked);
        ArenaRegion *region = arena.current;
        I64 position = arena.memory_position;
        std::string tail((size_t)size / 2, 'z');
        // The bar takes the one byte subtracted here: size 200 is 99 of padded number, 1 bar and
        // 100 of tail.
        int width = size - (int)tail.size() - 1;
        std::vector<char> want((size_t)size + 1);
        int n = snprintf(want.data(), want.size(), "%*d|%s", width, 5, tail.c_str());
        ASSERT_EQ(n, size);

        S8 got = s8_format(&arena, "%*d|%s", width, 5, tail.c_str());
        EXPECT_EQ(str(got), std::string(want.data(), (size_t)n)) << size;
        ASSERT_EQ(got.count, size);
        EXPECT_EQ(got.ptr[got.count], 0) << size;
        // The block ends where the arena's free space now starts.
        const U8 *free_start = (const U8 *)(arena.current + 1) + arena.memory_position;
        // The + 1 is the terminator, which belongs to the block. Equality means that no spare
        // space from formatting in chunks is left behind the result.
        EXPECT_EQ(got.ptr + got.count + 1, free_start) << size;
        EXPECT_EQ(std::string((const char *)free_start, FORMAT_CHUNK_MIN),
                  std::string(FORMAT_CHUNK_MIN, '\xAB'))
            << size;
        // If the result did not fit, the arena moved to another region, whose position starts at
        // zero. Either way one push of size + 1 bytes is expected, such as 512 for a text of 511.
        if (arena.current == region) {
            EXPECT_EQ(arena.memory_position - position, size + 1) << size;
        } else {
            EXPECT_EQ(arena.memory_position, size + 1) << size;
        }
    }
}

TEST_F(FormatFixture, EmptyResultsLeaveTheArenaAlone)
{
    ArenaRegion *region = arena.current;
    I64 position = arena.memory_position;
    S8 a = s8_format(&arena, "");
    // "%.0d" with 0 prints nothing, so this format has conversions but still an empty result.
    S8 b = s8_format(&arena, "%s%.0d", "", 0);
    for (S8 s : {a, b}) {
        EXPECT_EQ(s.count, 0);
        // Nothing was pushed, yet the pointer must be readable and lead to a zero byte, so callers
        // can pass it on as a C string.
        ASSERT_NE(s.ptr, nullptr);
        EXPECT_EQ(s.ptr[0], 0);
    }
    EXPECT_EQ(arena.current, region);
    EXPECT_EQ(arena.memory_position, position);
}

// ---- log_print --------------------------------------------------------------------------------

TEST(LogPrint, WritesTheWholeTextToStandardError)
{
    // Standard error is redirected from here until GetCapturedStderr, which returns the text and
    // restores the stream. Assertions wait until after that, so their messages are not captured.
    testing::internal::CaptureStderr();
    int rc = log_print("pid %d %v\n", 5, s8("done"));
    std::string short_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(short_text, "pid 5 done\n");

    // The whole line is 1 + 3000 + 1 + 5 = 3007 bytes, several times FORMAT_CHUNK_MIN, so text
    // lost or repeated between chunks would show.
    std::string body(3000, 'w');
    testing::internal::CaptureStderr();
    log_print("<%s>%5d", body.c_str(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<" + body + ">    1");
}

} // namespace
