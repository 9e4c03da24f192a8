// The SDL window platform on a private Xvfb display: callback order, the
// cancellable quit request, and keyboard and mouse events as the application
// receives them. Events are fed in through SDL's own queue.
#include <gtest/gtest.h>

#include <SDL.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "draw/gl_leak_suppressions.h"
#include "draw/xvfb_display.h"
#include "platform/app_platform.h"

namespace {

// The callbacks are lambdas without captures, so this is how a test and its run share state: the
// test sets on_frame and cancel_quits before app_run, the callbacks fill in the rest, and the
// checks read it once app_run has returned.
struct Recorder {
    std::vector<char> calls; // 'i', 'f', 'e', 'c'
    // Copied by value. An event's dropped_path is a pointer and a count, so the drop test copies
    // the path's bytes inside its callback instead of reading them from here later.
    std::vector<AppEvent> events;
    int quit_requests = 0;
    int cancel_quits = 0; // how many quit requests to cancel
    // The test's script, called with the number of frames finished before this one: the first call
    // gets 0. Null runs plain frames.
    void (*on_frame)(int frame) = nullptr;
    // Raised after on_frame, so after a run it is the number of frames that ran, one more than the
    // last number on_frame saw.
    int frames = 0;
    F32 dpi = 0;
    I32 width = 0, height = 0;
    std::string clipboard;
    std::string dropped;
};

Recorder g_rec;

// Fields not set here stay zero. A test may change the returned description before app_run, as
// those for waiting and for dropped files do.
AppDesc recorder_desc(void)
{
    AppDesc desc = {};
    desc.init_cb = [] { g_rec.calls.push_back('i'); };
    desc.frame_cb = [] {
        g_rec.calls.push_back('f');
        g_rec.dpi = app_dpi_scale();
        g_rec.width = app_width();
        g_rec.height = app_height();
        if (g_rec.on_frame) {
            g_rec.on_frame(g_rec.frames);
        }
        g_rec.frames += 1;
        // Reached in the 201st frame and again in each later one, so a run still ends if its first
        // request is cancelled.
        if (g_rec.frames > 200) {
            app_request_quit(); // a safety stop; tests end far earlier
        }
    };
    desc.event_cb = [](const AppEvent *e) {
        g_rec.calls.push_back('e');
        g_rec.events.push_back(*e);
        if (e->type == AppEventType_QuitRequested) {
            g_rec.quit_requests += 1;
            // Counts down, so the first cancel_quits requests are refused and the next one goes
            // through. With 1, the first close keeps the loop running and the second ends it.
            if (g_rec.cancel_quits > 0) {
                g_rec.cancel_quits -= 1;
                app_cancel_quit();
            }
        }
    };
    desc.cleanup_cb = [] { g_rec.calls.push_back('c'); };
    desc.window_title = "Tarnwick";
    desc.width = 300;
    desc.height = 200;
    desc.high_dpi = 1;
    desc.sample_count = 1;
    desc.swap_interval = 1;
    return desc;
}

// One X display serves the whole suite, while g_rec is made new for each test, so no calls or
// events carry over from one run to the next.
struct AppSdl : ::testing::Test {
    static XvfbDisplay *display;

    static void SetUpTestSuite()
    {
        display = new XvfbDisplay();
        // A failed start is not reported here: SetUp sees the negative pid and skips each test
        // with the display's error.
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
        g_rec = Recorder{};
    }

