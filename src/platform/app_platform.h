// The window platform: one window that the GPU layer draws into (an OpenGL
// context on Linux, a Direct3D 11 swap chain on Windows), driven by four
// callbacks (init, frame, event, cleanup) and two optional ones (tick,
// session end) on the main thread. Positions and
// sizes are framebuffer pixels; divide by app_dpi_scale for logical pixels.
#pragma once

#include "base/base.h"

enum AppEventType : U8 {
    AppEventType_Invalid = 0,
    AppEventType_KeyDown,
    AppEventType_KeyUp,
    AppEventType_Char,
    AppEventType_MouseDown,
    AppEventType_MouseUp,
    AppEventType_MouseScroll,
    AppEventType_MouseMove,
    AppEventType_MouseEnter,
    AppEventType_MouseLeave,
    AppEventType_Resized,
    AppEventType_Iconified,
    AppEventType_Restored,
    AppEventType_Focused,
    AppEventType_Unfocused,
    AppEventType_QuitRequested,
    AppEventType_FileDropped, // `dropped_path` holds the file's path
    AppEventType_Count, // types at or beyond this are unknown
};

// Key codes as sokol_app and GLFW number them (printable keys are their
// ASCII upper-case values).
enum AppKey : U16 {
    AppKey_Invalid = 0,
    AppKey_Space = 32,
    AppKey_Apostrophe = 39,
    AppKey_Comma = 44,
    AppKey_Minus = 45,
    AppKey_Period = 46,
    AppKey_Slash = 47,
    AppKey_0 = 48, // through AppKey_9 = 57
    AppKey_Semicolon = 59,
    AppKey_Equal = 61,
    AppKey_A = 65, // through AppKey_Z = 90
    AppKey_Q = 81,
    AppKey_LeftBracket = 91,
    AppKey_Backslash = 92,
    AppKey_RightBracket = 93,
    AppKey_GraveAccent = 96,
    AppKey_Escape = 256,
    AppKey_Enter = 257,
    AppKey_Tab = 258,
    AppKey_Backspace = 259,
    AppKey_Insert = 260,
    AppKey_Delete = 261,
    AppKey_Right = 262,
    AppKey_Left = 263,
    AppKey_Down = 264,
    AppKey_Up = 265,
    AppKey_PageUp = 266,
    AppKey_PageDown = 267,
    AppKey_Home = 268,
    AppKey_End = 269,
    AppKey_F1 = 290, // through AppKey_F12 = 301
    AppKey_LeftShift = 340,
    AppKey_LeftControl = 341,
    AppKey_LeftAlt = 342,
    AppKey_LeftSuper = 343,
    AppKey_RightShift = 344,
    AppKey_RightControl = 345,
    AppKey_RightAlt = 346,
    AppKey_RightSuper = 347,
    AppKey_Count = 512, // every key code is below this
};

enum AppModifier : U32 {
    AppModifier_Shift = 1,
    AppModifier_Ctrl = 2,
    AppModifier_Alt = 4,
    AppModifier_Super = 8,
    AppModifier_LeftMouse = 0x100,
    AppModifier_RightMouse = 0x200,
    AppModifier_MiddleMouse = 0x400,
};

enum AppMouseButton : U8 {
    AppMouseButton_Left = 0,
    AppMouseButton_Right = 1,
    AppMouseButton_Middle = 2,
    AppMouseButton_Invalid = 0xff,
};

enum AppCursor : U8 {
    AppCursor_Arrow = 0,
    AppCursor_ResizeUpDown = 1,
    AppCursor_ResizeLeftRight = 2,
    AppCursor_Count,
};

// Scroll units one wheel notch gives (`scroll_x`, `scroll_y` of a
// MouseScroll event); smooth scrolling gives fractions of it.
#define APP_SCROLL_UNITS_PER_NOTCH 4.0f

