// `tnw export` and `tnw files` as built, on a small recording written here:
// an export never takes the place of a file nobody named, and the files of a
// process are its own unless its tree is asked for.
#include "app_fixture.h"
#include "run_program.h"

#include <algorithm>

#include "model/save_open.h"

using namespace app_test;

namespace {

// Queues made-up process and file events, writes them as a recording in a temporary folder, then
// runs the tnw program on it as a separate process and checks its exit code, output streams and
// files. SetUp builds this afresh for each test: proc and file push events and put their strings
// into the capture, and the events are then sorted, appended and written. The tests share nothing
// but that fixture and reach the recording only through tnw(). TearDown releases the capture and
// removes the folder.
const I64 T0 = 1700000000000000000ll;
// The times given to proc and file count in this unit from T0: file(11, 12, ...) is stamped T0 +
// 12000000.
const I64 MS = 1000000;

// make (10) runs cc (11), which runs cc1 (12); then ld (13). Each reads and
// writes files of its own.
struct ReportRun : ::testing::Test {
    TempFolder folder;
    std::string recording;
    Capture c = {};

    void SetUp() override
    {
        folder.make();
        recording = folder.at("build.tnw");
        // Has to come before the first proc or file call, since both intern strings into c.
        capture_init(&c);
        c.platform = Platform_Linux;
        proc(10, 0, 0, 100, "/usr/bin/make", {"make"});
        proc(11, 10, 10, 50, "/usr/bin/cc", {"cc", "-c", "a.c"});
        file(11, 12, "/p/a.c", true);
        proc(12, 11, 15, 40, "/usr/lib/gcc/cc1", {"cc1", "a.c"});
        file(12, 16, "/p/util.h", true);
        file(12, 30, "/tmp/cc.s", false);
        file(11, 45, "/p/a.o", false);
        proc(13, 10, 60, 90, "/usr/bin/ld", {"ld", "-o", "demo", "a.o"});
        file(13, 61, "/p/a.o", true);
        file(13, 80, "/p/demo", false);
        // Events are queued call by call, not by time: make's exit at 100 is pushed before cc's
        // fork at 10. Sorting puts them in time order before they are appended.
        std::sort(events.begin(), events.end(),
                  [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
        for (const CaptureEvent &e : events) capture_append_event(&c, &e);
        // A fatal failure here keeps the test body from running, while TearDown still cleans up.
        ASSERT_EQ(recording_write(text(recording), &c), 0);
    }
    void TearDown() override
    {
        capture_release(&c);
        folder.remove();
    }

    std::vector<CaptureEvent> events;
    U32 intern(const std::string &s) { return (U32)string_set_intern(&c.strings, &c.arena, text(s)); }
    // Pushes a fork and an exec at the same start time, and an exit at the end time.
    void proc(U64 pid, U64 parent, I64 start, I64 end, const char *exe, const std::vector<std::string> &args)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Fork;
        e.pid = pid;
        e.time = T0 + start * MS;
        e.fork.parent_pid = parent;
        events.push_back(e);
        // Cleared so that nothing of the fork's data is carried into the exec event.
        e = {};
        e.type = CaptureEventType_Exec;
        e.pid = pid;
        e.time = T0 + start * MS;
        // The executable and the folder are stored as string id plus one, but arguments and file
        // paths as the plain id. Mixing the two would name a neighbouring string.
        e.exec.executable = intern(exe) + 1;
        e.exec.working_directory = intern("/p") + 1;
        // The event keeps only a pointer to the ids, so they live in the capture's arena; a local
        // array would be gone by the time SetUp appends the events.
        U32 *ids = arena_push_array<U32>(&c.arena, (I64)args.size());
        for (size_t i = 0; i < args.size(); i += 1) ids[i] = intern(args[i]);
        e.exec.args = ids;
        e.exec.argc = (U32)args.size();
        events.push_back(e);
        e = {};
        e.type = CaptureEventType_Exit;
        e.pid = pid;
        e.time = T0 + end * MS;
        events.push_back(e);
    }
    void file(U64 pid, I64 t, const char *path, bool read)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_File;
        e.pid = pid;
        e.time = T0 + t * MS;
        e.file.path = intern(path);
        e.file.read = read ? 1 : 0;
        // An event is either a read or a write, never both, so a file used both ways needs two
        // calls.
        e.file.write = read ? 0 : 1;
        events.push_back(e);
    }
    RunResult tnw(const std::vector<std::string> &args) { return run_program(TNW_PATH, args, folder.dir); }
};

// The trace's name beside the recording is taken only while nothing has it;
// -o names a file to replace, and --force allows replacing the one beside.
TEST_F(ReportRun, ExportReplacesAnExistingTraceOnlyWhenNamedOrForced)
{
    std::string trace = folder.at("build.json");
    RunResult first = tnw({"export", recording});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, trace + "\n");
    // Kept as the reference for the later runs, which must give exactly these bytes.
    std::string exported = read_file(trace);
    EXPECT_TRUE(contains(exported, "\"traceEvents\"")) << exported;

