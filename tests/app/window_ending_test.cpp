// The window program ended from outside: the session's end, a signal taken
// by the frame or by the watcher while a message box stands, and the end of
// catching. Each stops the tracer before the process can end, and a save
// then holds every event the tracer had queued. A stand-in tracer pushes
// one event when it starts and one when it stops (as a real tracer hands
// over what it still held), so a recording that holds the second shows the
// order stop, drain, save.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/app_fixture.h"
#include "app/game.h"
#include "app/pushing_tracer.h"
#include "model/capture_session.h"
#include "model/save_open.h"
#include "os/os.h"

using namespace app_test;

namespace {


std::set<U64> spawn_pids(Capture *c)
{
    std::set<U64> pids;
    CaptureCursor cursor = {};
    CaptureEvent e;
    while (capture_cursor_next(c, &cursor, &e)) {
        if (e.type == CaptureEventType_Spawn) {
            pids.insert(e.pid);
        }
    }
    return pids;
}

std::set<U64> saved_pids(const std::string &path)
{
    Capture c = {};
    std::set<U64> pids;
    if (recording_read(S8{(const U8 *)path.data(), (I64)path.size()}, &c) == 0) {
        pids = spawn_pids(&c);
    }
    capture_release(&c);
    return pids;
}

const std::set<U64> both = {EARLY_PID, LATE_PID};

// A window's state recording through the stand-in tracer, nothing saved,
// signals caught; recoveries go to a folder of the test's own.
struct WindowEnding : ::testing::Test {
    TempFolder folder;
    ScopedEnv *data = nullptr;
    GameState *state = nullptr;

    std::string recovered() const { return folder.at("data/tarnwick/recovered"); }

    void begin(void)
    {
        snoop_queue_init();
        g_pushing_running = false;
        g_pushing_stops = 0;
        trace_install(&pushing_tracer);
        state = game_state_create();
        ASSERT_EQ(recording_start(&state->capture), 0);
        ASSERT_TRUE(recording_drain(&state->capture).processed);
        window_signals_catch(state);
    }
    void end(void)
    {
        window_signals_release();
        snoop_stop();
        trace_install(nullptr);
        game_state_destroy(state);
        state = nullptr;
        snoop_queue_destroy();
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(folder.make());
        data = new ScopedEnv("XDG_DATA_HOME", folder.at("data"));
        ASSERT_NO_FATAL_FAILURE(begin());
    }
    void TearDown() override
    {
        if (state) {
            end();
        }
        delete data;
        folder.remove();
    }
};

TEST_F(WindowEnding, TheSessionsEndStopsDrainsAndSavesBeforeItReturns)
{
    for (bool in_message_box : {false, true}) {
        SCOPED_TRACE(in_message_box ? "in a message box" : "between frames");
        if (in_message_box) {
            end();
            ASSERT_NO_FATAL_FAILURE(begin());
            window_message_box_begin();
        }
        window_session_ending();
        EXPECT_EQ(g_pushing_stops, 1);
        EXPECT_FALSE(g_recording);
        std::vector<std::string> files = list_folder(recovered());
        ASSERT_EQ(files.size(), in_message_box ? 2u : 1u);
        for (const std::string &name : files) {
            EXPECT_EQ(saved_pids(recovered() + "/" + name), both) << name;
        }
        if (in_message_box) {
            window_message_box_end();
        }
    }
}

TEST_F(WindowEnding, ReleaseStopsTheTracerAndTheStopAfterItIsHarmless)
{
    window_signals_release();
    EXPECT_EQ(g_pushing_stops, 1);
    snoop_stop();
    EXPECT_EQ(g_pushing_stops, 1);
    EXPECT_FALSE(g_recording);
    window_signals_catch(state); // for TearDown
}

// The frame takes a signal: the tracer has stopped by then, and its last
// events are in the recording the frame saves.
TEST_F(WindowEnding, TakingASignalEndsTheRecordingWithTheTracersLastEvents)
{
    ASSERT_EQ(raise(SIGHUP), 0);
    int taken = 0;
    for (int tries = 0; taken == 0 && tries < 3000; tries += 1) {
        taken = window_signal_take();
        if (taken == 0) {
            usleep(10 * 1000);
        }
    }
    EXPECT_EQ(taken, SIGHUP);
    EXPECT_EQ(g_pushing_stops, 1);
    EXPECT_FALSE(g_recording);
    EXPECT_EQ(spawn_pids(&state->capture), both);
}

// While a message box stands the watcher ends the program itself: the
// recovered recording holds what the tracer gave at its stop, and the
// program ends by the signal.
TEST_F(WindowEnding, ASignalDuringAMessageBoxStopsDrainsAndSavesBeforeTheProgramEnds)
{
    // Forked as it is: no thread runs once catching has ended, and the child
    // saves into this test's folder.
    end();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            begin();
            window_message_box_begin();
            raise(SIGTERM);
            sleep(60);
        },
        ::testing::KilledBySignal(SIGTERM), "the unsaved recording was saved");
    std::vector<std::string> files = list_folder(recovered());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(saved_pids(recovered() + "/" + files[0]), both);
}

} // namespace
