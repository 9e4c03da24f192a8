// Threads, locks and the clock on POSIX systems.
#include "base/base_allocator.h"
#include "base/base_system.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

// Implements threads, locks, the clock, sleeping and page blocks over pthreads, POSIX time calls
// and mmap. The opaque bytes of Mutex and CondVar are used in place as pthread objects, which is
// why their sizes are checked here. A lock or condition variable has to be initialised before
// other use. Start data for a thread passes through a small heap block from the creator to the new
// thread.
static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::opaque), "Mutex storage too small");
static_assert(sizeof(pthread_cond_t) <= sizeof(CondVar::opaque), "CondVar storage too small");
static_assert(sizeof(pthread_t) <= sizeof(U64), "pthread_t does not fit a Thread");

struct ThreadStart {
    ThreadFunc *fn;
    void *arg;
};

static void *thread_entry(void *param)
{
    // Copied to this thread's stack so that the block can be freed before fn runs, however long fn
    // takes.
    ThreadStart start = *(ThreadStart *)param;
    free(param);
    start.fn(start.arg);
    scratch_release_thread();
    return nullptr;
}

Thread thread_create(ThreadFunc *fn, void *arg)
{
    ThreadStart *start = (ThreadStart *)malloc(sizeof(ThreadStart));
    Assert(start != NULL);
    start->fn = fn;
    start->arg = arg;
    pthread_t handle;
    // Once this succeeds the new thread owns start and may already have freed it; only on failure
    // is it freed here.
    if (pthread_create(&handle, nullptr, thread_entry, start) != 0) {
        free(start);
        return Thread{0};
    }
    return Thread{(U64)handle};
}

bool thread_join(Thread thread)
{
    if (thread.u64 == 0) {
        return true;
    }
    return pthread_join((pthread_t)thread.u64, nullptr) == 0;
}

static pthread_mutex_t *mutex_os(Mutex *m)
{
    return (pthread_mutex_t *)m->opaque;
}

static pthread_cond_t *cond_os(CondVar *c)
{
    return (pthread_cond_t *)c->opaque;
}

void mutex_init(Mutex *m)
{
    pthread_mutex_init(mutex_os(m), nullptr);
}

void mutex_enter(Mutex *m)
{
    pthread_mutex_lock(mutex_os(m));
}

void mutex_leave(Mutex *m)
{
    pthread_mutex_unlock(mutex_os(m));
}

void mutex_destroy(Mutex *m)
{
    pthread_mutex_destroy(mutex_os(m));
}

void cond_init(CondVar *c)
{
    pthread_cond_init(cond_os(c), nullptr);
}

void cond_wait(CondVar *c, Mutex *m)
{
    // The caller must hold m, which is released during the wait and held again on return. Wake-ups
    // can be spurious, so the awaited condition has to be tested in a loop.
    pthread_cond_wait(cond_os(c), mutex_os(m));
}

void cond_signal(CondVar *c)
{
    pthread_cond_signal(cond_os(c));
}

U64 os_now_microseconds(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return (U64)ts.tv_sec * 1000000u + (U64)ts.tv_nsec / 1000u;
}

void os_sleep_microseconds(U64 microseconds)
{
    if (microseconds < 1000) {
        microseconds = 1000;
    }
    struct timespec ts;
    ts.tv_sec = (time_t)(microseconds / 1000000u);
    // 1,500,000 gives 1 s and 500,000,000 ns; the remainder keeps tv_nsec below 1,000,000,000, as
    // nanosleep requires.
    ts.tv_nsec = (long)(microseconds % 1000000u) * 1000;
    // A signal cuts the sleep short; the rest is slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void os_debug_output(const char *text)
{
    // Linux has no debugger output channel; standard error already carries the text.
    (void)text;
}

void *os_pages_alloc(U64 size)
{
    // Over-allocate by one huge page so the block can start on a huge-page
    // boundary, then give the unaligned ends back.
    U64 length = (size + OS_PAGES_HUGE - 1) & ~(U64)(OS_PAGES_HUGE - 1);
    U8 *raw = (U8 *)mmap(nullptr, length + OS_PAGES_HUGE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    // For a size of 3 MiB, length is 4 MiB and 6 MiB are mapped. With raw at 5 MiB, aligned is 6
    // MiB, so 1 MiB is cut off in front and 1 MiB behind.
    U8 *aligned = (U8 *)(((uintptr_t)raw + OS_PAGES_HUGE - 1) & ~(uintptr_t)(OS_PAGES_HUGE - 1));
    if (aligned > raw) {
        munmap(raw, (size_t)(aligned - raw));
    }
    U8 *end = raw + length + OS_PAGES_HUGE;
    if (end > aligned + length) {
        munmap(aligned + length, (size_t)(end - (aligned + length)));
    }
    // Advice only: without transparent huge pages this changes nothing.
    madvise(aligned, length, MADV_HUGEPAGE);
    return aligned;
}

void os_pages_free(void *pages, U64 size)
{
    if (pages) {
        // Same rounding as in os_pages_alloc, so that exactly the kept range is unmapped.
        U64 length = (size + OS_PAGES_HUGE - 1) & ~(U64)(OS_PAGES_HUGE - 1);
        munmap(pages, (size_t)length);
    }
}
