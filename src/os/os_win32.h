// Helpers shared by the Windows backends of the os layer.
#pragma once

#include "base/base.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// A zero-terminated UTF-16 copy of `text` for system calls, in `arena`; null
// for an empty text or one with a zero byte inside (the system would act on
// a shorter path).
const wchar_t *os_wide_from_s8(Arena *arena, S8 text);
// The UTF-8 form of a zero-terminated wide text of at most `max_units` units.
S8 os_s8_from_wide(Arena *arena, const wchar_t *text, I64 max_units);
// The program's UTF-16 arguments as a null-terminated array of UTF-8 texts
// in `arena`, for an entry point wmain hands them to.
char **os_args_utf8(Arena *arena, int argc, wchar_t **argv);
