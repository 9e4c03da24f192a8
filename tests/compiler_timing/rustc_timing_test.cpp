// The timing analysis: sections and their nesting, query keys and the top
// query rows, the fast and the general pass, failures, and real profiles made
// by the machine's rustc.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "compiler_timing/json_reader.h"
#include "compiler_timing/rustc_timing_json.h"
#include "os/os.h"
#include "profile_fixture.h"

using namespace profile;

namespace {

// Drives the timing analysis with profile bytes and checks the tables that come back. Synthetic
// profiles come from the Rustc builder, whose file() bytes go into an Analysis; many tests do this
// twice, with flags 0 and with the general pass forced, and compare the JSON, so that two ways of
// computing must agree. The order in which a test adds events matters, because an event that ends
// before an earlier one pushes the analysis off its fast pass. The later tests compile small
// programs with the local rustc, check relations instead of exact times, and skip themselves when
// there is no rustc.
const U64 S = 1000000000ull; // one second in nanoseconds

// Runs one analysis in its constructor and keeps the arena until it is destroyed, so the tables in
// timing can be read for as long as the object lives. On failure json stays empty, and two failed
// runs would compare equal; tests therefore assert code before they compare json.
struct Analysis {
    I32 code = -1;
    RustcTiming timing = {};
    std::string json; // the tables as `tnw rustc-timing` prints them
    Arena arena = {};

    Analysis(const std::vector<U8> &file, U32 flags)
    {
        arena_setup(&arena);
        // The file is borrowed for this call alone. Callers pass temporaries such as r.file(),
        // which are gone once the declaration ends, so the tables may not point into these bytes.
        code = rustc_timing_analyze_bytes(&arena, s8_of(file), &timing, flags);
        if (code == 0) {
            S8List out = {};
            rustc_timing_json(&out, &arena, &timing);
            json = string_of(s8_list_join(&arena, out, S8Join{}));
        }
    }
    ~Analysis() { arena_release(&arena); }
    // A copy would hold the same arena, and both destructors would release it.
    Analysis(const Analysis &) = delete;

