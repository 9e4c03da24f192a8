// The measureme reader: container, streams and string index, metadata,
// string resolution with its limits, and event decoding.
#include <gtest/gtest.h>

#include "profile_fixture.h"

using namespace profile;

namespace {

// Builds profile files in memory with the fixture's builders, often damages one detail, and checks
// how far the reader gets. Data goes through the stages in a fixed order: mm_read_container turns
// pages into streams, mm_open_streams checks them and fills the string table and the ProfileInfo,
// and then texts are resolved or events walked. Opened keeps the arena, streams and table alive
// together for tests that resolve single ids. The walk helper goes from file to events in one call
// and returns plain strings, so its arena can be released before the comparison.
struct Opened {
    Arena arena = {};
    MMStreams streams = {};
    MMStringTable table = {};
    ProfileInfo info = {};
    bool ok = false;

    explicit Opened(const std::vector<U8> &file)
    {
        // The arena comes first because both reading steps below are handed it.
        arena_setup(&arena);
        if (mm_read_container(&arena, s8_of(file), &streams) == 0) {
            ok = mm_open_streams(&arena, &streams, &table, &info);
        } else {
            // The destructor releases the table in every case, so a file refused by
            // mm_read_container, which never reaches mm_open_streams, still needs an initialised
            // cache.
            hm_init(&table.cache, hm_hash_u64, nullptr, 8, sizeof(S8));
        }
    }
    ~Opened()
    {
        mm_string_table_release(&table);
        arena_release(&arena);
    }
    // The text of `id`, or "FAIL".
    std::string resolve(U64 id)
    {
        // "FAIL" and "<unknown>" are different outcomes: a virtual id without an entry resolves
        // successfully to "<unknown>", while a bad address or broken string data makes the call
        // itself fail.
        S8 out = {};
        if (!mm_resolve_string(&arena, &table, id, &out, 0)) {
            return "FAIL";
        }
        return string_of(out);
    }
};

// Kinds and labels of every event, or "ERROR".
std::vector<std::string> walk(const std::vector<U8> &file, I32 *result = nullptr)
{
    Arena arena = {};
    arena_setup(&arena);
    MMStreams streams;
    std::vector<std::string> seen;
    I32 code = mm_read_container(&arena, s8_of(file), &streams);
    if (code == 0) {
        ProfileInfo info;
        // The callback captures nothing and receives the result list through the user pointer. It
        // joins the texts into a std::string of its own, which stays valid after the arena is
        // released below. An event with one argument becomes "kind:label|argument".
        code = mm_for_each_event(&arena, &streams, [](void *user, const ProfileEvent *e) {
            auto *out = (std::vector<std::string> *)user;
            std::string s = string_of(e->kind) + ":" + string_of(e->label);
            for (I64 i = 0; i < e->arg_count; i += 1) {
                s += "|" + string_of(e->args[i]);
            }
            out->push_back(s);
            return true;
        }, &seen, &info);
    }
    arena_release(&arena);
    if (result) {
        *result = code;
    }
    // Events gathered before an error are dropped, so a partly read file cannot pass for a shorter
    // good one. The exact code is still available through result.
    return code == 0 ? seen : std::vector<std::string>{"ERROR"};
}

// The file is taken by value, so the caller's good copy stays unchanged for the next case.
std::vector<U8> with_byte(std::vector<U8> f, size_t at, U8 value)
{
    f[at] = value;
    return f;
}

TEST(MeasuremeContainer, VersionsPagesAndStreams)
{
    Builder b;
    b.standard_metadata();
    std::vector<U8> good = b.file();
    // Losing three bytes at the end leaves the last page with a stated length that runs past the
    // file.
    std::vector<U8> truncated(good.begin(), good.end() - 3);
    std::vector<U8> tag3 = good;
    // The magic and the version fill the first 8 bytes, so byte 8 is the tag of the first page.
    tag3[8] = 3;
    std::vector<U8> zero_page = good;
    // A page header is one tag byte and a four-byte length; here the tag is 1 and the length is 0.
    zero_page.insert(zero_page.end(), {1, 0, 0, 0, 0});
    std::vector<U8> short_header = good;
    // These are only four of the five header bytes.
    short_header.insert(short_header.end(), {1, 1, 0, 0});
    Builder no_index;
    // This drops the stream's own header as well, not just its entries, and the container check
    // already refuses that.
    no_index.index.clear();
    // Code 2 is kept for a version other than the accepted one; the other kinds of damage give 1.
    const struct {
        const char *name;
        std::vector<U8> file;
        I32 code;
    } cases[] = {
        {"good", good, 0},
        {"version 8", with_byte(good, 4, 8), 2},
        {"version 10", with_byte(good, 4, 10), 2},
        {"seven bytes", std::vector<U8>(good.begin(), good.begin() + 7), 1},
        {"wrong magic", with_byte(good, 0, 'X'), 1},
        {"page with tag 3", tag3, 1},
        {"page of length 0", zero_page, 1},
        {"page header cut short", short_header, 1},
        {"page running past the end", truncated, 1},
        {"a stream without its header", no_index.file(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena = {};
        arena_setup(&arena);
        MMStreams streams;
        EXPECT_EQ(mm_read_container(&arena, s8_of(c.file), &streams), c.code);
        arena_release(&arena);
    }
}

TEST(MeasuremeContainer, PagesOfOneStreamAreJoinedInOrder)
{
    Rustc b;
    for (U32 i = 0; i < 40; i += 1) {
        b.activity("step" + std::to_string(i), 1, i * 10, i * 10 + 5);
    }
    // Pages of 7 bytes cut every header, string and event in pieces.
    std::vector<std::string> whole = walk(b.file());
    // The size is checked before the two walks are compared, since two failed walks would both be
    // "ERROR" and count as equal.
    ASSERT_EQ(whole.size(), 40u);
    EXPECT_EQ(whole[39], "GenericActivity:step39");
    EXPECT_EQ(walk(b.file(7)), whole);
}

TEST(MeasuremeStreams, HeadersAndIndexEntriesAreChecked)
{
    // Each case starts from a fresh Builder with valid metadata and changes one thing before the
    // streams are packed into pages. The container itself stays sound, so a refusal comes from
    // mm_open_streams.
    auto build = [](auto change) {
        Builder b;
        b.standard_metadata();
        change(b);
        return b.file();
    };
    // Stream headers are 8 bytes long, with the version at byte 4. That is why offset 4 is an
    // address inside the header, and why resizing the index to 8 keeps the header but loses the
    // metadata entry. An address equal to the data size is the first one out of range.
    const struct {
        const char *name;
        std::vector<U8> file;
        bool ok;
    } cases[] = {
        {"good", build([](Builder &) {}), true},
        {"events magic", build([](Builder &b) { b.events[1] = 'X'; }), false},
        {"string data version", build([](Builder &b) { b.data[4] = 8; }), false},
        {"string index magic", build([](Builder &b) { b.index[3] = 'X'; }), false},
        {"events not whole", build([](Builder &b) { b.events.push_back(0); }), false},
        {"index entry not whole", build([](Builder &b) { b.index.push_back(0); }), false},
        {"id above the metadata id", build([](Builder &b) { b.map(MM_INVALID_ID, b.str("x")); }), false},
        {"address in the header", build([](Builder &b) { b.map(5, MM_FIRST_REGULAR_ID + 4); }), false},
        {"address past the data", build([](Builder &b) { b.map(5, MM_FIRST_REGULAR_ID + b.data.size()); }), false},
        {"no metadata", build([](Builder &b) { b.index.resize(8); }), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(c.file);
        EXPECT_EQ(o.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(o.info.process_id, 4242u);
            EXPECT_EQ(o.info.start_time, 1700000000000000000u);
            EXPECT_EQ(o.info.event_count, 0u);
        }
    }
}

TEST(MeasuremeStreams, MetadataRules)
{
    // Both start_time and process_id must be present as plain unsigned integers, in either order.
    // Other keys such as args and cmd may appear and need only be well formed. Whitespace may
    // surround the object, but other text after it is an error.
    const struct {
        std::string json;
        bool ok;
    } cases[] = {
        {"{\"start_time\":5,\"process_id\":7}", true},
        {" \n{ \"process_id\" : 7 ,\t\"start_time\": 0 , \"args\": [1, {\"a\": null}] }\r\n", true},
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"rustc \\\"x\\\"\"}", true},
        // rustc's own escapes in its texts: a path with "é", a character
        // beyond the first plane, a zero; an escaped backslash before "u{".
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"rustc /tmp/\\u{e9}/prof\"}", true},
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"\\u{1f600} \\0\"}", true},
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"C:\\\\u{e9}\"}", true},
        // Still strict about everything else.
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"\\q\"}", false},
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"\\u{}\"}", false},
        {"{\"start_time\":5,\"process_id\":7,\"cmd\":\"\\u{e9\"}", false},
        {"{\"start_time\":05,\"process_id\":7}", false},
        {"{\"start_time\":5.0,\"process_id\":7}", false},
        {"{\"start_time\":5e3,\"process_id\":7}", false},
        {"{\"start_time\":-5,\"process_id\":7}", false},
        {"{\"start_time\":\"5\",\"process_id\":7}", false},
        {"{\"start_time\":5}", false},
        {"{\"process_id\":7}", false},
        {"{}", false},
        {"{\"start_time\":5,\"process_id\":7} x", false},
        {"{\"start_time\":5,\"process_id\":7,}", false},
        {"{\"start_time\":5 \"process_id\":7}", false},
        {"[1]", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Builder b;
        b.metadata(c.json);
        Opened o(b.file());
        EXPECT_EQ(o.ok, c.ok);
    }
}

