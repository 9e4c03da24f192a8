// The window's callbacks: start-up in dependency order, one frame
// (statistics, DPI, recording, UI, cursor, render, terminal mode), the tick
// that keeps recording and terminal mode going while no frame is drawn,
// input events and shutdown.
#include <stdlib.h>

#include "app/game.h"
#include "app/main_window.h"
#include "app/terminal_record.h"
#include "draw/draw.h"
#include "draw/text.h"
#include "model/capture_session.h"
#include "model/save_open.h"
#include "os/os.h"
#include "os/os_wrapper.h"
#include "ui/ui_elements.h"

static_assert(AppKey_Count == GAME_KEY_COUNT, "keys_down covers every key code");

GfxBackend g_game_gfx_backend = GFX_WINDOW_BACKEND;
GameState *g_state;

namespace {

U64 g_time_origin_us;
// The logical width the last frame laid out; the view follows a recording
// with it while no frame runs.
F32 g_step_width;
// The recording the last frames drew, to notice it changed.
const Process *g_drawn_root;
U64 g_drawn_events;
bool g_drawn_recording;
I32 g_drawn_terminal_state;

F32 game_dpi_scale(void)
{
    F32 dpi = app_dpi_scale();
    return dpi > 0 ? dpi : 1;
}

// The check every callback opens with; cleanup has its own text.
#define GAME_CHECK(state, name)                                                               \
    AssertMessage("GameState struct changed" && sizeof(GameState) == (state)->size &&        \
                      (state)->version == GAME_STATE_VERSION,                                 \
                  "\"GameState struct changed\" && sizeof(GameState) == " name                 \
                  "->size && " name "->version == GAME_STATE_VERSION")

void game_frame_statistics(GameFrameStats *stats, U64 now_us, U8 mouse_down)
{
    U64 slot = stats->frame_number % GAME_STATS_FRAMES;
    stats->frame_interval_ms[slot] =
        stats->last_frame_start_us ? (F32)(now_us - stats->last_frame_start_us) / 1000.0f : 0;
    U32 moves = stats->mouse_moves_pending;
    stats->mouse_moves[slot] = (U8)(moves > 255 ? 255 : moves);
    if (moves == 0 && mouse_down) {
        stats->starved_frames += 1;
    }
    stats->mouse_moves_pending = 0;
    stats->last_frame_start_us = now_us;
    stats->frame_number += 1;
}

// A build recorded from the arguments is saved once it has ended, as it is
// without a window, so closing the window loses nothing. Tried once: when it
// fails the user is told where and why, and saves it elsewhere.
void game_save_terminal_recording(GameState *state)
{
    if (state->terminal_state != TerminalState_Done ||
        state->terminal_outcome != TerminalOutcome_BuildEnded || state->autosave_tried ||
        state->saved_path.count > 0 || !capture_has_unsaved_changes(&state->capture)) {
        return;
    }
    state->autosave_tried = 1;
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 folder = {};
    S8 problem = {};
    state->saved_path = terminal_record_save(&state->window_arena, &state->capture, S8{},
                                             g_program_args.count, g_program_args.args, &folder,
                                             &problem);
    if (state->saved_path.count > 0) {
        log_print("Saved the recording to '%v'\n", state->saved_path);
    } else {
        show_message_box(s8_format(scratch.arena,
                                   "Couldn't save the recording in '%v': %v. It stays open: save "
                                   "it elsewhere with Save\xE2\x80\xA6 in the menu.",
                                   folder, problem.count > 0 ? problem : s8("unknown error")));
    }
    scratch_end(scratch);
}

// Message boxes block the frames; signals are handled meanwhile.
void game_message_box(S8 text)
{
    window_message_box_begin();
    app_show_message_box(text);
    window_message_box_end();
}

// An event shows its effect over the next frames: the frame that takes it
// lays out anew, and the one after hovers against the new layout.
#define GAME_FRAMES_AFTER_EVENT 3
// While something finishes by itself the window looks again this often.
#define GAME_CHOOSER_POLL_US 50000u
#define GAME_LOADER_POLL_US 30000u

// How long the window may sleep after this frame before it must draw again:
// 0 while something changes by itself (a live recording and its pulsing stop
// button, a build being launched or run, an event still settling), a short
// while when a chooser or the compiler timing loader may answer, the end of
// the "Copied!" feedback, else until the next event.
U64 game_idle_wait_us(GameState *state, U64 now_us)
{
    if (g_recording || state->terminal_state == TerminalState_Start ||
        state->terminal_state == TerminalState_Running || state->redraw_frames > 0 ||
        g_window_requests.open_path.count > 0 || g_window_requests.save_path.count > 0) {
        return 0;
    }
    U64 wait = APP_WAIT_FOREVER;
    if (state->chooser_open) {
        wait = GAME_CHOOSER_POLL_US;
    }
    RustcTimingLoader *loader = &state->timing_loader;
    mutex_enter(&loader->lock);
    bool loading = loader->requested_ids[0] > 0 && !loader->result;
    mutex_leave(&loader->lock);
    if (loading && wait > GAME_LOADER_POLL_US) {
        wait = GAME_LOADER_POLL_US;
    }
    if (g_ui_copy_feedback.key != 0) {
        U64 end = g_ui_copy_feedback.time_us + UI_COPY_FEEDBACK_US + 1;
        if (end > now_us && end - now_us < wait) {
            wait = end - now_us;
        }
    }
    return wait;
}

// While a covered window or a locked screen shows nothing, frames look
// this often whether the window can be seen again.
#define GAME_HIDDEN_POLL_US 100000u

// The first half of the work that goes on whether the window draws or not:
// the tracer's events (and the view following them), and a signal from
// outside, which saves what is unsaved and quits.
void game_step_recording(GameState *state, F32 width)
{
    g_step_width = width;
    window_recording_update(state, width);
    if (window_signal_take() != 0) {
        // Ended from outside: nothing unsaved is lost (what the tracer had
        // queued was taken just now), and no question is asked.
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        game_recover_recording(scratch.arena, state);
        scratch_end(scratch);
        state->quit_confirmed = 1;
        app_request_quit();
    }
}

// The second half, after the frame is on screen: the launched build is
// started or polled, and saved once it has ended.
void game_step_build(GameState *state)
{
    terminal_mode_step(state);
    game_save_terminal_recording(state);
}

// A frame or tick that draws nothing sleeps at most GAME_HIDDEN_POLL_US.
void game_wait_hidden(GameState *state)
{
    U64 wait = game_idle_wait_us(state, os_now_microseconds());
    app_wait_for_events(wait == 0 || wait > GAME_HIDDEN_POLL_US ? GAME_HIDDEN_POLL_US : wait);
}

// Left-button state and position, in logical pixels, for the next UI frame.
void game_ui_event(GameState *state, F32 x, F32 y)
{
    if (ui_get_state()) {
        F32 dpi = game_dpi_scale();
        ui_push_event(x / dpi, y / dpi, state->mouse_down);
    }
}

} // namespace

