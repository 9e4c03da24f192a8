/*
 * Keeps a state byte, a key and a value under one slot index in parallel segment arrays, and finds
 * keys by linear probing from the mixed hash. shm_find is the common walk: shm_get, shm_insert and
 * shm_remove call it, then read the returned slot's state to tell a hit from a free place.
 * shm_insert grows the table before probing, which keeps unused slots available to end the walk.
 * shm_grow rehashes in place, so an entry may change slot and a pointer from an earlier call may
 * then show another key's bytes.
 */
#include "base/stable_hash_map.h"

#include <string.h>

void shm_init(StableHashMap *hm, HashFunc *hash, EqualsFunc *equals, U32 key_size,
              U32 key_align, U32 value_size, U32 value_align)
{
    memset(hm, 0, sizeof(*hm));
    hm->hash = hash;
    hm->equals = equals;
    hm->key_size = key_size;
    hm->key_align = key_align;
    hm->value_size = value_size;
    hm->value_align = value_align;
    // Capacity stays 0 until the first insertion grows the table; shm_grow then alternates this
    // between 2 and 3.
    hm->used_state = 2;
}

ShmSlot shm_slot(StableHashMap *hm, U32 index)
{
    ShmSlot slot;
    slot.index = index;
    slot.state = (U8 *)sa_get(&hm->slot_states, index, 1);
    slot.key = sa_get(&hm->keys, index, hm->key_size);
    slot.value = hm->value_size > 0 ? sa_get(&hm->values, index, hm->value_size) : nullptr;
    return slot;
}

static inline bool shm_keys_equal(const StableHashMap *hm, const void *stored, const void *key)
{
    if (hm->equals) {
        return hm->equals(stored, key, hm->key_size);
    }
    // This compares padding bytes too, so a key type with padding needs an EqualsFunc.
    return memcmp(stored, key, hm->key_size) == 0;
}

ShmSlot shm_find(StableHashMap *hm, const void *key)
{
    Assert(hm->key_size > 0);
    // At least one slot must be unused, or the search for an absent key would circle for ever.
    Assert(hm->capacity > hm->value_count + hm->tombstone_count);
    U32 mask = hm->capacity - 1;
    U32 index = (U32)hm_mix(hm->hash(key)) & mask;
    ShmSlot tombstone = {};
    bool have_tombstone = false;
    for (;;) {
        ShmSlot slot = shm_slot(hm, index);
        if (*slot.state == SHM_SLOT_TOMBSTONE) {
            // The walk goes on past a tombstone because the key may sit further along. With home
            // slot 5 a tombstone, 6 another key and 7 unused, an absent key gets slot 5.
            if (!have_tombstone) {
                tombstone = slot;
                have_tombstone = true;
            }
        } else if (*slot.state == SHM_SLOT_UNUSED) {
            return have_tombstone ? tombstone : slot;
        } else {
            Assert(*slot.state == hm->used_state);
            if (shm_keys_equal(hm, slot.key, key)) {
                return slot;
            }
        }
        index = (index + 1) & mask;
    }
}

void *shm_get(StableHashMap *hm, const void *key)
{
    Assert(hm->key_size > 0);
    Assert(hm->value_size > 0);
    if (hm->capacity == 0) {
        return nullptr;
    }
    ShmSlot slot = shm_find(hm, key);
    U32 slot_index = slot.index;
    Assert(slot_index < hm->capacity);
    return *slot.state == hm->used_state ? slot.value : nullptr;
}

ShmInsert shm_insert(StableHashMap *hm, Arena *arena, const void *key, const void *value)
{
    // Tombstones count towards the load because they lengthen probes just as entries do. At
    // capacity 64 the limit is 44.8, so a sum of 43 still passes (44) and a sum of 44 grows (45).
    // Capacity 0 fails the test as well, which makes the first allocation. The test runs before
    // the key is looked up, so overwriting a value can also grow the table.
    if (!((F64)hm->capacity * 0.7 > (F64)hm->tombstone_count + hm->value_count + 1)) {
        shm_grow(hm, arena);
    }
    ShmSlot slot = shm_find(hm, key);
    U32 slot_index = slot.index;
    Assert(slot_index < hm->capacity);
    ShmInsert result;
    result.key = slot.key;
    result.value = slot.value;
    result.found = *slot.state == hm->used_state;
    if (!result.found) {
        if (*slot.state == SHM_SLOT_TOMBSTONE) {
            // Reusing a tombstone leaves the sum of tombstones and entries unchanged; taking an
            // unused slot raises it by one.
            hm->tombstone_count -= 1;
        } else {
            Assert(*slot.state == SHM_SLOT_UNUSED);
        }
        hm->value_count += 1;
        *slot.state = hm->used_state;
        memcpy(slot.key, key, hm->key_size);
    }
    // This runs for a found key too, unlike hm_insert, which leaves the old value in place.
    if (hm->value_size > 0) {
        memcpy(slot.value, value, hm->value_size);
    }
    return result;
}

