// String views, splitting, searching, lists, UTF conversion and durations.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "base/base.h"

namespace {

// These tests check string code built on views, a pointer with a byte count, so zeros are ordinary
// bytes and slicing needs no copy. Most tests run a table of inputs and expected results through
// one function and turn each view into std::string to compare and print it. Functions that build
// text take an arena from the fixture, and its position shows how much they used. Search is
// compared with std::string, and terminal quoting is read back by a small decoder on generated
// bytes.
std::string str(S8 s)
{
    return s.count > 0 ? std::string((const char *)s.ptr, (size_t)s.count) : std::string();
}

// The view borrows the bytes of s, so s has to outlive it and stay unchanged meanwhile.
S8 view(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

struct ArenaFixture : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }
};

// ---- Views and comparisons -------------------------------------------------------------

TEST(S8View, LiteralsCountEmbeddedZeros)
{
    // The length comes from the literal itself and leaves out only the closing zero; a scan for a
    // zero would give 1.
    EXPECT_EQ(s8("a\0b").count, 3);
    EXPECT_EQ(s8("").count, 0);
    EXPECT_NE(s8("").ptr, nullptr);
}

TEST(S8View, FromCstrStopsAtZeroOrMaxCount)
{
    EXPECT_EQ(str(s8_from_cstr("hello", 100)), "hello");
    // The limit wins when it comes before the zero, so the result need not be followed by a zero
    // byte.
    EXPECT_EQ(str(s8_from_cstr("hello", 3)), "hel");
    S8 none = s8_from_cstr(nullptr, 10);
    EXPECT_EQ(none.ptr, nullptr);
    EXPECT_EQ(none.count, 0);
    const U16 wide[] = {'a', 'b', 0, 'c'};
    // The zero at index 2 ends the text, so 'c' is not counted.
    EXPECT_EQ(s16_from_wcstr(wide, 10).count, 2);
    EXPECT_EQ(s16_from_wcstr(wide, 1).count, 1);
    EXPECT_DEATH(s8_from_cstr("x", -1), "assert failed 'max_count >= 0'");
    EXPECT_DEATH(s16_from_wcstr(wide, -1), "assert failed 'max_count >= 0'");
}

TEST(S8View, EqualityAndAffixes)
{
    // "starts" and "ends" ask whether a starts or ends with b, so swapping the two views changes
    // the answer.
    struct Case {
        S8 a, b;
        bool equal, starts, ends;
    } cases[] = {
        {s8("abc"), s8("abc"), true, true, true},
        {s8("abc"), s8("ab"), false, true, false},
        {s8("abc"), s8("bc"), false, false, true},
        {s8("ab"), s8("abc"), false, false, false},
        {s8("abc"), s8("ABC"), false, false, false}, // never folds case
        {s8(""), S8{}, true, true, true},            // empty views are equal whatever their pointers
        {s8("abc"), s8(""), false, true, true},       // an empty affix always matches
        {s8("a\0b"), s8("a\0c"), false, false, false},
        {s8("a\0bc"), s8("a\0b"), false, true, false}, // zeros are ordinary bytes
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s8_equal(c.a, c.b), c.equal) << str(c.a) << " / " << str(c.b);
        EXPECT_EQ(s8_starts_with(c.a, c.b), c.starts) << str(c.a) << " / " << str(c.b);
        EXPECT_EQ(s8_ends_with(c.a, c.b), c.ends) << str(c.a) << " / " << str(c.b);
    }
}

