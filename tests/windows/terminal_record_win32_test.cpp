// The terminal mode on Windows from start to end, as `tnw.exe record` runs
// it: run folder, wrapper environment, launch through the command
// interpreter, the wrapper in front of the compiler, the build's exit code
// and the saved recording. Event tracing cannot run under wine, so a tracer
// that starts and reports nothing stands in for it; the recording is empty.
#include <gtest/gtest.h>

#include "app/terminal_record.h"
#include "windows/windows_fixture.h"

namespace {

RecordError quiet_tracer_start(void)
{
    return 0;
}

void quiet_tracer_stop(void)
{
}

const Tracer quiet_tracer = {quiet_tracer_start, quiet_tracer_stop, nullptr};

} // namespace

// The fake compiler writes down its arguments and environment.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    if (_wcsicmp(own_name, L"rustc.exe") != 0) {
        return -1;
    }
    std::string text;
    for (int i = 0; i < argc; i += 1) {
        text += win_utf8(argv[i]) + "\n";
    }
    wchar_t value[32768];
    DWORD length = GetEnvironmentVariableW(L"RUSTC_BOOTSTRAP", value, 32768);
    text += "RUSTC_BOOTSTRAP=" + win_utf8(std::wstring(value, length)) + "\n";
    GetEnvironmentVariableW(L"TNW_TEST_OUT", value, 32768);
    win_write(value, text);
    return 5;
}

TEST(TerminalRecordWin32, BuildRunsThroughTheWrapperAndItsExitCodeIsReturned)
{
    WinTempFolder folder;
    std::wstring bin = folder.at(L"bin");
    ASSERT_TRUE(CreateDirectoryW(bin.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(win_module_path().c_str(), (bin + L"\\rustc.exe").c_str(), FALSE));
    std::wstring out = folder.at(L"seen.txt");
    wchar_t old_path[32768];
    GetEnvironmentVariableW(L"PATH", old_path, 32768);
    SetEnvironmentVariableW(L"PATH", (bin + L";" + old_path).c_str());
    SetEnvironmentVariableW(L"TNW_TEST_OUT", out.c_str());
    wchar_t old_tmp[32768];
    DWORD tmp_length = GetEnvironmentVariableW(L"TMP", old_tmp, 32768);
    SetEnvironmentVariableW(L"TMP", (folder.path + L"\\").c_str());

    trace_install(&quiet_tracer);
    std::string recording = folder.utf8_at(L"build.tnw");
    const char *args[] = {"rustc.exe", "--edition", "2021", "main.rs"};
    int code = terminal_record(win_s8(recording), false, 4, args);

    EXPECT_EQ(code, 5);
    std::string seen = win_read(out);
    std::string run_prefix = folder.utf8_at(L"tnw") + "\\" + std::to_string(GetCurrentProcessId()) + "-";
    EXPECT_EQ(seen.rfind("rustc.exe\n--edition\n2021\nmain.rs\n-Zself-profile=" + run_prefix, 0), 0u)
        << seen;
    EXPECT_NE(seen.find("\n-Zself-profile-events="), std::string::npos) << seen;
    EXPECT_NE(seen.find("RUSTC_BOOTSTRAP=1\n"), std::string::npos) << seen;
    EXPECT_TRUE(win_exists(win_wide(recording)));

    SetEnvironmentVariableW(L"PATH", old_path);
    SetEnvironmentVariableW(L"TNW_TEST_OUT", nullptr);
    SetEnvironmentVariableW(L"TMP", tmp_length > 0 ? old_tmp : nullptr);
}

// Without -o the recording goes into the working folder under a name made of
// the folder's last component and the program's: with backslashes, spaces
// and a drive in the folder's path, that is "build here exit.tnw" beside it.
TEST(TerminalRecordWin32, WithoutAFileNameTheRecordingIsSavedInTheWorkingFolder)
{
    WinTempFolder folder;
    std::wstring project = folder.at(L"build here");
    ASSERT_TRUE(CreateDirectoryW(project.c_str(), nullptr));
    wchar_t old_folder[32768];
    GetCurrentDirectoryW(32768, old_folder);
    ASSERT_TRUE(SetCurrentDirectoryW(project.c_str()));
    wchar_t old_tmp[32768];
    DWORD tmp_length = GetEnvironmentVariableW(L"TMP", old_tmp, 32768);
    SetEnvironmentVariableW(L"TMP", (folder.path + L"\\").c_str());

    trace_install(&quiet_tracer);
    const char *args[] = {"exit", "3"};
    int first = terminal_record(S8{}, false, 2, args);
    int second = terminal_record(S8{}, false, 2, args);

    SetCurrentDirectoryW(old_folder);
    SetEnvironmentVariableW(L"TMP", tmp_length > 0 ? old_tmp : nullptr);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 3);
    EXPECT_TRUE(win_exists(project + L"\\build here exit.tnw"));
    // The second never replaces the first.
    EXPECT_TRUE(win_exists(project + L"\\build here exit 2.tnw"));
}
