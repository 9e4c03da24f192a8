// Leak-checker suppressions for test programs that open a window: libdbus
// (used by SDL) and the Mesa driver keep allocations until process exit by
// design. The driver is kept loaded so its frames can be named at exit.
#pragma once

#include <dlfcn.h>

extern "C" const char *__lsan_default_suppressions(void)
{
    return "leak:libdbus-1.so\n"
           "leak:_dri.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libLLVM\n"
           "leak:libX11.so\n";
}

// Call before the first window opens.
inline void gl_keep_driver_loaded(void)
{
    const char *drivers[] = {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                             "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0"};
    for (const char *path : drivers) {
        dlopen(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
}
