// Launching on Windows: the environment block, the shell chosen by the parent
// program, exit codes, polling, and the job that takes every process of the
// build with it.
#include <gtest/gtest.h>

#include "os/os_launch_win32.h"
#include "windows/windows_fixture.h"

#include <wincrypt.h>

namespace {

std::vector<std::string> block_entries(S16 block)
{
    std::vector<std::string> entries;
    const wchar_t *at = (const wchar_t *)block.ptr;
    while (*at) {
        entries.push_back(win_utf8(at));
        at += wcslen(at) + 1;
    }
    // One more zero ends it; an empty block is two zeros.
    EXPECT_EQ(at + (entries.empty() ? 2 : 1), (const wchar_t *)block.ptr + block.count);
    return entries;
}

std::string base64_reference(const std::string &bytes)
{
    DWORD size = 0;
    DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    CryptBinaryToStringA((const BYTE *)bytes.data(), (DWORD)bytes.size(), flags, nullptr, &size);
    std::string out(size, '\0');
    CryptBinaryToStringA((const BYTE *)bytes.data(), (DWORD)bytes.size(), flags, out.data(), &size);
    out.resize(size);
    return out;
}

bool process_ends_within(DWORD pid, DWORD ms)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) {
        return true; // already gone
    }
    bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Waits until `path` has content (a helper wrote its process id there).
DWORD pid_from_file(const std::wstring &path)
{
    for (int i = 0; i < 300; i += 1) {
        std::string text = win_read(path);
        if (!text.empty() && text.back() == '\n') {
            return (DWORD)std::stoul(text);
        }
        Sleep(50);
    }
    return 0;
}

U64 poll_to_end(OsProcess process)
{
    U64 code = 12345;
    for (int i = 0; i < 600 && !os_process_poll(process, &code); i += 1) {
        os_process_wait(process, 100000);
    }
    return code;
}

} // namespace

// Copies of this program stand in for the shells, for a program that
// launches a build, and for a process of the build that runs until killed.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    bool shell = _wcsicmp(own_name, L"pwsh.exe") == 0 || _wcsicmp(own_name, L"powershell.exe") == 0 ||
                 _wcsicmp(own_name, L"powershell_ise.exe") == 0;
    if (shell && argc == 4 && wcscmp(argv[1], L"-NoProfile") == 0 &&
        wcscmp(argv[2], L"-EncodedCommand") == 0) {
        // Run as the build's shell: the command is written down, decoded.
        DWORD size = 0;
        CryptStringToBinaryW(argv[3], 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr);
        std::wstring command(size / 2, L'\0');
        CryptStringToBinaryW(argv[3], 0, CRYPT_STRING_BASE64, (BYTE *)command.data(), &size, nullptr,
                             nullptr);
        wchar_t out[MAX_PATH];
        GetEnvironmentVariableW(L"TNW_TEST_OUT", out, MAX_PATH);
        return win_write(out, win_utf8(std::wstring(own_name) + L": " + command)) ? 0 : 1;
    }
    if (shell && argc == 3 && wcscmp(argv[1], L"launch") == 0) {
        // Run as the user's shell: starts the launching program.
        WinTempFolder scratch;
        WinRun run = win_run(argv[2], L"launcher.exe \"write this\"", scratch);
        fputs(run.error_output.c_str(), stderr);
        return (int)run.exit_code;
    }
    if (_wcsicmp(own_name, L"launcher.exe") == 0 && argc == 2) {
        os_standard_streams_reserve();
        LaunchedProcess launched = os_shell_command_launch(win_s8(win_utf8(argv[1])), EnvList{});
        if (launched.process.pid == 0) {
            return 90;
        }
        return (int)poll_to_end(launched.process);
    }
    if (_wcsicmp(own_name, L"holder.exe") == 0 && argc == 2) {
        // Launches a build while it holds a file the C runtime opened
        // (inheritable, as the runtime makes them); the build looks for it.
        FILE *held = _wfopen(argv[1], L"w");
        if (!held) {
            return 91;
        }
        HANDLE handle = (HANDLE)_get_osfhandle(_fileno(held));
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags) || !(flags & HANDLE_FLAG_INHERIT)) {
            return 92; // nothing to show: the runtime no longer makes them inheritable
        }
        os_standard_streams_reserve();
        std::string command = "looker.exe " + std::to_string((unsigned long long)(uintptr_t)handle);
        LaunchedProcess launched = os_shell_command_launch(win_s8(command), EnvList{});
        U64 code = launched.process.pid != 0 ? poll_to_end(launched.process) : 90;
        fclose(held);
        return (int)code;
    }
    if (_wcsicmp(own_name, L"looker.exe") == 0 && argc == 2) {
        // 0 when the handle the launching program held is not ours, 9 when it is.
        HANDLE handle = (HANDLE)(uintptr_t)std::stoull(argv[1]);
        DWORD flags = 0;
        return GetHandleInformation(handle, &flags) && GetFileType(handle) == FILE_TYPE_DISK ? 9 : 0;
    }
    if (_wcsicmp(own_name, L"cmd.exe") == 0) {
        // A command interpreter planted beside the launching program.
        wchar_t out[MAX_PATH];
        GetEnvironmentVariableW(L"TNW_TEST_OUT", out, MAX_PATH);
        win_write(out, "planted cmd.exe ran");
        return 42;
    }
    if (_wcsicmp(own_name, L"echoargs.exe") == 0) {
        // Writes down the arguments it was given, as the C runtime read
        // them, each followed by a zero byte.
        std::string text;
        for (int i = 1; i < argc; i += 1) {
            text += win_utf8(argv[i]) + std::string(1, '\0');
        }
        wchar_t out[MAX_PATH];
        GetEnvironmentVariableW(L"TNW_TEST_OUT", out, MAX_PATH);
        return win_write(out, text) ? 0 : 1;
    }
    if (_wcsicmp(own_name, L"sleeper.exe") == 0 && argc == 2) {
        win_write(argv[1], std::to_string(GetCurrentProcessId()) + "\n");
        Sleep(60000);
        return 0;
    }
    return -1;
}

