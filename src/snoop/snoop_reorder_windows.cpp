// The reorder stage between the decoder and the queue: a binary heap of held
// events ordered by time (arrival order among equal times), each copied with
// its texts into one heap block, and a table of the ends still waiting for
// their start. The processing thread holds and releases; the flush thread and
// the main thread only release, so one lock guards it all.
#include "snoop/snoop_windows.h"

#include <stdlib.h>

namespace {

struct TraceHeld {
    SnoopEvent event; // its texts point behind the record, into the same block
    U64 seq;
    TraceHeld *pending_next; // the next unmatched end of the same process
    bool unmatched_end;
};

struct TraceReorder {
    SRWLOCK lock; // a zeroed lock is ready to use, so the stage needs no set-up call
    bool active;
    TraceHeld **heap;
    U32 count;
    U32 capacity;
    U64 next_seq;
    I64 newest; // the latest time held so far
    HashMap pending; // pid (8 bytes) → the first TraceHeld of its unmatched ends
};

TraceReorder g_reorder;

// Among events of one instant a start goes first and an end last, whatever
// order they arrived in.
int trace_held_rank(const TraceHeld *h)
{
    if (h->event.kind != SnoopEventKind_Event) {
        return 1;
    }
    return h->event.type == SnoopEventType_Spawn ? 0 : h->event.type == SnoopEventType_Exit ? 2 : 1;
}

bool trace_held_before(const TraceHeld *a, const TraceHeld *b)
{
    if (a->event.time != b->event.time) {
        return a->event.time < b->event.time;
    }
    int rank_a = trace_held_rank(a);
    int rank_b = trace_held_rank(b);
    return rank_a != rank_b ? rank_a < rank_b : a->seq < b->seq;
}

void trace_heap_up(U32 at)
{
    TraceHeld **heap = g_reorder.heap;
    while (at > 0) {
        U32 parent = (at - 1) / 2;
        if (!trace_held_before(heap[at], heap[parent])) {
            break;
        }
        TraceHeld *swap = heap[at];
        heap[at] = heap[parent];
        heap[parent] = swap;
        at = parent;
    }
}

TraceHeld *trace_heap_pop(void)
{
    TraceHeld **heap = g_reorder.heap;
    TraceHeld *top = heap[0];
    g_reorder.count -= 1;
    heap[0] = heap[g_reorder.count];
    U32 at = 0;
    for (;;) {
        U32 left = 2 * at + 1;
        if (left >= g_reorder.count) {
            break;
        }
        U32 least = left;
        if (left + 1 < g_reorder.count && trace_held_before(heap[left + 1], heap[left])) {
            least = left + 1;
        }
        if (!trace_held_before(heap[least], heap[at])) {
            break;
        }
        TraceHeld *swap = heap[at];
        heap[at] = heap[least];
        heap[least] = swap;
        at = least;
    }
    return top;
}

// Takes `held` out of its process's chain of unmatched ends.
void trace_pending_unlink(TraceHeld *held)
{
    U64 pid = held->event.pid;
    TraceHeld **first = (TraceHeld **)hm_get(&g_reorder.pending, &pid);
    if (!first) {
        return;
    }
    if (*first == held) {
        if (held->pending_next) {
            *first = held->pending_next;
        } else {
            hm_remove(&g_reorder.pending, &pid);
        }
    } else {
        for (TraceHeld *h = *first; h->pending_next; h = h->pending_next) {
            if (h->pending_next == held) {
                h->pending_next = held->pending_next;
                break;
            }
        }
    }
    held->pending_next = nullptr;
}

void trace_release_top(void)
{
    TraceHeld *held = trace_heap_pop();
    if (held->unmatched_end) {
        // No start claimed it within the window: the process started before
        // the recording, and its end means nothing to it.
        trace_pending_unlink(held);
    } else {
        snoop_push(&held->event);
    }
    free(held);
}

void trace_release_until_locked(I64 time)
{
    while (g_reorder.count > 0 && g_reorder.heap[0]->event.time <= time) {
        trace_release_top();
    }
}

// One block: the record, then its texts.
I64 trace_text_bytes(const SnoopEvent *e)
{
    if (e->kind != SnoopEventKind_Event) {
        return 0;
    }
    if (e->type == SnoopEventType_Spawn) {
        return e->spawn.command_line.count + e->spawn.executable.count +
               e->spawn.working_directory.count;
    }
    if (e->type == SnoopEventType_File) {
        return e->file.path.count;
    }
    return 0;
}

S8 trace_text_copy(U8 **cursor, S8 text)
{
    if (text.count <= 0) {
        return S8{};
    }
    memcpy(*cursor, text.ptr, (size_t)text.count);
    S8 copy = {*cursor, text.count};
    *cursor += text.count;
    return copy;
}

TraceHeld *trace_held_copy(const SnoopEvent *e)
{
    TraceHeld *held = (TraceHeld *)malloc(sizeof(TraceHeld) + (size_t)trace_text_bytes(e));
    if (!held) {
        return nullptr;
    }
    held->event = *e;
    held->event.next = nullptr;
    U8 *cursor = (U8 *)(held + 1);
    if (e->kind == SnoopEventKind_Event && e->type == SnoopEventType_Spawn) {
        held->event.spawn.command_line = trace_text_copy(&cursor, e->spawn.command_line);
        held->event.spawn.executable = trace_text_copy(&cursor, e->spawn.executable);
        held->event.spawn.working_directory = trace_text_copy(&cursor, e->spawn.working_directory);
    } else if (e->kind == SnoopEventKind_Event && e->type == SnoopEventType_File) {
        held->event.file.path = trace_text_copy(&cursor, e->file.path);
    }
    return held;
}

bool trace_heap_reserve(void)
{
    if (g_reorder.count < g_reorder.capacity) {
        return true;
    }
    U32 capacity = g_reorder.capacity ? 2 * g_reorder.capacity : 256;
    TraceHeld **heap = (TraceHeld **)realloc(g_reorder.heap, sizeof(TraceHeld *) * capacity);
    if (!heap) {
        return false;
    }
    g_reorder.heap = heap;
    g_reorder.capacity = capacity;
    return true;
}

} // namespace

