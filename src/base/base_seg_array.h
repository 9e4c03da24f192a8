// SegArray: a growable array made of arena segments that never move, so
// pointers to elements stay valid while the array grows.
#pragma once

#include "base/base_allocator.h"

// 26 segments hold 2^31 elements.
#define SA_MAX_SEGMENTS 26

// Segment 0 holds 64 elements and segment k >= 1 holds 64 * 2^(k-1), so the
// first s segments hold 64 * 2^(s-1). The element size is not stored; every
// call passes it and must pass the same one.
struct SegArray {
    U32 count;
    U32 used_segments;
    void *segments[SA_MAX_SEGMENTS];
};

// Elements the first `segments` segments hold.
inline U64 _sa_capacity(U32 segments)
{
    return segments == 0 ? 0 : (U64)64 << (segments - 1);
}

inline I64 sa_count(const SegArray *sa)
{
    return (I64)sa->count;
}

// Address of element `index`; it may lie beyond count but not beyond the
// segments allocated so far.
inline void *sa_get(const SegArray *sa, U64 index, U32 elem_size)
{
    U32 segment = 0;
    U64 position = index;
    if (index >= 64) {
        U32 top_bit = 63 - (U32)__builtin_clzll(index);
        segment = top_bit - 5;
        position = index - ((U64)1 << top_bit);
    }
    Assert(segment < sa->used_segments);
    return (U8 *)sa->segments[segment] + position * elem_size;
}

// Appends a copy of `element` and returns where it went. New segments are not
// cleared.
void *sa_push(SegArray *sa, Arena *arena, const void *element, U32 elem_size, U32 align);
// Adds zeroed segments until the array can hold `total` elements. The
// alignment is the largest power of two that divides elem_size, up to 64.
void sa_reserve(SegArray *sa, Arena *arena, U64 total, U32 elem_size);
// Adds segments at `align` until the array can hold `total` elements,
// zeroed or not.
void sa_reserve_aligned(SegArray *sa, Arena *arena, U64 total, U32 elem_size, U32 align,
                        bool zeroed);

// ---- Typed faces ----------------------------------------------------------------

template <typename T>
inline T *sa_at(const SegArray *sa, U64 index)
{
    return (T *)sa_get(sa, index, (U32)sizeof(T));
}

template <typename T>
inline T *sa_push_value(SegArray *sa, Arena *arena, const T &value)
{
    return (T *)sa_push(sa, arena, &value, (U32)sizeof(T), (U32)alignof(T));
}