TEST(OsLaunchWin32, EnvironmentBlockIsSortedIgnoringCaseAndStable)
{
    Arena arena = {};
    arena_setup(&arena);
    struct Case {
        std::vector<EnvVar> vars;
        std::vector<std::string> expected;
    } cases[] = {
        {{{s8("Path"), s8("C:\\bin")}, {s8("ALLUSERSPROFILE"), s8("C:\\ProgramData")}},
         {"ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\bin"}},
        // Names equal but for case keep their order.
        {{{s8("b"), s8("1")}, {s8("A"), s8("2")}, {s8("a"), s8("3")}, {s8("=C:"), s8("C:\\x")}},
         {"=C:=C:\\x", "A=2", "a=3", "b=1"}},
        {{{s8("EMPTY"), s8("")}, {s8("UNICODE"), s8("\xc3\xa9\xe2\x9c\x93")}},
         {"EMPTY=", "UNICODE=\xc3\xa9\xe2\x9c\x93"}},
        {{}, {}},
    };
    for (Case &c : cases) {
        EnvList list = {c.vars.data(), (U32)c.vars.size()};
        S16 block = os_environment_block(&arena, list);
        EXPECT_EQ(block_entries(block), c.expected);
        EXPECT_GE(block.count, 2);
    }
    arena_release(&arena);
}

TEST(OsLaunchWin32, EnvironmentIsReadWholeInPairs)
{
    Arena arena = {};
    arena_setup(&arena);
    SetEnvironmentVariableW(L"TNW_TEST_PAIR", L"a=b \x00e9");
    EnvList env = os_environment_read(&arena);
    ASSERT_NE(env.vars, nullptr);
    int found = 0;
    for (U32 i = 0; i < env.count; i += 1) {
        if (s8_equal(env.vars[i].name, s8("TNW_TEST_PAIR"))) {
            EXPECT_EQ(win_string(env.vars[i].value), "a=b \xc3\xa9");
            found += 1;
        }
        EXPECT_GT(env.vars[i].name.count, 0);
    }
    EXPECT_EQ(found, 1);
    SetEnvironmentVariableW(L"TNW_TEST_PAIR", nullptr);
    arena_release(&arena);
}

