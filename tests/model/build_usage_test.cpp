// What a build used, as `tnw summary` reports it: the CPU time of its
// processes against its cores and wall time, the machine's load over the
// build's time (each sample covering the interval since the one before),
// the busiest processes, and the recording without any of it.
#include <gtest/gtest.h>

#include "compiler_timing/json_reader.h"
#include "model/build_summary.h"
#include "model/build_usage.h"
#include "usage_fixture.h"

using namespace fixture;

namespace {

// Builds small captures by hand through CaptureBuilder, with process events interleaved with
// machine load samples, and checks the figures that the summary derives from them. The fixture
// keeps one path for the tests of whole builds: run starts a process, end or end_unrecorded
// finishes it, compute lays out the capture and fills the summary, and only then can text and json
// render it. The later tests skip the fixture and call the sample lookup, the interval weighting
// and the memory formatter directly with tables of cases. Times are in nanoseconds and memory in
// bytes.
const I64 ms = 1000000;
const I64 s = 1000 * ms;
const U64 MB = 1ull << 20;
const U64 GB = 1ull << 30;

// Owns the capture, the arena and the summary for one test. The summary is filled by compute and
// rendered from the same arena, so all three have to live until TearDown.
struct UsageFixture : ::testing::Test {
    CaptureBuilder b;
    Arena arena = {};
    BuildSummary summary = {};

    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    // Forks and execs at the same instant and only notes the end time. The exit is added later by
    // end or end_unrecorded, so a test can place load samples and other processes between the two
    // and keep the events in time order.
    void run(U64 pid, U64 parent, I64 start, I64 end, const std::string &exe, const std::vector<std::string> &args)
    {
        b.fork(start, pid, parent);
        b.exec(start, pid, exe, "/w", args);
        pending.push_back({pid, end});
    }
    // Exits, in the order given, with usage where `cpu` says.
    void end(U64 pid, U64 user_ms, U64 system_ms, U64 peak)
    {
        // The exit time comes from the entry that run left behind; a pid that was never run adds
        // no event. Entries stay in the list, so a second call for the same pid would add a second
        // exit.
        for (auto &p : pending) {
            if (p.first == pid) {
                exit_used(b, p.second, pid, 0, user_ms * ms, system_ms * ms, peak);
            }
        }
    }
    void end_unrecorded(U64 pid)
    {
        // A plain exit carries no usage. The process still belongs to the build, but it is left
        // out of the CPU totals and of the processes counted as having usage.
        for (auto &p : pending) {
            if (p.first == pid) {
                b.exit(p.second, pid, 0);
            }
        }
    }
    const BuildUsage &compute(U64 pid)
    {
        // The layout has to follow the last event and precede the summary. The returned reference
        // points into the fixture's summary, so another compute overwrites what an earlier caller
        // holds.
        capture_layout(&b.c);
        EXPECT_TRUE(build_summary_compute(&arena, &b.c, pid, &summary));
        return summary.usage;
    }
    std::string text()
    {
        // Renders what compute stored, so compute has to run first. The pieces are joined in the
        // arena and returned as a std::string.
        S8List out = {};
        build_summary_text(&out, &arena, &b.c, &summary);
        return string_of(s8_list_join(&arena, out, S8Join{}));
    }
    std::string json()
    {
        S8List out = {};
        build_summary_json(&out, &arena, &b.c, &summary);
        return string_of(s8_list_join(&arena, out, S8Join{}));
    }
    // Pid and end time of each process started by run, in nanoseconds.
    std::vector<std::pair<U64, I64>> pending;
};

// make → two compiles and a link, each reporting its usage but one compile;
// a process of another build beside it; samples of a 4-core machine every
// 20 seconds from before the build to after it.
struct SmallBuild : UsageFixture {
    void SetUp() override
    {
        // The arena is set up by the base class, which an override does not call by itself.
        UsageFixture::SetUp();
        // A load of 4.0 cores that must not count: this sample lies before the build's start at 10
        // s. Were it included, the peak would read 4000 instead of 3000.
        load(b, 0, 4000, 4, 1 * GB, 8 * GB);
        run(10, 1, 10 * s, 50 * s, "/usr/bin/make", {"make", "-j2"});
        run(11, 10, 11 * s, 30 * s, "/usr/bin/cc", {"cc", "-c", "a.c"});
        run(12, 10, 11 * s, 35 * s, "/usr/bin/cc", {"cc", "-c", "b.c"});
        // Has another parent than make and uses 99 s of CPU, more than the whole build, so
        // counting it by mistake would show in the totals and at the head of the busiest list.
        run(20, 1, 12 * s, 70 * s, "/usr/bin/other", {"other"});
        load(b, 20 * s, 1000, 4, 2 * GB, 8 * GB);
        end(11, 15000, 2000, 412 * MB);
        end_unrecorded(12);
        run(13, 10, 36 * s, 48 * s, "/usr/bin/ld", {"ld", "-o", "app"});
        load(b, 40 * s, 3000, 4, 6 * GB + 100 * MB, 8 * GB);
        end(13, 9000, 3000, 1 * GB);
        end(10, 100, 200, 5 * MB);
        // Taken 10 s after make exits, yet its interval starts at 40 s and so covers the build's
        // last 10 s. This is where the expected memory peak of 7 GB comes from.
        load(b, 60 * s, 2000, 4, 7 * GB, 8 * GB);
        end(20, 99000, 0, 3 * GB);
        load(b, 80 * s, 500, 4, 1 * GB, 8 * GB);
    }
};

TEST_F(SmallBuild, SumsTheBuildsProcessesAndReadsTheMachineOverItsTime)
{
    const BuildUsage &u = compute(10);
    // Pids 10, 11 and 13. Pid 12 exits without usage, and pid 20 is outside the build.
    EXPECT_EQ(u.processes_with_usage, 3u);
    EXPECT_EQ(u.cpu_user_ns, (U64)(15000 + 9000 + 100) * ms);
    EXPECT_EQ(u.cpu_system_ns, (U64)(2000 + 3000 + 200) * ms);
    EXPECT_EQ(u.cores, 4u);
    // Build 10..50 s: (0, 20] for 10 s at 1.0 core, (20, 40] for 20 s at 3.0,
    // (40, 60] for 10 s at 2.0; the sample at 80 covers nothing of it.
    EXPECT_EQ(u.sample_count, 3u);
    // Weighted by overlap: (10 x 1000 + 20 x 3000 + 10 x 2000) / 40 = 2250 thousandths of a core.
    // A plain mean of the three samples would give 2000.
    EXPECT_EQ(u.cpu_milli_average, 2250u);
    EXPECT_EQ(u.cpu_milli_peak, 3000u);
    EXPECT_EQ(u.memory_peak, 7 * GB);
    EXPECT_EQ(u.memory_total, 8 * GB);
    ASSERT_EQ(u.busiest_count, 3u);
    // Ordered by user and system time together: 17 s, 12 s and 0.3 s.
    EXPECT_EQ(u.busiest[0]->pid, 11u);
    EXPECT_EQ(u.busiest[1]->pid, 13u);
    EXPECT_EQ(u.busiest[2]->pid, 10u);
}

TEST_F(SmallBuild, TextAndJsonSayTheSameFigures)
{
    compute(10);
    std::string t = text();
    // The share is 29.3 / 160 = 18.3%, and the machine's average is 2.25 / 4 = 56.25%, printed as
    // 56.2%. Each string is searched for on its own, so their order in the text is not checked.
    const char *lines[] = {
        "\nCPU and memory\n",
        "  CPU time        29.300 s: user 24.100 s, system 5.200 s (3 processes)\n",
        "  Cores x wall    4 x 40.000 s = 160.000 s; the build used 18.3% of it\n",
        "  Machine CPU     average 2.25 of 4 cores (56.2%) busy, peak 3.00 (75.0%), 3 samples\n",
        "  Machine memory  peak 7.0 GB in use of 8.0 GB\n",
        "      17.000 s      15.000 s       2.000 s    412 MB  a.c (pid 11)\n",
        "      12.000 s       9.000 s       3.000 s    1.0 GB  ld → app (pid 13)\n",
    };
    for (const char *line : lines) {
        EXPECT_NE(t.find(line), std::string::npos) << line << " missing from:\n" << t;
    }

    std::string j = json();
    JsonCursor cursor = {s8_of(j), 0};
    ASSERT_TRUE(json_skip_value(&cursor, 0)) << j;
    // The skipped value has to end just before the last byte, which leaves room for the line feed
    // and nothing else.
    EXPECT_EQ(cursor.position + 1, (I64)j.size()) << "one document, then a line feed";
    for (const char *field : {"\"usage\": {\"processes_with_usage\": 3, \"cpu_seconds\": 29.300000000, "
                              "\"cpu_user_seconds\": 24.100000000, \"cpu_system_seconds\": 5.200000000, \"cores\": 4, "
                              "\"capacity_cpu_seconds\": 160.000000000, \"capacity_share\": 0.183125",
                              "\"machine\": {\"samples\": 3, \"cpu_average_cores\": 2.250, \"cpu_peak_cores\": 3.000, "
                              "\"cpu_average_share\": 0.562500, \"cpu_peak_share\": 0.750000",
                              "\"busiest\": [\n   {\"pid\": 11, \"label\": \"a.c\", \"cpu_user_seconds\": 15.000000000, "
                              "\"cpu_system_seconds\": 2.000000000, \"peak_memory_bytes\": 432013312}"}) {
        EXPECT_NE(j.find(field), std::string::npos) << field << " missing from:\n" << j;
    }
}

// A recording with usage but no samples of the machine says its cores are
// unknown; one with neither says so in one line, and its JSON has null.
TEST_F(UsageFixture, WithoutSamplesOrWithoutAnything)
{
    run(10, 1, 0, 10 * s, "/usr/bin/make", {"make"});
    end(10, 1000, 500, 2 * MB);
    compute(10);
    // Zero stands for an unknown number of cores. The text says so in words, and the JSON writes
    // null for the count and for the two figures derived from it.
    EXPECT_EQ(summary.usage.cores, 0u);
    std::string t = text();
    EXPECT_NE(t.find("  Cores x wall    unknown: no samples of the machine give its cores\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Machine         no samples while the build ran\n"), std::string::npos) << t;
    std::string j = json();
    EXPECT_NE(j.find("\"cores\": null, \"capacity_cpu_seconds\": null, \"capacity_share\": null,\n  \"machine\": null"),
              std::string::npos)
        << j;

    // A second capture with neither usage nor samples. It is laid out by hand because compute
    // works only on the fixture's own builder.
    CaptureBuilder plain;
    plain.fork(0, 10, 1);
    plain.exit(5, 10, 0);
    capture_layout(&plain.c);
    BuildSummary none;
    ASSERT_TRUE(build_summary_compute(&arena, &plain.c, 0, &none));
    EXPECT_FALSE(build_usage_recorded(&none.usage));
    S8List out = {};
    build_summary_text(&out, &arena, &plain.c, &none);
    std::string nt = string_of(s8_list_join(&arena, out, S8Join{}));
    EXPECT_NE(nt.find("\nCPU and memory  not recorded"), std::string::npos) << nt;
    EXPECT_EQ(nt.find("Busiest"), std::string::npos) << nt;
    S8List jout = {};
    build_summary_json(&jout, &arena, &plain.c, &none);
    std::string nj = string_of(s8_list_join(&arena, jout, S8Join{}));
    EXPECT_NE(nj.find(",\n \"usage\": null}\n"), std::string::npos) << nj;
}

// The list is the busiest few, most first; equal times go by start.
TEST_F(UsageFixture, BusiestAreTheFirstFewByCpuTime)
{
    run(10, 1, 0, 100 * s, "/usr/bin/make", {"make"});
    // Three more compiles than the list can hold, started one second apart so that a tie in CPU
    // time can be settled by the start.
    for (U64 i = 0; i < BUILD_USAGE_BUSIEST + 3; i += 1) {
        run(100 + i, 10, (I64)(1 + i) * s, 50 * s, "/usr/bin/cc", {"cc", "-c", "f" + std::to_string(i) + ".c"});
    }
    for (U64 i = 0; i < BUILD_USAGE_BUSIEST + 3; i += 1) {
        // 100 and 101 tie as the busiest; the rest use more the later they start.
        end(100 + i, i < 2 ? 1000 : 10 * i, 0, MB);
    }
    // Without usage make stays out of the count, which leaves just the compiles.
    end_unrecorded(10);
    const BuildUsage &u = compute(10);
    EXPECT_EQ(u.processes_with_usage, BUILD_USAGE_BUSIEST + 3u);
    std::vector<U64> expected = {100, 101};
    // After the tied pair the highest pids come first, as they used the most. With a limit of 5
    // the compiles would be 100 to 107 and the list 100, 101, 107, 106, 105.
    for (U64 pid = 100 + BUILD_USAGE_BUSIEST + 2; expected.size() < BUILD_USAGE_BUSIEST; pid -= 1) {
        expected.push_back(pid);
    }
    std::vector<U64> got;
    for (U32 i = 0; i < u.busiest_count; i += 1) {
        got.push_back(u.busiest[i]->pid);
    }
    EXPECT_EQ(got, expected);
}

// Which samples cover a build and how they weigh, for builds placed around
// samples at 10, 20 and 30 seconds.
TEST(BuildUsageMachine, SamplesOverlappingTheBuildByTheirIntervals)
{
    // The first sample has no interval before it, so it matters only to a build that includes its
    // instant. In the case across two intervals, 5 s at 2000 and 5 s at 3000 give 2500. In the
    // last case all three samples count, but the first weighs nothing: (10 x 2000 + 10 x 3000) /
    // 20 = 2500.
    const struct {
        const char *name;
        I64 start, end;
        U32 count, average, peak;
    } cases[] = {
        {"inside one interval", 12 * s, 14 * s, 1, 2000, 2000},
        {"across two intervals, weighted", 15 * s, 25 * s, 2, 2500, 3000},
        {"before the first sample", 1 * s, 5 * s, 0, 0, 0},
        {"at the first sample alone", 10 * s, 10 * s, 1, 1000, 1000},
        {"after the last sample", 31 * s, 40 * s, 0, 0, 0},
        {"ending at a sample", 12 * s, 20 * s, 1, 2000, 2000},
        {"everything", 0, 40 * s, 3, 2500, 3000},
    };
    CaptureBuilder b;
    load(b, 10 * s, 1000, 2, 1 * GB, 4 * GB);
    load(b, 20 * s, 2000, 2, 2 * GB, 4 * GB);
    load(b, 30 * s, 3000, 2, 3 * GB, 4 * GB);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Arena arena = {};
        arena_setup(&arena);
        BuildUsage u;
        // No processes are passed, so only the machine's figures are under test. The cores are
        // filled in even where no sample overlaps the build.
        build_usage_compute(&arena, &b.c, nullptr, 0, k.start, k.end, &u);
        EXPECT_EQ(u.sample_count, k.count);
        EXPECT_EQ(u.cpu_milli_average, k.average);
        EXPECT_EQ(u.cpu_milli_peak, k.peak);
        EXPECT_EQ(u.cores, 2u) << "the cores are known from any sample";
        arena_release(&arena);
    }
}

