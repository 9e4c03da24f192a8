/*
 * Fetches the display's resource text over a connection opened just for this call.
 */
#include "platform/app_x11.h"

#include <string.h>

#include <X11/Xlib.h>

void app_x_resources(char *out, size_t capacity)
{
    // With zero, capacity - 1 below would wrap.
    if (capacity == 0) {
        return;
    }
    out[0] = 0;
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        return;
    }
    // Xlib owns this string and frees it with the display, so copy before closing.
    if (const char *resources = XResourceManagerString(display)) {
        size_t n = strlen(resources);
        n = n < capacity - 1 ? n : capacity - 1;
        memcpy(out, resources, n);
        out[n] = 0;
    }
    XCloseDisplay(display);
}
