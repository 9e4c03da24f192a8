// StableHashMap: an open-addressing table whose slots live in arena segments.
// Growing adds segments and rearranges the entries in place, so the table
// never copies itself into a second one and never frees memory.
#pragma once

#include "base/base_seg_array.h"
#include "base/hash_map.h"

#define SHM_SLOT_UNUSED 0
#define SHM_SLOT_TOMBSTONE 1
// Occupied slots hold used_state, which is 2 or 3. Growing flips it, which
// tells entries already rearranged from those still waiting.

struct StableHashMap {
    SegArray slot_states; // one byte per slot
    SegArray keys;        // key_size bytes per slot
    SegArray values;      // value_size bytes per slot; unused when value_size is 0
    HashFunc *hash;
    EqualsFunc *equals; // null compares the key bytes
    U32 key_size;
    U32 key_align;
    U32 value_size;
    U32 value_align;
    U32 tombstone_count;
    U32 value_count;
    U32 capacity; // 0 or a power of two >= 64
    U8 used_state;
};

struct ShmSlot {
    U32 index;
    U8 *state;
    void *key;
    void *value; // null when value_size is 0
};

struct ShmInsert {
    void *key;
    void *value;
    bool found; // the key was there; its value was overwritten
};

void shm_init(StableHashMap *hm, HashFunc *hash, EqualsFunc *equals, U32 key_size,
              U32 key_align, U32 value_size, U32 value_align);
// The slot of the table at `index` (below capacity).
ShmSlot shm_slot(StableHashMap *hm, U32 index);
// The slot holding `key`, or else where it would go: the first tombstone on its
// probe path, otherwise the unused slot that ended it. Needs capacity > 0.
ShmSlot shm_find(StableHashMap *hm, const void *key);
// Value of `key`, or null. Not for sets.
void *shm_get(StableHashMap *hm, const void *key);
// Adds `key` with a copy of `value`, or overwrites the value of a key that is
// there. `value` may be null when value_size is 0.
ShmInsert shm_insert(StableHashMap *hm, Arena *arena, const void *key, const void *value);
// Removes `key`, leaving a tombstone. Returns the removed value's slot,
// readable until the slot is reused (for a set, the key's slot), or null.
void *shm_remove(StableHashMap *hm, const void *key);
// Grows the table to at least twice its size and drops every tombstone.
void shm_grow(StableHashMap *hm, Arena *arena);
