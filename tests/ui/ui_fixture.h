// Drives the toolkit without a window: a context with a deterministic text
// measurer, whole frames, and input queued between frames as a window would.
#pragma once

#include "ui/ui.h"

// Every byte is 10 pixels wide and every line 20 high; wrapping breaks
// after as many whole bytes as fit (at least one per line).
inline UI_Vec2 ui_test_measure(S8 text, U8 wrap, F32 wrap_width)
{
    F32 width = 10.0f * (F32)text.count;
    if (!wrap || width <= wrap_width) {
        return ui_vec2(width, text.count > 0 ? 20.0f : 0.0f);
    }
    I64 per_line = (I64)(wrap_width / 10.0f);
    if (per_line < 1) {
        per_line = 1;
    }
    I64 lines = (text.count + per_line - 1) / per_line;
    return ui_vec2(10.0f * (F32)per_line, 20.0f * (F32)lines);
}

struct UiHarness {
    UI_State ui;

    UiHarness()
    {
        ui_state_init(&ui);
        ui_select_state(&ui);
        ui.measure_text = ui_test_measure;
    }
    ~UiHarness() { ui_state_release(&ui); }
    UiHarness(const UiHarness &) = delete;
    UiHarness &operator=(const UiHarness &) = delete;

    // One whole frame: input, building, layout, and the switch of frame arenas.
    template <typename Build>
    void frame(Build &&build)
    {
        ui_begin_frame();
        build();
        ui_end_frame();
        ui_advance_frame();
    }

    // The button as the queued events leave it (the context learns it only
    // at the next frame begin).
    U8 held = 0;
    void move(F32 x, F32 y) { ui_push_event(x, y, held); }
    void press(F32 x, F32 y)
    {
        held = 1;
        ui_push_event(x, y, 1);
    }
    void release(F32 x, F32 y)
    {
        held = 0;
        ui_push_event(x, y, 0);
    }
};

// Spec builders for the common shapes.
inline UI_BoxSpec ui_spec_fixed(F32 w, F32 h, UI_Key key = UI_Key{0, 0})
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fixed, w);
    s.size.height = ui_size(UI_SizeKind_Fixed, h);
    s.key = key;
    return s;
}

inline UI_BoxSpec ui_spec_text(S8 text, UI_Key key = UI_Key{0, 0})
{
    UI_BoxSpec s = {};
    s.text = text;
    s.key = key;
    return s;
}

// A root of the given size at the window's origin.
inline UI_Box *ui_test_root(F32 w, F32 h, U8 layout_axis = 1)
{
    UI_BoxSpec s = ui_spec_fixed(w, h);
    s.fixed_x = UI_Fixed{1, 0};
    s.fixed_y = UI_Fixed{1, 0};
    s.layout_axis = layout_axis;
    UI_Box *root = ui_box_make(&s);
    ui_push_parent(root);
    return root;
}

// Arena regions in use, for checking that steady frames allocate nothing.
inline I64 ui_arena_region_count(const Arena *a)
{
    I64 n = 0;
    for (ArenaRegion *r = a->first; r; r = r->next) {
        n += 1;
    }
    return n;
}

inline I64 ui_state_region_count(const UI_State *ui)
{
    return ui_arena_region_count(&ui->arena) + ui_arena_region_count(&ui->frame_arenas[0]) +
           ui_arena_region_count(&ui->frame_arenas[1]);
}
