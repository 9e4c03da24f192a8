// The window's callbacks on the null GPU backend, without a window: event
// dispatch, the quit question, frame statistics and the state record check.
#include <gtest/gtest.h>

#include "app/game.h"
#include "draw/draw.h"
#include "draw/text.h"

namespace {

// Drives the window's callbacks by hand: the fixture starts the application on the null backend
// with an 800 by 600 surface at scale 1, and each test then sends made-up events or runs frames
// and reads the outcome back. Everything goes through the globals, mainly g_state, so set-up and
// tear-down must pair up for one test not to colour the next. Events take effect as soon as they
// are sent, while UI events wait in a queue until a frame runs.
struct GameWindow : ::testing::Test {
    void SetUp() override
    {
        g_game_gfx_backend = GfxBackend_Null;
        app_headless_setup(800, 600, 1);
        app_init();
        ASSERT_NE(g_state, nullptr);
        // Taking the request also clears it, so a quit left over from earlier cannot be mistaken
        // for one this test caused.
        app_take_quit_request();
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even when the assertion in SetUp failed, and then there is no
        // state to clean up.
        if (g_state) {
            app_cleanup();
        }
        app_take_quit_request();
    }

    // Zeroed except for the button, so a key or quit event names no mouse button unless the caller
    // sets one.
    static AppEvent event(U8 type)
    {
        AppEvent e = {};
        e.type = type;
        e.mouse_button = AppMouseButton_Invalid;
        return e;
    }

    static void key(U8 type, U16 code, U32 modifiers = 0, U8 repeat = 0)
    {
        AppEvent e = event(type);
        e.key_code = code;
        e.modifiers = modifiers;
        e.key_repeat = repeat;
        app_event(&e);
    }

    // Moves and leaves carry the left button too by default; the tests expect that this alone does
    // not count as a press.
    static void mouse(U8 type, F32 x, F32 y, U8 button = AppMouseButton_Left)
    {
        AppEvent e = event(type);
        e.mouse_x = x;
        e.mouse_y = y;
        e.mouse_button = button;
        app_event(&e);
    }

