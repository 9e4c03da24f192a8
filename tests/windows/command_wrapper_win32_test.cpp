// The Windows compiler wrapper, run for real with a fake compiler (a copy of
// this program) that writes down its command line, its arguments and its
// environment. The arguments it received are checked against the recording
// model's own Windows command-line splitter.
#include <gtest/gtest.h>

#include "model/arg_parse.h"
#include "windows/windows_fixture.h"

#include <tlhelp32.h>

namespace {

// Runs copies of the wrapper executable under different names and compares what the program they
// start received with what it should have received. Each fixture puts the wrappers in one folder
// and copies of this test program in another. A wrapper launches one of those copies, which goes
// through windows_test_helper, writes a key=value report and exits; read_seen turns the report
// back into fields for the checks. Settings travel through this process's own environment, which
// the children inherit, so they must be set before a wrapper starts.
const char *const events_option = "-Zself-profile-events=generic-activity,query-provider";

// Arguments the quoting must carry through unchanged.
const std::vector<std::string> tricky_args = {
    "plain",  "with space", "trailing\\", "space and trailing\\", "quote\"inside",
    "back\\\\\"both", "",   "C:\\path with\\", "\\\\server\\share", "\xc3\xa9t\xc3\xa9",
};

std::string env_text(const wchar_t *name)
{
    // 32767 characters is the longest value Windows allows, so with the terminator any variable
    // fits.
    wchar_t value[32768];
    // A length of 0 also means a variable that is set but empty. Clearing the error first keeps a
    // stale code from turning that case into "<unset>".
    SetLastError(0);
    DWORD length = GetEnvironmentVariableW(name, value, 32768);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return "<unset>";
    }
    return win_utf8(std::wstring(value, length));
}

// The fake compiler's report. The last three fields hold "<unset>" when the compiler ran without
// that variable, and stay empty when the report has no line for it.
struct Seen {
    std::string command_line;
    std::vector<std::string> args;
    std::string bootstrap, path, original;
};

// Parses the report line by line, keeping repeated "arg" lines in order. It relies on each line
// ending in a newline, as windows_test_helper writes them.
Seen read_seen(const std::wstring &file)
{
    Seen seen;
    std::string text = win_read(file);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Only the first '=' separates, since values contain more of them:
        // "arg=-Zself-profile=C:\x" gives the key "arg" and the value "-Zself-profile=C:\x".
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "cmdline") seen.command_line = value;
        if (key == "arg") seen.args.push_back(value);
        if (key == "RUSTC_BOOTSTRAP") seen.bootstrap = value;
        if (key == "PATH") seen.path = value;
        if (key == "ORIGINAL") seen.original = value;
    }
    return seen;
}

// The run folder with the two wrapper copies, and a folder with the fake
// compilers that stands for the user's original PATH.
struct WrapperFixture {
    // Must stay the first member: the paths below are initialised from it.
    WinTempFolder folder;
    std::wstring run = folder.at(L"run");
    std::wstring bin = folder.at(L"bin");
    std::wstring out = folder.at(L"seen.txt");

    WrapperFixture()
    {
        CreateDirectoryW(run.c_str(), nullptr);
        CreateDirectoryW(bin.c_str(), nullptr);
        std::wstring wrapper = win_wide(TNW_WRAPPER_PATH);
        for (const wchar_t *name : {L"rustc.exe", L"rustc-wrapper.exe", L"clang.exe", L"cc.exe"}) {
            CopyFileW(wrapper.c_str(), (run + L"\\" + name).c_str(), FALSE);
            CopyFileW(win_module_path().c_str(), (bin + L"\\" + name).c_str(), FALSE);
        }
        SetEnvironmentVariableW(L"TNW_TEST_OUT", out.c_str());
        SetEnvironmentVariableW(L"TNW_WRAPPER_ORIGINAL_PATH", bin.c_str());
        // Removes values left in the surrounding environment, so that a test starts with exit code
        // 0 and can tell whether the wrapper itself set RUSTC_BOOTSTRAP.
        SetEnvironmentVariableW(L"TNW_TEST_EXIT", nullptr);
        SetEnvironmentVariableW(L"RUSTC_BOOTSTRAP", nullptr);
    }
    // The variables belong to the whole test process. A leftover TNW_TEST_SLEEP, for one, would
    // hold up each later fake compiler for a minute.
    ~WrapperFixture()
    {
        for (const wchar_t *name : {L"TNW_TEST_OUT", L"TNW_WRAPPER_ORIGINAL_PATH", L"TNW_TEST_EXIT",
                                    L"TNW_TEST_SLEEP"}) {
            SetEnvironmentVariableW(name, nullptr);
        }
    }
    // Starts the wrapper by its full path but passes the bare name as the first word of the
    // command line, followed by the quoted arguments.
    WinRun wrap(const wchar_t *name, const std::vector<std::string> &args)
    {
        std::wstring line = win_quote(name);
        for (const std::string &arg : args) {
            line += L" " + win_quote(win_wide(arg));
        }
        // Without this, a wrapper that never started its compiler would be judged by the previous
        // run's report.
        DeleteFileW(out.c_str());
        return win_run(run + L"\\" + name, line, folder);
    }
};

