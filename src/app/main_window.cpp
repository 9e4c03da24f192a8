// The main window's box tree — toolbar, timeline or start screen, details
// strip, menu and the unsaved-recording prompt — and the requests it leaves
// for the end of the frame: open, save, new, start or stop, selection and
// collapsing.
#include "app/main_window.h"

#include <math.h>

#include "app/details_panel.h"
#include "app/terminal_record.h"
#include "app/timeline.h"
#include "draw/draw.h"
#include "model/build_summary.h"
#include "model/process_name.h"
#include "model/save_open.h"
#include "os/os.h"
#include "os/os_wrapper.h"
#include "ui/ui_elements.h"

// Most of these flags are set while the tree is built and carried out by main_window_apply in the
// same frame. The two paths wait longer: main_window_frame copies them before it clears the
// struct, so a path stored during the build is used at the end of the next frame.
WindowRequests g_window_requests;
// Points into the current capture, so it is cleared before each build and again in
// mw_swap_capture.
Process *g_hovered_process;
// Starts each build equal to the selection, so three outcomes can be told apart afterwards:
// unchanged keeps the selection, another process replaces it, and null clears it.
Process *g_clicked_process;

// The date and time are those at which this source file was compiled; rebuilding only other files
// leaves them as they were.
const char *const g_version_text = "Version " __DATE__ " " __TIME__;

static const UI_Color mw_black = {0, 0, 0, 1};
static const UI_Color mw_white = {1, 1, 1, 1};
static const UI_Color mw_transparent = {0, 0, 0, 0};

static UI_Box *mw_text(S8 text, UI_Color color, F32 padding)
{
    UI_BoxSpec s = {};
    s.text = text;
    s.text_color = color;
    s.padding = padding;
    return ui_box_make(&s);
}

// A wrapped line across the parent's width.
static UI_Box *mw_paragraph(S8 text, UI_Color color, U8 align)
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.text = text;
    s.text_color = color;
    s.text_wrap = 1;
    s.text_align = align;
    return ui_box_make(&s);
}

// Returns the card without making it the parent; the caller pushes it and pops it. The child
// alignment set here is only a default, which mw_save_prompt changes on the returned box.
static UI_Box *mw_card(F32 width, F32 padding, F32 radius, F32 gap, bool border)
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fixed, width);
    s.background = mw_white;
    if (border) {
        s.border_color = ui_grey(0.875f);
        s.border_thickness = 1;
    }
    s.flags = UI_BoxFlag_DropShadow;
    s.padding = padding;
    s.corner_radius = radius;
    s.child_gap = gap;
    s.child_align[0] = 1;
    s.layout_axis = 1;
    return ui_box_make(&s);
}

static void mw_line_across(void)
{
    UI_BoxSpec s = {};
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.size.height = ui_size(UI_SizeKind_Fixed, 1);
    s.background = ui_grey(0.875f);
    ui_box_make(&s);
}

static F32 mw_min(F32 a, F32 b)
{
    return a < b ? a : b;
}

// ---- Dialogs ----------------------------------------------------------------------------------

static void mw_open_chosen(S8 path)
{
    // Only the path is noted here. The current capture stays in place until main_window_apply,
    // when the tree that refers to its processes has been built and drawn.
    g_window_requests.open_path = s8_format(ui_frame_arena(), "%v", path);
}

static void mw_save_chosen(S8 path)
{
    g_window_requests.save_path = s8_format(ui_frame_arena(), "%v", path);
}

static void mw_no_chooser(void)
{
    show_message_box(s8("No file chooser is installed (zenity or kdialog). Open a recording by "
                        "passing its path as the program's only argument, or by dropping it on "
                        "the window."));
}

// An empty path means the arguments name no recording: there are none, or they are a build
// command. Then no request is left.
void main_window_open_argument(void)
{
    S8 path = program_args_recording();
    if (path.count > 0) {
        g_window_requests.open_path = path; // the program's arguments live as long as it
    }
}

void main_window_drop_file(GameState *state, S8 path)
{
    // The length test comes first so that the last four bytes can be taken without reading before
    // the string. At least one character must precede the extension: "a.tnw" (5 bytes) passes,
    // ".tnw" (4) is refused, and "A.TNW" passes because the ending is lowered.
    if (path.count < 5 || !s8_equal(s8_lower(ui_frame_arena(), S8{path.ptr + path.count - 4, 4}),
                                    s8(".tnw"))) {
        show_message_box(ui_format("Only recordings (.tnw files) can be opened: '%v'", path));
        return;
    }
    // Kept in the window's arena and not the frame's, because the save prompt can stay up for many
    // frames before the path is used.
    state->dropped_path = s8_format(&state->window_arena, "%v", path);
    if (capture_has_unsaved_changes(&state->capture)) {
        // The path waits in dropped_path until mw_run_action is called for it. Another drop while
        // the prompt is up replaces the path, and this also replaces any other action the prompt
        // was holding.
        state->save_prompt = WindowAction_OpenDropped;
    } else {
        g_window_requests.open_path = state->dropped_path;
    }
}

void main_window_open_dialog(GameState *state)
{
    (void)state;
    // Recording ends as soon as the chooser is asked for, so cancelling the chooser leaves it
    // stopped. Nothing here asks about unsaved changes; mw_menu and the save prompt settle that
    // before they call.
    snoop_stop();
    if (!os_open_file_dialog(s8("tnw"), mw_open_chosen)) {
        mw_no_chooser();
    }
}

