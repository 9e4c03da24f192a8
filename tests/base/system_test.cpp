// Threads, locks, condition variables and the clock.
#include <gtest/gtest.h>

#include "base/base.h"

namespace {

struct Handoff {
    Mutex mutex;
    CondVar ready;
    int produced = 0;
    int consumed = 0;
    U8 *scratch_seen = nullptr;
};

void producer(void *arg)
{
    Handoff *h = (Handoff *)arg;
    // Each thread has its own scratch arenas.
    ArenaTemp temp = scratch_begin(nullptr, 0);
    h->scratch_seen = (U8 *)arena_push(temp.arena, 8, 8);
    scratch_end(temp);
    for (int i = 0; i < 1000; i += 1) {
        mutex_enter(&h->mutex);
        h->produced += 1;
        cond_signal(&h->ready);
        mutex_leave(&h->mutex);
    }
}

TEST(Threads, ProducerAndConsumerMeetUnderTheLock)
{
    Handoff h;
    mutex_init(&h.mutex);
    cond_init(&h.ready);
    // This thread's scratch memory is held while the producer takes its
    // own, so equal addresses could only mean a shared arena (once a thread
    // has ended, its memory may be handed out again).
    ArenaTemp mine = scratch_begin(nullptr, 0);
    U8 *own = (U8 *)arena_push(mine.arena, 8, 8);
    Thread t = thread_create(producer, &h);
    ASSERT_NE(t.u64, 0u);
    mutex_enter(&h.mutex);
    while (h.consumed < 1000) {
        while (h.consumed == h.produced) {
            cond_wait(&h.ready, &h.mutex);
        }
        h.consumed = h.produced;
    }
    mutex_leave(&h.mutex);
    EXPECT_TRUE(thread_join(t));
    EXPECT_EQ(h.produced, 1000);
    EXPECT_NE(own, h.scratch_seen);
    scratch_end(mine);
    mutex_destroy(&h.mutex);
}

TEST(Threads, JoinOfNoThreadSucceeds)
{
    EXPECT_TRUE(thread_join(Thread{0}));
}

TEST(Clock, MicrosecondsAreMonotonicAndInStep)
{
    U64 a = os_now_microseconds();
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    U64 b = os_now_microseconds();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b - a, 20000u);
    EXPECT_LT(b - a, 2000000u);
}

TEST(Clock, SleepLastsAtLeastTheTimeAndAtLeastAMillisecond)
{
    struct Case {
        U64 asked;
        U64 least;
    } cases[] = {{30000, 30000}, {1500, 1500}, {0, 1000}, {10, 1000}};
    for (const Case &c : cases) {
        U64 before = os_now_microseconds();
        os_sleep_microseconds(c.asked);
        U64 slept = os_now_microseconds() - before;
        EXPECT_GE(slept, c.least) << c.asked;
        EXPECT_LT(slept, c.least + 1000000u) << c.asked;
    }
}

} // namespace
