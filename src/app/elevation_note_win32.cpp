/*
 * Detects that Windows started this process elevated and apart from the terminal it was typed in,
 * and explains the consequences to the user. elevation_note_print collects the elevation of this
 * process and its parent and the parent's name; elevation_note decides from those values alone, so
 * it can be called with made-up ones.
 */
#include "app/elevation_note_win32.h"

static bool elevation_name_is_shell(S8 name)
{
    static const char *const shells[] = {"cmd.exe", "powershell.exe", "pwsh.exe", "powershell_ise.exe",
                                         "bash.exe", "sh.exe"};
    for (const char *shell : shells) {
        S8 known = s8_from_cstr(shell, 64);
        bool same = known.count == name.count;
        for (I64 i = 0; same && i < name.count; i += 1) {
            // Only the given name is folded, and only its ASCII capitals, so the entries in the
            // table must stay in lower case. "CMD.EXE" matches, "cmd" fails on its length.
            U8 c = name.ptr[i];
            same = (c >= 'A' && c <= 'Z' ? (U8)(c + 32) : c) == known.ptr[i];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

S8 elevation_note(OsElevation self, OsElevation parent, S8 parent_name, bool build_given)
{
    if (self != OsElevation_Elevated || parent != OsElevation_Limited ||
        !(build_given || elevation_name_is_shell(parent_name))) {
        return S8{};
    }
    return s8("tarnwick: Windows started this copy as administrator apart from the terminal it was typed in, "
              "so the terminal's environment (a Developer Prompt's INCLUDE, LIB and PATH, an activated "
              "virtual environment) and its redirections do not reach the build, and the prompt does not "
              "wait; start tarnwick from a terminal opened with \"Run as administrator\" instead\n");
}

void elevation_note_print(bool build_given)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 parent_name = {};
    U32 parent = os_parent_process(scratch.arena, &parent_name);
    // Without a parent the elevation stays unknown, which yields no note.
    OsElevation parent_elevation = parent != 0 ? os_process_elevation(parent) : OsElevation_Unknown;
    S8 note = elevation_note(os_process_elevation(GetCurrentProcessId()), parent_elevation, parent_name,
                             build_given);
    if (note.count > 0) {
        log_print("%v", note);
    }
    scratch_end(scratch);
}