// Proposes a file name in the caller's arena. A launched build is named after its command line,
// any other focus after its working folder and program, and a capture without a focus gets a fixed
// name.
S8 main_window_save_name(Arena *arena, Capture *c)
{
    // The build the window is about, not whatever happened to start first.
    Process *focus = build_focus(c, 0);
    if (!focus) {
        return s8_format(arena, "untitled.tnw");
    }
    // The launched build is a shell given the build's command line: named
    // as tnw record names the recording of that command.
    if (focus == capture_launched_process(c)) {
        // A process can have several execs, so the first one shaped like a shell call is taken:
        // for sh -c "make -j8", argc is 3, argv[1] is "-c" and argv[2] is the whole command. If
        // none matches, the naming by folder and program below applies.
        for (const ProcessExec *e = &focus->first_exec; e; e = e->next) {
            if (e->argc >= 3 && s8_equal(e->argv[1], s8("-c"))) {
                return recording_default_name(arena, capture_string(c, e->working_directory), e->argv[2]);
            }
        }
    }
    // Chosen by the platform stored in the capture, not by the system running now, since a
    // recording may have been made on another one.
    U8 separator = c->platform == Platform_Windows ? '\\' : '/';
    const ProcessExec *exec = focus->last_exec;
    S8 folder = s8_path_last_component(capture_string(c, exec->working_directory), separator);
    S8 program = s8_path_last_component(capture_string(c, exec->executable), separator);
    // Working folder /src/zlib and executable /usr/bin/make give "zlib make.tnw". Without a
    // program the name is "zlib.tnw", without a folder "untitled make.tnw".
    return s8_format(arena, "%v%s%v.tnw", folder.count > 0 ? folder : s8("untitled"),
                     program.count > 0 ? " " : "", program);
}

static void mw_run_action(GameState *state, U8 action);

// Without a chooser the recording goes where the terminal mode puts its own:
// the working folder, under the proposed name or a numbered one beside it.
static void mw_save_in_working_folder(GameState *state, S8 name)
{
    // The pending action is taken and cleared before anything can fail, so a failed save can't
    // leave it behind to run after some later save.
    U8 action = state->after_save;
    state->after_save = WindowAction_None;
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 folder = os_current_directory(scratch.arena);
    // Must come before the write, so that whatever timing it adds to the capture is in the saved
    // file too.
    rustc_timing_collect(&state->capture, g_wrapper_dir);
    // With "Only this build" on, the build alone, as a chosen file gets it.
    build_view_update(&state->build_view, &state->capture, false);
    Process *only = build_view_only_build(&state->build_view) ? state->build_view.focus : nullptr;
    // A null build writes the whole capture. When the working folder can't be found nothing is
    // written, and the empty result leads to the failure message below.
    S8 saved = folder.count > 0 ? recording_write_new(scratch.arena, &state->capture, folder, name, nullptr, only)
                                : S8{};
    if (saved.count > 0) {
        show_message_box(ui_format("No file chooser is installed (zenity or kdialog), so the "
                                   "recording was saved in the working folder as '%v'.",
                                   saved));
        // Runs only after a successful save, because the action may discard the recording. After a
        // failure the recording stays open and the action is dropped.
        mw_run_action(state, action);
    } else {
        show_message_box(ui_format("No file chooser is installed (zenity or kdialog), and the "
                                   "recording couldn't be saved in the working folder '%v'.",
                                   folder));
    }
    scratch_end(scratch);
}

void main_window_save_dialog(GameState *state)
{
    snoop_stop();
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 name = main_window_save_name(scratch.arena, &state->capture);
    // False means there is no chooser. On true the choice arrives later through mw_save_chosen,
    // and after_save has to keep its value until mw_save reads it.
    if (!os_save_file_dialog(name, mw_save_chosen)) {
        mw_save_in_working_folder(state, name);
    }
    scratch_end(scratch);
}

// Runs what the prompt held once the recording may be dropped.
static void mw_run_action(GameState *state, U8 action)
{
    switch (action) {
    case WindowAction_Open:
        main_window_open_dialog(state);
        break;
    case WindowAction_New:
        // Takes effect in the same frame even when mw_save calls this, because main_window_apply
        // looks at the flag after it has saved.
        g_window_requests.new_recording = 1;
        break;
    case WindowAction_Quit:
        // Set before the quit is requested, so that whoever handles the request can already see
        // that the question about saving is settled.
        state->quit_confirmed = 1;
        app_request_quit();
        break;
    case WindowAction_OpenDropped:
        // During the build or in mw_save, this frame's open path has already been copied and
        // cleared, so the file opens at the end of the next frame.
        g_window_requests.open_path = state->dropped_path;
        break;
    default:
        break;
    }
}

// ---- Toolbar ----------------------------------------------------------------------------------

static void mw_menu_button(GameState *state)
{
    UI_BoxSpec s = {};
    s.key = UI_KEY(0);
    s.padding = 7;
    s.corner_radius = 5;
    s.child_gap = 3;
    s.layout_axis = 1;
    UI_Box *button = ui_box_make(&s);
    ui_push_parent(button);
    // Three bars of height 2 with gaps of 3 make 12; with the padding of 7 on each side the button
    // is 28 wide and 26 high.
    for (int i = 0; i < 3; i += 1) {
        UI_BoxSpec bar = {};
        bar.size.width = ui_size(UI_SizeKind_Fixed, 14);
        bar.size.height = ui_size(UI_SizeKind_Fixed, 2);
        bar.background = ui_grey(0.15f);
        bar.corner_radius = 1;
        ui_box_make(&bar);
    }
    ui_pop_parent();
    // The signal needs the finished box, so the background is filled in afterwards. That is early
    // enough, since drawing starts only when the whole tree is built.
    U32 signal = ui_signal(button);
    if ((signal & UI_Signal_Pressed) || state->menu_open) {
        button->background = ui_rgba(0, 0, 0, 0.14f);
    } else if (signal & UI_Signal_Hot) {
        button->background = ui_rgba(0, 0, 0, 0.07f);
    }
    if (signal & UI_Signal_Clicked) {
        state->menu_open = !state->menu_open;
    }
}

// Chooses the stop button's wording and, in main_window_apply, whether stopping the recording may
// also stop the build. A pid of 0 counts as no build, whatever the terminal state says.
static bool mw_build_running(const GameState *state)
{
    return state->terminal_state == TerminalState_Running && state->build_process.process.pid != 0;
}

