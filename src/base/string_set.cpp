/*
 * Maps each distinct text to its position in a segment array, with a hash map for text to index
 * and the array for index to text. The map's keys and the array's records point at the same arena
 * copy.
 */
#include "base/string_set.h"

#include <string.h>

static const S8 string_set_empty = s8("");

void string_set_init(StringSet *set)
{
    memset(set, 0, sizeof(*set));
    hm_init(&set->map, hm_hash_s8, hm_equals_s8, (U32)sizeof(S8), (U32)sizeof(I32));
}

I32 string_set_intern(StringSet *set, Arena *arena, S8 text)
{
    if (text.count <= 0) {
        text = string_set_empty;
    }
    // The new key still points at the caller's bytes. Redirecting it to an equal copy below keeps
    // its hash valid.
    HashMapInsert ins = hm_insert(&set->map, &text);
    S8 *key = (S8 *)ins.key;
    I32 *value = (I32 *)ins.value;
    if (!ins.found) {
        if (text.count > 0) {
            U8 *copy = (U8 *)arena_push(arena, text.count + 1, 1);
            memcpy(copy, text.ptr, (size_t)text.count);
            copy[text.count] = 0;
            key->ptr = copy;
        }
        *value = -1;
    }
    I32 index = *value;
    if (index < 0) {
        // The count before the push is the new entry's position, so indexes run 0, 1, 2 without
        // gaps.
        index = i32_from_i64(sa_count(&set->strings));
        *value = index;
        sa_push(&set->strings, arena, key, (U32)sizeof(S8), 8);
    }
    Assert(index >= 0);
    Assert(index < sa_count(&set->strings));
    return index;
}

S8 string_set_get(const StringSet *set, I32 index)
{
    Assert(index >= 0 && index < sa_count(&set->strings));
    return *(const S8 *)sa_get(&set->strings, (U64)index, (U32)sizeof(S8));
}

I32 string_set_count(const StringSet *set)
{
    return (I32)sa_count(&set->strings);
}

bool string_set_reserve(StringSet *set, Arena *arena, I64 count)
{
    // Indexes are I32, which caps the total; the cap also makes the cast of `count` below
    // lossless.
    U64 total = (U64)set->map.value_count + u64_from_i64(count);
    if (total > 2147483647) {
        return false;
    }
    if (!_hash_map_prepare_for_additions(&set->map, (U32)count)) {
        return false;
    }
    sa_reserve(&set->strings, arena, total, (U32)sizeof(S8));
    return true;
}

void string_set_release(StringSet *set)
{
    // The array is left alone, so string_set_get still works while the arena lives.
    hm_release(&set->map);
}
