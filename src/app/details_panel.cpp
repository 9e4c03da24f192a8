// The details strip: status lines when no process is shown, else the
// details column (exit, execs, start), the files panel and the compiler
// timing panel, with splitters between them.
#include "app/details_panel.h"

#include "app/main_window.h"
#include "app/timeline.h"
#include "app/timing_panel.h"
#include "model/build_summary.h"
#include "model/build_usage.h"
#include "model/process_name.h"
#include "ui/ui_elements.h"

// ---- Texts ----------------------------------------------------------------------------------

S8 duration_text(I64 n, bool exact)
{
    // A unit is used for values above `above`, which equals its own size in nanoseconds; `divisor`
    // is the same number as a float for the division.
    struct Unit {
        I64 above;
        F64 divisor;
        const char *word;
    };
    // The largest unit must stay first, because the loop takes the first one that the value
    // exceeds. In the opposite order every value above 1000 ns would print as microseconds.
    static const Unit units[] = {
        {3600000000000ll, 3.6e12, "hours"},  {60000000000ll, 6e10, "minutes"},
        {1000000000ll, 1e9, "seconds"},      {1000000ll, 1e6, "milliseconds"},
        {1000ll, 1e3, "microseconds"},
    };
    for (const Unit &u : units) {
        // The comparison is strict, so a value of exactly one unit prints in the next smaller one:
        // 3600000000000 ns gives "60.00 minutes", while 90000000000 ns gives "1.50 minutes". Zero
        // and negative values exceed no entry and end in the nanosecond form below.
        if (n > u.above) {
            F64 value = (F64)n / u.divisor;
            if (exact) {
                return ui_format("%.2f %s (%lld ns)", value, u.word, (long long)n);
            }
            return ui_format("%.2f %s", value, u.word);
        }
    }
    return ui_format("%lld nanoseconds", (long long)n);
}

S8 details_join_args(Arena *arena, const S8 *argv, U32 argc)
{
    // The first pass only measures, so that the text can be pushed in one piece. A separator is
    // counted only once something precedes it: "cc", "", "-c" gives 2, then 2 + 1 + 2 = 5 bytes
    // for "cc -c".
    I64 total = 0;
    for (U32 i = 0; i < argc; i += 1) {
        if (argv[i].count > 0) {
            total += argv[i].count + (total > 0 ? 1 : 0);
        }
    }
    // With no arguments, or only empty ones, nothing is taken from the arena and callers test
    // `count` to leave the row out.
    if (total == 0) {
        return S8{};
    }
    // The extra byte is for the closing zero, which the returned count does not include.
    U8 *bytes = (U8 *)arena_push(arena, total + 1, 1);
    I64 at = 0;
    for (U32 i = 0; i < argc; i += 1) {
        if (argv[i].count <= 0) {
            continue;
        }
        // This is the same condition as `total > 0` in the measuring pass. The two passes must
        // skip and separate alike, or the copy would run past the block.
        if (at > 0) {
            bytes[at++] = ' ';
        }
        memcpy(bytes + at, argv[i].ptr, (size_t)argv[i].count);
        at += argv[i].count;
    }
    bytes[at] = 0;
    return S8{bytes, at};
}

I32 details_splitter_width(I32 stored, bool dragging, F32 row_right, F32 row_width, F32 mouse_x)
{
    I32 w = stored;
    if (dragging) {
        // With the row's right edge at 1000, its width 1000 and the pointer at 700, x is 296,
        // within the limit of 950, and becomes the width. A pointer right of the edge makes x
        // negative, which counts as 0.
        I32 x = (I32)((row_right - mouse_x) - 4);
        I32 limit = (I32)(row_width - 50);
        w = x < 0 ? 0 : (x < limit ? x : limit);
    }
    // The floor comes last and therefore wins over the limit: a row 80 wide has a limit of 30, yet
    // the result is 50. It also lifts a stored width that is too small when nothing is dragged.
    return w < 50 ? 50 : w;
}

// ---- Sections and rows ------------------------------------------------------------------------

static const UI_Color details_black = {0, 0, 0, 1};

// A text that wraps is given its parent's full width to break lines in; one that does not wrap
// keeps the default size of the spec.
static UI_Box *details_text_box(S8 text, U8 wrap)
{
    UI_BoxSpec s = {};
    s.text = text;
    s.text_color = details_black;
    s.padding = 5;
    s.text_wrap = wrap;
    if (wrap) {
        s.size.width = ui_size(UI_SizeKind_Fill);
    }
    return ui_box_make(&s);
}

