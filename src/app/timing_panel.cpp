// The compiler timing panel: how to record with the wrappers (or that timing
// is off), the loading line, or the section and query tables of the analysed
// profile.
#include "app/timing_panel.h"

#include "os/os.h"
#include "os/os_wrapper.h"
#include "ui/ui_elements.h"

// Decides what the side panel says about the selected process's compilation, then draws it.
// timing_panel_view takes a snapshot of the background loader's state under its lock and reduces
// it to one case, and timing_panel_build turns that case into boxes inside a scroll view. The
// boxes hang on the UI's stack of parents: the table and row helpers leave their box pushed, so
// whoever calls them must pop once for each, in reverse order. Hidden is not a case the builder
// draws, so a caller has to check the kind first.
static const UI_Color timing_black = {0, 0, 0, 1};
static const UI_Color timing_white = {1, 1, 1, 1};

// The cases are tried in order: a finished result, then a pending request, then a missing profile.
// Where none applies the zeroed view stays Hidden, as for a selected process that is not rustc and
// has nothing loaded or requested.
TimingPanelView timing_panel_view(GameState *state)
{
    TimingPanelView view = {};
    Process *p = state->selected_process;
    if (!p) {
        return view; // never for a process that is only hovered
    }
    RustcTimingLoader *loader = &state->timing_loader;
    // The request and the result are read in one locked section so that they belong to the same
    // moment; the loader's thread may change them between two separate reads.
    mutex_enter(&loader->lock);
    // The first slot holds 0 when nothing is requested, and the stop marker is an order to the
    // loader rather than a process to wait for.
    bool pending = loader->requested_ids[0] != 0 && loader->requested_ids[0] != RUSTC_TIMING_STOP;
    RustcTiming *result = loader->result;
    bool no_wrappers = g_wrapper_dir.count == 0;
    mutex_leave(&loader->lock);
    // A result wins over a pending request, so the loading line shows only while there is nothing
    // to display.
    if (result) {
        view.kind = TimingPanelCase_Result;
        view.result = result;
    } else if (pending) {
        view.kind = TimingPanelCase_Loading;
    } else if (process_is_rustc(&state->capture, p) && (no_wrappers || !wrapper_timing_on())) {
        // With timing off the run folder exists but the build never used it.
        view.kind = TimingPanelCase_NoProfile;
    }
    return view;
}

// Adds one leaf box to the current parent, so it belongs between timing_row_begin and the matching
// pop. The text colour is fixed to black, which suits the white table behind it.
void timing_cell(UI_Size width, U8 align, S8 text)
{
    UI_BoxSpec s = {};
    s.size.width = width;
    s.padding = 3;
    s.text = text;
    s.text_wrap = 1;
    s.text_color = timing_black;
    s.text_align = align;
    ui_box_make(&s);
}

static UI_Box *timing_line(S8 text, UI_Color color, F32 padding, U8 align)
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.text = text;
    s.text_color = color;
    s.text_wrap = 1;
    s.padding = padding;
    s.text_align = align;
    return ui_box_make(&s);
}

// Builds one white card. With timing off it only says so, because the recording command shown
// otherwise would not bring timing back by itself.
static void timing_no_profile(bool timing_off)
{
    UI_BoxSpec card = {};
    card.size.width = ui_size(UI_SizeKind_Fill);
    card.background = timing_white;
    card.padding = 12;
    card.corner_radius = 5;
    card.child_gap = 8;
    card.layout_axis = 1;
    ui_push_parent(ui_box_make(&card));
    timing_line(s8("No rustc timing recorded"), timing_black, 0, UI_TextAlign_Left);
    if (timing_off) {
        timing_line(s8("Compiler timing is turned off (--no-compiler-timing or TNW_COMPILER_TIMING=0): "
                       "rustc runs without profiling."),
                    ui_grey(0.4f), 0, UI_TextAlign_Left);
        // This early way out needs its own pop; without it the card would stay the parent of
        // whatever is built next.
        ui_pop_parent();
        return;
    }
    timing_line(ui_format("Collect additional rustc timing information by starting Tarnwick "
                          "recording from the %v:",
                          app_terminal_name()),
                ui_grey(0.4f), 0, UI_TextAlign_Left);
    ui_spacer(2);

    S8 exe = os_executable_path(ui_frame_arena());
    UI_BoxSpec command = {};
    command.key = UI_KEY(0);
    command.size.width = ui_size(UI_SizeKind_Fill);
    // The path is quoted so that a folder name with spaces still works when typed into a shell.
    command.text = ui_format("\"%v\" <your build command>", exe);
    command.text_color = timing_black;
    command.text_wrap = 1;
    command.background = ui_grey(0.965f);
    command.border_color = ui_grey(0.875f);
    command.border_thickness = 1;
    command.padding = 8;
    command.corner_radius = 4;
    UI_Box *box = ui_box_make(&command);
    ui_press_background(box, ui_signal(box), ui_grey(0.88f), ui_grey(0.93f));
    // Only the bare path is copied, without the quotes and the placeholder for the build command.
    copy_on_click(box, exe);
    timing_line(s8("Click to copy the path"), ui_grey(0.5f), 0, UI_TextAlign_Left);
    ui_pop_parent();
}

// Leaves the table pushed as the current parent, so that rows and closing notes land inside it.
// The caller pops it after the last one.
static void timing_table_begin(void)
{
    UI_BoxSpec table = {};
    table.size.width = ui_size(UI_SizeKind_Fill);
    table.background = timing_white;
    table.padding = 5;
    table.corner_radius = 5;
    table.layout_axis = 1;
    ui_push_parent(ui_box_make(&table));
}