// Splits with the model's code instead of the C runtime's. The results are copied into strings
// before the arena that backs the split is released.
std::vector<std::string> split(const std::string &command_line)
{
    Arena arena = {};
    arena_setup(&arena);
    CommandLineArgs split = windows_split_command_line(win_s8(command_line), &arena);
    std::vector<std::string> args;
    for (U32 i = 0; i < split.argc; i += 1) {
        args.push_back(win_string(split.argv[i]));
    }
    arena_release(&arena);
    return args;
}

} // namespace

// The fake compiler: its own name is a compiler's.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    // For any other name -1 comes back before anything is written; the comparison ignores case.
    if (_wcsicmp(own_name, L"rustc.exe") != 0 && _wcsicmp(own_name, L"clang.exe") != 0 &&
        _wcsicmp(own_name, L"cc.exe") != 0) {
        return -1;
    }
    // The raw line and the runtime's argv are both recorded, so a test can run its own splitter on
    // the first and compare with the second.
    std::string text = "cmdline=" + win_utf8(GetCommandLineW()) + "\n";
    for (int i = 0; i < argc; i += 1) {
        text += "arg=" + win_utf8(argv[i]) + "\n";
    }
    text += "RUSTC_BOOTSTRAP=" + env_text(L"RUSTC_BOOTSTRAP") + "\n";
    text += "PATH=" + env_text(L"PATH") + "\n";
    text += "ORIGINAL=" + env_text(L"TNW_WRAPPER_ORIGINAL_PATH") + "\n";
    wchar_t out[MAX_PATH];
    GetEnvironmentVariableW(L"TNW_TEST_OUT", out, MAX_PATH);
    // Written before the sleep, because the kill test takes the report as the sign that the
    // compiler is running.
    win_write(out, text);
    if (env_text(L"TNW_TEST_SLEEP") != "<unset>") {
        Sleep(60000);
    }
    std::string code = env_text(L"TNW_TEST_EXIT");
    return code == "<unset>" ? 0 : std::stoi(code);
}

TEST(CommandWrapperWin32, RustcWrapperRunsTheGivenCompilerWithProfilingOptions)
{
    WrapperFixture f;
    std::string compiler = win_utf8(f.bin + L"\\rustc.exe");
    std::vector<std::string> args = {compiler};
    args.insert(args.end(), tricky_args.begin(), tricky_args.end());
    WinRun run = f.wrap(L"rustc-wrapper.exe", args);
    ASSERT_EQ(run.exit_code, 0u) << run.error_output;
    Seen seen = read_seen(f.out);

    std::string profile = win_utf8(f.run) + "\\pid-" + std::to_string(run.pid);
    // The wrapper's own name is gone: the compiler path given as its first argument becomes the
    // compiler's argv[0], and the two profiling options come last.
    std::vector<std::string> expected = args;
    expected.push_back("-Zself-profile=" + profile);
    expected.push_back(events_option);
    EXPECT_EQ(seen.args, expected);
    // The model's splitter reads the command line as the program's runtime did.
    EXPECT_EQ(split(seen.command_line), expected) << seen.command_line;
    // The fake compiler writes nothing but its report, so this path can only come from the
    // wrapper.
    EXPECT_TRUE(win_exists(win_wide(profile)));
    EXPECT_EQ(seen.bootstrap, "1");
    // The compiler gets the original PATH back as its PATH, and the variable that carried it is
    // removed.
    EXPECT_EQ(seen.path, win_utf8(f.bin));
    EXPECT_EQ(seen.original, "<unset>");
}

