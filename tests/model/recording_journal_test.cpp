// A recording written while it grows: what each flush leaves opens as the
// recording so far, a recorder stopped anywhere inside a write leaves the
// last complete flush, damage is found, and a finished save replaces it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "model/build_summary.h"
#include "model/recording_journal.h"
#include "model/save_open.h"
#include "os/os.h"
#include "recording_fixture.h"
#include "usage_fixture.h"

using namespace fixture;

namespace {

std::vector<U8> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<U8>(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::string &path, const std::vector<U8> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// The build in three stages, as a recorder would see it grow: each ends
// where a flush could come.
void stage(CaptureBuilder &b, int n)
{
    switch (n) {
    case 0:
        b.info(50, 90, "/usr/bin/make", "make -j4", "/src");
        b.spawn(100, 10, 1, "/bin/sh", "sh -c make", "/src");
        break;
    case 1:
        // Known, as the file knows it, by its start.
        capture_set_launched(&b.c, 10);
        b.c.launched_start = 100;
        b.fork(110, 11, 10);
        b.exec(120, 11, "/usr/bin/cc", "/src", {"cc", "-c", "a.c", ""});
        b.file(130, 11, "a.c", true, false);
        b.file(140, 11, "a.o", false, true);
        break;
    case 2:
        b.exit(150, 11, 0);
        b.fork(160, 12, 10);
        b.exec(165, 12, "/usr/bin/cc", "/src", {"cc", "-c", "b.c"});
        b.exit(170, 12, 9);
        b.exit(200, 10, 256);
        b.c.events_dropped = 1;
        break;
    }
}

struct Opened {
    I32 result = 1;
    Capture c = {};
    std::string problem;
    explicit Opened(const std::string &path)
    {
        Arena arena = {};
        arena_setup(&arena);
        S8 why = {};
        result = recording_read(s8_of(path), &c, &arena, &why);
        problem = string_of(why);
        arena_release(&arena);
    }
    ~Opened()
    {
        if (result == 0) {
            capture_release(&c);
        }
    }
};

// A journal of a capture being built, at "build.tnw" in a folder of its own.
struct Journal : ::testing::Test {
    TempDir dir;
    std::string path = dir / "build.tnw";
    CaptureBuilder b;
    RecordingJournal j = {};

    void begin() { ASSERT_TRUE(recording_journal_begin(&j, s8_of(path), &b.c)); }
    void flush_after(int stage_number)
    {
        stage(b, stage_number);
        ASSERT_TRUE(recording_journal_flush(&j, &b.c, true));
    }
    void TearDown() override { recording_journal_end(&j, false); }
};

} // namespace

// After every flush the file opens as the recording so far, marked cut short,
// with the launched build once it is known, and its summary says so.
TEST_F(Journal, EveryFlushOpensAsTheRecordingSoFar)
{
    begin();
    {
        Opened empty(path);
        ASSERT_EQ(empty.result, 0) << empty.problem;
        EXPECT_EQ(empty.c.event_count, 0u);
        EXPECT_EQ(empty.c.cut_short, 1);
    }
    for (int n = 0; n < 3; n += 1) {
        SCOPED_TRACE(n);
        flush_after(n);
        capture_layout(&b.c);
        Opened read(path);
        ASSERT_EQ(read.result, 0) << read.problem;
        EXPECT_EQ(read.c.cut_short, 1);
        EXPECT_EQ(read.c.event_count, b.c.event_count);
        EXPECT_EQ(read.c.events_dropped, b.c.events_dropped);
        EXPECT_EQ(read.c.launched_pid, b.c.launched_pid);
        EXPECT_EQ(dump(&read.c), dump(&b.c));
    }
    Opened last(path);
    ASSERT_EQ(last.result, 0);
    Arena arena = {};
    arena_setup(&arena);
    BuildSummary summary;
    ASSERT_TRUE(build_summary_compute(&arena, &last.c, 0, &summary));
    EXPECT_EQ(summary.top->pid, 10u) << "the launched build is the one summarised";
    S8List text = {};
    build_summary_text(&text, &arena, &last.c, &summary);
    EXPECT_NE(string_of(s8_list_join(&arena, text, S8Join{})).find("Cut short"), std::string::npos);
    arena_release(&arena);
}

// A recorder killed anywhere inside a flush (the chunk partly written, the
// header not yet rewritten) leaves the file as the flush before left it.
TEST_F(Journal, AKillInsideAFlushLeavesTheFlushBefore)
{
    begin();
    stage(b, 0);
    flush_after(1);
    std::vector<U8> before = file_bytes(path);
    capture_layout(&b.c);
    std::string expected = dump(&b.c);
    U64 events = b.c.event_count;
    flush_after(2);
    recording_journal_end(&j, false);
    std::vector<U8> after = file_bytes(path);
    ASSERT_GT(after.size(), before.size());
    for (size_t cut = before.size(); cut <= after.size(); cut += 1) {
        SCOPED_TRACE(cut);
        // The old header over the new bytes, up to where the kill came.
        std::vector<U8> bytes(after.begin(), after.begin() + (std::ptrdiff_t)cut);
        std::copy(before.begin(), before.begin() + RECORDING_HEADER_SIZE, bytes.begin());
        put_bytes(path, bytes);
        Opened read(path);
        ASSERT_EQ(read.result, 0) << read.problem;
        EXPECT_EQ(read.c.event_count, events);
        EXPECT_EQ(dump(&read.c), expected);
    }
}

// Inside what the header counts, damage is found and said where.
TEST_F(Journal, DamageInsideTheCountedChunksFails)
{
    begin();
    flush_after(0);
    flush_after(1);
    recording_journal_end(&j, false);
    const std::vector<U8> good = file_bytes(path);
    const size_t first_chunk = RECORDING_HEADER_SIZE;
    struct Case {
        const char *name;
        std::function<void(std::vector<U8> &)> edit;
    };
    const Case cases[] = {
        // The header counts more than the file has.
        {"header counts bytes past the end", [](std::vector<U8> &f) { f[24] += 1; }},
        {"cut inside the counted chunks", [](std::vector<U8> &f) { f.resize(f.size() - 5); }},
        {"a chunk claims more texts", [&](std::vector<U8> &f) { f[first_chunk] += 1; }},
        {"a chunk claims an event more", [&](std::vector<U8> &f) { f[first_chunk + 12] += 1; }},
        {"the header counts an event more", [](std::vector<U8> &f) { f[12] += 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<U8> bytes = good;
        c.edit(bytes);
        put_bytes(path, bytes);
        Opened read(path);
        EXPECT_EQ(read.result, 1);
        EXPECT_EQ(read.problem.rfind("it is damaged at byte ", 0), 0u) << read.problem;
    }
}

// The flush is due once a second; a save over the journal is an ordinary
// finished file; a recording of other users' processes is private from its
// first byte.
TEST_F(Journal, FlushesWhenDueAndAFinishedSaveReplacesIt)
{
    b.c.holds_other_users = 1;
    begin();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stage(b, 0);
    ASSERT_TRUE(recording_journal_flush(&j, &b.c, false));
    EXPECT_EQ(file_bytes(path).size(), (size_t)RECORDING_HEADER_SIZE) << "flushed again before a second passed";
    ASSERT_TRUE(recording_journal_flush(&j, &b.c, true));
    EXPECT_GT(file_bytes(path).size(), (size_t)RECORDING_HEADER_SIZE);

    stage(b, 1);
    flush_after(2);
    recording_journal_end(&j, false);
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    std::vector<U8> saved = file_bytes(path);
    ASSERT_GE(saved.size(), 8u);
    EXPECT_EQ(saved[4], RECORDING_VERSION_TIMING) << "the finished file is an ordinary one";
    Opened read(path);
    ASSERT_EQ(read.result, 0) << read.problem;
    EXPECT_EQ(read.c.cut_short, 0);
    EXPECT_EQ(read.c.event_count, b.c.event_count);

    // Given up: the journal goes with it.
    RecordingJournal k = {};
    std::string other = dir / "other.tnw";
    ASSERT_TRUE(recording_journal_begin(&k, s8_of(other), &b.c));
    recording_journal_end(&k, true);
    EXPECT_FALSE(os_path_exists(s8_of(other)));
}

// What processes used, the machine's load and the files' stamps are in the
// journal as they come, and a finished save over it is a version 11 file.
TEST_F(Journal, UsageLoadAndStampsReopenFromEachFlush)
{
    begin();
    stage(b, 0);
    load(b, 105, 1500, 8, 3ull << 30, 16ull << 30);
    stage(b, 1);
    stamp(b, 130, 11, "a.c", 1700000000000000000);
    ASSERT_TRUE(recording_journal_flush(&j, &b.c, true));
    usage(b, 150, 11, 4000000000, 500000000, 300ull << 20);
    load(b, 155, 7900, 8, 5ull << 30, 16ull << 30);
    flush_after(2);
    capture_layout(&b.c);

    Opened read(path);
    ASSERT_EQ(read.result, 0) << read.problem;
    EXPECT_EQ(read.c.cut_short, 1);
    EXPECT_EQ(dump(&read.c), dump(&b.c));
    Process *cc = read.c.first_root->first_child;
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->pid, 11u);
    EXPECT_TRUE(cc->flags & ProcessFlag_HasUsage);
    EXPECT_EQ(cc->cpu_user_ns, 4000000000u);
    EXPECT_EQ(cc->peak_memory, 300ull << 20);
    ASSERT_EQ(capture_load_count(&read.c), 2);
    EXPECT_EQ(capture_load_at(&read.c, 1)->cpu_milli, 7900u);
    EXPECT_EQ(capture_file_mtime(&read.c, b.id("a.c") - 1), 1700000000000000000);

    recording_journal_end(&j, false);
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    ASSERT_GE(file_bytes(path).size(), 8u);
    EXPECT_EQ(file_bytes(path)[4], RECORDING_VERSION_USAGE);
    Opened saved(path);
    ASSERT_EQ(saved.result, 0) << saved.problem;
    EXPECT_EQ(saved.c.cut_short, 0);
    EXPECT_EQ(dump(&saved.c), dump(&b.c));
}
