// The timeline's boxes: ruler, track area with its canvas of bars, labels
// and grey clusters, scroll bars, range selection and the hover line.
#include "app/timeline.h"

#include <float.h>
#include <math.h>

#include "app/main_window.h"
#include "model/build_usage.h"
#include "model/process_name.h"
#include "ui/ui_elements.h"

static F64 tl_min(F64 a, F64 b)
{
    return a < b ? a : b;
}

static F64 tl_max(F64 a, F64 b)
{
    return a > b ? a : b;
}

// A floating, fixed-size, unkeyed box under the current parent.
static UI_Box *tl_floating_box(F64 x, F64 y, F64 w, F64 h, UI_Color background, F32 radius)
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fixed, (F32)w);
    s.size.height = ui_size(UI_SizeKind_Fixed, (F32)h);
    s.fixed_x = UI_Fixed{1, (F32)x};
    s.fixed_y = UI_Fixed{1, (F32)y};
    s.background = background;
    s.corner_radius = radius;
    return ui_box_make(&s);
}

static bool tl_box_within(UI_Box *box, const UI_Box *ancestor)
{
    for (; !ui_box_is_nil(box); box = box->parent) {
        if (box == ancestor) {
            return true;
        }
    }
    return false;
}

// ---- Bars -----------------------------------------------------------------------------------

static F64 tl_cluster_right(const UI_Box *box)
{
    Assert(box->flags & UI_BoxFlag_FloatingX);
    Assert(box->size.width.kind == UI_SizeKind_Fixed);
    return box->position.x + box->size.width.value;
}

// ---- Cluster labels -------------------------------------------------------------------------

// What the processes of the open cluster of one row have in common, so the
// grey says what it stands for: counted on the process's own row only (the
// rows below are its descendants').
struct TlClusterNote {
    UI_Box *box; // the cluster, or null
    U64 count;
    Process *parent; // shared by all of them while `same_parent`
    S8 label;        // interned, shared by all of them while `same_label`
    bool same_parent;
    bool same_label;
};

// The notes of the frame timeline_build places (one per track); other
// callers of timeline_tracks get no labels.
static struct {
    const TimelineFrame *frame;
    Capture *capture;
    TlClusterNote *notes;
} g_tl_clusters;

static void tl_cluster_note(TimelineFrame *f, I64 t, Process *p)
{
    if (g_tl_clusters.frame != f) {
        return;
    }
    Capture *c = g_tl_clusters.capture;
    TlClusterNote *n = &g_tl_clusters.notes[t];
    if (n->count == 0) {
        n->parent = p->parent;
        n->label = process_exec_label(c, p->last_exec);
        n->same_parent = true;
        n->same_label = true;
    }
    n->same_parent = n->same_parent && n->parent == p->parent;
    // Labels are interned: one text, one address. Once two differ, no more
    // are asked for.
    n->same_label = n->same_label && process_exec_label(c, p->last_exec).ptr == n->label.ptr;
    n->count += 1;
}

// Puts the longest of "name: 1,234 processes", "name: 1,234" and "1,234"
// that fits on the cluster, where the name is the label all its processes
// share, else their parent's; then forgets the note.
static void tl_cluster_label(Capture *c, TlClusterNote *n)
{
    UI_Box *box = n->box;
    U64 count = n->count;
    S8 name = n->same_label ? n->label : n->same_parent && n->parent ? process_exec_label(c, n->parent->last_exec)
                                                                     : S8{};
    *n = TlClusterNote{};
    UI_State *ui = ui_get_state();
    F32 padding = 3;
    if (!box || count < 2 || !ui->measure_text || box->size.width.value - 2 * padding < 10) {
        return;
    }
    S8 choices[] = {
        name.count > 0 ? ui_format("%v: %'llu processes", name, (unsigned long long)count) : S8{},
        name.count > 0 ? ui_format("%v: %'llu", name, (unsigned long long)count)
                       : ui_format("%'llu processes", (unsigned long long)count),
        ui_format("%'llu", (unsigned long long)count),
    };
    for (S8 text : choices) {
        if (text.count > 0 && ui->measure_text(text, 0, 0).x <= box->size.width.value - 2 * padding) {
            box->text = text;
            box->text_color = ui_grey(0.35f);
            box->text_align = UI_TextAlign_Center;
            box->padding = padding;
            return;
        }
    }
}