    // The UI events queued for the next frame, oldest first.
    static std::vector<UI_Event> queued()
    {
        // Copies the events and leaves the queue as it is, so a test can look without consuming.
        // The copied next pointers still lead into the queue's own events.
        std::vector<UI_Event> out;
        for (UI_Event *e = g_state->ui.events.first; e; e = e->next) {
            out.push_back(*e);
        }
        return out;
    }
};

TEST_F(GameWindow, TheTextAtlasIsBoundAfterStartUp)
{
    // The text layer starts before the draw layer, whose set-up must keep
    // the atlas bound; else every glyph shows as a solid block.
    ASSERT_TRUE(gfx_image_alive(g_text.atlas_image));
    EXPECT_EQ(g_draw.frame_image.id, g_text.atlas_image.id);
}

TEST_F(GameWindow, F1TogglesTheOverlayOncePerPress)
{
    // A count other than zero makes the reset visible: showing the overlay starts the
    // starved-frame count afresh.
    g_state->stats.starved_frames = 7;
    key(AppEventType_KeyDown, AppKey_F1);
    EXPECT_EQ(g_state->show_perf_overlay, 1);
    EXPECT_EQ(g_state->stats.starved_frames, 0u);
    key(AppEventType_KeyDown, AppKey_F1, 0, 1); // auto-repeat
    key(AppEventType_KeyDown, AppKey_F1, 0, 1);
    EXPECT_EQ(g_state->show_perf_overlay, 1);
    key(AppEventType_KeyUp, AppKey_F1);
    key(AppEventType_KeyDown, AppKey_F1);
    EXPECT_EQ(g_state->show_perf_overlay, 0);
}

TEST_F(GameWindow, KeysDownFollowPressesButNotRepeats)
{
    key(AppEventType_KeyDown, AppKey_A);
    EXPECT_EQ(g_state->keys_down[AppKey_A], 1);
    key(AppEventType_KeyUp, AppKey_A, 0, 1); // a repeated up changes nothing
    EXPECT_EQ(g_state->keys_down[AppKey_A], 1);
    key(AppEventType_KeyUp, AppKey_A);
    EXPECT_EQ(g_state->keys_down[AppKey_A], 0);
}

TEST_F(GameWindow, EscapeClosesMenuAndPrompt)
{
    g_state->menu_open = 1;
    g_state->save_prompt = GAME_SAVE_PROMPT_QUIT;
    key(AppEventType_KeyDown, AppKey_Escape);
    EXPECT_EQ(g_state->menu_open, 0);
    EXPECT_EQ(g_state->save_prompt, 0);
}

// Nothing is unsaved here, so an accepted shortcut becomes a quit request at once instead of a
// question. Shift or Alt spoils the chord, while a held mouse button, which arrives in the same
// modifier bits, must not.
TEST_F(GameWindow, QuitShortcuts)
{
    struct Case {
        const char *name;
        U16 key;
        U32 modifiers;
        bool quits;
    } cases[] = {
        {"Super+Q", AppKey_Q, AppModifier_Super, true},
        {"Ctrl+Q", AppKey_Q, AppModifier_Ctrl, true},
        {"Super+Shift+Q", AppKey_Q, AppModifier_Super | AppModifier_Shift, false},
        {"Ctrl+Alt+Q", AppKey_Q, AppModifier_Ctrl | AppModifier_Alt, false},
        {"Q alone", AppKey_Q, 0, false},
        {"Super+W", AppKey_A + ('W' - 'A'), AppModifier_Super, false},
        {"Super+Q with the mouse button held", AppKey_Q,
         AppModifier_Super | AppModifier_LeftMouse, true},
    };
    for (const Case &c : cases) {
        key(AppEventType_KeyDown, c.key, c.modifiers);
        // Reading the request clears it, which keeps one case's quit from passing for the next
        // one's.
        EXPECT_EQ(app_take_quit_request(), c.quits) << c.name;
    }
}

// A single event is enough to make the recording count as unsaved.
void append_fork(Capture *c)
{
    CaptureEvent e = {};
    e.type = CaptureEventType_Fork;
    e.pid = 100;
    e.time = 1700000000000000000;
    e.fork.parent_pid = 1;
    capture_append_event(c, &e);
}

TEST_F(GameWindow, ClosingWithAnUnsavedRecordingAsksFirst)
{
    AppEvent quit = event(AppEventType_QuitRequested);
    app_event(&quit);
    EXPECT_EQ(g_state->save_prompt, 0) << "nothing to lose";

    append_fork(&g_state->capture);
    ASSERT_TRUE(capture_has_unsaved_changes(&g_state->capture));
    app_event(&quit);
    EXPECT_EQ(g_state->save_prompt, GAME_SAVE_PROMPT_QUIT);

    // "Quit without saving" lets the next request through.
    g_state->save_prompt = 0;
    // Stands in for the prompt's button: with the flag set, the same close event no longer raises
    // the question although the recording is still unsaved.
    g_state->quit_confirmed = 1;
    app_event(&quit);
    EXPECT_EQ(g_state->save_prompt, 0);
}

TEST_F(GameWindow, MouseEventsReachTheUiInLogicalPixels)
{
    mouse(AppEventType_MouseMove, 10, 20);
    mouse(AppEventType_MouseDown, 11, 21);
    mouse(AppEventType_MouseUp, 12, 22, AppMouseButton_Right); // ignored
    mouse(AppEventType_MouseUp, 13, 23);
    mouse(AppEventType_MouseLeave, 50, 50);
    std::vector<UI_Event> events = queued();
    // Five events were sent, but the right button's release is dropped. The leave event's own
    // position, 50, 50, is replaced by one far outside the window, so nothing stays hovered.
    ASSERT_EQ(events.size(), 4u);
    struct Expected {
        F32 x, y;
        U8 down;
    } expected[] = {{10, 20, 0}, {11, 21, 1}, {13, 23, 0}, {-1000, -1000, 0}};
    for (size_t i = 0; i < events.size(); i += 1) {
        EXPECT_EQ(events[i].position.x, expected[i].x) << i;
        EXPECT_EQ(events[i].position.y, expected[i].y) << i;
        EXPECT_EQ(events[i].button_down, expected[i].down) << i;
    }
    EXPECT_EQ(g_state->mouse_down, 0);
    // Only the real move counts; presses, releases and the leave do not.
    EXPECT_EQ(g_state->stats.mouse_moves_pending, 1u);

    AppEvent wheel = event(AppEventType_MouseScroll);
    wheel.scroll_x = 1;
    wheel.scroll_y = -2;
    app_event(&wheel);
    // One wheel step becomes 5 units of scroll, so 1 and -2 arrive as 5 and -10.
    EXPECT_EQ(g_state->ui.scroll.x, 5);
    EXPECT_EQ(g_state->ui.scroll.y, -10);
    EXPECT_EQ(g_state->ui.scroll_mode, 0);
}

TEST_F(GameWindow, FramesDrawThePlaceholderAndKeepStatistics)
{
    app_frame();
    EXPECT_GT(g_state->stats.instance_count, 3) << "card, shadow, border and text";
    EXPECT_EQ(g_state->stats.buffer_grows, 1);
    EXPECT_EQ(g_draw.scissor_top, 0);
    EXPECT_NE(g_state->ui.measure_text, nullptr);
    EXPECT_EQ(g_state->files_panel_width, 400);
    EXPECT_EQ(g_state->timing_panel_width, 400);

    // Mouse moves are counted per frame, at most 255; a held button without
    // movement is a starved frame.
    for (int i = 0; i < 300; i += 1) {
        mouse(AppEventType_MouseMove, (F32)i, 5);
    }
    app_frame();
    // Slot 1 belongs to the second frame. The count stops at the top of its byte; wrapping would
    // give 300 - 256 = 44.
    EXPECT_EQ(g_state->stats.mouse_moves[1], 255);
    mouse(AppEventType_MouseDown, 5, 5);
    app_frame(); // the down event itself is no movement
    app_frame();
    // Both frames since the press starve, as the button stays down and no move arrives: frames 3
    // and 4 of the four run.
    EXPECT_EQ(g_state->stats.starved_frames, 2u);
    EXPECT_EQ(g_state->stats.frame_number, 4u);
    EXPECT_GT(g_state->stats.frame_interval_ms[1], 0);
}

// The steps build on each other: a reset is expected only when the scale differs from the previous
// step's, so the second 1.5 must stay silent.
TEST_F(GameWindow, DpiScaleChangesRebuildTheAtlasOnce)
{
    struct Step {
        F32 dpi;
        F32 atlas_scale;
        bool reset;
    } steps[] = {
        {1.0f, 1.0f, false},
        {0.0f, 1.0f, false}, // 0 counts as 1
        {1.5f, 1.5f, true},
        {1.5f, 1.5f, false},
    };
    for (const Step &s : steps) {
        app_headless_setup(1200, 700, s.dpi);
        // The log line is the evidence of a rebuild, so capture surrounds just the one frame.
        testing::internal::CaptureStderr();
        app_frame();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, s.reset ? "resetting font atlas\n" : "") << s.dpi;
        EXPECT_EQ(g_text.atlas_scale, s.atlas_scale) << s.dpi;
    }
    EXPECT_EQ(text_atlas_side(g_text.atlas_scale), 1024);
    // Positions arrive in framebuffer pixels and reach the UI in logical ones.
    mouse(AppEventType_MouseMove, 300, 150);
    mouse(AppEventType_MouseLeave, 300, 150);
    std::vector<UI_Event> events = queued();
    ASSERT_EQ(events.size(), 2u);
    // 300 / 1.5 = 200. The leave position goes through the same division, hence about -666.7
    // rather than -1000.
    EXPECT_EQ(events[0].position.x, 200);
    EXPECT_EQ(events[1].position.x, -1000.0f / 1.5f);
}

