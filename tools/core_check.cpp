// Links the portable core into a program, so a backend that lacks a function
// fails the cross build instead of a later port.
#include "base/base.h"

static void core_check_thread(void *arg)
{
    Mutex *m = (Mutex *)arg;
    mutex_enter(m);
    mutex_leave(m);
}

int main(void)
{
    string_selftest();
    Mutex m;
    mutex_init(&m);
    CondVar c;
    cond_init(&c);
    cond_signal(&c);
    Thread t = thread_create(core_check_thread, &m);
    bool joined = thread_join(t);
    mutex_destroy(&m);
    Arena arena = {};
    arena_setup(&arena);
    S8 text = s8_format(&arena, "%v %llu\n", s8("clock"), (unsigned long long)os_now_microseconds());
    S16 wide = s16_from_s8(&arena, text);
    log_print("%v", s8_from_s16(&arena, wide));
    arena_release(&arena);
    return joined ? 0 : 1;
}
