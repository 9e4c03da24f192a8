// The window platform on SDL2 with an OpenGL 3.3 core context.
#include "platform/app_platform.h"
#include "platform/app_x11.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <SDL.h>

namespace {

// Runs one SDL2 window with an OpenGL context and turns SDL events into AppEvent callbacks. The
// loop state lives in the single g_app, which app_run clears, fills and reads. A loop turn waits
// if asked to, dispatches the queued events, handles a pending quit, then draws a frame and swaps,
// or ticks while the window is hidden. The small setters called by the application leave flags or
// a wait time in g_app for the loop to pick up. The size and scale queries also work without a
// window, once app_headless_setup has supplied the values.
struct AppSdl {
    AppDesc desc;
    SDL_Window *window;
    SDL_GLContext gl;
    SDL_Cursor *cursors[AppCursor_Count];
    // The AppCursor last set. Zero is the arrow, which matches the cursor SDL shows at the start.
    U8 cursor;
    // Framebuffer pixels per logical pixel when the window system does not
    // scale (X11): the scale the desktop set (app_scale_from_desktop).
    F32 display_scale;
    I32 fb_width, fb_height;
    U8 quit_requested; // app_request_quit was called
    U8 quit_cancelled; // the application cancelled the pending quit
    U8 quit_ordered;   // the loop ends after this frame
    U64 wait_us;       // before the next frame, wait this long for an event
    U64 frame_count;
    // Must hold the image side app_set_icon asks for: 64 × 64 pixels at 4 bytes are 16384 bytes.
    U8 icon_pixels[64 * 64 * 4];
};

AppSdl g_app;

// The scale the desktop asks programs to draw at, read as GTK and Qt
// programs read it on X11.
F32 app_desktop_scale(void)
{
    char resources[4096];
    // The buffer is searched as zero-terminated text, so app_x_resources must leave it terminated.
    app_x_resources(resources, sizeof(resources));
    return app_scale_from_desktop(getenv("GDK_SCALE"), getenv("QT_SCALE_FACTOR"), resources);
}

void app_update_size(void)
{
    int w = 0;
    int h = 0;
    SDL_GL_GetDrawableSize(g_app.window, &w, &h);
    // At least 1 on both axes, so that code dividing by the framebuffer size has no zero to meet.
    g_app.fb_width = w > 0 ? w : 1;
    g_app.fb_height = h > 0 ? h : 1;
}

// Window coordinates to framebuffer pixels.
F32 app_window_to_fb_scale(void)
{
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(g_app.window, &w, &h);
    // The ratio of the widths serves both axes: a 1000 wide window with a 2000 wide framebuffer
    // gives 2. A width of zero gives 1 rather than a division by zero.
    return w > 0 ? (F32)g_app.fb_width / (F32)w : 1;
}

// Maps the key's symbol under the current layout, not its place on the keyboard. Letters, digits
// and F1 to F12 are contiguous in both numberings, so an offset is enough: SDLK_c is 2 past SDLK_a
// and gives 65 + 2 = 67. Keys without a case give AppKey_Invalid.
U16 app_key_from_sdl(SDL_Keycode key)
{
    if (key >= SDLK_a && key <= SDLK_z) {
        return (U16)(AppKey_A + (key - SDLK_a));
    }
    if (key >= SDLK_0 && key <= SDLK_9) {
        return (U16)(AppKey_0 + (key - SDLK_0));
    }
    if (key >= SDLK_F1 && key <= SDLK_F12) {
        return (U16)(AppKey_F1 + (key - SDLK_F1));
    }
    switch (key) {
    case SDLK_SPACE: return AppKey_Space;
    case SDLK_QUOTE: return AppKey_Apostrophe;
    case SDLK_COMMA: return AppKey_Comma;
    case SDLK_MINUS: return AppKey_Minus;
    case SDLK_PERIOD: return AppKey_Period;
    case SDLK_SLASH: return AppKey_Slash;
    case SDLK_SEMICOLON: return AppKey_Semicolon;
    case SDLK_EQUALS: return AppKey_Equal;
    case SDLK_LEFTBRACKET: return AppKey_LeftBracket;
    case SDLK_BACKSLASH: return AppKey_Backslash;
    case SDLK_RIGHTBRACKET: return AppKey_RightBracket;
    case SDLK_BACKQUOTE: return AppKey_GraveAccent;
    case SDLK_ESCAPE: return AppKey_Escape;
    case SDLK_RETURN: return AppKey_Enter;
    // The keypad's Enter is folded into the main one, so the application cannot tell them apart.
    case SDLK_KP_ENTER: return AppKey_Enter;
    case SDLK_TAB: return AppKey_Tab;
    case SDLK_BACKSPACE: return AppKey_Backspace;
    case SDLK_INSERT: return AppKey_Insert;
    case SDLK_DELETE: return AppKey_Delete;
    case SDLK_RIGHT: return AppKey_Right;
    case SDLK_LEFT: return AppKey_Left;
    case SDLK_DOWN: return AppKey_Down;
    case SDLK_UP: return AppKey_Up;
    case SDLK_PAGEUP: return AppKey_PageUp;
    case SDLK_PAGEDOWN: return AppKey_PageDown;
    case SDLK_HOME: return AppKey_Home;
    case SDLK_END: return AppKey_End;
    case SDLK_LSHIFT: return AppKey_LeftShift;
    case SDLK_LCTRL: return AppKey_LeftControl;
    case SDLK_LALT: return AppKey_LeftAlt;
    case SDLK_LGUI: return AppKey_LeftSuper;
    case SDLK_RSHIFT: return AppKey_RightShift;
    case SDLK_RCTRL: return AppKey_RightControl;
    case SDLK_RALT: return AppKey_RightAlt;
    case SDLK_RGUI: return AppKey_RightSuper;
    default: return AppKey_Invalid;
    }
}

// Takes the mask as an argument so that it serves both the keys held now (app_modifiers) and those
// stored with a key event (app_dispatch). The KMOD masks used here cover the left and the right
// key.
static U32 app_key_modifiers(U16 keys)
{
    U32 m = 0;
    if (keys & KMOD_SHIFT) {
        m |= AppModifier_Shift;
    }
    if (keys & KMOD_CTRL) {
        m |= AppModifier_Ctrl;
    }
    if (keys & KMOD_ALT) {
        m |= AppModifier_Alt;
    }
    if (keys & KMOD_GUI) {
        m |= AppModifier_Super;
    }
    return m;
}

// The keys and mouse buttons as SDL knows them at the time of the call, which may be later than
// the event being dispatched.
U32 app_modifiers(void)
{
    U32 m = app_key_modifiers((U16)SDL_GetModState());
    U32 buttons = SDL_GetMouseState(nullptr, nullptr);
    if (buttons & SDL_BUTTON(SDL_BUTTON_LEFT)) {
        m |= AppModifier_LeftMouse;
    }
    if (buttons & SDL_BUTTON(SDL_BUTTON_RIGHT)) {
        m |= AppModifier_RightMouse;
    }
    if (buttons & SDL_BUTTON(SDL_BUTTON_MIDDLE)) {
        m |= AppModifier_MiddleMouse;
    }
    return m;
}

U8 app_button_from_sdl(U8 button)
{
    switch (button) {
    case SDL_BUTTON_LEFT: return AppMouseButton_Left;
    case SDL_BUTTON_RIGHT: return AppMouseButton_Right;
    case SDL_BUTTON_MIDDLE: return AppMouseButton_Middle;
    default: return AppMouseButton_Invalid;
    }
}

// Fills in what the events share, from the state at the time of the call; callers then overwrite
// what their SDL event states more exactly. The rest stays zero.
AppEvent app_event_make(U8 type)
{
    AppEvent e = {};
    e.type = type;
    e.modifiers = app_modifiers();
    // Zero would mean the left button, so events without a button need the explicit invalid value.
    e.mouse_button = AppMouseButton_Invalid;
    e.framebuffer_width = g_app.fb_width;
    e.framebuffer_height = g_app.fb_height;
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    F32 s = app_window_to_fb_scale();
    e.mouse_x = (F32)x * s;
    e.mouse_y = (F32)y * s;
    return e;
}

void app_send(const AppEvent *e)
{
    if (g_app.desc.event_cb) {
        g_app.desc.event_cb(e);
    }
}

// The quit request goes to the application first; it may cancel it.
void app_send_quit_request(void)
{
    // Cleared before the event goes out, so that a cancel left from earlier cannot stop this quit.
    // The callback runs inside app_send, so the flag is final when it is read below. Without an
    // event callback nothing cancels, and the loop ends.
    g_app.quit_cancelled = 0;
    AppEvent e = app_event_make(AppEventType_QuitRequested);
    app_send(&e);
    if (!g_app.quit_cancelled) {
        g_app.quit_ordered = 1;
    }
}

void app_window_event(const SDL_WindowEvent *we)
{
    switch (we->event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
        // The size is read before the event is made, because app_event_make copies it; the other
        // way round the event would carry the old size.
        app_update_size();
        AppEvent e = app_event_make(AppEventType_Resized);
        app_send(&e);
        break;
    }
    case SDL_WINDOWEVENT_MINIMIZED: {
        AppEvent e = app_event_make(AppEventType_Iconified);
        app_send(&e);
        break;
    }
    case SDL_WINDOWEVENT_RESTORED: {
        AppEvent e = app_event_make(AppEventType_Restored);
        app_send(&e);
        break;
    }
    case SDL_WINDOWEVENT_FOCUS_GAINED: {
        AppEvent e = app_event_make(AppEventType_Focused);
        app_send(&e);
        break;
    }
    case SDL_WINDOWEVENT_FOCUS_LOST: {
        AppEvent e = app_event_make(AppEventType_Unfocused);
        app_send(&e);
        break;
    }
    case SDL_WINDOWEVENT_ENTER: {
        AppEvent e = app_event_make(AppEventType_MouseEnter);
        app_send(&e);
        break;
    }
    case SDL_WINDOWEVENT_LEAVE: {
        AppEvent e = app_event_make(AppEventType_MouseLeave);
        app_send(&e);
        break;
    }
    default:
        break;
    }
}

