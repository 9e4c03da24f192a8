// Text hashing, the key hashes and HashMap.
#include <gtest/gtest.h>

#include <random>
#include <stdlib.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "base/placed_keys.h"

namespace {

// ---- Hashing ------------------------------------------------------------------

S8 s8_of(const std::string &s)
{
    // The S8 borrows the string's bytes, so the string must outlive it and stay unchanged
    // meanwhile.
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

struct HashVector {
    std::string text;
    U64 seed;
    U64 expected;
};

// Pairs each text with its index as the seed, so both hash tests run the same seven inputs and
// differ only in secret and expected values. The array reference accepts exactly seven values at
// compile time.
std::vector<HashVector> vector_texts(const U64 (&expected)[7])
{
    std::string digits;
    for (int i = 0; i < 8; i += 1) {
        // Eight rounds give 80 bytes, the longest text, which goes once through the 48-byte loop
        // and leaves 32 bytes for the steps after it.
        digits += "1234567890";
    }
    const char *texts[] = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
    std::vector<HashVector> cases;
    for (U64 i = 0; i < 6; i += 1) {
        cases.push_back({texts[i], i, expected[i]});
    }
    cases.push_back({digits, 6, expected[6]});
    return cases;
}

// The published wyhash final 4 vectors were made with the secret of the
// earlier wyhash versions, not the final 4 default; matching them checks the
// rounds, the 48- and 16-byte loops and the short-input reads.
TEST(S8Hash, MatchesPublishedFinal4VectorsUnderTheirSecret)
{
    const U64 published_secret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                     0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};
    const U64 expected[7] = {0x409638ee2bde459ull,  0xa8412d091b5fe0a9ull, 0x32dd92e4b2915153ull,
                             0x8619124089a3a16bull, 0x7a43afb61d7f5f40ull, 0xff42329b90e50d58ull,
                             0xc39cab13b115aad3ull};
    for (const HashVector &c : vector_texts(expected)) {
        EXPECT_EQ(s8_hash_with_secret(c.seed, s8_of(c.text), published_secret), c.expected)
            << "text \"" << c.text << "\" seed " << c.seed;
    }
}

// s8_hash uses the final 4 default secret. These values come from a separate
// Python model of the same rounds; the fixed-size key hashes below check the
// first two secret words on their own.
TEST(S8Hash, DefaultSecretValues)
{
    const U64 expected[7] = {0x93228a4de0eec5a2ull, 0xc5bac3db178713c4ull, 0xa97f2f7b1d9b3314ull,
                             0x786d1f1df3801df4ull, 0xdca5a8138ad37c87ull, 0xb9e734f117cfaf70ull,
                             0x6cc5eab49a92d617ull};
    for (const HashVector &c : vector_texts(expected)) {
        EXPECT_EQ(s8_hash_seeded(c.seed, s8_of(c.text)), c.expected)
            << "text \"" << c.text << "\" seed " << c.seed;
    }
    EXPECT_EQ(s8_hash(s8("abc")), s8_hash_seeded(0, s8("abc")));
    // A null pointer with count 0 hashes like the empty text: this is the first expected value
    // above, made with seed 0.
    EXPECT_EQ(s8_hash(S8{nullptr, 0}), 0x93228a4de0eec5a2ull);
}

// Lengths on each side of the read-pattern and loop boundaries (4, 8, 16, 48),
// bytes (i * 31 + 7) & 0xff, seed 0x1234; same Python model.
TEST(S8Hash, LengthsAroundTheBlockBoundaries)
{
    struct Case {
        I64 length;
        U64 expected;
    };
    const Case cases[] = {
        {3, 0xfee6abc779b902deull},  {4, 0xf6331a871752944ull},   {7, 0x4b0026b5a59d885dull},
        {8, 0xf6fbc80d195e818aull},  {16, 0xac38005889de5aacull}, {17, 0xcf4a51639f6dfcf9ull},
        {32, 0x82ac39f82c428e78ull}, {33, 0x56f03f43d7b56035ull}, {47, 0x35f13958c3a8b52aull},
        {48, 0xfeb3fe8bc6130c7cull}, {49, 0x1484b06257ffc21bull}, {96, 0x44bd1aea0b60f13ull},
    };
    for (const Case &c : cases) {
        std::string bytes;
        for (I64 i = 0; i < c.length; i += 1) {
            // The mask keeps the low byte: i = 8 gives 255, and i = 9 gives 286, which becomes 30.
            bytes.push_back((char)((i * 31 + 7) & 0xff));
        }
        EXPECT_EQ(s8_hash_seeded(0x1234, s8_of(bytes)), c.expected) << "length " << c.length;
    }
}

// Each length is hashed from a buffer of exactly that size, so a read past the
// end shows under AddressSanitizer. Every byte must also count: flipping any
// one changes the hash.
TEST(S8Hash, EveryLengthReadsExactlyItsBytes)
{
    // Up to 200 bytes means that the 48-byte loop runs up to four times, with many different
    // remainders after it.
    for (I64 len = 0; len <= 200; len += 1) {
        // malloc(0) may return null, so length 0 gets one byte that the hash is not supposed to
        // read.
        U8 *buffer = (U8 *)malloc((size_t)(len > 0 ? len : 1));
        for (I64 i = 0; i < len; i += 1) {
            buffer[i] = (U8)(i * 7 + 3);
        }
        U64 base = s8_hash(S8{buffer, len});
        for (I64 i = 0; i < len; i += 1) {
            buffer[i] ^= 0x20;
            EXPECT_NE(s8_hash(S8{buffer, len}), base) << "length " << len << " byte " << i;
            // The second XOR restores the byte, so each check compares a text with exactly one
            // changed byte against the base hash.
            buffer[i] ^= 0x20;
        }
        free(buffer);
    }
}

TEST(S8HashDeath, NegativeCountFailsTheCast)
{
    // The count passes through u64_from_i64, whose check stops the program. Without it, -1 would
    // become a huge length.
    EXPECT_DEATH(s8_hash(S8{(const U8 *)"x", -1}), "assert failed 'x >= 0'");
}

TEST(KeyHashes, FixedSizeHashesEqualTextHashOfTheirBytes)
{
    // The fixed seed gives the same thousand samples on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<U64> samples = {0, 1, 0xffffffffull, 0x80000000ull, 0xffffffffffffffffull,
                                0x123456789abcdef0ull};
    for (int i = 0; i < 1000; i += 1) {
        samples.push_back(rng());
    }
    for (U64 v : samples) {
        U32 k = (U32)v;
        EXPECT_EQ(hm_hash_u32(&k), s8_hash(S8{(const U8 *)&k, 4})) << std::hex << k;
        // Splits the sample into low and high half. The pair's hash must equal the text hash of
        // those eight bytes as they lie in memory.
        U32 pair[2] = {(U32)v, (U32)(v >> 32)};
        EXPECT_EQ(hm_hash_u32_pair(pair), s8_hash(S8{(const U8 *)pair, 8})) << std::hex << v;
        // 64-bit keys differ from the other two: their hash is a single hm_mix of the value, not
        // the text hash of its bytes.
        EXPECT_EQ(hm_hash_u64(&v), hm_mix(v));
    }
}

