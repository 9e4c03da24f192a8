// An ordinary user, without root or any capability, records a build with
// `tnw record`: the program's tracer finds BPF refused and records the
// launched build with ptrace, says so, and the build runs and ends as it
// would alone. Insisting on BPF is refused before the build runs.
#include "app_fixture.h"
#include "run_program.h"

#include <sys/stat.h>

#include <set>

#include "model/save_open.h"

using namespace app_test;

namespace {

const char *const SETPRIV = "/usr/bin/setpriv";

std::set<std::string> file_set(Capture *c, FileRef *list)
{
    std::set<std::string> out;
    for (FileRef *ref = list; ref; ref = ref->next) {
        out.insert(str(string_set_get(&c->strings, (I32)ref->file)));
    }
    return out;
}

struct Unprivileged : ::testing::Test {
    OpenFolder folder; // so that nobody may enter it and run the program there
    void SetUp() override { folder.make("/tmp/tnw-unprivileged-XXXXXX"); }
    void TearDown() override { folder.remove(); }
    std::string at(const std::string &name) const { return folder.at(name); }
};

TEST_F(Unprivileged, AnOrdinaryUserRecordsALaunchedBuildWithPtrace)
{
    if (geteuid() != 0) GTEST_SKIP() << "becoming the user nobody needs root";
    if (access(SETPRIV, X_OK) != 0) GTEST_SKIP() << SETPRIV << " (util-linux) is missing";
    // The program where nobody may run it, and a work folder nobody may write.
    std::string program = read_file(TNW_PATH);
    ASSERT_FALSE(program.empty());
    ASSERT_TRUE(write_file(at("tnw"), program, 0755));
    ASSERT_EQ(chmod(at("tnw").c_str(), 0755), 0);
    std::string work = at("work");
    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(work + "/in.txt", "in\n"));
    // A file the user may not read: its open fails, so it is no read.
    ASSERT_TRUE(write_file(work + "/closed.txt", "closed\n"));
    ASSERT_EQ(chmod((work + "/closed.txt").c_str(), 0), 0);

    struct Case {
        const char *name;
        const char *tracer; // TNW_TRACER; null: the program chooses
        int exit_code;
        const char *says; // on the recorder's standard error
        bool recorded;
    };
    const Case cases[] = {
        {"chosen by the program", nullptr, 3, "recording the launched build with ptrace", true},
        {"ptrace insisted on", "ptrace", 3, "Launching program", true},
        {"bpf insisted on", "bpf", 2, "setcap cap_bpf,cap_perfmon,cap_net_admin+ep", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string recording = work + "/u.tnw";
        unlink(recording.c_str());
        unlink((work + "/made.txt").c_str());
        RunOptions options;
        options.env = {{"HOME", work}, {"TMPDIR", work}, {"XDG_RUNTIME_DIR", work}};
        options.output_dir = work;
        // env sets the tracer's choice, or takes away one this test inherited.
        std::vector<std::string> choice = {"-u", "TNW_TRACER"};
        if (k.tracer) choice = {std::string("TNW_TRACER=") + k.tracer};
        std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env"};
        args.insert(args.end(), choice.begin(), choice.end());
        args.insert(args.end(), {at("tnw"), "record", "-o", "u.tnw", "--",
                                 "id -u > made.txt; cat in.txt > /dev/null; cat closed.txt 2> /dev/null; exit 3"});
        RunResult r = run_program(SETPRIV, args, work, options);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_TRUE(contains(r.err, k.says)) << r.err;
        EXPECT_FALSE(contains(r.err, "Processes of the build tried to trace")) << r.err;
        if (!k.recorded) {
            EXPECT_FALSE(exists(work + "/made.txt")) << "the build ran unrecorded";
            EXPECT_FALSE(exists(recording));
            continue;
        }
        // The build ran as the user.
        EXPECT_EQ(read_file(work + "/made.txt"), "65534\n");
        struct stat st;
        ASSERT_EQ(stat(recording.c_str(), &st), 0) << r.err;
        EXPECT_EQ(st.st_uid, 65534u);
        Capture c = {};
        ASSERT_EQ(recording_read(text(recording), &c), 0);
        Process *build = capture_launched_process(&c);
        ASSERT_NE(build, nullptr);
        EXPECT_EQ(build->exit_kind, ExitKind_Exited);
        EXPECT_EQ(build->exit_value, 3);
        // Its processes, their programs and their files.
        Process *id = nullptr, *cat = nullptr;
        for_each_process(build->first_child, [&](Process *p) {
            std::string name = base_name(str(capture_string(&c, p->last_exec->executable)));
            id = name == "id" ? p : id;
            bool reads_in = p->last_exec->argc == 2 && str(p->last_exec->argv[1]) == "in.txt";
            cat = name == "cat" && reads_in ? p : cat;
            EXPECT_FALSE(file_set(&c, p->reads).count(work + "/closed.txt")) << name << " read a file it could not open";
        });
        ASSERT_NE(id, nullptr) << describe(&c, build);
        ASSERT_NE(cat, nullptr) << describe(&c, build);
        EXPECT_EQ(args_of(id->last_exec), (std::vector<std::string>{"id", "-u"}));
        EXPECT_TRUE(file_set(&c, cat->reads).count(work + "/in.txt"));
        // What the user's processes used, and when what they read was changed.
        EXPECT_TRUE(cat->flags & ProcessFlag_HasUsage);
        EXPECT_GT(cat->peak_memory, 0u);
        struct stat in_st;
        ASSERT_EQ(stat((work + "/in.txt").c_str(), &in_st), 0);
        for (FileRef *ref = cat->reads; ref; ref = ref->next) {
            if (str(string_set_get(&c.strings, (I32)ref->file)) == work + "/in.txt") {
                EXPECT_EQ(capture_file_mtime(&c, ref->file), (I64)in_st.st_mtim.tv_sec * 1000000000 + in_st.st_mtim.tv_nsec);
            }
        }
        EXPECT_TRUE(file_set(&c, build->writes).count(work + "/made.txt") ||
                    file_set(&c, id->writes).count(work + "/made.txt"));
        capture_release(&c);
    }
}

} // namespace