TEST(MeasuremeStrings, ResolvingAndItsLimits)
{
    Builder b;
    b.standard_metadata();
    U64 hello = b.str("hello");
    U64 world = b.str("world");
    U64 joined = b.parts({ref(hello), text(", "), ref(world), text("!")});
    U64 nested = b.parts({text("<"), ref(joined), text(">")});
    // An id is the offset in the string data plus MM_FIRST_REGULAR_ID, so the id of the next
    // string is known before it is written. That lets a string refer to itself, and the check
    // below confirms the prediction.
    U64 self = b.data.size() + MM_FIRST_REGULAR_ID;
    EXPECT_EQ(b.parts({text("me"), ref(self)}), self);
    U64 cut = b.data.size() + MM_FIRST_REGULAR_ID;
    b.data.push_back(MM_TAG_REFERENCE); // a reference without its 8 id bytes
    b.data.push_back(1);
    b.data.push_back(MM_TAG_TERMINATOR);
    // This must stay the last text added: further string data after it could supply the terminator
    // it is meant to lack.
    U64 unterminated = b.data.size() + MM_FIRST_REGULAR_ID;
    b.data.insert(b.data.end(), {'a', 'b'});
    // Virtual ids are small numbers that the index maps to an address; 3 leads to a single run and
    // 7 to a text made of pieces.
    b.map(3, hello);
    b.map(7, joined);
    Opened o(b.file());
    ASSERT_TRUE(o.ok);
    const struct {
        const char *name;
        U64 id;
        std::string text;
    } cases[] = {
        {"single run", hello, "hello"},
        {"pieces", joined, "hello, world!"},
        {"pieces within pieces", nested, "<hello, world!>"},
        {"virtual id", 3, "hello"},
        {"virtual id of pieces", 7, "hello, world!"},
        {"unknown virtual id", 4, "<unknown>"},
        {"virtual id beyond the index", 99999, "<unknown>"},
        {"invalid id", MM_INVALID_ID, "<unknown>"},
        {"regular id into the header", MM_FIRST_REGULAR_ID + 4, "FAIL"},
        {"regular id past the data", MM_FIRST_REGULAR_ID + 100000, "FAIL"},
        {"refers to itself", self, "FAIL"},
        {"reference cut short", cut, "FAIL"},
        {"no terminator", unterminated, "FAIL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(o.resolve(c.id), c.text);
    }
    // A text of one run is used in place; one of pieces is a NUL-terminated copy.
    S8 out;
    ASSERT_TRUE(mm_resolve_string(&o.arena, &o.table, hello, &out, 0));
    // Equal pointers prove that no copy was made: the text starts at its own offset within the
    // string data.
    EXPECT_EQ(out.ptr, o.streams.string_data.ptr + (hello - MM_FIRST_REGULAR_ID));
    ASSERT_TRUE(mm_resolve_string(&o.arena, &o.table, joined, &out, 0));
    EXPECT_EQ(out.ptr[out.count], 0);
    // A failed address stays failed.
    EXPECT_EQ(o.resolve(self), "FAIL");
}

TEST(MeasuremeStrings, ChainsResolveUpToSixtyFourDeep)
{
    for (int length : {63, 64, 65}) {
        SCOPED_TRACE(length);
        Builder b;
        b.standard_metadata();
        U64 id = b.str("end");
        // The length counts "end" itself, so the loop adds length - 1 wrappers. At 64 the text is
        // 63 dots followed by "end"; at 65 resolving fails.
        for (int i = 1; i < length; i += 1) {
            id = b.parts({text("."), ref(id)});
        }
        Opened o(b.file());
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.resolve(id), length <= 64 ? std::string((size_t)length - 1, '.') + "end" : "FAIL");
    }
}