// Translates one SDL event and calls the application before returning. Event types without a case
// are dropped, among them the SDL_USEREVENT that app_wake pushes.
void app_dispatch(const SDL_Event *ev)
{
    F32 s = app_window_to_fb_scale();
    switch (ev->type) {
    case SDL_QUIT:
        app_send_quit_request();
        break;
    case SDL_WINDOWEVENT:
        app_window_event(&ev->window);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        AppEvent e = app_event_make(ev->type == SDL_KEYDOWN ? AppEventType_KeyDown
                                                             : AppEventType_KeyUp);
        // The keys held when this key went down, not now: a batch of events
        // can hold the press of Ctrl+Q and the release of Ctrl.
        e.modifiers = (e.modifiers & ~(U32)(AppModifier_Shift | AppModifier_Ctrl |
                                            AppModifier_Alt | AppModifier_Super)) |
                      app_key_modifiers(ev->key.keysym.mod);
        e.key_code = app_key_from_sdl(ev->key.keysym.sym);
        e.key_repeat = ev->key.repeat ? 1 : 0;
        app_send(&e);
        break;
    }
    case SDL_TEXTINPUT: {
        const char *text = ev->text.text;
        I64 length = (I64)strnlen(text, sizeof(ev->text.text));
        // One SDL event may hold several characters, and each decoded code point becomes its own
        // Char event. The two bytes of "é" give one event with 0xE9. A result of 0xFFFFFFFF sends
        // nothing, but the position still moves on by d.advance, so the text after it is read. The
        // loop relies on that advance being positive.
        for (I64 at = 0; at < length;) {
            Utf8Decode d = utf8_decode((const U8 *)text + at, length - at);
            at += d.advance;
            if (d.codepoint != 0xFFFFFFFFu) {
                AppEvent e = app_event_make(AppEventType_Char);
                e.char_code = d.codepoint;
                app_send(&e);
            }
        }
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        AppEvent e = app_event_make(ev->type == SDL_MOUSEBUTTONDOWN ? AppEventType_MouseDown
                                                                     : AppEventType_MouseUp);
        e.mouse_button = app_button_from_sdl(ev->button.button);
        // The position stored with the click replaces the current one from app_event_make, since
        // the pointer may have moved on while the event was queued.
        e.mouse_x = (F32)ev->button.x * s;
        e.mouse_y = (F32)ev->button.y * s;
        app_send(&e);
        break;
    }
    case SDL_MOUSEMOTION: {
        AppEvent e = app_event_make(AppEventType_MouseMove);
        e.mouse_x = (F32)ev->motion.x * s;
        e.mouse_y = (F32)ev->motion.y * s;
        app_send(&e);
        break;
    }
    case SDL_DROPFILE: {
        if (ev->drop.file) {
            AppEvent e = app_event_make(AppEventType_FileDropped);
            e.dropped_path = s8_from_cstr(ev->drop.file, 1 << 20);
            app_send(&e);
            // SDL hands the path's memory to the receiver of the event. It is freed after the
            // callback has returned, because dropped_path is read during it.
            SDL_free(ev->drop.file);
        }
        break;
    }
    case SDL_MOUSEWHEEL: {
        AppEvent e = app_event_make(AppEventType_MouseScroll);
        // SDL counts one per notch; Windows' 120 per notch reaches the UI as
        // 4 (sokol divides by 30), and the UI's amounts are tuned for that.
        // Touchpads and high-resolution wheels give fractions, kept in proportion.
        F32 sign = ev->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        // A flipped wheel reports both amounts negated, and the sign turns them back. With 4 units
        // per notch, a preciseY of 0.5 on a flipped wheel gives -1 × 4 × 0.5 = -2.
        e.scroll_x = sign * APP_SCROLL_UNITS_PER_NOTCH * ev->wheel.preciseX;
        e.scroll_y = sign * APP_SCROLL_UNITS_PER_NOTCH * ev->wheel.preciseY;
        app_send(&e);
        break;
    }
    default:
        break;
    }
}