// Leaves the section's box as the current parent, so the rows built next go into it. The caller
// must match it with one ui_pop_parent.
static void details_section_begin(S8 title, UI_Key key)
{
    UI_BoxSpec s = {};
    s.key = key;
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.background = ui_rgba(1, 1, 1, 1);
    s.text = title;
    s.text_color = details_black;
    s.padding = 5;
    s.corner_radius = 5;
    s.layout_axis = 1;
    ui_push_parent(ui_box_make(&s));
    ui_spacer(5);
}

// A row's label and its value box, left as the current parent. `key` names
// the value box so the mouse over it can be told.
static UI_Box *details_row_begin(S8 label, UI_Key key)
{
    // Two boxes stay pushed when this returns, the row and inside it the value box; the label is
    // made between them and is not pushed.
    UI_BoxSpec row = {};
    row.size.width = ui_size(UI_SizeKind_Fill);
    ui_push_parent(ui_box_make(&row));
    UI_BoxSpec l = {};
    l.size.width = ui_size(UI_SizeKind_Fixed, 140);
    l.text = label;
    l.text_color = ui_grey(0.5f);
    l.padding = 5;
    l.text_align = UI_TextAlign_Right;
    ui_box_make(&l);
    UI_BoxSpec v = {};
    v.key = key;
    v.size.width = ui_size(UI_SizeKind_Fill);
    v.layout_axis = 1;
    UI_Box *value = ui_box_make(&v);
    ui_push_parent(value);
    return value;
}

// Pops the value box and then the row. Each details_row_begin needs exactly one call of this, or
// the boxes that follow land under the wrong parent.
static void details_row_end(void)
{
    ui_pop_parent();
    ui_pop_parent();
}

static void details_text_row(S8 label, UI_Key key, S8 text, U8 wrap)
{
    details_row_begin(label, key);
    details_text_box(text, wrap);
    details_row_end();
}

// The value box is made before its text, since the text depends on whether the mouse is over that
// box: the exact nanosecond count is added only then.
static void details_duration_row(S8 label, UI_Key key, I64 ns)
{
    UI_Box *value = details_row_begin(label, key);
    bool exact = (ui_signal(value) & UI_Signal_Hovering) != 0;
    details_text_box(duration_text(ns, exact), 1);
    details_row_end();
}

static void details_copy_row(S8 label, UI_Key key, S8 text)
{
    details_row_begin(label, key);
    copyable_value(text, UI_KEY(0));
    details_row_end();
}

// `exit_value` means different things by kind: an exit code for ExitKind_Exited, a signal number
// for the signalled and stopped kinds. The empty text at the end is what a row would show if the
// assertion let an unknown kind pass.
static S8 details_exit_status(const Process *p)
{
    switch (p->exit_kind) {
    case ExitKind_None:
        return s8("Has Not Exited");
    case ExitKind_Exited:
        return ui_format("%lli", (long long)p->exit_value);
    case ExitKind_Signalled:
        return ui_format("Terminated with signal: %lli", (long long)p->exit_value);
    case ExitKind_Stopped:
        return ui_format("Stopped with Signal %lli", (long long)p->exit_value);
    default:
        AssertMessage(false, "Unreachable!");
    }
    return S8{};
}

// A process's end_time follows its latest event until it exits, so a child
// that is still running is left out explicitly.
static bool details_outlived_parent(const Process *p)
{
    // The parent must itself have exited or been ended by a signal; one that is running or merely
    // stopped has not been outlived yet. Equal end times do not count either, as the last
    // comparison is strict.
    const Process *parent = p->parent;
    return parent && p->exit_kind != ExitKind_None &&
           (parent->exit_kind == ExitKind_Exited || parent->exit_kind == ExitKind_Signalled) &&
           parent->end_time < p->end_time;
}

// The CPU time a process reported at its exit, and its share of the
// process's lifetime (above 100% for one that ran on several cores).
static S8 details_cpu_text(const Process *p, I64 lifetime)
{
    // For example, 3 s of user and 1 s of system time in a lifetime of 2 s give "4.00 seconds
    // (user 3.00 s, system 1.00 s), 200% of its lifetime".
    U64 cpu = p->cpu_user_ns + p->cpu_system_ns;
    S8 text = ui_format("%.2f seconds (user %.2f s, system %.2f s)", (F64)cpu / 1e9, (F64)p->cpu_user_ns / 1e9,
                        (F64)p->cpu_system_ns / 1e9);
    // A lifetime of zero cannot be divided by, so the share is left out and the times stand alone.
    if (lifetime > 0) {
        text = ui_format("%v, %.0f%% of its lifetime", text, 100.0 * (F64)cpu / (F64)lifetime);
    }
    return text;
}