// ---- Short processes ------------------------------------------------------------------------

// Marks a process too short to draw in grey clusters on the rows of its band;
// clusters on a row within 3 pixels of each other merge. `under` is the box
// new clusters go after, so they lie beneath the bars of this sibling list.
static void tl_short_process(TimelineFrame *f, Process *p, I64 first, I64 last, F64 left0,
                             F64 right, F64 x_min, F64 x_max, bool shift_allowed, UI_Box *under)
{
    for (I64 t = first; t <= last; t += 1) {
        Track *track = &f->tracks[t];
        F64 d = track->cluster ? x_min : tl_max(x_min, track->right);
        F64 a = tl_max(left0, d);
        F64 b = tl_max(right, a + 10);
        bool shift = x_max < b && shift_allowed;
        if (shift) {
            a -= b - x_max;
            a = tl_max(d, a);
        }
        F64 a2 = tl_min(x_max, a);
        F64 b2 = shift ? x_max : b;
        if (!(a2 < b2)) {
            continue;
        }
        UI_Box *cluster = track->cluster;
        if (!cluster || a2 - tl_cluster_right(cluster) > 3) {
            struct {
                const Process *p;
                I64 t;
            } id = {p, t};
            UI_BoxSpec s = {};
            s.key = UI_KEY(s8_hash(S8{(const U8 *)&id, (I64)sizeof(id)}));
            s.size.width = ui_size(UI_SizeKind_Fixed, 2);
            s.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_BAR_HEIGHT);
            s.fixed_x = UI_Fixed{1, (F32)a2};
            s.fixed_y = UI_Fixed{1, (F32)(t * TIMELINE_ROW_HEIGHT + TIMELINE_ROW_TOP)};
            s.background = ui_rgba(0.9f, 0.9f, 0.9f, 1);
            s.corner_radius = 2;
            cluster = ui_box_make(&s);
            ui_box_insert(cluster, f->canvas, under);
            if (ui_signal(cluster) & UI_Signal_Clicked) {
                g_window_requests.short_process_clicked = 1;
            }
            track->cluster = cluster;
            if (g_tl_clusters.frame == f) {
                // The row's previous cluster takes no more processes.
                tl_cluster_label(g_tl_clusters.capture, &g_tl_clusters.notes[t]);
                g_tl_clusters.notes[t].box = cluster;
            }
        }
        if (t == first) {
            tl_cluster_note(f, t, p);
        }
        cluster->size.width.value = (F32)tl_max(cluster->size.width.value, b2 - cluster->position.x);
        track->right = tl_max(track->right, tl_cluster_right(cluster) + 2);
    }
}

