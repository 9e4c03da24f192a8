// The window's tick, which the platform runs instead of frames while the
// window is minimised: on its own it runs a launched build to its end (the
// recording stops with it) and takes a signal from outside, on the null GPU
// backend without a window and without a single frame.
#include "app_fixture.h"

#include <signal.h>

#include "app/game.h"

using namespace app_test;

// The window's tick callback (game_window.cpp).
void app_tick(void);

namespace {

int g_fake_starts;
int g_fake_stops;

RecordError fake_start(void)
{
    g_fake_starts += 1;
    return 0;
}

void fake_stop(void)
{
    g_fake_stops += 1;
}

const Tracer g_fake_tracer = {fake_start, fake_stop, nullptr};

struct GameTick : ::testing::Test {
    TempFolder folder;
    std::vector<const char *> args;

    void SetUp() override
    {
        folder.make();
        g_fake_starts = 0;
        g_fake_stops = 0;
        g_game_gfx_backend = GfxBackend_Null;
        app_headless_setup(800, 600, 1);
        app_init();
        ASSERT_NE(g_state, nullptr);
        app_take_quit_request();
    }

    void TearDown() override
    {
        if (g_state) {
            app_cleanup();
        }
        app_take_quit_request();
        trace_install(nullptr);
        g_program_args = ProgramArgs{};
        folder.remove();
    }

    // Ticks about every 10 ms until the terminal mode is done; false when it
    // was not done within the time.
    bool tick_until_done(int timeout_ms)
    {
        U64 until = os_now_microseconds() + (U64)timeout_ms * 1000;
        while (g_state->terminal_state != TerminalState_Done && os_now_microseconds() < until) {
            app_tick();
            usleep(10 * 1000);
        }
        return g_state->terminal_state == TerminalState_Done;
    }
};

TEST_F(GameTick, TicksAloneRunALaunchedBuildToItsEndAndStopTheRecording)
{
    trace_install(&g_fake_tracer);
    args = {"sleep 0.2; exit 3"}; // one argument: a command line for the shell
    g_program_args = ProgramArgs{(I64)args.size(), args.data()};
    terminal_mode_arm_command(g_state);
    ASSERT_EQ(g_state->terminal_state, TerminalState_Start);

    ASSERT_TRUE(tick_until_done(20000));
    EXPECT_EQ(g_state->terminal_outcome, TerminalOutcome_BuildEnded);
    EXPECT_EQ(g_state->build_exit_code, 3u);
    EXPECT_EQ(g_fake_starts, 1);
    EXPECT_GE(g_fake_stops, 1) << "the recording went on after the build";
    EXPECT_EQ(g_state->stats.frame_number, 0u) << "a frame ran";
}

TEST_F(GameTick, ASignalTakenByATickQuitsWithoutAsking)
{
    ASSERT_EQ(raise(SIGTERM), 0);
    app_tick();
    EXPECT_TRUE(app_take_quit_request());
    EXPECT_TRUE(g_state->quit_confirmed);
    // Taken once: the next tick asks nothing more.
    app_tick();
    EXPECT_FALSE(app_take_quit_request());
}

} // namespace