// Every entry point checks the record's version and size before using it, and either one being off
// must abort.
TEST_F(GameWindow, ADamagedStateRecordStopsTheNextCallback)
{
    struct Case {
        const char *name;
        U64 version, size;
    } cases[] = {
        {"older version", 14, sizeof(GameState)},
        {"other size", GAME_STATE_VERSION, sizeof(GameState) - 8},
    };
    for (const Case &c : cases) {
        GameState saved = *g_state;
        g_state->version = c.version;
        g_state->size = c.size;
        // A death test runs its statement in a child process, so the abort leaves this process and
        // its state intact for the checks that follow. The pattern is a regular expression, hence
        // the escaped parentheses.
        EXPECT_DEATH(app_frame(), "\"GameState struct changed\" && sizeof\\(GameState\\) == "
                                  "g_state->size && g_state->version == GAME_STATE_VERSION")
            << c.name;
        AppEvent e = event(AppEventType_MouseEnter);
        EXPECT_DEATH(app_event(&e), "GameState struct changed") << c.name;
        EXPECT_DEATH(app_cleanup(), "sizeof\\(GameState\\) == state->size") << c.name;
        // Without this, the next case would start with two wrong fields, and TearDown's
        // app_cleanup would abort the test program itself.
        g_state->version = saved.version;
        g_state->size = saved.size;
    }
}

} // namespace
