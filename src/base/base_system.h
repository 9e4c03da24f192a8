// Threads, locks, condition variables, the monotonic clock and the debugger
// output channel. One backend per operating system implements this header.
#pragma once

#include "base/base_core.h"

struct Thread {
    U64 u64; // operating-system handle; 0 means no thread
};

// Storage for the system's lock and condition variable, so they can live
// inside the records they guard. The backends check that these sizes suffice.
struct Mutex {
    alignas(8) U8 opaque[64];
};

struct CondVar {
    alignas(8) U8 opaque[64];
};

typedef void ThreadFunc(void *arg);

Thread thread_create(ThreadFunc *fn, void *arg);
// True when the thread ended (or there was none); false when waiting failed.
bool thread_join(Thread thread);

void mutex_init(Mutex *m);
void mutex_enter(Mutex *m);
void mutex_leave(Mutex *m);
void mutex_destroy(Mutex *m);

void cond_init(CondVar *c);
void cond_wait(CondVar *c, Mutex *m);
void cond_signal(CondVar *c);

// Microseconds of a monotonic clock; 0 when the clock cannot be read.
U64 os_now_microseconds(void);
// Suspends the calling thread for about that long (at least a millisecond).
void os_sleep_microseconds(U64 microseconds);

// Hands a zero-terminated text to an attached debugger, where the system has one.
void os_debug_output(const char *text);

// Zeroed whole pages straight from the system, aligned to OS_PAGES_HUGE and
// backed by huge pages where the system offers them: a recording of a million
// events then costs a few hundred page faults instead of tens of thousands.
// Null on failure. Free with the same size.
#define OS_PAGES_HUGE (2u * 1024 * 1024)
// Sanitizer builds keep every block on the heap, where leaks and overruns show.
#if defined(__SANITIZE_ADDRESS__)
#define OS_PAGES_ENABLED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OS_PAGES_ENABLED 0
#endif
#endif
#ifndef OS_PAGES_ENABLED
#define OS_PAGES_ENABLED 1
#endif
void *os_pages_alloc(U64 size);
void os_pages_free(void *pages, U64 size);
// Whether arena regions and big hash tables take such pages (arena regions
// through a pool of freed regions) or heap blocks. On by default except in
// sanitizer builds, where heap blocks keep leaks and overruns visible. Switch
// only while no block is allocated from the other source.
void os_pages_use(bool on);
bool os_pages_in_use(void);