    // Finds a row by its displayed name, since the row order depends on the times. Sections that
    // did not occur have rows too, with present unset, so callers dereference the result for a
    // known name without a null check; a misspelt name gives null.
    const TimingSection *section(const std::string &name) const
    {
        for (I64 i = 0; i < timing.section_count; i += 1) {
            if (string_of(timing.sections[i].name) == name) {
                return &timing.sections[i];
            }
        }
        return nullptr;
    }
};

struct Expected {
    std::string name;
    double seconds;
    // Share of the time spans of the threads added together, from 0 to 100. Gaps between intervals
    // belong to that total.
    double percent;
};

// Each case lists its events in order of their end, children before parents, because the test also
// expects that the fast run did not fall back to the general pass.
TEST(RustcTiming, SectionsFollowTheInnermostNamedInterval)
{
    const struct {
        const char *name;
        void (*build)(Rustc &);
        std::vector<Expected> present; // every other section is absent
    } cases[] = {
        {"one parse_crate", [](Rustc &r) { r.activity("parse_crate", 1, 0, 2 * S); },
         {{"Parsing", 2, 100}}},
        {"typeck inside analysis",
         [](Rustc &r) {
             // typeck has no section of its own, so its second goes to the analysis interval
             // around it: Type checking gets the full 3 s.
             r.query("typeck", "DefId(0:1 ~ a[0000]::f)", 1, 1 * S, 2 * S);
             r.query("analysis", "()", 1, 0, 3 * S);
         },
         {{"Type checking", 3, 100}}},
        {"mir_borrowck inside analysis",
         [](Rustc &r) {
             // mir_borrowck does have a section, so [1,2) is taken away from analysis: 3 - 1 = 2 s
             // remain for Type checking, two thirds of the span.
             r.query("mir_borrowck", "DefId(0:1 ~ a[0000]::f)", 1, 1 * S, 2 * S);
             r.query("analysis", "()", 1, 0, 3 * S);
         },
         {{"Type checking", 2, 2 * 100.0 / 3}, {"Borrow checking", 1, 100.0 / 3}}},
        {"child starting with its parent",
         [](Rustc &r) {
             // Both intervals start at 0, so the start cannot tell which is inside. The shorter
             // one is the child: 1 s for it and 4 - 1 = 3 s for analysis.
             r.query("mir_borrowck", "DefId(0:1 ~ a[0000]::f)", 1, 0, 1 * S);
             r.query("analysis", "()", 1, 0, 4 * S);
         },
         {{"Type checking", 3, 75}, {"Borrow checking", 1, 25}}},
        {"two threads",
         [](Rustc &r) {
             // Threads are added, not overlaid: 1 s + 1 s of work over a total span of 1 s + 1 s
             // gives 2 s and 100 percent.
             r.activity("LLVM_module_optimize", 1, 0, 1 * S);
             r.activity("LLVM_module_optimize", 2, 0, 1 * S);
         },
         {{"LLVM optimization", 2, 100}}},
        {"gaps count in the total only",
         [](Rustc &r) {
             // The span runs from 0 to 3 s, and nothing covers [1,2). That second is in the
             // divisor, hence 1/3 each, but it is not booked as Other work.
             r.activity("parse_crate", 1, 0, 1 * S);
             r.activity("link", 1, 2 * S, 3 * S);
         },
         {{"Parsing", 1, 100.0 / 3}, {"Linking", 1, 100.0 / 3}}},
        {"unnamed work goes to Other work",
         [](Rustc &r) {
             // No named interval encloses this one or the QueryBlocked one below, so 1 s + 2 s = 3
             // s of the 4 s span become Other work.
             r.activity("incr_comp_persist_result_cache", 1, 0, 1 * S);
             r.activity("parse_crate", 1, 1 * S, 2 * S);
             r.interval(r.str("QueryBlocked"), r.str("typeck"), 1, 2 * S, 4 * S);
         },
         {{"Parsing", 1, 25}, {"Other work", 3, 75}}},
        {"instants and integers take no time",
         [](Rustc &r) {
             r.activity("resolve_crate", 1, 5 * S, 6 * S);
             // If this instant at 0 counted, the span would grow from 1 s to 6 s and Name
             // resolution would drop below 100 percent. Parsing must also stay absent.
             r.instant(r.activity_kind, r.str("parse_crate"), 1, 0);
             // The literal is split after \x1e because the a that follows would otherwise be read
             // as another hex digit of the escape. The 99 s is a plain value stored where an
             // interval has its start.
             r.integer(r.str("ArtifactSize"), r.str("object_file\x1e" "a.o"), 1, 99 * S);
         },
         {{"Name resolution", 1, 100}}},
        {"zero-length intervals are ignored, also for the span",
         [](Rustc &r) {
             r.activity("link", 1, 1 * S, 1 * S);
             r.activity("codegen_crate", 1, 0, 1 * S);
             // Counting this empty interval would stretch the span from 1 s to 5 s and leave code
             // generation with 20 percent. Linking must not be marked present either.
             r.activity("link", 1, 5 * S, 5 * S);
         },
         {{"Machine code generation", 1, 100}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rustc r;
        c.build(r);
        Analysis fast(r.file(), 0);
        Analysis general(r.file(), RustcTimingFlag_GeneralPass);
        ASSERT_EQ(fast.code, 0);
        ASSERT_EQ(general.code, 0);
        // Without these two checks the JSON comparison could pass by running the same pass twice.
        EXPECT_FALSE(fast.timing.general_pass);
        EXPECT_TRUE(general.timing.general_pass);
        // Equal JSON covers the sections and the query rows together, so the exact numbers below
        // need checking on the fast result alone.
        EXPECT_EQ(fast.json, general.json);
        ASSERT_EQ(fast.timing.section_count, RUSTC_SECTION_COUNT);
        for (I64 i = 0; i < fast.timing.section_count; i += 1) {
            const TimingSection &s = fast.timing.sections[i];
            std::string name = string_of(s.name);
            SCOPED_TRACE(name);
            // Stays null when the case does not list this section; the row must then be marked
            // absent and hold zero seconds and zero percent.
            const Expected *want = nullptr;
            for (const Expected &e : c.present) {
                want = e.name == name ? &e : want;
            }
            EXPECT_EQ(s.present != 0, want != nullptr);
            EXPECT_NEAR(s.seconds, want ? want->seconds : 0.0, 1e-12);
            EXPECT_NEAR(s.percent, want ? want->percent : 0.0, 1e-9);
        }
    }
}

TEST(RustcTiming, SectionRowsAreSortedWithOtherWorkLast)
{
    Rustc r;
    // With 9 of 15 s this would lead the table if Other work were sorted by time like the rest.
    r.activity("incr_comp_finalize", 1, 0, 9 * S); // Other work, the largest
    r.activity("link", 1, 9 * S, 10 * S);
    r.activity("parse_crate", 1, 10 * S, 13 * S);
    r.activity("resolve_crate", 1, 13 * S, 14 * S);
    r.activity("write_crate_metadata", 1, 14 * S, 15 * S);
    Analysis a(r.file(), 0);
    ASSERT_EQ(a.code, 0);
    std::vector<std::string> names;
    // Five rows cover the 3 s section, the three that tie at 1 s, and the first of those without
    // any time, where Borrow checking leads by name.
    for (I64 i = 0; i < 5; i += 1) {
        names.push_back(string_of(a.timing.sections[i].name));
    }
    // Ties by name: "Crate ..." < "Linking" < "Name resolution".
    EXPECT_EQ(names, (std::vector<std::string>{"Parsing", "Crate metadata generation", "Linking",
                                               "Name resolution", "Borrow checking"}));
    EXPECT_EQ(string_of(a.timing.sections[15].name), "Other work");
    EXPECT_NEAR(a.timing.sections[15].seconds, 9, 1e-12);
}

TEST(RustcTiming, OutOfOrderEventsTakeTheGeneralPassWithTheSameTables)
{
    // Builds the same set of intervals either way and moves just the analysis event. Written
    // first, it ends at 3 s and is followed by events ending at 2 s, which breaks the end order.
    auto build = [](bool parent_first) {
        Rustc r;
        r.activity("incr_comp_setup", 2, 0, 1 * S);
        if (parent_first) {
            r.query("analysis", "()", 1, 0, 3 * S);
        }
        r.query("mir_borrowck", "DefId(0:1 ~ a[0000]::f)", 1, 1 * S, 2 * S);
        // Has the same bounds as mir_borrowck but no section of its own, so it takes nothing from
        // Borrow checking. Thread 1 splits into 1 s for that and 3 - 1 = 2 s for Type checking.
        r.query("typeck", "DefId(0:1 ~ a[0000]::f)", 1, 1 * S, 2 * S);
        if (!parent_first) {
            r.query("analysis", "()", 1, 0, 3 * S);
        }
        return r.file();
    };
    Analysis in_order(build(false), 0);
    Analysis out_of_order(build(true), 0);
    ASSERT_EQ(in_order.code, 0);
    ASSERT_EQ(out_of_order.code, 0);
    EXPECT_FALSE(in_order.timing.general_pass);
    EXPECT_TRUE(out_of_order.timing.general_pass);
    EXPECT_EQ(in_order.json, out_of_order.json);
    EXPECT_NEAR(in_order.section("Borrow checking")->seconds, 1, 1e-12);
    EXPECT_NEAR(in_order.section("Type checking")->seconds, 2, 1e-12);
    // This second comes from thread 2. It is kept although thread 1 was busy with analysis at the
    // same time.
    EXPECT_NEAR(in_order.section("Other work")->seconds, 1, 1e-12);
}

TEST(RustcTiming, EveryFormOfEventIdReadsAlikeInBothPasses)
{
    // Arguments begin after the first separator, even one inside the referenced name: typeck,
    // 0x1E, extra followed by k gives the key "extra, k". A virtual id that is mapped nowhere
    // costs the query its section but not its key.
    const struct {
        const char *name;
        // Adds the strings it needs to the builder and returns the regular id of the whole event
        // label.
        U64 (*id)(Rustc &);
        bool query;
        std::string section; // the section that gets the second
        std::string key;     // "" for none
    } cases[] = {
        {"query: name and key", [](Rustc &r) { return r.parts({ref(r.str("mir_borrowck")), text("\x1e"), ref(r.str("DefId(0:1 ~ a[0000]::f)"))}); },
         true, "Borrow checking", "a::f"},
        // As rustc writes queries without query keys: the name is the key.
        {"query: name only", [](Rustc &r) { return r.str("analysis"); }, true, "Type checking", "analysis"},
        {"query: one run of text", [](Rustc &r) { return r.str("mir_borrowck\x1e" "DefId(0:1 ~ a[0000]::f)"); },
         true, "Borrow checking", "a::f"},
        {"query: the name holds a separator",
         [](Rustc &r) { return r.parts({ref(r.str("typeck\x1e" "extra")), text("\x1e"), ref(r.str("k"))}); },
         true, "Other work", "extra, k"},
        {"query: unknown virtual name", [](Rustc &r) { return r.parts({ref(77777), text("\x1e"), ref(r.str("k"))}); },
         true, "Other work", "k"},
        {"activity: name and argument",
         [](Rustc &r) { return r.parts({ref(r.str("codegen_module")), text("\x1e"), ref(r.str("cgu.0"))}); },
         false, "LLVM IR generation", ""},
        {"activity: name only", [](Rustc &r) { return r.str("link"); }, false, "Linking", ""},
        {"activity: the name holds a separator",
         [](Rustc &r) { return r.parts({ref(r.str("link\x1e" "x")), text("\x1e"), ref(r.str("y"))}); },
         false, "Linking", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rustc r;
        U64 id = c.id(r);
        // Through a virtual id, as rustc maps query invocations, and directly.
        r.map(5, id);
        r.interval(c.query ? r.query_kind : r.activity_kind, 5, 1, 0, S);
        // The two intervals meet at 1 s without overlapping, so correct reading of both ids shows
        // as 2 s in one section and, for queries, as a single row with count 2. A misread id would
        // split the row or lose a second.
        r.interval(c.query ? r.query_kind : r.activity_kind, id, 1, S, 2 * S);
        Analysis fast(r.file(), 0);
        Analysis general(r.file(), RustcTimingFlag_GeneralPass);
        ASSERT_EQ(fast.code, 0);
        ASSERT_EQ(general.code, 0);
        EXPECT_EQ(fast.json, general.json);
        EXPECT_NEAR(fast.section(c.section)->seconds, 2, 1e-12);
        if (c.key.empty()) {
            // Activities never enter the query table, even when their label carries an argument
            // such as cgu.0.
            EXPECT_EQ(fast.timing.query_count, 0);
        } else {
            ASSERT_EQ(fast.timing.query_count, 1);
            EXPECT_EQ(string_of(fast.timing.queries[0].name), c.key);
            EXPECT_EQ(fast.timing.queries[0].count, 2u);
        }
    }
}

// Rows are grouped by key and not by query name: typeck, type_of and fn_sig on demo::run share one
// row.
TEST(RustcTiming, QueryRowsCountInvocationsAndUniteTheirTime)
{
    Rustc r;
    // Three overlapping invocations of one key: count 3, time the union.
    r.query("typeck", "DefId(0:7 ~ demo[1a2b]::run)", 1, 0, 4 * S);
    // Overlaps typeck on the same thread in [2,4). The union is [0,5), so thread 1 contributes 5 s
    // and not 4 + 3 = 7 s.
    r.query("type_of", "DefId(0:7 ~ demo[1a2b]::run)", 1, 2 * S, 5 * S);
    // Lies within the time that thread 1 already covers, but unions are formed per thread, so it
    // adds its own 2 s.
    r.query("fn_sig", "DefId(0:7 ~ demo[1a2b]::run)", 2, 1 * S, 3 * S);
    // Not counted: the unit key.
    r.query("analysis", "()", 1, 5 * S, 20 * S);
    // A key of two arguments, shown with ", ".
    r.query("layout_of", "u8\x1e" "usize", 1, 20 * S, 21 * S);
    for (U32 flags : {0u, (U32)RustcTimingFlag_GeneralPass}) {
        SCOPED_TRACE(flags);
        Analysis a(r.file(), flags);
        ASSERT_EQ(a.code, 0);
        ASSERT_EQ(a.timing.query_count, 2);
        EXPECT_EQ(string_of(a.timing.queries[0].name), "demo::run");
        EXPECT_NEAR(a.timing.queries[0].seconds, 5 + 2, 1e-12); // [0,5) on thread 1, [1,3) on 2
        EXPECT_EQ(a.timing.queries[0].count, 3u);
        EXPECT_EQ(string_of(a.timing.queries[1].name), "u8, usize");
        EXPECT_NEAR(a.timing.queries[1].seconds, 1, 1e-12);
        // The unit key is left out of this total as well, although its query ran for 15 s.
        EXPECT_EQ(a.timing.query_key_total, 2u);
    }
}

TEST(RustcTiming, QueryTableKeepsTheFiftyLongestKeys)
{
    Rustc r;
    U64 t = 0;
    // 60 keys: key k lasts k + 1 ms over two invocations (so its union is
    // computed), keys 10 and 11 tie with 12 on time and sort by name.
    for (U32 k = 0; k < 60; k += 1) {
        U64 ms = 1000000;
        // Key 12 gets 13 ms from k + 1, and keys 10 and 11 are raised to the same length. This
        // places a three-way tie at the very end of the kept rows.
        U64 length = (k == 10 || k == 11 ? 13 : k + 1) * ms;
        std::string key = "DefId(0:" + std::to_string(k) + " ~ c[00ff]::f" + std::to_string(k) + ")";
        r.query("typeck", key, 1, t, t + length / 2);
        // Starts exactly where the typeck half ends, so the union equals length: key 59 has two
        // halves of 30 ms and must show 60 ms with count 2.
        r.query("type_of", key, 1, t + length / 2, t + length);
        // The extra millisecond keeps neighbouring keys from touching.
        t += length + ms;
    }
    for (U32 flags : {0u, (U32)RustcTimingFlag_GeneralPass}) {
        SCOPED_TRACE(flags);
        Analysis a(r.file(), flags);
        ASSERT_EQ(a.code, 0);
        EXPECT_EQ(a.timing.query_key_total, 60u);
        // The total still says 60 while the table is cut. Keys 59 down to 13 fill rows 0 to 46,
        // the three keys of 13 ms fill rows 47 to 49, and keys 0 to 9 drop out.
        ASSERT_EQ(a.timing.query_count, RUSTC_QUERY_ROWS);
        EXPECT_EQ(string_of(a.timing.queries[0].name), "c::f59");
        EXPECT_NEAR(a.timing.queries[0].seconds, 0.060, 1e-12);
        EXPECT_EQ(a.timing.queries[0].count, 2u);
        for (I64 i = 1; i < a.timing.query_count; i += 1) {
            const TimingQuery &p = a.timing.queries[i - 1];
            const TimingQuery &q = a.timing.queries[i];
            // Ties are compared with ==, so equal nanosecond sums have to become the very same
            // double for the order by name to apply.
            EXPECT_TRUE(p.seconds > q.seconds ||
                        (p.seconds == q.seconds && string_of(p.name) < string_of(q.name)))
                << i;
        }
        // The last rows: f12 and the two keys tied with it, then f11 ... the
        // smallest held are 13 ms: c::f10, c::f11, c::f12.
        EXPECT_EQ(string_of(a.timing.queries[47].name), "c::f10");
        EXPECT_EQ(string_of(a.timing.queries[48].name), "c::f11");
        EXPECT_EQ(string_of(a.timing.queries[49].name), "c::f12");
    }
}

TEST(RustcTiming, QueryKeyTexts)
{
    // A DefId path in any argument beats plain text before it, so "x" loses to k::g. With no path
    // the raw argument text becomes the key, unit arguments and 0x1E included; the ", " seen in
    // the query table is not made at this stage.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string key; // "-" for none
    } cases[] = {
        {"def id", {"DefId(0:12 ~ demo[1a2b]::run)"}, "demo::run"},
        {"def id without disambiguator", {"DefId(0:12 ~ demo::run)"}, "demo::run"},
        {"disambiguator only in the first segment", {"DefId(0:1 ~ a::b[1234]::c)"}, "a::b[1234]::c"},
        {"upper-case hex is not a disambiguator", {"DefId(0:1 ~ a[12AB]::c)"}, "a[12AB]::c"},
        {"def id inside other text", {"(DefId(1:2 ~ core[9f3c]::ops::Add), u8)"}, "core::ops::Add"},
        {"no path after the tilde", {"DefId(0:1 ~ )"}, "DefId(0:1 ~ )"},
        {"plain text", {"u32"}, "u32"},
        {"unit", {"()"}, "-"},
        {"unknown", {"<unknown>"}, "-"},
        {"empty", {""}, "-"},
        {"first usable argument with a path wins", {"()", "x", "DefId(0:3 ~ k[abcd]::g)"}, "k::g"},
        {"no path: the whole argument text", {"()", "u8"}, "()\x1eu8"},
        {"no usable argument", {"()", "<unknown>"}, "-"},
    };
    Arena arena = {};
    arena_setup(&arena);
    Arena key_arena = {};
    arena_setup(&key_arena);
    // One key set serves all cases, so its ids and cache carry over from case to case. It has its
    // own arena, apart from the one used for splitting arguments.
    QueryKeys keys;
    query_keys_init(&keys, &key_arena);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        for (size_t i = 0; i < c.args.size(); i += 1) {
            // Puts 0x1E between arguments but not before the first, so a single empty argument
            // yields an empty string.
            joined += (i ? "\x1e" : "") + c.args[i];
        }
        ProfileEvent e = {};
        mm_split_args(&arena, s8_of(joined), &e);
        I32 id = query_key_text(&arena, &keys, &e);
        // A negative id means that the event has no usable key, and there is then no string to
        // look up.
        EXPECT_EQ(id < 0 ? "-" : string_of(string_set_get(&keys.set, id)), c.key);
        // The same text again gives the same id (from the cache for several arguments).
        EXPECT_EQ(query_key_text(&arena, &keys, &e), id);
    }
    // The keys were set up on key_arena, so they are released before it.
    query_keys_release(&keys);
    arena_release(&key_arena);
    arena_release(&arena);
}

// Code 1 stands for malformed contents, 2 for a version that is not supported and 3 for a file
// that cannot be read.
TEST(RustcTiming, FailuresGiveTheirCodes)
{
    // Each built file starts with a valid parse_crate event, and the "good" case shows that this
    // base passes. A failure therefore comes from what change adds.
    auto build = [](auto change) {
        Rustc r;
        r.activity("parse_crate", 1, 0, S);
        change(r);
        return r.file();
    };
    std::vector<U8> version = build([](Rustc &) {});
    // Byte 4 is the low byte of the little-endian version that follows the four magic bytes. The
    // headers inside the streams still say 9.
    version[4] = 10;
    // In the "after the order broke" case the valid link event ends at 1 ns, behind parse_crate at
    // 1 s, so the order is already lost when the backward interval 5 to 4 is read. The id
    // MM_FIRST_REGULAR_ID + 2 means offset 2 of the string data, inside its 8-byte header, where
    // no string can start.
    const struct {
        const char *name;
        std::vector<U8> file;
        I32 code;
    } cases[] = {
        {"good", build([](Rustc &) {}), 0},
        {"interval ending before it starts", build([](Rustc &r) { r.activity("link", 1, 5, 4); }), 1},
        {"same, after the order broke",
         build([](Rustc &r) {
             r.activity("link", 1, 0, 1);
             r.activity("link", 1, 5, 4);
         }),
         1},
        {"unsupported version", version, 2},
        {"not a profile", std::vector<U8>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 1},
        {"event id in the stream header",
         build([](Rustc &r) { r.interval(r.activity_kind, MM_FIRST_REGULAR_ID + 2, 1, S, 2 * S); }), 1},
        {"event id with an empty label", build([](Rustc &r) { r.activity("\x1e" "x", 1, S, 2 * S); }), 1},
        {"query id with an empty label",
         build([](Rustc &r) { r.query("", "DefId(0:1 ~ a::f)", 1, S, 2 * S); }), 1},
        {"unknown kind id", build([](Rustc &r) { r.interval(MM_INVALID_ID + 99999999, r.str("x"), 1, S, 2 * S); }), 1},
        {"broken metadata", build([](Rustc &r) { r.metadata("{\"process_id\": 1}"); }), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (U32 flags : {0u, (U32)RustcTimingFlag_GeneralPass}) {
            Analysis a(c.file, flags);
            EXPECT_EQ(a.code, c.code);
            if (c.code != 0) {
                // A failed analysis hands out no partly filled table.
                EXPECT_EQ(a.timing.sections, nullptr);
            }
        }
    }
    Arena arena = {};
    arena_setup(&arena);
    // The same object goes through two failing calls before the good one, so success may not
    // depend on what a failure left in it.
    RustcTiming timing;
    EXPECT_EQ(rustc_timing_analyze(&arena, s8("/nonexistent/profile.mm_profdata"), &timing), 3);
    fixture::TempDir dir;
    EXPECT_EQ(rustc_timing_analyze(&arena, s8_of(dir.path), &timing), 3); // a folder
    std::vector<U8> good = build([](Rustc &) {});
    std::string path = dir / "x.mm_profdata";
    ASSERT_TRUE(os_write_file(s8_of(path), s8_of(good)));
    EXPECT_EQ(rustc_timing_analyze(&arena, s8_of(path), &timing), 0);
    // Row 0 is Parsing, the one section with any time in this file.
    EXPECT_NEAR(timing.sections[0].seconds, 1, 1e-12);
    arena_release(&arena);
}

TEST(RustcTiming, DocumentIsValidJson)
{
    Rustc r;
    r.activity("parse_crate", 1, 0, 2 * S);
    // Ends at 0.5 s, after parse_crate was written with its end at 2 s, so this document comes
    // from the general pass. typeck has no section, which is why Parsing keeps its 2 s and 100
    // percent. The quotes and the backslash in the key test the escaping.
    r.query("typeck", "say \"hi\"\x1e" "a\\b", 1, 0, S / 2);
    Analysis a(r.file(), 0);
    ASSERT_EQ(a.code, 0);
    const std::string head =
        "{\"sections\": [\n  {\"name\": \"Parsing\", \"seconds\": 2, \"percent\": 100, \"present\": true},\n  {";
    const std::string tail = "\n], \"query_key_total\": 1}\n";
    EXPECT_EQ(a.json.substr(0, head.size()), head);
    EXPECT_NE(a.json.find("{\"name\": \"say \\\"hi\\\", a\\\\b\", \"seconds\": 0.5, \"count\": 1}"), std::string::npos);
    EXPECT_EQ(a.json.substr(a.json.size() - tail.size()), tail);
    JsonCursor c = {s8_of(a.json), 0};
    EXPECT_TRUE(json_skip_value(&c, 0));
    // The cursor stops one byte before the end: the document is a single JSON value followed by
    // nothing but the newline.
    EXPECT_EQ(c.position, (I64)a.json.size() - 1);
}

// ---- Real profiles -----------------------------------------------------------------------------

struct Program {
    const char *name;
    const char *source;
    // Goes unquoted into the shell command, so several options can be given with spaces between
    // them.
    const char *flags;
};

// The real-profile tests expect parsing, type checking, borrow checking and LLVM passes in each of
// these, and at least one query key. A program added here has to reach all of those stages. The
// first entry is also used by itself in the accented folder test.
const Program programs[] = {
    {"hello", "fn main() { println!(\"hello\"); }\n", ""},
    {"traits and closures",
     "use std::collections::HashMap;\n"
     "trait Shape { fn area(&self) -> f64; }\n"
     "struct Square(f64); struct Circle(f64);\n"
     "impl Shape for Square { fn area(&self) -> f64 { self.0 * self.0 } }\n"
     "impl Shape for Circle { fn area(&self) -> f64 { 3.14 * self.0 * self.0 } }\n"
     "fn total<T: Shape>(v: &[T]) -> f64 { v.iter().map(|s| s.area()).sum() }\n"
     "fn main() {\n"
     "    let mut m: HashMap<String, Vec<u32>> = HashMap::new();\n"
     "    for i in 0..10u32 { m.entry(format!(\"k{}\", i % 3)).or_default().push(i); }\n"
     "    let shapes: Vec<Box<dyn Shape>> = vec![Box::new(Square(2.0)), Box::new(Circle(1.0))];\n"
     "    let s: f64 = shapes.iter().map(|s| s.area()).sum();\n"
     "    println!(\"{} {} {:?}\", s, total(&[Square(1.0)]), m.get(\"k1\"));\n"
     "}\n",
     ""},
    {"optimised library",
     "pub fn fib(n: u64) -> u64 { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n"
     "pub fn sum(v: &[u64]) -> u64 { v.iter().copied().filter(|x| x % 2 == 0).sum() }\n"
     "pub struct Counter { pub n: u32 }\n"
     "impl Iterator for Counter { type Item = u32; fn next(&mut self) -> Option<u32> {"
     " if self.n < 5 { self.n += 1; Some(self.n) } else { None } } }\n",
     "--crate-type=lib -O"},
};

std::vector<U8> read_profile(const std::string &path)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 bytes = os_read_file(&arena, s8_of(path));
    // Copied out because the bytes belong to the arena, which is released before the return.
    std::vector<U8> file(bytes.ptr, bytes.ptr + bytes.count);
    arena_release(&arena);
    return file;
}

// Per thread, from the first start to the last end of its intervals, summed.
U64 profile_span(const std::vector<U8> &file)
{
    Arena arena = {};
    arena_setup(&arena);
    MMStreams streams;
    // Maps a thread id to the earliest start and latest end seen so far.
    std::map<U32, std::pair<U64, U64>> threads;
    EXPECT_EQ(mm_read_container(&arena, s8_of(file), &streams), 0);
    ProfileInfo info;
    // The callback captures nothing, so the map reaches it through the user pointer and is cast
    // back inside.
    EXPECT_EQ(mm_for_each_event(&arena, &streams, [](void *user, const ProfileEvent *e) {
        auto *t = (std::map<U32, std::pair<U64, U64>> *)user;
        // Instants, integers and zero-length intervals are left out, as they are in the analysis;
        // otherwise this span would not match its percentages.
        if (e->type == ProfileEventType_Interval && e->end > e->start) {
            auto it = t->find(e->thread_id);
            if (it == t->end()) {
                (*t)[e->thread_id] = {e->start, e->end};
            } else {
                it->second.first = std::min(it->second.first, e->start);
                it->second.second = std::max(it->second.second, e->end);
            }
        }
        return true;
    }, &threads, &info), 0);
    arena_release(&arena);
    U64 span = 0;
    for (const auto &[thread, extent] : threads) {
        // Thread extents of [0,3) and [0,1) give 4, the same kind of total that the percentages
        // are based on.
        span += extent.second - extent.first;
    }
    return span;
}

TEST(RustcTimingRealProfiles, AnalysedByBothPassesAlike)
{
    std::string rustc = find_rustc();
    if (rustc.empty()) {
        GTEST_SKIP() << "rustc not found on PATH or in $HOME/.cargo/bin";
    }
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        fixture::TempDir dir;
        std::string path = rustc_profile(rustc, dir.path, p.source, p.flags);
        ASSERT_FALSE(path.empty()) << "rustc failed";
        std::vector<U8> file = read_profile(path);
        Analysis fast(file, 0);
        Analysis general(file, RustcTimingFlag_GeneralPass);
        ASSERT_EQ(fast.code, 0);
        ASSERT_EQ(general.code, 0);
        // Real files are expected to take the fast pass. If rustc wrote in another order the
        // tables would still agree, but this line would report the change.
        EXPECT_FALSE(fast.timing.general_pass) << "rustc wrote its events in end order";
        EXPECT_EQ(fast.json, general.json);

        double span = (double)profile_span(file) / 1e9;
        double seconds = 0;
        double percent = 0;
        for (I64 i = 0; i < fast.timing.section_count; i += 1) {
            const TimingSection &s = fast.timing.sections[i];
            EXPECT_LE(s.seconds, span);
            // Skips rows with zero percent, which would divide by zero. For the others, seconds *
            // 100 / percent gives back the total: 1 s at 25 percent means 4 s.
            if (s.percent > 0) {
                EXPECT_NEAR(s.seconds * 100 / s.percent, span, span * 1e-9);
            }
            seconds += s.seconds;
            percent += s.percent;
        }
        // An instant on a thread belongs to at most one section, so the sections cannot add up to
        // more than the span; gaps make the sum smaller. The factor allows for rounding in the
        // additions.
        EXPECT_LE(seconds, span * (1 + 1e-12));
        EXPECT_LE(percent, 100 + 1e-9);
        for (const char *name : {"Parsing", "Type checking", "Borrow checking", "LLVM passes"}) {
            EXPECT_TRUE(fast.section(name)->present) << name;
        }

        const RustcTiming &t = fast.timing;
        EXPECT_GT(t.query_count, 0);
        EXPECT_LE(t.query_count, RUSTC_QUERY_ROWS);
        // The total is taken before the table is cut to RUSTC_QUERY_ROWS, so it may be larger than
        // the row count.
        EXPECT_GE(t.query_key_total, (U64)t.query_count);
        for (I64 i = 1; i < t.query_count; i += 1) {
            EXPECT_GE(t.queries[i - 1].seconds, t.queries[i].seconds);
        }
        for (I64 i = 0; i < t.query_count; i += 1) {
            EXPECT_LE(t.queries[i].seconds, span);
            EXPECT_GE(t.queries[i].count, 1u);
        }
    }
}

// The wrapper asks rustc for only some of the event kinds it can write; the
// tables must not tell: the same sections occur and the same queries are seen
// as with rustc's default kinds, while the profile is smaller.
TEST(RustcTimingRealProfiles, TheWrappersEventsGiveWhatEveryKindGives)
{
    std::string rustc = find_rustc();
    if (rustc.empty()) {
        GTEST_SKIP() << "rustc not found on PATH or in $HOME/.cargo/bin";
    }
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        fixture::TempDir few_dir;
        // Each run needs its own folder, because rustc_profile returns whatever profile it finds
        // under prof and could pick up the other run's file.
        fixture::TempDir all_dir;
        std::string few_path = rustc_profile(rustc, few_dir.path, p.source, p.flags);
        std::string all_path = rustc_profile(rustc, all_dir.path, p.source, p.flags,
                                             "-Zself-profile-events=default");
        ASSERT_FALSE(few_path.empty()) << "rustc failed";
        ASSERT_FALSE(all_path.empty()) << "rustc failed";
        std::vector<U8> few_file = read_profile(few_path);
        std::vector<U8> all_file = read_profile(all_path);
        EXPECT_LT(few_file.size(), all_file.size());
        Analysis few(few_file, 0);
        Analysis all(all_file, 0);
        ASSERT_EQ(few.code, 0);
        ASSERT_EQ(all.code, 0);
        // Whether Other work took time depends on the gaps of one run.
        auto occurred = [](const RustcTiming &t) {
            // A set drops the row order, which follows the times and so can differ between two
            // separate compiler runs.
            std::set<std::string> names;
            for (I64 i = 0; i < t.section_count; i += 1) {
                std::string name = string_of(t.sections[i].name);
                if (t.sections[i].present && name != "Other work") {
                    names.insert(name);
                }
            }
            return names;
        };
        EXPECT_EQ(occurred(few.timing), occurred(all.timing));
        // Rules out the case where the totals match because both runs saw no keys.
        EXPECT_GT(few.timing.query_key_total, 0u);
        EXPECT_EQ(few.timing.query_key_total, all.timing.query_key_total);
    }
}

} // namespace