static void mw_stop_button(GameState *state)
{
    UI_BoxSpec s = {};
    s.key = UI_KEY(0);
    s.border_color = ui_rgba(0.9f, 0.6f, 0.6f, 1);
    s.border_thickness = 1;
    s.corner_radius = 5;
    s.child_align[1] = 1;
    UI_Box *button = ui_box_make(&s);
    ui_push_parent(button);
    ui_spacer(9);
    // The sine swings between -1 and 1, so the dot's opacity pulses between 0.30 and 1.0. One
    // cycle takes 2 pi times 120000 microseconds, about 0.75 seconds.
    F32 a = 0.35f * sinf((F32)((F64)os_now_microseconds() / 120000.0)) + 0.65f;
    UI_BoxSpec dot = {};
    dot.size.width = ui_size(UI_SizeKind_Fixed, 8);
    dot.size.height = ui_size(UI_SizeKind_Fixed, 8);
    dot.corner_radius = 4;
    dot.background = ui_rgba(0.75f, 0.1f, 0.1f, a);
    ui_box_make(&dot);
    mw_text(mw_build_running(state) ? s8("Stop Process and Recording") : s8("Stop Recording"),
            ui_rgba(0.75f, 0.1f, 0.1f, 1), 4);
    ui_spacer(6);
    ui_pop_parent();
    U32 signal = ui_signal(button);
    if (signal & UI_Signal_Pressed) {
        button->background = ui_rgba(0.97f, 0.84f, 0.84f, 1);
    } else if (signal & UI_Signal_Hot) {
        button->background = ui_rgba(1, 0.91f, 0.91f, 1);
    } else {
        button->background = ui_rgba(1, 0.96f, 0.96f, 1);
    }
    if (signal & UI_Signal_Clicked) {
        // The start screen's button sets the same flag; main_window_apply looks at g_recording to
        // tell stopping from starting.
        g_window_requests.toggle_recording = 1;
    }
}

static void mw_collapse_button(GameState *state)
{
    Process *p = state->selected_process;
    bool enabled = p && p->first_child;
    bool collapsed = p && (p->flags & ProcessFlag_Collapsed);
    UI_BoxSpec s = {};
    s.key = UI_KEY(0);
    s.background = mw_white;
    s.border_color = ui_grey(0.8f);
    s.border_thickness = 1;
    s.corner_radius = 5;
    UI_Box *button = ui_box_make(&s);
    ui_push_parent(button);
    ui_spacer(6);
    mw_text(collapsed ? s8("Expand Process") : s8("Collapse Process"),
            enabled ? ui_grey(0.15f) : ui_grey(0.7f), 4);
    ui_spacer(6);
    ui_pop_parent();
    // A selection without children, or no selection, still gets the button, so the toolbar keeps
    // its layout. Returning before ui_signal means that it neither changes colour nor leaves a
    // request.
    if (!enabled) {
        return;
    }
    U32 signal = ui_signal(button);
    ui_press_background(button, signal, ui_grey(0.88f), ui_grey(0.95f));
    if (signal & UI_Signal_Clicked) {
        g_window_requests.toggle_collapse = 1;
    }
}

// A toolbar toggle: true when clicked.
static bool mw_toggle(S8 text, bool on, bool enabled)
{
    UI_BoxSpec s = {};
    // Both toggles are made by this one line, so the text's address goes into the key to tell them
    // apart. Pass a string literal: a text formatted anew each frame could change its address, and
    // with it the key.
    s.key = UI_KEY(ui_key_id_from_pointer(text.ptr));
    s.background = on ? ui_rgba(0.86f, 0.91f, 1, 1) : mw_white;
    s.border_color = on ? ui_rgba(0.30f, 0.45f, 0.75f, 1) : ui_grey(0.8f);
    s.border_thickness = 1;
    s.corner_radius = 5;
    UI_Box *button = ui_box_make(&s);
    ui_push_parent(button);
    ui_spacer(6);
    mw_text(text, enabled ? ui_grey(0.15f) : ui_grey(0.7f), 4);
    ui_spacer(6);
    ui_pop_parent();
    if (!enabled) {
        return false;
    }
    U32 signal = ui_signal(button);
    // A toggle that is on keeps its blue background; the hover and press colours would hide its
    // state.
    if (!on) {
        ui_press_background(button, signal, ui_grey(0.88f), ui_grey(0.95f));
    }
    return (signal & UI_Signal_Clicked) != 0;
}

// "Only this build" hides the machine's other top-level processes;
// "Critical Path" highlights the chain the build waited on.
static void mw_build_toggles(GameState *state, F32 width)
{
    BuildView *v = &state->build_view;
    // The view's focus may be used only when the view was computed for this generation of the
    // capture; otherwise it could point to a process that is gone. The tests below rely on this
    // one coming first.
    bool current = v->generation == state->capture.generation && v->focus;
    bool only = current && build_view_only_build(v);
    // A focus with no parent and no siblings is the only top-level process, so there is nothing to
    // hide and the toggle is disabled.
    bool alone = current && !v->focus->parent && !v->focus->prev_sibling && !v->focus->next_sibling;
    if (mw_toggle(s8("Only this build"), only, current && !alone)) {
        // Stores the opposite of what is shown now: 2 if the build is shown alone, 1 if everything
        // is.
        v->only_build_choice = only ? 2 : 1;
        // The view is fitted to what is shown now.
        state->zoom_target = nullptr;
        // With this and zoom_target cleared, stopping the recording is again free to fit the whole
        // timeline; main_window_apply skips that once the user has moved the view.
        state->view_moved = 0;
        timeline_fit_all(state, width);
    }
    if (mw_toggle(s8("Critical Path"), v->show_path, current)) {
        v->show_path = !v->show_path;
        // Room in the details strip for the path's steps.
        if (v->show_path && state->details_height < 200) {
            state->details_height = 200;
        }
    }
}

