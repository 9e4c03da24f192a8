/*
 * Turns each exec of the process tree into a span, gives every span a lane on which spans nest,
 * and streams the result as JSON. The spans are listed in tree order and then placed; placing must
 * come before writing, which reads the lane numbers. It sorts indexes and leaves the span array
 * alone, so the lanes handed to tests keep the order of the tree walk. Output collects in one
 * fixed buffer, and a failed write is remembered there, so later output is dropped without a check
 * at each call.
 */
#include "model/chrome_trace.h"

#include <algorithm>
#include <string.h>

#include "model/build_summary.h"
#include "model/capture_json.h"
#include "model/process_name.h"

// ---- Lanes ----------------------------------------------------------------------------------

// One exec of one process: a complete event.
struct TraceSpan {
    Process *process;
    ProcessExec *exec;
    I64 start;
    I64 end;
    // Stays 0 until chrome_trace_place has run.
    U32 lane;  // from 1
    I64 below; // the span under it on its lane, -1 for none
};

// A min-heap entry: a lane and the time it is free from (or its number).
struct LaneKey {
    I64 key;
    U32 lane;
};

// The smallest key is at items[0], and the children of entry i are at 2i + 1 and 2i + 2. The array
// doesn't grow, so its owner must allocate room for every entry it can hold.
struct LaneHeap {
    LaneKey *items;
    U64 count;
};

// Larger parents move down until the item's place is found. Pushing 1 onto 2, 5, 9 moves 5 and
// then 2 down and gives 1, 2, 9, 5.
static void lane_heap_push(LaneHeap *h, LaneKey item)
{
    U64 at = h->count++;
    while (at > 0) {
        U64 up = (at - 1) / 2;
        if (h->items[up].key <= item.key) {
            break;
        }
        h->items[at] = h->items[up];
        at = up;
    }
    h->items[at] = item;
}

// The heap must not be empty. The last entry is taken out and sinks from the root, with the
// smaller child moving up at each step.
static LaneKey lane_heap_pop(LaneHeap *h)
{
    LaneKey top = h->items[0];
    LaneKey last = h->items[--h->count];
    U64 at = 0;
    for (;;) {
        U64 child = 2 * at + 1;
        if (child >= h->count) {
            break;
        }
        if (child + 1 < h->count && h->items[child + 1].key < h->items[child].key) {
            child += 1;
        }
        if (last.key <= h->items[child].key) {
            break;
        }
        h->items[at] = h->items[child];
        at = child;
    }
    if (h->count > 0) {
        h->items[at] = last;
    }
    return top;
}

// The spans of the subtree of `top`, or of every process when it is null.
static TraceSpan *chrome_trace_spans(Arena *arena, Capture *c, Process *top, U64 *count)
{
    // Counted in a walk of its own so the array is allocated once; the second walk must visit the
    // same execs.
    U64 n = 0;
    Process *first = top ? top : c->first_root;
    for (Process *p = first; p; p = process_next_in_tree(p, top)) {
        for (ProcessExec *e = &p->first_exec; e; e = e->next) {
            n += 1;
        }
    }
    TraceSpan *spans = arena_push_array<TraceSpan>(arena, (I64)n + 1);
    U64 at = 0;
    for (Process *p = first; p; p = process_next_in_tree(p, top)) {
        I64 end = build_summary_end(c, p);
        for (ProcessExec *e = &p->first_exec; e; e = e->next) {
            // An exec lasts until the next one of its process, the last until the process ends:
            // execs at 10 and 40 in a process ending at 100 give 10 to 40 and 40 to 100. An end
            // before the start is raised to it, so no span has a negative length.
            I64 until = e->next ? e->next->time : end;
            spans[at++] = TraceSpan{p, e, e->time, std::max(until, e->time), 0, -1};
        }
    }
    *count = n;
    return spans;
}