// Builds the sections from the end of the process back to its start: exit, then on systems other
// than Windows each exec with the newest first, then the fork or process start. ui_scroll_view
// leaves two parents pushed, which the last two pops take off again, so each section in between
// has to be balanced.
static void details_column(GameState *state, Process *p)
{
    Capture *c = &state->capture;
    Arena *arena = ui_frame_arena();
    I64 start = process_start_time(p);
    I64 end = process_effective_end(p, c);

    UI_BoxSpec view = {};
    // The key comes from the process, so the views of two processes are different boxes to the UI
    // even though they take the same place.
    view.key = UI_KEY(ui_key_id_from_pointer(p));
    view.size.width = ui_size(UI_SizeKind_Fill);
    view.size.height = ui_size(UI_SizeKind_Fill);
    view.background = ui_grey(0.94f);
    view.padding = 7;
    view.child_gap = 7;
    view.flags = UI_BoxFlag_AllowOverflowY;
    ui_scroll_view(UI_KEY(0), &view);

    // Which process this is: its label (as the reports name a step) and id.
    UI_BoxSpec title = {};
    title.size.width = ui_size(UI_SizeKind_Fill);
    title.text = ui_format("%v  \xC2\xB7  pid %llu", build_step_label(arena, c, p), (unsigned long long)p->pid);
    title.text_color = details_black;
    title.padding = 5;
    ui_box_make(&title);

    details_section_begin(s8("Exit"), UI_KEY(0));
    details_duration_row(s8("Process Lifetime"), UI_KEY(0), i64_sub_saturated(end, start));
    details_text_row(s8("Exit Status"), UI_KEY(0), details_exit_status(p), 0);
    // Without the flag the usage fields hold no measurement, and rows of zeros would look like
    // one.
    if (p->flags & ProcessFlag_HasUsage) {
        details_text_row(s8("CPU Time"), UI_KEY(0), details_cpu_text(p, i64_sub_saturated(end, start)), 1);
        details_text_row(s8("Peak Memory"), UI_KEY(0), usage_memory_text(arena, p->peak_memory), 0);
    }
    if (details_outlived_parent(p)) {
        details_text_row(s8("Note"), UI_KEY(0), s8("Outlived Parent Process"), 0);
    }
    ui_pop_parent();

    if (c->platform != Platform_Windows) {
        // Walks backwards from the latest exec and stops at `first_exec`, which is embedded in the
        // process and describes the state before any exec; the Fork section below shows that one.
        for (ProcessExec *e = p->last_exec; e && e != &p->first_exec; e = e->prev) {
            // An exec lasts until the next one replaces it, and the last until the process ends.
            // With a start at 0, execs at 10 and 40 and an end at 100, the sections show 60 and
            // then 30, and the time to the first exec is 10.
            I64 t_end = e->next ? e->next->time : end;
            // All these sections share one title, so the exec's address is what tells their boxes
            // apart.
            details_section_begin(s8("Exec"), UI_KEY(ui_key_id_from_pointer(e)));
            details_duration_row(s8("Duration"), UI_KEY(0), i64_sub_saturated(t_end, e->time));
            S8 cwd = capture_string(c, e->working_directory);
            if (cwd.count > 0) {
                details_copy_row(s8("Working Directory"), UI_KEY(0), cwd);
            }
            S8 exe = capture_string(c, e->executable);
            if (exe.count > 0) {
                details_copy_row(s8("Executable"), UI_KEY(0), exe);
            }
            S8 command = details_join_args(arena, e->argv, e->argc);
            if (command.count > 0) {
                details_copy_row(s8("Command"), UI_KEY(0), command);
            }
            ui_pop_parent();
        }
        details_section_begin(s8("Fork"), UI_KEY(0));
        // A process that forked but made no exec has no next entry, and the row is left out.
        if (p->first_exec.next) {
            details_duration_row(s8("Time To First Exec"), UI_KEY(0), i64_sub_saturated(p->first_exec.next->time, start));
        }
        // Before the first exec a forked process still runs its parent's program, hence the label.
        // This row stays even when the name was not captured and then reads "unknown".
        S8 forking = capture_string(c, p->first_exec.executable);
        details_copy_row(s8("Forking Executable"), UI_KEY(0), forking.count > 0 ? forking : s8("unknown"));
    } else {
        // Here `first_exec` describes the program the process was started with, so its executable,
        // directory and command are shown directly and no list of execs is walked.
        details_section_begin(s8("Process Start"), UI_KEY(0));
        S8 exe = capture_string(c, p->first_exec.executable);
        if (exe.count > 0) {
            details_copy_row(s8("Executable"), UI_KEY(0), exe);
        }
        S8 cwd = capture_string(c, p->first_exec.working_directory);
        if (cwd.count > 0) {
            details_copy_row(s8("Working Directory"), UI_KEY(0), cwd);
        }
        S8 command = details_join_args(arena, p->first_exec.argv, p->first_exec.argc);
        if (command.count > 0) {
            // The row is opened by hand instead of through details_copy_row, so that the
            // truncation note can go into the same value box as the command without becoming part
            // of the copied text.
            details_row_begin(s8("Command"), UI_KEY(0));
            copyable_value(command, UI_KEY(0));
            // Windows reports at most 1024 bytes of a command line.
            if (command.count == 1024) {
                details_text_box(s8("(command truncated)"), 1);
            }
            details_row_end();
        }
    }
    // Both branches above leave their last section open so that this row falls into it; the pop
    // after it closes whichever one that was.
    details_copy_row(s8("Process ID"), UI_KEY(0), ui_format("%lli", (long long)p->pid));
    ui_pop_parent();
    ui_spacer(5);

    ui_pop_parent(); // the scroll view's content
    ui_pop_parent(); // the scroll view
}