TEST(KeyHashes, S8KeysCompareTheirText)
{
    // Two arrays put equal text at different addresses, so comparing or hashing the S8 records as
    // raw bytes would fail. z is the same text cut by one byte, which has to make it unequal.
    char a[] = "build/main.o";
    char b[] = "build/main.o";
    S8 x = S8{(const U8 *)a, 12};
    S8 y = S8{(const U8 *)b, 12};
    S8 z = S8{(const U8 *)b, 11};
    EXPECT_EQ(hm_hash_s8(&x), hm_hash_s8(&y));
    EXPECT_TRUE(hm_equals_s8(&x, &y, sizeof(S8)));
    EXPECT_FALSE(hm_equals_s8(&x, &z, sizeof(S8)));
}

// ---- Placed keys ----------------------------------------------------------------


TEST(PlacedKeys, LandWhereTheySay)
{
    for (U64 slot : {0ull, 5ull, 15ull, 0xffffull}) {
        U64 key = placed(9, slot);
        // The table mixes the callback's hash once more before picking a slot. placed builds its
        // key so that this final value is the slot number itself, which lets the tests below
        // choose where a key starts.
        EXPECT_EQ(hm_mix(placed_hash(&key)), slot);
    }
}

bool u64_equals(const void *stored, const void *key, U32 key_size)
{
    return memcmp(stored, key, key_size) == 0;
}

