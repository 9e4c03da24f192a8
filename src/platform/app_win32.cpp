// The window platform on Win32: one window whose client area the Direct3D 11
// backend draws into (app_native_window), a message loop that sleeps when the
// application says nothing changes, per-monitor DPI (the manifest declares
// the awareness; the scale is the window's DPI ÷ 96 and the window keeps its
// logical size when it moves to a monitor of another DPI), mouse with
// capture while a button is held, the wheel at 4 units a notch, keys with
// the modifiers they went down with, cursors, dropped files, the quit
// request the application may cancel, ticks while minimised and the end of
// the user's session.
#include "platform/app_platform.h"

#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

typedef UINT(WINAPI *GetDpiForWindowFn)(HWND);
typedef BOOL(WINAPI *AdjustWindowRectExForDpiFn)(LPRECT, DWORD, BOOL, DWORD, UINT);

struct AppWin32 {
    AppDesc desc;
    HWND window;
    HCURSOR cursors[AppCursor_Count];
    U8 cursor;
    I32 fb_width, fb_height;
    UINT dpi;           // of the window's monitor; 96 is a scale of 1
    F32 headless_scale; // app_headless_setup's, without a window
    U8 mouse_inside;    // a leave is being tracked
    U32 buttons_down;   // AppModifier mouse bits, for the capture
    U16 high_surrogate; // the first half of a character in two WM_CHARs
    U8 minimised;
    U8 in_size_move;    // the user drags the window's edge: frames run from WM_SIZE
    U8 initialised;     // init_cb ran
    U8 quit_requested;  // app_request_quit was called
    U8 quit_cancelled;  // the application cancelled the pending quit
    U8 quit_ordered;    // the loop ends after this frame
    U8 session_ended;   // session_end_cb ran
    U64 wait_us;        // before the next frame, wait this long for a message
    U64 frame_count;
    GetDpiForWindowFn get_dpi_for_window;
    AdjustWindowRectExForDpiFn adjust_for_dpi;
};

AppWin32 g_app;

const DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
const DWORD kWindowExStyle = WS_EX_APPWINDOW | WS_EX_WINDOWEDGE | WS_EX_ACCEPTFILES;
const wchar_t kWindowClass[] = L"TarnwickWindow";

UINT app_window_dpi(void)
{
    if (g_app.window && g_app.get_dpi_for_window) {
        UINT dpi = g_app.get_dpi_for_window(g_app.window);
        if (dpi > 0) {
            return dpi;
        }
    }
    HDC dc = GetDC(nullptr);
    int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc) {
        ReleaseDC(nullptr, dc);
    }
    return dpi > 0 ? (UINT)dpi : 96;
}

// The window's outer rectangle for a client area of the given size.
RECT app_outer_rect(I32 width, I32 height, UINT dpi)
{
    RECT rect = {0, 0, width, height};
    if (g_app.adjust_for_dpi) {
        g_app.adjust_for_dpi(&rect, kWindowStyle, FALSE, kWindowExStyle, dpi);
    } else {
        AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
    }
    return rect;
}

void app_update_size(void)
{
    RECT rect = {};
    GetClientRect(g_app.window, &rect);
    g_app.fb_width = rect.right - rect.left > 0 ? rect.right - rect.left : 1;
    g_app.fb_height = rect.bottom - rect.top > 0 ? rect.bottom - rect.top : 1;
}

