#include "model/parallelism.h"

#include <algorithm>

#include "model/build_summary.h"

namespace {

struct AliveChange {
    I64 time;
    I32 delta; // +1 a process starts (or goes back to work), -1 it ends (or waits)
};

struct Interval {
    I64 start;
    I64 end;
};

} // namespace

// The parts of [start, end) of `p` during which none of its children ran,
// as changes; children are visited in list order, which is start order.
static AliveChange *parallel_working_changes(Arena *scratch, const Capture *c, Process *p,
                                             AliveChange *out)
{
    I64 start = process_start_time(p);
    I64 end = build_summary_end(c, p);
    I64 at = start; // where the process works again after its children so far
    auto busy = [&](I64 from, I64 to) {
        if (to > from) {
            *out++ = AliveChange{from, 1};
            *out++ = AliveChange{to, -1};
        }
    };
    bool sorted = true;
    for (Process *child = p->first_child; child && child->next_sibling; child = child->next_sibling) {
        sorted = sorted && process_start_time(child) <= process_start_time(child->next_sibling);
    }
    Interval *children = nullptr;
    U64 count = 0;
    if (!sorted) {
        for (Process *child = p->first_child; child; child = child->next_sibling) {
            count += 1;
        }
        children = arena_push_array<Interval>(scratch, (I64)count);
        count = 0;
        for (Process *child = p->first_child; child; child = child->next_sibling) {
            children[count++] = Interval{process_start_time(child), build_summary_end(c, child)};
        }
        std::sort(children, children + count, [](const Interval &a, const Interval &b) { return a.start < b.start; });
    }
    Process *child = p->first_child;
    for (U64 i = 0; sorted ? child != nullptr : i < count; i += 1) {
        Interval span = sorted ? Interval{process_start_time(child), build_summary_end(c, child)} : children[i];
        if (sorted) {
            child = child->next_sibling;
        }
        I64 from = std::max(span.start, start);
        I64 to = std::min(span.end, end);
        if (to <= from) {
            continue; // a child without time does not stop its parent
        }
        if (from > at) {
            busy(at, std::min(from, end));
        }
        at = std::max(at, to);
    }
    busy(at, end);
    return out;
}

ParallelProfile parallel_profile(Arena *arena, const Capture *c, Process *const *all, U64 n,
                                 bool working_only)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    // A process works in at most one more piece than it has children, and
    // every process is the child of at most one other: 2n pieces at most.
    AliveChange *changes = arena_push_array<AliveChange>(scratch.arena, (I64)n * 4 + 2);
    AliveChange *end = changes;
    for (U64 i = 0; i < n; i += 1) {
        if (working_only) {
            end = parallel_working_changes(scratch.arena, c, all[i], end);
        } else {
            *end++ = AliveChange{process_start_time(all[i]), 1};
            *end++ = AliveChange{build_summary_end(c, all[i]), -1};
        }
    }
    // At equal times ends come first, so back-to-back processes never count
    // as running together.
    std::sort(changes, end, [](const AliveChange &a, const AliveChange &b) {
        return a.time != b.time ? a.time < b.time : a.delta < b.delta;
    });
    I64 change_count = end - changes;
    ParallelProfile profile = {};
    profile.steps = arena_push_array<ParallelStep>(arena, change_count + 1);
    I64 alive = 0;
    for (I64 i = 0; i < change_count; i += 1) {
        alive += changes[i].delta;
        if (i + 1 < change_count && changes[i + 1].time == changes[i].time) {
            continue; // one step for every change at this time
        }
        ParallelStep *last = profile.step_count ? &profile.steps[profile.step_count - 1] : nullptr;
        if (last && last->count == (U32)alive) {
            continue;
        }
        if (!last && alive == 0) {
            continue;
        }
        profile.steps[profile.step_count++] = ParallelStep{changes[i].time, (U32)alive};
    }
    scratch_end(scratch);
    return profile;
}

U32 parallel_profile_shares(Arena *arena, ParallelProfile profile, ParallelShare **out)
{
    U32 peak = parallel_profile_peak(profile);
    ArenaTemp scratch = scratch_begin(&arena, 1);
    I64 *per_count = arena_push_zeroed<I64>(scratch.arena, (I64)peak + 1);
    for (U32 i = 0; i + 1 < profile.step_count; i += 1) {
        const ParallelStep *s = &profile.steps[i];
        per_count[s->count] = i64_add_saturated(per_count[s->count], i64_sub_saturated(profile.steps[i + 1].time, s->time));
    }
    U32 shares = 0;
    for (U32 k = 1; k <= peak; k += 1) {
        shares += per_count[k] > 0 ? 1 : 0;
    }
    *out = arena_push_array<ParallelShare>(arena, shares ? shares : 1);
    U32 at = 0;
    for (U32 k = 1; k <= peak; k += 1) {
        if (per_count[k] > 0) {
            (*out)[at++] = ParallelShare{k, per_count[k]};
        }
    }
    scratch_end(scratch);
    return shares;
}

// The index of the last step at or before `time`, or -1.
static I64 parallel_step_before(ParallelProfile profile, I64 time)
{
    const ParallelStep *first = profile.steps;
    const ParallelStep *past = std::upper_bound(first, first + profile.step_count, time,
                                                [](I64 t, const ParallelStep &s) { return t < s.time; });
    return (past - first) - 1;
}

U32 parallel_profile_at(ParallelProfile profile, I64 time)
{
    I64 i = parallel_step_before(profile, time);
    return i >= 0 ? profile.steps[i].count : 0;
}

U32 parallel_profile_max(ParallelProfile profile, I64 from, I64 to)
{
    if (to <= from) {
        return 0;
    }
    I64 i = parallel_step_before(profile, from);
    U32 most = i >= 0 ? profile.steps[i].count : 0;
    for (I64 k = i + 1; k < (I64)profile.step_count && profile.steps[k].time < to; k += 1) {
        most = std::max(most, profile.steps[k].count);
    }
    return most;
}

U32 parallel_profile_peak(ParallelProfile profile)
{
    U32 peak = 0;
    for (U32 i = 0; i < profile.step_count; i += 1) {
        peak = std::max(peak, profile.steps[i].count);
    }
    return peak;
}
