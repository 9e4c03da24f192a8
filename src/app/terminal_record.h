// Recording a build without a window: the terminal mode's whole sequence,
// then the recording saved to a file.
#pragma once

#include "app/game.h"

// Runs the build command `args` (at least one) in terminal mode until it has
// ended, saves the recording to `output`, or when that is empty to a new file
// named after the working folder and the command (see recording_default_name)
// in the working folder, and prints the saved file's path on standard output;
// with `summary`, the build's summary (see build_summary.h) comes first.
// Returns the build's exit code, or 2 when the recording could not be made or
// saved. app_process_start must have run.
int terminal_record(S8 output, bool summary, I64 count, const char *const *args);

// "<folder's last component> <program's last component>.tnw", where the
// program is the first word of the build's command line; "untitled" for a
// folder without a last component, and no space without a program.
S8 recording_default_name(Arena *arena, S8 folder, S8 command);
// The same with the program given: "<folder's last component> <program's
// last component>.tnw".
S8 recording_name_from_program(Arena *arena, S8 folder, S8 program);
// Claims "<folder>/<name>", or, when something has that name, the first free
// "<name without .tnw> <n>.tnw" for n = 2, 3, ..., by making it an empty
// file (never replacing one) that a save then replaces. Returns the path, or
// empty when no name could be claimed, when `problem` (may be null) gets the
// system's reason in `arena`.
S8 recording_claim_name(Arena *arena, S8 folder, S8 name, S8 *problem = nullptr);
// Saves to "<folder>/<name>", or, when something has that name, to the first
// free "<name without .tnw> <n>.tnw" for n = 2, 3, ...; never replaces a
// file. Returns the path written, or empty on failure, when `problem` (may
// be null) gets the system's reason in `arena`.
S8 recording_write_new(Arena *arena, Capture *capture, S8 folder, S8 name, S8 *problem = nullptr,
                       Process *only = nullptr);
// recording_write_new into `folder` under the name recording_name_from_program
// gives the working folder and the program of the build command `args`
// (os_program_from_args: the first of several arguments, or the first word of
// one). With `only`, the build of that process alone (recording_write_build).
S8 recording_write_default(Arena *arena, Capture *capture, S8 folder, I64 count,
                           const char *const *args, S8 *problem = nullptr, Process *only = nullptr);
// Begins `journal` (model/recording_journal.h) in a new file of `folder`
// named as recording_write_default names it, claimed now. Returns its path,
// or empty when it could not be begun, when `problem` (may be null) gets the
// system's reason in `arena` and no file is left.
S8 recording_journal_begin_default(Arena *arena, RecordingJournal *journal, Capture *capture, S8 folder,
                                   I64 count, const char *const *args, S8 *problem = nullptr);

// What a terminal-mode recording's save holds: the build it launched and
// what that started, unless the whole machine was asked for (tnw record
// --machine), or the recording knows no launched build.
void terminal_record_whole_machine(bool whole);
Process *terminal_record_saved_build(Capture *capture);

// Saves a finished terminal-mode recording as terminal_record does: to
// `output`, or when that is empty to a new file in the working folder named
// after it and the command. Returns the path written, or empty on failure,
// when `folder` and `problem` (each may be null) get where it was to go and
// the system's reason, in `arena`.
S8 terminal_record_save(Arena *arena, Capture *capture, S8 output, I64 count,
                        const char *const *args, S8 *folder = nullptr, S8 *problem = nullptr);

// While terminal_record runs, the signals that would end the program
// (interrupt, termination, hang-up) are caught. The first one is passed on
// to every process of the build (os_job_signal), which has 3 seconds to end
// by itself before what is left is killed; a second one kills it at once.
// Either way the recording ends and is saved, and the program exits as the
// build did. Where the signal cannot be passed on, the build is killed at
// once. One backend per system.
// On Windows the console's close, log-off and shut-down end the process
// once handled whatever the handler does, so their handler waits (a few
// seconds at most) until the tracer has stopped and the recording is saved;
// Ctrl+C after the build was killed still ends the program, after the
// tracer has stopped.
void terminal_record_signals_catch(void);
// The signal caught since the last call, or 0. Taking one restores the
// default handling, so a further signal ends the program unless
// terminal_record_signals_catch is called again (as the grace period does).
int terminal_record_signal_taken(void);
// The recording has ended (its tracer stopped): signals end the program as
// they did before, except those that wait for the save.
void terminal_record_signals_release(void);

// ---- Ending the program while a build is recorded ---------------------------------------
// A thread that is about to let the program end (a console handler) asks
// where terminal_record is: nothing of the recording is lost once the tracer
// has stopped and the file is saved.
enum TerminalRecordPhase : I32 {
    TerminalRecordPhase_Recording = 0, // the tracer may run
    TerminalRecordPhase_Saving = 1,    // the tracer has stopped; the recording is being saved
    TerminalRecordPhase_Idle = 2,      // no recording runs, or it has been saved
};
TerminalRecordPhase terminal_record_phase(void);
// Waits, at most `timeout_us`, until terminal_record has reached `phase` or
// is idle; with `stop_now` its loop first stops the tracer at its next turn,
// without waiting for the build, and launches nothing more. Whether it got
// there in time.
bool terminal_record_await(TerminalRecordPhase phase, bool stop_now, U64 timeout_us);

// `tnw record [-o FILE] [--summary] [--machine] [--user NAME] [--] <build command...>`;
// `args` follow "record". A bad invocation returns TNW_EXIT_USAGE
// (app/tnw_report.h).
int tnw_record(I64 count, const char *const *args);

// --user NAME of tnw record and tarnwick: when this process may run the
// build as another user and NAME is one, every build launched from now on
// runs as NAME (os_launch_user_set). Otherwise says why in one line that
// starts with `program` and returns false.
bool build_user_choose(const char *program, S8 name);
// Root under sudo without --user: says in one line on standard error that
// the build runs as root and that recording needs no sudo.
void build_user_sudo_note(void);