void *shm_remove(StableHashMap *hm, const void *key)
{
    if (hm->capacity == 0) {
        return nullptr;
    }
    ShmSlot slot = shm_find(hm, key);
    if (*slot.state != hm->used_state) {
        return nullptr;
    }
    Assert(hm->value_count >= 1);
    hm->value_count -= 1;
    // The slot cannot go back to unused: a probe for a key stored beyond it would stop here and
    // miss that key.
    hm->tombstone_count += 1;
    *slot.state = SHM_SLOT_TOMBSTONE;
    return slot.value ? slot.value : slot.key;
}

static void shm_swap_bytes(U8 *a, U8 *b, U32 size)
{
    for (U32 i = 0; i < size; i += 1) {
        U8 t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

void shm_grow(StableHashMap *hm, Arena *arena)
{
    U64 doubled = (U64)hm->capacity * 2;
    // An empty table gives doubled 0 and wanted 1, so it starts at 64 slots. With 64 slots and 44
    // entries, doubled is 128 and wanted 64, so it becomes 128.
    U64 wanted = (U64)((F64)(hm->value_count + 1) / 0.7);
    U64 new_capacity = doubled > wanted ? doubled : wanted;
    if (new_capacity < 65) {
        new_capacity = 64;
    }
    U64 rounded = 64;
    while (rounded < new_capacity) {
        rounded *= 2;
    }
    new_capacity = rounded;
    Assert(hm->key_size > 0);

    // Extending the segments leaves every old slot where it was; the new
    // slots start unused.
    sa_reserve_aligned(&hm->slot_states, arena, new_capacity, 1, 1, true);
    sa_reserve_aligned(&hm->keys, arena, new_capacity, hm->key_size, hm->key_align, false);
    if (hm->value_size > 0) {
        sa_reserve_aligned(&hm->values, arena, new_capacity, hm->value_size, hm->value_align,
                           false);
    }
    U32 old_capacity = hm->capacity;
    hm->capacity = u32_from_u64(new_capacity);
    Assert(hm->capacity == _sa_capacity(hm->slot_states.used_segments));

    U8 old_state = hm->used_state;
    U8 new_state = old_state == 2 ? 3 : 2;
    hm->used_state = new_state;
    U32 mask = hm->capacity - 1;

    // The entry being carried to its new place sits in scratch memory.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    U8 *carry_key = (U8 *)arena_push(scratch.arena, hm->key_size, 16);
    U8 *carry_value = (U8 *)arena_push(scratch.arena, hm->value_size, 16);

    // Only the old slots need a visit; beyond them lie just unused slots and entries this sweep
    // has already placed.
    for (U32 i = 0; i < old_capacity; i += 1) {
        ShmSlot slot = shm_slot(hm, i);
        if (*slot.state == SHM_SLOT_TOMBSTONE) {
            *slot.state = SHM_SLOT_UNUSED;
            hm->tombstone_count -= 1;
            continue;
        }
        // The slot is unused, or it holds an entry placed earlier in this sweep.
        if (*slot.state != old_state) {
            continue;
        }
        memcpy(carry_key, slot.key, hm->key_size);
        if (hm->value_size > 0) {
            memcpy(carry_value, slot.value, hm->value_size);
        }
        *slot.state = SHM_SLOT_UNUSED;
        // Place the carried entry at the first slot of its probe path that is
        // not already in the new state. An entry still in the old state there
        // trades places with it and is carried on.
        for (;;) {
            U32 index = (U32)hm_mix(hm->hash(carry_key)) & mask;
            ShmSlot target = shm_slot(hm, index);
            // Slots in the new state keep their entries for the rest of the sweep. Passing over
            // those alone leaves no gap on the probe path, so shm_find can reach the entry
            // afterwards.
            while (*target.state == new_state) {
                index = (index + 1) & mask;
                target = shm_slot(hm, index);
            }
            if (*target.state == old_state) {
                shm_swap_bytes((U8 *)target.key, carry_key, hm->key_size);
                if (hm->value_size > 0) {
                    shm_swap_bytes((U8 *)target.value, carry_value, hm->value_size);
                }
                *target.state = new_state;
                // If A's home slot 5 holds the waiting entry B, A takes slot 5 and B is hashed
                // next. Each swap settles one old entry, so the chain ends.
                continue;
            }
            if (*target.state == SHM_SLOT_TOMBSTONE) {
                // The sweep will find this slot in the new state later, so the tombstone is not
                // counted off twice.
                hm->tombstone_count -= 1;
            } else {
                Assert(*target.state == SHM_SLOT_UNUSED);
            }
            memcpy(target.key, carry_key, hm->key_size);
            if (hm->value_size > 0) {
                memcpy(target.value, carry_value, hm->value_size);
            }
            *target.state = new_state;
            break;
        }
    }
    scratch_end(scratch);
    Assert(hm->tombstone_count == 0);
}