static void mw_zoom_group(GameState *state, F32 width)
{
    UI_BoxSpec group = {};
    group.child_gap = 6;
    group.child_align[1] = 1;
    ui_push_parent(ui_box_make(&group));
    mw_text(s8("Zoom"), ui_rgba(0.45f, 0.45f, 0.45f, 1), 0);
    UI_BoxSpec segments = {};
    segments.background = mw_white;
    segments.border_color = ui_grey(0.8f);
    segments.border_thickness = 1;
    segments.padding = 2;
    segments.corner_radius = 5;
    segments.child_gap = 1;
    segments.child_align[1] = 1;
    ui_push_parent(ui_box_make(&segments));
    if (ui_segment(UI_KEY(0), s8("Selected"), state->selected_process != nullptr)) {
        timeline_fit_selected(state, width);
    }
    // The bytes are the UTF-8 form of U+2212, the true minus sign, not the ASCII hyphen.
    if (ui_segment(UI_KEY(0), s8("\xE2\x88\x92"), true)) {
        timeline_zoom_out(state, width);
    }
    if (ui_segment(UI_KEY(0), s8("+"), true)) {
        timeline_zoom_in(state, width);
    }
    if (ui_segment(UI_KEY(0), s8("All"), true)) {
        timeline_show_all(state, width);
    }
    ui_pop_parent();
    ui_pop_parent();
}

static UI_Box *mw_toolbar(GameState *state, F32 width)
{
    UI_BoxSpec s = {};
    s.key = UI_KEY(0);
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.background = ui_rgba(0.965f, 0.961f, 0.953f, 1);
    s.padding = 8;
    s.child_gap = 8;
    s.child_align[1] = 1;
    UI_Box *toolbar = ui_box_make(&s);
    ui_push_parent(toolbar);
    mw_menu_button(state);
    if (g_recording) {
        mw_stop_button(state);
    }
    // Takes up the free width, which keeps the menu and stop buttons on the left and pushes the
    // controls for the timeline to the right.
    ui_fill_spacer();
    if (state->capture.first_root) {
        mw_build_toggles(state, width);
        mw_collapse_button(state);
        mw_zoom_group(state, width);
    }
    ui_pop_parent();
    return toolbar;
}

// ---- Start screen and recording card ----------------------------------------------------------

// The program's own path, kept once it has been read.
static S8 mw_executable_path(void)
{
    static U8 buffer[98304];
    static I64 count;
    // The path is looked up once and then served from static storage, so the result stays valid
    // across frames. A failed lookup leaves the count at 0: the caller gets an empty string and
    // the next call tries again.
    if (count == 0) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        S8 path = os_executable_path(scratch.arena);
        // A path that doesn't fit is not cut short, since a shortened path would be a wrong
        // command to copy; it counts as not found.
        if (path.count > 0 && path.count <= (I64)sizeof(buffer)) {
            memcpy(buffer, path.ptr, (size_t)path.count);
            count = path.count;
        }
        scratch_end(scratch);
    }
    return S8{buffer, count};
}

// The caller supplies the key because both labels are made by the same line here and would
// otherwise share one.
static void mw_version_label(UI_Key key, S8 text)
{
    UI_BoxSpec s = {};
    s.key = key;
    s.text = text;
    s.text_color = ui_grey(0.85f);
    s.padding = 3;
    s.corner_radius = 4;
    UI_Box *label = ui_box_make(&s);
    if (ui_signal(label) & UI_Signal_Hovering) {
        label->background = ui_grey(0.96f);
    }
    copy_on_click(label, text);
}

static void mw_start_screen(GameState *state, UI_Box *content, F32 width)
{
    (void)state;
    UI_State *ui = ui_get_state();
    F32 line = ui->measure_text ? ui->measure_text(s8("Version"), 0, 0).y : 0;
    UI_BoxSpec corner = {};
    corner.fixed_x = UI_Fixed{1, 5};
    // Each label is a text line plus its padding of 3 above and below, and two of them stand 5
    // above the bottom edge: with a line of 14 they start 2 * 20 + 5 = 45 above it. The content is
    // still being filled here, so its height comes from an earlier layout.
    corner.fixed_y = UI_Fixed{1, content->final_size.y - 5 - 2 * (line + 6)};
    corner.layout_axis = 1;
    ui_push_parent(ui_box_make(&corner));
    mw_version_label(UI_KEY(0), s8_from_cstr(g_version_text, 256));
    mw_version_label(UI_KEY(0), s8_from_cstr(g_source_revision, 256));
    ui_pop_parent();

    // Keeps at least 16 free on each side in a narrow window: a width of 500 gives a card of 468,
    // and from 632 upwards it stays at 600.
    ui_push_parent(mw_card(mw_min(600, width - 32), 24, 8, 16, true));
    mw_paragraph(s8("Start recording and then start your build"), mw_black, UI_TextAlign_Center);
    if (ui_button_primary(UI_KEY(0), s8("Start Recording"))) {
        g_window_requests.toggle_recording = 1;
    }
    UI_BoxSpec or_row = {};
    or_row.size.width = ui_size(UI_SizeKind_Fill);
    or_row.child_gap = 10;
    or_row.child_align[1] = 1;
    ui_push_parent(ui_box_make(&or_row));
    mw_line_across();
    mw_text(s8("or"), ui_grey(0.6f), 0);
    mw_line_across();
    ui_pop_parent();

    UI_BoxSpec column = {};
    column.size.width = ui_size(UI_SizeKind_Fill);
    column.child_gap = 6;
    column.layout_axis = 1;
    ui_push_parent(ui_box_make(&column));
    mw_paragraph(ui_format("Start recording from the %v with:", app_terminal_name()), ui_grey(0.4f),
                 UI_TextAlign_Left);
    UI_BoxSpec frame = {};
    frame.background = ui_grey(0.965f);
    frame.border_color = ui_grey(0.875f);
    frame.border_thickness = 1;
    frame.padding = 2;
    frame.corner_radius = 5;
    ui_push_parent(ui_box_make(&frame));
    S8 quoted = ui_format("\"%v\"", mw_executable_path());
    UI_BoxSpec command = {};
    command.key = UI_KEY(0);
    command.text = ui_format("%v <your build command>", quoted);
    command.text_color = mw_black;
    command.text_wrap = 1;
    command.padding = 5;
    command.corner_radius = 5;
    UI_Box *command_box = ui_box_make(&command);
    ui_press_background(command_box, ui_signal(command_box), ui_grey(0.8f), ui_grey(0.9f));
    // Copies only the quoted path, without the placeholder shown after it. The quotes keep a path
    // with spaces in one piece when it is pasted into a shell.
    copy_on_click(command_box, quoted);
    ui_pop_parent();
    mw_paragraph(s8("Click the command to copy it."), ui_grey(0.6f), UI_TextAlign_Left);
    mw_paragraph(s8("Starting recording this way collects more detailed information from rustc"),
                 ui_grey(0.4f), UI_TextAlign_Left);
    ui_pop_parent();
    ui_pop_parent();
}

