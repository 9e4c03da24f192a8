// Threads, locks and the clock on Windows.
#include "base/base_allocator.h"
#include "base/base_system.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdlib.h>

// Implements threads, locks, the clock, sleeping, debugger output and page blocks over the Win32
// API. Mutex storage is used in place as a critical section and CondVar storage as a condition
// variable, hence the size checks. A new thread gets its function and argument through a heap
// block that it frees itself.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Mutex::opaque), "Mutex storage too small");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(CondVar::opaque), "CondVar storage too small");

struct WinThread {
    ThreadFunc *fn;
    void *arg;
};

static DWORD WINAPI win_thread_entry(LPVOID param)
{
    WinThread start = *(WinThread *)param;
    free(param);
    start.fn(start.arg);
    scratch_release_thread();
    return 0;
}

Thread thread_create(ThreadFunc *fn, void *arg)
{
    WinThread *win_thread = (WinThread *)malloc(sizeof(WinThread));
    Assert(win_thread != NULL);
    win_thread->fn = fn;
    win_thread->arg = arg;
    // On success the block belongs to the new thread, which may free it before this call returns.
    HANDLE handle = CreateThread(nullptr, 0, win_thread_entry, win_thread, 0, nullptr);
    if (!handle) {
        free(win_thread);
        return Thread{0};
    }
    return Thread{(U64)(uintptr_t)handle};
}

bool thread_join(Thread thread)
{
    if (thread.u64 == 0) {
        return true;
    }
    HANDLE handle = (HANDLE)(uintptr_t)thread.u64;
    if (WaitForSingleObject(handle, INFINITE) == WAIT_FAILED) {
        return false;
    }
    // Waiting does not release the handle, so it is closed here; the same Thread must not be
    // joined again.
    CloseHandle(handle);
    return true;
}

void mutex_init(Mutex *m)
{
    InitializeCriticalSection((CRITICAL_SECTION *)m->opaque);
}

void mutex_enter(Mutex *m)
{
    // The owning thread may enter again, with one leave owed per enter; the default pthread mutex
    // gives no such guarantee.
    EnterCriticalSection((CRITICAL_SECTION *)m->opaque);
}

void mutex_leave(Mutex *m)
{
    LeaveCriticalSection((CRITICAL_SECTION *)m->opaque);
}

void mutex_destroy(Mutex *m)
{
    DeleteCriticalSection((CRITICAL_SECTION *)m->opaque);
}

void cond_init(CondVar *c)
{
    InitializeConditionVariable((CONDITION_VARIABLE *)c->opaque);
}

void cond_wait(CondVar *c, Mutex *m)
{
    // Releases the lock while asleep and takes it again before returning. Wake-ups can be
    // spurious, so the awaited condition has to be tested in a loop.
    SleepConditionVariableCS((CONDITION_VARIABLE *)c->opaque, (CRITICAL_SECTION *)m->opaque,
                             INFINITE);
}

void cond_signal(CondVar *c)
{
    WakeConditionVariable((CONDITION_VARIABLE *)c->opaque);
}

// 1 means the counter frequency has not been read yet.
static U64 g_counter_frequency = 1;

U64 os_now_microseconds(void)
{
    if (g_counter_frequency == 1) {
        LARGE_INTEGER frequency;
        if (QueryPerformanceFrequency(&frequency)) {
            g_counter_frequency = (U64)frequency.QuadPart;
        }
    }
    LARGE_INTEGER counter;
    if (!QueryPerformanceCounter(&counter)) {
        return 0;
    }
    // With f = 10,000,000 and c = 25,000,003, the whole seconds give 2,000,000 and the remainder
    // 5,000,003 gives 500,000, together 2,500,000 microseconds.
    U64 c = (U64)counter.QuadPart;
    U64 f = g_counter_frequency;
    // Split so that counter × 1000000 cannot overflow.
    return c / f * 1000000u + (c % f) * 1000000u / f;
}

void os_sleep_microseconds(U64 microseconds)
{
    U64 milliseconds = microseconds < 1000 ? 1 : microseconds / 1000;
    // The cap stays one below 0xffffffff, which Sleep takes as INFINITE.
    Sleep(milliseconds > 0xfffffffe ? 0xfffffffe : (DWORD)milliseconds);
}

void os_debug_output(const char *text)
{
    OutputDebugStringA(text);
}

// Committed pages come zeroed; huge pages need a privilege the program does
// not ask for, so these are ordinary pages.
void *os_pages_alloc(U64 size)
{
    return VirtualAlloc(nullptr, (SIZE_T)size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void os_pages_free(void *pages, U64 size)
{
    (void)size;
    if (pages) {
        // MEM_RELEASE frees the whole reservation and requires a size of 0 and the exact address
        // VirtualAlloc returned, so the size parameter goes unused.
        VirtualFree(pages, 0, MEM_RELEASE);
    }
}