// The bar, its child panel, exec labels and dots, and the failure mark.
static void tl_bar(GameState *state, TimelineFrame *f, Process *p, F64 left, F64 right, F64 top,
                   F64 band)
{
    Capture *c = &state->capture;
    F64 bx = tl_max(-100, left);
    F64 bw = tl_min(f->width + 100, right) - bx;
    UI_Color color = timeline_bar_color(c, p, state->selected_process);
    // The highlighted critical path: its steps outlined, the rest faded.
    bool on_path = false;
    if (state->build_view.show_path && state->build_view.path.count > 0) {
        on_path = build_view_on_path(&state->build_view, p);
        if (!on_path && p != state->selected_process) {
            color = ui_rgba(0.35f * color.r + 0.65f, 0.35f * color.g + 0.65f, 0.35f * color.b + 0.65f, 1);
        }
    }

    UI_BoxSpec s = {};
    s.key = UI_KEY(ui_key_id_from_pointer(p));
    s.size.width = ui_size(UI_SizeKind_Fixed, (F32)bw);
    s.size.height = ui_size(UI_SizeKind_Fixed, (F32)band);
    s.fixed_x = UI_Fixed{1, (F32)bx};
    s.fixed_y = UI_Fixed{1, (F32)top};
    s.padding = 2;
    s.corner_radius = 3;
    s.layout_axis = 1;
    s.background = color;
    if (on_path) {
        s.border_color = ui_rgba(0.05f, 0.05f, 0.05f, 1);
        s.border_thickness = 2;
    }
    UI_Box *bar = ui_box_make(&s);
    U32 signal = ui_signal(bar);
    if (signal & UI_Signal_Hovering) {
        g_hovered_process = p;
    }
    if (signal & UI_Signal_Clicked) {
        g_clicked_process = p == state->selected_process ? nullptr : p;
    }

    if (p->first_child) {
        bool collapsed = (p->flags & ProcessFlag_Collapsed) != 0;
        UI_BoxSpec panel = {};
        panel.size.width = ui_size(UI_SizeKind_Fill);
        panel.size.height = ui_size(UI_SizeKind_Fixed, collapsed ? 2.0f : (F32)(band - 25));
        panel.fixed_y = UI_Fixed{1, collapsed ? 20.0f : 23.0f};
        panel.background = collapsed ? ui_grey(0.5f) : ui_grey(0.99f);
        panel.corner_radius = 2.5f;
        ui_push_parent(bar);
        ui_box_make(&panel);
        ui_pop_parent();
    }

    I64 origin = f->origin;
    I64 end = process_effective_end(p, c);
    UI_Color dark = ui_rgba(color.r / 2, color.g / 2, color.b / 2, 1);
    for (ProcessExec *e = &p->first_exec; e; e = e->next) {
        I64 exec_end = e->next ? e->next->time : end;
        F64 label_left = tl_max(0, tl_max(left, timeline_x_from_time(state, origin, e->time)));
        F64 label_right = tl_min(f->canvas_width,
                                 tl_min(right, timeline_x_from_time(state, origin, exec_end)));
        F64 w = label_right - label_left - (e == p->last_exec ? 1 : 0);
        if (w >= 10) {
            UI_BoxSpec l = {};
            l.size.width = ui_size(UI_SizeKind_Fixed, (F32)w);
            l.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_BAR_HEIGHT);
            l.fixed_x = UI_Fixed{1, (F32)label_left};
            l.fixed_y = UI_Fixed{1, (F32)(top + 2)};
            l.padding = 3;
            l.text_align = UI_TextAlign_Center;
            l.text = timeline_fitting_label(process_exec_label(c, e), w - 2 * l.padding);
            l.text_color = timeline_label_color(color, w);
            ui_box_make(&l);
        }
        if (e->next) {
            F64 next_x = timeline_x_from_time(state, origin, e->next->time);
            F64 x = tl_min(bx + bw - 4, tl_max(bx, next_x - 2));
            tl_floating_box(x, top + 10, 4, 4, dark, 2);
        }
    }

    if (timeline_process_failed(p)) {
        tl_floating_box(bx + 1, top + 1, bw - 2, 2, ui_rgba(1, 0, 0, 1), 2);
    }
}

// Places one child of a sibling list (and its children); false once the
// child starts beyond the window, as every later sibling does.
static bool tl_place(GameState *state, TimelineFrame *f, const SettledChild *item,
                     I64 base_track, F64 x_min, F64 x_max, I64 parent_end, UI_Box *under)
{
    Process *p = item->process;
    F64 left0 = timeline_x_from_time(state, f->origin, item->start);
    if (left0 > f->width) {
        return false;
    }
    I64 n = item->subtree_rows;
    if (n == 0) {
        return true; // hidden by the layout
    }
    I64 first_track = base_track + item->row;
    F64 top = (F64)(first_track * TIMELINE_ROW_HEIGHT + TIMELINE_ROW_TOP);
    F64 band = n == 1 ? TIMELINE_BAR_HEIGHT : (F64)(n * TIMELINE_ROW_HEIGHT - 21);
    if (top - f->scroll_y > f->height || f->scroll_y > top + band) {
        return true;
    }
    Assert(first_track < f->tracks_count);
    I64 last_track = first_track + n - 1;
    Assert(last_track < f->tracks_count);

    F64 taken = x_min;
    for (I64 t = first_track; t <= last_track; t += 1) {
        taken = tl_max(taken, f->tracks[t].right);
    }
    F64 left = tl_max(taken, left0);
    F64 right = timeline_x_from_time(state, f->origin, item->end);
    bool within_parent = parent_end >= item->end;
    if (x_max < right && within_parent) {
        right = x_max; // a child that ends within its parent stays inside its bar
    }
    bool outlived = (item->flags & ProcessFlag_Outlived) != 0;
    if (!outlived && !(right > -31)) {
        return true;
    }

    // The rows of the band that hold bars: the last one is the spacer.
    I64 band_last = n == 1 ? first_track : first_track + n - 2;
    if (right > -31 && x_max - x_min + 6 > 10 && left + 10 >= right) {
        tl_short_process(f, p, first_track, band_last, left0, right, x_min, x_max, within_parent,
                         under);
    }

    bool drawn = right > 0 && left + 10 < right;
    if (drawn) {
        tl_bar(state, f, p, left, right, top, band);
    }

    bool expanded = !(item->flags & ProcessFlag_Collapsed);
    if (expanded && item->has_children && (drawn || outlived)) {
        if (drawn) {
            for (I64 t = first_track; t <= band_last; t += 1) {
                f->tracks[t].right = tl_max(f->tracks[t].right, tl_min(right - 2, left + 4));
                f->tracks[t].cluster = nullptr;
            }
        }
        timeline_tracks(state, f, p, first_track + 1, left + 3, right - 3);
    }
    for (I64 t = first_track; t <= band_last; t += 1) {
        f->tracks[t].right = tl_max(f->tracks[t].right, right + 2);
        if (drawn) {
            f->tracks[t].cluster = nullptr;
        }
    }
    return true;
}

