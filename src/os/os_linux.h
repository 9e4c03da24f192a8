// Helpers shared by the Linux backends of the os layer.
#pragma once

#include "base/base.h"

// A zero-terminated copy of `path` for system calls, in `arena`; null for an
// empty path or one with a zero byte inside (the system would act on a
// shorter path).
const char *os_cstr_from_s8(Arena *arena, S8 path);