U16 app_key_from_vk(WPARAM vk, LPARAM lparam)
{
    bool extended = (lparam & (1 << 24)) != 0;
    if (vk >= 'A' && vk <= 'Z') {
        return (U16)(AppKey_A + (vk - 'A'));
    }
    if (vk >= '0' && vk <= '9') {
        return (U16)(AppKey_0 + (vk - '0'));
    }
    if (vk >= VK_F1 && vk <= VK_F12) {
        return (U16)(AppKey_F1 + (vk - VK_F1));
    }
    switch (vk) {
    case VK_SPACE: return AppKey_Space;
    case VK_OEM_7: return AppKey_Apostrophe;
    case VK_OEM_COMMA: return AppKey_Comma;
    case VK_OEM_MINUS: return AppKey_Minus;
    case VK_OEM_PERIOD: return AppKey_Period;
    case VK_OEM_2: return AppKey_Slash;
    case VK_OEM_1: return AppKey_Semicolon;
    case VK_OEM_PLUS: return AppKey_Equal;
    case VK_OEM_4: return AppKey_LeftBracket;
    case VK_OEM_5: return AppKey_Backslash;
    case VK_OEM_6: return AppKey_RightBracket;
    case VK_OEM_3: return AppKey_GraveAccent;
    case VK_ESCAPE: return AppKey_Escape;
    case VK_RETURN: return AppKey_Enter;
    case VK_TAB: return AppKey_Tab;
    case VK_BACK: return AppKey_Backspace;
    case VK_INSERT: return AppKey_Insert;
    case VK_DELETE: return AppKey_Delete;
    case VK_RIGHT: return AppKey_Right;
    case VK_LEFT: return AppKey_Left;
    case VK_DOWN: return AppKey_Down;
    case VK_UP: return AppKey_Up;
    case VK_PRIOR: return AppKey_PageUp;
    case VK_NEXT: return AppKey_PageDown;
    case VK_HOME: return AppKey_Home;
    case VK_END: return AppKey_End;
    case VK_SHIFT:
        // Which shift key: the scan code tells (0x36 is the right one).
        return ((lparam >> 16) & 0xff) == 0x36 ? AppKey_RightShift : AppKey_LeftShift;
    case VK_LSHIFT: return AppKey_LeftShift;
    case VK_RSHIFT: return AppKey_RightShift;
    case VK_CONTROL: return extended ? AppKey_RightControl : AppKey_LeftControl;
    case VK_MENU: return extended ? AppKey_RightAlt : AppKey_LeftAlt;
    case VK_LWIN: return AppKey_LeftSuper;
    case VK_RWIN: return AppKey_RightSuper;
    default: return AppKey_Invalid;
    }
}

// The modifier keys as they were when the message being handled was made,
// and the mouse buttons held.
U32 app_modifiers(void)
{
    U32 m = 0;
    if (GetKeyState(VK_SHIFT) & 0x8000) {
        m |= AppModifier_Shift;
    }
    if (GetKeyState(VK_CONTROL) & 0x8000) {
        m |= AppModifier_Ctrl;
    }
    if (GetKeyState(VK_MENU) & 0x8000) {
        m |= AppModifier_Alt;
    }
    if ((GetKeyState(VK_LWIN) | GetKeyState(VK_RWIN)) & 0x8000) {
        m |= AppModifier_Super;
    }
    return m | g_app.buttons_down;
}

AppEvent app_event_make(U8 type)
{
    AppEvent e = {};
    e.type = type;
    e.modifiers = app_modifiers();
    e.mouse_button = AppMouseButton_Invalid;
    e.framebuffer_width = g_app.fb_width;
    e.framebuffer_height = g_app.fb_height;
    POINT p = {};
    if (GetCursorPos(&p) && ScreenToClient(g_app.window, &p)) {
        e.mouse_x = (F32)p.x;
        e.mouse_y = (F32)p.y;
    }
    return e;
}

void app_send(const AppEvent *e)
{
    if (g_app.desc.event_cb && g_app.initialised) {
        g_app.desc.event_cb(e);
    }
}

void app_send_type(U8 type)
{
    AppEvent e = app_event_make(type);
    app_send(&e);
}

// The quit request goes to the application first; it may cancel it.
void app_send_quit_request(void)
{
    g_app.quit_cancelled = 0;
    app_send_type(AppEventType_QuitRequested);
    if (!g_app.quit_cancelled) {
        g_app.quit_ordered = 1;
    }
}