TEST(S8View, Slicing)
{
    EXPECT_EQ(str(s8_strip_prefix(s8("libfoo.so"), s8("lib"))), "foo.so");
    // A prefix that does not match leaves the text as it was; there is no separate sign of
    // failure.
    EXPECT_EQ(str(s8_strip_prefix(s8("foo"), s8("lib"))), "foo");
    EXPECT_EQ(str(s8_strip_suffix(s8("rustc.exe"), s8(".exe"))), "rustc");
    EXPECT_EQ(str(s8_strip_suffix(s8("rustc"), s8(".exe"))), "rustc");

    S8 s = s8("abcdef");
    // These functions change the view they are given and also return it, which is why s is set
    // anew between the cases.
    EXPECT_EQ(str(s8_skip(&s, 2)), "cdef");
    EXPECT_EQ(str(s), "cdef"); // in place
    // Counts beyond the length are cut to it: skipping 100 of 4 bytes leaves an empty view, not a
    // negative count.
    EXPECT_EQ(str(s8_skip(&s, 100)), "");
    s = s8("abcdef");
    EXPECT_EQ(str(s8_drop(&s, 2)), "abcd");
    // Only "abcd" is left here, so dropping 10 empties it.
    EXPECT_EQ(s8_drop(&s, 10).count, 0);
    s = s8("abcdef");
    EXPECT_EQ(str(s8_suffix(&s, 2)), "ef");
    s = s8("abcdef");
    // Asking for more than there is keeps the whole text.
    EXPECT_EQ(str(s8_suffix(&s, 10)), "abcdef");
}

TEST(S8View, Splits)
{
    S8Split at = s8_split_at(s8("abcdef"), 2);
    EXPECT_EQ(str(at.head), "ab");
    EXPECT_EQ(str(at.tail), "cdef");
    EXPECT_TRUE(at.found);
    // An index past the end puts everything in the head, and found tells this apart from a real
    // split.
    at = s8_split_at(s8("ab"), 3);
    EXPECT_EQ(str(at.head), "ab");
    EXPECT_EQ(at.tail.count, 0);
    EXPECT_FALSE(at.found);

    // Only the first '=' splits, and it belongs to neither half; the second stays in the tail.
    S8Split first = s8_split_first(s8("a=b=c"), '=');
    EXPECT_EQ(str(first.head), "a");
    EXPECT_EQ(str(first.tail), "b=c");
    EXPECT_TRUE(first.found);
    S8 abc = s8("abc");
    first = s8_split_first(abc, '=');
    EXPECT_EQ(str(first.head), "abc");
    EXPECT_EQ(first.tail.count, 0);
    EXPECT_EQ(first.tail.ptr, abc.ptr + 3); // the empty view at the end of s
    EXPECT_FALSE(first.found);
    first = s8_split_first(S8{}, '=');
    // A null view gives null halves, with no pointer made up for them.
    EXPECT_EQ(first.head.ptr, nullptr);
    EXPECT_EQ(first.tail.ptr, nullptr);
    EXPECT_FALSE(first.found);

    EXPECT_EQ(str(s8_before_last(s8("a/b/c"), '/')), "a/b");
    EXPECT_EQ(str(s8_before_last(s8("abc"), '/')), "abc");
    // A separator at the very start gives an empty result, while a text without one comes back
    // whole.
    EXPECT_EQ(str(s8_before_last(s8("/abc"), '/')), "");
    EXPECT_EQ(s8_before_last(S8{}, '/').ptr, nullptr);
}