    // Keeps the order of arrival, so a test can match the result by index against the events it
    // pushed.
    std::vector<AppEvent> events_of(U8 type)
    {
        std::vector<AppEvent> out;
        for (const AppEvent &e : g_rec.events) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }
};

XvfbDisplay *AppSdl::display = nullptr;

void push_quit(void)
{
    // SDL_PushEvent copies the event into its queue, so a local one is enough.
    SDL_Event ev = {};
    ev.type = SDL_QUIT;
    SDL_PushEvent(&ev);
}

TEST_F(AppSdl, CallbacksRunInOrderAndAQuitCanBeCancelled)
{
    g_rec.cancel_quits = 1;
    // Frames 2 and 5 each push a close. The first uses up the single cancel, so frames 3 to 5
    // still run; the second is let through, which leaves frames 0 to 5, six in all.
    g_rec.on_frame = [](int frame) {
        if (frame == 2 || frame == 5) {
            push_quit(); // the window's close button
        }
    };
    AppDesc desc = recorder_desc();
    ASSERT_EQ(app_run(&desc), 0);
    ASSERT_GE(g_rec.calls.size(), 3u);
    EXPECT_EQ(g_rec.calls.front(), 'i');
    EXPECT_EQ(g_rec.calls.back(), 'c');
    EXPECT_EQ(std::count(g_rec.calls.begin(), g_rec.calls.end(), 'i'), 1);
    EXPECT_EQ(std::count(g_rec.calls.begin(), g_rec.calls.end(), 'c'), 1);
    // The first close was cancelled; the second ended the loop before frame 6.
    EXPECT_EQ(g_rec.quit_requests, 2);
    EXPECT_EQ(g_rec.frames, 6);
    // Xvfb does not scale: the framebuffer is the window asked for.
    EXPECT_EQ(g_rec.dpi, 1.0f);
    EXPECT_EQ(g_rec.width, 300);
    EXPECT_EQ(g_rec.height, 200);
}

TEST_F(AppSdl, RequestedQuitAlsoGoesThroughTheApplication)
{
    g_rec.cancel_quits = 1;
    // app_request_quit must reach event_cb as the window's close does, or it could not be
    // cancelled: frame 1's request is refused, frame 3's ends the loop after frames 0 to 3.
    g_rec.on_frame = [](int frame) {
        if (frame == 1 || frame == 3) {
            app_request_quit();
        }
    };
    AppDesc desc = recorder_desc();
    ASSERT_EQ(app_run(&desc), 0);
    EXPECT_EQ(g_rec.quit_requests, 2);
    EXPECT_EQ(g_rec.frames, 4);
}

// Only the key symbol, modifiers and repeat flag are filled in; the scancode stays zero. Pushing
// an event does not change SDL's own keyboard state either, so the expected modifiers have to come
// from the event itself.
void push_key(Uint32 type, SDL_Keycode sym, Uint16 mod, Uint8 repeat)
{
    SDL_Event ev = {};
    ev.type = type;
    ev.key.keysym.sym = sym;
    ev.key.keysym.mod = mod;
    ev.key.repeat = repeat;
    SDL_PushEvent(&ev);
}

TEST_F(AppSdl, KeysArriveWithCodesTheRepeatFlagAndTheirOwnModifiers)
{
    g_rec.on_frame = [](int frame) {
        if (frame == 1) {
            push_key(SDL_KEYDOWN, SDLK_ESCAPE, 0, 0);
            push_key(SDL_KEYDOWN, SDLK_F1, 0, 0);
            push_key(SDL_KEYDOWN, SDLK_F1, 0, 1);
            push_key(SDL_KEYUP, SDLK_F1, 0, 0);
            push_key(SDL_KEYDOWN, SDLK_q, 0, 0);
            push_key(SDL_KEYDOWN, SDLK_PAGEDOWN, 0, 0);
            push_key(SDL_KEYDOWN, SDLK_KP_ENTER, 0, 0);
            // A quick Ctrl+Q lands in one batch with the release of Ctrl:
            // each key keeps the modifiers it went down with.
            push_key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL, 0);
            push_key(SDL_KEYDOWN, SDLK_q, KMOD_LCTRL, 0);
            push_key(SDL_KEYUP, SDLK_LCTRL, 0, 0);
            // Right Shift, left Alt and the right GUI key: the expected modifiers do not tell the
            // sides apart. S is the 19th letter, hence AppKey_A + 18 in the table.
            push_key(SDL_KEYDOWN, SDLK_s, KMOD_RSHIFT | KMOD_LALT | KMOD_RGUI, 0);
        }
        // Two frames after the push, so the loop takes the queued keys before it is asked to end.
        if (frame == 3) {
            app_request_quit();
        }
    };
    AppDesc desc = recorder_desc();
    ASSERT_EQ(app_run(&desc), 0);
    // Only these four bits are compared, so any other bit in modifiers does not fail the test.
    const U32 kKeys = AppModifier_Shift | AppModifier_Ctrl | AppModifier_Alt | AppModifier_Super;
    // One row for each push above, in the same order, since the two lists are compared by index.
    struct Expected {
        U8 type;
        U16 key;
        U8 repeat;
        U32 modifiers;
    } expected[] = {
        {AppEventType_KeyDown, AppKey_Escape, 0, 0},
        {AppEventType_KeyDown, AppKey_F1, 0, 0},
        {AppEventType_KeyDown, AppKey_F1, 1, 0},
        {AppEventType_KeyUp, AppKey_F1, 0, 0},
        {AppEventType_KeyDown, AppKey_Q, 0, 0},
        {AppEventType_KeyDown, AppKey_PageDown, 0, 0},
        {AppEventType_KeyDown, AppKey_Enter, 0, 0},
        {AppEventType_KeyDown, AppKey_LeftControl, 0, AppModifier_Ctrl},
        {AppEventType_KeyDown, AppKey_Q, 0, AppModifier_Ctrl},
        {AppEventType_KeyUp, AppKey_LeftControl, 0, 0},
        {AppEventType_KeyDown, (U16)(AppKey_A + 18), 0, AppModifier_Shift | AppModifier_Alt | AppModifier_Super},
    };
    std::vector<AppEvent> keys;
    for (const AppEvent &e : g_rec.events) {
        if (e.type == AppEventType_KeyDown || e.type == AppEventType_KeyUp) {
            keys.push_back(e);
        }
    }
    // Must stop the test on a mismatch, as the loop below indexes expected by the position in
    // keys.
    ASSERT_EQ(keys.size(), std::size(expected));
    for (size_t i = 0; i < keys.size(); i += 1) {
        EXPECT_EQ(keys[i].type, expected[i].type) << i;
        EXPECT_EQ(keys[i].key_code, expected[i].key) << i;
        EXPECT_EQ(keys[i].key_repeat, expected[i].repeat) << i;
        EXPECT_EQ(keys[i].modifiers & kKeys, expected[i].modifiers) << i;
    }
}

