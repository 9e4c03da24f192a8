/*
 * Arenas hand out memory by moving a position forward inside a region, and chain another region
 * when one is full. A region's capacity decides where its memory comes from: the pool shared by
 * all threads behind a spin lock, the system's pages or malloc. Freeing makes the same choice
 * again from the stored capacity. A temp mark saves the current region and position, and ending it
 * goes back there while later regions stay chained for reuse. The scratch arenas are set up on
 * first use and handed out as such marks.
 */
#include "base/base_allocator.h"
#include "base/base_system.h"

#include <atomic>

#include <stdlib.h>
#include <string.h>

// ---- Region blocks ---------------------------------------------------------------------
// Default regions come from a pool of huge-page chunks, and regions of a huge
// page or more straight from the system: page faults, not the bump pointer,
// are what large recordings spend their time on otherwise. Freed default
// regions go back to the pool for the next arena.
static bool g_os_pages_in_use = OS_PAGES_ENABLED;

// arena_region_free reads this flag again to choose how a region is freed, so it must not change
// while a region allocated under the other setting is alive.
void os_pages_use(bool on)
{
    g_os_pages_in_use = on;
}

bool os_pages_in_use(void)
{
    return g_os_pages_in_use;
}

#define ARENA_REGION_BLOCK (sizeof(ArenaRegion) + ARENA_REGION_CAPACITY)

static std::atomic_flag g_region_pool_lock;
static ArenaRegion *g_region_pool; // free default blocks, linked through `next`

// An empty pool is refilled under the lock by cutting one huge page into blocks; a tail too short
// for a whole block stays unused. Returns null when the system gives no pages.
static ArenaRegion *region_pool_take(void)
{
    while (g_region_pool_lock.test_and_set(std::memory_order_acquire)) {
    }
    if (!g_region_pool) {
        U8 *chunk = (U8 *)os_pages_alloc(OS_PAGES_HUGE);
        for (U64 i = 0; chunk && i + ARENA_REGION_BLOCK <= OS_PAGES_HUGE; i += ARENA_REGION_BLOCK) {
            ArenaRegion *block = (ArenaRegion *)(chunk + i);
            block->next = g_region_pool;
            g_region_pool = block;
        }
    }
    ArenaRegion *block = g_region_pool;
    if (block) {
        g_region_pool = block->next;
    }
    g_region_pool_lock.clear(std::memory_order_release);
    return block;
}

static void region_pool_give(ArenaRegion *block)
{
    while (g_region_pool_lock.test_and_set(std::memory_order_acquire)) {
    }
    block->next = g_region_pool;
    g_region_pool = block;
    g_region_pool_lock.clear(std::memory_order_release);
}

static ArenaRegion *arena_region_alloc(U64 capacity)
{
    U64 bytes = sizeof(ArenaRegion) + capacity;
    ArenaRegion *region;
    if (g_os_pages_in_use && capacity == ARENA_REGION_CAPACITY) {
        region = region_pool_take();
    } else if (g_os_pages_in_use && bytes >= OS_PAGES_HUGE) {
        region = (ArenaRegion *)os_pages_alloc(bytes);
    } else {
        region = (ArenaRegion *)malloc(bytes);
    }
    AssertMessage(region, "arena couldn't get a new region");
    region->next = nullptr;
    region->capacity = capacity;
    return region;
}

static void arena_region_free(ArenaRegion *region)
{
    U64 bytes = sizeof(ArenaRegion) + region->capacity;
    if (g_os_pages_in_use && region->capacity == ARENA_REGION_CAPACITY) {
        region_pool_give(region);
    } else if (g_os_pages_in_use && bytes >= OS_PAGES_HUGE) {
        os_pages_free(region, bytes);
    } else {
        free(region);
    }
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
        // Alignment can cost align - 1 bytes and the strict fit test needs one more, so size +
        // align is enough: 65536 bytes at align 1 get a region of 65537.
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

// Works inside the current region alone: a pop can't reach back into the region before it, and
// alignment padding stays used unless the caller counts it in.
I64 arena_pop(Arena *a, I64 bytes)
{
    Assert(a->current);
    Assert(bytes <= a->memory_position);
    a->memory_position -= bytes;
    return a->memory_position;
}

// The regions stay chained, and later pushes fill them again from the first.
void arena_clear(Arena *a)
{
    if (a->first) {
        a->current = a->first;
        a->memory_position = 0;
    }
}

// Leaves the arena as it was before setup, so scratch_begin can set it up anew.
void arena_release(Arena *a)
{
    ArenaRegion *region = a->first;
    while (region) {
        ArenaRegion *next = region->next;
        arena_region_free(region);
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

// A mark taken before the arena was set up has a null current and restores nothing.
void arena_temp_end(ArenaTemp temp)
{
    if (temp.current) {
        temp.arena->current = temp.current;
        temp.arena->memory_position = temp.memory_position;
    }
}

// ---- Scratch arenas ---------------------------------------------------------------

static thread_local Arena t_scratch[2];

// Nested calls without conflicts get the same arena, so their marks must end in reverse order:
// ending the outer one first would let new pushes overwrite the inner one's data.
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

// Arena has no destructor, so a thread that ends without this call leaks its scratch regions.
void scratch_release_thread(void)
{
    arena_release(&t_scratch[0]);
    arena_release(&t_scratch[1]);
}
