// The JSON dump of a capture: string escaping, tree order and parent indexes,
// and the fields of a process.
#include <gtest/gtest.h>

#include <sstream>

#include "model/capture_json.h"
#include "model/crafted_builds.h"
#include "model/process_name.h"
#include "recording_fixture.h"
#include "usage_fixture.h"

using namespace fixture;

namespace {

// Compares the JSON dump with exact text, since the field order, the line breaks and the order of
// reads are part of what is checked. Captures are mostly built event by event, laid out and
// dumped; process_lines then cuts the document into one line per process and field picks a single
// value from a line. This helper gives the JSON form of one string, quotes included, for the
// escaping table and for labels inside expected documents. It copies the result into a std::string
// before releasing the arena that holds it.
std::string literal(const std::string &text)
{
    Arena arena = {};
    arena_setup(&arena);
    std::string s = string_of(json_string_literal(&arena, s8_of(text)));
    arena_release(&arena);
    return s;
}

TEST(JsonString, EscapesAndReplacesWhatJsonCannotCarry)
{
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Malformed input yields one replacement for each bad byte, not one for each sequence: the
    // three bytes of a surrogate become three, and a three-byte character cut after two becomes
    // two. Valid sequences pass through unescaped.
    const struct {
        const char *name;
        // A std::string rather than a char pointer, because one case contains a zero byte and
        // needs its length given explicitly.
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", "\"\""},
        {"plain", "cc -O2 a.c", "\"cc -O2 a.c\""},
        {"quote and backslash", "say \"C:\\x\"", "\"say \\\"C:\\\\x\\\"\""},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"other control bytes", std::string("a\0b\x01\x1f", 5), "\"a\\u0000b\\u0001\\u001f\""},
        {"delete is allowed", "\x7f", "\"\x7f\""},
        {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        {"lone continuation", "a\x80z", "\"a" + fffd + "z\""},
        {"sequence cut by the end", "a\xE2\x82", "\"a" + fffd + fffd + "\""},
        {"sequence cut by ASCII", "\xE2\x82z", "\"" + fffd + fffd + "z\""},
        {"overlong slash", "\xC0\xAF", "\"" + fffd + fffd + "\""},
        {"overlong three bytes", "\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},
        {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"bytes that never start a sequence", "\xF8\xFF", "\"" + fffd + fffd + "\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(literal(c.text), c.expected);
    }
}

// The "key": value of one field on a dump line, as text.
std::string field(const std::string &line, const std::string &key)
{
    // The quotes, colon and space are part of the search, so a key that is merely the tail of
    // another one does not match. The first match on the line wins.
    std::string k = "\"" + key + "\": ";
    size_t at = line.find(k);
    if (at == std::string::npos) {
        return "<missing>";
    }
    at += k.size();
    // Stops at the first comma or closing brace, which suits numbers and null. A string or array
    // with a comma in it would be cut short.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// One line per process between the first and the last line.
std::vector<std::string> process_lines(const std::string &doc)
{
    std::vector<std::string> lines;
    std::istringstream in(doc);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    // An empty capture is written on a single line and so has no process lines to return.
    if (lines.size() < 2) {
        return {};
    }
    // Drops only the first and the last line. When the document also has load samples, their lines
    // follow those of the processes in the result.
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
}

TEST(CaptureJson, ProcessesInTreeOrderWithParentIndexes)
{
    // 1 ─┬─ 2 ─── 3        roots 1 and 5; 4 is added before 2 in time
    //    └─ 4              but starts later, so it comes after 2's subtree
    // 5
    CaptureBuilder b;
    // The arguments start with the time, the pid and the parent's pid; parent 0 makes a root.
    b.spawn(10, 1, 0, "/bin/make", "make", "/src");
    b.spawn(30, 4, 1, "/bin/cc", "cc b.c", "/src");
    b.spawn(20, 2, 1, "/bin/sh", "sh", "/src");
    b.spawn(25, 3, 2, "/bin/cc", "cc a.c", "/src");
    b.spawn(40, 5, 0, "/bin/ls", "ls", "/");
    capture_layout(&b.c);

    std::vector<std::string> lines = process_lines(dump(&b.c));
    ASSERT_EQ(lines.size(), 5u);
    // The parent is a position in the dumped list, not a pid: process 3 is a child of pid 2, which
    // is the second line, hence 1.
    const struct {
        const char *pid;
        const char *parent;
    } expected[] = {{"1", "null"}, {"2", "0"}, {"3", "1"}, {"4", "0"}, {"5", "null"}};
    for (size_t i = 0; i < lines.size(); i += 1) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(field(lines[i], "pid"), expected[i].pid);
        EXPECT_EQ(field(lines[i], "parent"), expected[i].parent);
    }
}

TEST(CaptureJson, WholeDocumentOfASmallCapture)
{
    CaptureBuilder b;
    b.c.os_major = 6;
    b.c.os_minor = 1;
    b.c.os_build = 7;
    b.spawn(100, 10, 0, "/bin/sh", "sh -c \"make\"", "/src");
    b.fork(110, 11, 10);
    b.exec(120, 11, "/usr/bin/cc", "/src", {"cc", "-c", "a.c"});
    b.file(130, 11, "a.c", true, false);
    b.file(131, 11, "b.h", true, false);
    b.file(140, 11, "a.o", false, true);
    // A wait status with the exit code in its second byte, so it has to come out as exit kind 1
    // and exit value 1.
    b.exit(150, 11, 1 << 8);
    b.c.events_dropped = 1;
    capture_layout(&b.c);

    Process *child = b.c.first_root->first_child;
    ASSERT_NE(child, nullptr);
    // Labels, like the flags, tool numbers and row count below, are taken from the capture itself.
    // The test fixes where they stand in the document without repeating the rules that produce
    // them.
    std::string fork_label = literal(string_of(process_exec_label(&b.c, &child->first_exec)));
    std::string cc_label = literal(string_of(process_exec_label(&b.c, child->last_exec)));
    std::string sh_label = literal(string_of(process_exec_label(&b.c, &b.c.first_root->first_exec)));
    // Dropping the first character removes the opening quote, so the shell's label can be
    // continued after the prefix.
    EXPECT_EQ(fork_label, "\"fork of " + sh_label.substr(1));

    Process *root = b.c.first_root;
    // The root never exits, so its end is the last event that touched it, the fork at 110. The
    // child has two execs: the one inherited at the fork, with the parent's executable but no
    // arguments or directory, and its own at 120. Reads are listed newest first, so b.h precedes
    // a.c. The seven events are one spawn, one fork, one exec, three file accesses and one exit.
    std::string expected =
        "{\"platform\": 2, \"os\": [6, 1, 7], \"events\": 7, \"dropped\": 1, \"row_count\": " +
        std::to_string(b.c.row_count) + ", \"processes\": [\n"
        "{\"pid\": 10, \"parent\": null, \"start\": 100, \"end\": 110, \"exit_kind\": 0, "
        "\"exit_value\": 0, \"flags\": " + std::to_string(root->flags) + ", \"row\": 0, \"subtree_rows\": 3, "
        "\"execs\": [{\"time\": 100, \"executable\": \"/bin/sh\", \"working_directory\": \"/src\", "
        "\"argv\": [\"sh -c \\\"make\\\"\"], \"tool\": " + std::to_string(root->first_exec.tool) +
        ", \"label\": " + sh_label + "}], \"reads\": [], \"writes\": []},\n"
        "{\"pid\": 11, \"parent\": 0, \"start\": 110, \"end\": 150, \"exit_kind\": 1, "
        "\"exit_value\": 1, \"flags\": " + std::to_string(child->flags) + ", \"row\": 0, \"subtree_rows\": 1, "
        "\"execs\": [{\"time\": 110, \"executable\": \"/bin/sh\", \"working_directory\": \"\", "
        "\"argv\": [], \"tool\": " + std::to_string(child->first_exec.tool) + ", \"label\": " + fork_label +
        "}, {\"time\": 120, \"executable\": \"/usr/bin/cc\", \"working_directory\": \"/src\", "
        "\"argv\": [\"cc\", \"-c\", \"a.c\"], \"tool\": " + std::to_string(child->last_exec->tool) +
        ", \"label\": " + cc_label + "}], \"reads\": [\"b.h\", \"a.c\"], \"writes\": [\"a.o\"]}\n"
        "]}\n";
    EXPECT_EQ(dump(&b.c), expected);
}

TEST(CaptureJson, EmptyCapture)
{
    CaptureBuilder b;
    b.c.os_major = 1;
    b.c.os_minor = 2;
    b.c.os_build = 3;
    // With no processes the array closes on the same line, and there is no load field when no
    // samples exist.
    EXPECT_EQ(dump(&b.c), "{\"platform\": 2, \"os\": [1, 2, 3], \"events\": 0, \"dropped\": 0, "
                          "\"row_count\": 0, \"processes\": []}\n");
}

// What a process used, the stamps of the files it read (beside the reads, in
// their order) and the machine's samples; a process without usage has no
// usage field.
TEST(CaptureJson, UsageStampsAndLoadSamples)
{
    CaptureBuilder b;
    load(b, 90, 0, 4, 1000, 8000);
    b.spawn(100, 10, 0, "/bin/sh", "sh", "/src");
    b.fork(110, 11, 10);
    // The last argument is the file's modification time in nanoseconds, which has to come back
    // digit for digit.
    first_read(b, 120, 11, "a.c", 1700000000123456789);
    b.file(121, 11, "b.h", true, false); // the tracer had no time for it
    b.file(122, 11, "a.o", false, true);
    load(b, 130, 3500, 4, 6000, 8000);
    exit_used(b, 150, 11, 0, 2000000000, 300000000, 431751168);
    b.exit(160, 10, 0);
    capture_layout(&b.c);

    std::string doc = dump(&b.c);
    std::vector<std::string> lines = process_lines(doc);
    // At least two, not exactly two: the header of the load array and its two samples also fall
    // between the first and last line, which makes five.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("usage"), std::string::npos) << lines[0];
    // Once a capture has a stamp, even a process without reads gets an empty array of them. The
    // small capture above has no stamps and its lines lack the field.
    EXPECT_NE(lines[0].find("\"reads\": [], \"read_mtimes\": [], \"writes\": []}"), std::string::npos) << lines[0];
    // The stamps run parallel to the reads, newest first, with null holding the place of the file
    // that has no stamp.
    EXPECT_NE(lines[1].find("\"reads\": [\"b.h\", \"a.c\"], \"read_mtimes\": [null, 1700000000123456789], "
                            "\"writes\": [\"a.o\"], \"usage\": {\"cpu_user_ns\": 2000000000, "
                            "\"cpu_system_ns\": 300000000, \"peak_memory\": 431751168}}"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(doc.find("\n], \"load\": [\n {\"time\": 90, \"cpu_milli\": 0, \"cpu_count\": 4, \"memory_used\": 1000, "
                       "\"memory_total\": 8000},\n {\"time\": 130, \"cpu_milli\": 3500, \"cpu_count\": 4, "
                       "\"memory_used\": 6000, \"memory_total\": 8000}\n]}\n"),
              std::string::npos)
        << doc;
}

// A process that no event has touched yet has no end: null, not TIME_MIN.
TEST(CaptureJson, UnsetEndIsNull)
{
    CaptureBuilder b;
    CaptureEvent e = b.head(CaptureEventType_Fork, 5, 77);
    // Creates the process without applying the event to it, so its end keeps the initial value.
    // Going through the builder's fork would set it.
    process_get_or_create(&b.c, nullptr, &e);
    std::vector<std::string> lines = process_lines(dump(&b.c));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "pid"), "77");
    EXPECT_EQ(field(lines[0], "end"), "null");
}

} // namespace

// Printed as it is made: the pieces handed over are the whole document, in
// pieces of about a megabyte for a recording whose document is many, and a
// write that fails ends the writing.
TEST(CaptureJson, WrittenInPiecesIsTheSameDocument)
{
    Capture texts;
    capture_init(&texts);
    SyntheticBuild b;
    // A chain long enough for the document to exceed three megabytes, which both the check of
    // several pieces and the failing writer depend on.
    crafted_chain(&b, &texts, 20000);
    Capture c;
    crafted_capture(&c, &texts, b.events);
    Arena arena = {};
    arena_setup(&arena);
    S8List whole = {};
    // The dump into a list serves as the reference for the streamed output.
    capture_json_dump(&whole, &arena, &c);
    std::string expected = string_of(s8_list_join(&arena, whole, S8Join{}));

    struct Sink {
        std::string bytes;
        int calls_left = -1; // -1: never fails
        // Static, because the sink takes a plain function with a context pointer. Returning false
        // reports a failed write.
        static bool write(void *context, S8 piece)
        {
            Sink *s = (Sink *)context;
            if (s->calls_left == 0) return false;
            if (s->calls_left > 0) s->calls_left -= 1;
            s->bytes.append((const char *)piece.ptr, (size_t)piece.count);
            return true;
        }
    };
    Sink all;
    EXPECT_TRUE(capture_json_write(&c, S8Sink{Sink::write, &all}));
    EXPECT_EQ(all.bytes, expected);
    EXPECT_GT(expected.size(), (size_t)3 << 20) << "the document should take several pieces";

    Sink failing;
    // Three pieces are accepted and the fourth is refused. With a document of three pieces or
    // fewer the failure would never occur.
    failing.calls_left = 3;
    EXPECT_FALSE(capture_json_write(&c, S8Sink{Sink::write, &failing}));
    EXPECT_LT(failing.bytes.size(), expected.size());
    // What was accepted before the failure has to be an exact beginning of the document, with no
    // gap and nothing repeated.
    EXPECT_EQ(expected.compare(0, failing.bytes.size(), failing.bytes), 0);
    arena_release(&arena);
    capture_release(&c);
    capture_release(&texts);
}
