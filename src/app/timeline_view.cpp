// The timeline's view arithmetic: mapping times to pixels, zooming, fitting,
// following a recording, clamping the scroll, ruler steps and bar colours.
#include "app/timeline.h"

// Maps nanosecond times to window pixels and back through two numbers in GameState, the scale
// px_per_ns and the offset scroll_x. Zooming and fitting rewrite both, while clamping changes only
// the offset. The zoom target and view_moved record who steers the view: manual zoom clears the
// target and sets the flag, and the fit buttons clear the flag so that following can take over
// again. The ruler steps are derived from the same scale, and the bar helpers choose colours and
// labels from a process's runs and exit state.
static F64 timeline_min(F64 a, F64 b)
{
    return a < b ? a : b;
}

static F64 timeline_max(F64 a, F64 b)
{
    return a > b ? a : b;
}

// ---- Coordinates ----------------------------------------------------------------------------

// Times are subtracted as integers first: nanoseconds since 1970 do not fit
// a double's 53 bits exactly, and deep zooms show single nanoseconds.
F64 timeline_unscrolled_x(const GameState *state, I64 origin, I64 t)
{
    return (F64)i64_sub_saturated(t, origin) * state->px_per_ns;
}

F64 timeline_x_from_time(const GameState *state, I64 origin, I64 t)
{
    return timeline_unscrolled_x(state, origin, t) - state->scroll_x;
}

// Inverse of timeline_x_from_time: the scroll is added back before dividing by the scale. Both
// steps saturate, so an x far outside the recording gives an extreme time instead of overflowing.
I64 timeline_time_from_x(const GameState *state, I64 origin, F64 x)
{
    return i64_add_saturated(origin, i64_from_f64_saturated((x + state->scroll_x) / state->px_per_ns));
}

// ---- Zoom and fit ---------------------------------------------------------------------------

void timeline_zoom(GameState *state, F64 factor, F64 anchor_x)
{
    Assert(factor > 0);
    F64 old_scale = state->px_per_ns;
    F64 new_scale = old_scale * factor;
    // The limit is applied before the scroll is computed, so the ratio below is the one really
    // used and the anchor holds at the limits too.
    new_scale = timeline_max(TIMELINE_PX_PER_NS_MIN, timeline_min(new_scale, TIMELINE_PX_PER_NS_MAX));
    // Example: scale 1, scroll 100, anchor 50 and factor 2 give a scroll of 2 * 150 - 50 = 250.
    // The time under the anchor was (100 + 50) / 1 = 150 and is still (250 + 50) / 2 = 150.
    state->scroll_x = new_scale / old_scale * (state->scroll_x + anchor_x) - anchor_x;
    state->px_per_ns = new_scale;
}

void timeline_zoom_in(GameState *state, F64 width)
{
    // A target left in place would make the next timeline_follow fit it again and undo this zoom.
    state->zoom_target = nullptr;
    timeline_zoom(state, 2, width / 2);
    state->view_moved = 1;
}

void timeline_zoom_out(GameState *state, F64 width)
{
    state->zoom_target = nullptr;
    timeline_zoom(state, 0.5, width / 2);
    state->view_moved = 1;
}

void timeline_fit(GameState *state, I64 t0, I64 t1, F64 width)
{
    if (width > 0 && t0 < t1) {
        // Example: 2 s across 1000 pixels is 1000 / 2e9 = 5e-7 pixels per nanosecond.
        state->px_per_ns = width / (F64)i64_sub_saturated(t1, t0);
    }
    // Must follow the scale change, because scroll_x is measured in pixels at the current scale.
    // It runs for an empty span too, which puts t0 at the left edge without zooming.
    state->scroll_x = timeline_unscrolled_x(state, capture_origin(&state->capture), t0);
}

Process *timeline_only_build(const GameState *state)
{
    const BuildView *v = &state->build_view;
    // The focus pointer is used only when the build view belongs to the capture's present
    // generation; otherwise it could point at a process of another capture.
    if (v->generation != state->capture.generation || !build_view_only_build(v)) {
        return nullptr;
    }
    return v->focus;
}

I64 timeline_shown_start(const GameState *state)
{
    Process *only = timeline_only_build(state);
    return only ? process_start_time(only) : capture_origin(&state->capture);
}

