/*
 * Grows a SegArray by pushing arena segments that double in size, leaving earlier ones where they
 * are. sa_push adds a segment only once the existing ones are full, while the reserve calls add
 * them ahead of use and leave count alone.
 */
#include "base/base_seg_array.h"

#include <string.h>

static void sa_add_segment(SegArray *sa, Arena *arena, U32 elem_size, U32 align, bool zeroed)
{
    Assert(sa->used_segments < SA_MAX_SEGMENTS);
    U32 s = sa->used_segments;
    U64 elements = s == 0 ? 64 : (U64)1 << (s + 5);
    I64 bytes = i64_from_u64(elements * elem_size);
    void *segment = arena_push(arena, bytes, (I64)align);
    if (zeroed) {
        memset(segment, 0, (size_t)bytes);
    }
    sa->segments[s] = segment;
    sa->used_segments = s + 1;
}

void *sa_push(SegArray *sa, Arena *arena, const void *element, U32 elem_size, U32 align)
{
    while ((U64)sa->count + 1 > _sa_capacity(sa->used_segments)) {
        sa_add_segment(sa, arena, elem_size, align, false);
    }
    sa->count += 1;
    void *slot = sa_get(sa, sa->count - 1, elem_size);
    memcpy(slot, element, elem_size);
    return slot;
}

void sa_reserve_aligned(SegArray *sa, Arena *arena, U64 total, U32 elem_size, U32 align,
                        bool zeroed)
{
    while (_sa_capacity(sa->used_segments) < total) {
        sa_add_segment(sa, arena, elem_size, align, zeroed);
    }
}

void sa_reserve(SegArray *sa, Arena *arena, U64 total, U32 elem_size)
{
    Assert(elem_size > 0);
    // Isolates the lowest set bit: an element size of 24 gives 8, and 192 gives 64. A size of zero
    // would give an alignment of zero, hence the assert.
    U32 align = elem_size & (0u - elem_size);
    if (align > 64) {
        align = 64;
    }
    sa_reserve_aligned(sa, arena, total, elem_size, align, true);
}