// Runs with byte-compared keys and with an equality callback, which take
// separate probe loops.
struct HashMapTest : ::testing::TestWithParam<EqualsFunc *> {
    HashMap hm;

    // Both key and value take 8 bytes, which is why the helpers can read and write them as U64.
    void SetUp() override { hm_init(&hm, placed_hash, GetParam(), 8, 8); }
    void TearDown() override { hm_release(&hm); }

    // The address passed is that of a parameter that ends with this call, so the table has to keep
    // its own copy of the key.
    HashMapInsert insert(U64 key) { return hm_insert(&hm, &key); }

    // Writes the value whether the key was new or already there, so a second put overwrites.
    void put(U64 key, U64 value) { *(U64 *)insert(key).value = value; }

    U64 *remove(U64 key) { return (U64 *)hm_remove(&hm, &key); }

    U64 *get(U64 key) { return (U64 *)hm_get(&hm, &key); }

    U8 ctrl(U32 slot) { return hm.ctrl[slot]; }

    // Looks at every slot instead of probing, so it reports where a key really lies even if lookup
    // were broken. An absent key gives capacity, which is no valid slot.
    U32 slot_of(U64 key)
    {
        for (U32 i = 0; i < hm.capacity; i += 1) {
            if (hm_slot_occupied(&hm, i) && *(U64 *)hm_slot_key(&hm, i) == key) {
                return i;
            }
        }
        return hm.capacity;
    }
};

TEST_P(HashMapTest, InsertFindsExistingKeyAndKeepsItsValue)
{
    EXPECT_EQ(get(placed(1, 3)), nullptr);
    HashMapInsert first = insert(placed(1, 3));
    EXPECT_FALSE(first.found);
    *(U64 *)first.value = 100;
    HashMapInsert again = insert(placed(1, 3));
    EXPECT_TRUE(again.found);
    // The same address and the old value show that a repeated insert only finds the entry. It is
    // up to the caller to look at found before overwriting.
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(*(U64 *)again.key, placed(1, 3));
    EXPECT_EQ(*(U64 *)again.value, 100u);
    EXPECT_EQ(hm.value_count, 1u);
}

TEST_P(HashMapTest, CollidingKeysTakeTheFollowingSlots)
{
    // Key 1 takes slot 3. Key 2 also starts at 3 and moves on to 4. Key 3 starts at 4, finds it
    // taken by key 2 and ends in 5.
    put(placed(1, 3), 10);
    put(placed(2, 3), 20);
    put(placed(3, 4), 30);
    EXPECT_EQ(slot_of(placed(1, 3)), 3u);
    EXPECT_EQ(slot_of(placed(2, 3)), 4u);
    EXPECT_EQ(slot_of(placed(3, 4)), 5u);
    EXPECT_EQ(*get(placed(1, 3)), 10u);
    EXPECT_EQ(*get(placed(2, 3)), 20u);
    EXPECT_EQ(*get(placed(3, 4)), 30u);
    // This absent key starts in the same run, so the lookup passes three occupied slots and stops
    // at the empty slot 6.
    EXPECT_EQ(get(placed(4, 3)), nullptr);
    // 0x80 marks an occupied slot; the lower seven bits come from the top of the mixed hash, which
    // are zero for placed keys.
    EXPECT_EQ(ctrl(3), 0x80);
}