// Windows paths split at either separator and after a drive; Linux paths only
// at '/', where a backslash is an ordinary byte of a name.
TEST(S8View, PathLastComponentTable)
{
    struct Case {
        const char *path;
        U8 separator;
        const char *last;
    };
    // A drive needs a letter before the colon: "D:x" gives "x", but "1:x" is a plain name. A path
    // that ends in a separator has an empty last component.
    const Case cases[] = {
        {"C:\\Users\\me\\project", '\\', "project"},
        {"C:\\", '\\', ""},
        {"C:", '\\', ""},
        {"D:x", '\\', "x"},
        {"D:\\a/b", '\\', "b"},
        {"D:\\a/b\\", '\\', ""},
        {"\\\\server\\share\\x", '\\', "x"},
        {"\\\\server\\share", '\\', "share"},
        {"cargo.exe", '\\', "cargo.exe"},
        {"1:x", '\\', "1:x"},
        {"/home/me/project", '/', "project"},
        {"/", '/', ""},
        {"make", '/', "make"},
        {"/tmp/a\\b", '/', "a\\b"},
        {"/tmp/C:x", '/', "C:x"},
        {"", '/', ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(str(s8_path_last_component(s8_from_cstr(c.path, 1000), c.separator)), c.last);
    }
}

// ---- Searching and parsing -----------------------------------------------------------------

TEST(S8Find, TableOfShortAndLongNeedles)
{
    // A failed search returns the haystack's count, never a negative number. The expected value -1
    // stands for that count so that the table need not spell out lengths.
    struct Case {
        const char *haystack;
        I64 start;
        const char *needle;
        I64 expected; // -1: the haystack's count
    } cases[] = {
        {"abcabc", 2, "bc", 4},
        {"abcabc", 0, "bc", 1},
        {"abcabc", 0, "", -1},
        {"", 0, "a", 0},
        {"abc", 5, "a", -1},
        {"abc", 0, "abcd", -1},
        {"aaaab", 0, "aab", 2},
        {"xxabcdefghijklmnop", 0, "abcdefghijk", 2},         // long needle
        {"abcdefghijXabcdefghijk", 0, "abcdefghijk", 11},     // near miss then hit
        {"abcdefghijXabcdefghijk", 12, "abcdefghijk", -1},
        {"the needle is at the end: 0123456789", 0, "0123456789", 26},
        {"ababababababababab", 3, "bababababa", 3},
    };
    for (const Case &c : cases) {
        S8 h = s8_from_cstr(c.haystack, 1000);
        // For a start past the end, as with 5 in "abc", the result is still the count 3 and not
        // the start.
        I64 expected = c.expected < 0 ? h.count : c.expected;
        EXPECT_EQ(s8_find(h, c.start, s8_from_cstr(c.needle, 1000)), expected)
            << c.haystack << " @" << c.start << " " << c.needle;
    }
}

TEST(S8Find, AgreesWithStdStringOnGeneratedTexts)
{
    // Small alphabets make many partial matches, where shift tables go wrong.
    U64 state = 12345;
    auto next = [&]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the upper ones are used.
        return (U32)(state >> 33);
    };
    for (int round = 0; round < 2000; round += 1) {
        std::string h, n;
        // The needle has at least one letter, because the two searches differ on an empty one:
        // std::string returns the start, s8_find the haystack's count.
        int hl = (int)(next() % 40), nl = 1 + (int)(next() % 14);
        for (int i = 0; i < hl; i += 1) h += (char)('a' + next() % 3);
        for (int i = 0; i < nl; i += 1) n += (char)('a' + next() % 3);
        I64 start = (I64)(next() % 10);
        size_t want = h.empty() ? 0 : h.find(n, (size_t)start);
        // npos becomes the haystack's size, which is how s8_find reports that there is no match.
        I64 expected = h.empty() ? 0 : (want == std::string::npos ? (I64)h.size() : (I64)want);
        ASSERT_EQ(s8_find(view(h), start, view(n)), expected) << h << " @" << start << " " << n;
    }
}

TEST(S8Parse, Unsigned)
{
    // Failure is reported as 0, the same as a parsed zero. In base 8, "19" gives 1 * 8 + 9 = 17:
    // the digit 9 is taken at its own value.
    struct Case {
        const char *text;
        U32 base;
        U64 expected;
    } cases[] = {
        {"ff", 16, 255}, {"FF", 16, 255},    {"12x", 10, 0},   {"19", 8, 17},
        {"", 10, 0},     {"10", 1, 0},       {"10", 17, 0},    {"-1", 10, 0},
        {"18446744073709551615", 10, 18446744073709551615ull},
        {"18446744073709551616", 10, 0}, // wraps around
        {"101", 2, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s8_parse_u64(s8_from_cstr(c.text, 100), c.base), c.expected) << c.text;
    }
}

// ---- Lists and building -------------------------------------------------------------------