// ---- Start and end --------------------------------------------------------------------------

void app_init(void)
{
    // Removing dead runs' folders and the formatter's check ran at the
    // program's start (app_process_start), before the window opened.
    g_time_origin_us = os_now_microseconds();
    GfxDesc gfx = {};
    gfx.backend = g_game_gfx_backend;
    gfx.gl_get_proc_address = app_gl_get_proc_address;
    gfx.native_window = app_native_window();
    // Without a working renderer the window would stay black: say why and stop.
    if (!gfx_setup(&gfx)) {
        log_print("tarnwick: the graphics device could not be set up\n");
        exit(1);
    }
    snoop_queue_init();
    text_init();
    if (!draw_init()) {
        log_print("tarnwick: the renderer could not be set up\n");
        exit(1);
    }
    g_state = game_state_create();
    rustc_timing_loader_start(&g_state->timing_loader);
    g_os_clipboard_sink = app_set_clipboard_text;
    g_message_box_sink = game_message_box;
    ui_state_init(&g_state->ui);
    // Current from the start, so input before the first frame is kept.
    ui_select_state(&g_state->ui);
    arena_setup(&g_state->window_arena);
    U64 elapsed_ns = (os_now_microseconds() - g_time_origin_us) * 1000;
    g_state->random_seed = elapsed_ns;
    srand((unsigned)elapsed_ns);
    terminal_mode_arm(g_state);
    // The recording given as the argument is opened once the first frame is
    // on screen, so a message about a damaged file stands over the window.
    g_state->redraw_frames = GAME_FRAMES_AFTER_EVENT;
    window_signals_catch(g_state);
}