TEST_P(HashMapTest, GrowsAtHalfFull)
{
    struct Step {
        U32 entries;
        U32 capacity;
    };
    // Entries on the left, expected slots on the right. The insertion that would make the table
    // half full doubles it first: 16 slots hold at most 7 entries, and the eighth leads to 32.
    const Step steps[] = {{1, 16}, {7, 16}, {8, 32}, {15, 32}, {16, 64}, {31, 64}, {32, 128}};
    U32 inserted = 0;
    for (const Step &step : steps) {
        // inserted carries over between steps, so one table grows through all the sizes.
        while (inserted < step.entries) {
            put(placed(inserted + 1, inserted % 16), inserted);
            inserted += 1;
        }
        EXPECT_EQ(hm.capacity, step.capacity) << step.entries << " entries";
        EXPECT_EQ(hm.grow_at, step.capacity / 2);
    }
    // Each growth moves the entries to new slots, so every key is looked up again at the end.
    for (U32 i = 0; i < inserted; i += 1) {
        ASSERT_NE(get(placed(i + 1, i % 16)), nullptr);
        EXPECT_EQ(*get(placed(i + 1, i % 16)), i);
    }
}

TEST_P(HashMapTest, RemoveBeforeAnOccupiedSlotLeavesATombstoneThatIsReused)
{
    put(placed(1, 3), 10);
    put(placed(2, 3), 20);
    put(placed(3, 3), 30);
    // Slot 4 lies between keys 1 and 3. Marking it empty would end the search for key 3 there, so
    // it becomes a tombstone, which lookups pass over. The returned pointer still leads to the
    // removed value.
    U64 *removed = remove(placed(2, 3));
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(*removed, 20u);
    EXPECT_EQ(ctrl(4), HM_CTRL_TOMBSTONE);
    EXPECT_EQ(hm.tombstone_count, 1u);
    EXPECT_EQ(hm.value_count, 2u);
    EXPECT_EQ(get(placed(2, 3)), nullptr);
    EXPECT_EQ(*get(placed(3, 3)), 30u);
    EXPECT_EQ(remove(placed(2, 3)), nullptr);

    // A new key on that path takes the first tombstone, not the empty slot.
    put(placed(4, 3), 40);
    EXPECT_EQ(slot_of(placed(4, 3)), 4u);
    EXPECT_EQ(hm.tombstone_count, 0u);
    // A key already further along is found rather than added at the tombstone.
    remove(placed(4, 3));
    // Slot 4 is a tombstone again, and key 3 sits behind it in slot 5. The insert must search on
    // to the end of the run before using the tombstone, or the key would be stored twice.
    HashMapInsert again = insert(placed(3, 3));
    EXPECT_TRUE(again.found);
    EXPECT_EQ(slot_of(placed(3, 3)), 5u);
    EXPECT_EQ(hm.tombstone_count, 1u);
}