TEST_F(ArenaFixture, ListsJoinWithPreSepPost)
{
    // Pushing to the front means the texts are given in reverse of the order they are joined in.
    S8List list = {};
    s8_list_push_front(&list, &arena, s8("b"));
    s8_list_push_front(&list, &arena, s8(""));
    s8_list_push_front(&list, &arena, s8("a"));
    // Three pushes but two nodes: an empty text adds none, so the join below puts no separator
    // around it.
    EXPECT_EQ(list.node_count, 2);
    S8Node *node = s8_list_push_format(&list, &arena, "%d", 42);
    ASSERT_NE(node, nullptr);
    // A format that yields no text returns null, so callers must not use the node unchecked.
    EXPECT_EQ(s8_list_push_format(&list, &arena, "%s", ""), nullptr);
    EXPECT_EQ(list.node_count, 3);
    // The size counts only the texts, 1 + 1 + 2; the join has to add its own parts.
    EXPECT_EQ(list.total_size, 4);
    EXPECT_EQ(list.last, node);

    S8 joined = s8_list_join(&arena, list, S8Join{s8("["), s8(", "), s8("]")});
    EXPECT_EQ(str(joined), "[a, b, 42]");
    EXPECT_EQ(joined.ptr[joined.count], 0);
    EXPECT_EQ(str(s8_list_join(&arena, list, S8Join{})), "ab42");
    // An empty list still gets the opening and closing text, but no separator.
    S8List empty = {};
    EXPECT_EQ(str(s8_list_join(&arena, empty, S8Join{s8("<"), s8(","), s8(">")})), "<>");
}

TEST_F(ArenaFixture, ConcatAndLower)
{
    S8 parts[] = {s8("ab"), s8(""), s8("cd")};
    S8 c = s8_concat(&arena, 3, parts);
    EXPECT_EQ(str(c), "abcd");
    EXPECT_EQ(c.ptr[c.count], 0);
    I64 before = arena.memory_position;
    // Nothing to join still yields a terminated text, which costs the arena one byte.
    S8 none = s8_concat(&arena, 0, parts);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(arena.memory_position, before + 1); // still one zero byte

    S8 lower = s8_lower(&arena, s8("MiXeD \xC3\x89Z"));
    EXPECT_EQ(str(lower), "mixed \xC3\x89z"); // bytes of 0x80 and above unchanged
    before = arena.memory_position;
    // Unlike joining zero parts, lowering an empty text takes no memory at all, not even for a
    // zero byte.
    EXPECT_EQ(s8_lower(&arena, S8{}).count, 0);
    EXPECT_EQ(arena.memory_position, before);
}

// ---- UTF-8 and UTF-16 ---------------------------------------------------------------------

TEST(Utf8, DecodeTable)
{
    // A failed decode gives 0xFFFFFFFF and advances by one byte, so a caller can go on with the
    // next byte. For the two bytes C3 A9 the result is (3 << 6) | 0x29 = 0xE9.
    struct Case {
        const char *bytes;
        I64 count;
        U32 advance, codepoint;
    } cases[] = {
        {"A", 1, 1, 'A'},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xE2\x82\xAC", 3, 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\x80", 1, 1, 0xFFFFFFFF},         // continuation as a first byte
        {"\xF8\x80\x80\x80", 4, 1, 0xFFFFFFFF},
        {"\xE2\x82", 2, 1, 0xFFFFFFFF},     // missing byte
        {"\xE2\x28\xA1", 3, 1, 0xFFFFFFFF}, // bad continuation
        {"\xC0\xAF", 2, 2, 0x2F},           // over-long forms are not rejected
        {"\xED\xA0\x80", 3, 3, 0xD800},     // nor surrogates
    };
    for (const Case &c : cases) {
        // The count is passed separately and bounds the read: the three-byte form cut to two bytes
        // must fail and not look at the byte after it.
        Utf8Decode d = utf8_decode((const U8 *)c.bytes, c.count);
        EXPECT_EQ(d.advance, c.advance) << c.bytes;
        EXPECT_EQ(d.codepoint, c.codepoint) << c.bytes;
    }
}