void app_set_icon(void)
{
    // The side must agree with the size of g_app.icon_pixels, since app_icon_image writes side ×
    // side × 4 bytes without knowing the buffer's length.
    AppIconImage icon = app_icon_image(64, g_app.icon_pixels);
    // The surface borrows the pixels instead of copying them, with 64 × 4 = 256 bytes to a row.
    // RGBA32 names the byte order red, green, blue, alpha on any machine, as app_icon_image writes
    // it. A failure is logged and the window goes without the icon.
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(
        (void *)icon.pixels, icon.width, icon.height, 32, icon.width * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) {
        log_print("app: the window icon could not be made: %s\n", SDL_GetError());
        return;
    }
    SDL_SetWindowIcon(g_app.window, surface);
    // Frees the surface alone; the pixels belong to g_app, and SDL keeps its own copy of the icon.
    SDL_FreeSurface(surface);
}

// Creates the window, its context and the cursors. On failure it logs the reason and leaves
// g_app.window null; SDL_Quit is left to app_run.
bool app_open_window(void)
{
    const AppDesc *d = &g_app.desc;
    // The context attributes, multisampling included, must be set before SDL_CreateWindow, which
    // picks the window's pixel format from them.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    if (d->sample_count > 1) {
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 1);
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, d->sample_count);
    }
    g_app.display_scale = d->high_dpi ? app_desktop_scale() : 1;
    // Where the window system does not scale, the window is opened at the
    // display's scale so that its logical size is the one asked for.
    I32 w = (I32)((F32)d->width * g_app.display_scale);
    // For example, a height of 800 logical pixels at a display scale of 1.5 opens a window 1200
    // high.
    I32 h = (I32)((F32)d->height * g_app.display_scale);
    U32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    if (d->high_dpi) {
        flags |= SDL_WINDOW_ALLOW_HIGHDPI;
    }
    g_app.window = SDL_CreateWindow(d->window_title ? d->window_title : "", SDL_WINDOWPOS_CENTERED,
                                    SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!g_app.window) {
        log_print("app: the window could not be opened: %s\n", SDL_GetError());
        return false;
    }
    g_app.gl = SDL_GL_CreateContext(g_app.window);
    if (!g_app.gl) {
        log_print("app: no OpenGL 3.3 core context: %s\n", SDL_GetError());
        // The window is undone here because the caller does not call app_close_window after a
        // failure.
        SDL_DestroyWindow(g_app.window);
        g_app.window = nullptr;
        return false;
    }
    // The swap interval applies to the current context, so the context is made current first. A
    // refused interval is not fatal, as app_pace then keeps the loop from spinning.
    SDL_GL_MakeCurrent(g_app.window, g_app.gl);
    if (SDL_GL_SetSwapInterval(d->swap_interval) != 0) {
        log_print("app: no vertical sync (%s); frames are paced by the clock\n", SDL_GetError());
    }
    // Read before app_run calls init_cb, so that the application already finds the real
    // framebuffer size there.
    app_update_size();
    // A cursor that cannot be made stays null, and app_set_mouse_cursor then ignores requests for
    // it.
    g_app.cursors[AppCursor_Arrow] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    g_app.cursors[AppCursor_ResizeUpDown] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZENS);
    g_app.cursors[AppCursor_ResizeLeftRight] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEWE);
    app_set_icon();
    return true;
}

