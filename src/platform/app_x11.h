// The X11 side of the SDL window platform, kept apart from SDL's headers.
#pragma once

#include <stddef.h>

// The X resources of the default display (the text `xrdb` loaded) into
// `out`, cut to fit and zero-terminated; empty without an X display.
void app_x_resources(char *out, size_t capacity);
