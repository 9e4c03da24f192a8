// StableHashMap: lookups, growth thresholds, tombstones and the in-place
// rearrangement when the table grows.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "base/base.h"
#include "base/placed_keys.h"

namespace {


// These tests check a hash map that grows inside its segments, so entries are rearranged in place.
// Keys built by placed() carry their start slot, which lets a test lay out collisions and
// tombstones slot by slot. Wrappers pass keys and values by address, while state() and slot_of()
// look at slots directly, without probing. Later tests use the map as a set, compare it with
// std::unordered_map under random operations, and trigger its assertions.
struct StableHashMapTest : ::testing::Test {
    Arena arena = {};
    StableHashMap hm;

    void SetUp() override
    {
        arena_setup(&arena);
        // The last four arguments are key size, key alignment, value size and value alignment. No
        // arena is passed: the first insert brings the storage.
        shm_init(&hm, placed_hash, nullptr, 8, 8, 8, 8);
    }
    void TearDown() override { arena_release(&arena); }

    ShmInsert put(U64 key, U64 value) { return shm_insert(&hm, &arena, &key, &value); }
    U64 *get(U64 key) { return (U64 *)shm_get(&hm, &key); }
    U64 *remove(U64 key) { return (U64 *)shm_remove(&hm, &key); }
    U8 state(U32 slot) { return *shm_slot(&hm, slot).state; }

    U32 slot_of(U64 key)
    {
        for (U32 i = 0; i < hm.capacity; i += 1) {
            ShmSlot slot = shm_slot(&hm, i);
            if (*slot.state == hm.used_state && *(U64 *)slot.key == key) {
                return i;
            }
        }
        return hm.capacity;
    }
};

TEST_F(StableHashMapTest, InsertOverwritesAndGetFinds)
{
    // A lookup in a map without storage returns null, whereas shm_find on such a map asserts.
    EXPECT_EQ(get(placed(1, 5)), nullptr);
    ShmInsert first = put(placed(1, 5), 10);
    EXPECT_FALSE(first.found);
    ShmInsert second = put(placed(2, 5), 20);
    EXPECT_FALSE(second.found);
    // Both keys start at slot 5, so the second one moves on to slot 6.
    EXPECT_EQ(slot_of(placed(1, 5)), 5u);
    EXPECT_EQ(slot_of(placed(2, 5)), 6u);
    ShmInsert again = put(placed(1, 5), 11);
    EXPECT_TRUE(again.found);
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(*get(placed(1, 5)), 11u);
    EXPECT_EQ(*get(placed(2, 5)), 20u);
    EXPECT_EQ(get(placed(3, 5)), nullptr);
    EXPECT_EQ(hm.value_count, 2u);
}

TEST_F(StableHashMapTest, GrowsWhenSeventyPercentWouldBeReached)
{
    struct Step {
        U32 entries;
        U32 capacity;
    };
    // 0.7 * 64 = 44.8, so the 45th entry grows; 0.7 * 128 = 89.6, the 90th.
    const Step steps[] = {{1, 64}, {44, 64}, {45, 128}, {89, 128}, {90, 256}, {179, 256}, {180, 512}};
    // 0.7 * 256 = 179.2, so 179 entries still fit and the 180th grows the table to 512.
    U32 inserted = 0;
    for (const Step &step : steps) {
        while (inserted < step.entries) {
            // 13 is odd, so the first 64 entries get 64 different start slots; later ones repeat
            // them and have to probe.
            put(placed(inserted + 1, (inserted * 13) % 64), inserted);
            inserted += 1;
        }
        EXPECT_EQ(hm.capacity, step.capacity) << step.entries << " entries";
    }
    for (U32 i = 0; i < inserted; i += 1) {
        U64 *value = get(placed(i + 1, (i * 13) % 64));
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, i);
    }
}

TEST_F(StableHashMapTest, GrowingKeepsTheSegmentsAndFlipsTheUsedState)
{
    EXPECT_EQ(hm.used_state, 2);
    put(placed(1, 0), 1); // the first growth already flips it
    // Each growth swaps the used state between 2 and 3. The first insert grows from capacity 0 to
    // 64 and gives 3, the 45th entry grows to 128 and gives 2 again.
    EXPECT_EQ(hm.used_state, 3);
    void *states = hm.slot_states.segments[0];
    void *keys = hm.keys.segments[0];
    void *values = hm.values.segments[0];
    for (U64 id = 2; id <= 45; id += 1) {
        put(placed(id, id % 64), id);
    }
    ASSERT_EQ(hm.capacity, 128u);
    EXPECT_EQ(hm.used_state, 2);
    EXPECT_EQ(hm.slot_states.segments[0], states);
    EXPECT_EQ(hm.keys.segments[0], keys);
    EXPECT_EQ(hm.values.segments[0], values);
    EXPECT_EQ(hm.slot_states.used_segments, 2u);
    // A slot still in state 3 would be an entry that the rearrangement failed to place.
    for (U32 i = 0; i < hm.capacity; i += 1) {
        U8 s = state(i);
        EXPECT_TRUE(s == SHM_SLOT_UNUSED || s == 2) << "slot " << i << " state " << (int)s;
    }
}

