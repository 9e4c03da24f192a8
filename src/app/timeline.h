// The timeline: the process tree against time, one track per layout row, a
// time ruler on top. The view (scale, scroll, zoom target, range) lives in
// GameState; the arithmetic on it is here as plain functions, the boxes are
// made by timeline_build.
#pragma once

#include "app/game.h"
#include "ui/ui.h"

#define TIMELINE_PX_PER_NS_MIN 1.99999996490334e-13
#define TIMELINE_PX_PER_NS_MAX 200.0

// Track geometry inside the track area, in pixels.
#define TIMELINE_ROW_HEIGHT 25
#define TIMELINE_ROW_TOP 5
#define TIMELINE_BAR_HEIGHT 24
#define TIMELINE_RULER_HEIGHT 22
#define TIMELINE_PARALLEL_HEIGHT 14 // the parallelism strip under the ruler
#define TIMELINE_LOAD_HEIGHT 14     // the machine's CPU and memory, under it (with samples)

// ---- View arithmetic ------------------------------------------------------------------------

// x of a time in the window, and back (the time origin is the first
// top-level process's start).
F64 timeline_x_from_time(const GameState *state, I64 origin, I64 t);
I64 timeline_time_from_x(const GameState *state, I64 origin, F64 x);
// x of a time before scrolling: how far it lies from the origin at the
// current scale, the unit of `scroll_x`.
F64 timeline_unscrolled_x(const GameState *state, I64 origin, I64 t);

// Scales by `factor` (> 0) within the scale's limits, keeping the time under
// anchor_x where it is.
void timeline_zoom(GameState *state, F64 factor, F64 anchor_x);
// The "+" and "-" buttons: about the middle of a view `width` wide.
void timeline_zoom_in(GameState *state, F64 width);
void timeline_zoom_out(GameState *state, F64 width);
// Shows t0..t1 across `width` (the scale stays when the span is empty).
void timeline_fit(GameState *state, I64 t0, I64 t1, F64 width);
// All top-level processes, from the first start to the last end; only the
// build when the timeline shows it alone.
void timeline_fit_all(GameState *state, F64 width);
// The build in focus when the timeline shows it alone ("Only this build"),
// else null.
Process *timeline_only_build(const GameState *state);
// Where what the timeline shows starts and ends: the build in focus when it
// is shown alone, else the whole recording. Scrolling reaches no further.
I64 timeline_shown_start(const GameState *state);
I64 timeline_shown_end(const GameState *state);
// The "All" button: fit all and forget the zoom target and manual moves.
void timeline_show_all(GameState *state, F64 width);
// The "Selected" button: keeps the selected process fitted from now on.
void timeline_fit_selected(GameState *state, F64 width);
// Called every frame while a recording runs and the view was not moved by
// hand: fits the zoom target, or everything up to `now`.
void timeline_follow(GameState *state, I64 now, F64 width);
// Keeps at most 50 pixels of the recording's first and last moments out of
// view (the canvas input does this every frame).
void timeline_clamp_scroll(GameState *state, F64 window_width);

// ---- Ruler ----------------------------------------------------------------------------------

// The ruler's tick spacing for the view: `step` nanoseconds between ticks,
// the label precision for format_duration, and the first tick's index.
struct RulerTicks {
    I64 end_t;   // time at the ruler's right edge
    I64 step;    // nanoseconds between ticks
    U8 units;    // format_duration precision of the labels
    I64 first_k; // first tick at first_k * step after the origin
};
RulerTicks timeline_ruler_ticks(const GameState *state, I64 origin, F64 ruler_width);

// ---- Bars -----------------------------------------------------------------------------------

// Tool class of the program the process ran longest (the later one of two
// equally long runs).
U8 timeline_tool_class(const Capture *c, const Process *p);
UI_Color timeline_bar_color(const Capture *c, const Process *p, const Process *selected);
// Text colour of an exec label `width` pixels wide on a bar of `bar`
// colour: dark once the label has 20 pixels, fading in from 10.
UI_Color timeline_label_color(UI_Color bar, F64 width);
bool timeline_process_failed(const Process *p);
// A label for `room` pixels: a link's "cc 3 Files → demo" that does not fit
// keeps its output, as "… → demo"; any other label as it is (the bar clips it).
S8 timeline_fitting_label(S8 label, F64 room);

// Per-frame state of one layout row while bars are placed.
struct Track {
    UI_Box *cluster; // grey cluster open on this row, or null
    F64 right;       // x up to which the row is taken
};

// What one frame's placement of bars needs besides the state.
struct TimelineFrame {
    UI_Box *canvas;
    I64 origin;
    F64 width;        // window width
    F64 height;       // window height
    F64 scroll_y;     // the canvas's vertical view offset
    F64 canvas_width; // last frame's
    Track *tracks;
    I64 tracks_count;
};

// Places the children of `parent` (the roots when null) and, recursively,
// the children of the processes shown: bars, labels, exec dots, failure
// marks, grey clusters of short processes. Writes g_hovered_process,
// g_clicked_process and the short_process_clicked request.
void timeline_tracks(GameState *state, TimelineFrame *frame, Process *parent, I64 base_track,
                     F64 x_min, F64 x_max);

// Builds the ruler, the track area with its canvas and scroll bars, and the
// range and hover marks, as children of the current parent (the window's
// content area, a column). The capture must have a process.
void timeline_build(GameState *state, UI_Vec2 window_size);