// The context goes before the window it was made for. Handles are cleared, so a second call does
// nothing and later calls see that there is no window.
void app_close_window(void)
{
    for (SDL_Cursor *&cursor : g_app.cursors) {
        if (cursor) {
            SDL_FreeCursor(cursor);
            cursor = nullptr;
        }
    }
    if (g_app.gl) {
        SDL_GL_DeleteContext(g_app.gl);
    }
    if (g_app.window) {
        SDL_DestroyWindow(g_app.window);
    }
    g_app.gl = nullptr;
    g_app.window = nullptr;
}

bool app_window_hidden(void)
{
    return (SDL_GetWindowFlags(g_app.window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
}

// Without a working vertical sync (a virtual display, a driver setting)
// the loop would spin; keep it near the display's refresh rate instead.
void app_pace(U64 frame_start_us)
{
    SDL_DisplayMode mode = {};
    int rate = 60;
    // A failed query or a refresh rate of 0, which SDL uses for unknown, leaves the 60 Hz default.
    if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(g_app.window), &mode) == 0 &&
        mode.refresh_rate > 0) {
        rate = mode.refresh_rate;
    }
    U64 period = 1000000u / (U64)rate;
    U64 spent = os_now_microseconds() - frame_start_us;
    // At 60 Hz the period is 16666 µs, so a turn that took 5000 µs sleeps 11666 / 1000 = 11 ms.
    // The test leaves out remainders of a millisecond or less and keeps the unsigned subtraction
    // from wrapping when the frame ran over. A swap that waited for the display has counted as
    // time spent. An interval of 0 asks for no pacing.
    if (g_app.desc.swap_interval > 0 && spent + 1000 < period) {
        SDL_Delay((U32)((period - spent) / 1000));
    }
}