TEST_P(HashMapTest, RemoveBeforeAnEmptySlotClearsTheTombstonesBehindIt)
{
    struct Case {
        const char *name;
        U32 start;
    };
    // The second case wraps around the end of the table.
    const Case cases[] = {{"middle", 3}, {"wrapping", 14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already prepared the table, and the first case leaves an entry in it; starting
        // over gives each case an empty one.
        hm_release(&hm);
        hm_init(&hm, placed_hash, GetParam(), 8, 8);
        put(placed(1, c.start - 1), 1); // stays, ends the backward walk
        // Keys 2 to 5 fill four slots in a row from start: 3 to 6 in the first case; 14, 15, 0 and
        // 1 in the second.
        for (U64 id = 2; id <= 5; id += 1) {
            put(placed(id, c.start), id);
        }
        ASSERT_EQ(hm.capacity, 16u);
        // Removing from the front means that each slot is followed by an occupied one, so all
        // three become tombstones.
        remove(placed(2, c.start));
        remove(placed(3, c.start));
        remove(placed(4, c.start));
        EXPECT_EQ(hm.tombstone_count, 3u);
        // The slot after key 5 is empty, so no search needs to pass this one and it can become
        // empty. The same then holds for the three tombstones before it, back to key 1.
        U64 *removed = remove(placed(5, c.start));
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(*removed, 5u);
        EXPECT_EQ(hm.tombstone_count, 0u);
        EXPECT_EQ(hm.value_count, 1u);
        for (U32 i = 0; i < 4; i += 1) {
            EXPECT_EQ(ctrl((c.start + i) % 16), HM_CTRL_EMPTY) << "slot " << (c.start + i) % 16;
        }
        EXPECT_EQ(*get(placed(1, c.start - 1)), 1u);
    }
}

// 31 entries in one run of a 64-slot table, then all but the last removed:
// 30 tombstones and one entry reach grow_at on the next insertion. The table
// is rebuilt without tombstones at its own size rather than shrunk to fit.
TEST_P(HashMapTest, TableFullOfTombstonesIsRebuiltAtItsSize)
{
    for (U64 id = 1; id <= 31; id += 1) {
        put(placed(id, 0), id);
    }
    ASSERT_EQ(hm.capacity, 64u);
    // Removal runs from the front, so slot 30 with key 31 keeps the tombstones from being cleared.
    for (U64 id = 1; id <= 30; id += 1) {
        remove(placed(id, 0));
    }
    ASSERT_EQ(hm.tombstone_count, 30u);
    put(placed(32, 0), 32);
    EXPECT_EQ(hm.capacity, 64u);
    EXPECT_EQ(hm.tombstone_count, 0u);
    EXPECT_EQ(hm.value_count, 2u);
    // In the rebuilt table key 31 is back at its start slot, and key 32, which starts there as
    // well, takes the next one.
    EXPECT_EQ(slot_of(placed(31, 0)), 0u);
    EXPECT_EQ(slot_of(placed(32, 0)), 1u);
    EXPECT_EQ(*get(placed(31, 0)), 31u);
}

// Runs every HashMapTest twice and names the runs by probe loop, so a failure report tells which
// one broke.
INSTANTIATE_TEST_SUITE_P(ProbeLoops, HashMapTest, ::testing::Values(nullptr, u64_equals),
                         [](const ::testing::TestParamInfo<EqualsFunc *> &info) {
                             return std::string(info.param ? "Callback" : "Bytes");
                         });

// The start slot and control byte come from the callback's hash mixed once
// more: low bits pick the slot, the top seven bits go into the control byte.
TEST(HashMapLayout, SlotAndControlByteFollowTheMixedHash)
{
    HashMap hm;
    hm_init(&hm, hm_hash_u64, nullptr, 8, 0);
    U64 key = 0x5eed;
    hm_insert(&hm, &key);
    // One hm_mix is the callback hm_hash_u64, the other is the table's own.
    U64 x = hm_mix(hm_mix(key));
    // The first insertion makes 16 slots, so the mask is 15.
    U32 slot = (U32)(x & 15);
    EXPECT_TRUE(hm_slot_occupied(&hm, slot));
    EXPECT_EQ(*(U64 *)hm_slot_key(&hm, slot), key);
    // Shifting by 57 leaves the top seven of 64 bits. They are independent of the low bits that
    // chose the slot, and so help to tell apart keys that meet in the same run.
    EXPECT_EQ(hm.ctrl[slot], (U8)(0x80 | (x >> 57)));
    hm_release(&hm);
}

TEST_P(HashMapTest, PrepareForAdditionsMakesRoomUpFront)
{
    ASSERT_TRUE(_hash_map_prepare_for_additions(&hm, 1000));
    EXPECT_EQ(hm.capacity, 4096u);
    // The address of the control bytes stands for the allocation: if it is unchanged after 1000
    // insertions, the table was not rebuilt on the way.
    U8 *ctrl_before = hm.ctrl;
    for (U64 i = 0; i < 1000; i += 1) {
        put(placed(i, i % 4096), i);
    }
    EXPECT_EQ(hm.ctrl, ctrl_before);
    EXPECT_EQ(hm.capacity, 4096u);

    // Too many for 2^31 slots: refused, and the table is left as it was.
    EXPECT_FALSE(_hash_map_prepare_for_additions(&hm, 715827882u));
    EXPECT_EQ(hm.capacity, 4096u);
    EXPECT_EQ(hm.ctrl, ctrl_before);
    EXPECT_EQ(*get(placed(999, 999)), 999u);
}

TEST_P(HashMapTest, InsertTakesTheFirstOfSeveralTombstones)
{
    for (U64 id = 1; id <= 5; id += 1) {
        put(placed(id, 9), id); // slots 9..13
    }
    // Keys 2 and 4 lie in slots 10 and 12. Both are followed by occupied slots, so both leave
    // tombstones.
    remove(placed(2, 9));
    remove(placed(4, 9));
    ASSERT_EQ(hm.tombstone_count, 2u);
    put(placed(6, 9), 6);
    EXPECT_EQ(slot_of(placed(6, 9)), 10u);
    // Slot 10 is taken again by key 6, so this key goes past slots 9, 10 and 11 and reuses the
    // second tombstone.
    put(placed(7, 9), 7);
    EXPECT_EQ(slot_of(placed(7, 9)), 12u);
    EXPECT_EQ(hm.tombstone_count, 0u);
}

TEST_P(HashMapTest, ReleaseZeroesTheRecord)
{
    put(placed(1, 1), 1);
    // TearDown releases the same table once more, so releasing an already zeroed record has to
    // work.
    hm_release(&hm);
    EXPECT_EQ(hm.ctrl, nullptr);
    EXPECT_EQ(hm.capacity, 0u);
    EXPECT_EQ(hm.value_count, 0u);
    EXPECT_EQ(hm.key_size, 0u);
}

// Compares the table with std::unordered_map over a long mix of operations and
// checks the counters against the control bytes along the way.
TEST(HashMapRandomized, AgreesWithUnorderedMap)
{
    struct Case {
        const char *name;
        HashFunc *hash;
        EqualsFunc *equals;
        // A small range makes keys repeat, so operations hit existing entries. With 40 keys the
        // table stays small while insertions and removals keep replacing each other.
        U64 key_range;
    };
    // Placed keys with few start slots make long clusters across wrap-around.
    // An equality callback sends 8-byte keys down the general probe loop.
    const Case cases[] = {
        {"process id hash", hm_hash_u64, nullptr, 3000},
        {"clustered", placed_hash, nullptr, 3000},
        {"clustered, equality callback", placed_hash, u64_equals, 3000},
        {"small, churning", hm_hash_u64, nullptr, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(1234);
        HashMap hm;
        hm_init(&hm, c.hash, c.equals, 8, 8);
        std::unordered_map<U64, U64> reference;
        auto make_key = [&](U64 r) {
            U64 k = r % c.key_range;
            // Placed keys get one of only 23 start slots for up to 3000 ids. The other branch
            // spreads its ids with a multiplication that keeps them distinct.
            return c.hash == placed_hash ? placed(k, (k * 7) % 23) : k * 0x9e3779b9ull;
        };
        for (int op = 0; op < 200000; op += 1) {
            U64 key = make_key(rng());
            U32 kind = (U32)(rng() % 10);
            // Out of ten, kinds 0 to 3 insert, 4 to 6 remove and 7 to 9 look up, so the table
            // tends to fill while still leaving tombstones.
            if (kind < 4) {
                U64 value = rng();
                HashMapInsert ins = hm_insert(&hm, &key);
                // This comparison has to come before the reference is updated, or the key would
                // count as present.
                ASSERT_EQ(ins.found, reference.count(key) == 1) << "op " << op;
                *(U64 *)ins.value = value;
                reference[key] = value;
            } else if (kind < 7) {
                U64 *removed = (U64 *)hm_remove(&hm, &key);
                auto it = reference.find(key);
                ASSERT_EQ(removed != nullptr, it != reference.end()) << "op " << op;
                if (removed) {
                    // The removed value is read through the returned pointer before any further
                    // table operation can reuse its slot.
                    ASSERT_EQ(*removed, it->second);
                    reference.erase(it);
                }
            } else {
                U64 *value = (U64 *)hm_get(&hm, &key);
                auto it = reference.find(key);
                ASSERT_EQ(value != nullptr, it != reference.end()) << "op " << op;
                if (value) {
                    ASSERT_EQ(*value, it->second);
                }
                if (c.hash == hm_hash_u64) {
                    // The inline process-id lookup finds the same slot.
                    ASSERT_EQ(hm_get_u64(&hm, key), (void *)value) << "op " << op;
                }
            }
            // Scanning the slots is slow, so it happens once in 997 operations. The capacity test
            // skips a table that has no slots yet because nothing was inserted.
            if (op % 997 == 0 && hm.capacity > 0) {
                U32 occupied = 0;
                U32 tombstones = 0;
                for (U32 i = 0; i < hm.capacity; i += 1) {
                    occupied += hm_slot_occupied(&hm, i);
                    tombstones += hm.ctrl[i] == HM_CTRL_TOMBSTONE;
                }
                ASSERT_EQ(occupied, reference.size());
                ASSERT_EQ(hm.value_count, reference.size());
                ASSERT_EQ(hm.tombstone_count, tombstones);
                // At least one slot must stay empty, neither occupied nor tombstone. Searches for
                // an absent key end only at an empty slot and would otherwise go round forever.
                ASSERT_LT(hm.value_count + hm.tombstone_count, hm.capacity);
            }
        }
        for (const auto &entry : reference) {
            U64 *value = (U64 *)hm_get(&hm, &entry.first);
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(*value, entry.second);
        }
        hm_release(&hm);
    }
}

TEST(HashMapLarge, TablesOfSystemPagesGrowAndRelease)
{
    // Release builds put tables of 2 MiB and more on whole system pages.
    os_pages_use(true);
    HashMap hm;
    hm_init(&hm, hm_hash_u64, nullptr, 8, 8);
    for (U64 id = 0; id < 200000; id += 1) {
        *(U64 *)hm_insert(&hm, &id).value = id * 3;
    }
    // Staying below half full with 200000 entries takes at least 524288 slots. At 8 bytes per key
    // that is 4 MiB, enough to reach the system page path.
    ASSERT_GE((U64)hm.capacity * 8, (U64)OS_PAGES_HUGE);
    for (U64 id = 0; id < 200000; id += 997) {
        ASSERT_EQ(*(U64 *)hm_get(&hm, &id), id * 3);
    }
    // The table is released while the setting is still on, before the next line restores the
    // build's default for later tests.
    hm_release(&hm);
    os_pages_use(OS_PAGES_ENABLED);
}

// ---- Sets and text keys ------------------------------------------------------------

TEST(HashSet, HoldsKeysWithoutValues)
{
    HashMap hm;
    // A value size of 0 makes the table a set: no value array is allocated, and insert reports a
    // null value.
    hm_init(&hm, hm_hash_u32, nullptr, 4, 0);
    // The keys 0, 3 and so on up to 99 are 34 entries, which leaves 33 after the removal below.
    for (U32 id = 0; id < 100; id += 3) {
        HashMapInsert ins = hm_insert(&hm, &id);
        EXPECT_FALSE(ins.found);
        EXPECT_EQ(ins.value, nullptr);
    }
    EXPECT_EQ(hm.values, nullptr);
    for (U32 id = 0; id < 100; id += 1) {
        EXPECT_EQ(hm_contains(&hm, &id), id % 3 == 0) << id;
    }
    U32 gone = 30;
    // With no value to return, hm_remove points to the removed key instead, so null still means
    // that the key was absent.
    U32 *removed = (U32 *)hm_remove(&hm, &gone);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(*removed, 30u);
    EXPECT_FALSE(hm_contains(&hm, &gone));
    EXPECT_EQ(hm.value_count, 33u);
    hm_release(&hm);
}

TEST(HashMapS8Keys, FindsTextStoredElsewhere)
{
    HashMap hm;
    hm_init(&hm, hm_hash_s8, hm_equals_s8, sizeof(S8), sizeof(I32));
    std::vector<std::string> texts;
    // The table stores only pointer and count, not the characters. The vector is filled before the
    // first insertion because its growth may move the strings and leave stored keys pointing at
    // freed memory.
    for (int i = 0; i < 200; i += 1) {
        texts.push_back("src/module_" + std::to_string(i) + ".cpp");
    }
    for (size_t i = 0; i < texts.size(); i += 1) {
        S8 key = s8_of(texts[i]);
        *(I32 *)hm_insert(&hm, &key).value = (I32)i;
    }
    for (size_t i = 0; i < texts.size(); i += 1) {
        // The copy holds the same characters at another address, so the lookup succeeds only if
        // keys are compared by content.
        std::string copy = texts[i];
        S8 key = s8_of(copy);
        I32 *value = (I32 *)hm_get(&hm, &key);
        ASSERT_NE(value, nullptr) << copy;
        EXPECT_EQ(*value, (I32)i);
    }
    S8 missing = s8("src/module_200.cpp");
    EXPECT_EQ(hm_get(&hm, &missing), nullptr);
    hm_release(&hm);
}

TEST(HashMapTyped, PutAndGetThroughTheTemplates)
{
    HashMap hm;
    hm_init_typed<U64, F64>(&hm, hm_hash_u64);
    // The cast matters because the template takes the key type from its argument; a plain 42 would
    // be an int, not the 8-byte key the table expects.
    hm_put(&hm, (U64)42, 1.5);
    hm_put(&hm, (U64)42, 2.5);
    ASSERT_NE(hm_get_as<F64>(&hm, (U64)42), nullptr);
    EXPECT_EQ(*hm_get_as<F64>(&hm, (U64)42), 2.5);
    EXPECT_EQ(hm_get_as<F64>(&hm, (U64)43), nullptr);
    EXPECT_EQ(hm.value_count, 1u);
    hm_release(&hm);
}

// ---- Failures --------------------------------------------------------------------

TEST(HashMapDeath, MisuseStopsWithTheCheckThatFailed)
{
    HashMap set;
    hm_init(&set, hm_hash_u64, nullptr, 8, 0);
    U64 key = 1;
    hm_insert(&set, &key);
    // A set has no values to return, so hm_get refuses it and hm_contains is the call to use. The
    // failing call runs in a child process, which leaves this table intact for the release below.
    EXPECT_DEATH(hm_get(&set, &key),
                 "src/base/hash_map\\.cpp:[0-9]+: assert failed 'hm->value_size > 0'");
    hm_release(&set);

    HashMap texts;
    hm_init(&texts, hm_hash_s8, hm_equals_s8, sizeof(S8), 8);
    // hm_get_u64 is written for 8-byte keys, and the check keeps it from reading S8 records as
    // numbers.
    EXPECT_DEATH(hm_get_u64(&texts, 1), "assert failed 'hm->key_size == 8 && ");
    hm_release(&texts);

    HashMap keyless;
    hm_init(&keyless, hm_hash_u64, nullptr, 0, 8);
    EXPECT_DEATH(hm_get(&keyless, &key), "assert failed 'hm->key_size > 0'");
    EXPECT_DEATH(hm_get(nullptr, &key), "assert failed 'hm'");

    // A table already at the largest entry count cannot take one more.
    HashMap full;
    hm_init(&full, hm_hash_u64, nullptr, 8, 8);
    // Setting the counter by hand brings the table to the limit without hundreds of millions of
    // insertions.
    full.value_count = 715827882;
    EXPECT_DEATH(hm_insert(&full, &key),
                 "assert failed '_hash_map_prepare_for_additions\\(hm, 1\\)'");
}

} // namespace