TEST_F(AppSdl, MouseButtonsMotionAndWheel)
{
    g_rec.on_frame = [](int frame) {
        if (frame == 1) {
            SDL_Event ev = {};
            ev.type = SDL_MOUSEMOTION;
            ev.motion.x = 40;
            ev.motion.y = 30;
            SDL_PushEvent(&ev);
            // SDL_Event is a union, so it is cleared before it is used as another kind; otherwise
            // bytes of the motion event would show through in the button's fields.
            ev = SDL_Event{};
            ev.type = SDL_MOUSEBUTTONDOWN;
            ev.button.button = SDL_BUTTON_LEFT;
            ev.button.x = 41;
            ev.button.y = 31;
            SDL_PushEvent(&ev);
            // Reuses the press with its position and changes only the type and the button, so that
            // a release reported with the earlier button would be noticed.
            ev.type = SDL_MOUSEBUTTONUP;
            ev.button.button = SDL_BUTTON_RIGHT;
            SDL_PushEvent(&ev);
            // Two notches down, a touchpad's quarter notch sideways and up,
            // and a notch on a flipped (natural scrolling) device.
            struct Wheel {
                float x, y;
                U32 direction;
            } wheels[] = {{0, -2, SDL_MOUSEWHEEL_NORMAL},
                          {0.25f, 0.25f, SDL_MOUSEWHEEL_NORMAL},
                          {0, 1, SDL_MOUSEWHEEL_FLIPPED}};
            for (const Wheel &w : wheels) {
                ev = SDL_Event{};
                ev.type = SDL_MOUSEWHEEL;
                // The integer wheel.x and wheel.y stay zero, so the amounts checked below can only
                // come from the precise fields. A quarter notch would be lost in the integers.
                ev.wheel.preciseX = w.x;
                ev.wheel.preciseY = w.y;
                ev.wheel.direction = w.direction;
                SDL_PushEvent(&ev);
            }
        }
        if (frame == 3) {
            app_request_quit();
        }
    };
    AppDesc desc = recorder_desc();
    ASSERT_EQ(app_run(&desc), 0);
    std::vector<AppEvent> moves = events_of(AppEventType_MouseMove);
    ASSERT_FALSE(moves.empty());
    // The last move is the one compared, so motion reported earlier, as the window appears, does
    // no harm.
    EXPECT_EQ(moves.back().mouse_x, 40);
    EXPECT_EQ(moves.back().mouse_y, 30);
    std::vector<AppEvent> downs = events_of(AppEventType_MouseDown);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].mouse_button, AppMouseButton_Left);
    EXPECT_EQ(downs[0].mouse_x, 41);
    std::vector<AppEvent> ups = events_of(AppEventType_MouseUp);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].mouse_button, AppMouseButton_Right);
    std::vector<AppEvent> wheels = events_of(AppEventType_MouseScroll);
    // Four units a notch, as the UI's scroll and zoom amounts expect.
    ASSERT_EQ(wheels.size(), 3u);
    EXPECT_EQ(wheels[0].scroll_x, 0);
    // Two notches down are -2 * 4 = -8, a quarter notch is 0.25 * 4 = 1, and the flipped notch
    // changes sign: 1 becomes -1 * 4 = -4.
    EXPECT_EQ(wheels[0].scroll_y, -8);
    EXPECT_EQ(wheels[1].scroll_x, 1);
    EXPECT_EQ(wheels[1].scroll_y, 1);
    EXPECT_EQ(wheels[2].scroll_y, -4);
}

