#include "base/hash_map.h"
#include "base/base_system.h"

#include <stdlib.h>
#include <string.h>

// ---- Hashing ------------------------------------------------------------------

static const U64 wy_default_secret[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull,
                                         0x4b33a62ed433d4a3ull, 0x4d5a2da51de1aa47ull};

static inline void wy_mum(U64 *a, U64 *b)
{
    __uint128_t r = (__uint128_t)*a * *b;
    *a = (U64)r;
    *b = (U64)(r >> 64);
}

static inline U64 wy_mix(U64 a, U64 b)
{
    wy_mum(&a, &b);
    return a ^ b;
}

static inline U64 wy_r8(const U8 *p)
{
    U64 v;
    memcpy(&v, p, 8);
    return v;
}

static inline U64 wy_r4(const U8 *p)
{
    U32 v;
    memcpy(&v, p, 4);
    return v;
}

static inline U64 mul_high(U64 a, U64 b)
{
    return (U64)(((__uint128_t)a * b) >> 64);
}

static inline U64 wyhash(U64 seed, S8 s, const U64 *secret)
{
    U64 len = u64_from_i64(s.count);
    const U8 *p = s.ptr;
    seed ^= wy_mix(seed ^ secret[0], secret[1]);
    U64 a;
    U64 b;
    if (len <= 16) {
        if (len >= 4) {
            U64 step = (len >> 3) << 2;
            a = (wy_r4(p) << 32) | wy_r4(p + step);
            b = (wy_r4(p + len - 4) << 32) | wy_r4(p + len - 4 - step);
        } else if (len > 0) {
            a = ((U64)p[0] << 16) | ((U64)p[len >> 1] << 8) | p[len - 1];
            b = 0;
        } else {
            a = 0;
            b = 0;
        }
    } else {
        U64 i = len;
        if (i >= 48) {
            U64 see1 = seed;
            U64 see2 = seed;
            do {
                seed = wy_mix(wy_r8(p) ^ secret[1], wy_r8(p + 8) ^ seed);
                see1 = wy_mix(wy_r8(p + 16) ^ secret[2], wy_r8(p + 24) ^ see1);
                see2 = wy_mix(wy_r8(p + 32) ^ secret[3], wy_r8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i >= 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = wy_mix(wy_r8(p) ^ secret[1], wy_r8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        a = wy_r8(p + i - 16);
        b = wy_r8(p + i - 8);
    }
    a ^= secret[1];
    b ^= seed;
    wy_mum(&a, &b);
    return wy_mix(a ^ secret[0] ^ len, b ^ secret[1]);
}

U64 s8_hash_with_secret(U64 seed, S8 s, const U64 *secret)
{
    return wyhash(seed, s, secret);
}

U64 s8_hash_seeded(U64 seed, S8 s)
{
    return wyhash(seed, s, wy_default_secret);
}

U64 s8_hash(S8 s)
{
    return s8_hash_seeded(0, s);
}

// s8_hash of the 4 bytes with the seed's contribution folded into constants.
U64 hm_hash_u32(const void *key)
{
    U32 k;
    memcpy(&k, key, 4);
    U64 a = (U64)k * 0x100000001ull;
    U64 b = a ^ 0xca813bf4c7abf0a9ull;
    a ^= 0x8bb84b93962eacc9ull;
    U64 c = mul_high(b, a) ^ 0x8bb84b93962eacc9ull;
    a = (a * b) ^ 0x2d358dccaa6c78a1ull;
    return (a * c) ^ mul_high(a, c);
}

// s8_hash of the 8 bytes, reduced the same way.
U64 hm_hash_u32_pair(const void *key)
{
    U32 halves[2];
    memcpy(halves, key, 8);
    U64 lo = halves[0];
    U64 hi = halves[1];
    U64 c = 0xca813bf4c7abf0a9ull ^ ((hi << 32) | lo);
    U64 d = ((lo << 32) | hi) ^ 0x8bb84b93962eacc9ull;
    U64 e = mul_high(c, d) ^ 0x8bb84b93962eacc9ull;
    d = (d * c) ^ 0x2d358dccaa6c78adull;
    return (d * e) ^ mul_high(d, e);
}

U64 hm_hash_s8(const void *key)
{
    return s8_hash(*(const S8 *)key);
}

bool hm_equals_s8(const void *stored, const void *key, U32 key_size)
{
    (void)key_size;
    return s8_equal(*(const S8 *)stored, *(const S8 *)key);
}

// ---- HashMap ------------------------------------------------------------------

// Keys and values are mostly 4, 8 or 16 bytes; copying those inline saves a
// library call per entry on insertion and growth.
static inline void hm_copy(void *to, const void *from, U32 size)
{
    switch (size) {
    case 4: memcpy(to, from, 4); break;
    case 8: memcpy(to, from, 8); break;
    case 16: memcpy(to, from, 16); break;
    default: memcpy(to, from, size); break;
    }
}

// Tables of a huge page or more take whole pages from the system, as arena
// regions do, so that filling them does not fault page by page.
static void *hm_array_alloc(U64 bytes, bool zeroed)
{
    if (os_pages_in_use() && bytes >= OS_PAGES_HUGE) {
        return os_pages_alloc(bytes);
    }
    return zeroed ? calloc(bytes, 1) : malloc(bytes);
}

static void hm_array_free(void *array, U64 bytes)
{
    if (os_pages_in_use() && bytes >= OS_PAGES_HUGE) {
        os_pages_free(array, bytes);
    } else {
        free(array);
    }
}

static inline U64 hm_key_hash(const HashMap *hm, const void *key)
{
    // Process-id tables are the hot ones; a direct call lets their hash inline.
    if (hm->hash == hm_hash_u64) {
        return hm_mix(hm_hash_u64(key));
    }
    return hm_mix(hm->hash(key));
}

// Probing with the key callback or byte comparison of any key size.
static U32 hm_probe_general(const HashMap *hm, const void *key, U64 x)
{
    const U8 *keys = hm->keys;
    EqualsFunc *equals = hm->equals;
    U32 key_size = hm->key_size;
    return _hm_probe_walk(hm, x, [=](U32 i) {
        const U8 *stored = keys + (size_t)i * key_size;
        return equals ? equals(stored, key, key_size) : memcmp(stored, key, key_size) == 0;
    });
}

// The slot holding `key`, or else where it would go: the first tombstone on
// its probe path when there is one, otherwise the empty slot that ended it.
static inline U32 hm_probe(const HashMap *hm, const void *key, U64 x)
{
    Assert(hm->key_size > 0);
    // At least one slot stays empty, so the walk always ends.
    Assert(hm->capacity > hm->value_count + hm->tombstone_count);
    if (!hm->equals && hm->key_size == 16) {
        // Pair keys (a pointer and an index) compare as two words, without
        // a library call per probe.
        U64 words[2];
        memcpy(words, key, 16);
        const U8 *keys = hm->keys;
        return _hm_probe_walk(hm, x, [keys, words](U32 i) {
            U64 stored[2];
            memcpy(stored, keys + (size_t)i * 16, 16);
            return stored[0] == words[0] && stored[1] == words[1];
        });
    }
    if (hm->equals || hm->key_size != 8) {
        return hm_probe_general(hm, key, x);
    }
    // Byte-compared 8-byte keys (process ids) compare as one word.
    U64 word;
    memcpy(&word, key, 8);
    return _hm_probe_u64(hm, word, x);
}

void hm_init(HashMap *hm, HashFunc *hash, EqualsFunc *equals, U32 key_size, U32 value_size)
{
    memset(hm, 0, sizeof(*hm));
    hm->hash = hash;
    hm->equals = equals;
    hm->key_size = key_size;
    hm->value_size = value_size;
}

void *hm_get(HashMap *hm, const void *key)
{
    Assert(hm);
    Assert(hm->key_size > 0);
    Assert(hm->value_size > 0);
    if (hm->capacity == 0) {
        return nullptr;
    }
    U32 i = hm_probe(hm, key, hm_key_hash(hm, key));
    Assert(i < hm->capacity);
    return hm_slot_occupied(hm, i) ? hm_slot_value(hm, i) : nullptr;
}

bool hm_contains(HashMap *hm, const void *key)
{
    Assert(hm);
    if (hm->capacity == 0) {
        return false;
    }
    U32 i = hm_probe(hm, key, hm_key_hash(hm, key));
    Assert(i < hm->capacity);
    return hm_slot_occupied(hm, i);
}

bool _hash_map_prepare_for_additions(HashMap *hm, U32 count)
{
    U64 need = (U64)count + hm->value_count;
    if (need + hm->tombstone_count < hm->grow_at) {
        return true;
    }
    // Three slots per entry must stay within 2^31 slots.
    if (need > 715827882) {
        return false;
    }
    U64 new_capacity = HM_MIN_CAPACITY;
    while (new_capacity < 3 * need) {
        new_capacity *= 2;
    }
    // A table clogged with tombstones is rebuilt at its own size.
    if (new_capacity < hm->capacity) {
        new_capacity = hm->capacity;
    }
    Assert((new_capacity & (new_capacity - 1)) == 0 && new_capacity >= 16);
    Assert(new_capacity > hm->value_count);

    U8 *ctrl = (U8 *)hm_array_alloc(new_capacity, true);
    U8 *keys = (U8 *)hm_array_alloc(new_capacity * hm->key_size, false);
    U8 *values = nullptr;
    if (hm->value_size > 0) {
        values = (U8 *)hm_array_alloc(new_capacity * hm->value_size, false);
    }
    if (!ctrl || !keys || (hm->value_size > 0 && !values)) {
        hm_array_free(ctrl, new_capacity);
        hm_array_free(keys, new_capacity * hm->key_size);
        hm_array_free(values, new_capacity * hm->value_size);
        return false;
    }

    U8 *old_ctrl = hm->ctrl;
    U8 *old_keys = hm->keys;
    U8 *old_values = hm->values;
    U32 old_capacity = hm->capacity;
    hm->ctrl = ctrl;
    hm->keys = keys;
    hm->values = values;
    hm->capacity = (U32)new_capacity;
    hm->tombstone_count = 0;
    hm->grow_at = hm->capacity / 2;

    // The new table has no tombstones and no duplicate keys, so each entry
    // goes to the first empty slot of its probe path without comparing keys.
    U32 mask = hm->capacity - 1;
    for (U32 old = 0; old < old_capacity; old += 1) {
        if (!(old_ctrl[old] & 0x80)) {
            continue;
        }
        const U8 *key = old_keys + (size_t)old * hm->key_size;
        U64 x = hm_key_hash(hm, key);
        U32 i = (U32)x & mask;
        while (hm->ctrl[i] != HM_CTRL_EMPTY) {
            i = (i + 1) & mask;
        }
        hm->ctrl[i] = hm_ctrl_of(x);
        hm_copy(hm_slot_key(hm, i), key, hm->key_size);
        if (hm->value_size > 0) {
            hm_copy(hm_slot_value(hm, i), old_values + (size_t)old * hm->value_size,
                    hm->value_size);
        }
    }
    hm_array_free(old_ctrl, old_capacity);
    hm_array_free(old_keys, (U64)old_capacity * hm->key_size);
    hm_array_free(old_values, (U64)old_capacity * hm->value_size);
    return true;
}

HashMapInsert hm_insert(HashMap *hm, const void *key)
{
    Assert(hm);
    if (hm->tombstone_count + hm->value_count + 1 >= hm->grow_at) {
        Assert(_hash_map_prepare_for_additions(hm, 1));
    }
    U64 x = hm_key_hash(hm, key);
    U32 slot = hm_probe(hm, key, x);
    Assert(slot < hm->capacity);
    HashMapInsert result;
    result.found = hm_slot_occupied(hm, slot);
    if (!result.found) {
        if (hm->ctrl[slot] == HM_CTRL_TOMBSTONE) {
            hm->tombstone_count -= 1;
        }
        hm->value_count += 1;
        hm->ctrl[slot] = hm_ctrl_of(x);
        hm_copy(hm_slot_key(hm, slot), key, hm->key_size);
    }
    result.key = hm_slot_key(hm, slot);
    result.value = hm_slot_value(hm, slot);
    return result;
}

void *hm_remove(HashMap *hm, const void *key)
{
    Assert(hm);
    if (hm->capacity == 0) {
        return nullptr;
    }
    U32 slot = hm_probe(hm, key, hm_key_hash(hm, key));
    Assert(slot < hm->capacity);
    if (!hm_slot_occupied(hm, slot)) {
        return nullptr;
    }
    Assert(hm->value_count >= 1);
    hm->value_count -= 1;
    U32 mask = hm->capacity - 1;
    if (hm->ctrl[(slot + 1) & mask] == HM_CTRL_EMPTY) {
        // No probe path runs on past an empty slot, so this slot and the
        // tombstones right before it can all become empty.
        hm->ctrl[slot] = HM_CTRL_EMPTY;
        U32 i = (slot - 1) & mask;
        while (hm->ctrl[i] == HM_CTRL_TOMBSTONE) {
            hm->ctrl[i] = HM_CTRL_EMPTY;
            hm->tombstone_count -= 1;
            i = (i - 1) & mask;
        }
    } else {
        hm->ctrl[slot] = HM_CTRL_TOMBSTONE;
        hm->tombstone_count += 1;
    }
    return hm->values ? hm_slot_value(hm, slot) : hm_slot_key(hm, slot);
}

void hm_release(HashMap *hm)
{
    hm_array_free(hm->ctrl, hm->capacity);
    hm_array_free(hm->keys, (U64)hm->capacity * hm->key_size);
    hm_array_free(hm->values, (U64)hm->capacity * hm->value_size);
    memset(hm, 0, sizeof(*hm));
}
