// Terminal mode: the program was started with a build command. It installs
// the compiler wrappers, records into the application's capture, runs the
// command through the user's shell with the wrappers first on PATH and stops
// recording once the command has ended. A small state machine, advanced once
// per frame.
#include <stdio.h>

#include "app/game.h"
#include "app/main_window.h"
#include "app/wrapper_image.h"
#include "model/capture_session.h"
#include "os/os_wrapper.h"

#define TERMINAL_POLL_INTERVAL_US 1000000u
// How long after killing a build its end is polled.
#define TERMINAL_STOP_SETTLE_US 200000u

void terminal_mode_arm(GameState *state)
{
    game_state_check(state);
    if (g_program_args.count >= 1 && program_args_recording().count == 0) {
        state->terminal_state = TerminalState_Start;
        if (!state->wrapper_arena.first) {
            arena_setup(&state->wrapper_arena);
        }
    }
}

// The profile loader reads g_wrapper_dir, so while its thread runs the path
// changes only under its lock; without it only the main thread touches it.
static void terminal_wrapper_lock(GameState *state, bool enter)
{
    RustcTimingLoader *loader = &state->timing_loader;
    if (loader->thread.u64 == 0) {
        return;
    }
    if (enter) {
        mutex_enter(&loader->lock);
    } else {
        mutex_leave(&loader->lock);
    }
}

void terminal_wrappers_remove(GameState *state)
{
    terminal_wrapper_lock(state, true);
    wrapper_dir_remove(g_wrapper_dir);
    g_wrapper_dir = S8{};
    arena_release(&state->wrapper_arena);
    terminal_wrapper_lock(state, false);
}

static void terminal_done(GameState *state, TerminalOutcome outcome)
{
    state->terminal_state = TerminalState_Done;
    state->terminal_outcome = outcome;
}

static void terminal_start(GameState *state)
{
    if (g_wrapper_dir.count > 0) {
        terminal_wrappers_remove(state);
    }
    if (!state->wrapper_arena.first) {
        arena_setup(&state->wrapper_arena);
    }
    S8 image = S8{g_wrapper_image, (I64)g_wrapper_image_size};
    S8 dir = wrapper_dir_create(&state->wrapper_arena, image);
    terminal_wrapper_lock(state, true);
    g_wrapper_dir = dir;
    terminal_wrapper_lock(state, false);
    if (g_wrapper_dir.count == 0) {
        log_print("could not create compiler wrappers\n");
        terminal_wrappers_remove(state);
        terminal_done(state, TerminalOutcome_NoWrappers);
        return;
    }

    // The launch's own helpers start before the recording, which shows the build alone.
    os_launch_prepare();
    RecordError error = recording_start(&state->capture);
    if (error != 0) {
        show_message_box(record_error_message(error));
        state->record_error = error;
        terminal_wrappers_remove(state);
        terminal_done(state, TerminalOutcome_RecordError);
        return;
    }

    ArenaTemp scratch = scratch_begin(NULL, 0);
    S8 command = os_command_line_from_args(scratch.arena, g_program_args.count, g_program_args.args);
    log_print("Launching program\n");
    EnvList env = os_environment_read(scratch.arena);
    if (env.vars) {
        EnvList child_env = wrapper_environment(scratch.arena, env, g_wrapper_dir);
        state->build_process = os_shell_command_launch(command, child_env);
        if (state->build_process.process.pid != 0) {
            U64 now = os_now_microseconds();
            state->next_poll_us = now + TERMINAL_POLL_INTERVAL_US;
            state->terminal_state = TerminalState_Running;
            scratch_end(scratch);
            return;
        }
        fprintf(stderr, "could not launch terminal command\n");
    }
    snoop_stop();
    terminal_wrappers_remove(state);
    terminal_done(state, TerminalOutcome_NoLaunch);
    scratch_end(scratch);
}

static void terminal_poll(GameState *state)
{
    U64 now = os_now_microseconds();
    if (now < state->next_poll_us) {
        return;
    }
    state->next_poll_us = now + TERMINAL_POLL_INTERVAL_US;
    U64 exit_code = 0;
    if (!os_process_poll(state->build_process.process, &exit_code)) {
        return;
    }
    // The process group may be handed out again once it is empty, so the
    // job goes with the process.
    state->build_process = LaunchedProcess{};
    state->build_process.process.watchdog = -1;
    // What the tracer received before it stops belongs to the recording: the
    // build's last exits arrive just before the end is noticed.
    trace_stop();
    RecordingDrain drain = recording_drain(&state->capture);
    if (drain.error != 0) {
        log_print("%v\n", record_error_message(drain.error));
    }
    snoop_stop();
    state->build_exit_code = exit_code;
    terminal_done(state, TerminalOutcome_BuildEnded);
}

void terminal_mode_step(GameState *state)
{
    switch (state->terminal_state) {
    case TerminalState_Off:
    case TerminalState_Done:
        break;
    case TerminalState_Start:
        terminal_start(state);
        break;
    case TerminalState_Running:
        terminal_poll(state);
        break;
    default:
        InvalidPath();
    }
}

void terminal_mode_stop_build(GameState *state)
{
    if (state->terminal_state != TerminalState_Running || state->build_process.job.group == 0) {
        return;
    }
    os_job_terminate(state->build_process.job);
    // Polled again shortly: the killed processes end within moments, and
    // their ends reach the tracer before the recording stops.
    state->next_poll_us = os_now_microseconds() + TERMINAL_STOP_SETTLE_US;
}