I64 timeline_shown_end(const GameState *state)
{
    Process *only = timeline_only_build(state);
    return only ? process_effective_end(only, &state->capture) : state->capture.latest_end;
}

void timeline_fit_all(GameState *state, F64 width)
{
    const Capture *c = &state->capture;
    Assert(c->first_root != NULL);
    // The bounds start inverted so that the first process sets both. Only top-level processes are
    // visited, or the one build, after which the loop ends.
    I64 t0 = TIME_MAX;
    I64 t1 = TIME_MIN;
    Process *only = timeline_only_build(state);
    for (const Process *p = only ? only : c->first_root; p; p = only ? nullptr : p->next_sibling) {
        I64 start = process_start_time(p);
        I64 end = process_effective_end(p, c);
        t0 = start < t0 ? start : t0;
        t1 = end > t1 ? end : t1;
    }
    // When every visited process starts and ends at one moment, both the scale and the scroll stay
    // as they are.
    if (t0 < t1) {
        timeline_fit(state, t0, t1, width);
    }
}

void timeline_show_all(GameState *state, F64 width)
{
    state->zoom_target = nullptr;
    state->view_moved = 0;
    timeline_fit_all(state, width);
}

void timeline_fit_selected(GameState *state, F64 width)
{
    Process *p = state->selected_process;
    if (!p) {
        return; // the button is disabled without a selection
    }
    // Remembering the process, not its times, lets timeline_follow read its effective end afresh
    // each time and keep it fitted.
    state->zoom_target = p;
    state->view_moved = 0;
    timeline_fit(state, process_start_time(p), process_effective_end(p, &state->capture), width);
}

void timeline_follow(GameState *state, I64 now, F64 width)
{
    // The target takes precedence over the whole recording, and `now` plays no part while one is
    // set.
    Process *target = state->zoom_target;
    if (target) {
        timeline_fit(state, process_start_time(target),
                     process_effective_end(target, &state->capture), width);
        return;
    }
    I64 origin = capture_origin(&state->capture);
    if (width > 0 && origin < now) {
        state->px_per_ns = width / (F64)i64_sub_saturated(now, origin);
        // With the origin at x 0, the scale above puts `now` exactly at the right edge.
        state->scroll_x = 0;
    }
}

void timeline_clamp_scroll(GameState *state, F64 window_width)
{
    const Capture *c = &state->capture;
    I64 origin = capture_origin(c);
    F64 start_x = timeline_unscrolled_x(state, origin, timeline_shown_start(state));
    // Example: a start at x 0 in a 1000 pixel window allows a scroll down to -950, which leaves
    // the start 50 pixels inside the right edge.
    state->scroll_x = timeline_max(state->scroll_x, start_x + 50 - window_width);
    I64 end = timeline_shown_end(state);
    if (origin < end) {
        F64 end_x = timeline_unscrolled_x(state, origin, end);
        // Applied last, so the end's limit wins when a very narrow window cannot satisfy both. An
        // end at x 2000 allows a scroll up to 1950.
        state->scroll_x = timeline_min(state->scroll_x, end_x - 50);
    }
}

// ---- Ruler ----------------------------------------------------------------------------------

RulerTicks timeline_ruler_ticks(const GameState *state, I64 origin, F64 ruler_width)
{
    RulerTicks r = {};
    F64 px = state->px_per_ns;
    r.end_t = i64_add_saturated(origin, i64_from_f64_saturated((ruler_width + state->scroll_x) / px));
    I64 unit = r.end_t < 1000000000ll ? 1 : 1000000000ll;
    F64 pixel_spacing = (F64)unit * px;
    Assert(pixel_spacing > 0);
    I64 step = unit;
    // Doubling stops before the step could overflow (only reachable with a
    // scale far below the zoom limit).
    while (pixel_spacing < 222 && step <= TIME_MAX / 2) {
        step *= 2;
        pixel_spacing *= 2;
    }
    // Only one of the two loops changes the step: doubling ends below 444 pixels. Example: at 1e-7
    // pixels per nanosecond, 1 s is 100 pixels and doubles to 4 s at 400; at 1e-6 it is 1000
    // pixels and halves to 250 ms at 250.
    if (pixel_spacing > 444 && step > 1) {
        for (;;) {
            I64 old_step = step;
            step = old_step / 2;
            // Halving 2 or 3 gives 1, the smallest step. Going on would reach 0, which the
            // division for first_k cannot take.
            if (old_step <= 3) {
                break;
            }
            pixel_spacing /= 2;
            if (pixel_spacing <= 444) {
                break;
            }
        }
    }
    r.step = step;
    // Wider steps get a lower precision number. The comparisons are strict: a 4 s step gets 2,
    // while a step of exactly 2 s falls through to 3.
    if (step > 7200000000000ll) {
        r.units = 0;
    } else if (step > 120000000000ll) {
        r.units = 1;
    } else if (step > 2000000000ll) {
        r.units = 2;
    } else if (step > 2000000ll) {
        r.units = 3;
    } else if (step > 2000) {
        r.units = 4;
    } else {
        r.units = 5;
    }
    // Integer division rounds toward zero, so the extra tick back covers negative scrolls. With
    // 250 ms steps, a left edge at -100 ms divides to 0 and the ruler starts at tick -1; an edge
    // at 1 s gives 4 and starts at tick 3.
    r.first_k = i64_from_f64_saturated(state->scroll_x / px) / step - 1;
    return r;
}