// ---- Quoting for terminals ----------------------------------------------------------------

TEST_F(ArenaFixture, TerminalQuotingTable)
{
    // std::string holds the texts because one of them contains a zero byte, which a plain C string
    // would end at.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        // Nothing to quote: the text as it is.
        {"src/main.c", "src/main.c"},
        {"", ""},
        {"with space and 'single' quotes", "with space and 'single' quotes"},
        {"caf\xC3\xA9.c", "caf\xC3\xA9.c"},
        {"\xE6\xBC\xA2\xE5\xAD\x97/\xF0\x9F\x98\x80", "\xE6\xBC\xA2\xE5\xAD\x97/\xF0\x9F\x98\x80"},
        {"nbsp\xC2\xA0" "after C1", "nbsp\xC2\xA0" "after C1"}, // U+00A0, the first past the C1 controls
        {"~\xEF\xBF\xBF", "~\xEF\xBF\xBF"},                       // U+FFFF is not a control
        // Escape sequences that would clear the screen or retitle the window.
        {"a\x1B[2Jb", "\"a\\033[2Jb\""},
        {"\x1B]0;t\x07", "\"\\033]0;t\\a\""},
        // Named escapes, as C and git write them.
        {"a\nforged line", "\"a\\nforged line\""},
        {"a\tb\rc\bd\fe\vf", "\"a\\tb\\rc\\bd\\fe\\vf\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\x.c", "\"C:\\\\dir\\\\x.c\""},
        // Other control bytes, DEL and a zero byte in three octal digits.
        {"x\x01y\x1Fz", "\"x\\001y\\037z\""},
        {"del\x7F", "\"del\\177\""},
        {std::string("a\0b", 3), "\"a\\000b\""},
        // C1 controls are valid UTF-8 but some terminals obey U+009B as CSI.
        {"\xC2\x9B" "2J", "\"\\302\\2332J\""},
        {"\xC2\x80", "\"\\302\\200\""},
        // Each byte outside valid UTF-8, and only those, in octal.
        {"bad\xFF", "\"bad\\377\""},
        {"\x80", "\"\\200\""},
        {"cut\xE2\x82", "\"cut\\342\\202\""},
        {"\xE2\x28\xA1", "\"\\342(\\241\""},
        {"\xC0\xAF", "\"\\300\\257\""},                 // over-long "/"
        {"\xED\xA0\x80", "\"\\355\\240\\200\""},         // a surrogate
        {"\xF4\x90\x80\x80", "\"\\364\\220\\200\\200\""}, // past U+10FFFF
        {"\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9\\377\xC3\xA9\""}, // valid UTF-8 around it stays
    };
    for (const Case &c : cases) {
        S8 in = view(c.in);
        S8 out = s8_quoted_for_terminal(&arena, in);
        EXPECT_EQ(str(out), c.out) << c.in;
        // The pointer comparison proves that the input view itself came back. Callers must
        // therefore keep the input alive as long as the result.
        if (c.in == c.out && !c.in.empty()) {
            EXPECT_EQ(out.ptr, in.ptr) << "a text with nothing to quote is not copied: " << c.in;
        }
    }
}