// A frame after which nothing changes lets the loop sleep until an event
// arrives or the time given has passed; without the call frames follow at once.
TEST_F(AppSdl, AFrameThatAsksToWaitSleepsUntilAnEventOrItsTimeout)
{
    // Static so that the lambdas can reach them without a capture. The 12 slots are for frames 0
    // to 11: frame 11 asks to quit and nothing cancels it, so a later quit frame needs a larger
    // array.
    static U64 times[12];
    static std::thread *pusher;
    g_rec.on_frame = [](int frame) {
        // Taken before any wait is asked for, so times[n + 1] - times[n] includes the sleep that
        // frame n asked for.
        times[frame] = os_now_microseconds();
        // The first frames take the window's own start-up events.
        if (frame == 8) {
            app_wait_for_events(300000);
        }
        if (frame == 9) {
            // The call must only note the wait and return. If it slept here, the thread that ends
            // the wait would never be started.
            app_wait_for_events(APP_WAIT_FOREVER);
            // SDL allows events to be pushed from another thread. The 200 ms delay lets the loop
            // fall asleep first, so the event has to wake it.
            pusher = new std::thread([] {
                usleep(200 * 1000);
                SDL_Event ev = {};
                ev.type = SDL_USEREVENT;
                SDL_PushEvent(&ev);
            });
        }
        if (frame == 11) {
            app_request_quit();
        }
    };
    AppDesc desc = recorder_desc();
    desc.swap_interval = 0; // unpaced: only the waits space the frames
    ASSERT_EQ(app_run(&desc), 0);
    // Joined before the checks, so the thread is finished and freed whatever they find.
    pusher->join();
    delete pusher;
    // The lower bounds lie 20 ms under the 300 ms and 200 ms waits to allow for timer differences;
    // the upper ones are wide for a slow machine. Frame 10 asks for nothing, so a wait that
    // outlasted its own frame would show in the last check.
    EXPECT_GE(times[9] - times[8], 280000u) << "the timeout was not waited for";
    EXPECT_LT(times[9] - times[8], 1000000u);
    EXPECT_GE(times[10] - times[9], 180000u) << "no wait for the event";
    EXPECT_LT(times[10] - times[9], 2000000u) << "the event did not wake the loop";
    EXPECT_LT(times[11] - times[10], 100000u) << "a frame without the call waited";
}

TEST_F(AppSdl, ClipboardAndDroppedFiles)
{
    g_rec.on_frame = [](int frame) {
        if (frame == 1) {
            app_set_clipboard_text(s8("/usr/bin/tarnwick \"quoted\""));
            SDL_Event ev = {};
            ev.type = SDL_DROPFILE;
            // In SDL 2 the receiver of a drop event frees the file name with SDL_free, so it must
            // come from SDL's allocator and not be a literal.
            ev.drop.file = SDL_strdup("/home/u/a build.tnw");
            SDL_PushEvent(&ev);
        }
        if (frame == 3) {
            // Read while the application still runs, because SDL's clipboard needs its video
            // subsystem. The text is a copy that the caller frees.
            char *text = SDL_GetClipboardText();
            g_rec.clipboard = text ? text : "";
            SDL_free(text);
            app_request_quit();
        }
    };
    AppDesc desc = recorder_desc();
    // Replaces the recorder's callback, so in this test no events are logged and no quit is
    // counted or cancelled.
    desc.event_cb = [](const AppEvent *e) {
        if (e->type == AppEventType_FileDropped) {
            g_rec.dropped = std::string((const char *)e->dropped_path.ptr, (size_t)e->dropped_path.count);
        }
    };
    ASSERT_EQ(app_run(&desc), 0);
    EXPECT_EQ(g_rec.clipboard, "/usr/bin/tarnwick \"quoted\"");
    EXPECT_EQ(g_rec.dropped, "/home/u/a build.tnw");
}

// Not part of the AppSdl suite, as it must run without a display; it therefore resets g_rec
// itself.
TEST(AppSdlWithoutDisplay, RunFailsBeforeInitInsteadOfAnUnseenWindow)
{
    // Saved and restored around the test: the Xvfb suite sets them.
    const char *names[] = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char *n : names) {
        if (const char *v = getenv(n)) {
            // Copied into a string before unsetenv, which may invalidate the pointer from getenv.
            // A variable that was not set is not saved and so stays unset afterwards.
            saved.emplace_back(n, v);
        }
        unsetenv(n);
    }
    g_rec = Recorder{};
    AppDesc desc = recorder_desc();
    testing::internal::CaptureStderr();
    int rc = app_run(&desc);
    std::string err = testing::internal::GetCapturedStderr();
    // Done before the checks, so the environment is back even when one of them fails.
    for (const auto &[n, v] : saved) {
        setenv(n.c_str(), v.c_str(), 1);
    }
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(g_rec.calls.empty()) << "no callback may run";
    EXPECT_NE(err.find("app: no display to open a window on"), std::string::npos) << err;
}