// Shown only while recording without a process so far; the first root process makes
// main_window_build switch to the timeline.
static void mw_recording_card(F32 width)
{
    ui_push_parent(mw_card(mw_min(460, width - 32), 24, 8, 16, true));
    UI_BoxSpec row = {};
    row.child_gap = 8;
    row.child_align[1] = 1;
    ui_push_parent(ui_box_make(&row));
    UI_BoxSpec dot = {};
    dot.size.width = ui_size(UI_SizeKind_Fixed, 10);
    dot.size.height = ui_size(UI_SizeKind_Fixed, 10);
    dot.corner_radius = 5;
    dot.background = ui_rgba(0.843f, 0.157f, 0.157f, 1);
    ui_box_make(&dot);
    mw_text(s8("Recording"), mw_black, 0);
    ui_pop_parent();
    mw_paragraph(s8("Waiting for a process to start"), ui_grey(0.4f), UI_TextAlign_Center);
    ui_pop_parent();
}

// ---- Performance overlay --------------------------------------------------------------------

static const UI_Color mw_red = {1, 0.35f, 0.25f, 1};

static void mw_perf_overlay(GameState *state)
{
    const GameFrameStats *s = &state->stats;
    U64 frames = s->frame_number;
    // Leaving at frame 0 also protects the arithmetic below: frames - 1 would wrap around and the
    // averages would divide by zero.
    if (!state->show_perf_overlay || frames == 0) {
        return;
    }
    // The statistics are a ring indexed by frame number. With 4 slots and frame number 6, n is 4,
    // the current slot is 5 % 4 = 1, and the loops visit slots 2, 3, 0, 1, from oldest to newest.
    U64 n = frames < GAME_STATS_FRAMES ? frames : GAME_STATS_FRAMES;
    U64 current = (frames - 1) % GAME_STATS_FRAMES; // the frame in progress
    F32 lo = 1e30f, hi = 0, sum = 0, cpu_lo = 1e30f, cpu_hi = 0;
    U64 moves = 0, cpu_count = 0;
    for (U64 i = 0; i < n; i += 1) {
        U64 slot = (frames - n + i) % GAME_STATS_FRAMES;
        F32 ms = s->frame_interval_ms[slot];
        lo = ms < lo ? ms : lo;
        hi = ms > hi ? ms : hi;
        sum += ms;
        moves += s->mouse_moves[slot];
        // The frame in progress has an interval already, but its work time isn't complete, so it
        // is left out of the cpu figures.
        if (slot != current) {
            F32 cpu = s->frame_work_ms[slot];
            cpu_lo = cpu < cpu_lo ? cpu : cpu_lo;
            cpu_hi = cpu > cpu_hi ? cpu : cpu_hi;
            cpu_count += 1;
        }
    }
    // In the very first frame no work time was counted, and the starting value 1e30 would be
    // printed as the minimum.
    if (cpu_count == 0) {
        cpu_lo = 0;
    }
    UI_BoxSpec panel = {};
    panel.key = UI_KEY(0);
    panel.fixed_y = UI_Fixed{1, 50};
    panel.flags = UI_BoxFlag_FloatingX;
    panel.background = ui_rgba(0, 0, 0, 0.745f);
    panel.padding = 5;
    panel.corner_radius = 3;
    panel.child_gap = 3;
    panel.layout_axis = 1;
    ui_push_parent(ui_box_make(&panel));
    mw_text(ui_format("min %.1f  avg %.1f  max %.1f ms", (F64)lo, (F64)(sum / (F32)n), (F64)hi),
            mw_white, 2);
    mw_text(ui_format("cpu  min %.1f  max %.1f ms", (F64)cpu_lo, (F64)cpu_hi), mw_white, 2);
    mw_text(ui_format("mouse  %.2f moves/frame   starved %u", (F64)moves / (F64)n,
                      s->starved_frames),
            mw_white, 2);
    mw_text(ui_format("insts %u   buffer grows %u   build %llu", (U32)s->instance_count,
                      (U32)s->buffer_grows, 1ull),
            mw_white, 2);
    UI_BoxSpec graph = {};
    graph.size.width = ui_size(UI_SizeKind_Fixed, 240);
    graph.size.height = ui_size(UI_SizeKind_Fixed, 40);
    graph.child_align[1] = 2;
    graph.child_gap = 1;
    ui_push_parent(ui_box_make(&graph));
    for (U64 i = 0; i < n; i += 1) {
        F32 ms = s->frame_interval_ms[(frames - n + i) % GAME_STATS_FRAMES];
        // A bar reaches the full height of 40 at 33.4 ms, so 16.7 ms is half of it, 20. Longer
        // frames are cut at 40 and very short ones raised to 1, so that they stay visible.
        F32 h = ms / 33.4f * 40;
        h = h > 40 ? 40 : h < 1 ? 1 : h;
        UI_BoxSpec bar = {};
        bar.size.width = ui_size(UI_SizeKind_Fixed, 1);
        bar.size.height = ui_size(UI_SizeKind_Fixed, h);
        bar.background = ms > 20 ? mw_red : ui_rgba(0.45f, 0.85f, 0.5f, 1);
        ui_box_make(&bar);
    }
    ui_pop_parent();
    UI_BoxSpec strip = {};
    strip.size.width = ui_size(UI_SizeKind_Fixed, 240);
    strip.size.height = ui_size(UI_SizeKind_Fixed, 5);
    ui_push_parent(ui_box_make(&strip));
    for (U64 i = 0; i < n; i += 1) {
        U8 m = s->mouse_moves[(frames - n + i) % GAME_STATS_FRAMES];
        UI_BoxSpec mark = {};
        mark.size.width = ui_size(UI_SizeKind_Fixed, 1);
        mark.size.height = ui_size(UI_SizeKind_Fixed, 4);
        // Red marks a frame that received no mouse move, grey exactly one, and blue several.
        mark.background = m == 0 ? mw_red : m == 1 ? ui_grey(0.6f) : ui_rgba(0.4f, 0.6f, 1, 1);
        ui_box_make(&mark);
    }
    ui_pop_parent();
    ui_pop_parent();
}

