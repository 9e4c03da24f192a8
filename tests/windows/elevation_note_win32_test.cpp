// The note for a window program that the system elevated apart from the
// terminal it was typed in, and the facts it rests on: the parent process
// and the half of a split token each process runs with.
#include <gtest/gtest.h>

#include "app/elevation_note_win32.h"
#include "windows/windows_fixture.h"

// Run as "parent-of.exe OUT": writes the parent's id and program name.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    if (_wcsicmp(own_name, L"parent-of.exe") != 0 || argc != 2) {
        return -1;
    }
    Arena arena = {};
    arena_setup(&arena);
    S8 name = {};
    U32 parent = os_parent_process(&arena, &name);
    bool written = win_write(argv[1], std::to_string(parent) + " " + win_string(name));
    arena_release(&arena);
    return written ? 0 : 1;
}

TEST(ElevationNote, SaidOnlyForAnElevatedCopyOfALimitedTerminal)
{
    struct Case {
        OsElevation self;
        OsElevation parent;
        const char *parent_name;
        bool build_given;
        bool said;
    };
    const Case cases[] = {
        {OsElevation_Elevated, OsElevation_Limited, "cmd.exe", true, true},
        {OsElevation_Elevated, OsElevation_Limited, "PowerShell.EXE", false, true},
        {OsElevation_Elevated, OsElevation_Limited, "pwsh.exe", false, true},
        // Explorer opening a recording: no terminal lost anything.
        {OsElevation_Elevated, OsElevation_Limited, "explorer.exe", false, false},
        // A build command from any unelevated program loses its environment.
        {OsElevation_Elevated, OsElevation_Limited, "explorer.exe", true, true},
        // Typed in an elevated terminal, or where the token is never split.
        {OsElevation_Elevated, OsElevation_Elevated, "cmd.exe", true, false},
        {OsElevation_Unsplit, OsElevation_Unsplit, "cmd.exe", true, false},
        {OsElevation_Elevated, OsElevation_Unknown, "cmd.exe", true, false},
        {OsElevation_Limited, OsElevation_Limited, "cmd.exe", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.parent_name) + (c.build_given ? " with a build" : ""));
        S8 note = elevation_note(c.self, c.parent, s8_from_cstr(c.parent_name, 64), c.build_given);
        EXPECT_EQ(note.count > 0, c.said);
        if (note.count > 0) {
            std::string text = win_string(note);
            EXPECT_NE(text.find("Run as administrator"), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
        }
    }
}

TEST(ElevationNote, TheParentAndTheTokensAreRead)
{
    WinTempFolder folder;
    ASSERT_TRUE(CopyFileW(win_module_path().c_str(), folder.at(L"parent-of.exe").c_str(), FALSE));
    std::wstring out = folder.at(L"parent.txt");
    WinRun run = win_run(folder.at(L"parent-of.exe"), L"parent-of.exe " + win_quote(out), folder);
    ASSERT_EQ(run.exit_code, 0u) << run.error_output;
    std::wstring self = win_module_path();
    std::string own_name = win_utf8(self.substr(self.find_last_of(L'\\') + 1));
    EXPECT_EQ(win_read(out), std::to_string(GetCurrentProcessId()) + " " + own_name);

    EXPECT_NE(os_process_elevation(GetCurrentProcessId()), OsElevation_Unknown);
    EXPECT_EQ(os_process_elevation(0xfffffff0u), OsElevation_Unknown); // no such process
}
