// The details strip below the timeline: the details column of the selected
// or hovered process, its files panel and its compiler timing panel.
#pragma once

#include "app/game.h"
#include "ui/ui.h"

// "1000 nanoseconds", "1.00 microseconds", ..., "2.50 hours"; with `exact`
// (the mouse is over the value) the count of nanoseconds follows in
// parentheses, except in the nanosecond form. In the UI frame arena.
S8 duration_text(I64 nanoseconds, bool exact);

// The arguments that are not empty, joined by single spaces, no quoting.
S8 details_join_args(Arena *arena, const S8 *argv, U32 argc);

// The width of the panel after a splitter: while the splitter is dragged,
// from the pointer to the row's right edge (at most the row's width less 50);
// never below 50.
I32 details_splitter_width(I32 stored, bool dragging, F32 row_right, F32 row_width, F32 mouse_x);

// Builds the whole strip under the current parent; once per frame.
void details_panel_build(GameState *state);

// ---- Files panel ------------------------------------------------------------------------------

// The directory part shortened in the middle with "…" until it fits `room`
// pixels, cutting no UTF-8 character; empty when not even "…" fits.
S8 files_shorten_middle(S8 dir, F32 room);

// One section of the files panel at the running height *y, which it
// advances by the header and every row (only rows in view are built).
void file_list_section(GameState *state, S8 label, F32 *y, FileRef *first, F32 panel_width);
