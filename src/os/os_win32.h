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

// The process that started this one: its id (0 when unknown) and its
// program's file name, in `arena`, from a snapshot of the processes.
U32 os_parent_process(Arena *arena, S8 *name);

// How a process's rights came about, as its token says: one of the two
// halves of an administrator's split token, or a token that was never split
// (an ordinary user's, or an administrator's where the prompt is off).
enum OsElevation : U8 {
    OsElevation_Unknown = 0, // the process or its token could not be opened
    OsElevation_Unsplit = 1,
    OsElevation_Elevated = 2, // the administrator half
    OsElevation_Limited = 3,  // the filtered half an unelevated terminal runs with
};
OsElevation os_process_elevation(U32 pid);
