// The Win32 window platform's loop with a real window: a minimised window
// runs ticks instead of frames (woken by the time cap and by app_wake from
// another thread), and the end of the user's session reaches the
// application before the window procedure answers.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/app_platform.h"
#include "windows/windows_fixture.h"

namespace {

// What the callbacks saw; one loop runs at a time.
struct LoopRecord {
    std::atomic<int> frames{0};
    std::atomic<int> ticks{0};
    int frames_when_minimised = -1;
    int frames_during_ticks = 0; // frames counted while the window was minimised
    int ticks_not_iconic = 0;    // ticks while the window was not minimised
    std::vector<U8> events;
    void (*on_frame)(int frame) = nullptr;
    void (*on_tick)(int tick) = nullptr;
    std::atomic<int> session_ends{0};
    std::atomic<bool> session_end_done{false};
    DWORD session_end_thread = 0;
};

LoopRecord *g_loop;

AppDesc loop_desc(void)
{
    AppDesc desc = {};
    desc.frame_cb = [] {
        int frame = g_loop->frames.fetch_add(1);
        if (g_loop->on_frame) {
            g_loop->on_frame(frame);
        }
    };
    desc.tick_cb = [] {
        int tick = g_loop->ticks.fetch_add(1);
        if (!IsIconic((HWND)app_native_window())) {
            g_loop->ticks_not_iconic += 1;
        }
        if (g_loop->frames.load() != g_loop->frames_when_minimised) {
            g_loop->frames_during_ticks += 1;
        }
        if (g_loop->on_tick) {
            g_loop->on_tick(tick);
        }
    };
    desc.event_cb = [](const AppEvent *e) { g_loop->events.push_back(e->type); };
    desc.window_title = "Tarnwick loop test";
    desc.width = 200;
    desc.height = 150;
    desc.sample_count = 1;
    desc.swap_interval = 1;
    return desc;
}

void minimise(void)
{
    g_loop->frames_when_minimised = g_loop->frames.load();
    ShowWindow((HWND)app_native_window(), SW_MINIMIZE);
}

// Ends a loop that went wrong instead of hanging the test run.
struct Watchdog {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread thread;
    explicit Watchdog(DWORD ms)
        : thread([this, ms] {
              if (WaitForSingleObject(done, ms) == WAIT_TIMEOUT) {
                  ADD_FAILURE() << "the loop did not end within " << ms << " ms";
                  app_request_quit();
              }
          })
    {
    }
    ~Watchdog()
    {
        SetEvent(done);
        thread.join();
        CloseHandle(done);
    }
};

struct AppWin32 : ::testing::Test {
    LoopRecord record;
    void SetUp() override { g_loop = &record; }
    void TearDown() override { g_loop = nullptr; }
};

TEST_F(AppWin32, AMinimisedWindowTicksInsteadOfDrawingUntilRestored)
{
    record.on_frame = [](int frame) {
        if (frame == 2) {
            minimise();
        }
        if (g_loop->ticks.load() >= 5 && frame >= g_loop->frames_when_minimised + 3) {
            app_request_quit();
        }
    };
    record.on_tick = [](int tick) {
        // Asks for no tick at all: only the loop's own cap brings the next.
        app_wait_for_events(APP_WAIT_FOREVER);
        if (tick == 4) {
            ShowWindow((HWND)app_native_window(), SW_RESTORE);
        }
    };
    Watchdog watchdog(30000);
    AppDesc desc = loop_desc();
    ASSERT_EQ(app_run(&desc), 0);

    EXPECT_EQ(record.frames_when_minimised, 3);
    EXPECT_GE(record.ticks.load(), 5);
    EXPECT_EQ(record.ticks_not_iconic, 0);
    EXPECT_EQ(record.frames_during_ticks, 0) << "frames were drawn while minimised";
    // Restored: frames again, after the ticks.
    EXPECT_GE(record.frames.load(), record.frames_when_minimised + 3);
    auto at = [&](U8 type) {
        for (size_t i = 0; i < record.events.size(); i += 1) {
            if (record.events[i] == type) return (int)i;
        }
        return -1;
    };
    ASSERT_GE(at(AppEventType_Iconified), 0);
    EXPECT_GT(at(AppEventType_Restored), at(AppEventType_Iconified));
}

TEST_F(AppWin32, AWakeFromAnotherThreadRunsATickAtOnce)
{
    record.on_frame = [](int frame) {
        if (frame == 0) {
            minimise();
        }
    };
    record.on_tick = [](int) { app_wait_for_events(APP_WAIT_FOREVER); };
    const int kWakes = 20;
    int answered = 0;
    U64 elapsed_us = 0;
    Watchdog watchdog(60000);
    std::thread waker([&] {
        while (record.ticks.load() == 0) {
            Sleep(1);
        }
        U64 start = os_now_microseconds();
        for (int i = 0; i < kWakes; i += 1) {
            int before = record.ticks.load();
            app_wake();
            for (int waited = 0; waited < 5000 && record.ticks.load() == before; waited += 1) {
                Sleep(1);
            }
            answered += record.ticks.load() > before;
        }
        elapsed_us = os_now_microseconds() - start;
        app_request_quit();
    });
    AppDesc desc = loop_desc();
    EXPECT_EQ(app_run(&desc), 0);
    waker.join();

    EXPECT_EQ(answered, kWakes);
    EXPECT_EQ(record.frames.load(), 1);
    // Without the wakes the cap alone brings one tick per APP_HIDDEN_TICK_US:
    // these came faster than half that.
    EXPECT_LT(elapsed_us, (U64)kWakes * APP_HIDDEN_TICK_US / 2);
}

// What the system sends at log-off and shut-down, from another thread as
// the system does, and what the window answers.
TEST_F(AppWin32, TheSessionsEndReachesTheApplicationBeforeTheAnswer)
{
    struct Case {
        const char *what;
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        LRESULT answer;
        int ends_after; // session_end_cb calls so far
    };
    const Case cases[] = {
        {"log-off asked", WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, TRUE, 0},
        {"shut-down asked", WM_QUERYENDSESSION, 0, 0, TRUE, 0},
        {"another program refused", WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, 0, 0},
        {"log-off", WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, 0, 1},
        {"a second end", WM_ENDSESSION, TRUE, 0, 0, 1},
    };
    struct Result {
        BOOL sent;
        LRESULT answer;
        int ends;
        bool done_before_answer;
    };
    std::vector<Result> results;
    DWORD main_thread = GetCurrentThreadId();
    std::atomic<bool> started{false};
    record.on_frame = [](int) { app_wait_for_events(APP_WAIT_FOREVER); };
    AppDesc desc = loop_desc();
    desc.session_end_cb = [] {
        g_loop->session_ends += 1;
        g_loop->session_end_thread = GetCurrentThreadId();
        // Saving takes a while: the answer must wait for it.
        Sleep(300);
        g_loop->session_end_done = true;
    };
    Watchdog watchdog(60000);
    std::thread sender([&] {
        HWND window = nullptr;
        while (!(window = (HWND)app_native_window()) || record.frames.load() == 0) {
            Sleep(1);
        }
        started = true;
        for (const Case &c : cases) {
            record.session_end_done = false;
            DWORD_PTR answer = 12345;
            BOOL sent = SendMessageTimeoutW(window, c.message, c.wparam, c.lparam, SMTO_NORMAL, 20000,
                                            &answer) != 0;
            results.push_back({sent, (LRESULT)answer, record.session_ends.load(),
                               record.session_end_done.load()});
        }
        app_request_quit();
    });
    EXPECT_EQ(app_run(&desc), 0);
    sender.join();

    ASSERT_TRUE(started.load());
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < results.size(); i += 1) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(results[i].sent);
        EXPECT_EQ(results[i].answer, cases[i].answer);
        EXPECT_EQ(results[i].ends, cases[i].ends_after);
    }
    // The log-off's answer came only once the application was done.
    EXPECT_TRUE(results[3].done_before_answer);
    EXPECT_EQ(record.session_end_thread, main_thread);
}

} // namespace
