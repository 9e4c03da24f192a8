// StringSet: interning, copies, the empty text and reservations.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "base/base.h"

namespace {

// These tests check that a string set gives each distinct text one dense index, counted from 0 in
// order of first appearance, and keeps its own copy in the arena. Texts go in as borrowed views of
// std::string bytes and come back as views that are turned into std::string for comparison. The
// fixture sets up the arena before the set and releases the set first. Arena positions, table
// pointers and segment counts serve as evidence that nothing was copied or grown.
S8 s8_of(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

std::string string_of(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)s.count);
}

struct StringSetTest : ::testing::Test {
    Arena arena = {};
    StringSet set;

    void SetUp() override
    {
        arena_setup(&arena);
        string_set_init(&set);
    }
    void TearDown() override
    {
        string_set_release(&set);
        arena_release(&arena);
    }

    // The view may point into a temporary std::string that is gone after the call, so the set has
    // to copy what it keeps.
    I32 intern(const std::string &text) { return string_set_intern(&set, &arena, s8_of(text)); }
};

TEST_F(StringSetTest, SameTextSameIndexCopiedOnce)
{
    EXPECT_EQ(intern("src/main.rs"), 0);
    EXPECT_EQ(intern("src/lib.rs"), 1);
    // Region and position are compared together, since a position alone could match by chance in
    // another region.
    ArenaRegion *region = arena.current;
    I64 position = arena.memory_position;
    std::string again = "src/main.rs"; // other bytes, same text
    EXPECT_EQ(intern(again), 0);
    EXPECT_EQ(arena.current, region);
    EXPECT_EQ(arena.memory_position, position);
    EXPECT_EQ(string_set_count(&set), 2);
    EXPECT_EQ(set.map.value_count, 2u);
}

TEST_F(StringSetTest, KeepsItsOwnZeroTerminatedCopy)
{
    // Dirty the arena so a missing terminator shows.
    memset(arena_push(&arena, 1000, 1), 0xab, 1000);
    arena_clear(&arena);
    std::string text = "obj/parser.o";
    I32 index = intern(text);
    // Changing the caller's bytes must not reach the stored text; the changed text then counts as
    // new and gets index 1.
    text[0] = 'X';
    S8 stored = string_set_get(&set, index);
    EXPECT_EQ(string_of(stored), "obj/parser.o");
    EXPECT_NE((const void *)stored.ptr, (const void *)text.data());
    EXPECT_EQ(stored.ptr[stored.count], 0);
    EXPECT_EQ(intern("Xbj/parser.o"), 1);
}

TEST_F(StringSetTest, EmptyTextIsAnEntryLikeAnyOther)
{
    EXPECT_EQ(intern("a"), 0);
    // Taken after "a" went in, so the first storage already exists and only a copied text could
    // move the position.
    I64 position = arena.memory_position;
    EXPECT_EQ(string_set_intern(&set, &arena, S8{nullptr, 0}), 1);
    EXPECT_EQ(string_set_intern(&set, &arena, s8("")), 1);
    EXPECT_EQ(string_set_intern(&set, &arena, S8{(const U8 *)"abc", 0}), 1);
    EXPECT_EQ(arena.memory_position, position); // nothing copied
    S8 empty = string_set_get(&set, 1);
    EXPECT_EQ(empty.count, 0);
    // The null view comes back with a readable zero byte behind its pointer, so callers may treat
    // it like any other entry.
    ASSERT_NE(empty.ptr, nullptr);
    EXPECT_EQ(empty.ptr[0], 0);
    EXPECT_EQ(intern("b"), 2);
}

TEST_F(StringSetTest, ReserveMakesRoomOrRefuses)
{
    ASSERT_TRUE(string_set_reserve(&set, &arena, 1000));
    EXPECT_EQ(set.map.capacity, 4096u);
    EXPECT_GE(_sa_capacity(set.strings.used_segments), 1000u);
    // The loop goes past the count of 0 on purpose: reserved places must read as empty strings.
    for (U64 i = 0; i < _sa_capacity(set.strings.used_segments); i += 1) {
        S8 s = *sa_at<S8>(&set.strings, i);
        ASSERT_TRUE(s.ptr == nullptr && s.count == 0) << "index " << i;
    }
    U8 *ctrl = set.map.ctrl;
    U32 segments = set.strings.used_segments;
    for (int i = 0; i < 1000; i += 1) {
        intern("gen/file_" + std::to_string(i) + ".rs");
    }
    // The same ctrl pointer and segment count show that none of the 1000 inserts had to make room.
    EXPECT_EQ(set.map.ctrl, ctrl);
    EXPECT_EQ(set.strings.used_segments, segments);

    // Past the index range, and past what the table can hold: refused with
    // nothing changed.
    EXPECT_FALSE(string_set_reserve(&set, &arena, 2147483647 - 1000 + 1));
    EXPECT_FALSE(string_set_reserve(&set, &arena, 715827882 - 1000 + 1));
    EXPECT_EQ(set.map.ctrl, ctrl);
    EXPECT_EQ(set.strings.used_segments, segments);
    EXPECT_EQ(string_of(string_set_get(&set, 999)), "gen/file_999.rs");
}

// Many texts with repeats against std::map: indices must be dense, stable and
// lead back to the same text.
TEST_F(StringSetTest, AgreesWithStdMapOverManyTexts)
{
    std::mt19937 rng(5);
    std::map<std::string, I32> reference;
    for (int i = 0; i < 50000; i += 1) {
        // 50000 draws from 20000 numbers must repeat. Each number gives its own text; multiples of
        // 1000 give lengths from 200 to 219.
        U32 n = rng() % 20000;
        std::string text = std::string(n % 7, 'd') + "/path/" + std::to_string(n) + ".c";
        if (n % 1000 == 0) {
            text = std::string(200 + n / 1000, 'x'); // a few long texts
        }
        I32 index = intern(text);
        auto it = reference.find(text);
        if (it == reference.end()) {
            // A new text takes the next free index, which is the reference's size before the
            // insertion below.
            ASSERT_EQ(index, (I32)reference.size()) << text;
            reference[text] = index;
        } else {
            ASSERT_EQ(index, it->second) << text;
        }
    }
    ASSERT_EQ(string_set_count(&set), (I32)reference.size());
    for (const auto &entry : reference) {
        EXPECT_EQ(string_of(string_set_get(&set, entry.second)), entry.first);
    }
}

TEST(StringSetDeath, ACorruptedIndexIsCaught)
{
    Arena arena = {};
    arena_setup(&arena);
    StringSet set;
    string_set_init(&set);
    string_set_intern(&set, &arena, s8("a.o"));
    S8 key = s8("a.o");
    *(I32 *)hm_get(&set.map, &key) = 5;
    // The map still finds "a.o", but its index is now 5 while the set holds one string, and 5 < 1
    // fails.
    EXPECT_DEATH(string_set_intern(&set, &arena, key),
                 "string_set\\.cpp:[0-9]+: assert failed 'index < sa_count\\(&set->strings\\)'");
    string_set_release(&set);
    arena_release(&arena);
}

} // namespace
