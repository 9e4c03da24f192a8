// SegArray: segment layout, growth, alignment and zeroed reservations.
#include <gtest/gtest.h>

#include "base/base.h"

namespace {

// These tests check a segmented array that grows by adding segments from an arena and never moves
// what it holds. The fixture gives each test its own arena and a zeroed array, which is already a
// valid empty one. One helper fills the array with values computed from the index, so a misplaced
// element shows by its value. The death test builds its records by hand, without the fixture.
struct SegArrayTest : ::testing::Test {
    Arena arena = {};
    SegArray sa = {};

    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    void push_u32(U32 count)
    {
        for (U32 i = 0; i < count; i += 1) {
            U32 value = (U32)sa_count(&sa) * 3 + 1;
            sa_push(&sa, &arena, &value, 4, 4);
        }
    }
};

TEST(SegArrayCapacity, DoublesFromTheSecondSegment)
{
    struct Case {
        U32 segments;
        U64 capacity;
    };
    // From one segment on the capacity is 64 << (segments - 1): the first two segments hold 64
    // each, and later ones double. 26 segments give 64 << 25 = 2^31.
    const Case cases[] = {{0, 0}, {1, 64}, {2, 128}, {3, 256}, {4, 512}, {26, 1ull << 31}};
    for (const Case &c : cases) {
        EXPECT_EQ(_sa_capacity(c.segments), c.capacity) << c.segments << " segments";
    }
}

TEST_F(SegArrayTest, SegmentsFillUpAtTheirCapacities)
{
    struct Step {
        U32 count;
        U32 segments;
    };
    const Step steps[] = {{1, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}, {256, 3}, {257, 4}};
    for (const Step &step : steps) {
        // Step counts are totals, so only the difference is pushed: going from 1 to 64 adds 63.
        push_u32(step.count - (U32)sa_count(&sa));
        EXPECT_EQ(sa_count(&sa), (I64)step.count);
        EXPECT_EQ(sa.used_segments, step.segments) << step.count << " elements";
    }
    for (U32 i = 0; i < 257; i += 1) {
        ASSERT_EQ(*sa_at<U32>(&sa, i), i * 3 + 1) << "index " << i;
    }
}

TEST_F(SegArrayTest, ElementsSitInTheirSegmentAtTheirPosition)
{
    push_u32(1100);
    struct Case {
        U64 index;
        U32 segment;
        U64 position;
    };
    // From segment 1 on, segment s starts at index 64 << (s - 1). Index 1099 lies in segment 5,
    // which starts at 1024, at position 1099 - 1024 = 75.
    const Case cases[] = {{0, 0, 0},     {63, 0, 63},   {64, 1, 0},   {100, 1, 36},
                          {127, 1, 63},  {128, 2, 0},   {255, 2, 127}, {256, 3, 0},
                          {1023, 4, 511}, {1024, 5, 0}, {1099, 5, 75}};
    for (const Case &c : cases) {
        U8 *expected = (U8 *)sa.segments[c.segment] + c.position * 4;
        EXPECT_EQ(sa_get(&sa, c.index, 4), (void *)expected) << "index " << c.index;
        EXPECT_EQ(*(U32 *)expected, (U32)c.index * 3 + 1);
    }
}

TEST_F(SegArrayTest, ElementsNeverMoveWhileTheArrayGrows)
{
    push_u32(1);
    U32 *first = sa_at<U32>(&sa, 0);
    push_u32(5000);
    EXPECT_EQ(sa_at<U32>(&sa, 0), first);
    EXPECT_EQ(*first, 1u);
}

TEST_F(SegArrayTest, SegmentsHonourTheAlignment)
{
    struct alignas(32) Wide {
        U8 bytes[32];
    };
    // Knock the arena off any large alignment first.
    arena_push(&arena, 1, 1);
    Wide w = {};
    for (U32 i = 0; i < 200; i += 1) {
        w.bytes[0] = (U8)i;
        sa_push_value(&sa, &arena, w);
        // The odd byte after each element keeps the arena misaligned whenever index 64 or 128
        // needs a new segment.
        arena_push(&arena, 1, 1);
    }
    for (U32 s = 0; s < sa.used_segments; s += 1) {
        EXPECT_EQ((uintptr_t)sa.segments[s] % 32, 0u) << "segment " << s;
    }
    EXPECT_EQ(sa_at<Wide>(&sa, 199)->bytes[0], 199);
}

TEST_F(SegArrayTest, ReserveAddsZeroedSegmentsWithoutCounting)
{
    // Dirty the arena so a missing clear shows.
    U8 *dirt = (U8 *)arena_push(&arena, 60000, 1);
    memset(dirt, 0xab, 60000);
    arena_clear(&arena);

    sa_reserve(&sa, &arena, 200, 8);
    EXPECT_EQ(sa_count(&sa), 0);
    EXPECT_EQ(sa.used_segments, 3u);
    // The reads run to 64 << 2 = 256 elements although the count is 0: access is bounded by the
    // segments, not by the count.
    for (U64 i = 0; i < _sa_capacity(sa.used_segments); i += 1) {
        ASSERT_EQ(*sa_at<U64>(&sa, i), 0u) << "index " << i;
    }
    // Enough room already: pushing does not add a segment.
    for (U64 i = 0; i < 256; i += 1) {
        sa_push_value(&sa, &arena, i);
    }
    EXPECT_EQ(sa.used_segments, 3u);
    // The array is full at 256, so no growth here means that the 100 is a total and not extra
    // room.
    sa_reserve(&sa, &arena, 100, 8);
    EXPECT_EQ(sa.used_segments, 3u);
    EXPECT_EQ(*sa_at<U64>(&sa, 255), 255u);
}

TEST(SegArrayDeath, RunningOutOfSegmentsStops)
{
    Arena arena = {};
    arena_setup(&arena);
    // A record that already holds the most elements 26 segments can.
    SegArray sa = {};
    sa.count = 1u << 31;
    sa.used_segments = SA_MAX_SEGMENTS;
    U8 byte = 0;
    EXPECT_DEATH(sa_push(&sa, &arena, &byte, 1, 1),
                 "base_seg_array\\.cpp:[0-9]+: assert failed "
                 "'sa->used_segments < SA_MAX_SEGMENTS'");
    // Index 0 maps to segment 0, and 0 < 0 fails.
    SegArray empty = {};
    EXPECT_DEATH(sa_get(&empty, 0, 4), "assert failed 'segment < sa->used_segments'");
    arena_release(&arena);
}

} // namespace