// ---- Overlays ---------------------------------------------------------------------------------

// A box over the whole window that takes the clicks outside what it holds.
static UI_Box *mw_cover(UI_Key key, UI_Vec2 window_size, UI_Color background, F32 padding)
{
    UI_BoxSpec s = {};
    s.key = key;
    s.size.width = ui_size(UI_SizeKind_Fixed, window_size.x);
    s.size.height = ui_size(UI_SizeKind_Fixed, window_size.y);
    s.fixed_x = UI_Fixed{1, 0};
    s.fixed_y = UI_Fixed{1, 0};
    s.background = background;
    s.padding = padding;
    s.child_align[0] = 1;
    s.child_align[1] = 1;
    return ui_box_make(&s);
}

static void mw_menu(GameState *state, UI_Vec2 window_size, F32 toolbar_height)
{
    UI_Box *cover = mw_cover(UI_KEY(0), window_size, mw_transparent, 0);
    if (ui_signal(cover) & UI_Signal_Clicked) {
        state->menu_open = 0;
    }
    ui_push_parent(cover);
    UI_BoxSpec s = {};
    s.key = UI_KEY(0);
    s.size.width = ui_size(UI_SizeKind_Fixed, 180);
    s.background = mw_white;
    s.border_color = ui_grey(0.8f);
    s.border_thickness = 1;
    s.flags = UI_BoxFlag_DropShadow;
    s.padding = 4;
    s.corner_radius = 6;
    s.fixed_x = UI_Fixed{1, 8};
    s.fixed_y = UI_Fixed{1, toolbar_height - 4};
    s.layout_axis = 1;
    ui_push_parent(ui_box_make(&s));
    bool has_events = state->capture.event_count != 0;
    bool unsaved = capture_has_unsaved_changes(&state->capture);
    if (ui_menu_item(UI_KEY(0), s8("New"), has_events)) {
        state->menu_open = 0;
        // With unsaved changes the action is only parked in save_prompt; the prompt runs it later,
        // after a save or when saving is declined.
        if (unsaved) {
            state->save_prompt = WindowAction_New;
        } else {
            g_window_requests.new_recording = 1;
        }
    }
    if (ui_menu_item(UI_KEY(0), s8("Open\xE2\x80\xA6"), true)) {
        state->menu_open = 0;
        if (unsaved) {
            state->save_prompt = WindowAction_Open;
        } else {
            main_window_open_dialog(state);
        }
    }
    if (ui_menu_item(UI_KEY(0), s8("Save\xE2\x80\xA6"), has_events)) {
        state->menu_open = 0;
        // Cancelling the chooser that the prompt opened leaves its action in after_save. Without
        // this reset, a plain save from the menu would then go on to quit or to discard the
        // recording.
        state->after_save = WindowAction_None;
        main_window_save_dialog(state);
    }
    ui_spacer(4);
    UI_BoxSpec separator = {};
    separator.size.width = ui_size(UI_SizeKind_Fill);
    ui_push_parent(ui_box_make(&separator));
    ui_spacer(10);
    mw_line_across();
    ui_spacer(10);
    ui_pop_parent();
    ui_spacer(4);
    ui_pop_parent();
    ui_pop_parent();
}

static void mw_save_prompt(GameState *state, UI_Vec2 window_size)
{
    ui_push_parent(mw_cover(UI_KEY(0), window_size, ui_rgba(0, 0, 0, 0.353f), 16));
    UI_Box *card = mw_card(mw_min(420, window_size.x - 32), 20, 6, 12, false);
    card->child_align[0] = 0;
    ui_push_parent(card);
    mw_paragraph(s8("Do you want to save the recording?"), mw_black, UI_TextAlign_Left);
    mw_paragraph(s8("It will be lost if you don't save it."), ui_rgba(0.2f, 0.2f, 0.2f, 1),
                 UI_TextAlign_Left);
    UI_BoxSpec row = {};
    row.size.width = ui_size(UI_SizeKind_Fill);
    row.child_gap = 8;
    row.child_align[1] = 1;
    ui_push_parent(ui_box_make(&row));
    // Read before the buttons clear save_prompt, as the action is needed afterwards. Cancel just
    // clears it, so both the action and the prompt are gone and the recording stays.
    U8 action = state->save_prompt;
    if (ui_button(UI_KEY(0), s8("Don't Save"))) {
        state->save_prompt = 0;
        mw_run_action(state, action);
    }
    ui_fill_spacer();
    if (ui_button(UI_KEY(0), s8("Cancel"))) {
        state->save_prompt = 0;
    }
    bool save = ui_button_primary(UI_KEY(0), s8("Save\xE2\x80\xA6"));
    // Changes the button made just before through the parent's last child, so no other box may be
    // made between the two lines.
    ui_top_parent()->last->padding = 5; // as high as the others
    if (save) {
        state->save_prompt = 0;
        // Carries the action past the chooser, which may take many frames to answer; it runs once
        // the recording has been written.
        state->after_save = action;
        main_window_save_dialog(state);
    }
    ui_pop_parent();
    ui_pop_parent();
    ui_pop_parent();
}

