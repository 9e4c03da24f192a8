// The terminal mode without a window: the build is recorded, then saved.
#include "app/terminal_record.h"
#include "app/tnw_report.h"

#include <stdio.h>

#include <atomic>

#include "compiler_timing/rustc_timing_loader.h"
#include "model/build_summary.h"
#include "model/capture_session.h"
#include "model/recording_journal.h"
#include "model/save_open.h"
#include "os/os.h"
#include "os/os_wrapper.h"

// Between frames of the headless loop: the tracer's queue is drained this
// often, and the build is polled on the terminal mode's own schedule.
#define TERMINAL_RECORD_FRAME_US 100000u
// Numbered names tried before a save into the working folder gives up.
#define RECORDING_NAME_ATTEMPTS 10000
// How often a thread waiting for the recording's phase looks again.
#define TERMINAL_RECORD_AWAIT_STEP_US 5000u
// How long a build that was passed a stopping signal has to end by itself
// (make deletes the target it was writing) before what is left is killed.
#define TERMINAL_RECORD_GRACE_US 3000000u

static S8 s8_from_arg(const char *arg)
{
    return s8_from_cstr(arg, (I64)strlen(arg));
}

// The first word of a command line: what the shell will run.
static S8 command_first_word(S8 command)
{
    I64 start = 0;
    while (start < command.count && (command.ptr[start] == ' ' || command.ptr[start] == '\t' ||
                                     command.ptr[start] == '\n')) {
        start += 1;
    }
    I64 end = start;
    while (end < command.count && command.ptr[end] != ' ' && command.ptr[end] != '\t' &&
           command.ptr[end] != '\n') {
        end += 1;
    }
    return S8{command.ptr + start, end - start};
}

S8 recording_name_from_program(Arena *arena, S8 folder, S8 program)
{
    S8 folder_name = s8_path_last_component(folder, os_path_separator_native());
    S8 program_name = s8_path_last_component(program, os_path_separator_native());
    if (folder_name.count == 0) {
        folder_name = s8("untitled");
    }
    return s8_format(arena, "%v%s%v.tnw", folder_name, program_name.count > 0 ? " " : "",
                     program_name);
}

S8 recording_default_name(Arena *arena, S8 folder, S8 command)
{
    return recording_name_from_program(arena, folder, command_first_word(command));
}

// The build alone, or everything when `only` is null.
static I32 recording_write_only(S8 path, Capture *capture, Process *only)
{
    return only ? recording_write_build(path, capture, only) : recording_write(path, capture);
}

static bool g_terminal_record_whole_machine;

void terminal_record_whole_machine(bool whole)
{
    g_terminal_record_whole_machine = whole;
}

Process *terminal_record_saved_build(Capture *capture)
{
    return g_terminal_record_whole_machine ? nullptr : capture_launched_process(capture);
}

S8 recording_claim_name(Arena *arena, S8 folder, S8 name, S8 *problem)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    S8 stem = s8_strip_suffix(name, s8(".tnw"));
    // The system's own separator, so a Windows path reads as one.
    U8 native = os_path_separator_native();
    bool ends_in_one = folder.count > 0 && (folder.ptr[folder.count - 1] == '/' || folder.ptr[folder.count - 1] == native);
    S8 separator = ends_in_one ? s8("") : S8{&native, 1};
    S8 result = {};
    for (I32 n = 1; n <= RECORDING_NAME_ATTEMPTS; n += 1) {
        S8 path = n == 1 ? s8_format(scratch.arena, "%v%v%v", folder, separator, name)
                         : s8_format(scratch.arena, "%v%v%v %d.tnw", folder, separator, stem, n);
        // The empty file claims the name; a save then replaces it in one step.
        OsCreateResult claimed = os_file_create_new(path);
        if (claimed == OsCreateResult_Exists) {
            continue;
        }
        if (claimed == OsCreateResult_Made) {
            result = s8_format(arena, "%v", path);
        } else if (problem) {
            *problem = os_last_error_text(arena);
        }
        break;
    }
    scratch_end(scratch);
    return result;
}

