// Text hashing (wyhash, final version 4) and HashMap, an open-addressing table
// with linear probing, one control byte per slot and run-time key/value sizes.
#pragma once

#include "base/base_string.h"

// ---- Hashing ------------------------------------------------------------------

// wyhash (final version 4, default secret) of the bytes of `s`.
U64 s8_hash_seeded(U64 seed, S8 s);
U64 s8_hash(S8 s);
// The same with a caller's four-word secret.
U64 s8_hash_with_secret(U64 seed, S8 s, const U64 *secret);

// The 64-bit finalizer of MurmurHash3. Every table runs the key hash through
// it, so a weak key hash still spreads over the slot index and the tag bits.
inline U64 hm_mix(U64 x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Key hash of a table: receives a pointer to the key bytes.
typedef U64 HashFunc(const void *key);
// Key equality of a table; `stored` is the key in the table. A null EqualsFunc
// compares the key bytes.
typedef bool EqualsFunc(const void *stored, const void *key, U32 key_size);

// An 8-byte process id: the mix once (the table mixes again).
inline U64 hm_hash_u64(const void *key)
{
    U64 id;
    memcpy(&id, key, 8);
    return hm_mix(id);
}
// A 4-byte id; equals s8_hash of its 4 bytes.
U64 hm_hash_u32(const void *key);
// Two 4-byte ids stored one after the other; equals s8_hash of the 8 bytes.
U64 hm_hash_u32_pair(const void *key);
// Keys that are S8 records: hashes and compares the text they point to.
U64 hm_hash_s8(const void *key);
bool hm_equals_s8(const void *stored, const void *key, U32 key_size);

// ---- HashMap ------------------------------------------------------------------

#define HM_CTRL_EMPTY 0
#define HM_CTRL_TOMBSTONE 1
#define HM_MIN_CAPACITY 16

// A map when value_size > 0, a set when it is 0. Keys and values are copied
// into heap arrays that move when the table grows, so pointers into them last
// only until the next insertion.
struct HashMap {
    U8 *ctrl;   // per slot: 0 empty, 1 tombstone, 0x80 | top 7 hash bits when occupied
    U8 *keys;   // capacity * key_size bytes
    U8 *values; // capacity * value_size bytes; null when value_size is 0
    HashFunc *hash;
    EqualsFunc *equals;
    U32 key_size;
    U32 value_size;
    U32 tombstone_count;
    U32 value_count;
    U32 capacity; // 0 or a power of two >= 16
    U32 grow_at;  // capacity / 2
};

struct HashMapInsert {
    void *key;   // the key in the table
    void *value; // its value; null for a set
    bool found;  // the key was already there (the value was left as it was)
};

// Sets up an empty table; the first insertion allocates.
void hm_init(HashMap *hm, HashFunc *hash, EqualsFunc *equals, U32 key_size, U32 value_size);
// Finds `key` or adds it. A new entry's value bytes are not cleared.
HashMapInsert hm_insert(HashMap *hm, const void *key);
// Removes `key`. Returns the removed value's slot, readable until the slot is
// reused (for a set, the removed key's slot), or null when `key` was absent.
void *hm_remove(HashMap *hm, const void *key);
// Frees the arrays and zeroes the record.
void hm_release(HashMap *hm);
// Makes room for `count` more entries without growing on the way. False when
// the table cannot get that large or memory ran out; the table is unchanged then.
bool _hash_map_prepare_for_additions(HashMap *hm, U32 count);

inline bool hm_slot_occupied(const HashMap *hm, U32 slot)
{
    return (hm->ctrl[slot] & 0x80) != 0;
}

inline void *hm_slot_key(const HashMap *hm, U32 slot)
{
    return hm->keys + (size_t)slot * hm->key_size;
}

inline void *hm_slot_value(const HashMap *hm, U32 slot)
{
    return hm->values ? hm->values + (size_t)slot * hm->value_size : nullptr;
}

// ---- Lookup ---------------------------------------------------------------------

// Value of `key`, or null. Not for sets.
void *hm_get(HashMap *hm, const void *key);
// True when `key` is in the table; for maps and sets alike.
bool hm_contains(HashMap *hm, const void *key);

inline U8 hm_ctrl_of(U64 x)
{
    return (U8)(0x80 | (x >> 57));
}

// The probe walk shared by every key kind: from the start slot of the mixed
// hash `x`, the slot whose control byte matches and whose key `key_equals`
// accepts, or else where the key would go (the first tombstone on the path,
// otherwise the empty slot that ended it). The fields are read once up front,
// since a call to an equality callback would make the compiler read them again.
template <typename KeyEquals>
inline U32 _hm_probe_walk(const HashMap *hm, U64 x, KeyEquals key_equals)
{
    const U8 *ctrl = hm->ctrl;
    U32 capacity = hm->capacity;
    U32 mask = capacity - 1;
    U8 want = hm_ctrl_of(x);
    U32 i = (U32)x & mask;
    U32 tombstone = capacity;
    for (;;) {
        U8 c = ctrl[i];
        if (c == want) {
            if (key_equals(i)) {
                return i;
            }
        } else if (c == HM_CTRL_EMPTY) {
            return tombstone < capacity ? tombstone : i;
        } else if (c == HM_CTRL_TOMBSTONE && tombstone == capacity) {
            tombstone = i;
        }
        i = (i + 1) & mask;
    }
}

// Probe of a table of byte-compared 8-byte keys, comparing whole words.
inline U32 _hm_probe_u64(const HashMap *hm, U64 word, U64 x)
{
    const U8 *keys = hm->keys;
    return _hm_probe_walk(hm, x, [keys, word](U32 i) {
        U64 stored;
        memcpy(&stored, keys + (size_t)i * 8, 8);
        return stored == word;
    });
}

// Lookup in a table of 8-byte ids hashed with hm_hash_u64 (the process maps),
// inline: with fewer instructions per lookup the processor keeps more lookups
// in flight, and big tables are bound by memory latency.
inline void *hm_get_u64(HashMap *hm, U64 key)
{
    Assert(hm);
    Assert(hm->key_size == 8 && hm->value_size > 0 && !hm->equals && hm->hash == hm_hash_u64);
    if (hm->capacity == 0) {
        return nullptr;
    }
    Assert(hm->capacity > hm->value_count + hm->tombstone_count);
    U32 i = _hm_probe_u64(hm, key, hm_mix(hm_mix(key)));
    Assert(i < hm->capacity);
    return hm_slot_occupied(hm, i) ? hm_slot_value(hm, i) : nullptr;
}

// ---- Typed faces ----------------------------------------------------------------

template <typename K, typename V>
inline void hm_init_typed(HashMap *hm, HashFunc *hash, EqualsFunc *equals = nullptr)
{
    hm_init(hm, hash, equals, (U32)sizeof(K), (U32)sizeof(V));
}

template <typename V, typename K>
inline V *hm_get_as(HashMap *hm, const K &key)
{
    Assert(hm->key_size == sizeof(K) && hm->value_size == sizeof(V));
    return (V *)hm_get(hm, &key);
}

// Sets `key` to `value`, adding the key when it is new.
template <typename K, typename V>
inline V *hm_put(HashMap *hm, const K &key, const V &value)
{
    Assert(hm->key_size == sizeof(K) && hm->value_size == sizeof(V));
    HashMapInsert ins = hm_insert(hm, &key);
    memcpy(ins.value, &value, sizeof(V));
    return (V *)ins.value;
}
