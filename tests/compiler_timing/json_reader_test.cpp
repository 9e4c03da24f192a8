// The JSON scanner: string tokens, unsigned integers and the validating skip.
#include <gtest/gtest.h>

#include <string>

#include "compiler_timing/json_reader.h"

namespace {

// Runs the JSON scanner over small texts and checks both its verdict and the position where the
// cursor stops. Each case gets a fresh cursor at position 0 that points into the bytes of a
// std::string without copying them, so the tests pass named strings that outlive the cursor. The
// three table tests look at the position and any value only after a success, which leaves the
// cursor's place after a failure open there. The last two tests cover the nesting limit and the
// whitespace skip that reports whether input remains.
JsonCursor cursor(const std::string &s)
{
    return JsonCursor{S8{(const U8 *)s.data(), (I64)s.size()}, 0};
}

TEST(JsonReader, StringsAreRawViewsWithCheckedEscapes)
{
    const struct {
        const char *name;
        std::string input;
        bool ok;
        std::string content;
    } cases[] = {
        {"plain", "\"abc\"", true, "abc"},
        {"leading whitespace", " \t\r\n\"x\"", true, "x"},
        {"empty", "\"\"", true, ""},
        {"escaped quote kept raw", "\"a\\\"b\"", true, "a\\\"b"},
        {"every short escape", "\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", true, "\\\"\\/\\\\\\b\\f\\n\\r\\t"},
        {"unicode escape, either case", "\"\\u00aF\"", true, "\\u00aF"},
        {"utf-8 passes", "\"\xC3\xA9\"", true, "\xC3\xA9"},
        {"non-hex unicode digit", "\"\\u00g0\"", false, ""},
        {"unicode escape cut short", "\"\\u12\"", false, ""},
        {"unknown escape", "\"\\x\"", false, ""},
        {"raw line feed", "\"a\nb\"", false, ""},
        {"unterminated", "\"abc", false, ""},
        {"backslash at the end", "\"abc\\", false, ""},
        {"not a string", "abc", false, ""},
        {"nothing", "   ", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JsonCursor j = cursor(c.input);
        S8 out = {};
        ASSERT_EQ(json_read_string(&j, &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string((const char *)out.ptr, (size_t)out.count), c.content);
            // Every accepted input ends with its closing quote, so the cursor must have passed
            // that quote and stand at the end of the text.
            EXPECT_EQ(j.position, (I64)c.input.size());
        }
    }
}

// The largest U64, 18446744073709551615, is read and one more is refused instead of wrapping to 0.
// A sign, fraction, exponent or leading zero is refused too, while a comma or brace after the
// digits simply ends the number.
TEST(JsonReader, UnsignedIntegers)
{
    const struct {
        std::string input;
        bool ok;
        U64 value;
        I64 end;
    } cases[] = {
        {"0", true, 0, 1},
        {" 42", true, 42, 3},
        {"18446744073709551615", true, 18446744073709551615ull, 20},
        {"18446744073709551616", false, 0, 0},
        {"99999999999999999999", false, 0, 0},
        {"7,", true, 7, 1},
        {"12}", true, 12, 2},
        {"007", false, 0, 0},
        {"01", false, 0, 0},
        {"1.5", false, 0, 0},
        {"1e3", false, 0, 0},
        {"1E3", false, 0, 0},
        {"-1", false, 0, 0},
        {"+1", false, 0, 0},
        {"", false, 0, 0},
        {"x", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        JsonCursor j = cursor(c.input);
        // No case expects 12345, so a reader that reports success without storing a value is
        // caught.
        U64 v = 12345;
        ASSERT_EQ(json_read_u64(&j, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
            // Leading whitespace counts towards the position: " 42" ends at 3, and "7," ends at 1,
            // on the comma.
            EXPECT_EQ(j.position, c.end);
        }
    }
}

TEST(JsonReader, SkipsWholeValuesAndRejectsBrokenOnes)
{
    // The skip takes fractions, exponents and minus signs that json_read_u64 refuses. It also
    // differs on leading zeros: "012" succeeds here with the cursor at 1.
    const struct {
        std::string input;
        bool ok;
        I64 end; // where the cursor stops on success
    } cases[] = {
        {"1.5", true, 3},
        {"1e3", true, 3},
        {"-0.25E-7", true, 8},
        {"0", true, 1},
        {"012", true, 1}, // the number is 0; what follows is the caller's
        {"-", false, 0},
        {"-x", false, 0},
        {"1.", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {".5", false, 0},
        {"true", true, 4},
        {"false", true, 5},
        {"null", true, 4},
        {"nul", false, 0},
        {"tru", false, 0},
        {"\"s\"", true, 3},
        {"[]", true, 2},
        {"[ \n ]", true, 5},
        {"{}", true, 2},
        {"{ \t }", true, 5},
        {"[1, \"a\", [true, null], {\"k\": -2}]", true, 33},
        {"{\"a\": [1, 2], \"b\": {\"c\": \"d\"}}", true, 30},
        {"[1,]", false, 0},
        {"[1 2]", false, 0},
        {"{\"a\": 1,}", false, 0},
        {"{\"a\" 1}", false, 0},
        {"{1: 2}", false, 0},
        {"[", false, 0},
        {"{\"a\":", false, 0},
        {"", false, 0},
        {"@", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        JsonCursor j = cursor(c.input);
        ASSERT_EQ(json_skip_value(&j, 0), c.ok);
        if (c.ok) {
            EXPECT_EQ(j.position, c.end);
        }
    }
}

TEST(JsonReader, NestingStopsAfterSixtyFourLevels)
{
    auto nested = [](int levels, bool objects) {
        std::string open;
        std::string close;
        for (int i = 0; i < levels; i += 1) {
            // Odd levels become objects in the mixed form, but the innermost level stays an array
            // because an object opened with a key needs a value. Four mixed levels give
            // [{"k":[[]]}].
            bool object = objects && i % 2 == 1 && i < levels - 1;
            open += object ? "{\"k\":" : "[";
            // Closers are put in front, so the level opened last is closed first.
            close = (object ? "}" : "]") + close;
        }
        return open + close;
    };
    for (bool objects : {false, true}) {
        for (int levels : {63, 64, 65, 200}) {
            SCOPED_TRACE(std::to_string(levels) + (objects ? " mixed" : " arrays"));
            std::string s = nested(levels, objects);
            JsonCursor j = cursor(s);
            EXPECT_EQ(json_skip_value(&j, 0), levels <= 64);
            // A member value read at depth 1 has one level less.
            j = cursor(s);
            // Starting at depth 1 uses up one of the 64 levels: 63 nested arrays still fit, 64 do
            // not.
            EXPECT_EQ(json_skip_value(&j, 1), levels <= 63);
        }
    }
}

TEST(JsonReader, WhitespaceSkipReportsTheEnd)
{
    const std::string blank = " \t\r\n";
    const std::string then_x = "  x";
    const std::string form_feed = "\f1";
    JsonCursor j = cursor(blank);
    // False means that nothing but whitespace was left; the cursor has still moved past all four
    // characters.
    EXPECT_FALSE(json_skip_whitespace(&j));
    EXPECT_EQ(j.position, 4);
    j = cursor(then_x);
    EXPECT_TRUE(json_skip_whitespace(&j));
    EXPECT_EQ(j.position, 2);
    // A form feed is not JSON whitespace.
    j = cursor(form_feed);
    EXPECT_FALSE(json_skip_value(&j, 0));
}

} // namespace
