// The window's content until the main window with its timeline is built: a
// card saying what the program is doing, the question before quitting with
// an unsaved recording, and the frame figures (F1).
#include "app/game.h"
#include "ui/ui_elements.h"

namespace {

// Builds one card as a tree of UI boxes, anew at each call, from what GameState holds at that
// moment. game_placeholder_window opens the root and the card, and the helpers add their boxes to
// whichever parent is pushed, so every push needs its pop before the function returns. The status
// and the frame figures only read the state. The quit prompt also writes it, and its answer
// reaches app_event through quit_confirmed and the quit request.
const UI_Color page = {0.95f, 0.95f, 0.96f, 1};
const UI_Color card = {1, 1, 1, 1};
const UI_Color ink = {0.12f, 0.13f, 0.15f, 1};
const UI_Color muted = {0.42f, 0.44f, 0.48f, 1};
const UI_Color line = {0.85f, 0.86f, 0.88f, 1};
const UI_Color accent = {0.23f, 0.48f, 0.85f, 1};

void placeholder_text(S8 text, UI_Color color)
{
    UI_BoxSpec spec = {};
    spec.text = text;
    spec.text_color = color;
    spec.size.width = ui_size(UI_SizeKind_Fill);
    spec.text_wrap = 1;
    ui_box_make(&spec);
}

// Chooses by terminal_state first and looks at terminal_outcome only once that is Done. Off falls
// to the outer default; Done with no outcome yet gives an empty text.
S8 placeholder_status(GameState *state)
{
    switch (state->terminal_state) {
    case TerminalState_Start:
        return s8("Starting the build…");
    case TerminalState_Running:
        return ui_format("Recording the build: %llu processes so far.",
                         (unsigned long long)state->capture.process_count);
    case TerminalState_Done:
        switch (state->terminal_outcome) {
        case TerminalOutcome_BuildEnded:
            if (state->saved_path.count > 0) {
                return ui_format("The build ended with exit code %llu after %llu processes. "
                                 "The recording was saved to %v.",
                                 (unsigned long long)state->build_exit_code,
                                 (unsigned long long)state->capture.process_count,
                                 state->saved_path);
            }
            // An empty saved_path is taken to mean that the save failed. game_step_build tries the
            // save right after the step that notices the build's end, so no frame is drawn between
            // the two.
            return ui_format("The build ended with exit code %llu after %llu processes; the "
                             "recording could not be saved (see the terminal).",
                             (unsigned long long)state->build_exit_code,
                             (unsigned long long)state->capture.process_count);
        case TerminalOutcome_NoWrappers:
            return s8("The compiler wrappers could not be installed, so the build was not run.");
        case TerminalOutcome_RecordError:
            return ui_format("The recording could not start: %v",
                             record_error_message(state->record_error));
        case TerminalOutcome_NoLaunch:
            return s8("The build command could not be started.");
        default:
            return s8("");
        }
    default:
        return s8("No recording yet. Record a build by starting the program with the build "
                  "command as its arguments, for example: tarnwick cargo build");
    }
}

void placeholder_quit_prompt(GameState *state)
{
    placeholder_text(s8("This recording has not been saved. Quit anyway?"), ink);
    UI_BoxSpec row = {};
    row.size.width = ui_size(UI_SizeKind_Fill);
    row.child_gap = 8;
    ui_push_parent(ui_box_make(&row));
    ui_fill_spacer();
    if (ui_button(UI_KEY(0), s8("Cancel"))) {
        // app_event already cancelled the close when it raised this prompt, so hiding the prompt
        // is enough.
        state->save_prompt = 0;
    }
    if (ui_button_primary(UI_KEY(0), s8("Quit without saving"))) {
        // Must be set before the quit is requested: with unsaved changes and no confirmation,
        // app_event cancels the quit and raises this prompt again.
        state->quit_confirmed = 1;
        state->save_prompt = 0;
        app_request_quit();
    }
    ui_pop_parent();
}

void placeholder_perf(GameState *state)
{
    const GameFrameStats *s = &state->stats;
    F32 worst = 0;
    F32 sum = 0;
    for (F32 ms : s->frame_work_ms) {
        worst = ms > worst ? ms : worst;
        sum += ms;
    }
    // The sum is divided by all 120 slots, and unused ones are zero from the state's calloc: after
    // 30 frames of 4 ms each, the average shown is 1.00 ms and the maximum 4.00 ms.
    placeholder_text(ui_format("Frame work %.2f ms on average, %.2f ms at most; %lld instances, "
                               "buffer grown %lld times; %u starved frames.",
                               (double)(sum / GAME_STATS_FRAMES), (double)worst,
                               (long long)s->instance_count, (long long)s->buffer_grows,
                               s->starved_frames),
                     muted);
}

} // namespace

void game_placeholder_window(GameState *state, F32 width, F32 height)
{
    UI_BoxSpec root = {};
    root.size.width = ui_size(UI_SizeKind_Fixed, width);
    root.size.height = ui_size(UI_SizeKind_Fixed, height);
    root.background = page;
    root.layout_axis = 1;
    root.child_align[0] = 1;
    root.child_align[1] = 1;
    root.flags = UI_BoxFlag_Clip;
    ui_push_parent(ui_box_make(&root));

    UI_BoxSpec panel = {};
    panel.key = UI_KEY(0);
    // Below 560 the card stays 40 narrower than the window, so a width of 400 gives 360. At 560
    // both branches would give 520, so the card does not jump while the window is resized.
    panel.size.width = ui_size(UI_SizeKind_Fixed, width < 560 ? width - 40 : 520);
    panel.background = card;
    panel.border_color = line;
    panel.border_thickness = 1;
    panel.corner_radius = 10;
    panel.padding = 24;
    panel.child_gap = 12;
    panel.layout_axis = 1;
    panel.flags = UI_BoxFlag_DropShadow;
    ui_push_parent(ui_box_make(&panel));

    UI_BoxSpec title = {};
    title.text = s8("Tarnwick");
    title.text_color = accent;
    ui_box_make(&title);
    placeholder_text(s8("Records a software build and shows it as a timeline of processes."),
                     muted);
    ui_divider();
    placeholder_text(placeholder_status(state), ink);
    // save_prompt can hold other window actions; only the quit value brings up a question here.
    if (state->save_prompt == GAME_SAVE_PROMPT_QUIT) {
        ui_divider();
        placeholder_quit_prompt(state);
    }
    if (state->show_perf_overlay) {
        ui_divider();
        placeholder_perf(state);
    }
    // Closes the card, then the root; the prompt has already popped its own row.
    ui_pop_parent();
    ui_pop_parent();
}