// A child not in a settled run, as tl_place takes it.
static SettledChild tl_item(const Capture *c, Process *p)
{
    SettledChild item = {};
    item.process = p;
    item.start = process_start_time(p);
    item.end = process_effective_end(p, c);
    item.row = p->row;
    item.subtree_rows = p->subtree_rows;
    item.flags = p->flags;
    item.has_children = p->first_child != nullptr;
    return item;
}

void timeline_tracks(GameState *state, TimelineFrame *f, Process *parent, I64 base_track,
                     F64 x_min, F64 x_max)
{
    Capture *c = &state->capture;
    UI_Box *under = f->canvas->last;
    I64 parent_end = parent ? process_effective_end(parent, c) : TIME_MAX;
    // Long sibling lists are mostly finished children whose layout is final:
    // their packed copy reads sequentially, where following the list would
    // miss the cache on nearly every child.
    SettledRun run = capture_settled_run(c, parent);
    for (U32 i = 0; i < run.count; i += 1) {
        if (!tl_place(state, f, sa_at<SettledChild>(run.children, i), base_track, x_min, x_max,
                      parent_end, under)) {
            return;
        }
    }
    for (Process *p = run.next; p; p = p->next_sibling) {
        __builtin_prefetch(p->next_sibling);
        SettledChild item = tl_item(c, p);
        if (!tl_place(state, f, &item, base_track, x_min, x_max, parent_end, under)) {
            return;
        }
    }
}

// ---- The whole timeline ---------------------------------------------------------------------

// Wheel zoom and drag pan over the canvas, then the scroll clamps.
static void tl_canvas_input(GameState *state, UI_Box *canvas, F64 window_width)
{
    UI_State *ui = ui_get_state();
    if ((ui_signal(canvas) & UI_Signal_Hovering) && ui->scroll_mode == 0) {
        F64 factor = 1 - (F64)ui->scroll.y / 100;
        if (factor > 0 && factor != 1) {
            timeline_zoom(state, factor, ui->mouse.x);
            state->view_moved = 1;
        }
        ui->scroll = ui_vec2(0, 0);
    }
    UI_Box *active = ui_box_from_key(ui->active_key);
    if (ui->active_key != 0 && tl_box_within(active, canvas) &&
        !(active->flags & UI_BoxFlag_NoScroll)) {
        state->scroll_x -= ui->drag_delta.x;
        if (ui->drag_delta.x != 0) {
            state->view_moved = 1;
        }
        canvas->view_offset.y -= ui->drag_delta.y;
        ui->drag_delta = ui_vec2(0, 0);
    }
    F32 limit = canvas->content_size.y - canvas->final_size.y;
    canvas->view_offset.y = fminf(fmaxf(canvas->view_offset.y, 0), fmaxf(0, limit));
    timeline_clamp_scroll(state, window_width);
}

