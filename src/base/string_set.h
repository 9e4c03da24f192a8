// StringSet: interns texts, giving each distinct text a dense 0-based index.
#pragma once

#include "base/base_seg_array.h"
#include "base/hash_map.h"

struct StringSet {
    // S8 keys pointing at the interned copies; I32 values holding the index,
    // or -1 for a text in the set that has no index yet.
    HashMap map;
    // The interned texts as S8 records, in index order.
    SegArray strings;
};

void string_set_init(StringSet *set);
// Index of `text`, adding a copy of it (with a terminating zero byte) to
// `arena` when it is new. Every empty text is the same entry.
I32 string_set_intern(StringSet *set, Arena *arena, S8 text);
// The text at `index`; it stays valid as long as the arena.
S8 string_set_get(const StringSet *set, I32 index);
I32 string_set_count(const StringSet *set);
// Makes room for `count` more texts. False when that many cannot fit.
bool string_set_reserve(StringSet *set, Arena *arena, I64 count);
// Frees the lookup table; the texts belong to the arena.
void string_set_release(StringSet *set);
