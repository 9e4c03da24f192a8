// tnw.exe as a user runs it: arguments in any script through wmain, and
// `tnw.exe record` on a system whose event tracing cannot be consumed (wine's
// is a stub), which must say so, run nothing and leave no run folder behind.
#include <gtest/gtest.h>

#include "windows/windows_fixture.h"

namespace {

std::wstring tnw_path(void)
{
    return win_wide(TNW_PATH);
}

// Each argument goes through win_quote, so paths with spaces reach the program as one argument.
// The working folder is the test's own. A run over 120 seconds is terminated and keeps exit code
// 0xffffffff, which fails the callers' exit code checks.
WinRun tnw(const WinTempFolder &folder, const std::vector<std::wstring> &args)
{
    std::wstring line = L"tnw.exe";
    for (const std::wstring &arg : args) {
        line += L" " + win_quote(arg);
    }
    return win_run(tnw_path(), line, folder, 120000, folder.path.c_str());
}

// A folder that doesn't exist gives false, just like an empty one. The "." and ".." entries that
// the search lists don't count.
bool has_entries(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    do {
        found = found || (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

} // namespace

TEST(TnwWin32, RecordingFilesWithNamesInAnyScriptAreRead)
{
    WinTempFolder folder;
    std::wstring source = win_wide(TNW_SOURCE_DIR "/fuzz/corpus/recording_read_fuzz/v8_build");
    // A hex escape takes in every hex digit after it, so each one here is followed by a character
    // that isn't one: "t", a space, a backslash or a dot.
    std::wstring copy = folder.at(L"\x00e9t\x00e9 \x6784\x5efa.tnw");
    ASSERT_TRUE(CopyFileW(source.c_str(), copy.c_str(), FALSE));
    WinRun summarised = tnw(folder, {L"summary", copy});
    EXPECT_EQ(summarised.exit_code, 0u) << summarised.error_output;

    WinRun missing = tnw(folder, {L"dump", folder.at(L"\x00e9-missing.tnw")});
    EXPECT_EQ(missing.exit_code, 1u);
    // The path is compared as UTF-8 bytes, so a name mangled on its way in or out fails here.
    EXPECT_NE(missing.error_output.find("Couldn't open file '" +
                                        win_utf8(folder.at(L"\x00e9-missing.tnw")) + "'"),
              std::string::npos)
        << missing.error_output;

    WinRun usage = tnw(folder, {});
    EXPECT_EQ(usage.exit_code, 2u);
    EXPECT_NE(usage.error_output.find("usage: tnw dump FILE"), std::string::npos);
}

TEST(TnwWin32, RecordWithoutUsableTracingSaysSoAndRunsNothing)
{
    // Wine's ntdll exports this function and Windows' own doesn't.
    bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!under_wine) {
        GTEST_SKIP() << "event tracing may work here; this checks the path where it cannot";
    }
    WinTempFolder folder;
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring marker = folder.at(L"ran.txt");
    // The marker file exists only if the echo and its redirection were carried out.
    WinRun run = tnw(folder, {L"record", L"-o", folder.at(L"out.tnw"), L"--", L"echo",
                              L"x>" + marker});
    EXPECT_EQ(run.exit_code, 2u) << run.error_output;
    EXPECT_NE(run.error_output.find("OpenTrace failed"), std::string::npos) << run.error_output;
    EXPECT_NE(run.error_output.find("Recording failed."), std::string::npos) << run.error_output;
    EXPECT_FALSE(win_exists(marker)); // the build never ran
    EXPECT_FALSE(win_exists(folder.at(L"out.tnw")));
    // The run folder was made and removed again.
    EXPECT_FALSE(has_entries(std::wstring(temp) + L"tnw"));
}