static void tl_scrollbars(GameState *state, UI_Box *canvas, I64 origin)
{
    // Measured from where the shown range starts: the build's start when it
    // is shown alone, the recording's otherwise.
    I64 start = timeline_shown_start(state);
    I64 end = timeline_shown_end(state);
    F64 start_x = timeline_unscrolled_x(state, origin, start);
    F64 scroll = state->scroll_x - start_x;
    F64 shown = start < end ? timeline_unscrolled_x(state, start, end) : 0;
    F64 m = tl_min(0, scroll);
    F64 value = scroll - m;
    F64 length = tl_max(shown, canvas->final_size.x + scroll) - m;
    if (ui_scrollbar(canvas, 0, &value, (F32)length)) {
        state->scroll_x = start_x + m + value;
        state->view_moved = 1;
    }
    F64 offset = canvas->view_offset.y;
    ui_scrollbar(canvas, 1, &offset, canvas->content_size.y);
    canvas->view_offset.y = (F32)offset;
}

static void tl_ruler_ticks(GameState *state, UI_Box *ruler, I64 origin)
{
    RulerTicks r = timeline_ruler_ticks(state, origin, ruler->final_size.x);
    Arena *arena = ui_frame_arena();
    ui_push_parent(ruler);
    for (I64 k = r.first_k;; k += 1) {
        I64 s;
        if (__builtin_mul_overflow(k, r.step, &s)) {
            break; // past any time a recording can hold
        }
        if (!(i64_sub_saturated(i64_add_saturated(origin, s), r.step) < r.end_t)) {
            break;
        }
        F64 x = round((F64)s * state->px_per_ns - state->scroll_x);
        UI_BoxSpec label = {};
        label.fixed_x = UI_Fixed{1, (F32)x};
        label.fixed_y = UI_Fixed{1, 0};
        label.padding = 5;
        label.text = format_duration(arena, s, r.units, false);
        label.text_color = ui_rgba(0, 0, 0, 1);
        ui_box_make(&label);
        tl_floating_box(x, TIMELINE_RULER_HEIGHT - 11, 1, 11, ui_rgba(0.2f, 0.2f, 0.2f, 1), 0);
    }
    ui_pop_parent();
}

// The time range picked on the ruler and the line under the mouse, drawn
// over the tracks.
static void tl_range_and_hover(GameState *state, UI_Box *content, UI_Box *ruler, I64 origin)
{
    UI_State *ui = ui_get_state();
    bool dragged = ui_distance_squared(ui->mouse, ui->press_position) > 9;
    F64 content_height = content->final_size.y;
    if (ui->active_key != 0 && ui->active_key == ruler->key && dragged) {
        I64 a = timeline_time_from_x(state, origin, ui->press_position.x);
        I64 b = timeline_time_from_x(state, origin, ui->mouse.x);
        state->range_start = a < b ? a : b;
        state->range_end = a < b ? b : a;
    }
    if (state->range_start < state->range_end) {
        UI_BoxSpec shade = {};
        shade.flags = UI_BoxFlag_NoExtent;
        shade.fixed_x = UI_Fixed{1, 0};
        shade.fixed_y = UI_Fixed{1, 0};
        UI_Box *band = ui_box_make(&shade);
        UI_BoxSpec handle_spec = shade;
        handle_spec.key = UI_KEY(0);
        UI_Box *handle = ui_box_make(&handle_spec);
        U32 signal = ui_signal(handle);
        if ((signal & UI_Signal_Pressed) && dragged) {
            I64 a = timeline_time_from_x(state, origin, ui->press_position.x);
            I64 b = timeline_time_from_x(state, origin, ui->mouse.x);
            state->range_start = a < b ? a : b;
            state->range_end = a < b ? b : a;
        }
        if (signal & UI_Signal_Clicked) {
            state->range_end = state->range_start;
        } else {
            F64 rx = timeline_x_from_time(state, origin, state->range_start);
            F64 rw = timeline_x_from_time(state, origin, state->range_end) - rx;
            if (rw > 0) {
                band->position.x = (F32)rx;
                band->size.width = ui_size(UI_SizeKind_Fixed, (F32)rw);
                band->size.height = ui_size(UI_SizeKind_Fixed, (F32)content_height);
                band->background = ui_rgba(0.267f, 0.490f, 0.910f, 0.216f);
                handle->position.x = (F32)rx;
                handle->size.width = ui_size(UI_SizeKind_Fixed, (F32)rw);
                handle->size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_RULER_HEIGHT);
                handle->background = ui_rgba(0.843f, 0.890f, 0.980f, 1);
                UI_BoxSpec label = {};
                label.flags = UI_BoxFlag_NoExtent;
                label.size.width = ui_size(UI_SizeKind_Fixed, (F32)rw);
                label.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_RULER_HEIGHT);
                label.fixed_x = UI_Fixed{1, (F32)rx};
                label.fixed_y = UI_Fixed{1, 3};
                label.text_align = UI_TextAlign_Center;
                label.text_color = ui_rgba(0, 0, 0, 1);
                label.text = format_duration(ui_frame_arena(), i64_sub_saturated(state->range_end, state->range_start),
                                             5, false);
                ui_box_make(&label);
            }
        }
    }
    if (ui_signal(ruler) & UI_Signal_Hovering) {
        F64 mx = round(ui->mouse.x);
        tl_floating_box(mx, 0, 1, content_height, ui_rgba(1, 0, 0, 1), 0);
        UI_BoxSpec label = {};
        label.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_RULER_HEIGHT);
        label.fixed_x = UI_Fixed{1, (F32)(mx + 1)};
        label.fixed_y = UI_Fixed{1, 0};
        label.padding = 5;
        label.background = ruler->background;
        label.text_color = ui_rgba(0, 0, 0, 1);
        I64 t = timeline_time_from_x(state, origin, ui->mouse.x);
        label.text = format_duration(ui_frame_arena(), i64_sub_saturated(t, origin), 5, true);
        ui_box_make(&label);
    }
}

