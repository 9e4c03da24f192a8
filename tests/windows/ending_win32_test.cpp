// The window program's ways to end and the crash filter of both programs,
// on Windows: each stops the tracer before the process can end, and where
// there is time the recording is saved with every event the tracer had
// queued. A stand-in tracer pushes one event when it starts and one when it
// stops (as a real session hands over its last buffers then), so a saved
// recording that holds the second shows the order stop, drain, save. The
// events that end the process (ExitProcess, a crash) run in this program
// copied under a helper's name.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/ending_win32.h"
#include "app/game.h"
#include "app/terminal_record.h"
#include "app/pushing_tracer.h"
#include "model/capture_session.h"
#include "model/save_open.h"
#include "os/os.h"
#include "snoop/snoop_windows.h"
#include "windows/windows_fixture.h"

namespace {

#define FAKE_SESSION 0x5eedull

// A window's state recording through the stand-in tracer, with nothing saved.
GameState *recording_state(void)
{
    snoop_queue_init();
    g_pushing_running = false;
    g_pushing_stops = 0;
    trace_install(&pushing_tracer);
    GameState *state = game_state_create();
    EXPECT_EQ(recording_start(&state->capture), 0);
    EXPECT_TRUE(recording_drain(&state->capture).processed);
    return state;
}

void recording_state_end(GameState *state)
{
    snoop_stop();
    trace_install(nullptr);
    game_state_destroy(state);
    snoop_queue_destroy();
}

// The pids of the spawns a saved recording holds.
std::set<U64> recording_pids(const std::wstring &path)
{
    std::set<U64> pids;
    std::string utf8 = win_utf8(path);
    Capture capture = {};
    if (recording_read(win_s8(utf8), &capture) == 0) {
        CaptureCursor cursor = {};
        CaptureEvent e;
        while (capture_cursor_next(&capture, &cursor, &e)) {
            if (e.type == CaptureEventType_Spawn) {
                pids.insert(e.pid);
            }
        }
    }
    capture_release(&capture);
    return pids;
}

// The recordings in a recovery folder.
std::vector<std::wstring> recovered_files(const std::wstring &local_app_data)
{
    std::wstring folder = local_app_data + L"\\Tarnwick\\recovered";
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*.tnw").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            files.push_back(folder + L"\\" + found.cFileName);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    return files;
}

// LOCALAPPDATA, where the window saves what it recovers, in a private folder
// for this program and the helpers it starts.
struct RecoveryFolder {
    WinTempFolder folder;
    std::wstring old;
    bool had_old = false;

    RecoveryFolder()
    {
        if (const wchar_t *value = _wgetenv(L"LOCALAPPDATA")) {
            old = value;
            had_old = true;
        }
        _wputenv_s(L"LOCALAPPDATA", folder.path.c_str());
    }
    ~RecoveryFolder() { _wputenv_s(L"LOCALAPPDATA", had_old ? old.c_str() : L""); }
};

// This program copied under a helper's name and run with `arg`.
WinRun run_helper(const WinTempFolder &folder, const wchar_t *name, const std::wstring &arg)
{
    std::wstring program = folder.at(name);
    CopyFileW(win_module_path().c_str(), program.c_str(), FALSE);
    return win_run(program, std::wstring(name) + L" " + arg, folder);
}

// Sees a crash after the crash filter, which was installed after it.
LONG WINAPI crash_witness(EXCEPTION_POINTERS *)
{
    wchar_t out[32768];
    GetEnvironmentVariableW(L"TNW_TEST_OUT", out, 32768);
    win_write(out, "session=" + std::to_string((U64)g_trace_session));
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

// crasher.exe record|window: a session handle, the crash filter installed by
// the catch of tnw record or of the window, then an access violation.
// boxed.exe TYPE: a recording window whose main thread sits in a message box
// when the console event TYPE comes.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    if (_wcsicmp(own_name, L"crasher.exe") == 0 && argc == 2) {
        SetUnhandledExceptionFilter(crash_witness);
        if (wcscmp(argv[1], L"record") == 0) {
            terminal_record_signals_catch();
        } else {
            window_signals_catch(game_state_create());
        }
        g_trace_session = FAKE_SESSION;
        // Not address 0, which wine lets a program write: no process can
        // map a non-canonical address.
        int *volatile nowhere = (int *)0xdead0000dead0000ull;
        *nowhere = 1;
        return 0;
    }
    if (_wcsicmp(own_name, L"boxed.exe") == 0 && argc == 2) {
        GameState *state = recording_state();
        window_signals_catch(state);
        window_message_box_begin();
        DWORD type = (DWORD)_wtoi(argv[1]);
        HANDLE thread = CreateThread(
            nullptr, 0, [](void *type) -> DWORD { return window_on_control((DWORD)(uintptr_t)type); },
            (void *)(uintptr_t)type, 0, nullptr);
        // As a message box would, until the handler ends the program.
        WaitForSingleObject(thread, 60000);
        return 3;
    }
    return -1;
}

// ---- Crashes ---------------------------------------------------------------------------------

TEST(CrashFilter, StopsTheSessionAndLetsTheCrashGoOn)
{
    ending_crash_filter_install();
    g_trace_session = FAKE_SESSION;
    InterlockedExchange64(&g_trace_state, 1);
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xE0000001; // nobody's: every filter passes it on
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};

    EXPECT_EQ(ending_crash_filter(&pointers), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(g_trace_session, 0u);
    // Stopping, so the processing thread does not report a failure.
    EXPECT_EQ(g_trace_state, 2);
    // No session: nothing to stop, and the crash still goes on.
    EXPECT_EQ(ending_crash_filter(&pointers), EXCEPTION_CONTINUE_SEARCH);
    InterlockedExchange64(&g_trace_state, 0);
}