struct AppEvent {
    U8 type;        // AppEventType
    U16 key_code;   // AppKey, for key events
    U8 key_repeat;  // 1 for an auto-repeated key-down
    U32 char_code;  // the code point of a Char event
    U32 modifiers;  // AppModifier bits
    U8 mouse_button; // AppMouseButton
    F32 mouse_x, mouse_y; // framebuffer pixels
    F32 scroll_x, scroll_y;
    I32 framebuffer_width, framebuffer_height;
    S8 dropped_path; // UTF-8, valid during the event callback only
};

struct AppDesc {
    void (*init_cb)(void);
    void (*frame_cb)(void);
    void (*event_cb)(const AppEvent *event);
    void (*cleanup_cb)(void);
    // Optional: called in place of frame_cb while the window draws nothing
    // (minimised or hidden), so the application's work that draws nothing
    // (queues to drain, a build to poll) goes on. It may call
    // app_wait_for_events; the loop looks again at least every
    // APP_HIDDEN_TICK_US meanwhile.
    void (*tick_cb)(void);
    // Optional: the user's session ends (log-off, shut-down), on the main
    // thread. The system may end the process as soon as it returns, so it
    // saves what must not be lost before returning. Windows only: on Linux
    // the session's end arrives as a signal.
    void (*session_end_cb)(void);
    const char *window_title;
    I32 width, height; // logical pixels
    U8 high_dpi;       // render at the display's full resolution
    I32 sample_count;  // 1: no multisampling
    I32 swap_interval; // 1: wait for one vertical blank per frame
};

// How long a minimised window's loop sleeps at most between two ticks.
#define APP_HIDDEN_TICK_US 100000u

// Opens the window and runs the callbacks until the window closes; 0 then,
// non-zero (with a message) when no window could be opened.
int app_run(const AppDesc *desc);

// Framebuffer size in pixels.
I32 app_width(void);
I32 app_height(void);
// Framebuffer pixels per logical pixel.
F32 app_dpi_scale(void);
// The scale the desktop set, as GTK and Qt read it on X11: GDK_SCALE, else
// QT_SCALE_FACTOR, else the X resource Xft.dpi ÷ 96 (`x_resources` is the
// text xrdb loaded), else 1; rounded to quarter steps from 1 to 4. Any
// argument may be null.
F32 app_scale_from_desktop(const char *gdk_scale, const char *qt_scale_factor, const char *x_resources);
void app_set_mouse_cursor(AppCursor cursor);
// Puts a text on the system clipboard through the window's display; nothing
// without a window. On Windows os_clipboard_set_text has done it already.
void app_set_clipboard_text(S8 text);
// A modal message box over the window with an empty title; on standard
// error when no window is open.
void app_show_message_box(S8 text);
// Wakes the window's loop for a frame; safe from any thread.
void app_wake(void);
// Asks to close the window: a QuitRequested event is sent first, which the
// application may cancel from its event callback.
void app_request_quit(void);
void app_cancel_quit(void);
// Takes the quit request app_request_quit left, if any.
bool app_take_quit_request(void);
// Without a window (tests): the framebuffer size and DPI scale the queries
// above report.
void app_headless_setup(I32 width, I32 height, F32 dpi_scale);
// The OpenGL loader for the window's context (null on Windows, which draws
// with Direct3D 11).
void *app_gl_get_proc_address(const char *name);
// The system's handle of the window for a graphics backend that draws into
// it itself (the HWND on Windows); null without a window, and on Linux.
void *app_native_window(void);
// Called by a frame after which nothing changes by itself: the next frame
// waits until an event arrives, or at most `microseconds` (APP_WAIT_FOREVER:
// no limit). Without the call the next frame follows at once.
#define APP_WAIT_FOREVER (~(U64)0 >> 1)
void app_wait_for_events(U64 microseconds);
// The frame number, starting at 0.
U64 app_frame_count(void);

// An RGBA image, rows from the top, for the window icon.
struct AppIconImage {
    I32 width, height;
    const U8 *pixels;
};
// The program's own icon at the given side (the caller keeps the pixels
// alive until the next call): a small timeline of bars.
AppIconImage app_icon_image(I32 side, U8 *pixels);