void app_mouse_button(U8 type, U8 button, U32 bit, LPARAM lparam)
{
    if (type == AppEventType_MouseDown) {
        if (g_app.buttons_down == 0) {
            SetCapture(g_app.window); // a drag goes on outside the window
        }
        g_app.buttons_down |= bit;
    } else {
        g_app.buttons_down &= ~bit;
        if (g_app.buttons_down == 0) {
            ReleaseCapture();
        }
    }
    AppEvent e = app_event_make(type);
    e.mouse_button = button;
    e.mouse_x = (F32)GET_X_LPARAM(lparam);
    e.mouse_y = (F32)GET_Y_LPARAM(lparam);
    app_send(&e);
}

void app_mouse_move(LPARAM lparam)
{
    if (!g_app.mouse_inside) {
        g_app.mouse_inside = 1;
        TRACKMOUSEEVENT track = {};
        track.cbSize = sizeof(track);
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = g_app.window;
        TrackMouseEvent(&track);
        app_send_type(AppEventType_MouseEnter);
    }
    AppEvent e = app_event_make(AppEventType_MouseMove);
    e.mouse_x = (F32)GET_X_LPARAM(lparam);
    e.mouse_y = (F32)GET_Y_LPARAM(lparam);
    app_send(&e);
}

// WHEEL_DELTA (120) a notch; the UI takes APP_SCROLL_UNITS_PER_NOTCH (4).
void app_wheel(F32 x_delta, F32 y_delta)
{
    AppEvent e = app_event_make(AppEventType_MouseScroll);
    F32 per_unit = (F32)WHEEL_DELTA / APP_SCROLL_UNITS_PER_NOTCH;
    e.scroll_x = x_delta / per_unit;
    e.scroll_y = y_delta / per_unit;
    app_send(&e);
}

void app_key(WPARAM wparam, LPARAM lparam, bool down)
{
    AppEvent e = app_event_make(down ? AppEventType_KeyDown : AppEventType_KeyUp);
    e.key_code = app_key_from_vk(wparam, lparam);
    e.key_repeat = down && (lparam & (1 << 30)) ? 1 : 0;
    app_send(&e);
}

void app_char(WPARAM wparam)
{
    U32 unit = (U32)wparam;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        g_app.high_surrogate = (U16)unit;
        return;
    }
    U32 codepoint = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (g_app.high_surrogate == 0) {
            return;
        }
        codepoint = 0x10000 + (((U32)g_app.high_surrogate - 0xD800) << 10) + (unit - 0xDC00);
    }
    g_app.high_surrogate = 0;
    // Control characters come as key events.
    if (codepoint < 32 || codepoint == 127) {
        return;
    }
    AppEvent e = app_event_make(AppEventType_Char);
    e.char_code = codepoint;
    app_send(&e);
}

void app_drop(HDROP drop)
{
    UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; i += 1) {
        UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0) {
            continue;
        }
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        U16 *units = arena_push_array<U16>(scratch.arena, (I64)length + 1);
        DragQueryFileW(drop, i, (wchar_t *)units, length + 1);
        AppEvent e = app_event_make(AppEventType_FileDropped);
        e.dropped_path = s8_from_s16(scratch.arena, S16{units, (I64)length});
        app_send(&e);
        scratch_end(scratch);
    }
    DragFinish(drop);
}

void app_run_frame(void)
{
    app_update_size();
    if (g_app.desc.frame_cb) {
        g_app.desc.frame_cb();
    }
    g_app.frame_count += 1;
}

// The system ends the session once the window procedure returns from
// WM_ENDSESSION, so the application saves its work before that, once.
void app_end_session(void)
{
    if (g_app.session_ended || !g_app.initialised) {
        return;
    }
    g_app.session_ended = 1;
    if (g_app.desc.session_end_cb) {
        g_app.desc.session_end_cb();
    }
}