TEST(CrashFilter, BothProgramsInstallItAndTheProcessStillEndsWithItsCrashCode)
{
    for (const wchar_t *program : {L"record", L"window"}) {
        SCOPED_TRACE(win_utf8(program));
        WinTempFolder folder;
        std::wstring out = folder.at(L"witness.txt");
        SetEnvironmentVariableW(L"TNW_TEST_OUT", out.c_str());
        WinRun run = run_helper(folder, L"crasher.exe", program);
        SetEnvironmentVariableW(L"TNW_TEST_OUT", nullptr);

        EXPECT_EQ(run.exit_code, (DWORD)EXCEPTION_ACCESS_VIOLATION) << run.error_output;
        // The filter ran first, took the handle and stopped the session.
        EXPECT_EQ(win_read(out), "session=0");
    }
}

// ---- Console events while a message box is open ----------------------------------------------

TEST(WindowSignalsWin32, AnEventDuringAMessageBoxStopsDrainsAndSavesBeforeTheProgramEnds)
{
    for (DWORD type : {CTRL_C_EVENT, CTRL_CLOSE_EVENT}) {
        SCOPED_TRACE(type);
        RecoveryFolder recovery;
        WinRun run = run_helper(recovery.folder, L"boxed.exe", std::to_wstring(type));

        EXPECT_EQ(run.exit_code, (DWORD)STATUS_CONTROL_C_EXIT) << run.error_output;
        std::vector<std::wstring> files = recovered_files(recovery.folder.path);
        ASSERT_EQ(files.size(), 1u) << run.error_output;
        EXPECT_EQ(recording_pids(files[0]), (std::set<U64>{EARLY_PID, LATE_PID}));
    }
}

// ---- In this process -------------------------------------------------------------------------

struct WindowEnding : ::testing::Test {
    RecoveryFolder recovery;
    GameState *state = nullptr;

    void SetUp() override
    {
        state = recording_state();
        window_signals_catch(state);
    }
    void TearDown() override
    {
        window_signals_release();
        recording_state_end(state);
    }
};

TEST_F(WindowEnding, TheSessionsEndStopsDrainsAndSavesBeforeItReturns)
{
    for (bool in_message_box : {false, true}) {
        SCOPED_TRACE(in_message_box ? "in a message box" : "between frames");
        if (in_message_box) {
            // A second round: a new recording, nothing saved.
            window_signals_release();
            recording_state_end(state);
            state = recording_state();
            window_signals_catch(state);
            window_message_box_begin();
        }
        window_session_ending();
        EXPECT_EQ(g_pushing_stops, 1);
        EXPECT_FALSE(g_recording);
        std::vector<std::wstring> files = recovered_files(recovery.folder.path);
        ASSERT_EQ(files.size(), in_message_box ? 2u : 1u);
        EXPECT_EQ(recording_pids(files.back()), (std::set<U64>{EARLY_PID, LATE_PID}));
        if (in_message_box) {
            window_message_box_end();
        }
    }
}

TEST_F(WindowEnding, ReleaseStopsTheTracerAndTheStopAfterItIsHarmless)
{
    window_signals_release();
    EXPECT_EQ(g_pushing_stops, 1);
    snoop_stop();
    EXPECT_EQ(g_pushing_stops, 1);
    EXPECT_FALSE(g_recording);
    window_signals_catch(state); // for TearDown
}

// The frame takes a signal: the tracer has stopped by then, and its last
// events are in the recording the frame saves. The handler meanwhile waits
// until the window is done.
TEST_F(WindowEnding, TakingASignalEndsTheRecordingWithTheTracersLastEvents)
{
    BOOL returned = FALSE;
    std::thread handler([&] { returned = window_on_control(CTRL_C_EVENT); });
    int taken = 0;
    for (int tries = 0; taken == 0 && tries < 3000; tries += 1) {
        taken = window_signal_take();
        if (taken == 0) {
            Sleep(10);
        }
    }
    EXPECT_EQ(taken, CTRL_C_EVENT + 1);
    EXPECT_EQ(g_pushing_stops, 1);
    EXPECT_FALSE(g_recording);
    std::set<U64> pids;
    CaptureCursor cursor = {};
    CaptureEvent e;
    while (capture_cursor_next(&state->capture, &cursor, &e)) {
        pids.insert(e.pid);
    }
    EXPECT_EQ(pids, (std::set<U64>{EARLY_PID, LATE_PID}));
    window_signals_release();
    handler.join();
    EXPECT_EQ(returned, TRUE);
    window_signals_catch(state); // for TearDown
}

// A close whose window does not answer in time: before the system ends the
// process the handler stops the session by its handle.
TEST_F(WindowEnding, ACloseTheWindowCannotAnswerInTimeStopsTheSessionItself)
{
    g_trace_session = FAKE_SESSION;
    BOOL returned = FALSE;
    std::thread handler([&] { returned = window_on_control(CTRL_CLOSE_EVENT); });
    handler.join();
    EXPECT_EQ(returned, TRUE);
    EXPECT_EQ(g_trace_session, 0u);
    InterlockedExchange64(&g_trace_state, 0);
}