// Leaves the row pushed for its cells. The layout axis stays 0, unlike the table's 1, so cells lie
// side by side while rows stack. Heading rows pass an empty key and data rows one made from their
// entry's address.
static void timing_row_begin(F32 padding, UI_Key key)
{
    UI_BoxSpec row = {};
    row.key = key;
    row.size.width = ui_size(UI_SizeKind_Fill);
    row.padding = padding;
    ui_push_parent(ui_box_make(&row));
}

// `lifetime` is the process's wall time in seconds, 0 when unknown.
static void timing_result(const RustcTiming *t, F64 lifetime)
{
    // Headings and data rows share these widths, which is what lines up the columns: the name
    // takes the space left over by the fixed 85 and 70.
    UI_Size fill = ui_size(UI_SizeKind_Fill);
    UI_Size seconds_width = ui_size(UI_SizeKind_Fixed, 85);
    UI_Size last_width = ui_size(UI_SizeKind_Fixed, 70);
    if (t->section_count > 0) {
        F64 summed = 0;
        timing_table_begin();
        timing_row_begin(3, UI_Key{});
        timing_cell(fill, UI_TextAlign_Left, s8("Section"));
        timing_cell(seconds_width, UI_TextAlign_Right, s8("Time (s)"));
        timing_cell(last_width, UI_TextAlign_Right, s8("Percent"));
        ui_pop_parent();
        for (I64 i = 0; i < t->section_count; i += 1) {
            const TimingSection *s = &t->sections[i];
            // A section that is not present gets no row and adds nothing to the sum compared with
            // the lifetime below.
            if (!s->present) {
                continue;
            }
            summed += s->seconds;
            // The entry's address tells rows apart even when names repeat, and it stays the same
            // from frame to frame while the same result is shown.
            timing_row_begin(2, UI_KEY(ui_key_id_from_pointer(s)));
            timing_cell(fill, UI_TextAlign_Left, s->name);
            timing_cell(seconds_width, UI_TextAlign_Right, ui_format("%.3f", s->seconds));
            timing_cell(last_width, UI_TextAlign_Right, ui_format("%.1f%%", s->percent));
            ui_pop_parent();
        }
        // rustc runs queries and code generation on several threads, and each
        // thread's time counts, so the sections can add up to more than the
        // process took. A lifetime of 0 is one the recording does not know.
        if (lifetime > 0 && summed > lifetime) {
            // Example: sections of 6 s and 5 s in a process that lived 8 s sum to 11 s, so the
            // note appears. At 8 s or less in all it does not.
            timing_line(ui_format("Sections are time summed over rustc's threads: %.3f s in all, "
                                  "more than the process's %.3f s.",
                                  summed, lifetime),
                        ui_grey(0.5f), 4, UI_TextAlign_Left);
        }
        ui_pop_parent();
    }
    if (t->query_count > 0) {
        // The gap is added even when there was no section table above.
        ui_spacer(10);
        timing_table_begin();
        timing_row_begin(3, UI_Key{});
        timing_cell(fill, UI_TextAlign_Left, s8("Query"));
        timing_cell(seconds_width, UI_TextAlign_Right, s8("Time (s)"));
        timing_cell(last_width, UI_TextAlign_Right, s8("Count"));
        ui_pop_parent();
        for (I64 i = 0; i < t->query_count; i += 1) {
            const TimingQuery *q = &t->queries[i];
            timing_row_begin(2, UI_KEY(ui_key_id_from_pointer(q)));
            timing_cell(fill, UI_TextAlign_Left, q->name);
            timing_cell(seconds_width, UI_TextAlign_Right, ui_format("%.3f", q->seconds));
            timing_cell(last_width, UI_TextAlign_Right,
                        ui_format("%llu", (unsigned long long)q->count));
            ui_pop_parent();
        }
        // Comparing before subtracting keeps the unsigned difference from wrapping around.
        // Example: a total of 120 with 100 listed gives "20 more queries"; equal numbers give no
        // line.
        if (t->query_key_total > (U64)t->query_count) {
            timing_line(ui_format("%llu more queries",
                                  (unsigned long long)(t->query_key_total - (U64)t->query_count)),
                        ui_grey(0.5f), 4, UI_TextAlign_Left);
        }
        ui_pop_parent();
    }
}

// Expects a view taken for the current selection, since the lifetime is read from the selected
// process and the tables from the view.
void timing_panel_build(GameState *state, TimingPanelView view)
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fixed, (F32)state->timing_panel_width);
    s.size.height = ui_size(UI_SizeKind_Fill);
    s.background = ui_grey(0.94f);
    s.padding = 7;
    s.child_gap = 7;
    s.flags = UI_BoxFlag_AllowOverflowY;
    ui_scroll_view(UI_KEY(0), &s);
    switch (view.kind) {
    case TimingPanelCase_NoProfile:
        // The setting is asked again here because NoProfile covers two situations: timing switched
        // off, and timing on but no wrapper folder. Only the second gets the instructions.
        timing_no_profile(!wrapper_timing_on());
        break;
    case TimingPanelCase_Loading:
        timing_line(s8("Loading rustc timing information..."), timing_black, 5, UI_TextAlign_Center);
        break;
    case TimingPanelCase_Result: {
        const Process *p = state->selected_process;
        // Without a selection the lifetime is 0, which timing_result takes as unknown and so
        // leaves out its note on summed threads.
        I64 lifetime = p ? i64_sub_saturated(process_effective_end(p, &state->capture), process_start_time(p)) : 0;
        // Nanoseconds become seconds to match the sections' unit: 2500000000 gives 2.5.
        timing_result(view.result, (F64)lifetime / 1e9);
        break;
    }
    default:
        AssertMessage(false, "Unreachable!");
    }
    // Two pops, because ui_scroll_view leaves two boxes pushed; each case above has already popped
    // its own.
    ui_pop_parent();
    ui_pop_parent();
}