// Puts every span on a lane where spans nest: placed in start order (longer
// first), a span goes on the lane of its parent's current span when it fits
// inside the span on top there, else on the lowest free lane, else on a new
// one. A lane is free from the end of its bottom span, which encloses the rest.
static void chrome_trace_place(Arena *arena, TraceSpan *spans, U64 n)
{
    // The caller's arena can itself be a scratch arena, as in chrome_trace_write, so it is named
    // here to get a different one.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    U64 *order = arena_push_array<U64>(scratch.arena, (I64)n + 1);
    for (U64 i = 0; i < n; i += 1) {
        order[i] = i;
    }
    // With spans 0 to 5 and 0 to 9, the longer must be placed first so the shorter can sit on it;
    // the other way round they would need two lanes. The index as last key makes the order the
    // same on every run.
    std::sort(order, order + n, [spans](U64 a, U64 b) {
        if (spans[a].start != spans[b].start) {
            return spans[a].start < spans[b].start;
        }
        if (spans[a].end != spans[b].end) {
            return spans[a].end > spans[b].end;
        }
        return a < b; // tree order: parents before children
    });
    // Per lane (index = lane): its top span and whether it sits in `free`.
    I64 *top = arena_push_array<I64>(scratch.arena, (I64)n + 2);
    B8 *is_free = arena_push_zeroed<B8>(scratch.arena, (I64)n + 2);
    LaneHeap busy = {arena_push_array<LaneKey>(scratch.arena, (I64)n + 1), 0}; // key: bottom's end
    // May hold stale entries for lanes that were taken again through a parent. Each span adds at
    // most one entry to `busy`, and each of those moves here once, so n + 1 places are enough.
    LaneHeap free = {arena_push_array<LaneKey>(scratch.arena, (I64)n + 1), 0};  // key: lane number
    U32 lanes = 0;
    // The lane of each process's newest placed span.
    HashMap process_lane = {};
    hm_init(&process_lane, hm_hash_u64, nullptr, 8, 4);

    for (U64 k = 0; k < n; k += 1) {
        TraceSpan *span = &spans[order[k]];
        // An end equal to the start counts as over, so a span starting at 10 can reuse a lane
        // whose bottom span ended at 10.
        while (busy.count > 0 && busy.items[0].key <= span->start) {
            LaneKey done = lane_heap_pop(&busy);
            is_free[done.lane] = 1;
            lane_heap_push(&free, LaneKey{(I64)done.lane, done.lane});
        }
        // Lanes are numbered from 1, so 0 means that none was chosen yet.
        U32 lane = 0;
        bool on_empty = false;
        // The lane of the process's own previous program, else its parent's.
        U32 *preferred = (U32 *)hm_get_u64(&process_lane, (U64)(uintptr_t)span->process);
        if (!preferred && span->process->parent) {
            preferred = (U32 *)hm_get_u64(&process_lane, (U64)(uintptr_t)span->process->parent);
        }
        if (preferred) {
            U32 at = *preferred;
            // Spans that are over can be dropped for good, because starts only increase from here
            // on.
            while (top[at] >= 0 && spans[top[at]].end <= span->start) {
                top[at] = spans[top[at]].below;
            }
            if (top[at] < 0) {
                // The bottom span's end has passed, so the loop above already moved this lane to
                // `free`. That entry stays there, and clearing is_free below marks it stale.
                lane = at;
                on_empty = true;
            } else if (spans[top[at]].end >= span->end) {
                // The top span started no later than this one, so covering its end is enough to
                // nest. A child from 30 to 80 doesn't fit on a parent from 0 to 50 and needs
                // another lane.
                lane = at;
            }
        }
        if (!lane) {
            while (free.count > 0 && !is_free[free.items[0].lane]) {
                lane_heap_pop(&free); // taken since through a parent
            }
            if (free.count > 0) {
                lane = lane_heap_pop(&free).lane;
            } else {
                lane = ++lanes;
            }
            on_empty = true;
        }
        if (on_empty) {
            // Also the first value of `top` for a new lane, as the array is allocated without
            // being cleared. It makes `below` of a bottom span -1.
            top[lane] = -1;
            is_free[lane] = 0;
            lane_heap_push(&busy, LaneKey{span->end, lane});
        }
        span->lane = lane;
        span->below = top[lane];
        top[lane] = (I64)order[k];
        // Overwrites the lane of the process's earlier exec, so its next program and its later
        // children look at the newest one first.
        HashMapInsert slot = hm_insert(&process_lane, &span->process);
        memcpy(slot.value, &lane, sizeof(lane));
    }
    hm_release(&process_lane);
    scratch_end(scratch);
}