// Without a display SDL falls back to drivers that draw into memory; a
// window there would run unseen, so they count only when asked for by name.
bool app_driver_shows_windows(void)
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver) {
        return false;
    }
    bool unseen = strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0 ||
                  strcmp(driver, "evdev") == 0;
    const char *asked = SDL_getenv("SDL_VIDEODRIVER");
    // A driver such as "x11" passes by itself; "dummy" passes when SDL_VIDEODRIVER is exactly
    // "dummy".
    return !unseen || (asked && strcmp(asked, driver) == 0);
}

} // namespace

// Rounded to quarter steps: a setting a little off a whole scale should not
// blur the text.
static F32 app_scale_round(F64 scale)
{
    // Written as a negation so that a NaN also ends here and gives 1.
    if (!(scale > 0)) {
        return 1;
    }
    // 1.3 becomes floor(5.2 + 0.5) / 4 = 1.25, and 1.4 becomes floor(5.6 + 0.5) / 4 = 1.5. The
    // result is then held between 1 and 4, so 0.75 gives 1.
    F32 rounded = (F32)floor(scale * 4.0 + 0.5) / 4.0f;
    return rounded < 1 ? 1 : (rounded > 4 ? 4 : rounded);
}

// A positive number that is the whole text, or 0.
static F64 app_positive_number(const char *text)
{
    if (!text || !*text) {
        return 0;
    }
    char *end = nullptr;
    F64 value = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t')) {
        end += 1;
    }
    // Trailing spaces and tabs are allowed, but "2x" gives 0 because text is left over. Text
    // without a number gives 0 as well, since strtod returns 0 for it. The upper bound also keeps
    // out infinity.
    return end && *end == 0 && value > 0 && value < 1000 ? value : 0;
}

