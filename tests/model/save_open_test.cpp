// Recording files: round trips, hand-built files of every version, every
// rejection, and what a save leaves on disk when it works and when it fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "model/save_open.h"
#include "model/timing_tables.h"
#include "os/os.h"
#include "recording_fixture.h"
#include "usage_fixture.h"

using namespace fixture;

namespace {

// The bytes of a regular file; nothing for a folder or a missing file.
std::vector<U8> read_file(const std::string &path)
{
    struct stat st;
    // The check lets FailedSaveLeavesTargetAndNoTemporaryFile compare a target before and after a
    // save whatever the target is. A target that does not exist and one that is a folder both give
    // an empty vector, so those two cases rest on the folder listing and not on the bytes.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<U8>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &text)
{
    // Opening an ofstream for output without app or in truncates the file, so an older and longer
    // file leaves no tail behind the new text. The binary flag keeps recording bytes unchanged
    // when they are passed in as a string.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Compares the whole object byte by byte, so a field that a failed read forgot to clear shows up
// even when no test names it. Callers with a failing read first fill the capture with 0xab where
// it matters; a capture that started as zero would pass without the reader having cleared it.
bool all_zero(const Capture &c)
{
    const U8 *p = (const U8 *)&c;
    return std::all_of(p, p + sizeof(c), [](U8 b) { return b == 0; });
}

// Reads `bytes` into `c`; the caller releases a capture that was read.
I32 read_bytes(const std::vector<U8> &bytes, Capture *c)
{
    // On success the capture owns memory and has to be released. After a failure the tests expect
    // it to be all zero and do not release it.
    return recording_read_bytes(S8{bytes.data(), (I64)bytes.size()}, c);
}

// The saved part of an event: what a file keeps of it.
std::string event_text(const Capture *c, const CaptureEvent &e)
{
    // The text starts with the type number, so two kinds of record with equal fields still differ.
    // Ids are turned into their texts, which makes the result comparable between captures that
    // number their texts differently; texts_of checks the numbering itself.
    std::string s = std::to_string(e.type) + " t" + std::to_string(e.time) + " p" + std::to_string(e.pid);
    switch (e.type) {
    case CaptureEventType_Fork: return s + " parent " + std::to_string(e.fork.parent_pid);
    case CaptureEventType_Exit: return s + " status " + std::to_string(e.exit.status);
    case CaptureEventType_Exec:
        s += " exe " + string_of(capture_string(c, e.exec.executable)) + " cwd " +
             string_of(capture_string(c, e.exec.working_directory)) + " third " +
             std::to_string(e.exec.third) + " args";
        // Arguments and file paths are indexes counted from 0, read with string_set_get.
        // Executables, directories and command lines are ids counted from 1, read with
        // capture_string, where 0 stands for no text. With texts "sh", "cc", the id 2 and the
        // index 1 both mean "cc".
        for (U32 i = 0; i < e.exec.argc; i += 1) {
            s += " " + string_of(string_set_get(&c->strings, (I32)e.exec.args[i]));
        }
        return s;
    case CaptureEventType_File:
        return s + " path " + string_of(string_set_get(&c->strings, (I32)e.file.path)) + " r" +
               std::to_string(e.file.read) + " w" + std::to_string(e.file.write);
    case CaptureEventType_Usage:
        return s + " user " + std::to_string(e.usage.cpu_user_ns) + " system " +
               std::to_string(e.usage.cpu_system_ns) + " peak " + std::to_string(e.usage.peak_memory);
    case CaptureEventType_Load:
        return s + " cpu " + std::to_string(e.load.cpu_milli) + " cores " + std::to_string(e.load.cpu_count) +
               " used " + std::to_string(e.load.memory_used) + " total " + std::to_string(e.load.memory_total);
    case CaptureEventType_Stamp:
        return s + " path " + string_of(string_set_get(&c->strings, (I32)e.stamp.path)) + " mtime " +
               std::to_string(e.stamp.mtime);
    // Takes the spawn and information records, which both keep their fields in `spawn`. A new
    // event type without a case of its own would land here and be read through the wrong member,
    // so it needs a case above.
    default:
        return s + " parent " + std::to_string(e.spawn.parent_pid) + " exe " +
               string_of(capture_string(c, e.spawn.executable)) + " cmd " +
               string_of(capture_string(c, e.spawn.command_line)) + " cwd " +
               string_of(capture_string(c, e.spawn.working_directory));
    }
}

std::vector<std::string> event_log(const Capture *c)
{
    std::vector<std::string> log;
    for (U64 i = 0; i < c->event_count; i += 1) {
        log.push_back(event_text(c, capture_event_get(c, i)));
    }
    return log;
}

std::vector<std::string> texts_of(const Capture *c)
{
    std::vector<std::string> texts;
    // The texts come out in id order, so equal lists mean that an id or index from one capture
    // names the same text in the other.
    for (I32 i = 0; i < string_set_count(&c->strings); i += 1) {
        texts.push_back(string_of(string_set_get(&c->strings, i)));
    }
    return texts;
}

// A small build: a shell whose child compiles, a child that is killed, a
// process known first only from an information record, and dropped events.
void build_sample(CaptureBuilder &b)
{
    // An information record makes no process: 90 is known by its program and never becomes a node
    // of the tree. The processes are therefore 10, 11, 12 and 91, which is the 4 that the round
    // trip expects.
    b.info(50, 90, "/usr/bin/make", "make -j4", "/src");
    b.spawn(100, 10, 1, "/bin/sh", "sh -c make", "/src");
    b.fork(110, 11, 10);
    // The empty last argument is a text like the others, with length 0 in the file, and must not
    // be taken for no argument.
    b.exec(120, 11, "/usr/bin/cc", "/src", {"cc", "-c", "a.c", ""});
    b.file(130, 11, "a.c", true, false);
    b.file(140, 11, "a.o", false, true);
    // The second access to a.c both reads and writes it, so the log holds a record with both flags
    // set next to those with one.
    b.file(141, 11, "a.c", true, true);
    b.exit(150, 11, 0);
    b.fork(160, 12, 10);
    // Exit statuses are in the form of the Linux wait status: 9 in the low bits is an end by
    // signal 9, and the 256 given to process 10 below is exit code 1 in the next byte.
    b.exit(170, 12, 9);
    // The parent 90 has no process of its own, so 91 becomes a second root beside 10.
    b.fork(180, 91, 90);
    b.exit(200, 10, 256);
    b.c.events_dropped = 1;
    b.c.os_major = 6;
    b.c.os_minor = 1;
    b.c.os_build = 0xbeef;
    b.c.build_tag[0] = 3;
    b.c.machine = 4;
    // Lays out the tree after the last event. Tests compare its dump with that of a capture just
    // read, which is already laid out.
    capture_layout(&b.c);
}

// ---- Round trip ------------------------------------------------------------------------------

TEST(RecordingRoundTrip, RebuildsTheSameLogTextsAndTree)
{
    TempDir dir;
    CaptureBuilder b;
    build_sample(b);
    std::string path = dir / "build.tnw";
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    // A save that worked sets the saved count to the number of events, and the capture has unsaved
    // changes again once more events arrive than that.
    EXPECT_EQ(b.c.saved_event_count, b.c.event_count);
    EXPECT_FALSE(capture_has_unsaved_changes(&b.c));

    Capture read = {};
    ASSERT_EQ(recording_read(s8_of(path), &read), 0);
    EXPECT_EQ(read.event_count, b.c.event_count);
    EXPECT_EQ(read.saved_event_count, read.event_count);
    // The file has one flag bit for dropped events and no count, so a recording that dropped
    // events reads back as 1. The sample uses 1 so that both sides agree.
    EXPECT_EQ(read.events_dropped, 1);
    EXPECT_EQ(read.platform, Platform_Linux);
    EXPECT_EQ(read.machine, 4);
    EXPECT_EQ(read.build_tag[0], 3);
    EXPECT_EQ(read.build_tag[1], 14);
    EXPECT_EQ(read.build_tag[2], 14);
    EXPECT_EQ(read.os_build, 0xbeef);
    EXPECT_EQ(texts_of(&read), texts_of(&b.c));
    // Three comparisons with different reach: the texts prove the numbering, the log proves each
    // record and its order, and the dump proves the tree that was rebuilt from them.
    EXPECT_EQ(event_log(&read), event_log(&b.c));
    EXPECT_EQ(dump(&read), dump(&b.c));
    EXPECT_EQ(read.process_count, 4u);
    capture_release(&read);
}

TEST(RecordingRoundTrip, EmptyCaptureIsHeaderTextsAndTable)
{
    TempDir dir;
    CaptureBuilder b;
    // Adds two texts with no event that uses them. The writer keeps them, since it saves the set
    // of texts as it is and does not collect those in use.
    b.id("only");
    b.id("");
    std::string path = dir / "empty.tnw";
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    // The data is "only" (4 bytes) and the empty text (0 bytes), followed by one table entry of 16
    // bytes each, an offset and a length of 8 bytes. No event follows, and without timing tables
    // or a launched build there is no further section.
    EXPECT_EQ(read_file(path).size(), (size_t)(RECORDING_HEADER_SIZE + 4 + 2 * 16));

    Capture read = {};
    ASSERT_EQ(recording_read(s8_of(path), &read), 0);
    EXPECT_EQ(read.first_root, nullptr);
    EXPECT_EQ(read.process_count, 0u);
    EXPECT_EQ(read.row_count, 0u);
    EXPECT_EQ(texts_of(&read), (std::vector<std::string>{"only", ""}));
    capture_release(&read);
}

// The writer's bytes against the layout written out by hand.
TEST(RecordingRoundTrip, WritesTheVersion8LayoutByteForByte)
{
    TempDir dir;
    CaptureBuilder b;
    // The hand-written file below leaves the system version at the default of FileSpec, so these
    // three values have to equal that default or the headers differ.
    b.c.os_major = 6;
    b.c.os_minor = 1;
    b.c.os_build = 12;
    // The negative time shows that times are written as signed values. Ids are given in order of
    // first use, which is why the order of these calls fixes the list of texts in the file.
    b.spawn(-5, 10, 1, "/bin/sh", "sh", "/w"); // ids 1, 2, 3
    // The directory is a text already known and keeps id 3. The program gets id 4, counted from 1,
    // while the arguments are written as the indexes 4 and 5, counted from 0: they name the fifth
    // and sixth text, "cc" and "x.c".
    b.exec(7, 10, "/bin/cc", "/w", {"cc", "x.c"}); // exe 4; args 4, 5
    b.file(8, 10, "x.c", true, true);
    b.fork(9, 11, 10);
    b.exit(10, 11, -1);
    // Built by hand to leave the command line and directory at 0, so the writer is seen to store 0
    // for a text that is not there.
    CaptureEvent info = b.head(CaptureEventType_Info, 11, 12);
    info.spawn.executable = 4;
    b.ingest(info);
    // An exec with no program, no directory and no arguments is still a record. Its third id is 6,
    // the highest one valid with six texts.
    CaptureEvent exec = b.head(CaptureEventType_Exec, 12, 10);
    exec.exec.third = 6; // kept as it is, though nothing reads it
    b.ingest(exec);
    ASSERT_EQ(recording_write(s8_of(dir / "x.tnw"), &b.c), 0);

    FileSpec spec;
    spec.header.event_count = 7;
    spec.texts = {"/bin/sh", "sh", "/w", "/bin/cc", "cc", "x.c"};
    // The numbers follow from the order of use above. In the file record, path 5 is the index of
    // "x.c" and the 3 is the read bit 1 plus the write bit 2. The exit status -1 shows that a
    // negative status keeps its bits.
    spec.events.spawn(-5, 10, 1, 1, 2, 3)
        .exec(7, 10, 4, 3, 0, {4, 5})
        .file(8, 10, 5, 3)
        .fork(9, 11, 10)
        .exit(10, 11, -1)
        .info(11, 12, 4, 0, 0)
        .exec(12, 10, 0, 0, 6, {});
    EXPECT_EQ(read_file(dir / "x.tnw"), file_bytes(spec));
}

// ---- Files of every version ----------------------------------------------------------------------

// Texts of the version fixtures; ids are 1-based.
const std::vector<std::string> version_texts = {"/bin/sh", "sh -c make", "/work", "/usr/bin/cc", "cc", "a.c"};

// One file layout and what it can hold: `root_cwd` is the directory expected for the root, empty
// where the layout has no room for one.
struct VersionCase {
    U32 version;
    Bytes events;
    const char *root_cwd;
};

std::vector<VersionCase> version_cases()
{
    // The builder calls change `b` and are chained, and the lambda returns a copy of the result,
    // so nothing refers to the parameter after the call. The records name "/usr/bin/cc" by id 4,
    // "/work" by id 3, and "cc" and "a.c" by the indexes 4 and 5; flag 1 is a read.
    auto tail = [](Bytes b) {
        return b.exec(120, 11, 4, 3, 0, {4, 5}).file(130, 11, 5, 1).exit(150, 11, 0);
    };
    // The layouts differ in two records. Up to version 6 a spawn has no directory, so the root's
    // is empty, and version 7 adds it. The version 4 helper takes the parent before the child, and
    // the later fork takes the child first; both must give 11 as the child of 10.
    return {
        {4, tail(Bytes().spawn_v6(100, 10, 1, 1, 2).fork_v4(110, 10, 11)), ""},
        {5, tail(Bytes().spawn_v6(100, 10, 1, 1, 2).fork(110, 11, 10)), ""},
        {6, tail(Bytes().spawn_v6(100, 10, 1, 1, 2).fork(110, 11, 10)), ""},
        {7, tail(Bytes().spawn(100, 10, 1, 1, 2, 3).fork(110, 11, 10)), "/work"},
        {8, tail(Bytes().spawn(100, 10, 1, 1, 2, 3).fork(110, 11, 10)), "/work"},
        // Version 9 ends with its timing section, here holding no process.
        {9, tail(Bytes().spawn(100, 10, 1, 1, 2, 3).fork(110, 11, 10)).u32(0), "/work"},
    };
}

TEST(RecordingVersions, EachLayoutReadsToTheSameTree)
{
    for (const VersionCase &v : version_cases()) {
        SCOPED_TRACE(v.version);
        FileSpec spec;
        spec.header.version = v.version;
        // The five events are spawn, fork, exec, file and exit. The timing section of version 9
        // comes after them and is not counted.
        spec.header.event_count = 5;
        spec.texts = version_texts;
        spec.events = v.events;
        Capture c = {};
        ASSERT_EQ(read_bytes(file_bytes(spec), &c), 0);
        ASSERT_NE(c.first_root, nullptr);
        Process *root = c.first_root;
        EXPECT_EQ(root->pid, 10u);
        EXPECT_EQ(root->next_sibling, nullptr);
        EXPECT_EQ(string_of(capture_string(&c, root->first_exec.executable)), "/bin/sh");
        EXPECT_EQ(string_of(capture_string(&c, root->first_exec.working_directory)), v.root_cwd);
        // A spawn record holds the command line as one text, which becomes a single argument. It
        // is not split at its spaces, unlike an exec, whose arguments are separate in the file.
        ASSERT_EQ(root->first_exec.argc, 1u);
        EXPECT_EQ(string_of(root->first_exec.argv[0]), "sh -c make");
        Process *child = root->first_child;
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->pid, 11u);
        EXPECT_EQ(child->next_sibling, nullptr);
        EXPECT_EQ(process_start_time(child), 110);
        EXPECT_EQ(child->end_time, 150);
        EXPECT_EQ(child->exit_kind, ExitKind_Exited);
        // A fork gives the child its first program state and the exec adds another, so the last
        // one must not be the one stored inside the process.
        ASSERT_NE(child->last_exec, &child->first_exec);
        EXPECT_EQ(string_of(capture_string(&c, child->last_exec->executable)), "/usr/bin/cc");
        ASSERT_EQ(child->last_exec->argc, 2u);
        EXPECT_EQ(string_of(child->last_exec->argv[1]), "a.c");
        ASSERT_NE(child->reads, nullptr);
        // The list of files holds indexes counted from 0, so 5 is the sixth text, "a.c".
        EXPECT_EQ(child->reads->file, 5u);
        EXPECT_EQ(child->writes, nullptr);
        EXPECT_EQ(c.saved_event_count, 5u);
        EXPECT_FALSE(capture_has_unsaved_changes(&c));
        capture_release(&c);
    }
}

TEST(RecordingVersions, InfoRecordsFromVersion8Only)
{
    // The same bytes apart from the version number: a reader of version 7 must refuse the
    // information record and not skip it, since skipping would lose data without telling the user.
    for (U32 version : {7u, 8u}) {
        SCOPED_TRACE(version);
        FileSpec spec;
        spec.header.version = version;
        spec.header.event_count = 2;
        spec.texts = version_texts;
        spec.events.info(50, 90, 1, 2, 3).fork(60, 91, 90);
        Capture c = {};
        I32 result = read_bytes(file_bytes(spec), &c);
        if (version == 7) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(all_zero(c));
            continue;
        }
        ASSERT_EQ(result, 0);
        // The fork's parent has no process, so the child is a root that
        // takes its program from the information record.
        ASSERT_NE(c.first_root, nullptr);
        EXPECT_EQ(c.first_root->pid, 91u);
        EXPECT_EQ(c.first_root->parent, nullptr);
        EXPECT_EQ(string_of(capture_string(&c, c.first_root->first_exec.executable)), "/bin/sh");
        // One process from two events: the information record for 90 makes none and lends its
        // program to the child.
        EXPECT_EQ(c.process_count, 1u);
        capture_release(&c);
    }
}

// ---- Rejected and accepted files ---------------------------------------------------------------

// A valid version-8 file that each case below breaks in one place.
FileSpec valid_spec()
{
    // Four texts of 7, 2, 5 and 3 bytes give 17 bytes of data and the table {0, 7}, {7, 2}, {9,
    // 5}, {14, 3}. Ids are valid from 0 to 4 and indexes from 0 to 3; the cases below step just
    // over one of these limits.
    FileSpec spec;
    spec.header.event_count = 4;
    spec.texts = {"/bin/sh", "sh", "/work", "a.c"};
    spec.events.spawn(100, 10, 1, 1, 2, 3).exec(110, 10, 1, 3, 0, {1, 3}).file(120, 10, 3, 2).exit(130, 10, 0);
    return spec;
}

constexpr U64 u64_max = ~(U64)0;

// The bytes are made by a function so that each case builds its file when it runs, under its own
// trace, and cannot change the file of another.
struct FileCase {
    const char *name;
    std::function<std::vector<U8>()> bytes;
};

template <typename Edit>
std::function<std::vector<U8>()> edited(Edit edit)
{
    // The edit is captured by value because the returned function outlives this call. Each call
    // starts from a fresh valid file, so the edit is the one difference and the one possible
    // reason for a refusal.
    return [edit]() {
        FileSpec spec = valid_spec();
        edit(spec);
        return file_bytes(spec);
    };
}

// One event after the valid spawn, with `strings` texts in the file.
std::function<std::vector<U8>()> with_event(U32 version, std::function<void(Bytes &)> event)
{
    return [version, event]() {
        FileSpec spec = valid_spec();
        spec.header.version = version;
        // Counts the spawn and the record under test. No timing section is written, so this helper
        // fits versions 4 to 8; a version 9 file made with it would be refused for the absent
        // section, whatever the record.
        spec.header.event_count = 2;
        spec.events = Bytes();
        // The spawn has to be in the layout of the version. With the wrong one the reader would be
        // out of step before it reaches the record under test, and the case would fail for another
        // reason.
        if (version >= 7) {
            spec.events.spawn(100, 10, 1, 1, 2, 3);
        } else {
            spec.events.spawn_v6(100, 10, 1, 1, 2);
        }
        event(spec.events);
        return file_bytes(spec);
    };
}

TEST(RecordingRead, RejectsBrokenFilesAndLeavesTheCaptureZeroed)
{
    // The table cases use 17 bytes of data. An offset of 18 starts past them even with length 0,
    // and 14 + 4 = 18 ends past them. The length 2^64 - 1 at offset 14 wraps round to 13, which
    // looks inside the data if the sum is taken before the check.
    const std::vector<FileCase> cases = {
        {"45 bytes", [] {
             // A file with no texts and no events is accepted in the next test, so the cut alone
             // is what makes this one fail.
             std::vector<U8> b = file_bytes(FileSpec{});
             b.resize(45);
             return b;
         }},
        {"empty file", [] { return std::vector<U8>(); }},
        {"magic", edited([](FileSpec &s) { s.header.magic = "TNWC"; })},
        {"version 3", edited([](FileSpec &s) { s.header.version = 3; })},
        {"version 9 without its timing section", edited([](FileSpec &s) { s.header.version = 9; })},
        {"version 10", edited([](FileSpec &s) {
             s.header.version = 10;
             // Adds an empty timing section, so that the absence of one cannot be the reason for
             // the refusal: the version number has to be.
             s.events.u32(0);
         })},
        {"platform 4", edited([](FileSpec &s) { s.header.platform = 4; })},
        {"machine 5", edited([](FileSpec &s) { s.header.machine = 5; })},
        {"string data past the end", edited([](FileSpec &s) { s.string_bytes = 10000; })},
        {"string bytes near 2^64", edited([](FileSpec &s) { s.string_bytes = (I64)(u64_max >> 1); })},
        {"table shorter than the count", [] {
             // The events are taken out so that the file ends with its table. Otherwise the fifth
             // entry could be read from the bytes of the first event, and the case would fail
             // later and for another reason.
             FileSpec s = valid_spec();
             s.header.event_count = 0;
             s.events = Bytes();
             s.string_count = 5;
             return file_bytes(s);
         }},
        {"string count 2^32 - 1", edited([](FileSpec &s) { s.string_count = 0xffffffff; })},
        {"offset past the data", edited([](FileSpec &s) { s.table = {{0, 7}, {7, 2}, {9, 5}, {18, 0}}; })},
        {"length past the data", edited([](FileSpec &s) { s.table = {{0, 7}, {7, 2}, {9, 5}, {14, 4}}; })},
        {"offset plus length wraps", edited([](FileSpec &s) { s.table = {{0, 7}, {7, 2}, {9, 5}, {14, u64_max}}; })},
        {"duplicate texts", edited([](FileSpec &s) { s.texts = {"/bin/sh", "sh", "/work", "sh"}; })},
        {"more events than records", edited([](FileSpec &s) { s.header.event_count = 5; })},
        {"record cut short", [] {
             // Takes 3 bytes off the last record, the exit. The header still counts four events,
             // so the reader has to notice the end inside a record and not just between two.
             std::vector<U8> b = file_bytes(valid_spec());
             b.resize(b.size() - 3);
             return b;
         }},
        {"type 6", with_event(8, [](Bytes &e) { e.head(6, 1, 1).u64(0); })},
        {"type 255", with_event(8, [](Bytes &e) { e.head(255, 1, 1).u64(0); })},
        {"exec executable id past the count", with_event(8, [](Bytes &e) { e.exec(1, 10, 5, 0, 0, {}); })},
        {"exec directory id past the count", with_event(8, [](Bytes &e) { e.exec(1, 10, 1, 5, 0, {}); })},
        {"exec third id past the count", with_event(8, [](Bytes &e) { e.exec(1, 10, 1, 1, 5, {}); })},
        {"exec argument index equal to the count", with_event(8, [](Bytes &e) { e.exec(1, 10, 1, 1, 0, {0, 4}); })},
        {"exec argument count past the end", with_event(8, [](Bytes &e) {
             // Written by hand because the exec helper would store the true number of arguments.
             // The count 0x40000000 times 4 bytes is 2^32, which is 0 in 32 bits, so a size check
             // made in 32 bits would let it through. One argument follows.
             e.head(2, 1, 10).u32(1).u32(1).u32(0).u32(0x40000000).u32(0);
         })},
        {"file path index equal to the count", with_event(8, [](Bytes &e) { e.file(1, 10, 4, 1); })},
        {"spawn executable id past the count", with_event(8, [](Bytes &e) { e.spawn(1, 11, 10, 5, 0, 0); })},
        {"spawn command line id past the count", with_event(8, [](Bytes &e) { e.spawn(1, 11, 10, 1, 5, 0); })},
        {"spawn directory id past the count", with_event(8, [](Bytes &e) { e.spawn(1, 11, 10, 1, 1, 5); })},
        {"old spawn command line id past the count", with_event(6, [](Bytes &e) { e.spawn_v6(1, 11, 10, 1, 5); })},
        {"info id past the count", with_event(8, [](Bytes &e) { e.info(1, 11, 5, 0, 0); })},
        {"info in version 7", with_event(7, [](Bytes &e) { e.info(1, 11, 1, 2, 3); })},
        {"info in version 4", with_event(4, [](Bytes &e) { e.info(1, 11, 1, 2, 3); })},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        // The capture may hold anything before a read. The fill proves that a refused file clears
        // it, which lets a caller release or reuse it without knowing how far the reader came.
        memset(&capture, 0xab, sizeof(capture)); // whatever the caller had
        EXPECT_EQ(read_bytes(c.bytes(), &capture), 1);
        EXPECT_TRUE(all_zero(capture));
    }
}

TEST(RecordingRead, AcceptsTheLimitsOfEachField)
{
    // Each case sits on the limit that a case of the previous test crosses by one, so together
    // they fix where the limit is. Texts may lie in the data in any order as long as each range is
    // inside it.
    const std::vector<FileCase> cases = {
        {"the valid file itself", edited([](FileSpec &) {})},
        // Ids are 1-based, so the string count names the last text.
        {"exec ids equal to the count", with_event(8, [](Bytes &e) { e.exec(1, 10, 4, 4, 4, {3}); })},
        {"spawn ids equal to the count", with_event(8, [](Bytes &e) { e.spawn(1, 11, 10, 4, 4, 4); })},
        {"texts out of order, the last ending at the data's end",
         edited([](FileSpec &s) { s.table = {{10, 7}, {0, 2}, {2, 5}, {7, 3}}; })},
        {"empty text at the end of the data", edited([](FileSpec &s) {
             // The data is 7 + 2 + 5 = 14 bytes and the empty text starts at offset 14, equal to
             // the size. An offset there is valid with length 0, so the check must allow the end
             // itself.
             s.texts = {"/bin/sh", "sh", "/work", ""};
             s.events = Bytes().spawn(100, 10, 1, 1, 2, 3);
             s.header.event_count = 1;
         })},
        {"other flag bits", edited([](FileSpec &s) { s.header.flags = 0xfffffffe; })},
        {"platform 3 and machine 4", edited([](FileSpec &s) {
             s.header.platform = 3;
             s.header.machine = 4;
         })},
        {"no texts and no events", [] { return file_bytes(FileSpec{}); }},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture = {};
        EXPECT_EQ(read_bytes(c.bytes(), &capture), 0);
        // Holds for the case with the other flag bits too: 0xfffffffe sets each bit except bit 0,
        // and those bits neither fail the file nor count as dropped events.
        EXPECT_EQ(capture.events_dropped, 0);
        EXPECT_EQ(capture.saved_event_count, capture.event_count);
        capture_release(&capture);
    }
}

TEST(RecordingRead, FlagBitZeroMeansEventsWereDropped)
{
    FileSpec spec;
    spec.header.flags = 1;
    // Platform 0 is Windows, and the system version is kept as separate numbers, here major 10 and
    // build 19045. The test also shows that a recording made on another system opens here.
    spec.header.platform = 0;
    spec.header.os[0] = 10;
    spec.header.os[2] = 19045;
    Capture c = {};
    ASSERT_EQ(read_bytes(file_bytes(spec), &c), 0);
    EXPECT_EQ(c.events_dropped, 1);
    EXPECT_EQ(c.platform, Platform_Windows);
    EXPECT_EQ(c.os_major, 10);
    EXPECT_EQ(c.os_build, 19045);
    capture_release(&c);
}

TEST(RecordingRead, MissingOrBrokenFileOnDiskFails)
{
    TempDir dir;
    // One capture serves all four failures without a release between them, which works because
    // each failed read leaves it zeroed and owning nothing.
    Capture c;
    memset(&c, 0xab, sizeof(c));
    EXPECT_EQ(recording_read(s8_of(dir / "missing.tnw"), &c), 1);
    EXPECT_TRUE(all_zero(c));

    write_file(dir / "empty.tnw", "");
    EXPECT_EQ(recording_read(s8_of(dir / "empty.tnw"), &c), 1);
    EXPECT_TRUE(all_zero(c));

    std::vector<U8> bytes = file_bytes(valid_spec());
    // One byte less than a valid file, to see that the path from disk checks sizes as strictly as
    // the one from memory.
    bytes.pop_back();
    write_file(dir / "cut.tnw", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(recording_read(s8_of(dir / "cut.tnw"), &c), 1);
    EXPECT_TRUE(all_zero(c));

    EXPECT_EQ(recording_read(s8_of(dir.path), &c), 1); // a folder
    EXPECT_TRUE(all_zero(c));
}

// A file that cannot be opened says why, in words a user can act on.
TEST(RecordingRead, AFailureSaysWhy)
{
    TempDir dir;
    std::vector<U8> valid = file_bytes(valid_spec());
    std::vector<U8> cut = valid;
    cut.resize(cut.size() - 3);
    // The lambda is called at once; it is a way to change one field of the valid file within the
    // initialiser.
    std::vector<U8> newer = file_bytes([] {
        FileSpec s = valid_spec();
        s.header.version = 99;
        return s;
    }());
    struct Case {
        const char *name;
        std::string path; // on disk; written first when `bytes` is set
        // Points at one of the vectors above, which have to live as long as the table of cases.
        // Null means that the test writes nothing and uses the path as it finds it.
        const std::vector<U8> *bytes;
        std::string reason;
    };
    std::vector<U8> empty;
    std::vector<U8> text = {'h', 'e', 'l', 'l', 'o', '\n'};
    // Each reason comes from a different stage: opening the file, its kind, its size, its first
    // bytes, its version, and then its records. A file of six letters is said not to be a
    // recording and not to be damaged, because the user has most likely picked the wrong file.
    const Case cases[] = {
        {"missing", dir / "missing.tnw", nullptr, "No such file or directory"},
        {"a folder", dir.path, nullptr, "it is not a regular file"},
        {"empty", dir / "empty.tnw", &empty, "the file is empty"},
        {"some text", dir / "notes.tnw", &text, "it is not a recording"},
        {"a newer format", dir / "newer.tnw", &newer,
         "a newer version of the program wrote it (format 99; this one reads formats 4 to 11)"},
        // The last record starts inside the file and ends past it.
        {"cut short", dir / "cut.tnw", &cut, "it is damaged at byte 244 of " + std::to_string(cut.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes) {
            write_file(c.path, std::string(c.bytes->begin(), c.bytes->end()));
        }
        // The reason is text in this arena, so it is compared before the release at the end of the
        // loop.
        Arena arena = {};
        arena_setup(&arena);
        Capture capture = {};
        S8 problem = {};
        EXPECT_EQ(recording_read(s8_of(c.path), &capture, &arena, &problem), 1);
        // Built from pointer and count, since an S8 carries its length and need not end in a zero
        // byte.
        EXPECT_EQ(std::string((const char *)problem.ptr, (size_t)problem.count), c.reason);
        EXPECT_TRUE(all_zero(capture));
        arena_release(&arena);
    }
}

// ---- Saving ------------------------------------------------------------------------------------

TEST(RecordingSave, TemporaryFolderOfATarget)
{
    // The folder is what stands before the name, with its separator kept, so a name can be added
    // straight after it. The last separator of either kind ends it, as in "dir/sub\a.tnw", which
    // gives "dir/sub\". A drive with no separator keeps its colon, and a bare name gives ".".
    const struct {
        const char *path;
        const char *folder;
    } cases[] = {
        {"/tmp/builds/a.tnw", "/tmp/builds/"},
        {"/a.tnw", "/"},
        {"a.tnw", "."},
        {"a", "."},
        {"C:a.tnw", "C:"},
        {"C:\\builds\\a.tnw", "C:\\builds\\"},
        {"dir/sub\\a.tnw", "dir/sub\\"},
        {"dir\\sub/a.tnw", "dir\\sub/"},
        {"builds/", "builds/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(string_of(recording_temp_folder(s8_of(c.path))), c.folder);
    }
}

// Each test gets a new object, so it starts with an empty folder and a capture that has not been
// saved. The tests on unsaved changes depend on that.
struct RecordingSaveTest : ::testing::Test {
    TempDir dir;
    CaptureBuilder b;

    void SetUp() override { build_sample(b); }
};

TEST_F(RecordingSaveTest, BareNameSavesInTheCurrentFolder)
{
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    I32 result = recording_write(s8("rec.tnw"), &b.c);
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked. A failed check in between would leave the tests that follow in a folder that is
    // about to be removed.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"rec.tnw"});
}

TEST_F(RecordingSaveTest, ReplacesAnExistingFileAndLeavesNothingElse)
{
    std::string path = dir / "rec.tnw";
    write_file(path, "an older recording");
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    // The listing has the target alone, so the temporary file of the save is gone.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"rec.tnw"});
    Capture read = {};
    ASSERT_EQ(recording_read(s8_of(path), &read), 0);
    EXPECT_EQ(event_log(&read), event_log(&b.c));
    capture_release(&read);

    EXPECT_FALSE(capture_has_unsaved_changes(&b.c));
    // Process 90 is known from an information record alone, but the exit is still an event added
    // to the log, and that is enough to make the capture unsaved.
    b.exit(300, 90, 0);
    EXPECT_TRUE(capture_has_unsaved_changes(&b.c));
}

TEST_F(RecordingSaveTest, RefusesNoCaptureOrNoPath)
{
    EXPECT_EQ(recording_write(s8_of(dir / "a.tnw"), nullptr), 1);
    EXPECT_EQ(recording_write(S8{}, &b.c), 1);
    // A pointer that is not null with a count of 0 is an empty path as well: the count decides,
    // not the pointer.
    EXPECT_EQ(recording_write(S8{(const U8 *)"x", 0}, &b.c), 1);
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_TRUE(capture_has_unsaved_changes(&b.c));
}

// Each failure must leave the target as it was, no temporary file, and the
// capture still marked as unsaved.
TEST_F(RecordingSaveTest, FailedSaveLeavesTargetAndNoTemporaryFile)
{
    const std::string old_text = "an older recording";
    // A case prepares its target in a folder of its own and then saves. The save is a function so
    // that one case can put a limit round the call, while the others pass recording_write as it
    // is.
    const struct {
        const char *name;
        std::function<std::string(TempDir &)> prepare; // returns the target
        std::function<I32(S8, Capture *)> save;
    } cases[] = {
        {"folder missing",
         [](TempDir &d) { return d / "missing/rec.tnw"; },
         recording_write},
        {"target is a folder",
         [](TempDir &d) {
             mkdir((d / "rec.tnw").c_str(), 0755);
             // The file inside keeps the folder from being empty, so it cannot simply be removed
             // to make room for the recording.
             write_file(d / "rec.tnw/inside", "kept");
             return d / "rec.tnw";
         },
         recording_write},
        {"write fails part way",
         [&old_text](TempDir &d) {
             write_file(d / "rec.tnw", old_text);
             return d / "rec.tnw";
         },
         [](S8 path, Capture *c) {
             // A file size limit makes the writes fail as a full disk would.
             signal(SIGXFSZ, SIG_IGN);
             rlimit previous;
             getrlimit(RLIMIT_FSIZE, &previous);
             rlimit small = previous;
             // Only the soft limit is lowered. The hard limit stays, so the old value can be set
             // again without special rights. The sample has more than four texts, whose table
             // entries of 16 bytes each already need more than 64 bytes, so the write cannot
             // finish.
             small.rlim_cur = 64;
             setrlimit(RLIMIT_FSIZE, &small);
             I32 result = recording_write(path, c);
             // Put back before returning, as the limit covers each file the test process writes,
             // including the reports of the checks that follow.
             setrlimit(RLIMIT_FSIZE, &previous);
             signal(SIGXFSZ, SIG_DFL);
             return result;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string target = c.prepare(d);
        // The listing is taken after the preparation and before the save, so a temporary file left
        // behind shows up as an extra entry.
        std::vector<std::string> before = d.entries();
        std::vector<U8> old_bytes = read_file(target);
        // The capture is shared by the cases and none of them may save it, so it still counts as
        // unsaved when the next one starts.
        U64 saved = b.c.saved_event_count;

        EXPECT_EQ(c.save(s8_of(target), &b.c), 1);
        EXPECT_EQ(d.entries(), before);
        EXPECT_EQ(read_file(target), old_bytes);
        EXPECT_EQ(b.c.saved_event_count, saved);
        EXPECT_TRUE(capture_has_unsaved_changes(&b.c));
    }
}

// ---- Compiler timing tables (version 9) ----------------------------------------------------

// Tables as an analysis gives them: two sections, one query, texts that need
// no terminator.
struct SampleTiming {
    // The second section is marked as not present, to see that it is written and read back as such
    // and not left out.
    TimingSection sections[2] = {{s8("parsing"), 0.25, 20, 1}, {s8("linking"), 0, 0, 0}};
    TimingQuery queries[1] = {{s8("typeck(main)"), 1.5, 7}};
    // Points at the two arrays of this same object, which are declared before it and so exist
    // already. A copy of the struct would still point into the original, so it is used in place.
    RustcTiming timing = {sections, 2, queries, 1, 1234, 1};
};

std::string timing_text(const RustcTiming *t)
{
    // Gives a process without tables a text of its own, so a lost table shows up as a difference
    // in the comparison and not as a crash.
    if (!t) return "<none>";
    std::string s = "keys " + std::to_string(t->query_key_total) + " general " +
                    std::to_string(t->general_pass);
    for (I64 i = 0; i < t->section_count; i += 1) {
        const TimingSection &x = t->sections[i];
        s += " | " + string_of(x.name) + " " + std::to_string(x.seconds) + " " +
             std::to_string(x.percent) + " " + std::to_string(x.present);
    }
    for (I64 i = 0; i < t->query_count; i += 1) {
        const TimingQuery &q = t->queries[i];
        s += " | " + string_of(q.name) + " " + std::to_string(q.seconds) + " x" + std::to_string(q.count);
    }
    return s;
}

// The section as written by hand: one process's tables.
Bytes timing_entry(U64 pid, I64 start, const std::string &section, U64 seconds_bits)
{
    // The order in the file: pid, start, the general-pass flag, the total of query keys (3), then
    // the number of sections and the sections, then the number of queries and the queries. A name
    // is its length followed by its bytes. Seconds and percent are given as the raw bits of a
    // double, so a case can write values that no analysis would give.
    Bytes b;
    b.u64(pid).u64((U64)start).u8(0).u64(3).u32(1);
    b.u32(section.size()).raw(section).u64(seconds_bits).u64(0).u8(1);
    b.u32(1).u32(2).raw("q1").u64(0).u64(9);
    return b;
}

constexpr U64 one_second_bits = 0x3ff0000000000000ull; // 1.0

TEST(RecordingTiming, TablesRoundTripAsVersion9AndWithoutThemTheFileStaysVersion8)
{
    TempDir dir;
    CaptureBuilder b;
    build_sample(b);
    std::string plain = dir / "plain.tnw";
    ASSERT_EQ(recording_write(s8_of(plain), &b.c), 0);
    ASSERT_GT(read_file(plain).size(), 8u);
    // Byte 4 is the low byte of the version, which follows the 4 bytes of the magic. The size is
    // checked first so that a failed save cannot make this read past the end.
    EXPECT_EQ(read_file(plain)[4], 8);

    std::string plain_json = dump(&b.c);
    // The dump leaves the key out when there are no tables, so dumps of plain recordings stay as
    // they are.
    EXPECT_EQ(plain_json.find("rustc_timing"), std::string::npos);

    SampleTiming sample;
    Process *cc = b.c.first_root->first_child; // pid 11, started at 110
    ASSERT_EQ(cc->pid, 11u);
    // Tables belong to a pid together with a start time, because a pid can be used again within
    // one recording.
    timing_tables_add(&b.c, cc->pid, process_start_time(cc), &sample.timing);
    std::string timed = dir / "timed.tnw";
    ASSERT_EQ(recording_write(s8_of(timed), &b.c), 0);
    std::vector<U8> bytes = read_file(timed);
    EXPECT_EQ(bytes[4], 9);
    // The events are those of version 8; the section follows them.
    std::vector<U8> v8 = read_file(plain);
    // The first 8 bytes are skipped because the version in them differs. What is left of the plain
    // file must be the beginning of the timed one.
    EXPECT_TRUE(std::equal(v8.begin() + 8, v8.end(), bytes.begin() + 8));

    Capture read = {};
    ASSERT_EQ(recording_read(s8_of(timed), &read), 0);
    EXPECT_EQ(read.timing_count, 1);
    Process *read_cc = read.first_root->first_child;
    EXPECT_EQ(timing_text(timing_tables_of(&read, read_cc)), timing_text(&sample.timing));
    // Known by pid and start: another process or another start has none.
    EXPECT_EQ(timing_tables_of(&read, read.first_root), nullptr);
    // One unit of time off the true start of 110 finds nothing: the start has to match exactly and
    // is not a nearest match.
    EXPECT_EQ(timing_tables_find(&read, 11, 111), nullptr);
    EXPECT_EQ(event_log(&read), event_log(&b.c));
    // `tnw dump` shows the tables with their process.
    std::string json = dump(&read);
    EXPECT_NE(json.find("\"rustc_timing\": [\n {\"pid\": 11, \"start\": 110, \"tables\": {\"sections\""),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"typeck(main)\", \"seconds\": 1.5, \"count\": 7}"), std::string::npos);

    // Saved again, an opened recording keeps its tables.
    std::string again = dir / "again.tnw";
    ASSERT_EQ(recording_write(s8_of(again), &read), 0);
    // Equal bytes show that nothing is lost or reordered between reading and writing, tables
    // included.
    EXPECT_EQ(read_file(again), bytes);
    capture_release(&read);
}

TEST(RecordingTiming, HandWrittenSectionReadsAndDamagedOnesFail)
{
    // A version 9 file whose section holds `count` and then `entries`; the
    // bytes are added one by one (g++ -O3 misreads inserts of one vector
    // into another here as overflows).
    auto file = [](U32 count, const Bytes &entries) {
        FileSpec spec = valid_spec();
        spec.header.version = 9;
        // The count is given apart from the entries so that a case can make it disagree with what
        // follows.
        spec.events.u32(count);
        for (U8 byte : entries.b) {
            spec.events.u8(byte);
        }
        return file_bytes(spec);
    };
    Capture c = {};
    ASSERT_EQ(read_bytes(file(1, timing_entry(10, 100, "parsing", one_second_bits)), &c), 0);
    // The entry names pid 10 started at 100, the process of the valid file. The expected text has
    // each field with the value that timing_entry wrote, so two fields read in the wrong order
    // would show.
    EXPECT_EQ(timing_text(timing_tables_find(&c, 10, 100)),
              "keys 3 general 0 | parsing 1.000000 0.000000 1 | q1 0.000000 x9");
    capture_release(&c);

    // The counts are far larger than the bytes that follow, so a reader that reserves memory or
    // loops by them has to compare them with the rest of the file first. The seconds in the last
    // three cases are well-formed doubles with the bits of NaN, -1.0 and infinity; they are
    // refused for their value.
    const std::vector<FileCase> cases = {
        {"count past the end", [&] { return file(2, timing_entry(10, 100, "p", one_second_bits)); }},
        {"count 2^32 - 1", [&] { return file(0xffffffff, Bytes()); }},
        {"entry cut short", [&] {
             // Takes one byte off the count of the last query, so the entry is complete but for
             // its final field.
             std::vector<U8> b = file(1, timing_entry(10, 100, "p", one_second_bits));
             b.resize(b.size() - 1);
             return b;
         }},
        {"section count past the end", [&] { return file(1, Bytes().u64(10).u64(100).u8(0).u64(0).u32(1000).u32(0)); }},
        {"query count past the end", [&] { return file(1, Bytes().u64(10).u64(100).u8(0).u64(0).u32(0).u32(1000)); }},
        {"name longer than the file", [&] {
             return file(1, Bytes().u64(10).u64(100).u8(0).u64(0).u32(1).u32(0x7fffffff).u64(0).u64(0).u8(0).u32(0));
         }},
        {"NaN seconds", [&] { return file(1, timing_entry(10, 100, "p", 0x7ff8000000000000ull)); }},
        {"negative seconds", [&] { return file(1, timing_entry(10, 100, "p", 0xbff0000000000000ull)); }},
        {"infinite seconds", [&] { return file(1, timing_entry(10, 100, "p", 0x7ff0000000000000ull)); }},
    };
    for (const FileCase &k : cases) {
        SCOPED_TRACE(k.name);
        Capture capture;
        memset(&capture, 0xab, sizeof(capture));
        EXPECT_EQ(read_bytes(k.bytes(), &capture), 1);
        EXPECT_TRUE(all_zero(capture));
    }
}

// ---- The launched build (version 9) ---------------------------------------------------------

TEST(RecordingLaunched, TheLaunchedBuildRoundTripsAsVersion9WithOrWithoutTables)
{
    TempDir dir;
    CaptureBuilder b;
    build_sample(b);
    std::string plain = dir / "plain.tnw";
    ASSERT_EQ(recording_write(s8_of(plain), &b.c), 0);
    std::vector<U8> v8 = read_file(plain);

    // The shell the terminal mode launched, known by its pid until saved.
    capture_set_launched(&b.c, 11);
    Process *launched = capture_launched_process(&b.c);
    ASSERT_NE(launched, nullptr);
    EXPECT_EQ(launched->pid, 11u);
    std::string path = dir / "launched.tnw";
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    std::vector<U8> bytes = read_file(path);
    EXPECT_EQ(bytes[4], 9);
    // Version 8's bytes, an empty table section, then pid and start.
    ASSERT_EQ(bytes.size(), v8.size() + 4 + 16);
    EXPECT_TRUE(std::equal(v8.begin() + 8, v8.end(), bytes.begin() + 8));
    Bytes tail;
    tail.u32(0).u64(11).u64((U64)process_start_time(launched));
    // The last 20 bytes are that same count, pid and start: 4 + 8 + 8.
    EXPECT_TRUE(std::equal(tail.b.begin(), tail.b.end(), bytes.end() - 20));

    Capture read = {};
    ASSERT_EQ(recording_read(s8_of(path), &read), 0);
    EXPECT_EQ(read.launched_pid, 11u);
    // The capture was given a pid alone, and the writer looked up the start of that process. In
    // the file the two together name one process.
    EXPECT_EQ(read.launched_start, process_start_time(launched));
    ASSERT_NE(capture_launched_process(&read), nullptr);
    EXPECT_EQ(capture_launched_process(&read)->pid, 11u);
    EXPECT_NE(dump(&read).find("\"launched\": {\"pid\": 11, \"start\": 110}"), std::string::npos) << dump(&read);

    // With timing tables as well, both sections are kept.
    SampleTiming sample;
    // Added to the capture that was read and not to the builder, so the second save has one
    // section that came from a file and one that is new.
    timing_tables_add(&read, 11, 110, &sample.timing);
    std::string both = dir / "both.tnw";
    ASSERT_EQ(recording_write(s8_of(both), &read), 0);
    Capture again = {};
    ASSERT_EQ(recording_read(s8_of(both), &again), 0);
    EXPECT_EQ(again.timing_count, 1);
    EXPECT_EQ(again.launched_pid, 11u);
    EXPECT_EQ(again.launched_start, 110);
    capture_release(&again);
    capture_release(&read);
}

// A pid used again later names the process that started when the file says.
TEST(RecordingLaunched, AReusedPidIsToldApartByItsStart)
{
    CaptureBuilder b;
    b.spawn(100, 7, 1, "/bin/sh", "sh -c first", "/w");
    b.exit(200, 7, 0);
    b.spawn(300, 7, 1, "/bin/sh", "sh -c second", "/w");
    b.exit(400, 7, 0);
    capture_set_launched(&b.c, 7);
    ASSERT_NE(capture_launched_process(&b.c), nullptr);
    // With a pid alone there are two candidates, started at 100 and at 300, and the later one is
    // taken.
    EXPECT_EQ(process_start_time(capture_launched_process(&b.c)), 300); // the newest
    b.c.launched_start = 100;
    EXPECT_EQ(process_start_time(capture_launched_process(&b.c)), 100);
    b.c.launched_start = 150;
    // At 150 the first process was running, but neither started then. A start that fits no process
    // gives none; there is no fallback to the newest.
    EXPECT_EQ(capture_launched_process(&b.c), nullptr);
    capture_set_launched(&b.c, 8);
    // No process has pid 8. Setting a new pid also must not leave the earlier choice in force.
    EXPECT_EQ(capture_launched_process(&b.c), nullptr);
}

TEST(RecordingLaunched, APieceOfTheSectionOrPidZeroIsDamage)
{
    // Writes an empty timing section and then the given bytes, so what is tested starts right
    // where the launched build belongs.
    auto file = [](const Bytes &after_tables) {
        FileSpec spec = valid_spec();
        spec.header.version = 9;
        spec.events.u32(0);
        for (U8 byte : after_tables.b) {
            spec.events.u8(byte);
        }
        return file_bytes(spec);
    };
    Capture c = {};
    // The valid file has process 10 starting at 100, not at 5, and the file is still accepted:
    // reading checks the form of the section and not whether the process exists.
    ASSERT_EQ(read_bytes(file(Bytes().u64(10).u64(5)), &c), 0);
    EXPECT_EQ(c.launched_pid, 10u);
    EXPECT_EQ(c.launched_start, 5);
    capture_release(&c);
    ASSERT_EQ(read_bytes(file(Bytes()), &c), 0);
    // Ending right after the tables is valid and means that no build was launched. The section is
    // therefore there as a whole or not at all, and pid 0 is kept for none, which is why a file
    // may not contain it.
    EXPECT_EQ(c.launched_pid, 0u);
    capture_release(&c);

    // The pieces are 8 and 12 of the 16 bytes. Neither may be taken for a file without the
    // section.
    const std::vector<FileCase> cases = {
        {"pid alone", [&] { return file(Bytes().u64(10)); }},
        {"start cut short", [&] { return file(Bytes().u64(10).u32(5)); }},
        {"pid 0", [&] { return file(Bytes().u64(0).u64(5)); }},
    };
    for (const FileCase &k : cases) {
        SCOPED_TRACE(k.name);
        Capture capture;
        memset(&capture, 0xab, sizeof(capture));
        EXPECT_EQ(read_bytes(k.bytes(), &capture), 1);
        EXPECT_TRUE(all_zero(capture));
    }
}

} // namespace

// ---- One build alone ---------------------------------------------------------------------------

namespace {

std::string file_text(const std::string &path)
{
    std::vector<U8> bytes = read_file(path);
    // Built from a range, so the zero bytes within a recording do not end the string and a search
    // covers the whole file.
    return std::string(bytes.begin(), bytes.end());
}

// The build (100 → 101) and what else ran: another user's process before it
// and a process that took 101's id after it ended, each with texts of its own.
// With `used`, what the processes used, the machine's load before, during
// and after the build, and the modification times of the files read; the
// other process reads the build's source first, so its stamp is the
// other's.
void build_and_others(CaptureBuilder &b, bool others, bool used = false)
{
    // Without `others` the events are exactly those a recording of the build alone would have.
    // That makes it the expected result for what recording_write_build picks out of the full one.
    if (others) {
        if (used) {
            load(b, 5, 500, 2, 10 << 20, 100 << 20);
        }
        b.fork(5, 50, 1);
        b.exec(6, 50, "/usr/bin/ssh", "/home/other", {"ssh", "host", "--password=hunter2"});
        if (used) {
            // Here first_read puts a stamp before the read, and a file's stamp belongs to its
            // first read. Process 50 reads /w/a.c at 7, before the compile does at 22, so in the
            // full recording the stamp is in a record of the other process.
            first_read(b, 7, 50, "/w/a.c", 777);
            first_read(b, 7, 50, "/home/other/.ssh/id", 555);
        } else {
            b.file(7, 50, "/home/other/.ssh/id", true, false);
        }
    }
    b.fork(10, 100, 1);
    b.exec(11, 100, "/bin/sh", "/w", {"sh", "-c", "make"});
    b.fork(20, 101, 100);
    b.exec(21, 101, "/usr/bin/cc", "/w", {"cc", "-c", "a.c"});
    if (used) {
        load(b, 21, 1500, 2, 50 << 20, 100 << 20);
    }
    // Alone, the compile is the first to read the source, so the stamp comes with its own read.
    // With the others present the file is stamped already and the compile adds a plain read.
    if (used && !others) {
        first_read(b, 22, 101, "/w/a.c", 777);
    } else {
        b.file(22, 101, "/w/a.c", true, false);
    }
    b.file(23, 101, "/w/a.o", false, true);
    if (used) {
        usage(b, 30, 101, 3000, 1000, 1 << 20);
    }
    b.exit(30, 101, 0);
    if (others) {
        if (used) {
            usage(b, 35, 50, 9, 9, 9);
        }
        b.exit(35, 50, 0);
        // The second process with pid 101 starts at 40, after the first ended at 30. Choosing
        // events by pid alone would take this one's program and arguments into the build.
        b.fork(40, 101, 1);
        b.exec(41, 101, "/usr/bin/other-tool", "/home/other", {"other-tool", "--token=s3cr3t"});
        if (used) {
            usage(b, 45, 101, 8, 8, 8);
        }
        b.exit(45, 101, 0);
    }
    if (used) {
        load(b, 48, 1000, 2, 60 << 20, 100 << 20);
        usage(b, 50, 100, 200, 100, 2 << 20);
    }
    b.exit(50, 100, 0);
    if (others && used) {
        load(b, 60, 2000, 2, 70 << 20, 100 << 20);
    }
    // An empty set of tables is enough, since what matters is which process it belongs to. The two
    // sets differ in the start alone, 20 for the compile and 40 for the later process.
    RustcTiming t = {};
    timing_tables_add(&b.c, 101, 20, &t);
    if (others) {
        timing_tables_add(&b.c, 101, 40, &t);
    }
    // The pid and the start are set directly, so the build is the same process whether or not the
    // others are there.
    b.c.launched_pid = 100;
    b.c.launched_start = 10;
    capture_layout(&b.c);
}

} // namespace

TEST(RecordingSaveBuild, OnlyTheBuildsEventsAndTextsAreWritten)
{
    TempDir dir;
    CaptureBuilder everything;
    build_and_others(everything, true);
    Process *top = capture_launched_process(&everything.c);
    ASSERT_NE(top, nullptr);
    // The part is written before the whole. Both leave the capture marked as saved, so what one of
    // them does to that mark has to be tested on a capture of its own further down.
    ASSERT_EQ(recording_write_build(s8_of(dir / "build.tnw"), &everything.c, top), 0);
    ASSERT_EQ(recording_write(s8_of(dir / "all.tnw"), &everything.c), 0);

    std::string build_bytes = file_text(dir / "build.tnw");
    for (const char *other : {"hunter2", "other-tool", "s3cr3t", "/home/other"}) {
        EXPECT_EQ(build_bytes.find(other), std::string::npos) << other;
        // The same search in the full file must succeed. Without it, a text misspelt here or
        // stored in another form would make the check on the build's file pass for nothing.
        EXPECT_NE(file_text(dir / "all.tnw").find(other), std::string::npos) << other;
    }

    // What is read back is the recording of the build alone.
    CaptureBuilder alone;
    build_and_others(alone, false);
    ASSERT_EQ(recording_write(s8_of(dir / "alone.tnw"), &alone.c), 0);
    Capture from_build = {};
    Capture from_alone = {};
    ASSERT_EQ(recording_read(s8_of(dir / "build.tnw"), &from_build), 0);
    ASSERT_EQ(recording_read(s8_of(dir / "alone.tnw"), &from_alone), 0);
    EXPECT_EQ(dump(&from_build), dump(&from_alone));
    EXPECT_EQ(from_build.timing_count, 1u);
    EXPECT_EQ(from_build.launched_pid, 100u);
    // Equal bytes say more than equal dumps: the texts are numbered anew as if the other processes
    // had never run, so not even a gap in the ids tells of them.
    EXPECT_EQ(file_text(dir / "build.tnw"), file_text(dir / "alone.tnw"));
    capture_release(&from_build);
    capture_release(&from_alone);

    // Saved as the caller chose to keep it: nothing is left to save.
    CaptureBuilder fresh;
    // A new capture, because the full save above has already marked the first one as saved.
    build_and_others(fresh, true);
    ASSERT_EQ(recording_write_build(s8_of(dir / "again.tnw"), &fresh.c, capture_launched_process(&fresh.c)), 0);
    // The events of the other processes count as saved too, although they are not in the file.
    EXPECT_EQ(fresh.c.saved_event_count, fresh.c.event_count);
    EXPECT_EQ(recording_write_build(s8_of(dir / "none.tnw"), &fresh.c, nullptr), 1);
}

// The build's usage, the machine's load while it ran and the stamps of the
// files it read are kept: a stamp that another process's earlier read took
// is written before the build's own first read, as if the build had run
// alone. Load samples from before and after it are not.
TEST(RecordingSaveBuild, KeepsTheBuildsUsageItsLoadAndItsStamps)
{
    TempDir dir;
    CaptureBuilder everything;
    build_and_others(everything, true, true);
    // Asking for the id of a text that is known returns the one it has. Ids count from 1 and files
    // from 0, hence the 1 taken off.
    ASSERT_EQ(capture_file_mtime(&everything.c, everything.id("/w/a.c") - 1), 777);
    ASSERT_EQ(recording_write_build(s8_of(dir / "build.tnw"), &everything.c,
                                    capture_launched_process(&everything.c)),
              0);
    CaptureBuilder alone;
    build_and_others(alone, false, true);
    ASSERT_EQ(recording_write(s8_of(dir / "alone.tnw"), &alone.c), 0);
    EXPECT_EQ(read_file(dir / "build.tnw")[4], RECORDING_VERSION_USAGE);
    EXPECT_EQ(file_text(dir / "build.tnw").find("/home/other"), std::string::npos);

    Capture from_build = {};
    Capture from_alone = {};
    ASSERT_EQ(recording_read(s8_of(dir / "build.tnw"), &from_build), 0);
    ASSERT_EQ(recording_read(s8_of(dir / "alone.tnw"), &from_alone), 0);
    EXPECT_EQ(event_log(&from_build), event_log(&from_alone));
    EXPECT_EQ(dump(&from_build), dump(&from_alone));
    // Of the four samples at 5, 21, 48 and 60, the two inside the build's time from 10 to 50 are
    // kept. They belong to no process, so time is what decides.
    ASSERT_EQ(capture_load_count(&from_build), 2);
    EXPECT_EQ(capture_load_at(&from_build, 0)->time, 21);
    EXPECT_EQ(capture_load_at(&from_build, 1)->time, 48);
    Process *cc = from_build.first_root->first_child;
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(cc->flags & ProcessFlag_HasUsage);
    // The 3000 is from the compile. The later process with the same pid reported 8, which would
    // show here if its record had been taken for the build's.
    EXPECT_EQ(cc->cpu_user_ns, 3000u);
    ASSERT_NE(cc->reads, nullptr);
    // The stamp was in a record of process 50, which is left out, and has still reached the file
    // for the build's own read.
    EXPECT_EQ(capture_file_mtime(&from_build, cc->reads->file), 777);
    capture_release(&from_build);
    capture_release(&from_alone);
}

// A build that used nothing recorded is saved in the older format though
// the whole recording holds load samples.
TEST(RecordingSaveBuild, ABuildWithoutUsageStaysVersion9)
{
    TempDir dir;
    CaptureBuilder b;
    build_and_others(b, true);
    load(b, 60, 2000, 2, 70 << 20, 100 << 20); // after the build
    ASSERT_EQ(recording_write_build(s8_of(dir / "build.tnw"), &b.c, capture_launched_process(&b.c)), 0);
    ASSERT_EQ(recording_write(s8_of(dir / "all.tnw"), &b.c), 0);
    // The version follows from the records that are written and not from those the capture holds,
    // so a build without usage stays readable for a program that knows version 9 and not 11.
    EXPECT_EQ(read_file(dir / "build.tnw")[4], RECORDING_VERSION_TIMING);
    EXPECT_EQ(read_file(dir / "all.tnw")[4], RECORDING_VERSION_USAGE);
}

// ---- Usage, load and stamps (version 11) ----------------------------------------------------

namespace {

// A shell and a compile that read its source, with the three kinds of
// records; the file as the writer must lay it out follows.
void build_used(CaptureBuilder &b)
{
    load(b, 90, 0, 4, 1000, 8000);
    b.spawn(100, 10, 1, "/bin/sh", "sh", "/w"); // ids 1, 2, 3
    b.fork(110, 11, 10);
    // Adds two events at the same time, the stamp and then the read. In the same way exit_used
    // adds the usage and then the exit.
    first_read(b, 130, 11, "a.c", 1700000000123456789); // path 3
    load(b, 135, 3500, 4, 6000, 8000);
    exit_used(b, 150, 11, 0, 2000000000, 300000000, 412ull << 20);
    exit_used(b, 200, 10, 0, 10, 20, 4096);
    b.c.os_major = 6;
    b.c.os_minor = 1;
    b.c.os_build = 12;
    capture_layout(&b.c);
}

std::vector<U8> build_used_bytes()
{
    FileSpec spec;
    spec.header.version = RECORDING_VERSION_USAGE;
    // Two load samples, one spawn, one fork, a stamp with its read, and two usages each with an
    // exit: 2 + 1 + 1 + 2 + 4 = 10.
    spec.header.event_count = 10;
    spec.texts = {"/bin/sh", "sh", "/w", "a.c"};
    // A load sample is about the machine, so its record has pid 0.
    load_record(spec.events, 90, 0, 0, 4, 1000, 8000);
    spec.events.spawn(100, 10, 1, 1, 2, 3).fork(110, 11, 10);
    // The path 3 is an index counted from 0 and names "a.c", the fourth text. The stamp comes
    // before the read that it belongs to.
    stamp_record(spec.events, 130, 11, 3, 1700000000123456789).file(130, 11, 3, 1);
    load_record(spec.events, 135, 0, 3500, 4, 6000, 8000);
    usage_record(spec.events, 150, 11, 2000000000, 300000000, 412ull << 20).exit(150, 11, 0);
    usage_record(spec.events, 200, 10, 10, 20, 4096).exit(200, 10, 0);
    // Version 11 ends as version 9 does, so the count of tables is written even when it is 0. No
    // launched build follows it.
    spec.events.u32(0); // no timing tables
    return file_bytes(spec);
}

} // namespace

TEST(RecordingUsage, WritesVersion11ByteForByteAndReadsItBack)
{
    TempDir dir;
    CaptureBuilder b;
    build_used(b);
    std::string path = dir / "used.tnw";
    ASSERT_EQ(recording_write(s8_of(path), &b.c), 0);
    EXPECT_EQ(read_file(path), build_used_bytes());

    Capture read = {};
    ASSERT_EQ(recording_read(s8_of(path), &read), 0);
    EXPECT_EQ(event_log(&read), event_log(&b.c));
    // Says that there are such records and not how many: the file holds five of them, and the
    // value is 1.
    EXPECT_EQ(read.usage_events, 1);
    Process *cc = read.first_root->first_child;
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(cc->flags & ProcessFlag_HasUsage);
    EXPECT_EQ(cc->cpu_user_ns, 2000000000u);
    EXPECT_EQ(cc->cpu_system_ns, 300000000u);
    EXPECT_EQ(cc->peak_memory, 412ull << 20);
    ASSERT_EQ(capture_load_count(&read), 2);
    const LoadSample *second = capture_load_at(&read, 1);
    EXPECT_EQ(second->time, 135);
    EXPECT_EQ(second->cpu_milli, 3500u);
    EXPECT_EQ(second->cpu_count, 4u);
    EXPECT_EQ(second->memory_used, 6000u);
    EXPECT_EQ(second->memory_total, 8000u);
    ASSERT_NE(cc->reads, nullptr);
    EXPECT_EQ(capture_file_mtime(&read, cc->reads->file), 1700000000123456789);
    EXPECT_EQ(dump(&read), dump(&b.c));

    // Opened and saved again, the same file.
    std::string again = dir / "again.tnw";
    ASSERT_EQ(recording_write(s8_of(again), &read), 0);
    // Usage, load and stamp records keep their places among the others when an opened recording is
    // saved, so the file does not change.
    EXPECT_EQ(read_file(again), read_file(path));
    capture_release(&read);
}

// Cut anywhere, the file fails and leaves the capture zeroed.
TEST(RecordingUsage, EveryCutOfAVersion11FileFails)
{
    const std::vector<U8> whole = build_used_bytes();
    // The loop stops one byte short of the whole file. It can demand a failure at each size
    // because this file ends with its count of tables. With a launched build after it, a cut of
    // exactly those 16 bytes would leave a valid file.
    for (size_t size = 0; size < whole.size(); size += 1) {
        SCOPED_TRACE(size);
        std::vector<U8> bytes(whole.begin(), whole.begin() + (std::ptrdiff_t)size);
        Capture c;
        memset(&c, 0xab, sizeof(c));
        EXPECT_EQ(read_bytes(bytes, &c), 1);
        EXPECT_TRUE(all_zero(c));
    }
}

TEST(RecordingUsage, RecordsAreCheckedLikeTheOthers)
{
    // The valid file's spawn and one record, then the timing section.
    auto file = [](U32 version, std::function<void(Bytes &)> event) {
        // Both values are captured by copy, as the returned function runs after this call has
        // ended.
        return [version, event]() {
            FileSpec spec = valid_spec();
            spec.header.version = version;
            spec.header.event_count = 2;
            spec.events = Bytes().spawn(100, 10, 1, 1, 2, 3);
            event(spec.events);
            // From version 9 on the file needs its timing section. Without it a refusal would say
            // nothing about the record under test.
            if (version >= RECORDING_VERSION_TIMING) {
                spec.events.u32(0);
            }
            return file_bytes(spec);
        };
    };
    // A usage record may name a pid that no process has; here 99 is accepted. A modification time
    // may be negative, which is a time before 1970.
    const std::vector<FileCase> accepted = {
        {"usage", file(11, [](Bytes &e) { usage_record(e, 1, 10, 1, 2, 3); })},
        {"usage of no process", file(11, [](Bytes &e) { usage_record(e, 1, 99, 1, 2, 3); })},
        {"load", file(11, [](Bytes &e) { load_record(e, 1, 0, 1, 2, 3, 4); })},
        {"stamp of the last path", file(11, [](Bytes &e) { stamp_record(e, 1, 10, 3, -1); })},
    };
    for (const FileCase &k : accepted) {
        SCOPED_TRACE(k.name);
        Capture c = {};
        EXPECT_EQ(read_bytes(k.bytes(), &c), 0);
        // Each of the three kinds sets the mark by itself, which is what makes a later save choose
        // version 11.
        EXPECT_EQ(c.usage_events, 1);
        capture_release(&c);
    }
    // The first three are well-formed records in versions that do not know them. In the last one
    // the 4 bytes of the timing count follow the two times, which is still less than the 8 that
    // the peak needs, so the reader runs into the end of the file.
    const std::vector<FileCase> rejected = {
        {"usage in version 9", file(9, [](Bytes &e) { usage_record(e, 1, 10, 1, 2, 3); })},
        {"load in version 8", file(8, [](Bytes &e) { load_record(e, 1, 0, 1, 2, 3, 4); })},
        {"stamp in version 9", file(9, [](Bytes &e) { stamp_record(e, 1, 10, 3, 5); })},
        {"type 9", file(11, [](Bytes &e) { e.head(9, 1, 10).u64(0); })},
        {"load of a process", file(11, [](Bytes &e) { load_record(e, 1, 10, 1, 2, 3, 4); })},
        {"stamp path equal to the count", file(11, [](Bytes &e) { stamp_record(e, 1, 10, 4, 5); })},
        {"usage without its peak", file(11, [](Bytes &e) { e.head(CaptureEventType_Usage, 1, 10).u64(1).u64(2); })},
    };
    for (const FileCase &k : rejected) {
        SCOPED_TRACE(k.name);
        Capture c;
        memset(&c, 0xab, sizeof(c));
        EXPECT_EQ(read_bytes(k.bytes(), &c), 1);
        EXPECT_TRUE(all_zero(c));
    }
}