U32 *chrome_trace_lanes(Arena *arena, Capture *c, U64 *count)
{
    TraceSpan *spans = chrome_trace_spans(arena, c, nullptr, count);
    chrome_trace_place(arena, spans, *count);
    U32 *lanes = arena_push_array<U32>(arena, (I64)*count + 1);
    for (U64 i = 0; i < *count; i += 1) {
        lanes[i] = spans[i].lane;
    }
    return lanes;
}

// ---- Writing ----------------------------------------------------------------------------------

#define TRACE_BUFFER_SIZE (1 << 20)

struct TraceWriter {
    S8Sink sink;
    U8 *buffer;
    I64 used;
    bool ok;
};

// `used` is reset even after a failure; otherwise trace_put would find a full buffer forever and
// never finish.
static void trace_flush(TraceWriter *w)
{
    if (w->ok && w->used > 0) {
        w->ok = w->sink.write(w->sink.context, S8{w->buffer, w->used});
    }
    w->used = 0;
}

// Text may be split at the end of the buffer: with 6 bytes of room, a text of 10 is copied as 6, a
// flush, then 4.
static void trace_put(TraceWriter *w, S8 s)
{
    while (s.count > 0) {
        if (w->used == TRACE_BUFFER_SIZE) {
            trace_flush(w);
        }
        I64 room = TRACE_BUFFER_SIZE - w->used;
        I64 n = s.count < room ? s.count : room;
        memcpy(w->buffer + w->used, s.ptr, (size_t)n);
        w->used += n;
        s.ptr += n;
        s.count -= n;
    }
}

