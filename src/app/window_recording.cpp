// Starting and following a recording from the window.
#include "app/main_window.h"
#include "app/timeline.h"
#include "model/capture_session.h"
#include "os/os.h"
#include "os/os_wrapper.h"

void window_recording_start(GameState *state)
{
    state->selected_process = nullptr;
    RustcTimingLoader *loader = &state->timing_loader;
    mutex_enter(&loader->lock);
    memset(loader->requested_ids, 0, sizeof(loader->requested_ids));
    loader->result = nullptr;
    loader->result_id = 0;
    loader->generation += 1;
    cond_signal(&loader->wake);
    mutex_leave(&loader->lock);
    if (g_wrapper_dir.count > 0) {
        terminal_wrappers_remove(state); // under the loader's lock
    }
    state->zoom_target = nullptr;
    state->range_end = state->range_start;
    g_hovered_process = nullptr;
    RecordError error = recording_start(&state->capture);
    if (error == 2) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        S8 advice = app_privilege_advice(scratch.arena);
        show_message_box(advice.count ? s8_format(scratch.arena, "%v\n\n%v", record_error_message(error), advice)
                                      : record_error_message(error));
        scratch_end(scratch);
    } else if (error != 0) {
        show_message_box(record_error_message(error));
    }
    state->view_moved = 0;
    state->details_height = 50;
}

void window_recording_update(GameState *state, F32 width)
{
    bool was_recording = g_recording;
    RecordingDrain drain = recording_drain(&state->capture);
    bool recording = g_recording;
    Capture *c = &state->capture;
    if (!state->view_moved && c->first_root) {
        if (recording) {
            timeline_follow(state, os_now_unix_ns(), width);
        } else if (was_recording && !state->zoom_target) {
            timeline_fit_all(state, width);
        }
    }
    if (drain.error != 0) {
        show_message_box(record_error_message(drain.error));
    }
}
