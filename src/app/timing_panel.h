// The compiler timing panel: for a selected rustc process, where the
// compilation spent its time, as the background loader analysed it.
#pragma once

#include "app/game.h"
#include "ui/ui.h"

enum TimingPanelCase : U8 {
    TimingPanelCase_Hidden = 0,
    TimingPanelCase_NoProfile = 1, // recorded without the compiler wrappers
    TimingPanelCase_Loading = 2,
    TimingPanelCase_Result = 3,
};

struct TimingPanelView {
    U8 kind; // TimingPanelCase
    RustcTiming *result; // for TimingPanelCase_Result; never changed while published
};

// What the panel shows this frame, read under the loader's lock.
TimingPanelView timing_panel_view(GameState *state);

// One table cell of the given width, its text wrapping inside it.
void timing_cell(UI_Size width, U8 align, S8 text);

// The panel's scroll view with one of its three contents.
void timing_panel_build(GameState *state, TimingPanelView view);