// ---- Files panel container --------------------------------------------------------------------

static void details_files_panel(GameState *state, Process *p)
{
    UI_BoxSpec view = {};
    view.key = UI_KEY(0);
    view.size.width = ui_size(UI_SizeKind_Fixed, (F32)state->files_panel_width);
    view.size.height = ui_size(UI_SizeKind_Fill);
    view.flags = UI_BoxFlag_AllowOverflowY;
    ui_scroll_view(UI_KEY(0), &view);
    // Both sections share this running height: the first moves it past its header and rows, and
    // the second starts where it stopped.
    F32 y = 0;
    F32 width = (F32)state->files_panel_width;
    file_list_section(state, s8("read"), &y, p->reads, width);
    file_list_section(state, s8("written"), &y, p->writes, width);
    // The rows are placed at fixed heights and those out of view are not built, so an empty box at
    // the final height marks how far the content reaches. Without it the scroll range would depend
    // on which rows happen to be built.
    UI_BoxSpec extent = {};
    extent.fixed_y = UI_Fixed{1, y};
    ui_box_make(&extent);
    ui_pop_parent();
    ui_pop_parent();
}

// A splitter before a panel of width *width, measured from the row's right
// edge while it is dragged.
static void details_splitter(UI_Key key, UI_Box *row, I32 *width)
{
    // Call this before building the panel it belongs to, since the panel reads the width updated
    // here.
    UI_State *ui = ui_get_state();
    UI_Box *splitter = ui_splitter(key);
    // The width is written back
    bool dragging = ui->active_key != 0 && ui->active_key == splitter->key;
    *width = details_splitter_width(*width, dragging, row->position.x + row->final_size.x,
                                    row->final_size.x, ui->mouse.x);
}

// ---- Critical path ------------------------------------------------------------------------------

