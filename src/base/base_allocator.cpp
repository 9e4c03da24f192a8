#include "base/base_allocator.h"

#include <stdlib.h>
#include <string.h>

static ArenaRegion *arena_region_alloc(U64 capacity)
{
    ArenaRegion *region = (ArenaRegion *)malloc(sizeof(ArenaRegion) + capacity);
    AssertMessage(region, "arena couldn't get a new region");
    region->next = nullptr;
    region->capacity = capacity;
    return region;
}

static U8 *arena_region_data(ArenaRegion *region)
{
    return (U8 *)(region + 1);
}

static U8 *align_up(U8 *p, I64 align)
{
    return (U8 *)(((uintptr_t)p + (uintptr_t)(align - 1)) & ~(uintptr_t)(align - 1));
}

void arena_setup(Arena *a)
{
    a->first = arena_region_alloc(ARENA_REGION_CAPACITY);
    a->current = a->first;
    a->memory_position = 0;
}

void *arena_push(Arena *a, I64 size, I64 align)
{
    Assert(a->current);
    Assert(size >= 0 && align > 0 && (align & (align - 1)) == 0);
    U8 *data = arena_region_data(a->current);
    U8 *candidate = align_up(data + a->memory_position, align);
    // The fit test is strict: a push that would end exactly at the end of the
    // region moves on to the next one.
    while (!(candidate + size < data + a->current->capacity)) {
        a->memory_position = 0;
        if (a->current->next) {
            // Regions behind current are empty; one that is too small is
            // passed over and stays in the chain.
            a->current = a->current->next;
            data = arena_region_data(a->current);
            candidate = align_up(data, align);
            continue;
        }
        U64 needed = (U64)size + (U64)align;
        U64 capacity = needed <= ARENA_REGION_CAPACITY ? ARENA_REGION_CAPACITY : needed;
        ArenaRegion *region = arena_region_alloc(capacity);
        a->current->next = region;
        a->current = region;
        data = arena_region_data(region);
        candidate = align_up(data, align);
        break;
    }
    a->memory_position = (I64)(candidate + size - data);
    return candidate;
}

void *arena_push_copy(Arena *a, const void *source, I64 size, I64 align)
{
    void *p = arena_push(a, size, align);
    if (size > 0) {
        memcpy(p, source, (size_t)size);
    }
    return p;
}

I64 arena_pop(Arena *a, I64 bytes)
{
    Assert(a->current);
    Assert(bytes <= a->memory_position);
    a->memory_position -= bytes;
    return a->memory_position;
}

void arena_clear(Arena *a)
{
    if (a->first) {
        a->current = a->first;
        a->memory_position = 0;
    }
}

void arena_release(Arena *a)
{
    ArenaRegion *region = a->first;
    while (region) {
        ArenaRegion *next = region->next;
        free(region);
        region = next;
    }
    a->first = nullptr;
    a->current = nullptr;
    a->memory_position = 0;
}

ArenaTemp arena_temp_begin(Arena *a)
{
    return ArenaTemp{a, a->current, a->memory_position};
}

void arena_temp_end(ArenaTemp temp)
{
    if (temp.current) {
        temp.arena->current = temp.current;
        temp.arena->memory_position = temp.memory_position;
    }
}

// ---- Scratch arenas ---------------------------------------------------------------

static thread_local Arena t_scratch[2];

ArenaTemp scratch_begin(Arena **conflicts, I64 count)
{
    bool conflicts_with[2] = {false, false};
    for (I64 i = 0; i < count; i += 1) {
        conflicts_with[0] |= conflicts[i] == &t_scratch[0];
        conflicts_with[1] |= conflicts[i] == &t_scratch[1];
    }
    Arena *chosen = &t_scratch[0];
    if (conflicts_with[0]) {
        AssertMessage(!conflicts_with[1], "no scratch arenas that don't conflict");
        chosen = &t_scratch[1];
    }
    if (!chosen->first) {
        arena_setup(chosen);
    }
    return arena_temp_begin(chosen);
}

void scratch_end(ArenaTemp temp)
{
    arena_temp_end(temp);
}

void scratch_release_thread(void)
{
    arena_release(&t_scratch[0]);
    arena_release(&t_scratch[1]);
}