TEST(MeasuremeStrings, SparseVirtualIdsAndRepeatedEntries)
{
    Builder b;
    b.standard_metadata();
    U64 first = b.str("first");
    U64 second = b.str("second");
    b.map(90000000, first);
    b.map(12, first);
    b.map(12, second); // a later entry replaces an earlier one
    Opened o(b.file());
    ASSERT_TRUE(o.ok);
    // One entry at 90000000 among a handful makes the ids sparse, so the lookups below exercise
    // the table without use_direct.
    EXPECT_FALSE(o.table.use_direct);
    EXPECT_EQ(o.resolve(90000000), "first");
    EXPECT_EQ(o.resolve(12), "second");
    EXPECT_EQ(o.resolve(13), "<unknown>");
}

TEST(MeasuremeStrings, TextsStopAtSixteenMebibytes)
{
    // Each level doubles the one below: level k is 2^k bytes.
    Builder b;
    b.standard_metadata();
    // The index in this list equals k, as level 0 is the single byte "a".
    std::vector<U64> level{b.str("a")};
    for (int k = 1; k <= 25; k += 1) {
        level.push_back(b.parts({ref(level.back()), ref(level.back())}));
    }
    // A single run is one byte over the limit here, so the limit is shown to hold for plain runs
    // as well as for texts put together from pieces.
    U64 long_run = b.data.size() + MM_FIRST_REGULAR_ID;
    b.data.insert(b.data.end(), (size_t)MM_MAX_STRING_BYTES + 1, 'x');
    b.data.push_back(MM_TAG_TERMINATOR);
    Opened o(b.file());
    ASSERT_TRUE(o.ok);
    S8 out;
    ASSERT_TRUE(mm_resolve_string(&o.arena, &o.table, level[24], &out, 0));
    // Level 24 is 2^24 = 16777216 bytes, exactly the limit, and is accepted. Level 25 would be
    // 33554432 bytes although only a few stored bytes describe it, so the limit must apply to the
    // resolved length.
    EXPECT_EQ(out.count, MM_MAX_STRING_BYTES);
    EXPECT_FALSE(mm_resolve_string(&o.arena, &o.table, level[25], &out, 0));
    EXPECT_FALSE(mm_resolve_string(&o.arena, &o.table, long_run, &out, 0));
}