// Digits are filled in from the back, and the loop runs at least once so that 0 prints as "0". The
// largest U64 has 20 digits, which fit.
static void trace_put_u64(TraceWriter *w, U64 v)
{
    char digits[24];
    I64 n = 0;
    do {
        digits[sizeof(digits) - 1 - n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    trace_put(w, S8{(U8 *)digits + sizeof(digits) - n, n});
}

static void trace_put_i64(TraceWriter *w, I64 v)
{
    if (v < 0) {
        trace_put(w, s8("-"));
        trace_put_u64(w, (U64)0 - (U64)v);
    } else {
        trace_put_u64(w, (U64)v);
    }
}

// Nanoseconds as microseconds with three decimals: exact, so nesting on a
// lane survives the conversion.
static void trace_put_us(TraceWriter *w, I64 signed_ns)
{
    // The magnitude as unsigned: the smallest I64 has no positive twin.
    U64 ns = (U64)signed_ns;
    if (signed_ns < 0) {
        trace_put(w, s8("-"));
        ns = 0 - ns;
    }
    trace_put_u64(w, ns / 1000);
    // Integer digits only, without rounding: 1234567 ns becomes 1234.567 and -5 ns becomes -0.005.
    char fraction[4] = {'.', (char)('0' + ns / 100 % 10), (char)('0' + ns / 10 % 10), (char)('0' + ns % 10)};
    trace_put(w, S8{(U8 *)fraction, 4});
}

static void trace_put_string(TraceWriter *w, Arena *scratch, S8 text)
{
    ArenaTemp temp = arena_temp_begin(scratch);
    trace_put(w, json_string_literal(scratch, text));
    arena_temp_end(temp);
}

// Every event starts with a comma because the process_name entry always comes before it. The
// trace's own pid is 1 throughout and the lane serves as thread id, so the recorded pid goes into
// args. The arena is rewound at the end, which keeps memory to what one event needs.
static void trace_put_event(TraceWriter *w, Arena *scratch, Capture *c, const TraceSpan *span, I64 origin)
{
    ArenaTemp temp = arena_temp_begin(scratch);
    ProcessExec *exec = span->exec;
    trace_put(w, s8(",\n{\"ph\":\"X\",\"pid\":1,\"tid\":"));
    trace_put_u64(w, span->lane);
    trace_put(w, s8(",\"ts\":"));
    // Saturating, since recorded times can lie too far apart for an I64 difference.
    trace_put_us(w, i64_sub_saturated(span->start, origin));
    trace_put(w, s8(",\"dur\":"));
    trace_put_us(w, i64_sub_saturated(span->end, span->start));
    trace_put(w, s8(",\"name\":"));
    trace_put_string(w, scratch, process_exec_label(c, exec));
    trace_put(w, s8(",\"args\":{\"pid\":"));
    trace_put_u64(w, span->process->pid);
    trace_put(w, s8(",\"ppid\":"));
    trace_put_u64(w, span->process->parent ? span->process->parent->pid : 0);
    trace_put(w, s8(",\"executable\":"));
    trace_put_string(w, scratch, capture_string(c, exec->executable));
    trace_put(w, s8(",\"cwd\":"));
    trace_put_string(w, scratch, capture_string(c, exec->working_directory));
    trace_put(w, s8(",\"command\":"));
    S8List parts = {};
    for (U32 i = 0; i < exec->argc; i += 1) {
        s8_list_push(&parts, scratch, exec->argv[i]);
    }
    trace_put_string(w, scratch, s8_list_join(scratch, parts, S8Join{S8{}, s8(" "), S8{}}));
    trace_put(w, s8(",\"exit\":"));
    trace_put_string(w, scratch, process_exit_text(scratch, span->process));
    trace_put(w, s8("}}"));
    arena_temp_end(temp);
}

bool chrome_trace_write(Capture *c, S8Sink sink, Process *top)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    U64 n = 0;
    TraceSpan *spans = chrome_trace_spans(scratch.arena, c, top, &n);
    chrome_trace_place(scratch.arena, spans, n);
    // Lanes are handed out without gaps, so the highest number is also how many need a name.
    U32 lanes = 0;
    for (U64 i = 0; i < n; i += 1) {
        lanes = std::max(lanes, spans[i].lane);
    }
    TraceWriter w = {sink, arena_push_array<U8>(scratch.arena, TRACE_BUFFER_SIZE), 0, true};
    Arena text = {};
    arena_setup(&text);
    I64 origin = capture_origin(c);

    trace_put(&w, s8("{\"displayTimeUnit\":\"ms\",\"otherData\":{\"origin_unix_ns\":"));
    trace_put_i64(&w, origin);
    trace_put(&w, c->events_dropped ? s8(",\"events_dropped\":true}") : s8(",\"events_dropped\":false}"));
    trace_put(&w, s8(",\n\"traceEvents\":[\n{\"ph\":\"M\",\"pid\":1,\"name\":\"process_name\",\"args\":{\"name\":"
                     "\"Recorded processes\"}}"));
    for (U32 lane = 1; lane <= lanes && w.ok; lane += 1) {
        trace_put(&w, s8(",\n{\"ph\":\"M\",\"pid\":1,\"tid\":"));
        trace_put_u64(&w, lane);
        trace_put(&w, s8(",\"name\":\"thread_name\",\"args\":{\"name\":\"lane "));
        trace_put_u64(&w, lane);
        trace_put(&w, s8("\"}},\n{\"ph\":\"M\",\"pid\":1,\"tid\":"));
        trace_put_u64(&w, lane);
        // Asks the viewer to list the lanes by number.
        trace_put(&w, s8(",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":"));
        trace_put_u64(&w, lane);
        trace_put(&w, s8("}}"));
    }
    for (U64 i = 0; i < n && w.ok; i += 1) {
        trace_put_event(&w, &text, c, &spans[i], origin);
    }
    trace_put(&w, s8("\n]}\n"));
    // The tail of the document is still in the buffer, so `ok` is final only after this flush.
    trace_flush(&w);
    arena_release(&text);
    scratch_end(scratch);
    return w.ok;
}