// The highlighted critical path, one row a step: its share of the build's
// wall time, its time on the path and its label; a click selects the step.
// Where the path waited before a step, a grey line says how long and for
// what; the end says where the whole wall time went.
static void details_path_panel(GameState *state)
{
    BuildView *v = &state->build_view;
    Capture *c = &state->capture;
    Arena *arena = ui_frame_arena();
    UI_BoxSpec view = {};
    view.key = UI_KEY(0);
    view.size.width = ui_size(UI_SizeKind_Fixed, 380);
    view.size.height = ui_size(UI_SizeKind_Fill);
    view.background = ui_grey(0.97f);
    view.padding = 4;
    view.layout_axis = 1;
    view.flags = UI_BoxFlag_AllowOverflowY;
    ui_scroll_view(UI_KEY(0), &view);
    UI_BoxSpec head = {};
    head.size.width = ui_size(UI_SizeKind_Fill);
    head.text = v->path.rule == CriticalRule_Files ? s8("Critical path (through the files each step read)")
                                                   : s8("Critical path (the child each process waited for)");
    head.text_color = ui_grey(0.4f);
    head.padding = 4;
    ui_box_make(&head);
    // Every percentage in this panel is a share of this wall time: a step of 30 s in a build of
    // 120 s shows 25.0%. For a build without duration the share is 0, which avoids the division.
    I64 wall = i64_sub_saturated(v->end, v->start);
    auto share = [wall](I64 t) { return wall > 0 ? 100.0 * (F64)t / (F64)wall : 0.0; };
    auto note = [](S8 text) {
        UI_BoxSpec line = {};
        line.size.width = ui_size(UI_SizeKind_Fill);
        line.text = text;
        line.text_color = ui_grey(0.45f);
        line.padding = 2;
        ui_box_make(&line);
    };
    for (U32 i = 0; i < v->path.count; i += 1) {
        Process *step = v->path.steps[i];
        const CriticalStep *detail = &v->path.detail[i];
        // The two kinds of waiting are independent, so a step can have both, one or neither; both
        // go on one line, and a step that did not wait gets no line.
        if (detail->wait_slot > 0 && detail->wait_idle > 0) {
            note(ui_format("    waited %v for a job slot, %v with nothing else running",
                           duration_text(detail->wait_slot, false), duration_text(detail->wait_idle, false)));
        } else if (detail->wait_slot > 0) {
            note(ui_format("    waited %v for a job slot", duration_text(detail->wait_slot, false)));
        } else if (detail->wait_idle > 0) {
            note(ui_format("    waited %v with nothing else running", duration_text(detail->wait_idle, false)));
        }
        I64 duration = critical_step_time(&v->path, i);
        UI_BoxSpec row = {};
        row.key = UI_KEY(ui_key_id_from_pointer(detail)); // a process can be two steps
        row.size.width = ui_size(UI_SizeKind_Fill);
        row.padding = 3;
        row.corner_radius = 3;
        row.background = step == state->selected_process ? ui_rgba(1, 0.93f, 0.55f, 1) : ui_rgba(1, 1, 1, 0);
        row.text = ui_format("%5.1f%%  %v  %v", share(duration), duration_text(duration, false),
                             build_step_label(arena, c, step));
        row.text_color = details_black;
        UI_Box *box = ui_box_make(&row);
        U32 signal = ui_signal(box);
        // The selected step keeps its yellow background, which the press and hover greys would
        // otherwise replace.
        if (step != state->selected_process) {
            ui_press_background(box, signal, ui_grey(0.85f), ui_grey(0.92f));
        }
        // Hover and click are only recorded in the globals here; `selected_process` is not
        // changed. The strip chose its process before this panel was built, so a hovered step can
        // show its details from the next build of the strip at the earliest.
        if (signal & UI_Signal_Hovering) {
            g_hovered_process = step;
        }
        if (signal & UI_Signal_Clicked) {
            g_clicked_process = step;
        }
    }
    // The totals line belongs to the files rule alone and needs at least one step.
    if (v->path.rule == CriticalRule_Files && v->path.count > 0) {
        CriticalTotals t = critical_path_totals(&v->path);
        note(ui_format("Steps %.1f%%, waiting for a job slot %.1f%%, nothing else running %.1f%%, after the last "
                       "step %.1f%%",
                       share(t.steps), share(t.wait_slot), share(t.wait_idle), share(t.tail)));
    }
    ui_pop_parent(); // the scroll view's content
    ui_pop_parent(); // the scroll view
}

// ---- The strip ----------------------------------------------------------------------------------