// ---- Parallelism strip ----------------------------------------------------------------------

// What a strip under the ruler says at the mouse, written into the ruler
// beside the mouse.
static void tl_ruler_label(UI_Box *ruler, F32 mouse_x, S8 text)
{
    UI_BoxSpec label = {};
    label.fixed_x = UI_Fixed{1, (F32)(mouse_x - ruler->position.x + 6)};
    label.fixed_y = UI_Fixed{1, 0};
    label.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_RULER_HEIGHT);
    label.padding = 5;
    label.background = ruler->background;
    label.text_color = ui_rgba(0, 0, 0, 1);
    label.text = text;
    ui_push_parent(ruler);
    ui_box_make(&label);
    ui_pop_parent();
}

// The thin strip under the ruler; its graph is drawn once it has its width.
static UI_Box *tl_parallel_strip(GameState *, I64)
{
    UI_BoxSpec spec = {};
    spec.key = UI_KEY(0);
    spec.size.width = ui_size(UI_SizeKind_Fill);
    spec.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_PARALLEL_HEIGHT);
    spec.background = ui_rgba(0.985f, 0.985f, 0.985f, 1);
    return ui_box_make(&spec);
}

// How many processes of the build worked, the largest count within each
// few pixels of the visible range, as columns scaled to the busiest moment
// of the build; hovering shows the count at the mouse, in the ruler.
static void tl_parallel_graph(GameState *state, UI_Box *strip, UI_Box *ruler, I64 origin)
{
    BuildView *v = &state->build_view;
    if (v->generation != state->capture.generation || v->peak == 0) {
        return;
    }
    const F64 column = 2;
    F64 width = strip->final_size.x;
    F64 x0 = strip->position.x;
    ui_push_parent(strip);
    UI_Color ink = ui_rgba(0.45f, 0.60f, 0.88f, 1);
    F64 run_x = 0;
    U32 run_count = 0;
    auto flush = [&](F64 to) {
        if (run_count > 0 && to > run_x) {
            F64 h = (F64)(TIMELINE_PARALLEL_HEIGHT - 2) * run_count / v->peak;
            h = h < 1 ? 1 : h;
            tl_floating_box(run_x, TIMELINE_PARALLEL_HEIGHT - 1 - h, to - run_x, h, ink, 0);
        }
    };
    for (F64 x = 0; x < width; x += column) {
        I64 t0 = timeline_time_from_x(state, origin, x0 + x);
        I64 t1 = timeline_time_from_x(state, origin, x0 + x + column);
        U32 count = parallel_profile_max(v->working, t0, t1);
        if (count != run_count) {
            flush(x);
            run_x = x;
            run_count = count;
        }
    }
    flush(width);
    ui_pop_parent();
    UI_State *ui = ui_get_state();
    if (ui_signal(strip) & UI_Signal_Hovering) {
        // The count at the mouse, in the ruler above the strip.
        I64 t = timeline_time_from_x(state, origin, ui->mouse.x);
        tl_ruler_label(ruler, ui->mouse.x, ui_format("%u working", parallel_profile_at(v->working, t)));
    }
}

// ---- Machine load strip ---------------------------------------------------------------------

