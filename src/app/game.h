// The application state: the one GameState record, the program arguments,
// and the terminal mode that records a build command given as arguments.
#pragma once

#include "base/base.h"
#include "app/build_view.h"
#include "compiler_timing/rustc_timing_loader.h"
#include "draw/gfx.h"
#include "model/capture.h"
#include "model/recording_journal.h"
#include "os/os_launch.h"
#include "platform/app_platform.h"
#include "snoop/snoop.h"
#include "ui/ui.h"

#define GAME_STATE_VERSION 15
#define GAME_KEY_COUNT 512    // every key code of the window platform is below this
#define GAME_STATS_FRAMES 120 // frames kept in the statistics rings
#define GAME_SAVE_PROMPT_QUIT 3

enum TerminalState : I32 {
    TerminalState_Off = 0,
    TerminalState_Start = 1,
    TerminalState_Running = 2,
    TerminalState_Done = 3,
};

// How the terminal mode's run ended, for callers that have no window to show
// it in (the headless recorder turns it into an exit code).
enum TerminalOutcome : U8 {
    TerminalOutcome_None = 0,        // not ended yet
    TerminalOutcome_BuildEnded = 1,  // the build ran; build_exit_code holds its status
    TerminalOutcome_NoWrappers = 2,  // the compiler wrappers could not be installed
    TerminalOutcome_RecordError = 3, // the tracer did not start; record_error says why
    TerminalOutcome_NoLaunch = 4,    // the build command could not be launched
};

// Frame timing and input statistics for the performance overlay.
struct GameFrameStats {
    U64 frame_number;
    U64 last_frame_start_us;
    F32 frame_interval_ms[GAME_STATS_FRAMES]; // time since the previous frame
    U8 mouse_moves[GAME_STATS_FRAMES];        // mouse-move events before the frame, at most 255
    F32 frame_work_ms[GAME_STATS_FRAMES];     // the frame's own duration
    U32 mouse_moves_pending;                  // since the last frame
    U32 starved_frames; // frames without mouse movement while the button was held
    I64 instance_count; // the draw layer's counters after the last frame
    I64 buffer_grows;
};

struct GameState {
    U64 version; // GAME_STATE_VERSION
    U64 size;    // sizeof(GameState)

    // ---- Window input ----
    U8 mouse_down;                 // the left button is held
    U8 keys_down[GAME_KEY_COUNT];  // 1 while a key is down
    U64 random_seed;

    // ---- Terminal mode ----
    LaunchedProcess build_process; // zero handles when none
    I32 terminal_state;            // TerminalState
    U64 next_poll_us;              // os_now_microseconds time of the next poll
    U64 poll_interval_us;          // between polls of the running build
    CaptureCursor exit_scan;       // how far the shell's exit was searched for (zero: not yet)
    U64 build_pid;                 // the launched shell, once it has ended
    Arena wrapper_arena;           // holds the bytes of g_wrapper_dir
    U8 terminal_outcome;           // TerminalOutcome
    RecordError record_error;      // for TerminalOutcome_RecordError
    U64 build_exit_code;           // for TerminalOutcome_BuildEnded
    U8 autosave_tried;             // the window saved the finished recording once, or tried

    Capture capture;
    // The recording written as it grows, into the recovery folder, until it
    // is saved or given up (see window_journal_step).
    RecordingJournal journal;
    U64 journal_generation; // the capture's generation it was begun (or tried) for

    // ---- Window ----
    U8 menu_open;
    U8 save_prompt;    // WindowAction the unsaved-recording prompt holds; 0: not shown
    U8 after_save;     // WindowAction to run after the next successful save
    U8 quit_confirmed; // the user chose to quit (after saving or without)
    I32 files_panel_width;  // at least 50 when used
    I32 timing_panel_width;
    Arena window_arena; // texts the window keeps across frames
    S8 saved_path;      // where the terminal mode's recording went, in window_arena
    S8 dropped_path;    // a recording dropped on the window, waiting for the prompt; in window_arena
    U8 show_perf_overlay;
    U8 redraw_frames; // frames still drawn after an event before the window may wait
    U8 chooser_open;  // a file chooser is open: the window's content takes no input
    GameFrameStats stats;
    UI_State ui;

    // ---- Main window ----
    // The timeline view (see app/timeline.h).
    F64 px_per_ns;         // horizontal scale; 1e-6 at start
    F64 scroll_x;          // pixels between the time origin and the view's left edge
    Process *zoom_target;  // kept fitted while recording, or null
    U8 view_moved;         // zoomed or panned by hand: no automatic fit
    I64 range_start;       // selected time range, shown while start < end
    I64 range_end;
    // Selection and the details strip below the timeline.
    Process *selected_process;
    U8 short_process_selected; // the last timeline click hit a grey cluster
    I32 details_height;        // at least 50
    // The build in focus: its critical path and parallelism (see build_view.h).
    BuildView build_view;

