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

// Hands a zero-terminated text to an attached debugger, where the system has one.
void os_debug_output(const char *text);