// ---- Bars -----------------------------------------------------------------------------------

U8 timeline_tool_class(const Capture *c, const Process *p)
{
    U8 tool = ToolClass_Other;
    // Starting at the minimum means the first exec is always taken, even if its duration comes out
    // zero or negative.
    I64 longest = TIME_MIN;
    for (const ProcessExec *e = &p->first_exec; e; e = e->next) {
        // A program runs until the next exec replaces it, and the last one until the process's
        // effective end.
        I64 end = e->next ? e->next->time : process_effective_end(p, c);
        I64 duration = i64_sub_saturated(end, e->time);
        if (duration >= longest) {
            longest = duration;
            tool = e->tool;
        }
    }
    return tool;
}

UI_Color timeline_bar_color(const Capture *c, const Process *p, const Process *selected)
{
    // Selection is tested first, so a selected bar loses its tool class colour.
    if (p == selected) {
        return ui_rgba(0.996f, 0.890f, 0.153f, 1);
    }
    switch (timeline_tool_class(c, p)) {
    case ToolClass_Other:
        return ui_rgba(0.485f, 0.876f, 0.464f, 1);
    case ToolClass_Utility:
        return ui_rgba(0.898f, 0.755f, 0.418f, 1);
    case ToolClass_BuildDriver:
        return ui_rgba(0.426f, 0.833f, 0.913f, 1);
    case ToolClass_Interpreter:
        return ui_rgba(0.705f, 0.641f, 0.972f, 1);
    default:
        AssertMessage(false, "Unreachable!");
    }
    return ui_rgba(0, 0, 0, 1);
}

UI_Color timeline_label_color(UI_Color bar, F64 width)
{
    UI_Color dark = ui_rgba(bar.r / 2, bar.g / 2, bar.b / 2, 1);
    if (width >= 20) {
        return dark;
    }
    // At 10 pixels the label has the bar's own colour and cannot be seen. At 15, k is 0.5, so a
    // channel of 0.8 is drawn halfway between 0.8 and 0.4, at 0.6.
    F32 k = (F32)((width - 10) / 10);
    return ui_rgba(k * dark.r + (1 - k) * bar.r, k * dark.g + (1 - k) * bar.g,
                   k * dark.b + (1 - k) * bar.b, 1);
}

bool timeline_process_failed(const Process *p)
{
    // The exit value counts only for a normal exit; a signalled or stopped process has failed
    // whatever the value says.
    return p->exit_kind == ExitKind_Signalled || p->exit_kind == ExitKind_Stopped ||
           (p->exit_kind == ExitKind_Exited && p->exit_value != 0);
}

S8 timeline_fitting_label(S8 label, F64 room)
{
    I64 arrow = s8_find(label, 0, s8(" \xE2\x86\x92 "));
    UI_State *ui = ui_get_state();
    // A label without an arrow, or with nothing before it, has no part to drop. Without a text
    // measurer the fit cannot be judged, so the label stays whole.
    if (arrow <= 0 || arrow >= label.count || !ui->measure_text || ui->measure_text(label, 0, 0).x <= room) {
        return label;
    }
    // The tail starts at the space before the arrow. It is not measured again, so a long output
    // name can still be wider than the room.
    return ui_format("\xE2\x80\xA6%v", S8{label.ptr + arrow, label.count - arrow});
}