S8 game_recover_recording(Arena *arena, GameState *state)
{
    if (!state || !capture_has_unsaved_changes(&state->capture)) {
        return S8{};
    }
    // The file written as it grew is made whole where it is.
    S8 journal = window_journal_take(arena, state);
    if (journal.count > 0) {
        if (recording_write(journal, &state->capture) == 0) {
            log_print("tarnwick: the unsaved recording was saved to '%v'\n", journal);
        } else {
            log_print("tarnwick: the unsaved recording could not be saved whole (%v); '%v' holds it as it "
                      "was written while it grew\n",
                      os_last_error_text(arena), journal);
        }
        return journal;
    }
    S8 folder = game_recovery_folder(arena);
    S8 problem = {};
    S8 path = {};
    if (folder.count > 0) {
        path = recording_write_default(arena, &state->capture, folder, g_program_args.count,
                                       g_program_args.args, &problem);
    } else {
        problem = s8("there is no folder for it (HOME and XDG_DATA_HOME are not set)");
    }
    if (path.count > 0) {
        log_print("tarnwick: the unsaved recording was saved to '%v'\n", path);
    } else {
        log_print("tarnwick: the unsaved recording could not be saved in '%v': %v\n", folder, problem);
    }
    return path;
}

void app_cleanup(void)
{
    GameState *state = g_state;
    GAME_CHECK(state, "state");
    window_signals_release();
    os_file_dialog_cancel();
    snoop_stop();
    snoop_queue_destroy();
    rustc_timing_loader_stop(&state->timing_loader);
    g_os_clipboard_sink = nullptr;
    g_message_box_sink = nullptr;
    if (state->terminal_state == TerminalState_Running) {
        terminal_mode_stop_build(state);
    }
    window_journal_close(state);
    if (g_wrapper_dir.count > 0) {
        terminal_wrappers_remove(state);
    }
    arena_release(&state->wrapper_arena);
    text_shutdown();
    draw_shutdown();
    gfx_shutdown();
    ui_select_state(nullptr);
    ui_state_release(&state->ui);
    arena_release(&state->window_arena);
    game_state_destroy(state);
    g_state = nullptr;
}

// ---- Frame ----------------------------------------------------------------------------------

void app_frame(void)
{
    GAME_CHECK(g_state, "g_state");
    GameState *state = g_state;
    U64 start_us = os_now_microseconds();

    U64 slot = state->stats.frame_number % GAME_STATS_FRAMES;
    game_frame_statistics(&state->stats, start_us, state->mouse_down);

    F32 dpi = game_dpi_scale();
    text_check_scale(dpi);
    if (app_frame_count() == 1) {
        main_window_open_argument();
    }

    F32 width = (F32)app_width() / dpi;
    F32 height = (F32)app_height() / dpi;
    game_step_recording(state, width);
    if (!gfx_window_visible()) {
        // Covered or locked: drawing would be thrown away; the rest goes on.
        game_step_build(state);
        game_wait_hidden(state);
        return;
    }
    if (state->ui.frame_index == 0) {
        state->ui.measure_text = text_measure;
        F32 panel = width < 400 ? width : 400;
        state->files_panel_width = (I32)panel;
        state->timing_panel_width = (I32)panel;
    }
    ui_select_state(&state->ui);
    draw_begin_frame();

    main_window_frame(state, ui_vec2(width, height));

    U8 cursor = ui_cursor();
    if (cursor < AppCursor_Count) {
        app_set_mouse_cursor((AppCursor)cursor);
    }

    GfxPassDesc pass = {{1, 1, 1, 1}, app_width(), app_height()};
    gfx_begin_pass(&pass);
    text_upload_atlas();
    draw_flush(width, height, dpi);
    gfx_end_pass();
    gfx_commit();
    AssertMessage(g_draw.scissor_top == 0, "scissor_top == 0");

    state->stats.instance_count = draw_instance_count();
    state->stats.buffer_grows = draw_buffer_grows();
    game_step_build(state);
    // A recording that changed (opened, started anew, grew, stopped, its
    // build ended) is drawn a few more times: labels and the ruler are
    // measured against the frame before, and the toolbar shows what runs.
    if (state->capture.first_root != g_drawn_root || state->capture.event_count != g_drawn_events ||
        (g_recording != 0) != g_drawn_recording || state->terminal_state != g_drawn_terminal_state) {
        g_drawn_root = state->capture.first_root;
        g_drawn_events = state->capture.event_count;
        g_drawn_recording = g_recording != 0;
        g_drawn_terminal_state = state->terminal_state;
        state->redraw_frames = GAME_FRAMES_AFTER_EVENT;
    }
    U64 end_us = os_now_microseconds();
    state->stats.frame_work_ms[slot] = (F32)(end_us - start_us) / 1000.0f;
    if (state->redraw_frames > 0) {
        state->redraw_frames -= 1;
    }
    U64 wait = game_idle_wait_us(state, end_us);
    if (wait > 0) {
        app_wait_for_events(wait);
    }
}