S8 recording_write_new(Arena *arena, Capture *capture, S8 folder, S8 name, S8 *problem, Process *only)
{
    S8 path = recording_claim_name(arena, folder, name, problem);
    S8 result = {};
    if (path.count > 0) {
        if (recording_write_only(path, capture, only) == 0) {
            result = path;
        } else {
            S8 reason = os_last_error_text(arena);
            if (problem) {
                *problem = reason;
            }
            os_delete_file(path);
            log_print("Couldn't save file '%v': %v\n", path, reason);
        }
    }
    if (result.count == 0 && folder.count > 0) {
        log_print("Couldn't save the recording in '%v'\n", folder);
    }
    return result;
}

// The name a recording of the build command `args` takes: the working
// folder's and the program's as given, not as quoted for the shell.
static S8 recording_name_of_build(Arena *arena, I64 count, const char *const *args)
{
    return recording_name_from_program(arena, os_current_directory(arena), os_program_from_args(count, args));
}

S8 recording_write_default(Arena *arena, Capture *capture, S8 folder, I64 count,
                           const char *const *args, S8 *problem, Process *only)
{
    return recording_write_new(arena, capture, folder, recording_name_of_build(arena, count, args), problem, only);
}

S8 recording_journal_begin_default(Arena *arena, RecordingJournal *journal, Capture *capture, S8 folder, I64 count,
                                   const char *const *args, S8 *problem)
{
    S8 path = recording_claim_name(arena, folder, recording_name_of_build(arena, count, args), problem);
    if (path.count > 0 && !recording_journal_begin(journal, path, capture)) {
        if (problem) {
            *problem = os_last_error_text(arena);
        }
        os_delete_file(path); // the claimed name, still empty
        path = S8{};
    }
    return path;
}

S8 terminal_record_save(Arena *arena, Capture *capture, S8 output, I64 count,
                        const char *const *args, S8 *folder_out, S8 *problem)
{
    // The wrappers' folder still holds every rustc's self-profile: their
    // timing tables are saved with the recording.
    U64 analysis_start = os_now_microseconds();
    I64 analysed = rustc_timing_collect(capture, g_wrapper_dir);
    if (analysed > 0) {
        log_print("Analysed the compiler timing of %lld rustc in %.3fs\n", (long long)analysed,
                  (F64)(os_now_microseconds() - analysis_start) / 1e6);
    }
    if (output.count > 0) {
        if (recording_write_only(output, capture, terminal_record_saved_build(capture)) != 0) {
            S8 reason = os_last_error_text(arena);
            if (problem) {
                *problem = reason;
            }
            log_print("Couldn't save file '%v': %v\n", output, reason);
            return S8{};
        }
        return output;
    }
    S8 folder = os_current_directory(arena);
    if (folder.count == 0) {
        if (problem) {
            *problem = os_last_error_text(arena);
        }
        log_print("Couldn't read the working folder to save the recording in\n");
        return S8{};
    }
    if (folder_out) {
        *folder_out = folder;
    }
    return recording_write_default(arena, capture, folder, count, args, problem, terminal_record_saved_build(capture));
}

// Whether the recording can be saved where terminal_record_save will put it,
// asked before the build runs so that a long build is never recorded for
// nothing: `output` must not be something other than a file, and its folder
// (the working folder without one) must take a new file. Says why not.
static bool terminal_record_can_save(S8 output)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    bool ok = false;
    if (output.count > 0 && os_path_exists(output) && !os_is_regular_file(output)) {
        log_print("Couldn't save a recording as '%v': it is not a file. The build was not run.\n",
                  output);
    } else {
        S8 folder = output.count > 0 ? recording_temp_folder(output) : os_current_directory(scratch.arena);
        TempFile probe = folder.count > 0 ? os_temp_file_create(scratch.arena, folder) : TempFile{};
        if (probe.file) {
            fclose(probe.file);
            os_delete_file(probe.path);
            ok = true;
        } else {
            S8 problem = os_last_error_text(scratch.arena);
            log_print("Couldn't save a recording in '%v': %v. The build was not run.\n",
                      folder.count > 0 ? folder : s8("the working folder"), problem);
        }
    }
    scratch_end(scratch);
    return ok;
}