LRESULT CALLBACK app_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (!g_app.window) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    switch (message) {
    case WM_CLOSE:
        app_send_quit_request();
        return 0;
    case WM_ERASEBKGND:
        return 1; // the frame paints every pixel
    case WM_QUERYENDSESSION:
        return TRUE; // log-off and shut-down are never held up
    case WM_ENDSESSION:
        // FALSE: another program refused and the session goes on.
        if (wparam) {
            app_end_session();
        }
        return 0;
    case WM_SIZE: {
        app_update_size();
        if (wparam == SIZE_MINIMIZED) {
            g_app.minimised = 1;
            app_send_type(AppEventType_Iconified);
        } else {
            if (g_app.minimised) {
                g_app.minimised = 0;
                app_send_type(AppEventType_Restored);
            }
            app_send_type(AppEventType_Resized);
            // While the user drags an edge the system's own loop runs; the
            // window is drawn from here meanwhile.
            if (g_app.in_size_move && g_app.initialised) {
                app_run_frame();
            }
        }
        return 0;
    }
    case WM_ENTERSIZEMOVE:
        g_app.in_size_move = 1;
        break;
    case WM_EXITSIZEMOVE:
        g_app.in_size_move = 0;
        break;
    case WM_DPICHANGED: {
        // The new monitor's DPI: the system proposes the rectangle that keeps
        // the window's logical size.
        g_app.dpi = HIWORD(wparam);
        const RECT *r = (const RECT *)lparam;
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        app_update_size();
        app_send_type(AppEventType_Resized);
        return 0;
    }
    case WM_SETFOCUS:
        app_send_type(AppEventType_Focused);
        break;
    case WM_KILLFOCUS:
        app_send_type(AppEventType_Unfocused);
        break;
    case WM_SETCURSOR:
        if (LOWORD(lparam) == HTCLIENT) {
            SetCursor(g_app.cursors[g_app.cursor]);
            return TRUE;
        }
        break;
    case WM_LBUTTONDOWN:
        app_mouse_button(AppEventType_MouseDown, AppMouseButton_Left, AppModifier_LeftMouse, lparam);
        return 0;
    case WM_LBUTTONUP:
        app_mouse_button(AppEventType_MouseUp, AppMouseButton_Left, AppModifier_LeftMouse, lparam);
        return 0;
    case WM_RBUTTONDOWN:
        app_mouse_button(AppEventType_MouseDown, AppMouseButton_Right, AppModifier_RightMouse, lparam);
        return 0;
    case WM_RBUTTONUP:
        app_mouse_button(AppEventType_MouseUp, AppMouseButton_Right, AppModifier_RightMouse, lparam);
        return 0;
    case WM_MBUTTONDOWN:
        app_mouse_button(AppEventType_MouseDown, AppMouseButton_Middle, AppModifier_MiddleMouse, lparam);
        return 0;
    case WM_MBUTTONUP:
        app_mouse_button(AppEventType_MouseUp, AppMouseButton_Middle, AppModifier_MiddleMouse, lparam);
        return 0;
    case WM_CAPTURECHANGED:
        // Lost to another window (a dialog): no button stays held here.
        if ((HWND)lparam != hwnd && g_app.buttons_down != 0) {
            U32 held = g_app.buttons_down;
            g_app.buttons_down = 0;
            if (held & AppModifier_LeftMouse) {
                AppEvent e = app_event_make(AppEventType_MouseUp);
                e.mouse_button = AppMouseButton_Left;
                app_send(&e);
            }
        }
        break;
    case WM_MOUSEMOVE:
        app_mouse_move(lparam);
        return 0;
    case WM_MOUSELEAVE:
        g_app.mouse_inside = 0;
        app_send_type(AppEventType_MouseLeave);
        return 0;
    case WM_MOUSEWHEEL:
        app_wheel(0, (F32)GET_WHEEL_DELTA_WPARAM(wparam));
        return 0;
    case WM_MOUSEHWHEEL:
        app_wheel((F32)GET_WHEEL_DELTA_WPARAM(wparam), 0);
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        app_key(wparam, lparam, true);
        if (message == WM_KEYDOWN) {
            return 0;
        }
        break; // Alt+F4 and the window menu stay the system's
    case WM_KEYUP:
    case WM_SYSKEYUP:
        app_key(wparam, lparam, false);
        if (message == WM_KEYUP) {
            return 0;
        }
        break;
    case WM_CHAR:
        app_char(wparam);
        return 0;
    case WM_DROPFILES:
        app_drop((HDROP)wparam);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool app_open_window(void)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32) {
        g_app.get_dpi_for_window = (GetDpiForWindowFn)(void *)GetProcAddress(user32, "GetDpiForWindow");
        g_app.adjust_for_dpi =
            (AdjustWindowRectExForDpiFn)(void *)GetProcAddress(user32, "AdjustWindowRectExForDpi");
    }
    g_app.cursors[AppCursor_Arrow] = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
    g_app.cursors[AppCursor_ResizeUpDown] = LoadCursorW(nullptr, (LPCWSTR)IDC_SIZENS);
    g_app.cursors[AppCursor_ResizeLeftRight] = LoadCursorW(nullptr, (LPCWSTR)IDC_SIZEWE);

    // The icon resource, at the sizes the system uses for the title bar and
    // the task bar; the system's own icon when the program carries none.
    HICON large = (HICON)LoadImageW(instance, L"IDI_ICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                    GetSystemMetrics(SM_CYICON), 0);
    HICON small = (HICON)LoadImageW(instance, L"IDI_ICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), 0);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_OWNDC;
    wc.lpfnWndProc = app_window_proc;
    wc.hInstance = instance;
    wc.hCursor = g_app.cursors[AppCursor_Arrow];
    wc.hIcon = large ? large : LoadIconW(nullptr, (LPCWSTR)IDI_WINLOGO);
    wc.hIconSm = small;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) {
        log_print("app: RegisterClassExW failed: %lu\n", GetLastError());
        return false;
    }

    const AppDesc *d = &g_app.desc;
    // The client area is the logical size at the primary monitor's DPI;
    // WM_DPICHANGED corrects it when the window opens on another one.
    UINT dpi = d->high_dpi ? app_window_dpi() : 96;
    I32 w = (I32)((I64)d->width * dpi / 96);
    I32 h = (I32)((I64)d->height * dpi / 96);
    RECT outer = app_outer_rect(w, h, dpi);
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S16 title = s16_from_s8(scratch.arena, s8_from_cstr(d->window_title ? d->window_title : "", 4096));
    HWND hwnd = CreateWindowExW(kWindowExStyle, kWindowClass, (const wchar_t *)title.ptr, kWindowStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr, instance, nullptr);
    scratch_end(scratch);
    if (!hwnd) {
        log_print("app: CreateWindowExW failed: %lu\n", GetLastError());
        UnregisterClassW(kWindowClass, instance);
        return false;
    }
    g_app.window = hwnd;
    g_app.dpi = d->high_dpi ? app_window_dpi() : 96;
    if (g_app.dpi != dpi) {
        // Opened on a monitor of another DPI than the primary one.
        RECT again = app_outer_rect((I32)((I64)d->width * g_app.dpi / 96),
                                    (I32)((I64)d->height * g_app.dpi / 96), g_app.dpi);
        SetWindowPos(hwnd, nullptr, 0, 0, again.right - again.left, again.bottom - again.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (large) {
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, (LPARAM)large);
    }
    if (small) {
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, (LPARAM)small);
    }
    DragAcceptFiles(hwnd, TRUE);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    app_update_size();
    return true;
}

