// The SDL window platform draws nothing while its window is hidden (as when
// minimised): the tick callback runs instead, woken at least every
// APP_HIDDEN_TICK_US and at once by app_wake from another thread; frames
// come back when the window shows again. On a private Xvfb display, which
// has no window manager to minimise with, so the window is hidden.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <thread>

#include "draw/gl_leak_suppressions.h"
#include "draw/xvfb_display.h"
#include "platform/app_platform.h"

namespace {

struct TickRecord {
    std::atomic<int> frames{0};
    std::atomic<int> ticks{0};
    int frames_when_hidden = -1;
    int frames_during_ticks = 0;
    void (*on_frame)(int frame) = nullptr;
    void (*on_tick)(int tick) = nullptr;
};

TickRecord *g_record;

AppDesc tick_desc(void)
{
    AppDesc desc = {};
    desc.frame_cb = [] {
        int frame = g_record->frames.fetch_add(1);
        if (g_record->on_frame) {
            g_record->on_frame(frame);
        }
        if (frame > 500) {
            app_request_quit(); // a safety stop; the tests end far earlier
        }
    };
    desc.tick_cb = [] {
        int tick = g_record->ticks.fetch_add(1);
        if (g_record->frames.load() != g_record->frames_when_hidden) {
            g_record->frames_during_ticks += 1;
        }
        if (g_record->on_tick) {
            g_record->on_tick(tick);
        }
    };
    desc.window_title = "Tarnwick";
    desc.width = 200;
    desc.height = 150;
    desc.high_dpi = 1;
    desc.sample_count = 1;
    desc.swap_interval = 1;
    return desc;
}

void hide(void)
{
    g_record->frames_when_hidden = g_record->frames.load();
    SDL_HideWindow(SDL_GL_GetCurrentWindow());
}

struct AppSdlTick : ::testing::Test {
    static XvfbDisplay *display;
    TickRecord record;

    static void SetUpTestSuite()
    {
        display = new XvfbDisplay();
        if (display->start()) {
            gl_keep_driver_loaded();
        }
    }

    static void TearDownTestSuite()
    {
        delete display;
        display = nullptr;
    }

    void SetUp() override
    {
        if (display->pid < 0) {
            GTEST_SKIP() << "no virtual display: " << display->error;
        }
        g_record = &record;
    }

    void TearDown() override { g_record = nullptr; }
};

XvfbDisplay *AppSdlTick::display = nullptr;

TEST_F(AppSdlTick, AHiddenWindowTicksInsteadOfDrawingUntilShownAgain)
{
    record.on_frame = [](int frame) {
        if (frame == 2) {
            hide();
        }
        if (g_record->ticks.load() >= 5 && frame >= g_record->frames_when_hidden + 3) {
            app_request_quit();
        }
    };
    record.on_tick = [](int tick) {
        // Asks for no tick at all: only the loop's own cap brings the next.
        app_wait_for_events(APP_WAIT_FOREVER);
        if (tick == 4) {
            SDL_ShowWindow(SDL_GL_GetCurrentWindow());
        }
    };
    AppDesc desc = tick_desc();
    ASSERT_EQ(app_run(&desc), 0);
    EXPECT_EQ(record.frames_when_hidden, 3);
    EXPECT_GE(record.ticks.load(), 5);
    EXPECT_EQ(record.frames_during_ticks, 0) << "frames were drawn while hidden";
    EXPECT_GE(record.frames.load(), record.frames_when_hidden + 3);
}

TEST_F(AppSdlTick, AWakeFromAnotherThreadRunsATickAtOnce)
{
    record.on_frame = [](int frame) {
        if (frame == 0) {
            hide();
        }
    };
    record.on_tick = [](int) { app_wait_for_events(APP_WAIT_FOREVER); };
    const int kWakes = 20;
    int answered = 0;
    U64 elapsed_us = 0;
    std::thread waker([&] {
        for (int waited = 0; waited < 10000 && record.ticks.load() == 0; waited += 1) {
            usleep(1000);
        }
        U64 start = os_now_microseconds();
        for (int i = 0; i < kWakes; i += 1) {
            int before = record.ticks.load();
            app_wake();
            for (int waited = 0; waited < 5000 && record.ticks.load() == before; waited += 1) {
                usleep(1000);
            }
            answered += record.ticks.load() > before;
        }
        elapsed_us = os_now_microseconds() - start;
        app_request_quit();
    });
    AppDesc desc = tick_desc();
    EXPECT_EQ(app_run(&desc), 0);
    waker.join();
    EXPECT_EQ(answered, kWakes);
    EXPECT_EQ(record.frames.load(), 1);
    // Without the wakes the cap alone brings one tick per APP_HIDDEN_TICK_US:
    // these came faster than half that.
    EXPECT_LT(elapsed_us, (U64)kWakes * APP_HIDDEN_TICK_US / 2);
}

} // namespace