TEST_F(StableHashMapTest, RemoveLeavesATombstoneThatInsertReuses)
{
    put(placed(1, 5), 10);
    put(placed(2, 5), 20);
    put(placed(3, 5), 30);
    U64 *removed = remove(placed(2, 5));
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(*removed, 20u);
    EXPECT_EQ(state(6), SHM_SLOT_TOMBSTONE);
    EXPECT_EQ(hm.tombstone_count, 1u);
    EXPECT_EQ(hm.value_count, 2u);
    EXPECT_EQ(remove(placed(2, 5)), nullptr);
    // The probe passes the tombstone to reach an entry behind it.
    EXPECT_EQ(*get(placed(3, 5)), 30u);
    // Overwriting must look past the tombstone at slot 6 before it settles there, or id 3 would be
    // stored twice.
    EXPECT_TRUE(put(placed(3, 5), 31).found);
    EXPECT_EQ(hm.tombstone_count, 1u);

    // The probe passes slot 5, notes the tombstone at 6, and finds no equal key behind it, so the
    // new entry goes into slot 6.
    put(placed(4, 5), 40);
    EXPECT_EQ(slot_of(placed(4, 5)), 6u);
    EXPECT_EQ(hm.tombstone_count, 0u);
    EXPECT_EQ(hm.value_count, 3u);
}

TEST_F(StableHashMapTest, GrowingDropsTombstonesAndKeepsEveryEntry)
{
    for (U64 id = 1; id <= 40; id += 1) {
        // The 40 entries take slots 60 to 63 and then 0 to 35. 40 is below 44.8, so the table
        // stays at 64.
        put(placed(id, 60), id); // one cluster wrapping past the end
    }
    for (U64 id = 1; id <= 40; id += 2) {
        remove(placed(id, 60));
    }
    ASSERT_EQ(hm.tombstone_count, 20u);
    ASSERT_EQ(hm.capacity, 64u);
    // New keys away from the cluster, so they take no tombstone: with 20
    // entries and 20 tombstones the 5th of them passes 44.8.
    for (U64 id = 41; id <= 44; id += 1) {
        // These fill slots 40 to 43, clear of the cluster that ends at slot 35.
        put(placed(id, 40), id);
    }
    EXPECT_EQ(hm.capacity, 64u);
    EXPECT_EQ(hm.tombstone_count, 20u);
    put(placed(45, 40), 45);
    EXPECT_EQ(hm.capacity, 128u);
    EXPECT_EQ(hm.tombstone_count, 0u);
    // 20 survivors with even ids plus the 5 new keys make 25.
    EXPECT_EQ(hm.value_count, 25u);
    for (U64 id = 1; id <= 45; id += 1) {
        U64 *value = get(placed(id, id > 40 ? 40 : 60));
        bool present = id > 40 || id % 2 == 0;
        ASSERT_EQ(value != nullptr, present) << id;
        if (value) {
            EXPECT_EQ(*value, id);
        }
    }
    for (U32 i = 0; i < hm.capacity; i += 1) {
        EXPECT_NE(state(i), SHM_SLOT_TOMBSTONE) << "slot " << i;
    }
}

TEST(StableHashSet, KeysWithoutValues)
{
    Arena arena = {};
    arena_setup(&arena);
    StableHashMap hm;
    shm_init(&hm, hm_hash_u32, nullptr, 4, 4, 0, 1);
    // With a value size of 0 the value pointer may be null. Only even ids go in, so each odd id is
    // a lookup that must fail.
    for (U32 id = 0; id < 300; id += 2) {
        EXPECT_FALSE(shm_insert(&hm, &arena, &id, nullptr).found);
    }
    for (U32 id = 0; id < 300; id += 1) {
        // shm_get asserts on a map without values, so presence is read from the state of the slot
        // that shm_find returns.
        ShmSlot slot = shm_find(&hm, &id);
        EXPECT_EQ(*slot.state == hm.used_state, id % 2 == 0) << id;
    }
    EXPECT_EQ(hm.values.used_segments, 0u);
    arena_release(&arena);
}