// rustc writes its own escape ("\u{e9}") into the profile's metadata when a
// path holds a character beyond ASCII; the profile is still read.
TEST(RustcTimingRealProfiles, AProfileWrittenIntoAFolderNamedWithAnAccentIsRead)
{
    std::string rustc = find_rustc();
    if (rustc.empty()) {
        GTEST_SKIP() << "rustc not found on PATH or in $HOME/.cargo/bin";
    }
    fixture::TempDir dir;
    // The bytes C3 A9 are the UTF-8 form of an accented e. The t between them is not a hex digit,
    // so it ends the escape before it.
    std::string accented = dir.path + "/\xc3\xa9t\xc3\xa9";
    // rustc_profile writes main.rs straight into the folder and does not create it.
    ASSERT_EQ(mkdir(accented.c_str(), 0755), 0);
    std::string path = rustc_profile(rustc, accented, programs[0].source, programs[0].flags);
    ASSERT_FALSE(path.empty()) << "rustc failed";
    Arena arena = {};
    arena_setup(&arena);
    S8 bytes = os_read_file(&arena, s8_of(path));
    std::string metadata_escape = "\\u{e9}";
    // Confirms that the profile really holds the escape before relying on it. The length is passed
    // explicitly because the binary file contains zero bytes, which would end a C string early.
    EXPECT_NE(std::string((const char *)bytes.ptr, (size_t)bytes.count).find(metadata_escape), std::string::npos)
        << "rustc no longer writes its own escape; this test shows nothing";
    std::vector<U8> file(bytes.ptr, bytes.ptr + bytes.count);
    arena_release(&arena);
    Analysis analysis(file, 0);
    ASSERT_EQ(analysis.code, 0);
    EXPECT_TRUE(analysis.section("Parsing")->present);
}
