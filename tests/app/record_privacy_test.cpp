// Who may read a saved recording: one made by a tracer that sees every
// user's processes (root's BPF or connector) holds their command lines, so
// its file is the owner's alone (0600), also when saved again after opening;
// one of the user's own build (ptrace) is saved as an editor saves files.
#include "app_fixture.h"
#include "run_program.h"

#include <sys/stat.h>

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
