// The terminal mode on Windows from start to end, as `tnw.exe record` runs
// it: run folder, wrapper environment, launch through the command
// interpreter, the wrapper in front of the compiler, the build's exit code
// and the saved recording. Event tracing cannot run under wine, so a tracer
// that starts and reports nothing stands in for it; the recording is empty.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/ending_win32.h"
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

// A quiet tracer that counts the stops of a running session. Its flush,
// which the terminal mode calls while it waits for the ended build's last
// events, can be held at a gate: the recording loop then waits at a known
// point with the tracer running.
struct CountingTracer {
    std::atomic<bool> running{false};
    std::atomic<int> stops{0};
    HANDLE flush_gate = nullptr; // manual-reset event; null: flushes pass
    HANDLE at_gate = nullptr;    // set once a flush waits at the gate
};
CountingTracer g_counting;

RecordError counting_start(void)
{
    g_counting.running = true;
    return 0;
}

void counting_stop(void)
{
    if (g_counting.running.exchange(false)) {
        g_counting.stops += 1;
    }
}

void counting_flush(void)
{
    if (g_counting.flush_gate) {
        SetEvent(g_counting.at_gate);
        WaitForSingleObject(g_counting.flush_gate, INFINITE);
    }
}

const Tracer counting_tracer = {counting_start, counting_stop, counting_flush};

bool wait_for_file(const std::wstring &path, DWORD timeout_ms)
{
    for (DWORD waited = 0; waited < timeout_ms; waited += 20) {
        if (win_exists(path)) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// A build that runs until it is stopped: this program copied as
// sleeper.exe on PATH, which writes `started` once it runs.
struct SleepingBuild {
    WinTempFolder folder;
    std::wstring started = folder.at(L"started.txt");
    std::wstring recording = folder.at(L"build.tnw");
    wchar_t old_path[32768];
    wchar_t old_tmp[32768];
    DWORD tmp_length = 0;

    SleepingBuild()
    {
        std::wstring bin = folder.at(L"bin");
        CreateDirectoryW(bin.c_str(), nullptr);
        CopyFileW(win_module_path().c_str(), (bin + L"\\sleeper.exe").c_str(), FALSE);
        GetEnvironmentVariableW(L"PATH", old_path, 32768);
        SetEnvironmentVariableW(L"PATH", (bin + L";" + old_path).c_str());
        SetEnvironmentVariableW(L"TNW_TEST_OUT", started.c_str());
        tmp_length = GetEnvironmentVariableW(L"TMP", old_tmp, 32768);
        SetEnvironmentVariableW(L"TMP", (folder.path + L"\\").c_str());
        g_counting.running = false;
        g_counting.stops = 0;
        trace_install(&counting_tracer);
    }
    ~SleepingBuild()
    {
        trace_install(nullptr);
        SetEnvironmentVariableW(L"PATH", old_path);
        SetEnvironmentVariableW(L"TNW_TEST_OUT", nullptr);
        SetEnvironmentVariableW(L"TMP", tmp_length > 0 ? old_tmp : nullptr);
    }

    int record(void)
    {
        std::string path = win_utf8(recording);
        const char *args[] = {"sleeper.exe"};
        return terminal_record(win_s8(path), false, 1, args);
    }
};

} // namespace

// The fake compiler writes down its arguments and environment; the sleeper
// says it runs, then waits to be stopped.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    if (_wcsicmp(own_name, L"sleeper.exe") == 0) {
        wchar_t out[32768];
        GetEnvironmentVariableW(L"TNW_TEST_OUT", out, 32768);
        win_write(out, "running");
        Sleep(120000);
        return 0;
    }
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

// The events after which the system ends the process at once (a close,
// log-off and shut-down as console events, and the session's end as the
// hidden window's WM_ENDSESSION): the handler returns only once the loop
// has stopped the build and the tracer and saved the recording.
BOOL deliver_end_session(void)
{
    HWND window = nullptr;
    for (int tries = 0; !window && tries < 250; tries += 1) {
        window = FindWindowW(TERMINAL_RECORD_SESSION_CLASS, nullptr);
        if (!window) {
            Sleep(20);
        }
    }
    if (!window) {
        return 2; // no hidden window to send it to
    }
    SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    return TRUE;
}