TEST(CommandWrapperWin32, ModesByNameFindTheCompilerOnTheOriginalPath)
{
    WrapperFixture f;
    std::string run_folder = win_utf8(f.run) + "\\";
    {
        // By name, rustc is searched on the original PATH with ".exe".
        WinRun run = f.wrap(L"rustc.exe", {"--crate-name", "a b\\"});
        ASSERT_EQ(run.exit_code, 0u) << run.error_output;
        Seen seen = read_seen(f.out);
        std::vector<std::string> expected = {"rustc.exe", "--crate-name", "a b\\",
                                             "-Zself-profile=" + run_folder + "pid-" +
                                                 std::to_string(run.pid),
                                             events_option};
        EXPECT_EQ(seen.args, expected);
        EXPECT_EQ(split(seen.command_line), expected);
    }
    {
        // Clang: one -ftime-trace option, at the place of the first.
        WinRun run = f.wrap(L"clang.exe", {"-c", "-ftime-trace", "x.c", "-ftime-trace=old.json"});
        ASSERT_EQ(run.exit_code, 0u) << run.error_output;
        Seen seen = read_seen(f.out);
        // The name, "-c", one trace option and "x.c": the second trace option has been dropped,
        // not passed along.
        ASSERT_EQ(seen.args.size(), 4u);
        std::string prefix = "-ftime-trace=" + run_folder + "clang-" + std::to_string(run.pid) + "-";
        EXPECT_EQ(seen.args[1], "-c");
        // rfind from position 0 tests for a prefix. The part between the process id and ".json" is
        // left open.
        EXPECT_EQ(seen.args[2].rfind(prefix, 0), 0u) << seen.args[2];
        EXPECT_EQ(seen.args[2].substr(seen.args[2].size() - 5), ".json");
        EXPECT_EQ(seen.args[3], "x.c");
        EXPECT_EQ(seen.bootstrap, "<unset>");
    }
    {
        // Any other name passes the arguments through unchanged.
        WinRun run = f.wrap(L"cc.exe", {"-O2", "with space"});
        ASSERT_EQ(run.exit_code, 0u) << run.error_output;
        EXPECT_EQ(read_seen(f.out).args, (std::vector<std::string>{"cc.exe", "-O2", "with space"}));
    }
}

TEST(CommandWrapperWin32, ExitCodesAndFailures)
{
    WrapperFixture f;
    SetEnvironmentVariableW(L"TNW_TEST_EXIT", L"3");
    EXPECT_EQ(f.wrap(L"rustc.exe", {"x.rs"}).exit_code, 3u);
    // 300 does not fit in eight bits (it would become 44), so this shows the full exit code being
    // passed on.
    SetEnvironmentVariableW(L"TNW_TEST_EXIT", L"300");
    EXPECT_EQ(f.wrap(L"rustc.exe", {"x.rs"}).exit_code, 300u);
    SetEnvironmentVariableW(L"TNW_TEST_EXIT", nullptr);

    struct Case {
        const wchar_t *name;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {L"rustc-wrapper.exe", {}, "rustc-wrapper needs a rustc executable"},
        {L"rustc-wrapper.exe", {"no-such-rustc"}, "compiler wrapper could not find no-such-rustc"},
        {L"cc.exe", {"--version"}, nullptr}, // the original PATH is gone (below)
    };
    // The case without a message must stay last: it removes the original PATH, and nothing in the
    // loop puts it back. All three fail in the wrapper itself, with exit code 127.
    for (const Case &c : cases) {
        if (!c.message) {
            SetEnvironmentVariableW(L"TNW_WRAPPER_ORIGINAL_PATH", nullptr);
        }
        WinRun run = f.wrap(c.name, c.args);
        EXPECT_EQ(run.exit_code, 127u);
        std::string message = c.message ? c.message : "compiler wrapper has no original PATH";
        EXPECT_NE(run.error_output.find(message), std::string::npos) << run.error_output;
    }
}

TEST(CommandWrapperWin32, KillingTheWrapperEndsTheCompiler)
{
    WrapperFixture f;
    SetEnvironmentVariableW(L"TNW_TEST_SLEEP", L"1");
    // A modifiable string, because CreateProcessW may write to the command line buffer.
    std::wstring line = L"rustc.exe x.rs";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW((f.run + L"\\rustc.exe").c_str(), line.data(), nullptr, nullptr, FALSE,
                               0, nullptr, nullptr, &startup, &info));
    // The fake compiler has written down its start when the file exists.
    for (int i = 0; i < 200 && read_seen(f.out).args.empty(); i += 1) {
        // Up to 200 waits of 50 ms, about 10 seconds in all.
        Sleep(50);
    }
    ASSERT_FALSE(read_seen(f.out).args.empty());
    HANDLE snapshot_child = nullptr;
    // The compiler is the wrapper's only child.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is filled in.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == info.dwProcessId) {
            // Opened while the wrapper still runs: the handle keeps referring to this process even
            // if its id is reused after it ends.
            snapshot_child = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    ASSERT_NE(snapshot_child, nullptr);
    TerminateProcess(info.hProcess, 9);
    // The compiler would sleep for 60 seconds by itself. Ending within these 10, after at most
    // about 10 of start-up polling, means that the wrapper's death ended it.
    EXPECT_EQ(WaitForSingleObject(snapshot_child, 10000), WAIT_OBJECT_0);
    CloseHandle(snapshot_child);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}