TEST(BuildUsageMachine, TheSampleAtATime)
{
    CaptureBuilder b;
    EXPECT_EQ(usage_load_at(&b.c, 5), nullptr);
    load(b, 10, 1000, 2, 1, 4);
    load(b, 20, 2000, 2, 2, 4);
    const struct {
        I64 time;
        I64 sample_time; // 0: none
    } cases[] = {{5, 0}, {10, 10}, {11, 20}, {20, 20}, {21, 0}};
    // A sample answers for the time after the previous one up to and including its own: 11 gives
    // the sample at 20, while 21 lies past the last one. Zero can mean none because no sample here
    // has that time.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.time);
        const LoadSample *sample = usage_load_at(&b.c, k.time);
        EXPECT_EQ(sample ? sample->time : 0, k.sample_time);
    }
}

TEST(BuildUsageMemory, BinaryUnitsWithThreeFigures)
{
    // The unit is chosen after rounding. 102390 bytes are 99.99 KB, which would round to 100.0 and
    // so drop the decimal, while 102297 are 99.90 KB and keep it. One byte below a megabyte rounds
    // to 1024 KB and therefore moves up to 1.0 MB.
    const struct {
        U64 bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {102390, "100 KB"}, {102297, "99.9 KB"},
        {412 * MB, "412 MB"},
        {MB - 1, "1.0 MB"},
        {(U64)(6.1 * GB), "6.1 GB"},
        {(U64)(23.4 * GB), "23.4 GB"},
        {~0ull, "16.0 EB"},
    };
    Arena arena = {};
    arena_setup(&arena);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.bytes);
        EXPECT_EQ(string_of(usage_memory_text(&arena, k.bytes)), k.text);
    }
    arena_release(&arena);
}

} // namespace
