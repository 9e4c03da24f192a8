// Who may read a saved recording: one made by a tracer that sees every
// user's processes (root's BPF or connector) holds their command lines, so
// its file is the owner's alone (0600), also when saved again after opening;
// one of the user's own build (ptrace) is saved as an editor saves files.
#include "app_fixture.h"
#include "run_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/capture_session.h"
#include "model/save_open.h"
#include "snoop/snoop.h"

using namespace app_test;

namespace {

mode_t file_mode(const std::string &path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

struct RecordPrivacy : ::testing::Test {
    TempFolder folder;
    mode_t saved_umask = 0;
    void SetUp() override
    {
        folder.make();
        saved_umask = umask(022);
    }
    void TearDown() override
    {
        umask(saved_umask);
        folder.remove();
    }
};

bool g_sees_others;
RecordError telling_start(void)
{
    trace_sees_other_users_set(g_sees_others);
    return 0;
}
void telling_stop(void)
{
}
const Tracer telling_tracer = {telling_start, telling_stop, nullptr};

} // namespace

// The flag comes from the tracer at the start, survives a save and an open,
// and decides the file's mode.
TEST_F(RecordPrivacy, ARecordingOfOtherUsersIsSavedForItsOwnerAlone)
{
    snoop_queue_init();
    for (bool others : {true, false}) {
        SCOPED_TRACE(others ? "sees other users" : "the user's own");
        g_sees_others = others;
        trace_install(&telling_tracer);
        Capture capture = {};
        ASSERT_EQ(recording_start(&capture), 0);
        EXPECT_EQ(capture.holds_other_users != 0, others);
        snoop_stop();
        std::string path = folder.at(others ? "machine.tnw" : "own.tnw");
        ASSERT_EQ(recording_write(text(path), &capture), 0);
        EXPECT_EQ(file_mode(path), others ? 0600u : 0644u);
        // Over a file of the user's that everyone may read.
        std::string existing = folder.at(others ? "shared-machine.tnw" : "shared-own.tnw");
        ASSERT_TRUE(write_file(existing, "old"));
        ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
        ASSERT_EQ(recording_write(text(existing), &capture), 0);
        EXPECT_EQ(file_mode(existing), others ? 0600u : 0644u);

        // Opened and saved again elsewhere: still the owner's alone.
        Capture opened = {};
        ASSERT_EQ(recording_read(text(path), &opened), 0);
        EXPECT_EQ(opened.holds_other_users != 0, others);
        std::string again = folder.at(others ? "machine-again.tnw" : "own-again.tnw");
        ASSERT_EQ(recording_write(text(again), &opened), 0);
        EXPECT_EQ(file_mode(again), others ? 0600u : 0644u);
        capture_release(&opened);
        capture_release(&capture);
    }
    trace_install(nullptr);
    snoop_queue_destroy();
}

// The real tracers: root's BPF sees the machine, ptrace only the build.
TEST_F(RecordPrivacy, TnwRecordSavesAMachineWideRecordingAsTheOwnersAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "the machine-wide tracer needs root here";
    struct Case {
        const char *tracer;
        mode_t mode;
    };
    const Case cases[] = {{"bpf", 0600}, {"ptrace", 0644}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tracer);
        ScopedEnv tracer("TNW_TRACER", c.tracer);
        std::string name = std::string(c.tracer) + ".tnw";
        RunResult r = run_program(TNW_PATH, {"record", "-o", name, "--", "true"}, folder.dir);
        if (r.exit_code == 2 && has_record_error_message(r.err)) {
            GTEST_SKIP() << "the tracer cannot run here: " << r.err;
        }
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(file_mode(folder.at(name)), c.mode);
    }
}

// tnw record keeps the build alone: what else ran on the machine meanwhile
// (here a loop this test runs beside the build, with a marker in each
// command line) is in the file only with --machine.
TEST_F(RecordPrivacy, TnwRecordSavesTheBuildAloneUnlessTheMachineIsAskedFor)
{
    if (geteuid() != 0) GTEST_SKIP() << "the machine-wide tracer needs root here";
    ScopedEnv tracer("TNW_TRACER", "bpf");
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool outsider;
    };
    const Case cases[] = {{"build.tnw", {}, false}, {"machine.tnw", {"--machine"}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t outsider = fork();
        ASSERT_GE(outsider, 0);
        if (outsider == 0) {
            execl("/bin/sh", "sh", "-c",
                  "i=0; while [ $i -lt 400 ]; do /bin/true tnw-outsider-marker; i=$((i+1)); done", (char *)nullptr);
            _exit(127);
        }
        std::vector<std::string> args = {"record", "-o", c.name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", "sleep 0.5; echo built"});
        RunResult r = run_program(TNW_PATH, args, folder.dir);
        kill(outsider, SIGKILL);
        waitpid(outsider, nullptr, 0);
        if (r.exit_code == 2 && has_record_error_message(r.err)) {
            GTEST_SKIP() << "the tracer cannot run here: " << r.err;
        }
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string bytes = read_file(folder.at(c.name));
        EXPECT_EQ(bytes.find("tnw-outsider-marker") != std::string::npos, c.outsider);
        Capture back = {};
        ASSERT_EQ(recording_read(text(folder.at(c.name)), &back), 0);
        EXPECT_NE(capture_launched_process(&back), nullptr);
        if (!c.outsider) {
            // Every process is the launched build's or below it.
            Process *top = capture_launched_process(&back);
            EXPECT_EQ(back.first_root, top);
            EXPECT_EQ(top->next_sibling, nullptr);
        }
        capture_release(&back);
    }
}