// While the window is minimised the platform calls this instead of frames.
void app_tick(void)
{
    GAME_CHECK(g_state, "g_state");
    GameState *state = g_state;
    F32 width = g_step_width > 0 ? g_step_width : (F32)app_width() / game_dpi_scale();
    game_step_recording(state, width);
    game_step_build(state);
    game_wait_hidden(state);
}

// ---- Events ---------------------------------------------------------------------------------

void app_event(const AppEvent *e)
{
    GAME_CHECK(g_state, "g_state");
    GameState *state = g_state;
    state->redraw_frames = GAME_FRAMES_AFTER_EVENT;
    // While a chooser is open the content takes no input; the window still
    // resizes, redraws and can be closed.
    bool input = e->type == AppEventType_KeyDown || e->type == AppEventType_KeyUp ||
                 e->type == AppEventType_Char || e->type == AppEventType_MouseDown ||
                 e->type == AppEventType_MouseUp || e->type == AppEventType_MouseScroll ||
                 e->type == AppEventType_MouseMove || e->type == AppEventType_MouseEnter ||
                 e->type == AppEventType_FileDropped;
    if (state->chooser_open && input) {
        return;
    }
    switch (e->type) {
    case AppEventType_KeyDown:
    case AppEventType_KeyUp:
        if (!e->key_repeat && e->key_code < GAME_KEY_COUNT) {
            state->keys_down[e->key_code] = e->type == AppEventType_KeyDown;
        }
        break;
    case AppEventType_MouseDown:
    case AppEventType_MouseUp:
        if (e->mouse_button == AppMouseButton_Left) {
            state->mouse_down = e->type == AppEventType_MouseDown;
            game_ui_event(state, e->mouse_x, e->mouse_y);
        }
        break;
    case AppEventType_MouseScroll:
        ui_push_wheel(e->scroll_x, e->scroll_y);
        break;
    case AppEventType_MouseMove:
        state->stats.mouse_moves_pending += 1;
        game_ui_event(state, e->mouse_x, e->mouse_y);
        break;
    case AppEventType_MouseEnter:
        game_ui_event(state, e->mouse_x, e->mouse_y);
        break;
    case AppEventType_MouseLeave:
        // Off every box, so nothing stays hovered.
        game_ui_event(state, -1000, -1000);
        break;
    case AppEventType_FileDropped:
        main_window_drop_file(state, e->dropped_path);
        break;
    case AppEventType_QuitRequested:
        if (capture_has_unsaved_changes(&state->capture) && !state->quit_confirmed) {
            app_cancel_quit();
            state->save_prompt = GAME_SAVE_PROMPT_QUIT;
        }
        break;
    default:
        if (e->type == AppEventType_Invalid || e->type >= AppEventType_Count) {
            InvalidPath();
        }
        break;
    }
    if (e->type != AppEventType_KeyDown) {
        return;
    }
    U32 mods = e->modifiers &
               (AppModifier_Shift | AppModifier_Ctrl | AppModifier_Alt | AppModifier_Super);
    if (e->key_code == AppKey_Escape) {
        state->menu_open = 0;
        state->save_prompt = 0;
    } else if (e->key_code == AppKey_F1 && !e->key_repeat) {
        state->show_perf_overlay = !state->show_perf_overlay;
        state->stats.starved_frames = 0;
    } else if (e->key_code == AppKey_Q &&
               (mods == AppModifier_Super || mods == AppModifier_Ctrl)) {
        // Super+Q, and Ctrl+Q, with which Linux programs close.
        app_request_quit();
    }
}

int game_window_run(void)
{
    AppDesc desc = {};
    desc.init_cb = app_init;
    desc.frame_cb = app_frame;
    desc.event_cb = app_event;
    desc.cleanup_cb = app_cleanup;
    desc.tick_cb = app_tick;
    desc.session_end_cb = window_session_ending;
    desc.window_title = "Tarnwick";
    desc.width = 1200;
    desc.height = 700;
    desc.high_dpi = 1;
    desc.sample_count = 1;
    desc.swap_interval = 1;
    return app_run(&desc);
}
