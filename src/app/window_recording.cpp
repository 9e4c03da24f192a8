// Starting and following a recording from the window.
#include "app/main_window.h"
#include "app/timeline.h"
#include "app/terminal_record.h"
#include "model/capture_session.h"
#include "model/recording_journal.h"
#include "os/os.h"
#include "os/os_wrapper.h"

// Clears what the window still holds of the previous recording, starts a new one, and then keeps
// the view and an on-disk journal in step with it. Each update drains queued events into the
// capture, moves the timeline, and steps the journal last, so the journal sees what was just
// drained. The journal belongs to one capture generation: when the capture's number no longer
// matches the state's, the journal is ended before another may begin. Taking or closing it depends
// on the same match.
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
    // An empty range: start and end coincide.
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
    // Until the view is moved again, updates follow the growing timeline.
    state->view_moved = 0;
    state->details_height = 50;
}

void window_recording_update(GameState *state, F32 width)
{
    // Read before the drain, during which the recording can end: true here and false afterwards
    // marks the one update that fits the whole timeline.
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
    window_journal_step(state);
}

static void window_journal_begin(GameState *state)
{
    // Noted before anything can fail: with the numbers equal, the step does not try again, or log
    // again, every frame for the same recording.
    state->journal_generation = state->capture.generation;
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 folder = game_recovery_folder(scratch.arena);
    S8 problem = s8("there is no folder for it (HOME and XDG_DATA_HOME are not set)");
    S8 path = folder.count > 0 ? recording_journal_begin_default(scratch.arena, &state->journal, &state->capture, folder,
                                                                  g_program_args.count, g_program_args.args, &problem)
                               : S8{};
    if (path.count > 0) {
        log_print("tarnwick: the recording is written to '%v' as it grows, until it is saved\n", path);
    } else {
        log_print("tarnwick: the recording cannot be written to the recovery folder as it grows (%v): it is "
                  "kept in memory until it is saved\n",
                  problem);
    }
    scratch_end(scratch);
}

// With a journal open for generation 3 and the capture at 4, one call ends the old journal and, if
// recording has produced an event, begins the new one; its first flush waits for the next call.
void window_journal_step(GameState *state)
{
    Capture *c = &state->capture;
    RecordingJournal *journal = &state->journal;
    if (recording_journal_open(journal) && state->journal_generation != c->generation) {
        // Another recording took its place: this one was saved or given up.
        recording_journal_end(journal, true);
    }
    if (!recording_journal_open(journal)) {
        if (g_recording && c->event_count > 0 && state->journal_generation != c->generation) {
            window_journal_begin(state);
        }
        return;
    }
    recording_journal_flush(journal, c, !g_recording);
    if (!g_recording && !capture_has_unsaved_changes(c)) {
        recording_journal_end(journal, true); // saved
    }
}

S8 window_journal_take(Arena *arena, GameState *state)
{
    RecordingJournal *journal = &state->journal;
    if (!recording_journal_open(journal) || state->journal_generation != state->capture.generation) {
        return S8{};
    }
    recording_journal_flush(journal, &state->capture, true);
    // Formatted into the caller's arena before the journal ends, so the result does not depend on
    // the journal's own string.
    S8 path = s8_format(arena, "%v", journal->path);
    recording_journal_end(journal, false);
    return path;
}

void window_journal_close(GameState *state)
{
    RecordingJournal *journal = &state->journal;
    // Wanted only if it matches this capture, changes are unsaved and quitting was not confirmed;
    // one failed test ends it as a saved one is.
    bool wanted = state->journal_generation == state->capture.generation &&
                  capture_has_unsaved_changes(&state->capture) && !state->quit_confirmed;
    if (wanted) {
        recording_journal_flush(journal, &state->capture, true);
    }
    recording_journal_end(journal, !wanted);
}
