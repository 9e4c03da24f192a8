// The main window: one UI frame that builds the whole window (toolbar,
// timeline or start screen, details strip, menu and prompts) and then carries
// out what the user asked for during it.
#pragma once

#include "app/game.h"
#include "app/program_version.h"
#include "ui/ui.h"

// What the UI code asks for during a frame; the frame carries it out once
// the box tree is built.
struct WindowRequests {
    S8 open_path; // chosen in the open dialog, waiting to be opened
    S8 save_path; // chosen in the save dialog, waiting to be written
    U8 new_recording;
    U8 toggle_recording;
    U8 short_process_clicked; // a grey cluster of short processes was clicked
    U8 relayout;
    U8 toggle_collapse;
};
extern WindowRequests g_window_requests;

// Live for one frame: the process under the mouse (set by the timeline, read
// by the details strip) and the selection the frame will apply (it starts as
// the current selection; clicking a bar changes it).
extern Process *g_hovered_process;
extern Process *g_clicked_process;

// Actions the unsaved-recording prompt and after_save hold.
enum WindowAction : U8 {
    WindowAction_None = 0,
    WindowAction_Open = 1,
    WindowAction_New = 2,
    WindowAction_Quit = 3,
    WindowAction_OpenDropped = 4, // the recording dropped on the window (dropped_path)
};

// Shown on the start screen with g_source_revision (app/program_version.h);
// fixed when the program is built.
extern const char *const g_version_text;

// One frame of the window (sizes in logical pixels): the box tree is built,
// laid out, and what the user asked for is carried out.
void main_window_frame(GameState *state, UI_Vec2 window_size);
// Builds the whole window as a box tree under a new root.
void main_window_build(GameState *state, UI_Vec2 window_size);
// Carries out the frame's requests after the box tree was built; the paths
// are those the dialogs chose during the frame before.
void main_window_apply(GameState *state, UI_Vec2 window_size, S8 open_path, S8 save_path);

// The file name the save dialog proposes for the build in focus (build_focus:
// the launched build, else the top-level process with the most descendants):
// "<folder> <program>.tnw" from its last program, or for a launched build
// from its command line as tnw record names it; "untitled.tnw" without one.
S8 main_window_save_name(Arena *arena, Capture *c);
// Stops the recording and shows the save dialog with the proposed name.
void main_window_save_dialog(GameState *state);
// Stops the recording and shows the open dialog for recordings.
void main_window_open_dialog(GameState *state);

// The window's side of starting a recording: the selection, the compiler
// timing loader, the wrappers and the view start afresh.
void window_recording_start(GameState *state);
// Once per frame: takes the tracer's events, keeps the view following the
// recording (or fits it when the recording has just ended) and shows errors.
void window_recording_update(GameState *state, F32 width);
// The recording is written as it grows into the recovery folder
// (game_recovery_folder), under the name a terminal-mode save takes, from its
// first event, so that a window that is killed leaves it there. Once the
// recording is saved (by the user or the terminal mode) or replaced by
// another, the file goes. Called with every step of the recording.
void window_journal_step(GameState *state);
// Ends the journal, keeping its file; its path (in `arena`), or empty when
// there was none.
S8 window_journal_take(Arena *arena, GameState *state);
// At the program's end: the journal's file is kept only while it holds a
// recording that is neither saved nor given up.
void window_journal_close(GameState *state);

// Asks the next frame to open the recording the program was given as its
// only argument, if any (see program_args_recording).
void main_window_open_argument(void);

// A recording file dropped on the window: opened at the end of the next
// frame, after the unsaved-recording prompt when the recording has changes.
void main_window_drop_file(GameState *state, S8 path);

// A message for the user: in a message box over the window while it is open
// (the window installs the sink), else on standard error. Kept apart from
// the window so the command-line tool does not carry it.
typedef void MessageBoxSink(S8 text);
extern MessageBoxSink *g_message_box_sink;
void show_message_box(S8 text);