// ---- The desktop's scale ------------------------------------------------------------------------

TEST(AppDesktopScale, GdkThenQtThenXftDpiThenOne)
{
    // Null stands for a source that is not set. Xft.dpi is divided by 96: 144 gives 1.5 and 120
    // gives 1.25, while 72 (0.75) and 960 (10) are held to 1 and 4.
    struct Case {
        const char *gdk, *qt, *resources;
        F32 scale;
    } cases[] = {
        {nullptr, nullptr, nullptr, 1},
        {nullptr, nullptr, "", 1},
        {nullptr, nullptr, "Xft.dpi:\t192\n", 2},
        {nullptr, nullptr, "Xft.antialias:\t1\nXft.dpi: 144\nXft.hinting:\t1\n", 1.5f},
        {nullptr, nullptr, "Xft.dpi:\t120", 1.25f}, // the last line has no line feed
        {nullptr, nullptr, "Xft.dpi:\t100\n", 1},   // a little off 96: no blur
        {nullptr, nullptr, "Xft.dpi:\t72\n", 1},    // never below 1
        {nullptr, nullptr, "Xft.dpi:\t960\n", 4},   // nor above 4
        {nullptr, nullptr, "Xft.dpi:\tlarge\n", 1},
        {nullptr, nullptr, "MyXft.dpi:\t192\n", 1}, // another resource
        {"2", nullptr, "Xft.dpi:\t96\n", 2},        // GDK_SCALE first
        {"0", nullptr, "Xft.dpi:\t192\n", 2},       // an unusable one is passed over
        {"x", "1.5", nullptr, 1.5f},
        {nullptr, "1.5", "Xft.dpi:\t192\n", 1.5f},  // QT_SCALE_FACTOR before Xft.dpi
        {nullptr, "-2", "Xft.dpi:\t192\n", 2},
    };
    for (const Case &c : cases) {
        // Names the failing row. Null is shown as a dash, since a std::string must not be built
        // from a null pointer.
        SCOPED_TRACE(std::string(c.gdk ? c.gdk : "-") + " " + (c.qt ? c.qt : "-") + " " +
                     (c.resources ? c.resources : "-"));
        EXPECT_FLOAT_EQ(app_scale_from_desktop(c.gdk, c.qt, c.resources), c.scale);
    }
}

// ---- The icon -------------------------------------------------------------------------------------

TEST(AppIcon, TileWithThreeColouredBarsOnTransparentCorners)
{
    std::vector<U8> pixels(64 * 64 * 4);
    AppIconImage icon = app_icon_image(64, pixels.data());
    ASSERT_EQ(icon.width, 64);
    // The image points into the caller's buffer, so pixels must outlive icon.
    ASSERT_EQ(icon.pixels, pixels.data());
    // Rows from the top, four bytes a pixel in the order red, green, blue, alpha: (12, 47) starts
    // at byte (47 * 64 + 12) * 4 = 12080.
    auto px = [&](int x, int y) { return &pixels[((size_t)y * 64 + (size_t)x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner";
    EXPECT_EQ(px(63, 63)[3], 0) << "rounded corner";
    EXPECT_EQ(px(32, 4)[3], 255) << "tile";
    // The tile's red differs from that of each bar (0x4f, 0x6c, 0xf0), so this one byte tells tile
    // from bar, here and in the last check.
    EXPECT_EQ(px(4, 32)[0], 0x1f) << "tile colour";
    struct Bar {
        int x, y;
        U8 r, g, b;
    } bars[] = {{32, 17, 0x4f, 0x9d, 0xe8}, {32, 32, 0x6c, 0xc6, 0x8c}, {40, 47, 0xf0, 0xb4, 0x4c}};
    for (const Bar &b : bars) {
        const U8 *p = px(b.x, b.y);
        EXPECT_EQ(p[0], b.r) << b.y;
        EXPECT_EQ(p[1], b.g) << b.y;
        EXPECT_EQ(p[2], b.b) << b.y;
        EXPECT_EQ(p[3], 255) << b.y;
    }
    // The bars are staggered: the last one starts right of the first's start.
    EXPECT_EQ(px(12, 47)[0], 0x1f);
}

} // namespace
