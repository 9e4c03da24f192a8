/*
 * Exercises a region-based arena allocator, the scratch arenas built on it and the system pages
 * that can back its regions. An arena is a linked chain of regions, with a current region and a
 * position inside it, and the tests compare returned pointers with those two to see where a block
 * landed. Clearing or ending a temp moves the current region and position back but keeps the
 * chain, while release empties the arena. The tests using the fixture get a fresh arena each, and
 * the others set up and release their own.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace {

struct ArenaFixture : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    // Walks the whole chain from the first region, so regions beyond the current one, such as
    // those kept after a clear, are counted too.
    I64 region_count()
    {
        I64 n = 0;
        for (ArenaRegion *r = arena.first; r; r = r->next) {
            n += 1;
        }
        return n;
    }
    // A region's usable bytes start directly behind its header, so stepping one ArenaRegion
    // forward gives offset 0 of memory_position.
    static U8 *data_of(ArenaRegion *r) { return (U8 *)(r + 1); }
};

TEST_F(ArenaFixture, PushesAreAlignedAndAdvanceThePosition)
{
    // The odd sizes leave the position unaligned for the next case: after the 1-byte push, the
    // 8-aligned one has to skip padding.
    struct Case {
        I64 size, align;
    } cases[] = {{1, 1}, {3, 8}, {5, 2}, {7, 16}, {1, 64}, {12, 4}};
    for (const Case &c : cases) {
        U8 *p = (U8 *)arena_push(&arena, c.size, c.align);
        EXPECT_EQ((uintptr_t)p % (uintptr_t)c.align, 0u) << c.size << "/" << c.align;
        EXPECT_EQ(p + c.size, data_of(arena.current) + arena.memory_position);
    }
    EXPECT_EQ(region_count(), 1);
}

TEST_F(ArenaFixture, PushOfExactlyTheRemainingBytesMovesToANewRegion)
{
    arena_push(&arena, 100, 1);
    // A block must end below the capacity, not at it: 100 + remaining equals the capacity and
    // moves on, while 100 + remaining - 1 stays.
    I64 remaining = ARENA_REGION_CAPACITY - arena.memory_position;
    ArenaRegion *first = arena.current;
    U8 *p = (U8 *)arena_push(&arena, remaining, 1);
    EXPECT_NE(arena.current, first);
    EXPECT_EQ(p, data_of(arena.current));
    EXPECT_EQ(region_count(), 2);

    // One byte less fits in place.
    arena_clear(&arena);
    arena_push(&arena, 100, 1);
    p = (U8 *)arena_push(&arena, remaining - 1, 1);
    EXPECT_EQ(arena.current, first);
    EXPECT_EQ(p, data_of(first) + 100);
}

TEST_F(ArenaFixture, LargePushGetsItsOwnRegionAndClearReusesTheChain)
{
    U8 *big = (U8 *)arena_push(&arena, 100000, 8);
    ASSERT_EQ(region_count(), 2);
    EXPECT_EQ(arena.first->capacity, (U64)ARENA_REGION_CAPACITY);
    // An oversized region gets the size plus the alignment, here 100000 + 8, which leaves room for
    // padding.
    EXPECT_EQ(arena.first->next->capacity, 100008u);
    EXPECT_EQ(big, data_of(arena.first->next));
    memset(big, 0xab, 100000); // the whole block is usable

    arena_clear(&arena);
    U8 *small = (U8 *)arena_push(&arena, 16, 8);
    EXPECT_EQ(small, data_of(arena.first));
    EXPECT_EQ(region_count(), 2);
}

TEST_F(ArenaFixture, AfterClearPushesWalkTheOldChainBeforeAllocating)
{
    // Build a chain of three default regions.
    for (int i = 0; i < 3; i += 1) {
        arena_push(&arena, 60000, 1);
    }
    // Has to be fatal, since the next line follows two next pointers.
    ASSERT_EQ(region_count(), 3);
    ArenaRegion *regions[3] = {arena.first, arena.first->next, arena.first->next->next};

    arena_clear(&arena);
    for (int i = 0; i < 3; i += 1) {
        U8 *p = (U8 *)arena_push(&arena, 60000, 1);
        EXPECT_EQ(p, data_of(regions[i])) << i;
    }
    EXPECT_EQ(region_count(), 3);
    // All three regions now hold 60000 bytes and have no room for as many again, so only this push
    // extends the chain.
    arena_push(&arena, 60000, 1);
    EXPECT_EQ(region_count(), 4);
}

TEST_F(ArenaFixture, TooSmallRegionsArePassedOverAndKept)
{
    arena_push(&arena, 10, 1);
    arena_push(&arena, 200000, 8); // region 2: capacity 200008
    arena_push(&arena, 4, 1);      // fits in the 8 bytes behind the big block
    ASSERT_EQ(region_count(), 2);
    arena_clear(&arena);
    arena_push(&arena, 60000, 1);
    // The first region is mostly full and the second holds 200008 bytes, so a third is added; a
    // count of 3 shows that neither old one was dropped.
    U8 *p = (U8 *)arena_push(&arena, 300000, 8); // neither old region fits
    EXPECT_EQ(region_count(), 3);
    EXPECT_EQ(p, data_of(arena.current));
    EXPECT_EQ(arena.current->capacity, 300008u);
}

TEST_F(ArenaFixture, PopAndTempRewind)
{
    arena_push(&arena, 40, 1);
    // Pop returns the new position: 40 - 15 = 25, which is also what the temp saves and later
    // restores.
    EXPECT_EQ(arena_pop(&arena, 15), 25);
    ArenaTemp temp = arena_temp_begin(&arena);
    arena_push(&arena, 70000, 1); // moves into a new region
    EXPECT_NE(arena.current, arena.first);
    arena_temp_end(temp);
    EXPECT_EQ(arena.current, arena.first);
    EXPECT_EQ(arena.memory_position, 25);
}

TEST_F(ArenaFixture, PushCopyCopiesTheBytes)
{
    // sizeof includes the terminating zero, which the string comparison on the copy relies on.
    const char text[] = "copied bytes";
    char *p = (char *)arena_push_copy(&arena, text, sizeof(text), 1);
    EXPECT_STREQ(p, text);
    EXPECT_NE(p, text);
}

TEST(Arena, TempOfAnArenaWithoutRegionsDoesNothing)
{
    Arena unset = {};
    ArenaTemp temp = arena_temp_begin(&unset);
    Arena other = {};
    arena_setup(&other);
    temp.arena = &other; // any arena: a temp with a null region must not touch it
    arena_push(&other, 10, 1);
    arena_temp_end(temp);
    // A rewind would have changed the 10 bytes pushed after the temp was taken.
    EXPECT_EQ(other.memory_position, 10);
    arena_release(&other);
    EXPECT_EQ(other.first, nullptr);
    EXPECT_EQ(other.current, nullptr);
    EXPECT_EQ(other.memory_position, 0);
}

TEST(ArenaDeath, PushOnAnArenaThatWasNeverSetUp)
{
    Arena unset = {};
    EXPECT_DEATH(arena_push(&unset, 8, 8), "assert failed 'a->current'");
}

TEST(ArenaDeath, PopBeyondThePosition)
{
    Arena arena = {};
    arena_setup(&arena);
    arena_push(&arena, 4, 1);
    // The death statement runs in a child process, so the arena here is unchanged and still has to
    // be released.
    EXPECT_DEATH(arena_pop(&arena, 5), "assert failed 'bytes <= a->memory_position'");
    arena_release(&arena);
}

// ---- Scratch arenas ------------------------------------------------------------------

TEST(Scratch, ConflictsPickTheOtherArena)
{
    ArenaTemp a = scratch_begin(nullptr, 0);
    ASSERT_NE(a.arena->first, nullptr); // set up lazily
    Arena *conflicts[] = {a.arena};
    ArenaTemp b = scratch_begin(conflicts, 1);
    EXPECT_NE(a.arena, b.arena);
    Arena *second[] = {b.arena};
    ArenaTemp c = scratch_begin(second, 1);
    EXPECT_EQ(c.arena, a.arena); // S1 in the conflicts still allows S0
    // Temps end in reverse order, because c and a rewind the same arena.
    scratch_end(c);
    scratch_end(b);
    scratch_end(a);
}

TEST(Scratch, EndDiscardsEverythingPushedSinceBegin)
{
    ArenaTemp temp = scratch_begin(nullptr, 0);
    ArenaRegion *region = temp.arena->current;
    I64 position = temp.arena->memory_position;
    // Too big for a default region, so ending the temp must restore the region as well as the
    // position.
    arena_push(temp.arena, 200000, 8);
    scratch_end(temp);
    EXPECT_EQ(temp.arena->current, region);
    EXPECT_EQ(temp.arena->memory_position, position);
}

TEST(ScratchDeath, BothArenasInConflict)
{
    ArenaTemp a = scratch_begin(nullptr, 0);
    Arena *first[] = {a.arena};
    ArenaTemp b = scratch_begin(first, 1);
    // With both arenas excluded there is nothing left to hand out, and scratch_begin asserts
    // instead of returning a conflicting one.
    Arena *both[] = {b.arena, a.arena};
    EXPECT_DEATH(scratch_begin(both, 2), "assert failed 'no scratch arenas that don't conflict'");
    scratch_end(b);
    scratch_end(a);
}

} // namespace

namespace {

// Release builds take regions from huge-page chunks of the system and keep
// freed regions in a pool; sanitizer builds use the heap. This runs the
// release path here too.
TEST(ArenaSystemPages, RegionsComeFromThePoolAndGoBackToIt)
{
    os_pages_use(true);
    Arena a = {};
    arena_setup(&a);
    ArenaRegion *first = a.first;
    arena_push(&a, 60000, 8);
    arena_push(&a, 60000, 8); // a second pooled region
    U8 *big = (U8 *)arena_push(&a, 3 * 1024 * 1024, 64); // its own system block
    ASSERT_EQ((uintptr_t)big % 64, 0u);
    memset(big, 0x5a, 3 * 1024 * 1024);
    EXPECT_EQ(a.current->capacity, 3u * 1024 * 1024 + 64);
    arena_release(&a);

    // The freed default regions are handed out again, newest first.
    Arena b = {};
    arena_setup(&b);
    Arena c = {};
    arena_setup(&c);
    // Releasing a returned two default regions, and b and c take one each, so either may get the
    // first, depending on the order of release.
    EXPECT_TRUE(b.first == first || c.first == first);
    U8 *p = (U8 *)arena_push(&b, ARENA_REGION_CAPACITY - 1, 1); // the whole region is usable
    memset(p, 1, ARENA_REGION_CAPACITY - 1);
    arena_release(&b);
    arena_release(&c);
    // Puts the build's own setting back for later tests, after all three arenas have been
    // released.
    os_pages_use(OS_PAGES_ENABLED);
}

TEST(ArenaSystemPages, PagesAreZeroedAndAligned)
{
    // One byte more than a huge page, so the block has to reach past the first one.
    U8 *pages = (U8 *)os_pages_alloc(OS_PAGES_HUGE + 1);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ((uintptr_t)pages % OS_PAGES_HUGE, 0u);
    // Samples one byte in every 4096 rather than reading the whole block.
    for (U64 i = 0; i < OS_PAGES_HUGE + 1; i += 4096) {
        ASSERT_EQ(pages[i], 0) << i;
    }
    pages[OS_PAGES_HUGE] = 7; // the requested size is all there
    os_pages_free(pages, OS_PAGES_HUGE + 1);
}

} // namespace