// Reads a quoted text back, as a C compiler would read the string literal.
std::string unquote_for_test(const std::string &q)
{
    // A text without quotes around it was passed through unchanged. This is unambiguous, since a
    // text that contains a quote character is itself quoted.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return q;
    }
    std::string out;
    // The loop starts after the opening quote and stops before the closing one.
    for (size_t i = 1; i + 1 < q.size(); i += 1) {
        if (q[i] != '\\') {
            out += q[i];
            continue;
        }
        char e = q[++i];
        // The two strings run in parallel: 'n' is at index 3 in the first, and the newline is at
        // index 3 in the second.
        const char *letters = "abtnvfr";
        const char *bytes = "\a\b\t\n\v\f\r";
        // strchr also finds the terminating zero, so a zero byte in e would match without the
        // second test.
        if (const char *at = strchr(letters, e); at && e) {
            out += bytes[at - letters];
        } else if (e >= '0' && e <= '3') {
            // Three octal digits make one byte: \033 is (3 << 3) | 3 = 27, and \377 is 255. A
            // first digit above 3 would not fit in a byte.
            out += (char)(((e - '0') << 6) | ((q[i + 1] - '0') << 3) | (q[i + 2] - '0'));
            // Two more digits were used up here; the loop steps over the last one itself.
            i += 2;
        } else {
            // What remains are the escaped quote and backslash, which stand for themselves.
            out += e;
        }
    }
    return out;
}

TEST_F(ArenaFixture, TerminalQuotingIsSafeAndReadsBackOnRandomBytes)
{
    // Random texts weighted towards the bytes that matter: controls, quotes,
    // UTF-8 lead and continuation bytes.
    const U8 pool[] = {0x00, 0x07, 0x09, 0x0A, 0x1B, 0x1F, ' ', '"', '\\', 'a', '[', 0x7F, 0x80, 0x9B, 0xA9,
                       0xBF, 0xC2, 0xC3, 0xE2, 0xED, 0xF0, 0xF4, 0xF8, 0xFF};
    U64 state = 0x9E3779B97F4A7C15ull;
    for (int round = 0; round < 2000; round += 1) {
        std::string in;
        // Lengths run from 0 to 11, so the empty text is covered too.
        I64 length = (I64)(state % 12);
        for (I64 i = 0; i < length; i += 1) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            in += (char)pool[(state >> 33) % sizeof(pool)];
        }
        std::string out = str(s8_quoted_for_terminal(&arena, view(in)));
        // Reading back the exact input shows that quoting loses nothing, even for bytes that are
        // not valid UTF-8.
        EXPECT_EQ(unquote_for_test(out), in);
        // What reaches the terminal: printable ASCII and valid UTF-8 of code
        // points past the C1 controls, nothing else.
        for (size_t i = 0; i < out.size();) {
            Utf8Decode d = utf8_decode((const U8 *)out.data() + i, (I64)(out.size() - i));
            // The upper limit leaves out 0x7F, the DEL control. A failed decode also advances by
            // 1, but its code point 0xFFFFFFFF fails this range.
            bool ascii_ok = d.advance == 1 && d.codepoint >= 0x20 && d.codepoint < 0x7F;
            // Indexed by the number of bytes: the smallest code point that needs that many.
            // utf8_decode accepts over-long forms and surrogates, so they have to be ruled out
            // here. C0 AF decodes to 0x2F in two bytes, which is below 0x80.
            const U32 shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
            U32 cp = d.codepoint;
            bool wide_ok = d.advance > 1 && cp >= 0xA0 && cp >= shortest[d.advance] && cp <= 0x10FFFF &&
                           (cp < 0xD800 || cp > 0xDFFF);
            ASSERT_TRUE(ascii_ok || wide_ok) << "byte " << i << " of the quoted form of a text of " << in.size()
                                             << " bytes";
            i += d.advance;
        }
        // Moves the generator on after each round. When the length is 0 the loop above does not
        // step it, and without this line all later rounds would repeat the empty text.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
    }
}