// When the save fails after all (the disk filled up, the folder went away
// during the build), the recording goes into the temporary folder instead.
static S8 terminal_record_save_elsewhere(Arena *arena, Capture *capture, I64 count,
                                         const char *const *args)
{
    S8 folder = os_temp_path();
    S8 saved = folder.count > 0 ? recording_write_default(arena, capture, folder, count, args, nullptr,
                                                          terminal_record_saved_build(capture))
                                : S8{};
    if (saved.count > 0) {
        log_print("Saved the recording to '%v' instead\n", saved);
    }
    return saved;
}

// Prints the summary of the build the recording launched, chosen as the
// report commands choose it in the saved file.
static void terminal_record_print_summary(Capture *capture)
{
    Arena arena = {};
    arena_setup(&arena);
    BuildSummary summary;
    if (capture_launched_process(capture) && build_summary_compute(&arena, capture, 0, &summary)) {
        S8List text = {};
        build_summary_text(&text, &arena, capture, &summary);
        for (S8Node *node = text.first; node; node = node->next) {
            fwrite(node->string.ptr, 1, (size_t)node->string.count, stdout);
        }
        fputs("\n", stdout);
    }
    arena_release(&arena);
}

// ---- Ending the program while a build is recorded ---------------------------------------

// Written by terminal_record's thread, read by any thread.
static std::atomic<I32> g_terminal_record_phase{TerminalRecordPhase_Idle};
// Set by a thread about to end the program, taken by the loop.
static std::atomic<bool> g_terminal_record_stop_now{false};

TerminalRecordPhase terminal_record_phase(void)
{
    return (TerminalRecordPhase)g_terminal_record_phase.load();
}

bool terminal_record_await(TerminalRecordPhase phase, bool stop_now, U64 timeout_us)
{
    if (stop_now) {
        g_terminal_record_stop_now.store(true);
    }
    U64 start = os_now_microseconds();
    for (;;) {
        if (g_terminal_record_phase.load() >= phase) {
            return true;
        }
        if (os_now_microseconds() - start >= timeout_us) {
            return false;
        }
        os_sleep_microseconds(TERMINAL_RECORD_AWAIT_STEP_US);
    }
}

// ---- Recording ----------------------------------------------------------------------------

// A first stopping signal is passed on to the whole build, which then has
// TERMINAL_RECORD_GRACE_US to end as it would from a terminal's Ctrl+C; what
// is left after that is killed. A second signal kills it at once. `kill_at`
// is the end of the grace period, 0 outside it.
static void terminal_record_stop_step(GameState *state, int *stop_signal, U64 *kill_at)
{
    int signal_number = terminal_record_signal_taken();
    U64 now = os_now_microseconds();
    if (signal_number != 0 && *stop_signal == 0) {
        *stop_signal = signal_number;
        if (os_job_signal(state->build_process.job, signal_number)) {
            log_print("Stopping the build (signal %d passed on; what still runs in %u s is killed, at once "
                      "on a second signal); the recording will be saved\n",
                      signal_number, TERMINAL_RECORD_GRACE_US / 1000000u);
            *kill_at = now + TERMINAL_RECORD_GRACE_US;
            // Caught again, so that the second one comes here too.
            terminal_record_signals_catch();
            return;
        }
        log_print("Stopping the build (signal %d); the recording will be saved\n", signal_number);
    } else if (signal_number != 0) {
        log_print("Killing the build (signal %d again); the recording will be saved\n", signal_number);
    } else if (*kill_at == 0 || now < *kill_at) {
        return;
    } else {
        log_print("The build still ran %u s after the signal: killing it\n", TERMINAL_RECORD_GRACE_US / 1000000u);
    }
    *kill_at = 0;
    terminal_mode_stop_build(state);
    // Once it is killed, a further signal ends the program (and the keeper
    // takes what is left of the build with it).
    terminal_record_signals_release();
}