// The first source with a usable number decides. A variable that is unset, empty or malformed
// counts as absent, so the next source is tried.
F32 app_scale_from_desktop(const char *gdk_scale, const char *qt_scale_factor, const char *x_resources)
{
    F64 gdk = app_positive_number(gdk_scale);
    if (gdk > 0) {
        return app_scale_round(gdk);
    }
    F64 qt = app_positive_number(qt_scale_factor);
    if (qt > 0) {
        return app_scale_round(qt);
    }
    // "Xft.dpi:\t192" on a line of its own; 96 is a scale of 1.
    for (const char *line = x_resources; line && *line;) {
        const char *end = strchr(line, '\n');
        size_t length = end ? (size_t)(end - line) : strlen(line);
        static const char name[] = "Xft.dpi:";
        // The length test demands at least one character after the colon and keeps the comparison
        // within the line.
        if (length > sizeof(name) - 1 && strncmp(line, name, sizeof(name) - 1) == 0) {
            char value[64] = {};
            size_t n = length - (sizeof(name) - 1);
            // At most 63 bytes are copied into the zeroed buffer, so its last byte stays zero and
            // the number ends there instead of running into the next line.
            memcpy(value, line + sizeof(name) - 1, n < sizeof(value) - 1 ? n : sizeof(value) - 1);
            const char *at = value;
            while (*at == ' ' || *at == '\t') {
                at += 1;
            }
            F64 dpi = app_positive_number(at);
            if (dpi > 0) {
                // 192 gives 2, and 120 gives 1.25. A line whose value is not usable does not end
                // the search; a later Xft.dpi line may still decide.
                return app_scale_round(dpi / 96.0);
            }
        }
        line = end ? end + 1 : nullptr;
    }
    return 1;
}

int app_run(const AppDesc *desc)
{
    // Drops anything left by an earlier run or by app_headless_setup. The description is copied
    // for the helpers, but the loop below still reads callbacks through desc, so the caller's
    // struct must live until app_run returns.
    memset((void *)&g_app, 0, sizeof(g_app));
    g_app.desc = *desc;
    // Hints are set before SDL_Init and the window's creation so that both see them. The first
    // keeps SDL from asking the X11 window manager to bypass the compositor; the second delivers
    // the click that focuses the window as a normal click too.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // The program handles interrupt and termination itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        log_print("app: no display to open a window on: %s\n", SDL_GetError());
        return 1;
    }
    if (!app_driver_shows_windows()) {
        log_print("app: no display to open a window on\n");
        SDL_Quit();
        return 1;
    }
    if (!app_open_window()) {
        SDL_Quit();
        return 1;
    }
    // The window is open and its OpenGL context current by now, so init_cb can create GPU
    // resources.
    if (desc->init_cb) {
        desc->init_cb();
    }
    while (!g_app.quit_ordered) {
        SDL_Event ev;
        // A frame that changed nothing lets the loop sleep until an event
        // comes or the time the application named has passed. A minimised
        // or hidden window draws nothing (a swap there may block until it
        // shows again), and its ticks wake at least every APP_HIDDEN_TICK_US.
        U64 wait = g_app.wait_us;
        // A hidden window with no wait set would spin, so 0 becomes 100000 µs and longer waits are
        // cut to that. A shorter wait, such as 50000 µs, is kept.
        if (app_window_hidden() && (wait == 0 || wait > APP_HIDDEN_TICK_US)) {
            wait = APP_HIDDEN_TICK_US;
        }
        // A pending quit request skips the wait, or it could sit unseen until some event arrived.
        if (wait > 0 && !g_app.quit_requested) {
            // Rounded up, so that a wait of 1 µs becomes 1 ms and not a timeout of 0.
            // APP_WAIT_FOREVER exceeds what the int argument holds and is cut to INT32_MAX
            // milliseconds, after which the loop simply makes one more turn.
            U64 ms = (wait + 999) / 1000;
            if (SDL_WaitEventTimeout(&ev, ms > INT32_MAX ? INT32_MAX : (int)ms)) {
                // The wait has taken this event off the queue, so it must be dispatched here or it
                // would be lost.
                app_dispatch(&ev);
            }
        }
        // A wait lasts for one turn. It is cleared before the frame or tick runs, so that a new
        // call to app_wait_for_events there survives until the next turn.
        g_app.wait_us = 0;
        U64 start = os_now_microseconds();
        while (SDL_PollEvent(&ev)) {
            app_dispatch(&ev);
        }
        // Checked after the events, so a request made in an event callback is answered in the same
        // turn. One made in a frame or tick is answered in the next.
        if (app_take_quit_request()) {
            app_send_quit_request();
        }
        if (g_app.quit_ordered) {
            break;
        }
        // Asked again because the events just dispatched may have hidden or restored the window.
        // This path skips the swap, the frame count and app_pace; the wait at the top of the loop
        // paces it instead.
        if (app_window_hidden()) {
            if (desc->tick_cb) {
                desc->tick_cb();
            }
            continue;
        }
        app_update_size();
        if (desc->frame_cb) {
            desc->frame_cb();
        }
        SDL_GL_SwapWindow(g_app.window);
        // Counted after the swap, so app_frame_count gives 0 throughout the first frame.
        g_app.frame_count += 1;
        app_pace(start);
    }
    // Runs while the context still exists, so that the application can release its OpenGL objects.
    if (desc->cleanup_cb) {
        desc->cleanup_cb();
    }
    app_close_window();
    SDL_Quit();
    return 0;
}

