// Widgets: small functions that make a few boxes, read their signal and
// recolour them in the same frame. Functions that report a click return true
// exactly when their box has UI_Signal_Clicked.
#pragma once

#include "ui/ui.h"

// An unkeyed transparent box `px` long along the current parent's axis.
void ui_spacer(F32 px);
// Takes all the room the siblings leave along the current parent's axis.
void ui_fill_spacer(void);
// A one-pixel line across the current parent's axis.
void ui_divider(void);

bool ui_button_primary(UI_Key key, S8 label);
// The secondary button.
bool ui_button(UI_Key key, S8 label);
// A disabled item shows a grey label and never reports a click.
bool ui_menu_item(UI_Key key, S8 label, bool enabled);
// One button of a segmented control; a separator goes before every segment
// but the parent's first child.
bool ui_segment(UI_Key key, S8 label, bool enabled);

// A draggable thumb for `box`, made inside the current parent (the box's
// container), shown while the mouse is over that parent or the thumb is
// dragged. `value` is the scroll offset along `axis`, in and out; true while
// the thumb is being dragged.
bool ui_scrollbar(UI_Box *box, U8 axis, F64 *value, F32 content_length);

// A clipping view whose content box scrolls by the wheel and by scroll bars
// on the axes whose AllowOverflow bit `spec` has. Takes size, background,
// key, flags, padding and child_gap from `spec`. Returns the content box as
// the current parent: make the content, then pop twice.
UI_Box *ui_scroll_view(UI_Key key, const UI_BoxSpec *spec);

// A five-pixel bar along the current parent's axis with the resize cursor.
// The caller resizes the neighbours while it is the active box.
UI_Box *ui_splitter(UI_Key key);

// A box showing `text` whose click copies it; nil for an empty text.
UI_Box *copyable_value(S8 text, UI_Key key);
// Sets a clickable box's background from its signal: `pressed` while the
// mouse holds it, `hot` while the mouse is over it, unchanged otherwise.
void ui_press_background(UI_Box *box, U32 signal, UI_Color pressed, UI_Color hot);
// When `box` is clicked, `text` goes to the clipboard and "Copied!" covers
// the box for just under a second, also across frames (it follows the key).
void copy_on_click(UI_Box *box, S8 text);

// The copy feedback: the key of the box copied last and when (microseconds
// of os_now_microseconds). One at a time, main thread only.
struct UI_CopyFeedback {
    U64 key;
    U64 time_us;
};
extern UI_CopyFeedback g_ui_copy_feedback;
#define UI_COPY_FEEDBACK_US 999999

// Offset of the mouse inside the thumb being dragged; UI_NO_GRAB when none.
extern F32 g_ui_scrollbar_grab;
#define UI_NO_GRAB (-99999.0f)