// ---- The window ---------------------------------------------------------------------------------

// The details strip's height: dragged by its splitter, never below 50, and
// leaving the timeline at least 50.
static I32 mw_details_height(GameState *state, UI_Box *splitter, F32 window_height,
                             F32 toolbar_height)
{
    UI_State *ui = ui_get_state();
    F32 wanted = (F32)state->details_height;
    // While the splitter is held, the height follows the mouse: in a window 800 high, a mouse at
    // 500 asks for 296. The test against 0 keeps an idle interface from matching a box without a
    // key.
    if (ui->active_key != 0 && ui->active_key == splitter->key) {
        wanted = window_height - ui->mouse.y - 4; // the parent is the whole window
    }
    // With a window of 800 and a toolbar of 44, the room is 800 - 44 - 5 - 50 = 701, the most the
    // strip can get. In a window too short for both, the strip's own minimum of 50 wins over the
    // timeline's.
    F32 room = window_height - toolbar_height - 5 - 50;
    F32 limit = room > 50 ? room : 50;
    F32 h = wanted < limit ? wanted : limit;
    return (I32)(h > 50 ? h : 50);
}

void main_window_build(GameState *state, UI_Vec2 window_size)
{
    UI_BoxSpec r = {};
    r.size.width = ui_size(UI_SizeKind_Fixed, window_size.x);
    r.size.height = ui_size(UI_SizeKind_Fixed, window_size.y);
    r.fixed_x = UI_Fixed{1, 0};
    r.fixed_y = UI_Fixed{1, 0};
    r.layout_axis = 1;
    r.background = ui_rgba(0.99f, 0.99f, 0.99f, 1);
    ui_push_parent(ui_box_make(&r));

    UI_Box *toolbar = mw_toolbar(state, window_size.x);
    F32 toolbar_height = toolbar->final_size.y;
    ui_divider();

    bool has_process = state->capture.first_root != nullptr;
    UI_BoxSpec c = {};
    c.key = UI_KEY(0);
    c.size.width = ui_size(UI_SizeKind_Fill);
    c.size.height = ui_size(UI_SizeKind_Fill);
    c.layout_axis = 1;
    if (!has_process) {
        c.child_align[0] = 1;
        c.child_align[1] = 1;
    }
    UI_Box *content = ui_box_make(&c);
    ui_push_parent(content);
    // Processes come first: once there are any, the timeline is shown during a recording as well
    // as after it.
    if (has_process) {
        timeline_build(state, window_size);
    } else if (g_recording) {
        mw_recording_card(window_size.x);
    } else {
        mw_start_screen(state, content, window_size.x);
    }
    ui_pop_parent();

    if (has_process) {
        UI_Box *splitter = ui_splitter(UI_KEY(0));
        // Updated before the panel is built, so a drag shows in the same frame. The limited value
        // is stored back, so a strip squeezed by a small window doesn't grow again when the window
        // does.
        state->details_height = mw_details_height(state, splitter, window_size.y, toolbar_height);
        details_panel_build(state);
    }

    mw_perf_overlay(state);
    if (state->menu_open) {
        mw_menu(state, window_size, toolbar_height);
    }
    // Checked after the menu is built, so that choosing New or Open there brings up the prompt in
    // the same frame.
    if (state->save_prompt != 0) {
        mw_save_prompt(state, window_size);
    }
    ui_pop_parent();
}

// ---- Requests -----------------------------------------------------------------------------------

// Replaces the capture under the compiler timing loader's lock; everything
// that pointed into the old one is let go first.
static void mw_swap_capture(GameState *state, Capture *next)
{
    // Withdraws the request for the selected process while the old capture still exists, as the
    // loader must not go on working for a process that is about to be released.
    if (state->selected_process) {
        rustc_timing_request(&state->timing_loader, &state->capture, nullptr);
    }
    state->selected_process = nullptr;
    state->zoom_target = nullptr;
    g_hovered_process = nullptr;
    g_clicked_process = nullptr;
    RustcTimingLoader *loader = &state->timing_loader;
    mutex_enter(&loader->lock);
    capture_release(&state->capture);
    // A plain copy of the struct: the window takes over what it points to, and the caller must
    // neither use nor release its own copy afterwards.
    state->capture = *next;
    mutex_leave(&loader->lock);
    // The profiles of the run that made the old recording belong to it: a
    // process of the new one with the same pid must not find them.
    if (g_wrapper_dir.count > 0) {
        terminal_wrappers_remove(state); // under the loader's lock
    }
}

static void mw_open(GameState *state, S8 path, F32 width)
{
    snoop_stop();
    Capture next;
    memset(&next, 0, sizeof(next));
    U64 start = os_now_microseconds();
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 problem = {};
    // Read into a separate capture, so a file that can't be read leaves the open recording, the
    // selection and the view untouched.
    if (recording_read(path, &next, scratch.arena, &problem) != 0) {
        show_message_box(ui_format("Couldn't open file '%v': %v\n", path, problem));
    } else {
        mw_swap_capture(state, &next);
        state->details_height = 50;
        state->zoom_target = nullptr;
        state->view_moved = 0;
        // The build in focus first: a recording that launched its build
        // shows it alone, and fitting all fits it.
        build_view_update(&state->build_view, &state->capture, false);
        if (state->capture.first_root) {
            timeline_fit_all(state, width);
        }
    }
    scratch_end(scratch);
    // Logged after a failure too. On success it covers reading, swapping and fitting the view, in
    // seconds.
    log_print("Open Time %gs\n", (F64)(os_now_microseconds() - start) / 1e6);
}