    RustcTimingLoader timing_loader; // started by the window's init
};

// The arguments after the program's name; stored by the entry before
// anything else runs.
struct ProgramArgs {
    I64 count;
    const char *const *args;
};
extern ProgramArgs g_program_args;

// The program was given one argument naming an existing recording file (a
// regular file ending in ".tnw", or any regular file that starts with the
// recording magic), as file managers pass a file to "Open with": the window
// opens it instead of running it as a build command. Its path, else an
// empty text.
S8 program_args_recording(void);

// The window program's start once its entry has the arguments in UTF-8:
// the window, or without a display the recording of a build command given
// as arguments. The program's exit code.
int tarnwick_main(int argc, char **argv);

// Start-up steps every program that records shares: removes the run folders
// dead runs left, checks the formatter and installs this system's tracer.
void app_process_start(void);
// This system's tracer (one backend per system).
const Tracer *app_system_tracer(void);
// What the window calls the place to type a build command in ("terminal" on
// Linux).
S8 app_terminal_name(void);
// What follows "Couldn't start recording" without the privilege when the
// window records the whole machine: how to grant it, and that a build the
// program starts needs none. Empty where there is nothing to add.
S8 app_privilege_advice(Arena *arena);

// A zeroed state on the heap with its version, size and an empty capture.
GameState *game_state_create(void);
// Checks the record and frees it with its capture.
void game_state_destroy(GameState *state);
// Stops when the record was damaged or is of another layout.
void game_state_check(const GameState *state);

// ---- The window ---------------------------------------------------------------------------

// The graphics backend the window's callbacks set up; tests run them on the
// null backend without a window.
extern GfxBackend g_game_gfx_backend;
// The one state record while the window runs, else null.
extern GameState *g_state;

// Opens the window (title "Tarnwick", 1200 × 700) and runs it until it is
// closed: 0 then; non-zero when no window could be opened.
int game_window_run(void);
// The four callbacks of the window.
void app_init(void);
void app_frame(void);
void app_event(const AppEvent *event);
void app_cleanup(void);
// The window's work that draws nothing (the recording, signals, the launched
// build and its save), for the loop to run while the window is minimised.
void app_tick(void);

// ---- Signals that end the window program -----------------------------------------------

// Catches interrupt, termination and hang-up while the window runs (one
// backend per system); the main thread holds the window from here on.
void window_signals_catch(GameState *state);
// The signal caught since the window opened, once: the recording has then
// ended (game_recording_end_now), and the frame writes it where it can be
// recovered when unsaved and quits. 0 when none.
int window_signal_take(void);
// Around a modal message box, during which no frame runs: a signal caught
// then is handled at once by the watcher, which may read the state.
void window_message_box_begin(void);
void window_message_box_end(void);
// Stops the tracer, then stops catching; the main thread lets go of the
// window. After this a signal ends the program at once, which must not
// leave a trace session running.
void window_signals_release(void);
// The user's session ends (log-off, shut-down), on the main thread, from
// the window procedure; the system may end the process once it returns. The
// build and the tracer stop, and an unsaved recording is written where it
// can be recovered, as for a signal; also from inside a message box.
void window_session_ending(void);
// Stops the tracer, takes everything it had queued into the recording and
// ends it: what comes before the save of a program that is being ended.
void game_recording_end_now(GameState *state);
// The window program ended from outside: the running build is stopped, the
// recording ended (game_recording_end_now) and, when unsaved, written where
// it can be recovered (game_recover_recording). A second call finds nothing
// left to do.
void game_end_from_outside(GameState *state);
// Ends the program by the signal taken, if one was.
void window_signal_reraise(void);
// Where unsaved recordings go when a signal ends the window program (made
// when missing), or empty when there is no such place.
S8 game_recovery_folder(Arena *arena);
// Writes an unsaved recording into the recovery folder and says where on
// standard error; the path, or empty when there was nothing to save or the
// save failed (also said).
S8 game_recover_recording(Arena *arena, GameState *state);

// ---- Terminal mode ----------------------------------------------------------------------

// Arms the terminal mode when g_program_args holds at least one argument and
// is not a recording to open (see program_args_recording); the running build
// is then polled once a second.
void terminal_mode_arm(GameState *state);
// Arms it whenever g_program_args holds an argument: the arguments are a
// build command even when they name a recording. The build is polled at
// every step, so its end is noticed at once.
void terminal_mode_arm_command(GameState *state);
// Advances the state machine; called once per frame on the main thread.
void terminal_mode_step(GameState *state);
// Ends a running build early: kills its whole process group, then stops the
// recording. The next step's poll finds the build ended.
void terminal_mode_stop_build(GameState *state);
// Removes the installed compiler wrappers and releases wrapper_arena.
void terminal_wrappers_remove(GameState *state);