// The machine's strip under the parallelism strip, when the recording has
// samples of its load; null without.
static UI_Box *tl_load_strip(GameState *state)
{
    if (capture_load_count(&state->capture) == 0) {
        return nullptr;
    }
    UI_BoxSpec spec = {};
    spec.key = UI_KEY(0);
    spec.size.width = ui_size(UI_SizeKind_Fill);
    spec.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_LOAD_HEIGHT);
    spec.background = ui_rgba(0.97f, 0.97f, 0.97f, 1);
    return ui_box_make(&spec);
}

// The pixel heights of one column: the busiest CPU (as a share of the
// cores) and memory (as a share of all) of the samples whose intervals
// reach into t0..t1; -1 where no sample covers it.
struct LoadColumn {
    I32 cpu;
    I32 memory;
};

static LoadColumn tl_load_column(const Capture *c, I64 t0, I64 t1, F64 room)
{
    F64 cpu = -1;
    F64 memory = -1;
    I64 n = capture_load_count(c);
    for (I64 i = usage_load_index(c, t0); i < n; i += 1) {
        const LoadSample *s = capture_load_at(c, i);
        if (i == 0 && s->time > t1) {
            break; // before the first sample nothing is known
        }
        F64 busy = s->cpu_count ? (F64)s->cpu_milli / (1000.0 * s->cpu_count) : 0;
        F64 used = s->memory_total ? (F64)s->memory_used / (F64)s->memory_total : 0;
        cpu = busy > cpu ? busy : cpu;
        memory = used > memory ? used : memory;
        if (s->time >= t1) {
            break;
        }
    }
    auto pixels = [room](F64 share) {
        if (share < 0) {
            return -1;
        }
        F64 h = round(room * (share < 1 ? share : 1));
        return (I32)(share > 0 && h < 1 ? 1 : h);
    };
    return LoadColumn{pixels(cpu), pixels(memory)};
}

// The machine's CPU use as columns and its memory as a line over the
// visible range; hovering shows the sample's figures at the mouse, in the
// ruler.
static void tl_load_graph(GameState *state, UI_Box *strip, UI_Box *ruler, I64 origin)
{
    const Capture *c = &state->capture;
    const F64 column = 2;
    const F64 room = TIMELINE_LOAD_HEIGHT - 2;
    F64 width = strip->final_size.x;
    F64 x0 = strip->position.x;
    I64 columns = width > 0 ? (I64)ceil(width / column) : 0;
    LoadColumn *heights = arena_push_array<LoadColumn>(ui_frame_arena(), columns + 1);
    for (I64 i = 0; i < columns; i += 1) {
        I64 t0 = timeline_time_from_x(state, origin, x0 + (F64)i * column);
        I64 t1 = timeline_time_from_x(state, origin, x0 + (F64)(i + 1) * column);
        heights[i] = tl_load_column(c, t0, t1, room);
    }
    ui_push_parent(strip);
    // Runs of equal height are one box: the CPU's first, the memory line over them.
    UI_Color cpu_ink = ui_rgba(0.95f, 0.60f, 0.25f, 1);
    UI_Color memory_ink = ui_rgba(0.25f, 0.55f, 0.30f, 1);
    for (int pass = 0; pass < 2; pass += 1) {
        I64 run = 0;
        for (I64 i = 1; i <= columns; i += 1) {
            I32 h = pass == 0 ? heights[run].cpu : heights[run].memory;
            if (i < columns && (pass == 0 ? heights[i].cpu : heights[i].memory) == h) {
                continue;
            }
            F64 x = (F64)run * column;
            F64 w = ((F64)i * column < width ? (F64)i * column : width) - x;
            if (pass == 0 && h > 0) {
                tl_floating_box(x, TIMELINE_LOAD_HEIGHT - 1 - h, w, h, cpu_ink, 0);
            } else if (pass == 1 && h >= 0) {
                tl_floating_box(x, TIMELINE_LOAD_HEIGHT - 2 - h, w, 1, memory_ink, 0);
            }
            run = i;
        }
    }
    ui_pop_parent();
    UI_State *ui = ui_get_state();
    if (ui_signal(strip) & UI_Signal_Hovering) {
        I64 t = timeline_time_from_x(state, origin, ui->mouse.x);
        const LoadSample *s = usage_load_at(c, t);
        Arena *arena = ui_frame_arena();
        tl_ruler_label(ruler, ui->mouse.x,
                       s ? ui_format("CPU %.0f%% of %u cores, memory %v of %v", s->cpu_milli / 10.0, s->cpu_count,
                                     usage_memory_text(arena, s->memory_used), usage_memory_text(arena, s->memory_total))
                         : s8("No sample of the machine here"));
    }
}