static void mw_save(GameState *state, S8 path)
{
    snoop_stop();
    // Taken and cleared at once, as in mw_save_in_working_folder, so that a failed write can't
    // leave it for a later save.
    U8 action = state->after_save;
    state->after_save = WindowAction_None;
    rustc_timing_collect(&state->capture, g_wrapper_dir);
    // With "Only this build" on, the file holds that build alone, as the
    // window shows it: nothing of the other processes the tracer saw.
    build_view_update(&state->build_view, &state->capture, false);
    Process *focus = build_view_only_build(&state->build_view) ? state->build_view.focus : nullptr;
    I32 failed = focus ? recording_write_build(path, &state->capture, focus) : recording_write(path, &state->capture);
    if (failed != 0) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        show_message_box(ui_format("Couldn't save file '%v': %v\n", path, os_last_error_text(scratch.arena)));
        scratch_end(scratch);
        return; // the action waiting for the save is dropped with it
    }
    mw_run_action(state, action);
}

void main_window_apply(GameState *state, UI_Vec2 window_size, S8 open_path, S8 save_path)
{
    WindowRequests *r = &g_window_requests;
    // The selection as it was before this frame's click. The code below needs it to tell a new
    // choice from an unchanged one, and to ask the loader only when something changes.
    Process *selected = state->selected_process;
    if (r->toggle_collapse && selected) {
        // Flips the collapsed state. That changes which rows are shown, so a new layout has to
        // follow, and it runs just below, before the next frame is built.
        selected->flags ^= ProcessFlag_Collapsed;
        process_unsettle(selected);
        r->relayout = 1;
    }
    if (r->relayout) {
        capture_layout(&state->capture);
    }

    // Has to be tested before g_clicked_process, which still holds the old selection when no other
    // process was clicked and would make this click look like one that keeps it.
    if (r->short_process_clicked) {
        state->short_process_selected = 1;
        g_clicked_process = nullptr;
        if (state->details_height <= 50) {
            state->details_height = 200;
        }
        state->selected_process = nullptr;
        if (selected) {
            rustc_timing_request(&state->timing_loader, &state->capture, nullptr);
        }
    } else if (g_clicked_process) {
        state->short_process_selected = 0;
        // The same process as before asks for nothing, so its timing isn't requested again each
        // frame. The strip is opened to 200 only from its minimum; a height the user has dragged
        // is kept.
        if (g_clicked_process != selected) {
            if (state->details_height <= 50) {
                state->details_height = 200;
            }
            state->selected_process = g_clicked_process;
            rustc_timing_request(&state->timing_loader, &state->capture, g_clicked_process);
        }
    } else {
        // The build cleared g_clicked_process, or nothing was selected to begin with; only in the
        // first case is there a request to withdraw.
        state->selected_process = nullptr;
        if (selected) {
            rustc_timing_request(&state->timing_loader, &state->capture, nullptr);
        }
    }

    // Opening comes after the selection is settled: the swap releases the old capture, and the
    // pointers used above would then refer to freed processes.
    if (open_path.count > 0) {
        mw_open(state, open_path, window_size.x);
    }
    if (save_path.count > 0) {
        mw_save(state, save_path);
    }
    // Comes after the save, because mw_save can set this flag through mw_run_action; the recording
    // is then on disk before it is replaced.
    if (r->new_recording) {
        snoop_stop();
        Capture empty;
        memset(&empty, 0, sizeof(empty));
        mw_swap_capture(state, &empty);
        state->view_moved = 0;
        state->details_height = 50;
        // The zeroed capture is swapped in first and then set up in its final place, ready for the
        // next recording.
        capture_init(&state->capture);
    }
    if (r->toggle_recording) {
        if (g_recording) {
            // Without a running build that has a job, only the recording ends.
            if (mw_build_running(state) && state->build_process.job.id != 0) {
                terminal_mode_stop_build(state);
            }
            snoop_stop();
            // Fits the finished recording only if the user hasn't moved or zoomed the view, so
            // that stopping doesn't throw away the place being looked at.
            if (!state->view_moved && !state->zoom_target && state->capture.first_root) {
                timeline_fit_all(state, window_size.x);
            }
        } else {
            window_recording_start(state);
        }
    }
}

void main_window_frame(GameState *state, UI_Vec2 window_size)
{
    // A chooser's answer becomes this frame's open or save request; while
    // one is open the content sees the mouse nowhere and no button held.
    state->chooser_open = os_file_dialog_poll();
    if (state->chooser_open) {
        state->mouse_down = 0;
        ui_push_event(-1000, -1000, 0);
    }
    // Paths chosen in a dialog during the last frame live in that frame's
    // arena, which this frame's end clears.
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 open_path = s8_format(scratch.arena, "%v", g_window_requests.open_path);
    S8 save_path = s8_format(scratch.arena, "%v", g_window_requests.save_path);
    // Starts from the selection, so a frame without a click keeps it.
    g_clicked_process = state->selected_process;
    g_hovered_process = nullptr;
    // Cleared only after the paths were copied and before the build sets new flags, so each
    // request is carried out once.
    g_window_requests = WindowRequests{};

    // Has to precede the build: the toolbar's toggles work only when the view belongs to the
    // capture's current generation.
    build_view_update(&state->build_view, &state->capture, g_recording != 0);
    ui_begin_frame();
    main_window_build(state, window_size);
    ui_end_frame();
    draw_box_tree(ui_get_state()->root, 0, 0, 32000, 32000);
    ui_advance_frame();

    // Comes after drawing because it may replace the capture, and the boxes just drawn can refer
    // to its processes.
    main_window_apply(state, window_size, open_path, save_path);
    scratch_end(scratch);
}