TEST(MeasuremeStrings, ScanBudgetBoundsOverlappingStrings)
{
    // Every event names an address inside one long run, so resolving scans
    // the rest of the run each time: quadratic work without the budget.
    auto build = [](U32 events) {
        Builder b;
        b.standard_metadata();
        U64 kind = b.str("GenericActivity");
        U64 run = b.str(std::string(20000, 'r'));
        for (U32 i = 0; i < events; i += 1) {
            // Adding i to the id starts the label i bytes into the run, which leaves 20000 - i
            // characters to scan.
            b.interval(kind, run + i, 1, i, i + 1);
        }
        return b.file();
    };
    // Starting at -1 shows that the 0 checked below was really written by the walk.
    I32 code = -1;
    EXPECT_EQ(walk(build(10), &code).size(), 10u);
    EXPECT_EQ(code, 0);
    // With 20000 events the scans add up to 20000 + 19999 + ... + 1, about 200 million bytes,
    // against about 200 thousand for the ten events above. The file is well formed, so only the
    // budget can refuse it.
    walk(build(20000), &code);
    EXPECT_EQ(code, 1);
}

TEST(MeasuremeEvents, PayloadsLabelsAndArguments)
{
    const U64 big = 0xABCDEF012345ull; // uses the high 16 bits
    // Some literals are split after \x1e because a hex escape takes in all hex digits that follow:
    // with an "a" directly behind it, it would be read as \x1ea.
    const struct {
        const char *name;
        std::string id_text;
        U64 p1, p2;
        bool ok;
        // The later interval rows give the type as a plain 0 and so rely on
        // ProfileEventType_Interval being 0.
        U8 type;
        // An instant has equal start and end, and an integer event has both at 0 with its number
        // in value. In these two the second payload carries a marker instead of an end time.
        U64 start, end, value;
        // The first separator ends the label and each further one ends an argument. Two in a row
        // give an empty argument, and so does one at the very end.
        std::vector<std::string> args; // first is the label
    } cases[] = {
        {"interval", "parse_crate", 5, big, true, ProfileEventType_Interval, 5, big, 0, {"parse_crate"}},
        {"empty interval", "x", 9, 9, true, ProfileEventType_Interval, 9, 9, 0, {"x"}},
        {"instant", "x", big, MM_INSTANT_MARKER, true, ProfileEventType_Instant, big, big, 0, {"x"}},
        {"integer", "x", 77, MM_INTEGER_MARKER, true, ProfileEventType_Integer, 0, 0, 77, {"x"}},
        {"end before start", "x", 10, 9, false, 0, 0, 0, 0, {}},
        {"arguments", "typeck\x1e" "a\x1e\x1e" "b", 1, 2, true, 0, 1, 2, 0, {"typeck", "a", "", "b"}},
        {"only separator at the end", "label\x1e", 1, 2, true, 0, 1, 2, 0, {"label", ""}},
        {"starts with the separator", "\x1e" "arg", 1, 2, false, 0, 0, 0, 0, {}},
        {"empty text", "", 1, 2, false, 0, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena = {};
        arena_setup(&arena);
        MMRawEvent raw;
        raw.kind = 1;
        raw.id = 2;
        raw.thread = 33;
        raw.payload1_low = (U32)c.p1;
        raw.payload2_low = (U32)c.p2;
        // Payloads are 48 bits wide. Their top 16 bits share this field, the first payload's in
        // the upper half and the second's in the lower. For p1 = 5 and p2 = 0xABCDEF012345 the
        // field is 0x0000ABCD and payload2_low is 0xEF012345.
        raw.payload_high = (U32)(((c.p1 >> 32) << 16) | (c.p2 >> 32));
        ProfileEvent e;
        // Kind and label text are handed over already resolved, so decoding is tested without a
        // string table, and raw.kind needs no matching string.
        ASSERT_EQ(mm_decode_event(&arena, s8("Kind"), s8_of(c.id_text), &raw, &e), c.ok);
        if (c.ok) {
            EXPECT_EQ(e.type, c.type);
            EXPECT_EQ(e.start, c.start);
            EXPECT_EQ(e.end, c.end);
            EXPECT_EQ(e.value, c.value);
            EXPECT_EQ(e.thread_id, 33u);
            EXPECT_EQ(e.event_id, 2u);
            // The label goes first to match the layout of the args column.
            std::vector<std::string> got{string_of(e.label)};
            for (I64 i = 0; i < e.arg_count; i += 1) {
                got.push_back(string_of(e.args[i]));
            }
            EXPECT_EQ(got, c.args);
        }
        arena_release(&arena);
    }
}

TEST(MeasuremeEvents, WalkDecodesEveryEventInOrderAndStopsAtTheFirstBadOne)
{
    Builder b;
    b.standard_metadata();
    U64 kind = b.str("Query");
    U64 key = b.str("DefId(0:1 ~ a[0000]::f)");
    U64 id = b.parts({ref(b.str("typeck")), text("\x1e"), ref(key)});
    // Virtual id 0 is a valid id like any other, and the interval below uses it as its event id.
    b.map(0, id);
    b.interval(kind, 0, 1, 10, 20);
    b.instant(kind, b.str("mark"), 1, 30);
    b.integer(b.str("ArtifactSize"), b.str("object_file\x1e" "a.o"), 1, 4096);
    std::vector<std::string> expected{"Query:typeck|DefId(0:1 ~ a[0000]::f)", "Query:mark",
                                      "ArtifactSize:object_file|a.o"};
    EXPECT_EQ(walk(b.file()), expected);

    Builder empty;
    empty.standard_metadata();
    I32 code = -1;
    // A file without events is a success with an empty list, which differs from a failure because
    // that would return "ERROR".
    EXPECT_TRUE(walk(empty.file(), &code).empty());
    EXPECT_EQ(code, 0);

    b.interval(kind, MM_FIRST_REGULAR_ID + 3, 1, 40, 50); // event id in the header
    // The three good events come before the bad one, yet the result is only "ERROR" because walk
    // discards what it had gathered.
    EXPECT_EQ(walk(b.file()), std::vector<std::string>{"ERROR"});
}

} // namespace