void trace_reorder_begin(void)
{
    AcquireSRWLockExclusive(&g_reorder.lock);
    Assert(!g_reorder.active);
    g_reorder.heap = nullptr;
    g_reorder.count = 0;
    g_reorder.capacity = 0;
    g_reorder.next_seq = 0;
    g_reorder.newest = INT64_MIN;
    hm_init(&g_reorder.pending, hm_hash_u64, nullptr, 8, sizeof(TraceHeld *));
    g_reorder.active = true;
    ReleaseSRWLockExclusive(&g_reorder.lock);
}

void trace_reorder_end(void)
{
    AcquireSRWLockExclusive(&g_reorder.lock);
    if (g_reorder.active) {
        trace_release_until_locked(INT64_MAX);
        free(g_reorder.heap);
        g_reorder.heap = nullptr;
        g_reorder.capacity = 0;
        hm_release(&g_reorder.pending);
        g_reorder.active = false;
    }
    ReleaseSRWLockExclusive(&g_reorder.lock);
}

void trace_reorder_hold(const SnoopEvent *event, bool unmatched_end)
{
    AcquireSRWLockExclusive(&g_reorder.lock);
    TraceHeld *held = g_reorder.active && trace_heap_reserve() ? trace_held_copy(event) : nullptr;
    if (!held) {
        // Without the stage (or memory for it) the event goes on at once, out
        // of order at worst; an end nobody can match is dropped as before.
        if (!unmatched_end) {
            snoop_push(event);
        }
        ReleaseSRWLockExclusive(&g_reorder.lock);
        return;
    }
    held->seq = g_reorder.next_seq++;
    held->unmatched_end = unmatched_end;
    held->pending_next = nullptr;
    if (unmatched_end) {
        HashMapInsert slot = hm_insert(&g_reorder.pending, &held->event.pid);
        if (slot.found) {
            TraceHeld **first = (TraceHeld **)slot.value;
            TraceHeld *last = *first;
            while (last->pending_next) {
                last = last->pending_next;
            }
            last->pending_next = held;
        } else {
            memcpy(slot.value, &held, sizeof(held));
        }
    }
    g_reorder.heap[g_reorder.count] = held;
    g_reorder.count += 1;
    trace_heap_up(g_reorder.count - 1);
    if (held->event.time > g_reorder.newest) {
        g_reorder.newest = held->event.time;
    }
    trace_release_until_locked(g_reorder.newest - TRACE_REORDER_WINDOW_NS);
    ReleaseSRWLockExclusive(&g_reorder.lock);
}

bool trace_reorder_claim_end(U64 pid, I64 start_time)
{
    AcquireSRWLockExclusive(&g_reorder.lock);
    TraceHeld *best = nullptr;
    TraceHeld **first = g_reorder.active ? (TraceHeld **)hm_get(&g_reorder.pending, &pid) : nullptr;
    for (TraceHeld *h = first ? *first : nullptr; h; h = h->pending_next) {
        // An end before this start belongs to an earlier process of the same id.
        if (h->event.time >= start_time && (!best || h->event.time < best->event.time)) {
            best = h;
        }
    }
    if (best) {
        trace_pending_unlink(best);
        best->unmatched_end = false;
    }
    ReleaseSRWLockExclusive(&g_reorder.lock);
    return best != nullptr;
}

void trace_reorder_release_until(I64 time)
{
    AcquireSRWLockExclusive(&g_reorder.lock);
    if (g_reorder.active) {
        trace_release_until_locked(time);
    }
    ReleaseSRWLockExclusive(&g_reorder.lock);
}

void trace_reorder_release_all(void)
{
    trace_reorder_release_until(INT64_MAX);
}

U32 trace_reorder_held(void)
{
    AcquireSRWLockExclusive(&g_reorder.lock);
    U32 count = g_reorder.count;
    ReleaseSRWLockExclusive(&g_reorder.lock);
    return count;
}