void timeline_build(GameState *state, UI_Vec2 window_size)
{
    Capture *c = &state->capture;
    I64 origin = capture_origin(c);
    UI_Box *content = ui_top_parent();

    UI_BoxSpec ruler_spec = {};
    ruler_spec.key = UI_KEY(0);
    ruler_spec.size.width = ui_size(UI_SizeKind_Fill);
    ruler_spec.size.height = ui_size(UI_SizeKind_Fixed, TIMELINE_RULER_HEIGHT);
    ruler_spec.background = ui_rgba(1, 1, 1, 1);
    UI_Box *ruler = ui_box_make(&ruler_spec);
    UI_Box *strip = tl_parallel_strip(state, origin);
    UI_Box *load_strip = tl_load_strip(state);
    ui_divider();

    UI_BoxSpec area_spec = {};
    area_spec.key = UI_KEY(0);
    area_spec.size.width = ui_size(UI_SizeKind_Fill);
    area_spec.size.height = ui_size(UI_SizeKind_Fill);
    area_spec.flags = UI_BoxFlag_Clip;
    UI_Box *area = ui_box_make(&area_spec);
    ui_push_parent(area);

    UI_BoxSpec canvas_spec = {};
    canvas_spec.key = UI_KEY(0);
    canvas_spec.size.width = ui_size(UI_SizeKind_Fill);
    canvas_spec.size.height = ui_size(UI_SizeKind_Fill);
    canvas_spec.flags = UI_BoxFlag_AllowOverflowX | UI_BoxFlag_AllowOverflowY;
    canvas_spec.layout_axis = 1;
    UI_Box *canvas = ui_box_make(&canvas_spec);
    Process *only = timeline_only_build(state);
    I64 rows = only ? only->subtree_rows : (I64)c->row_count;
    ui_push_parent(canvas);
    tl_floating_box(0, 0, 0, (F64)rows * TIMELINE_ROW_HEIGHT + 4, ui_rgba(0, 0, 0, 0), 0);
    ui_pop_parent();

    tl_canvas_input(state, canvas, window_size.x);
    tl_scrollbars(state, canvas, origin);

    ArenaTemp scratch = scratch_begin(nullptr, 0);
    TimelineFrame f = {};
    f.canvas = canvas;
    f.origin = origin;
    f.width = window_size.x;
    f.height = window_size.y;
    f.scroll_y = canvas->view_offset.y;
    f.canvas_width = canvas->final_size.x;
    f.tracks_count = (I64)c->row_count + 1;
    f.tracks = arena_push_array<Track>(scratch.arena, f.tracks_count);
    for (I64 t = 0; t < f.tracks_count; t += 1) {
        f.tracks[t] = Track{nullptr, -DBL_MAX};
    }
    g_tl_clusters.frame = &f;
    g_tl_clusters.capture = c;
    g_tl_clusters.notes = arena_push_zeroed<TlClusterNote>(scratch.arena, f.tracks_count);
    ui_push_parent(canvas);
    if (only) {
        // The build alone, its first row on top: the other top-level
        // processes of the machine are not drawn.
        SettledChild item = tl_item(c, only);
        tl_place(state, &f, &item, -(I64)only->row, -DBL_MAX, DBL_MAX, TIME_MAX, f.canvas->last);
    } else {
        timeline_tracks(state, &f, nullptr, 0, -DBL_MAX, DBL_MAX);
    }
    // Clusters are labelled once they take no more processes, and their
    // width is final.
    for (I64 t = 0; t < f.tracks_count; t += 1) {
        tl_cluster_label(c, &g_tl_clusters.notes[t]);
    }
    g_tl_clusters = {};
    ui_pop_parent();
    scratch_end(scratch);
    ui_pop_parent(); // the track area

    tl_ruler_ticks(state, ruler, origin);
    tl_parallel_graph(state, strip, ruler, origin);
    if (load_strip) {
        tl_load_graph(state, load_strip, ruler, origin);
    }
    tl_range_and_hover(state, content, ruler, origin);
}