TEST(OsLaunchWin32, ShellFollowsTheParentProgram)
{
    struct Case {
        const char *parent;
        const char *shell;
    } cases[] = {
        {"pwsh.exe", "pwsh.exe"},       {"PWSH.EXE", "pwsh.exe"},
        {"powershell.exe", "powershell.exe"}, {"PowerShell_ISE.exe", "powershell.exe"},
        {"explorer.exe", "cmd.exe"},    {"pwsh", "cmd.exe"},
        {"", "cmd.exe"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(win_string(os_shell_from_parent(win_s8(c.parent))), c.shell) << c.parent;
    }
    Arena arena = {};
    arena_setup(&arena);
    EXPECT_EQ(win_string(os_shell_command_line(&arena, s8("cmd.exe"), s8("cargo build \"x y\""))),
              "cmd.exe /d /c cargo build \"x y\"");
    std::string command = "cargo build --release \xc3\xa9";
    std::wstring wide = win_wide(command);
    // The command, then what makes PowerShell end with the build's exit code.
    wide += win_wide(OS_POWERSHELL_EXIT_CODE);
    std::string expected = "pwsh.exe -NoProfile -EncodedCommand " +
                           base64_reference(std::string((const char *)wide.data(), wide.size() * 2));
    EXPECT_EQ(win_string(os_shell_command_line(&arena, s8("pwsh.exe"), win_s8(command))), expected);
    arena_release(&arena);
}

TEST(OsLaunchWin32, ShellIsDetectedFromTheProgramThatStartedUs)
{
    WinTempFolder folder;
    std::wstring self = win_module_path();
    for (const wchar_t *name : {L"pwsh.exe", L"powershell.exe", L"powershell_ise.exe", L"launcher.exe"}) {
        ASSERT_TRUE(CopyFileW(self.c_str(), folder.at(name).c_str(), FALSE));
    }
    std::wstring out = folder.at(L"shell-out.txt");
    wchar_t old_path[32768];
    GetEnvironmentVariableW(L"PATH", old_path, 32768);
    SetEnvironmentVariableW(L"PATH", (folder.path + L";" + old_path).c_str());
    SetEnvironmentVariableW(L"TNW_TEST_OUT", out.c_str());
    // The launch names the shell it chose in its diagnostic line.
    SetEnvironmentVariableW(L"TNW_DEBUG", L"1");
    struct Case {
        const wchar_t *parent;
        std::string written;
    } cases[] = {
        {L"pwsh.exe", "pwsh.exe: write this" OS_POWERSHELL_EXIT_CODE},
        {L"powershell.exe", "powershell.exe: write this" OS_POWERSHELL_EXIT_CODE},
        {L"powershell_ise.exe", "powershell.exe: write this" OS_POWERSHELL_EXIT_CODE},
    };
    for (const Case &c : cases) {
        DeleteFileW(out.c_str());
        WinRun run = win_run(folder.at(c.parent),
                             std::wstring(c.parent) + L" launch " + win_quote(folder.at(L"launcher.exe")),
                             folder);
        EXPECT_EQ(run.exit_code, 0u) << run.error_output;
        EXPECT_EQ(win_read(out), c.written);
        EXPECT_NE(run.error_output.find("shell=" + c.written.substr(0, c.written.find(':'))),
                  std::string::npos)
            << run.error_output;
    }
    // Started by anything else (this test program), the command interpreter.
    WinRun run = win_run(folder.at(L"launcher.exe"), L"launcher.exe \"exit 7\"", folder);
    EXPECT_EQ(run.exit_code, 7u) << run.error_output;
    EXPECT_NE(run.error_output.find("shell=cmd.exe"), std::string::npos) << run.error_output;
    SetEnvironmentVariableW(L"PATH", old_path);
    SetEnvironmentVariableW(L"TNW_TEST_OUT", nullptr);
    SetEnvironmentVariableW(L"TNW_DEBUG", nullptr);
}

TEST(OsLaunchWin32, MissingStandardInputFailsTheLaunch)
{
    WinTempFolder folder;
    ASSERT_TRUE(CopyFileW(win_module_path().c_str(), folder.at(L"launcher.exe").c_str(), FALSE));
    WinRun run = win_run(folder.at(L"launcher.exe"), L"launcher.exe \"exit 0\"", folder, 60000,
                         nullptr, true);
    EXPECT_EQ(run.exit_code, 90u) << run.error_output;
    EXPECT_NE(run.error_output.find("os_shell_command_launch: standard handle 0 is unavailable"),
              std::string::npos)
        << run.error_output;
}

TEST(OsLaunchWin32, ExitCodesEnvironmentAndPolling)
{
    WinTempFolder folder;
    Arena arena = {};
    arena_setup(&arena);
    os_standard_streams_reserve();
    struct Case {
        const char *command;
        U64 code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 300", 300}, {"no-such-program-tnw", 9009}};
    for (const Case &c : cases) {
        LaunchedProcess launched = os_shell_command_launch(s8_from_cstr(c.command, 100), EnvList{});
        ASSERT_NE(launched.process.pid, 0) << c.command;
        ASSERT_NE(launched.job.id, 0);
        EXPECT_EQ(poll_to_end(launched.process), c.code) << c.command;
        CloseHandle((HANDLE)(intptr_t)launched.job.id);
    }

    // The list is the child's whole environment.
    std::string out = folder.utf8_at(L"env.txt");
    EnvList env = os_environment_read(&arena);
    std::vector<EnvVar> vars(env.vars, env.vars + env.count);
    vars.push_back(EnvVar{s8("TNW_GIVEN"), s8("given value")});
    EnvList given = {vars.data(), (U32)vars.size()};
    std::string command = "echo %TNW_GIVEN%>\"" + out + "\"";
    LaunchedProcess launched = os_shell_command_launch(win_s8(command), given);
    ASSERT_NE(launched.process.pid, 0);
    EXPECT_EQ(poll_to_end(launched.process), 0u);
    EXPECT_EQ(win_read(win_wide(out)), "given value\r\n");
    CloseHandle((HANDLE)(intptr_t)launched.job.id);

    // Still running: false, and the handle stays usable.
    launched = os_shell_command_launch(s8("ping -n 3 127.0.0.1 >NUL"), EnvList{});
    ASSERT_NE(launched.process.pid, 0);
    U64 code = 77;
    EXPECT_FALSE(os_process_poll(launched.process, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_FALSE(os_process_wait(launched.process, 1000));
    EXPECT_EQ(poll_to_end(launched.process), 0u);
    CloseHandle((HANDLE)(intptr_t)launched.job.id);
    arena_release(&arena);
}

TEST(OsLaunchWin32, TerminatingOrClosingTheJobKillsTheWholeBuild)
{
    WinTempFolder folder;
    ASSERT_TRUE(CopyFileW(win_module_path().c_str(), folder.at(L"sleeper.exe").c_str(), FALSE));
    os_standard_streams_reserve();
    for (bool terminate : {true, false}) {
        std::wstring pid_file = folder.at(terminate ? L"pid-terminate.txt" : L"pid-close.txt");
        // The shell starts the sleeper: a grandchild of this program. (The
        // temporary folder's path has no spaces here; the command
        // interpreter would take a line starting with a quote apart.)
        std::string command = folder.utf8_at(L"sleeper.exe") + " " + win_utf8(pid_file);
        LaunchedProcess launched = os_shell_command_launch(win_s8(command), EnvList{});
        ASSERT_NE(launched.process.pid, 0);
        DWORD grandchild = pid_from_file(pid_file);
        ASSERT_NE(grandchild, 0u);
        EXPECT_FALSE(process_ends_within(grandchild, 100));
        if (terminate) {
            os_job_terminate(launched.job);
            EXPECT_EQ(poll_to_end(launched.process), 1u);
        } else {
            CloseHandle((HANDLE)(intptr_t)launched.job.id);
        }
        EXPECT_TRUE(process_ends_within(grandchild, 10000)) << (terminate ? "terminate" : "close");
        EXPECT_TRUE(process_ends_within((DWORD)launched.process.pid, 10000));
        if (terminate) {
            CloseHandle((HANDLE)(intptr_t)launched.job.id);
        } else {
            os_process_poll(launched.process, nullptr);
        }
    }
    os_job_terminate(OsJob{}); // a zero job does nothing
}

// The build inherits its three standard handles and nothing else, and the
// command interpreter is the system's, never one that lies in the launching
// program's folder or the working folder.
TEST(OsLaunchWin32, TheBuildGetsTheSystemShellAndNoneOfTheLaunchersFiles)
{
    WinTempFolder folder;
    std::wstring self = win_module_path();
    for (const wchar_t *name : {L"holder.exe", L"looker.exe", L"launcher.exe"}) {
        ASSERT_TRUE(CopyFileW(self.c_str(), folder.at(name).c_str(), FALSE));
    }
    std::wstring out = folder.at(L"planted.txt");
    wchar_t old_path[32768];
    GetEnvironmentVariableW(L"PATH", old_path, 32768);
    SetEnvironmentVariableW(L"PATH", (folder.path + L";" + old_path).c_str());
    SetEnvironmentVariableW(L"TNW_TEST_OUT", out.c_str());

    WinRun held = win_run(folder.at(L"holder.exe"), L"holder.exe " + win_quote(folder.at(L"held.txt")), folder,
                          60000, folder.path.c_str());
    EXPECT_EQ(held.exit_code, 0u) << "9: the build could use the launcher's file; " << held.error_output;
    ASSERT_TRUE(CopyFileW(self.c_str(), folder.at(L"cmd.exe").c_str(), FALSE));
    WinRun exited = win_run(folder.at(L"launcher.exe"), L"launcher.exe \"exit 7\"", folder, 60000,
                            folder.path.c_str());
    EXPECT_EQ(exited.exit_code, 7u) << exited.error_output;
    EXPECT_FALSE(win_exists(out)) << win_read(out);

    SetEnvironmentVariableW(L"PATH", old_path);
    SetEnvironmentVariableW(L"TNW_TEST_OUT", nullptr);
}

// Several arguments are quoted for the shell that runs them: PowerShell's
// single quotes, and for cmd.exe the runtime's quoting with carets before
// cmd's own characters.
TEST(OsLaunchWin32, ArgumentsAreQuotedForTheShellThatRunsThem)
{
    struct Case {
        OsShellKind shell;
        std::vector<const char *> args;
        const char *expected;
    } cases[] = {
        {OsShellKind_Cmd, {"nmake && nmake test"}, "nmake && nmake test"},
        {OsShellKind_Cmd, {"cl", "a b", "", "c\\"}, "cl ^\"a b^\" ^\"^\" c\\"},
        {OsShellKind_Cmd, {"echo", "\"x\" y\\", "%OS%&|"}, "echo ^\"\\^\"x\\^\" y\\\\^\" ^%OS^%^&^|"},
        {OsShellKind_PowerShell, {"cl", "it's", "$env:OS"}, "& 'cl' 'it''s' '$env:OS'"},
    };
    Arena arena = {};
    arena_setup(&arena);
    for (const Case &c : cases) {
        S8 line = os_command_line_from_args(&arena, c.shell, (I64)c.args.size(), c.args.data());
        EXPECT_EQ(std::string((const char *)line.ptr, (size_t)line.count), c.expected);
    }
    arena_release(&arena);
}

// Through the command interpreter, each argument arrives as given, however
// it mixes blanks, quotes, backslashes and cmd's own characters. Not tried:
// a line break, which ends cmd's line, and "%NAME%" of a variable that is
// set, which wine's cmd expands despite the carets.
TEST(OsLaunchWin32, SeveralArgumentsReachTheBuildExactlyThroughCmd)
{
    WinTempFolder folder;
    std::wstring echo = folder.at(L"echoargs.exe");
    ASSERT_TRUE(CopyFileW(win_module_path().c_str(), echo.c_str(), FALSE));
    std::wstring out = folder.at(L"args.bin");
    SetEnvironmentVariableW(L"TNW_TEST_OUT", out.c_str());
    const std::vector<std::string> awkward = {
        "a b", "it's", "\"double\"", "$HOME", "back\\slash\\", "end\\", "*", "", "\t", "-n",
        "a&b|c<d>e", "(x)", "^caret", "!bang!", "%%", "%NO_SUCH_TNW_VARIABLE%", "\\\"", "\xc3\xbc" "ber \xe2\x9c\x93",
    };
    std::string program = win_utf8(echo);
    std::vector<const char *> args = {program.c_str()};
    std::string expected;
    for (const std::string &a : awkward) {
        args.push_back(a.c_str());
        expected += a + std::string(1, '\0');
    }
    LaunchedProcess launched = os_build_command_launch((I64)args.size(), args.data(), EnvList{});
    ASSERT_NE(launched.process.pid, 0);
    EXPECT_EQ(poll_to_end(launched.process), 0u);
    EXPECT_EQ(win_read(out), expected);
    SetEnvironmentVariableW(L"TNW_TEST_OUT", nullptr);
}