void app_close_window(void)
{
    if (g_app.window) {
        DestroyWindow(g_app.window);
    }
    UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
    g_app.window = nullptr;
}

// Takes every message queued; false once WM_QUIT came.
bool app_pump(void)
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            g_app.quit_ordered = 1;
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

} // namespace

int app_run(const AppDesc *desc)
{
    memset((void *)&g_app, 0, sizeof(g_app));
    g_app.desc = *desc;
    if (!app_open_window()) {
        return 1;
    }
    if (desc->init_cb) {
        desc->init_cb();
    }
    g_app.initialised = 1;
    while (!g_app.quit_ordered) {
        // A frame that changed nothing lets the loop sleep until a message
        // comes or the time the application named has passed. A minimised
        // window draws nothing, and its ticks wake at least every
        // APP_HIDDEN_TICK_US: a build's end or a signal is noticed meanwhile.
        bool minimised = IsIconic(g_app.window) != 0;
        U64 wait = g_app.wait_us;
        if (minimised && (wait == 0 || wait > APP_HIDDEN_TICK_US)) {
            wait = APP_HIDDEN_TICK_US;
        }
        if (wait > 0 && !g_app.quit_requested) {
            U64 ms = (wait + 999) / 1000;
            DWORD timeout = wait >= APP_WAIT_FOREVER ? INFINITE : (ms >= INFINITE ? INFINITE - 1 : (DWORD)ms);
            MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        g_app.wait_us = 0;
        app_pump();
        if (app_take_quit_request()) {
            app_send_quit_request();
        }
        if (g_app.quit_ordered) {
            break;
        }
        if (IsIconic(g_app.window)) {
            if (g_app.desc.tick_cb) {
                g_app.desc.tick_cb();
            }
            continue;
        }
        app_run_frame();
    }
    if (desc->cleanup_cb) {
        desc->cleanup_cb();
    }
    app_close_window();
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
    if (!g_app.window) {
        return g_app.headless_scale;
    }
    if (!g_app.desc.high_dpi) {
        return 1;
    }
    return (F32)g_app.dpi / 96.0f;
}

void app_headless_setup(I32 width, I32 height, F32 dpi_scale)
{
    Assert(!g_app.window);
    g_app.fb_width = width;
    g_app.fb_height = height;
    g_app.headless_scale = dpi_scale;
}

void app_set_mouse_cursor(AppCursor cursor)
{
    if (cursor >= AppCursor_Count || cursor == g_app.cursor) {
        return;
    }
    g_app.cursor = cursor;
    // Applied at once when the mouse is over the client area; WM_SETCURSOR
    // keeps it there.
    POINT p = {};
    if (g_app.window && GetCursorPos(&p) && WindowFromPoint(p) == g_app.window) {
        SetCursor(g_app.cursors[cursor]);
    }
}

void app_set_clipboard_text(S8)
{
    // The OS layer's os_clipboard_set_text puts the text on the Windows
    // clipboard itself; the window adds nothing.
}

void app_show_message_box(S8 text)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S16 wide = s16_from_s8(scratch.arena, text);
    if (!g_app.window || MessageBoxW(g_app.window, (const wchar_t *)wide.ptr, L"", MB_OK | MB_ICONINFORMATION) == 0) {
        log_print("%v\n", text);
    }
    scratch_end(scratch);
}

void app_wake(void)
{
    if (g_app.window) {
        PostMessageW(g_app.window, WM_NULL, 0, 0);
    }
}

void app_request_quit(void)
{
    g_app.quit_requested = 1;
    app_wake();
}

void app_cancel_quit(void)
{
    g_app.quit_cancelled = 1;
}

bool app_take_quit_request(void)
{
    bool requested = g_app.quit_requested;
    g_app.quit_requested = 0;
    return requested;
}

void *app_gl_get_proc_address(const char *)
{
    return nullptr; // the Windows window draws with Direct3D 11
}

void *app_native_window(void)
{
    return g_app.window;
}

void app_wait_for_events(U64 microseconds)
{
    g_app.wait_us = microseconds;
}

U64 app_frame_count(void)
{
    return g_app.frame_count;
}
