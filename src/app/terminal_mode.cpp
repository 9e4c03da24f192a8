// Terminal mode: the program was started with a build command. It installs
// the compiler wrappers, records into the application's capture, runs the
// command through the user's shell (each of several arguments quoted, so it
// arrives as given) with the wrappers first on PATH and stops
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
// After the shell has ended, how long the tracer is given to deliver its
// exit (and what came before) before the recording stops without it.
#define TERMINAL_EXIT_DRAIN_US 250000u
#define TERMINAL_EXIT_DRAIN_STEP_US 1000u

static void terminal_mode_arm_with(GameState *state, U64 poll_interval_us)
{
    game_state_check(state);
    if (g_program_args.count >= 1) {
        state->terminal_state = TerminalState_Start;
        state->poll_interval_us = poll_interval_us;
        if (!state->wrapper_arena.first) {
            arena_setup(&state->wrapper_arena);
        }
    }
}

void terminal_mode_arm(GameState *state)
{
    if (program_args_recording().count == 0) {
        terminal_mode_arm_with(state, TERMINAL_POLL_INTERVAL_US);
    }
}

void terminal_mode_arm_command(GameState *state)
{
    terminal_mode_arm_with(state, 0);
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

// A build run as another user (tnw record --user) gets that user's HOME,
// USER and LOGNAME, as a login would; the rest of the environment is the
// program's, as for any build.
static EnvList terminal_user_environment(Arena *arena, EnvList env, const LaunchUser *user)
{
    const EnvVar own[] = {
        {s8("HOME"), user->home},
        {s8("USER"), user->name},
        {s8("LOGNAME"), user->name},
    };
    EnvList result = {};
    // The user's variables and the zeroed spare element after the last.
    result.vars = arena_push_zeroed<EnvVar>(arena, (I64)env.count + ArrayCount(own) + 1);
    for (U32 i = 0; i < env.count; i += 1) {
        bool replaced = false;
        for (const EnvVar &var : own) {
            replaced = replaced || s8_equal(env.vars[i].name, var.name);
        }
        if (!replaced) {
            result.vars[result.count++] = env.vars[i];
        }
    }
    for (const EnvVar &var : own) {
        result.vars[result.count++] = var;
    }
    return result;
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
    ArenaTemp scratch = scratch_begin(NULL, 0);
    S8List refusals = {};
    // A build run as another user needs the wrappers in a folder of that user's.
    S8 dir = wrapper_dir_create(&state->wrapper_arena, image, &refusals, os_launch_user());
    terminal_wrapper_lock(state, true);
    g_wrapper_dir = dir;
    terminal_wrapper_lock(state, false);
    if (g_wrapper_dir.count == 0) {
        log_print("could not create compiler wrappers\n");
        for (S8Node *node = refusals.first; node; node = node->next) {
            log_print("  not in %v\n", node->string);
        }
        scratch_end(scratch);
        terminal_wrappers_remove(state);
        terminal_done(state, TerminalOutcome_NoWrappers);
        return;
    }

    // The launch's own helpers start before the recording, which shows the build alone.
    os_launch_prepare();
    // The build is launched right after: a tracer that follows it alone will do.
    trace_for_launch(true);
    RecordError error = recording_start(&state->capture);
    trace_for_launch(false);
    if (error != 0) {
        show_message_box(record_error_message(error));
        state->record_error = error;
        terminal_wrappers_remove(state);
        terminal_done(state, TerminalOutcome_RecordError);
        scratch_end(scratch);
        return;
    }

    log_print("Launching program\n");
    EnvList env = os_environment_read(scratch.arena);
    if (env.vars) {
        EnvList child_env = wrapper_environment(scratch.arena, env, g_wrapper_dir);
        if (os_launch_user()) {
            child_env = terminal_user_environment(scratch.arena, child_env, os_launch_user());
        }
        // Several arguments reach the build exactly as given, quoted for
        // the shell that runs them; one is a command line of that shell.
        state->build_process = os_build_command_launch(g_program_args.count, g_program_args.args, child_env);
        if (state->build_process.process.pid != 0) {
            // The recording remembers which of its processes is the build.
            capture_set_launched(&state->capture, (U64)state->build_process.process.pid);
            U64 now = os_now_microseconds();
            state->next_poll_us = now + state->poll_interval_us;
            state->exit_scan = CaptureCursor{};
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

// Whether the recording holds the exit of the launched shell; looks only at
// the events that arrived since the last call.
static bool terminal_shell_exit_recorded(GameState *state, U64 shell)
{
    Capture *c = &state->capture;
    CaptureEvent e;
    while (capture_cursor_next(c, &state->exit_scan, &e)) {
        if (e.type == CaptureEventType_Exit && e.pid == shell) {
            return true;
        }
    }
    return false;
}

// The build has ended: what the tracer still has in flight up to the shell's
// own exit belongs to the recording, so it is drained before the recording
// stops, for a short time at most.
static void terminal_drain_to_exit(GameState *state, U64 shell)
{
    U64 until = os_now_microseconds() + TERMINAL_EXIT_DRAIN_US;
    while (g_recording && !terminal_shell_exit_recorded(state, shell) &&
           os_now_microseconds() < until) {
        // The exit has happened: the tracer need not wait for its next batch.
        trace_flush();
        os_sleep_microseconds(TERMINAL_EXIT_DRAIN_STEP_US);
        RecordingDrain drain = recording_drain(&state->capture);
        if (drain.error != 0) {
            log_print("%v\n", record_error_message(drain.error));
        }
    }
}

static void terminal_poll(GameState *state)
{
    U64 now = os_now_microseconds();
    if (now < state->next_poll_us) {
        return;
    }
    state->next_poll_us = now + state->poll_interval_us;
    U64 exit_code = 0;
    U64 shell = (U64)state->build_process.process.pid;
    if (!os_process_poll(state->build_process.process, &exit_code)) {
        return;
    }
    state->build_process = LaunchedProcess{};
    state->build_pid = shell;
    RecordingDrain drain = recording_drain(&state->capture);
    if (drain.error != 0) {
        log_print("%v\n", record_error_message(drain.error));
    }
    terminal_drain_to_exit(state, shell);
    trace_stop();
    drain = recording_drain(&state->capture);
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
    if (state->terminal_state != TerminalState_Running || state->build_process.job.id == 0) {
        return;
    }
    os_job_terminate(state->build_process.job);
    // Polled again shortly: the killed processes end within moments, and
    // their ends reach the tracer before the recording stops.
    state->next_poll_us = os_now_microseconds() + TERMINAL_STOP_SETTLE_US;
}