// How many processes the timeline shows: the build's while it is shown
// alone, else the recording's. A build's are counted once per change of the
// recording, not every frame.
static S8 details_shown_count_text(GameState *state)
{
    Capture *c = &state->capture;
    U64 all = c->process_count;
    Process *only = timeline_only_build(state);
    if (!only) {
        return ui_format("%'llu process%s in the recording", (unsigned long long)all, all == 1 ? "" : "es");
    }
    // The static starts zeroed, so its null `top` differs from any build and the first call
    // counts. All three values are needed in the test: the same process can gain descendants as
    // events arrive, and another capture can reuse its address.
    static struct {
        U64 generation;
        U64 event_count;
        const Process *top;
        U64 count;
    } counted;
    if (counted.generation != c->generation || counted.event_count != c->event_count || counted.top != only) {
        counted.generation = c->generation;
        counted.event_count = c->event_count;
        counted.top = only;
        counted.count = 0;
        // Visits the build's top process and its descendants, so the top process is counted too.
        for (Process *q = only; q; q = process_next_in_tree(q, only)) {
            counted.count += 1;
        }
    }
    U64 n = counted.count;
    S8 shown = ui_format("%'llu process%s in this build", (unsigned long long)n, n == 1 ? "" : "es");
    // With 40 of 100 processes shown the text is "40 processes in this build (100 in the
    // recording)"; when the build is the whole recording the second number is dropped.
    return n == all ? shown : ui_format("%v (%'llu in the recording)", shown, (unsigned long long)all);
}

void details_panel_build(GameState *state)
{
    Capture *c = &state->capture;
    // A selection wins over the hovered process, so moving the mouse does not change the details
    // while something is selected.
    Process *p = state->selected_process ? state->selected_process : g_hovered_process;

    UI_BoxSpec s = {};
    s.key = UI_KEY(0);
    s.size.width = ui_size(UI_SizeKind_Fill);
    // The stored height applies only once the capture has a first root process; until then the
    // strip fills the space it is given.
    s.size.height = c->first_root ? ui_size(UI_SizeKind_Fixed, (F32)state->details_height)
                                  : ui_size(UI_SizeKind_Fill);
    s.background = ui_rgba(1, 1, 1, 1);
    s.text_color = details_black;
    BuildView *v = &state->build_view;
    // The path's steps are pointers to processes, so a path derived from another generation of the
    // capture must not be shown.
    bool path = v->show_path && v->generation == c->generation && v->path.count > 0;
    // Panels stand side by side along axis 0; the message alone is stacked along axis 1 and
    // centred.
    s.layout_axis = p || path ? 0 : 1;
    s.child_align[1] = p || path ? 0 : 1;
    UI_Box *strip = ui_box_make(&s);
    ui_push_parent(strip);
    if (path) {
        details_path_panel(state);
        ui_divider();
    }

    if (!p) {
        // Next to the path panel the strip is laid out as a row, so the message gets a column of
        // its own to be centred in. It is popped under the same condition below.
        if (path) {
            UI_BoxSpec column = {};
            column.size.width = ui_size(UI_SizeKind_Fill);
            column.size.height = ui_size(UI_SizeKind_Fill);
            column.layout_axis = 1;
            column.child_align[1] = 1;
            ui_push_parent(ui_box_make(&column));
        }
        // One line, wrapped when narrow and centred: the strip is 50 pixels
        // high until a process is shown, room for one line or two.
        Arena *arena = ui_frame_arena();
        S8List parts = {};
        s8_list_push(&parts, arena,
                     state->short_process_selected ? s8("Short process in this range, Zoom in to see it")
                                                   : s8("Select or hover a process for details"));
        s8_list_push(&parts, arena, details_shown_count_text(state));
        if (c->events_dropped == 1) {
            s8_list_push(&parts, arena, s8("Events were dropped"));
        }
        if (c->cut_short) {
            s8_list_push(&parts, arena, s8("Cut short: the recorder stopped before it finished"));
        }
        UI_BoxSpec l = {};
        l.size.width = ui_size(UI_SizeKind_Fill);
        l.text = s8_list_join(arena, parts, S8Join{S8{}, s8("  \xC2\xB7  "), S8{}});
        l.text_color = details_black;
        l.padding = 5;
        l.text_align = UI_TextAlign_Center;
        l.text_wrap = 1;
        ui_box_make(&l);
        if (path) {
            ui_pop_parent();
        }
        ui_pop_parent();
        return;
    }

    // The column fills whatever width the fixed panels after it leave over.
    details_column(state, p);
    if (p->reads || p->writes) {
        details_splitter(UI_KEY(0), strip, &state->files_panel_width);
        details_files_panel(state, p);
    }
    // The view is worked out once and handed on, so the test for hiding the panel and the panel
    // itself agree.
    TimingPanelView timing = timing_panel_view(state);
    if (timing.kind != TimingPanelCase_Hidden) {
        details_splitter(UI_KEY(0), strip, &state->timing_panel_width);
        timing_panel_build(state, timing);
    }
    ui_pop_parent();
}