I32 app_width(void)
{
    return g_app.fb_width;
}

I32 app_height(void)
{
    return g_app.fb_height;
}

F32 app_dpi_scale(void)
{
    // This is the case after app_headless_setup, where SDL has no window to measure.
    if (!g_app.window) {
        return g_app.display_scale;
    }
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(g_app.window, &w, &h);
    // A window system that scales (Wayland, macOS) gives a framebuffer larger
    // than the window; X11 does not, so the display's DPI decides.
    if (w > 0 && g_app.fb_width > w) {
        return (F32)g_app.fb_width / (F32)w;
    }
    return g_app.display_scale;
}

void app_headless_setup(I32 width, I32 height, F32 dpi_scale)
{
    // With a window open, app_update_size would overwrite these values at the next frame.
    Assert(!g_app.window);
    g_app.fb_width = width;
    g_app.fb_height = height;
    g_app.display_scale = dpi_scale;
}

void app_set_mouse_cursor(AppCursor cursor)
{
    // The range test comes first because the value indexes the array. Repeating the current cursor
    // costs no SDL call, and a missing one leaves both the shown cursor and the record unchanged.
    if (cursor >= AppCursor_Count || cursor == g_app.cursor || !g_app.cursors[cursor]) {
        return;
    }
    g_app.cursor = cursor;
    SDL_SetCursor(g_app.cursors[cursor]);
}

void app_set_clipboard_text(S8 text)
{
    if (!g_app.window) {
        return;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    // SDL takes a zero-terminated string while an S8 carries its length, so a copy is formatted;
    // it must live until the SDL call returns.
    S8 z = s8_format(scratch.arena, "%v", text);
    SDL_SetClipboardText((const char *)z.ptr);
    scratch_end(scratch);
}

void app_show_message_box(S8 text)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 z = s8_format(scratch.arena, "%v", text); // with its terminating zero
    // Without a window SDL is not called at all; if it fails to show the box, the text is logged
    // just the same.
    if (!g_app.window ||
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, "", (const char *)z.ptr, g_app.window) != 0) {
        log_print("%v\n", text);
    }
    scratch_end(scratch);
}

// The event carries nothing; its arrival ends SDL_WaitEventTimeout. If the loop is busy, it stays
// queued and cuts the next wait short, so the wake is not lost. A hidden window answers with a
// tick instead of a frame.
void app_wake(void)
{
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    SDL_PushEvent(&event);
}

// Leaves a flag for the loop, so no callback runs inside this call. Requests made before the loop
// looks merge into one QuitRequested event.
void app_request_quit(void)
{
    g_app.quit_requested = 1;
}

// Has an effect during the QuitRequested callback, since app_send_quit_request clears the flag
// just before it and reads it just after.
void app_cancel_quit(void)
{
    g_app.quit_cancelled = 1;
}

// Reading clears the flag, so one request is not answered twice.
bool app_take_quit_request(void)
{
    bool requested = g_app.quit_requested;
    g_app.quit_requested = 0;
    return requested;
}

void *app_gl_get_proc_address(const char *name)
{
    return SDL_GL_GetProcAddress(name);
}

void *app_native_window(void)
{
    return nullptr; // OpenGL draws through the context SDL made
}

// The last call before the loop's next wait wins, and 0 takes an earlier wait back.
void app_wait_for_events(U64 microseconds)
{
    g_app.wait_us = microseconds;
}

U64 app_frame_count(void)
{
    return g_app.frame_count;
}
