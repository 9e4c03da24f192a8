// Arenas: chained-region bump allocators, and two scratch arenas per thread.
#pragma once

#include "base/base_core.h"

#define ARENA_REGION_CAPACITY 65536

struct ArenaRegion {
    ArenaRegion *next;
    U64 capacity; // data bytes behind this header
};
static_assert(sizeof(ArenaRegion) == 16, "region data starts 16 bytes in");

struct Arena {
    ArenaRegion *first;   // null until the arena is set up
    ArenaRegion *current; // the region being filled
    I64 memory_position;  // first free byte inside current's data
};

struct ArenaTemp {
    Arena *arena;
    ArenaRegion *current;
    I64 memory_position;
};

void arena_setup(Arena *a);
void *arena_push(Arena *a, I64 size, I64 align);
void *arena_push_copy(Arena *a, const void *source, I64 size, I64 align);
I64 arena_pop(Arena *a, I64 bytes);
void arena_clear(Arena *a);
void arena_release(Arena *a);

ArenaTemp arena_temp_begin(Arena *a);
void arena_temp_end(ArenaTemp temp);

// Picks a scratch arena of the calling thread that is none of the conflicts.
// Pass the arena a result is being built in, so temporaries never land there.
ArenaTemp scratch_begin(Arena **conflicts, I64 count);
void scratch_end(ArenaTemp temp);
// Frees both scratch arenas of the calling thread (thread exit).
void scratch_release_thread(void);

template <typename T>
inline T *arena_push_array(Arena *a, I64 count)
{
    return (T *)arena_push(a, (I64)sizeof(T) * count, (I64)alignof(T));
}

// Arena memory is not cleared; this helper is for records that start zeroed.
template <typename T>
inline T *arena_push_zeroed(Arena *a, I64 count = 1)
{
    T *p = arena_push_array<T>(a, count);
    __builtin_memset((void *)p, 0, sizeof(T) * (size_t)count);
    return p;
}