// Compares with std::unordered_map over many operations; the clustered case
// makes the in-place growth swap entries across long runs.
TEST(StableHashMapRandomized, AgreesWithUnorderedMap)
{
    struct Case {
        const char *name;
        HashFunc *hash;
        U64 key_range;
        int operations;
    };
    const Case cases[] = {
        {"process id hash", hm_hash_u64, 20000, 100000},
        {"clustered", placed_hash, 3000, 60000},
        {"small, churning", hm_hash_u64, 50, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed repeats the same operations on each run, so the "op" number in a failure
        // can be reached again.
        std::mt19937_64 rng(99);
        Arena arena = {};
        arena_setup(&arena);
        StableHashMap hm;
        shm_init(&hm, c.hash, nullptr, 8, 8, 8, 8);
        std::unordered_map<U64, U64> reference;
        for (int op = 0; op < c.operations; op += 1) {
            U64 k = rng() % c.key_range;
            // Clustered keys share only 29 start slots, yet differ in the id bits above the slot.
            // For the other hash the product stays below 2^64, so different k give different keys.
            U64 key = c.hash == placed_hash ? placed(k, (k * 7) % 29) : k * 0x9e3779b9ull;
            // Half of the operations insert, a fifth remove and three tenths look up.
            U32 kind = (U32)(rng() % 10);
            if (kind < 5) {
                U64 value = rng();
                ShmInsert ins = shm_insert(&hm, &arena, &key, &value);
                // The reference must be asked before it is updated on the next line, or each key
                // would count as found.
                ASSERT_EQ(ins.found, reference.count(key) == 1) << "op " << op;
                reference[key] = value;
            } else if (kind < 7) {
                U64 *removed = (U64 *)shm_remove(&hm, &key);
                auto it = reference.find(key);
                ASSERT_EQ(removed != nullptr, it != reference.end()) << "op " << op;
                if (removed) {
                    ASSERT_EQ(*removed, it->second);
                    reference.erase(it);
                }
            } else {
                U64 *value = (U64 *)shm_get(&hm, &key);
                auto it = reference.find(key);
                ASSERT_EQ(value != nullptr, it != reference.end()) << "op " << op;
                if (value) {
                    ASSERT_EQ(*value, it->second);
                }
            }
            // Counting the states walks the whole table, so it runs only now and then. Operation 0
            // is included, and the capacity is still 0 if that was not an insert.
            if (op % 991 == 0 && hm.capacity > 0) {
                U32 used = 0;
                U32 tombstones = 0;
                for (U32 i = 0; i < hm.capacity; i += 1) {
                    U8 s = *shm_slot(&hm, i).state;
                    used += s == hm.used_state;
                    tombstones += s == SHM_SLOT_TOMBSTONE;
                }
                ASSERT_EQ(used, reference.size());
                ASSERT_EQ(hm.value_count, reference.size());
                ASSERT_EQ(hm.tombstone_count, tombstones);
            }
        }
        // A final pass over the reference also finds entries that the random lookups never asked
        // for.
        for (const auto &entry : reference) {
            U64 *value = (U64 *)shm_get(&hm, &entry.first);
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(*value, entry.second);
        }
        arena_release(&arena);
    }
}

TEST(StableHashMapDeath, MisuseStopsWithTheCheckThatFailed)
{
    Arena arena = {};
    arena_setup(&arena);
    U64 key = 1;

    StableHashMap set;
    shm_init(&set, hm_hash_u64, nullptr, 8, 8, 0, 1);
    shm_insert(&set, &arena, &key, nullptr);
    // A set has no value to point at, so shm_get refuses it even for a key that is present.
    EXPECT_DEATH(shm_get(&set, &key),
                 "stable_hash_map\\.cpp:[0-9]+: assert failed 'hm->value_size > 0'");

    StableHashMap empty;
    shm_init(&empty, hm_hash_u64, nullptr, 8, 8, 8, 8);
    // 0 > 0 + 0 fails. The strict comparison keeps at least one slot unused, which is where a
    // probe for an absent key ends.
    EXPECT_DEATH(shm_find(&empty, &key),
                 "assert failed 'hm->capacity > hm->value_count \\+ hm->tombstone_count'");

    StableHashMap keyless;
    shm_init(&keyless, hm_hash_u64, nullptr, 0, 1, 8, 8);
    EXPECT_DEATH(shm_get(&keyless, &key), "assert failed 'hm->key_size > 0'");
    EXPECT_DEATH(shm_insert(&keyless, &arena, &key, &key), "assert failed 'hm->key_size > 0'");

    // A state byte that is none of the known ones is caught by the probe.
    StableHashMap corrupt;
    shm_init(&corrupt, placed_hash, nullptr, 8, 8, 8, 8);
    U64 a = placed(1, 7);
    U64 b = placed(2, 7);
    shm_insert(&corrupt, &arena, &a, &a);
    *shm_slot(&corrupt, 7).state = 9;
    // b starts at slot 7 as well, so its probe meets the state 9 at once.
    EXPECT_DEATH(shm_get(&corrupt, &b), "assert failed '\\*slot\\.state == hm->used_state'");
    arena_release(&arena);
}

} // namespace
