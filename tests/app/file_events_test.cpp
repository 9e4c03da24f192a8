// The files processes read and wrote, recorded during real builds by each
// tracer that sees them (BPF, and ptrace, which needs no privilege) and
// checked against oracles that share none of their code: gcc's own
// dependency output, files a test program opens itself, and a burst of
// short processes; then `tnw files`, which reports them.
#include "app_fixture.h"
#include "run_program.h"

#include <set>

#include "model/save_open.h"
#include "snoop/snoop.h"

using namespace app_test;

namespace {

std::set<std::string> file_set(Capture *c, FileRef *list)
{
    std::set<std::string> out;
    for (FileRef *ref = list; ref; ref = ref->next) {
        out.insert(str(string_set_get(&c->strings, (I32)ref->file)));
    }
    return out;
}

// The paths of a make rule as gcc -MD writes it: "target: a b \\\n c".
std::vector<std::string> dependency_paths(const std::string &text)
{
    std::vector<std::string> paths;
    size_t colon = text.find(": ");
    std::string word;
    for (size_t i = colon == std::string::npos ? 0 : colon + 2; i <= text.size(); i += 1) {
        char ch = i < text.size() ? text[i] : ' ';
        if (ch == ' ' || ch == '\n' || ch == '\\') {
            if (!word.empty()) paths.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    return paths;
}

struct TracerChoice {
    const char *name;
    const char *tracer; // TNW_TRACER
};

const TracerChoice g_tracers[] = {{"Bpf", "bpf"}, {"Ptrace", "ptrace"}};

struct FileEvents : ::testing::TestWithParam<TracerChoice> {
    TempFolder folder;
    Capture capture = {};
    ScopedEnv *tracer = nullptr; // the spawned recorders inherit it
    void SetUp() override
    {
        folder.make();
        tracer = new ScopedEnv("TNW_TRACER", GetParam().tracer);
    }
    void TearDown() override
    {
        delete tracer;
        capture_release(&capture);
        folder.remove();
    }

    // Records `command` in the test's folder into `name`; false (and the test
    // skipped) without the tracer's privilege or where the kernel shows no files.
    bool record(const std::string &command, const std::string &name, RunResult *result = nullptr)
    {
        RunResult r = run_program(TNW_PATH, {"record", "-o", name, "--", command}, folder.dir);
        if (result) *result = r;
        if (r.exit_code == 2 && has_record_error_message(r.err)) {
            return false;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(recording_read(text(folder.at(name)), &capture), 0);
        return true;
    }
    // Each process of the build with what it read, for a failure's message.
    std::string every_read()
    {
        std::string out;
        for_each_build_process(&capture, [&](Process *p) {
            out += std::to_string(p->pid) + " " +
                   (p->last_exec ? str(capture_string(&capture, p->last_exec->executable)) : std::string("(fork)")) + ":";
            for (const std::string &path : file_set(&capture, p->reads)) out += " " + path;
            out += "\n";
        });
        return out + "dropped: " + std::to_string(capture.events_dropped);
    }
};

#define RECORD_OR_SKIP(...)                                                                   \
    do {                                                                                      \
        RunResult skip_result;                                                                \
        if (!record(__VA_ARGS__, &skip_result)) {                                             \
            GTEST_SKIP() << "recording needs the tracer's privilege: " << skip_result.err;    \
        }                                                                                     \
        if (contains(skip_result.err, "does not let the tracer see file accesses")) {         \
            GTEST_SKIP() << "this kernel shows the tracer no files: " << skip_result.err;     \
        }                                                                                     \
    } while (0)

// Every header gcc's own dependency output names is a read of that compile's
// cc1, and the object file a write of its as.
TEST_P(FileEvents, EveryHeaderTheCompilerListsIsAReadOfItsCc1AndTheObjectAWriteOfAs)
{
    if (find_tool("gcc").empty() || find_tool("make").empty()) GTEST_SKIP() << "needs gcc and make";
    ASSERT_EQ(mkdir(folder.at("include").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(folder.at("include/shapes.h"), "#include \"sizes.h\"\nint area(int);\n"));
    ASSERT_TRUE(write_file(folder.at("include/sizes.h"), "#define SIDE 3\n#include <stdio.h>\n"));
    ASSERT_TRUE(write_file(folder.at("local.h"), "#define TWICE(x) ((x) * 2)\n"));
    ASSERT_TRUE(write_file(folder.at("area.c"), "#include \"shapes.h\"\nint area(int s) { return s * SIDE; }\n"));
    ASSERT_TRUE(write_file(folder.at("main.c"), "#include \"shapes.h\"\n#include \"local.h\"\n"
                                                "int main(void) { printf(\"%d\\n\", TWICE(area(2))); return 0; }\n"));
    ASSERT_TRUE(write_file(folder.at("Makefile"), "demo: main.o area.o\n\tgcc -o $@ $^\n"
                                                  "%.o: %.c\n\tgcc -MD -Iinclude -c $< -o $@\n"));
    RECORD_OR_SKIP("make -j2", "deps.tnw");
    EXPECT_EQ(capture.events_dropped, 0);
    for (const char *unit : {"main", "area"}) {
        SCOPED_TRACE(unit);
        std::string source = std::string(unit) + ".c";
        std::vector<std::string> deps = dependency_paths(read_file(folder.at(std::string(unit) + ".d")));
        ASSERT_GE(deps.size(), 4u) << "gcc listed too little";
        // The compile's cc1 reads the source, and as writes the object.
        Process *cc1 = nullptr, *as = nullptr;
        for_each_build_process(&capture, [&](Process *p) {
            std::vector<std::string> args = args_of(p->last_exec);
            std::string program = base_name(str(capture_string(&capture, p->last_exec->executable)));
            bool ours = std::find(args.begin(), args.end(), source) != args.end();
            bool writes_object = std::find(args.begin(), args.end(), std::string(unit) + ".o") != args.end();
            if (program == "cc1" && ours) cc1 = p;
            if (program == "as" && writes_object) as = p;
        });
        ASSERT_NE(cc1, nullptr) << "no cc1 of " << source;
        ASSERT_NE(as, nullptr) << "no as writing " << unit << ".o";
        std::set<std::string> reads = file_set(&capture, cc1->reads);
        for (std::string dep : deps) {
            if (dep[0] != '/') dep = folder.at(dep);
            // gcc names system headers through folders with ".." in them.
            char *real = realpath(dep.c_str(), nullptr);
            ASSERT_NE(real, nullptr) << dep;
            EXPECT_TRUE(reads.count(real)) << real << " is not a read of cc1";
            free(real);
        }
        EXPECT_TRUE(file_set(&capture, as->writes).count(folder.at(std::string(unit) + ".o")));
        EXPECT_FALSE(file_set(&capture, as->reads).count(folder.at(std::string(unit) + ".o")));
    }
}

// A process whose work takes microseconds: what it opened is complete,
// read and written apart, a rename reads the old name and writes the new
// one, and what another of its threads opened is the process's too.
TEST_P(FileEvents, AProcessThatEndsAtOnceIsCompleteAndARenameWritesTheNewName)
{
    if (find_tool("gcc").empty()) GTEST_SKIP() << "needs gcc";
    ASSERT_TRUE(write_file(folder.at("quick.c"),
                           "#include <fcntl.h>\n#include <pthread.h>\n#include <stdio.h>\n#include <unistd.h>\n"
                           "static void *in_thread(void *arg) {\n"
                           "  close(open(\"thread-in.txt\", O_RDONLY));\n"
                           "  close(open(\"thread-out.txt\", O_WRONLY | O_CREAT | O_TRUNC, 0644));\n"
                           "  return arg;\n}\n"
                           "int main(void) {\n"
                           "  pthread_t thread;\n"
                           "  pthread_create(&thread, 0, in_thread, 0);\n"
                           "  pthread_join(thread, 0);\n"
                           "  close(open(\"in.txt\", O_RDONLY));\n"
                           "  close(open(\"out.txt\", O_WRONLY | O_CREAT | O_TRUNC, 0644));\n"
                           "  close(open(\"sub/../both.txt\", O_RDWR));\n"
                           "  rename(\"out.txt\", \"sub/renamed.txt\");\n"
                           "  return 0;\n}\n"));
    RunResult built = run_program(find_tool("gcc"), {"-O2", "-static", "-pthread", "-o", "quick", "quick.c"}, folder.dir);
    if (built.exit_code != 0) {
        built = run_program(find_tool("gcc"), {"-O2", "-pthread", "-o", "quick", "quick.c"}, folder.dir);
    }
    ASSERT_EQ(built.exit_code, 0) << built.err;
    ASSERT_TRUE(write_file(folder.at("in.txt"), "in"));
    ASSERT_TRUE(write_file(folder.at("both.txt"), "both"));
    ASSERT_TRUE(write_file(folder.at("thread-in.txt"), "thread"));
    ASSERT_EQ(mkdir(folder.at("sub").c_str(), 0755), 0);
    RECORD_OR_SKIP("./quick", "quick.tnw");
    Process *quick = nullptr;
    for_each_build_process(&capture, [&](Process *p) {
        if (base_name(str(capture_string(&capture, p->last_exec->executable))) == "quick") quick = p;
    });
    ASSERT_NE(quick, nullptr);
    // Its own work takes microseconds; loading it is most of its life (the
    // bound leaves room for a machine busy with other tests).
    I64 lived = quick->end_time - quick->last_exec->time;
    EXPECT_LT(lived, 500 * 1000 * 1000) << "the process lived " << lived << " ns after its exec";
    std::set<std::string> reads = file_set(&capture, quick->reads);
    std::set<std::string> writes = file_set(&capture, quick->writes);
    EXPECT_TRUE(reads.count(folder.at("in.txt")));
    EXPECT_FALSE(writes.count(folder.at("in.txt")));
    EXPECT_TRUE(writes.count(folder.at("out.txt")));
    EXPECT_TRUE(writes.count(folder.at("both.txt"))) << "opened for reading and writing";
    EXPECT_TRUE(writes.count(folder.at("sub/renamed.txt"))) << "the rename's new name";
    EXPECT_TRUE(reads.count(folder.at("out.txt"))) << "the rename's old name";
    EXPECT_FALSE(reads.count(folder.at("sub/renamed.txt")));
    EXPECT_TRUE(reads.count(folder.at("thread-in.txt"))) << "read by its other thread";
    EXPECT_TRUE(writes.count(folder.at("thread-out.txt"))) << "written by its other thread";
    for (const std::string &path : reads) {
        EXPECT_FALSE(path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0) << path;
    }
}

// A read is the file the open gave: through a folder link, the file the
// link led to at that moment (here one link changed between two reads);
// an open that failed read nothing (here a regular file opened as a folder,
// which fails even for root).
TEST_P(FileEvents, AReadIsTheFileTheOpenGaveThenAndAFailedOpenIsNone)
{
    if (find_tool("gcc").empty()) GTEST_SKIP() << "needs gcc";
    ASSERT_TRUE(write_file(folder.at("probe.c"),
                           "#include <fcntl.h>\n#include <unistd.h>\n"
                           "int main(void) {\n"
                           "  if (open(\"not-a-folder.txt\", O_RDONLY | O_DIRECTORY) >= 0) return 1;\n"
                           "  close(open(\"read.txt\", O_RDONLY));\n"
                           "  close(open(\"probed\", O_WRONLY | O_CREAT | O_TRUNC, 0644));\n"
                           "  return 0;\n}\n"));
    RunResult built = run_program(find_tool("gcc"), {"-O2", "-o", "probe", "probe.c"}, folder.dir);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    ASSERT_TRUE(write_file(folder.at("not-a-folder.txt"), "x"));
    ASSERT_TRUE(write_file(folder.at("read.txt"), "x"));
    struct Case {
        const char *name;
        std::string writer;   // the process that wrote this file (its output) is the one looked at
        std::string read;     // a read of it
        std::string not_read; // and none of this
    };
    const Case cases[] = {
        {"the first read through the link", folder.at("first"), folder.at("one/f"), folder.at("two/f")},
        {"the read after the link changed", folder.at("second"), folder.at("two/f"), folder.at("one/f")},
        {"a failed open and a good one", folder.at("probed"), folder.at("read.txt"),
         folder.at("not-a-folder.txt")},
    };
    // Each reader writes its output itself: a shell may open a redirection's
    // file before it forks (dash does), which makes the shell its writer.
    RECORD_OR_SKIP("mkdir one two && echo 1 > one/f && echo 2 > two/f && ln -s one cur && "
                   "cp \"$PWD/cur/f\" first && rm cur && ln -s two cur && cp \"$PWD/cur/f\" second && "
                   "./probe",
                   "reads.tnw");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Process *writer = nullptr;
        for_each_build_process(&capture, [&](Process *p) {
            if (file_set(&capture, p->writes).count(k.writer)) writer = p;
        });
        ASSERT_NE(writer, nullptr) << "no process wrote " << k.writer;
        std::set<std::string> reads = file_set(&capture, writer->reads);
        EXPECT_TRUE(reads.count(k.read)) << k.read << "\n" << every_read();
        EXPECT_FALSE(reads.count(k.not_read)) << k.not_read << "\n" << every_read();
    }
}

// 2,000 processes of under a few milliseconds, each opening the same 50
// files: every one of them has all 50, or the recording says it dropped events.
TEST_P(FileEvents, ABurstOfShortProcessesIsCompleteOrMarkedDropped)
{
    std::string names;
    for (int i = 0; i < 50; i += 1) {
        std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(write_file(folder.at(name), "x"));
        names += " " + name;
    }
    RECORD_OR_SKIP("i=0; while [ $i -lt 2000 ]; do head -q -c0" + names + "; i=$((i+1)); done", "burst.tnw");
    int heads = 0, complete = 0;
    for_each_build_process(&capture, [&](Process *p) {
        std::vector<std::string> args = args_of(p->last_exec);
        if (base_name(str(capture_string(&capture, p->last_exec->executable))) != "head" ||
            std::find(args.begin(), args.end(), "f49") == args.end()) {
            return;
        }
        heads += 1;
        std::set<std::string> reads = file_set(&capture, p->reads);
        int found = 0;
        for (int i = 0; i < 50; i += 1) found += reads.count(folder.at("f" + std::to_string(i))) ? 1 : 0;
        complete += found == 50;
    });
    EXPECT_EQ(heads, 2000);
    if (std::string(GetParam().tracer) == "ptrace") {
        EXPECT_EQ(capture.events_dropped, 0) << "the ptrace tracer holds the build back rather than drop";
    }
    if (!capture.events_dropped) {
        EXPECT_EQ(complete, heads) << "files are missing and the recording does not say so";
    }
}

// ---- tnw files ----------------------------------------------------------------------------------

TEST_P(FileEvents, TnwFilesListsEachProcesssFilesAndWhoTouchedAPath)
{
    ASSERT_TRUE(write_file(folder.at("in.txt"), "in"));
    RECORD_OR_SKIP("cp in.txt out.txt && cat out.txt > /dev/null", "cp.tnw");
    std::string recording = folder.at("cp.tnw");

    RunResult all = run_program(TNW_PATH, {"files", recording}, folder.dir);
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_TRUE(contains(all.out, "  read   " + folder.at("in.txt") + "\n")) << all.out;
    EXPECT_TRUE(contains(all.out, "  wrote  " + folder.at("out.txt") + "\n")) << all.out;

    RunResult who = run_program(TNW_PATH, {"files", recording, "--who", folder.at("out.txt")}, folder.dir);
    EXPECT_EQ(who.exit_code, 0) << who.err;
    // cp wrote it, cat read it: one line each, in the order they ran.
    size_t wrote = who.out.find("wrote "), read = who.out.find("read ");
    EXPECT_NE(wrote, std::string::npos) << who.out;
    EXPECT_NE(read, std::string::npos) << who.out;
    EXPECT_LT(wrote, read) << who.out;
    EXPECT_TRUE(contains(who.out, " cp (pid ")) << who.out;

    // Typed as in a shell: relative to the current folder, with "." and "..".
    for (const std::string &typed :
         std::vector<std::string>{"out.txt", "./sub/../out.txt", folder.at("out.txt") + "/../out.txt/."}) {
        RunResult relative = run_program(TNW_PATH, {"files", recording, "--who", typed}, folder.dir);
        EXPECT_EQ(relative.exit_code, 0) << typed << ": " << relative.err;
        EXPECT_EQ(relative.out, who.out) << typed;
    }

    RunResult json = run_program(TNW_PATH, {"files", recording, "--who", folder.at("out.txt"), "--json"},
                                 folder.dir);
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_TRUE(contains(json.out, "{\"path\": \"" + folder.at("out.txt") + "\", \"processes\": [\n"))
        << json.out;
    EXPECT_TRUE(contains(json.out, "\"read\": false, \"wrote\": true}")) << json.out;
    RunResult listed = run_program(TNW_PATH, {"files", recording, "--json"}, folder.dir);
    EXPECT_TRUE(contains(listed.out, "\"writes\": [\"" + folder.at("out.txt") + "\"]")) << listed.out;

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *err;
    } cases[] = {
        {{"files", folder.at("missing.tnw")}, 1, "Couldn't open file '"},
        {{"files", recording, "--who", "/nowhere"}, 1, "tnw files: no process read or wrote '/nowhere'"},
        {{"files", recording, "--pid", "999999999"}, 1, "tnw files: no process with id 999999999"},
        {{"files", recording, "--pid", "x"}, 2, "tnw files: 'x' is not a process id"},
        {{"files"}, 2, "usage: tnw files FILE"},
        {{"files", recording, "--who", "/a", "--pid", "1"}, 2, "takes no --pid"},
    };
    for (const Case &k : cases) {
        RunResult r = run_program(TNW_PATH, k.args, folder.dir);
        EXPECT_EQ(r.exit_code, k.exit_code) << k.err;
        EXPECT_TRUE(contains(r.err, k.err)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Tracers, FileEvents, ::testing::ValuesIn(g_tracers),
                         [](const ::testing::TestParamInfo<TracerChoice> &info) { return std::string(info.param.name); });

} // namespace
