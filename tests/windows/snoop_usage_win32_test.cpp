// What a process used, read through the handle the decoder keeps from its
// start to its end, with the real calls on real child processes: a copy of
// this program under the name "burn.exe" spends CPU time and memory.
#include <gtest/gtest.h>

#include "snoop/snoop_windows.h"
#include "windows/windows_fixture.h"

#include <psapi.h>

namespace {

// The thread's user time in 100-nanosecond units.
U64 thread_user_units(void)
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    return ((U64)user.dwHighDateTime << 32) | user.dwLowDateTime;
}

struct Child {
    PROCESS_INFORMATION info = {};
};

// Starts the program at `path` suspended.
bool start_suspended(const std::wstring &path, Child *child)
{
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    return CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &child->info);
}

void end_child(Child *child)
{
    TerminateProcess(child->info.hProcess, 0);
    WaitForSingleObject(child->info.hProcess, INFINITE);
    CloseHandle(child->info.hProcess);
    CloseHandle(child->info.hThread);
}

// Wine answers for an ended process with its times only: its memory
// counters read as zero, and it counts no handles.
bool under_wine(void)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The start time an event of this child's start would carry.
I64 start_time_of(HANDLE process)
{
    return trace_time_from_creation(trace_process_creation(process));
}

struct SnoopUsage : ::testing::Test {
    WinTempFolder folder;
    std::wstring burn;
    void SetUp() override
    {
        trace_time_base_init();
        trace_usage_begin();
        burn = folder.path + L"\\burn.exe";
        ASSERT_TRUE(CopyFileW(win_module_path().c_str(), burn.c_str(), FALSE));
    }
    void TearDown() override { trace_usage_end(); }
};

TEST_F(SnoopUsage, AWatchedProcessEndsWithItsTimesAndPeakWorkingSet)
{
    Child child;
    ASSERT_TRUE(start_suspended(burn, &child));
    U32 pid = child.info.dwProcessId;
    trace_usage_watch(pid, start_time_of(child.info.hProcess));
    EXPECT_EQ(trace_usage_watched(), 1u);
    ResumeThread(child.info.hThread);
    ASSERT_EQ(WaitForSingleObject(child.info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(child.info.hProcess, &code);
    EXPECT_EQ(code, 0u);

    SnoopEvent exit = {};
    ASSERT_TRUE(trace_usage_take(pid, &exit));
    EXPECT_TRUE(exit.exit.has_usage);
    // The same figures through this test's own handle.
    FILETIME created, ended, kernel, user;
    ASSERT_TRUE(GetProcessTimes(child.info.hProcess, &created, &ended, &kernel, &user));
    PROCESS_MEMORY_COUNTERS memory = {};
    ASSERT_TRUE(K32GetProcessMemoryInfo(child.info.hProcess, &memory, sizeof(memory)));
    EXPECT_EQ(exit.exit.cpu_user_ns, ((((U64)user.dwHighDateTime << 32) | user.dwLowDateTime)) * 100);
    EXPECT_EQ(exit.exit.cpu_system_ns, ((((U64)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime)) * 100);
    if (!under_wine()) {
        // Wine does not always keep an ended process's peak working set
        // (0 through this handle while the tracer read it through its own).
        EXPECT_EQ(exit.exit.peak_memory, (U64)memory.PeakWorkingSetSize);
    }
    // What the child did: 200 ms of CPU on its thread, 50 MiB touched.
    // Wine's process times trail the thread's by an amount that grows with
    // the machine's load: there only some CPU time is asked for, the figures
    // above being the process's own.
    EXPECT_GE(exit.exit.cpu_user_ns + exit.exit.cpu_system_ns, under_wine() ? 1ull : 190ull * 1000 * 1000);
    if (!under_wine()) {
        EXPECT_GE(exit.exit.peak_memory, 50ull << 20);
    }
    // Taken once: the handle is gone.
    EXPECT_EQ(trace_usage_watched(), 0u);
    SnoopEvent again = {};
    EXPECT_FALSE(trace_usage_take(pid, &again));
    EXPECT_FALSE(again.exit.has_usage);
    CloseHandle(child.info.hProcess);
    CloseHandle(child.info.hThread);
}

// A start whose time is long before the process with that id was created
// describes an earlier process: the one running now is not watched for it.
// Handles left at the session's end are closed.
TEST_F(SnoopUsage, OnlyTheProcessTheStartDescribesIsWatchedAndTheEndClosesWhatIsLeft)
{
    Child child;
    ASSERT_TRUE(start_suspended(burn, &child));
    U32 pid = child.info.dwProcessId;
    I64 start = start_time_of(child.info.hProcess);
    trace_usage_watch(pid, start - 1000ll * 1000 * 1000);
    EXPECT_EQ(trace_usage_watched(), 0u);
    trace_usage_watch(pid + 1000000, start); // no such process
    EXPECT_EQ(trace_usage_watched(), 0u);

    DWORD handles_before = 0, handles_watching = 0, handles_after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_before);
    trace_usage_watch(pid, start);
    EXPECT_EQ(trace_usage_watched(), 1u);
    GetProcessHandleCount(GetCurrentProcess(), &handles_watching);
    trace_usage_end();
    EXPECT_EQ(trace_usage_watched(), 0u);
    GetProcessHandleCount(GetCurrentProcess(), &handles_after);
    if (!under_wine()) {
        EXPECT_EQ(handles_watching, handles_before + 1);
        EXPECT_EQ(handles_after, handles_before);
    }
    trace_usage_begin();
    end_child(&child);
}

} // namespace

// The child: 200 ms of user time on its thread and 50 MiB of memory touched.
int windows_test_helper(const wchar_t *own_name, int, wchar_t **)
{
    if (_wcsicmp(own_name, L"burn.exe") != 0) {
        return -1;
    }
    size_t bytes = (size_t)50 << 20;
    volatile char *memory = (volatile char *)VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!memory) {
        return 2;
    }
    for (size_t i = 0; i < bytes; i += 4096) {
        memory[i] = (char)i;
    }
    volatile unsigned sink = 0;
    U64 start = thread_user_units();
    while (thread_user_units() - start < 2000000) { // 200 ms in 100 ns units
        for (unsigned i = 0; i < 100000; i += 1) {
            sink = sink + i * i;
        }
    }
    return 0;
}