TEST(TerminalRecordWin32, AnEndingEventReturnsOnlyOnceTheTracerStoppedAndTheRecordingIsSaved)
{
    struct Case {
        const char *name;
        BOOL (*deliver)(void);
    };
    const Case cases[] = {
        {"close", [] { return terminal_record_on_console(CTRL_CLOSE_EVENT); }},
        {"log-off", [] { return terminal_record_on_console(CTRL_LOGOFF_EVENT); }},
        {"shut-down", [] { return terminal_record_on_console(CTRL_SHUTDOWN_EVENT); }},
        {"session end", deliver_end_session},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SleepingBuild build;
        bool build_ran = false;
        int stops_before = -1;
        int stops_at_return = -1;
        bool saved_at_return = false;
        BOOL returned = FALSE;
        std::thread ender([&] {
            build_ran = wait_for_file(build.started, 60000);
            if (!build_ran) {
                return;
            }
            stops_before = g_counting.stops;
            returned = c.deliver();
            stops_at_return = g_counting.stops;
            saved_at_return = win_exists(build.recording);
        });
        int code = build.record();
        ender.join();

        ASSERT_TRUE(build_ran);
        EXPECT_EQ(returned, TRUE);
        EXPECT_EQ(stops_before, 0);
        EXPECT_EQ(stops_at_return, 1);
        EXPECT_TRUE(saved_at_return);
        // The build was stopped (its job ends it with 1), and the recording
        // went where it was asked to.
        EXPECT_EQ(code, 1);
    }
}

// A first Ctrl+C stops the build and the recording is saved; a second one
// ends the program (the handler passes it on), but only once the tracer has
// stopped. The loop is held in the drain after the build's end, with the
// tracer running, when the second one comes.
TEST(TerminalRecordWin32, ASecondCtrlCEndsTheProgramOnlyOnceTheTracerStopped)
{
    SleepingBuild build;
    g_counting.flush_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_counting.at_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool build_ran = false;
    BOOL first = FALSE;
    bool held = false;
    int stops_before = -1;
    int stops_at_return = -1;
    BOOL second = TRUE;
    std::atomic<bool> calling{false};
    std::thread opener([&] {
        while (!calling) {
            Sleep(5);
        }
        // Long enough for the handler to be waiting, in all likelihood; if
        // it is not yet, it finds the tracer stopped and the checks hold.
        Sleep(300);
        SetEvent(g_counting.flush_gate);
    });
    std::thread interrupter([&] {
        build_ran = wait_for_file(build.started, 60000);
        if (build_ran) {
            first = terminal_record_on_console(CTRL_C_EVENT);
            held = WaitForSingleObject(g_counting.at_gate, 60000) == WAIT_OBJECT_0;
            stops_before = g_counting.stops;
        }
        calling = true;
        if (held) {
            second = terminal_record_on_console(CTRL_C_EVENT);
            stops_at_return = g_counting.stops;
        }
    });
    int code = build.record();
    interrupter.join();
    opener.join();
    CloseHandle(g_counting.flush_gate);
    CloseHandle(g_counting.at_gate);
    g_counting.flush_gate = g_counting.at_gate = nullptr;

    ASSERT_TRUE(build_ran);
    ASSERT_TRUE(held);
    EXPECT_EQ(first, TRUE);
    EXPECT_EQ(stops_before, 0);
    EXPECT_EQ(second, FALSE);
    EXPECT_EQ(stops_at_return, 1);
    // Called directly, the second did not end this program: the stopped
    // build's recording was saved.
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(win_exists(build.recording));
}

// Outside a recording the handler passes every event on, as if it were not
// there: the program ends as it would without it.
TEST(TerminalRecordWin32, WithoutARecordingEveryConsoleEventIsPassedOn)
{
    ASSERT_EQ(terminal_record_phase(), TerminalRecordPhase_Idle);
    for (DWORD type : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                       CTRL_SHUTDOWN_EVENT}) {
        EXPECT_EQ(terminal_record_on_console(type), FALSE) << type;
    }
}