    ASSERT_TRUE(write_file(trace, "mine"));
    // Narrowing the export to one process does not lift the refusal.
    RunResult refused = tnw({"export", recording, "--pid", "11"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "tnw export: '" + trace + "' exists; give -o '" + trace +
                               "' or --force to replace it\n"
                               "usage: tnw export FILE [-o OUT.json] [--force] [--pid N]\n");
    EXPECT_EQ(read_file(trace), "mine");

    for (const std::vector<std::string> &replace :
         {std::vector<std::string>{"export", recording, "--force"},
          std::vector<std::string>{"export", "-o", trace, recording}}) {
        // Put back before each run, so that a run which writes nothing cannot pass on the previous
        // one's result.
        ASSERT_TRUE(write_file(trace, "mine"));
        RunResult r = tnw(replace);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, trace + "\n");
        EXPECT_EQ(read_file(trace), exported);
    }
    // Standard output never touches the file.
    ASSERT_TRUE(write_file(trace, "mine"));
    RunResult piped = tnw({"export", recording, "-o", "-"});
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, exported);
    EXPECT_EQ(read_file(trace), "mine");
}

// The report with each process's line cut to its id ("pid 11"), the
// label being another matter.
std::string by_pid(const std::string &report)
{
    std::string out;
    size_t at = 0;
    // Text after the last newline is dropped, so a report that does not end in one fails the
    // comparison.
    for (size_t end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = report.substr(at, end - at);
        size_t pid = line.rfind("(pid ");
        // Takes the last "(pid " and drops the closing bracket: in "cc (pid 11)" it is at 3 and
        // the length is 11, so 6 characters from 4 give "pid 11". Indented file lines pass
        // unchanged.
        out += (line[0] != ' ' && pid != std::string::npos ? line.substr(pid + 1, line.size() - pid - 2) : line) + "\n";
    }
    return out;
}

TEST_F(ReportRun, FilesOfAProcessAreItsOwnUnlessItsTreeIsAskedFor)
{
    // Process 12 is a child of 11 and shows up only with --tree. Process 10 touched no file
    // itself, so it gets the message although its descendants did, and it has no heading in the
    // report of the whole build.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--pid", "11"}, "pid 11\n  read   /p/a.c\n  wrote  /p/a.o\n"},
        {{"--pid", "11", "--tree"},
         "pid 11\n  read   /p/a.c\n  wrote  /p/a.o\n"
         "pid 12\n  read   /p/util.h\n  wrote  /tmp/cc.s\n"},
        {{"--tree", "--pid", "13"}, "pid 13\n  read   /p/a.o\n  wrote  /p/demo\n"},
        {{"--pid", "10"}, "No files recorded for this process (the recording may come from a tracer that does "
                          "not see files).\n"},
        // The build (make's tree) without --pid.
        {{},
         "pid 11\n  read   /p/a.c\n  wrote  /p/a.o\n"
         "pid 12\n  read   /p/util.h\n  wrote  /tmp/cc.s\n"
         "pid 13\n  read   /p/a.o\n  wrote  /p/demo\n"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = {"files", recording};
        args.insert(args.end(), k.args.begin(), k.args.end());
        RunResult r = tnw(args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(by_pid(r.out), k.out);
    }
    // The JSON form keeps to the same rule: the child 12 stays out without --tree.
    RunResult json = tnw({"files", recording, "--pid", "11", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_TRUE(contains(json.out, "\"pid\": 11")) << json.out;
    EXPECT_FALSE(contains(json.out, "\"pid\": 12")) << json.out;

    struct Bad {
        std::vector<std::string> args;
        std::string problem;
    } bad[] = {
        {{"--tree"}, "tnw files: --tree lists the descendants of --pid N; it needs --pid"},
        {{"--who", "/p/a.o", "--tree"}, "tnw files: --who lists every process; it takes no --tree"},
    };
    for (const Bad &k : bad) {
        std::vector<std::string> args = {"files", recording};
        args.insert(args.end(), k.args.begin(), k.args.end());
        RunResult r = tnw(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // Only the first line is compared, leaving whatever follows the problem free to change.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), k.problem) << r.err;
    }
}

} // namespace
