// The main window: one UI frame that builds the whole window and then carries
// out what the user asked for during it.
#pragma once

#include "app/game.h"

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