// The recording is written to its file as it grows, from the build's start:
// `output`, or the name a save without one takes, claimed now. Where that
// cannot be, the recording stays in memory until the build ends, as before.
static void terminal_record_journal_begin(RecordingJournal *journal, Capture *capture, S8 output, I64 count,
                                          const char *const *args)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 where = output;
    S8 problem = {};
    if (output.count > 0) {
        if (!recording_journal_begin(journal, output, capture)) {
            problem = os_last_error_text(&arena);
        }
    } else {
        where = os_current_directory(&arena);
        problem = os_last_error_text(&arena);
        if (where.count > 0) {
            recording_journal_begin_default(&arena, journal, capture, where, count, args, &problem);
        }
    }
    if (!recording_journal_open(journal)) {
        log_print("Couldn't write the recording to '%v' as it grows (%v): it is kept in memory until the "
                  "build ends\n",
                  where.count > 0 ? where : s8("the working folder"), problem);
    }
    arena_release(&arena);
}

int terminal_record(S8 output, bool summary, I64 count, const char *const *args)
{
    Assert(count >= 1);
    if (!terminal_record_can_save(output)) {
        return 2;
    }
    g_program_args = ProgramArgs{count, args};
    snoop_queue_init();
    GameState *state = game_state_create();
    terminal_mode_arm_command(state);
    g_terminal_record_stop_now.store(false);
    // Caught first: a handler that sees the recording sees it caught.
    terminal_record_signals_catch();
    g_terminal_record_phase.store(TerminalRecordPhase_Recording);
    int stop_signal = 0;
    U64 kill_at = 0;
    RecordingJournal journal = {};
    bool journal_tried = false;
    while (state->terminal_state == TerminalState_Start ||
           state->terminal_state == TerminalState_Running) {
        if (g_terminal_record_stop_now.load()) {
            // The program ends as soon as the tracer has stopped: nothing
            // more is started, and the file keeps what was recorded.
            terminal_mode_stop_build(state);
            snoop_stop();
            break;
        }
        RecordingDrain drain = recording_drain(&state->capture);
        if (drain.error != 0) {
            log_print("%v\n", record_error_message(drain.error));
        }
        recording_journal_flush(&journal, &state->capture, false);
        if (state->terminal_state == TerminalState_Running) {
            terminal_record_stop_step(state, &stop_signal, &kill_at);
        }
        terminal_mode_step(state);
        // From the moment the build is launched.
        if (state->terminal_state == TerminalState_Running && !journal_tried) {
            journal_tried = true;
            terminal_record_journal_begin(&journal, &state->capture, output, count, args);
        }
        if (state->terminal_state == TerminalState_Running) {
            // Woken at once by the build's end (or a signal), else after a
            // frame, or sooner when the grace period ends first.
            U64 now = os_now_microseconds();
            U64 wait_us = TERMINAL_RECORD_FRAME_US;
            if (kill_at != 0) {
                U64 left = kill_at > now ? kill_at - now : 0;
                wait_us = left < wait_us ? left : wait_us;
            }
            os_process_wait(state->build_process.process, wait_us);
        }
    }

    // Every way out of the loop has stopped the tracer.
    g_terminal_record_phase.store(TerminalRecordPhase_Saving);
    terminal_record_signals_release();

    int exit_code = 2;
    Arena arena = {};
    arena_setup(&arena);
    // Complete up to the end before the save replaces it: should the save
    // fail, it is what is left in the place asked for.
    recording_drain(&state->capture);
    recording_journal_flush(&journal, &state->capture, true);
    S8 journal_path = recording_journal_open(&journal) ? s8_format(&arena, "%v", journal.path) : S8{};
    recording_journal_end(&journal, false);
    if (state->terminal_outcome == TerminalOutcome_BuildEnded) {
        S8 saved = terminal_record_save(&arena, &state->capture, journal_path.count > 0 ? journal_path : output,
                                        count, args);
        bool where_asked = saved.count > 0;
        if (!where_asked) {
            saved = terminal_record_save_elsewhere(&arena, &state->capture, count, args);
        }
        if (saved.count > 0) {
            if (summary) {
                terminal_record_print_summary(&state->capture);
            }
            printf("%.*s\n", (int)saved.count, (const char *)saved.ptr);
            fflush(stdout);
            // Saved elsewhere is still a failed save: 2, as the caller's
            // file was not written.
            if (where_asked) {
                exit_code = (int)(state->build_exit_code <= 255 ? state->build_exit_code : 255);
            }
        }
        if (!where_asked && journal_path.count > 0) {
            log_print("'%v' holds the recording as it was written while it grew\n", journal_path);
        }
    } else if (journal_path.count > 0) {
        log_print("The recording so far is in '%v'\n", journal_path);
    }
    arena_release(&arena);
    g_terminal_record_phase.store(TerminalRecordPhase_Idle);
    terminal_wrappers_remove(state);
    game_state_destroy(state);
    snoop_queue_destroy();
    g_program_args = ProgramArgs{};
    return exit_code;
}