TEST_F(ArenaFixture, Utf16RoundTripAndInvalidBytes)
{
    S8 text = s8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    I64 before = arena.memory_position;
    S16 wide = s16_from_s8(&arena, text);
    // U+1F600 needs two units: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give 0xD83D
    // and whose lower ten bits 0x200 give 0xDE00.
    const U16 expected[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'};
    ASSERT_EQ(wide.count, 6);
    for (int i = 0; i < 6; i += 1) {
        EXPECT_EQ(wide.ptr[i], expected[i]) << i;
    }
    EXPECT_EQ(wide.ptr[6], 0);
    // Six units and the terminating one take 14 bytes.
    EXPECT_EQ(arena.memory_position, before + 2 * 6 + 2); // unused reservation given back

    S8 back = s8_from_s16(&arena, wide);
    EXPECT_TRUE(s8_equal(back, text));
    EXPECT_EQ(back.ptr[back.count], 0);

    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    S16 bad = s16_from_s8(&arena, s8("a\xFF" "b"));
    // The invalid byte turns into one '?' and decoding goes on right after it, so 'b' survives.
    ASSERT_EQ(bad.count, 3);
    EXPECT_EQ(bad.ptr[1], '?');
    EXPECT_EQ(bad.ptr[2], 'b');

    const U16 lone[] = {'x', 0xD800};
    S8 lone8 = s8_from_s16(&arena, S16{lone, 2});
    EXPECT_EQ(str(lone8), "x\xED\xA0\x80"); // a lone surrogate becomes three bytes

    before = arena.memory_position;
    // Empty input gives a null view and no terminator, so callers cannot count on a readable zero
    // there.
    EXPECT_EQ(s16_from_s8(&arena, S8{}).ptr, nullptr);
    EXPECT_EQ(s8_from_s16(&arena, S16{}).ptr, nullptr);
    EXPECT_EQ(arena.memory_position, before);
}

// ---- Durations --------------------------------------------------------------------------------

TEST_F(ArenaFixture, DurationTexts)
{
    const I64 ms = 1000000, s = 1000 * ms, min = 60 * s, hr = 60 * min;
    // units names the smallest unit shown, from 0 for hours to 5 for nanoseconds. What lies below
    // it is cut off, not rounded: 1500 ms with units 2 is "1s". Parts that are zero are left out,
    // and if nothing is left the text is "0".
    struct Case {
        I64 ns;
        U8 units;
        // Padding gives minutes and seconds two digits and the smaller units three, but leaves
        // hours alone. It also applies to the first part, as in "05m". A negative duration carries
        // its sign on each part.
        bool padded;
        const char *expected;
    } cases[] = {
        {0, 5, false, "0"},
        {0, 0, true, "0"},
        {0, 3, true, "0"},
        {1500 * ms, 5, false, "1s 500ms"},
        {1500 * ms, 2, false, "1s"},
        {hr, 5, false, "1hr"},
        {hr, 0, true, "1hr"},
        {5 * min, 5, true, "05m"},
        {1000, 5, false, "1us"},
        {hr + min, 5, false, "1hr 1m"},
        {2 * hr + 3 * min + 4 * s + 5 * ms + 6000 + 7, 5, false, "2hr 3m 4s 5ms 6us 7ns"},
        {2 * hr + 3 * min + 4 * s + 5 * ms + 6000 + 7, 5, true, "2hr 03m 04s 005ms 006us 007ns"},
        {3 * min + 4 * s, 3, false, "3m 4s"},
        {4 * s + 5 * ms, 3, true, "04s 005ms"},
        {7, 5, true, "007ns"},
        {7, 4, false, "0"},
        {5 * ms + 6000, 5, false, "5ms 6us"},
        {-1500 * ms, 5, false, "-1s -500ms"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(str(format_duration(&arena, c.ns, c.units, c.padded)), c.expected)
            << c.ns << " u=" << (int)c.units << " p=" << c.padded;
    }
}

TEST(StringSelftest, Passes)
{
    // The first run lets the scratch arena take whatever memory it needs, so the position read
    // next is a settled baseline.
    string_selftest();
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    I64 position = scratch.arena->memory_position;
    ArenaRegion *region = scratch.arena->current;
    // The scratch has to end before the second run, so that this run starts from the same position
    // that the later scratch_begin should find again.
    scratch_end(scratch);
    string_selftest(); // leaves the scratch arena where it was
    scratch = scratch_begin(nullptr, 0);
    EXPECT_EQ(scratch.arena->memory_position, position);
    EXPECT_EQ(scratch.arena->current, region);
    scratch_end(scratch);
}

} // namespace