// ---- The build's user -------------------------------------------------------------------

// The user of --user, for the life of the program: every launch reads it.
static Arena g_build_user_arena;
static LaunchUser g_build_user;

bool build_user_choose(const char *program, S8 name)
{
    if (!g_build_user_arena.first) {
        arena_setup(&g_build_user_arena);
    }
    S8 problem = {};
    if (!os_launch_user_permitted(&g_build_user_arena, &problem)) {
        log_print("%s: --user %v\n", program, problem);
        return false;
    }
    if (!os_launch_user_lookup(&g_build_user_arena, name, &g_build_user, &problem)) {
        log_print("%s: --user: %v\n", program, problem);
        return false;
    }
    os_launch_user_set(&g_build_user);
    return true;
}

void build_user_sudo_note(void)
{
    S8 sudo_user = os_launch_sudo_user();
    if (sudo_user.count > 0 && !os_launch_user()) {
        log_print("The build runs as root under sudo; recording needs no sudo any more (or use --user %v "
                  "to run the build as %v)\n",
                  sudo_user, sudo_user);
    }
}

// ---- tnw record ---------------------------------------------------------------------------

// Says what is wrong; tnw then prints the usage (TNW_EXIT_USAGE).
static int tnw_record_usage(const char *problem)
{
    log_print("tnw record: %s\n", problem);
    return TNW_EXIT_USAGE;
}

int tnw_record(I64 count, const char *const *args)
{
    S8 output = {};
    S8 user = {};
    bool given_user = false;
    bool summary = false;
    I64 at = 0;
    while (at < count && args[at][0] == '-') {
        S8 arg = s8_from_arg(args[at]);
        if (s8_equal(arg, s8("--"))) {
            at += 1;
            break;
        }
        if (s8_equal(arg, s8("--summary"))) {
            summary = true;
            at += 1;
            continue;
        }
        if (s8_equal(arg, s8("--machine"))) {
            terminal_record_whole_machine(true);
            at += 1;
            continue;
        }
        if (s8_equal(arg, s8("--no-compiler-timing"))) {
            wrapper_timing_turn_off();
            at += 1;
            continue;
        }
        if (s8_equal(arg, s8("--user"))) {
            if (at + 1 >= count || args[at + 1][0] == 0) {
                return tnw_record_usage("--user needs a user name");
            }
            user = s8_from_arg(args[at + 1]);
            given_user = true;
            at += 2;
            continue;
        }
        if (!s8_equal(arg, s8("-o"))) {
            log_print("tnw record: unknown option '%v'\n", arg);
            return TNW_EXIT_USAGE;
        }
        if (at + 1 >= count || args[at + 1][0] == 0) {
            return tnw_record_usage("-o needs a file name");
        }
        output = s8_from_arg(args[at + 1]);
        at += 2;
    }
    if (at >= count) {
        return tnw_record_usage("no build command given");
    }
    // Before anything runs: an unknown user must not find out after the build.
    if (given_user && !build_user_choose("tnw record", user)) {
        return TNW_EXIT_USAGE;
    }
    build_user_sudo_note();
    return terminal_record(output, summary, count - at, args + at);
}
