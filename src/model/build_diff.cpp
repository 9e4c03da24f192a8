// Matching the processes of two builds.
#include "model/build_diff_internal.h"

#include <algorithm>

#include "model/process_name.h"


S8 diff_relative(Arena *arena, S8 text, S8 folder)
{
    S8List parts = {};
    I64 at = 0;
    I64 copied = 0;
    while (folder.count > 0 && at + folder.count <= text.count) {
        // Only where the folder's first byte is can it start: long arguments
        // would otherwise cost a comparison at every byte.
        const U8 *first = (const U8 *)memchr(text.ptr + at, folder.ptr[0], (size_t)(text.count - folder.count - at + 1));
        if (!first) {
            break;
        }
        at = first - text.ptr;
        bool here = memcmp(text.ptr + at, folder.ptr, (size_t)folder.count) == 0;
        I64 after = at + folder.count;
        if (here && (after == text.count || text.ptr[after] == '/' || text.ptr[after] == '\\')) {
            if (at > copied) {
                s8_list_push(&parts, arena, S8{text.ptr + copied, at - copied});
            }
            // "<folder>/x" becomes "x"; "<folder>" alone becomes ".".
            if (after == text.count) {
                s8_list_push(&parts, arena, s8("."));
                copied = after;
            } else {
                copied = after + 1;
            }
            at = copied;
            continue;
        }
        at += 1;
    }
    if (copied == 0) {
        return text;
    }
    if (copied < text.count) {
        s8_list_push(&parts, arena, S8{text.ptr + copied, text.count - copied});
    }
    return s8_list_join(arena, parts, S8Join{});
}

// An argument for the key: relative to the top folder, and one still in the
// system's temporary folder keeps only its extension, since its name is
// random ("/tmp/ccQ1w2e3.s" is "/tmp/*.s").
static void diff_push_argument(S8List *parts, Arena *arena, S8 text, S8 folder)
{
    S8 relative = diff_relative(arena, text, folder);
    if (!s8_starts_with(relative, s8("/tmp/"))) {
        s8_list_push(parts, arena, relative);
        return;
    }
    I64 dot = relative.count;
    while (dot > 5 && relative.ptr[dot - 1] != '.' && relative.ptr[dot - 1] != '/') {
        dot -= 1;
    }
    s8_list_push(parts, arena, s8("/tmp/*"));
    if (dot > 5 && relative.ptr[dot - 1] == '.') {
        s8_list_push(parts, arena, S8{relative.ptr + dot - 1, relative.count - dot + 1});
    }
}

S8 build_diff_key(Arena *arena, Capture *c, Process *p, S8 top_folder)
{
    ProcessExec *exec = p->last_exec;
    S8List parts = {};
    s8_list_push(&parts, arena, process_exec_label(c, exec));
    s8_list_push_format(&parts, arena, "\x1f%u\x1f", (unsigned)exec->tool);
    diff_push_argument(&parts, arena, capture_string(c, exec->working_directory), top_folder);
    for (U32 i = 0; i < exec->argc; i += 1) {
        s8_list_push(&parts, arena, s8("\x1f"));
        diff_push_argument(&parts, arena, exec->argv[i], top_folder);
    }
    return s8_list_join(arena, parts, S8Join{});
}

S8 diff_top_folder(Capture *c, const BuildSummary *s)
{
    // Of its newest program that has one: a launched build starts as a
    // fork of the recorder, in the recorder's folder, and a fork whose
    // parent the recording does not hold has none.
    S8 top_folder = {};
    for (ProcessExec *e = s->top->last_exec; e && top_folder.count == 0; e = e->prev) {
        top_folder = capture_string(c, e->working_directory);
    }
    return top_folder;
}

void diff_entry_init(DiffEntry *e, Capture *c, Process *p, S8 key, U32 tree_index)
{
    *e = DiffEntry{};
    e->process = p;
    e->label = process_exec_label(c, p->last_exec);
    e->tool = p->last_exec->tool;
    e->key = key;
    e->key_hash = s8_hash(e->key);
    e->label_hash = s8_hash_seeded(e->tool, e->label);
    e->start = process_start_time(p);
    e->duration = i64_sub_saturated(build_summary_end(c, p), e->start);
    e->tree_index = tree_index;
}

static DiffSide diff_side(Arena *arena, Capture *c, const BuildSummary *s)
{
    U64 n = 0;
    Process **all = build_subtree(arena, c, s->top, &n);
    S8 top_folder = diff_top_folder(c, s);
    DiffSide side = {arena_push_array<DiffEntry>(arena, (I64)n + 1), (U32)n};
    for (U64 i = 0; i < n; i += 1) {
        diff_entry_init(&side.entries[i], c, all[i], build_diff_key(arena, c, all[i], top_folder), (U32)i);
    }
    return side;
}

int diff_compare_s8(S8 a, S8 b)
{
    I64 common = std::min(a.count, b.count);
    int order = common > 0 ? memcmp(a.ptr, b.ptr, (size_t)common) : 0;
    return order != 0 ? order : a.count < b.count ? -1 : a.count > b.count ? 1 : 0;
}

// Orders entries by key (hash first), then by start, then by tree order.
static int diff_compare_key(const DiffEntry *a, const DiffEntry *b)
{
    if (a->key_hash != b->key_hash) {
        return a->key_hash < b->key_hash ? -1 : 1;
    }
    return diff_compare_s8(a->key, b->key);
}

static int diff_compare_label(const DiffEntry *a, const DiffEntry *b)
{
    if (a->label_hash != b->label_hash) {
        return a->label_hash < b->label_hash ? -1 : 1;
    }
    if (a->tool != b->tool) {
        return a->tool < b->tool ? -1 : 1;
    }
    return diff_compare_s8(a->label, b->label);
}

// The unmatched entries of `side`, sorted by `compare` and then start.
template <typename Compare>
static U32 *diff_sorted(Arena *arena, DiffSide side, Compare compare, U32 *count)
{
    U32 *order = arena_push_array<U32>(arena, (I64)side.count + 1);
    U32 n = 0;
    for (U32 i = 0; i < side.count; i += 1) {
        if (!side.entries[i].match) {
            order[n++] = i;
        }
    }
    std::sort(order, order + n, [&](U32 x, U32 y) {
        const DiffEntry *a = &side.entries[x];
        const DiffEntry *b = &side.entries[y];
        int by_key = compare(a, b);
        if (by_key != 0) {
            return by_key < 0;
        }
        return a->start != b->start ? a->start < b->start : a->tree_index < b->tree_index;
    });
    *count = n;
    return order;
}

static void diff_pair(DiffSide old_side, U32 o, DiffSide new_side, U32 n)
{
    old_side.entries[o].match = n + 1;
    new_side.entries[n].match = o + 1;
}

// Bytes `a` and `b` share at the front, at most `most`; eight at a time.
static I64 diff_common_prefix(const U8 *a, const U8 *b, I64 most)
{
    I64 at = 0;
    while (at + 8 <= most) {
        U64 x;
        U64 y;
        memcpy(&x, a + at, 8);
        memcpy(&y, b + at, 8);
        if (x != y) {
            return at + (I64)(__builtin_ctzll(x ^ y) / 8); // little-endian: the first byte is the lowest
        }
        at += 8;
    }
    while (at < most && a[at] == b[at]) {
        at += 1;
    }
    return at;
}

// Bytes the texts ending at `a_end` and `b_end` share at the back, at most `most`.
static I64 diff_common_suffix(const U8 *a_end, const U8 *b_end, I64 most)
{
    I64 at = 0;
    while (at + 8 <= most) {
        U64 x;
        U64 y;
        memcpy(&x, a_end - at - 8, 8);
        memcpy(&y, b_end - at - 8, 8);
        if (x != y) {
            return at + (I64)(__builtin_clzll(x ^ y) / 8); // the last byte is the highest
        }
        at += 8;
    }
    while (at < most && a_end[-at - 1] == b_end[-at - 1]) {
        at += 1;
    }
    return at;
}

// How alike two keys are: the bytes they share at the front, and then at
// the back among the bytes the front left.
static I64 diff_score(I64 front, I64 back, I64 a_count, I64 b_count)
{
    I64 most = std::min(a_count, b_count);
    return front + std::min(back, most - front);
}

static I64 diff_similarity(S8 a, S8 b)
{
    I64 most = std::min(a.count, b.count);
    I64 front = diff_common_prefix(a.ptr, b.ptr, most);
    return diff_score(front, diff_common_suffix(a.ptr + a.count, b.ptr + b.count, most - front), a.count, b.count);
}

// Groups with a side this small compare each pair outright; larger ones
// sort their keys first.
#define DIFF_SIMILARITY_DIRECT_MAX 16

// The keys of a group sorted, with the bytes each shares with the next, so
// that the bytes any two share at the front are the smallest of those
// between them: sorting costs each key a few comparisons, where comparing
// every pair costs it one per key of the other side.
struct DiffSortedKeys {
    U32 *order;  // key indexes in byte order
    U32 *rank;   // of each key in `order`
    I64 *shared; // bytes order[i] shares with order[i + 1] at the front
};

// Orders texts by their bytes read from the back.
static bool diff_before_backwards(S8 a, S8 b)
{
    I64 most = std::min(a.count, b.count);
    I64 shared = diff_common_suffix(a.ptr + a.count, b.ptr + b.count, most);
    if (shared == most) {
        return a.count < b.count;
    }
    return a.ptr[a.count - 1 - shared] < b.ptr[b.count - 1 - shared];
}

// `backwards` sorts and compares the keys from their ends.
static DiffSortedKeys diff_sort_keys(Arena *arena, const S8 *keys, U32 count, bool backwards)
{
    DiffSortedKeys out = {arena_push_array<U32>(arena, count), arena_push_array<U32>(arena, count),
                          arena_push_array<I64>(arena, count)};
    for (U32 i = 0; i < count; i += 1) {
        out.order[i] = i;
    }
    if (backwards) {
        std::sort(out.order, out.order + count, [keys](U32 a, U32 b) { return diff_before_backwards(keys[a], keys[b]); });
    } else {
        std::sort(out.order, out.order + count, [keys](U32 a, U32 b) { return diff_compare_s8(keys[a], keys[b]) < 0; });
    }
    for (U32 i = 0; i < count; i += 1) {
        out.rank[out.order[i]] = i;
        if (i + 1 < count) {
            S8 a = keys[out.order[i]];
            S8 b = keys[out.order[i + 1]];
            I64 most = std::min(a.count, b.count);
            out.shared[i] = backwards ? diff_common_suffix(a.ptr + a.count, b.ptr + b.count, most)
                                      : diff_common_prefix(a.ptr, b.ptr, most);
        }
    }
    return out;
}

// Fills `table[o * new_count + n]` with the bytes old key o and new key n
// (key old_count + n) share at the front, walking out from each key of the
// smaller side through the sorted keys.
static void diff_shared_table(const DiffSortedKeys *sorted, U32 old_count, U32 new_count, I64 *table)
{
    U32 count = old_count + new_count;
    bool from_old = old_count <= new_count;
    U32 first = from_old ? 0 : old_count;
    U32 last = from_old ? old_count : count;
    for (U32 key = first; key < last; key += 1) {
        auto record = [&](U32 other, I64 shared) {
            if ((other < old_count) != from_old) {
                U32 o = from_old ? key : other;
                U32 n = (from_old ? other : key) - old_count;
                table[(U64)o * new_count + n] = shared;
            }
        };
        U32 at = sorted->rank[key];
        I64 shared = INT64_MAX;
        for (U32 i = at; i > 0; i -= 1) {
            shared = std::min(shared, sorted->shared[i - 1]);
            record(sorted->order[i - 1], shared);
        }
        shared = INT64_MAX;
        for (U32 i = at + 1; i < count; i += 1) {
            shared = std::min(shared, sorted->shared[i - 1]);
            record(sorted->order[i], shared);
        }
    }
}

// Pair indexes (o * new_count + n, in that order) sorted by score, highest
// first; a stable radix sort keeps equal scores in pair order.
static U32 *diff_sort_by_score(Arena *arena, const I64 *scores, U32 count)
{
    I64 best = 0;
    for (U32 i = 0; i < count; i += 1) {
        best = std::max(best, scores[i]);
    }
    U32 *order = arena_push_array<U32>(arena, count);
    U32 *other = arena_push_array<U32>(arena, count);
    for (U32 i = 0; i < count; i += 1) {
        order[i] = i;
    }
    const U32 digit_bits = 11;
    const U32 buckets = 1u << digit_bits;
    U32 *starts = arena_push_array<U32>(arena, buckets);
    for (U32 shift = 0; shift < 64 && ((U64)best >> shift) != 0; shift += digit_bits) {
        memset(starts, 0, sizeof(U32) * buckets);
        for (U32 i = 0; i < count; i += 1) {
            starts[((U64)(best - scores[i]) >> shift) & (buckets - 1)] += 1;
        }
        U32 sum = 0;
        for (U32 b = 0; b < buckets; b += 1) {
            U32 size = starts[b];
            starts[b] = sum;
            sum += size;
        }
        for (U32 i = 0; i < count; i += 1) {
            U32 pair = order[i];
            other[starts[((U64)(best - scores[pair]) >> shift) & (buckets - 1)]++] = pair;
        }
        std::swap(order, other);
    }
    return order;
}

void build_diff_pair_similar(Arena *arena, const S8 *keys, U32 old_count, U32 new_count, U32 *match)
{
    Assert((U64)old_count * new_count <= DIFF_SIMILARITY_PAIRS_MAX);
    ArenaTemp temp = arena_temp_begin(arena);
    U32 pairs = old_count * new_count;
    U32 count = old_count + new_count;
    I64 *scores = arena_push_array<I64>(arena, pairs + 1);
    if (std::min(old_count, new_count) <= DIFF_SIMILARITY_DIRECT_MAX) {
        for (U32 i = 0; i < old_count; i += 1) {
            for (U32 k = 0; k < new_count; k += 1) {
                scores[i * new_count + k] = diff_similarity(keys[i], keys[old_count + k]);
            }
        }
    } else {
        I64 *front = arena_push_array<I64>(arena, pairs);
        DiffSortedKeys sorted = diff_sort_keys(arena, keys, count, false);
        diff_shared_table(&sorted, old_count, new_count, front);
        DiffSortedKeys sorted_back = diff_sort_keys(arena, keys, count, true);
        diff_shared_table(&sorted_back, old_count, new_count, scores);
        for (U32 i = 0; i < old_count; i += 1) {
            for (U32 k = 0; k < new_count; k += 1) {
                U32 pair = i * new_count + k;
                scores[pair] = diff_score(front[pair], scores[pair], keys[i].count, keys[old_count + k].count);
            }
        }
    }
    U32 *order = diff_sort_by_score(arena, scores, pairs);
    bool *new_taken = arena_push_array<bool>(arena, new_count + 1);
    memset(new_taken, 0, new_count);
    memset(match, 0, sizeof(U32) * old_count);
    U32 left = std::min(old_count, new_count);
    for (U32 i = 0; i < pairs && left > 0; i += 1) {
        U32 o = order[i] / new_count;
        U32 n = order[i] % new_count;
        if (!match[o] && !new_taken[n]) {
            match[o] = n + 1;
            new_taken[n] = true;
            left -= 1;
        }
    }
    arena_temp_end(temp);
}

// Pairs the entries of two groups with equal label and tool class, most
// similar command lines first (the earlier start on a tie).
static void diff_pair_group(Arena *scratch, DiffSide old_side, const U32 *olds, U32 old_count, DiffSide new_side,
                            const U32 *news, U32 new_count)
{
    if ((U64)old_count * new_count > DIFF_SIMILARITY_PAIRS_MAX) {
        for (U32 i = 0; i < old_count && i < new_count; i += 1) {
            diff_pair(old_side, olds[i], new_side, news[i]);
        }
        return;
    }
    ArenaTemp temp = arena_temp_begin(scratch);
    S8 *keys = arena_push_array<S8>(scratch, old_count + new_count);
    for (U32 i = 0; i < old_count; i += 1) {
        keys[i] = old_side.entries[olds[i]].key;
    }
    for (U32 k = 0; k < new_count; k += 1) {
        keys[old_count + k] = new_side.entries[news[k]].key;
    }
    U32 *match = arena_push_array<U32>(scratch, old_count);
    build_diff_pair_similar(scratch, keys, old_count, new_count, match);
    for (U32 i = 0; i < old_count; i += 1) {
        if (match[i]) {
            diff_pair(old_side, olds[i], new_side, news[match[i] - 1]);
        }
    }
    arena_temp_end(temp);
}

// Walks both sides' unmatched entries in `compare` order and hands each pair
// of equal groups to `pair_groups`.
template <typename Compare, typename PairGroups>
static void diff_match_by(Arena *scratch, DiffSide old_side, DiffSide new_side, Compare compare, PairGroups pair_groups)
{
    U32 old_count = 0;
    U32 new_count = 0;
    U32 *olds = diff_sorted(scratch, old_side, compare, &old_count);
    U32 *news = diff_sorted(scratch, new_side, compare, &new_count);
    U32 i = 0;
    U32 k = 0;
    while (i < old_count && k < new_count) {
        int order = compare(&old_side.entries[olds[i]], &new_side.entries[news[k]]);
        if (order < 0) {
            i += 1;
        } else if (order > 0) {
            k += 1;
        } else {
            U32 i_end = i + 1;
            while (i_end < old_count && compare(&old_side.entries[olds[i_end]], &old_side.entries[olds[i]]) == 0) {
                i_end += 1;
            }
            U32 k_end = k + 1;
            while (k_end < new_count && compare(&new_side.entries[news[k_end]], &new_side.entries[news[k]]) == 0) {
                k_end += 1;
            }
            pair_groups(olds + i, i_end - i, news + k, k_end - k);
            i = i_end;
            k = k_end;
        }
    }
}

static Process **diff_unmatched(Arena *arena, DiffSide side, U32 *count)
{
    U32 n = 0;
    for (U32 i = 0; i < side.count; i += 1) {
        n += side.entries[i].match ? 0 : 1;
    }
    Process **list = arena_push_array<Process *>(arena, n + 1);
    *count = 0;
    for (U32 i = 0; i < side.count; i += 1) {
        if (!side.entries[i].match) {
            list[(*count)++] = side.entries[i].process;
        }
    }
    return list;
}

// The first `BUILD_DIFF_TOP` of `pairs` that `keep` accepts, by `before`.
template <typename Keep, typename Before>
static U32 diff_top(Arena *arena, const DiffPair *pairs, U32 count, Keep keep, Before before, DiffPair **out)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    DiffPair *kept = arena_push_array<DiffPair>(scratch.arena, count + 1);
    U32 n = 0;
    for (U32 i = 0; i < count; i += 1) {
        if (keep(pairs[i])) {
            kept[n++] = pairs[i];
        }
    }
    U32 take = std::min<U32>(n, BUILD_DIFF_TOP);
    std::partial_sort(kept, kept + take, kept + n, before);
    *out = arena_push_array<DiffPair>(arena, take + 1);
    memcpy(*out, kept, sizeof(DiffPair) * take);
    scratch_end(scratch);
    return take;
}

static double diff_ratio(const DiffPair &p)
{
    return (double)p.new_duration / (double)p.old_duration;
}

static int diff_compare_outputs(const DiffEntry *a, const DiffEntry *b)
{
    if (a->outputs_hash != b->outputs_hash) {
        return a->outputs_hash < b->outputs_hash ? -1 : 1;
    }
    return diff_compare_s8(a->outputs, b->outputs);
}

void diff_match_sides(Arena *scratch, DiffSide old_side, DiffSide new_side, bool by_outputs)
{
    auto in_start_order = [&](const U32 *olds, U32 old_count, const U32 *news, U32 new_count) {
        for (U32 i = 0; i < old_count && i < new_count; i += 1) {
            diff_pair(old_side, olds[i], new_side, news[i]);
        }
    };
    diff_match_by(scratch, old_side, new_side, diff_compare_key, in_start_order);
    // A step that wrote the same files is the same step, whatever its
    // program's label became (a link's label counts its inputs).
    if (by_outputs) {
        diff_match_by(scratch, old_side, new_side, diff_compare_outputs,
                      [&](const U32 *olds, U32 old_count, const U32 *news, U32 new_count) {
                          if (old_side.entries[olds[0]].outputs.count > 0) {
                              in_start_order(olds, old_count, news, new_count);
                          }
                      });
    }
    diff_match_by(scratch, old_side, new_side, diff_compare_label,
                  [&](const U32 *olds, U32 old_count, const U32 *news, U32 new_count) {
                      diff_pair_group(scratch, old_side, olds, old_count, new_side, news, new_count);
                  });
}

I64 build_diff_own_time(Arena *scratch, const Capture *c, const Process *p)
{
    I64 start = process_start_time(p);
    I64 end = build_summary_end(c, p);
    I64 wall = i64_sub_saturated(end, start);
    if (!p->first_child) {
        return wall;
    }
    ArenaTemp temp = arena_temp_begin(scratch);
    U32 count = 0;
    for (const Process *child = p->first_child; child; child = child->next_sibling) {
        count += 1;
    }
    struct Span {
        I64 start;
        I64 end;
    };
    Span *spans = arena_push_array<Span>(scratch, count);
    U32 at = 0;
    for (const Process *child = p->first_child; child; child = child->next_sibling) {
        // Only the part of a child's life within its parent's counts: a
        // child that outlives its parent does not take the parent's time.
        I64 s = std::max(start, process_start_time(child));
        I64 e = std::min(end, build_summary_end(c, child));
        spans[at++] = Span{s, std::max(s, e)};
    }
    std::sort(spans, spans + count, [](const Span &x, const Span &y) { return x.start < y.start; });
    I64 covered = 0;
    I64 reach = start;
    for (U32 i = 0; i < count; i += 1) {
        I64 from = std::max(reach, spans[i].start);
        if (spans[i].end > from) {
            // Saturating: a recording may hold any 64-bit times.
            covered = i64_add_saturated(covered, i64_sub_saturated(spans[i].end, from));
            reach = spans[i].end;
        }
    }
    arena_temp_end(temp);
    return i64_sub_saturated(wall, covered);
}

void build_diff_compute(Arena *arena, Capture *old_c, const BuildSummary *old_s, Capture *new_c,
                        const BuildSummary *new_s, BuildDiff *out)
{
    *out = BuildDiff{};
    out->old_summary = old_s;
    out->new_summary = new_s;
    ArenaTemp scratch = scratch_begin(&arena, 1);
    DiffSide old_side = diff_side(scratch.arena, old_c, old_s);
    DiffSide new_side = diff_side(scratch.arena, new_c, new_s);
    diff_match_sides(scratch.arena, old_side, new_side);

    out->only_old = diff_unmatched(arena, old_side, &out->only_old_count);
    out->only_new = diff_unmatched(arena, new_side, &out->only_new_count);

    // Every matched process by its own time, so a parent (rustc, which runs
    // the linker) counts without the time of its children, which count on
    // their own.
    DiffPair *pairs = arena_push_array<DiffPair>(scratch.arena, (I64)old_side.count + 1);
    U32 pair_count = 0;
    for (U32 i = 0; i < old_side.count; i += 1) {
        const DiffEntry *o = &old_side.entries[i];
        if (!o->match) {
            continue;
        }
        out->matched += 1;
        const DiffEntry *n = &new_side.entries[o->match - 1];
        pairs[pair_count++] = DiffPair{o->process, n->process, build_diff_own_time(scratch.arena, old_c, o->process),
                                       build_diff_own_time(scratch.arena, new_c, n->process)};
    }
    I64 longer_wall = std::max(i64_sub_saturated(old_s->end, old_s->start), i64_sub_saturated(new_s->end, new_s->start));
    I64 floor = (I64)((double)longer_wall * BUILD_DIFF_RELATIVE_FLOOR);
    auto delta = [](const DiffPair &p) { return i64_sub_saturated(p.new_duration, p.old_duration); };
    auto counts = [floor](const DiffPair &p) {
        return p.old_duration > 0 && p.new_duration > 0 && std::max(p.old_duration, p.new_duration) >= floor;
    };
    out->slower_count = diff_top(
        arena, pairs, pair_count, [&](const DiffPair &p) { return delta(p) > 0; },
        [&](const DiffPair &a, const DiffPair &b) { return delta(a) > delta(b); }, &out->slower);
    out->faster_count = diff_top(
        arena, pairs, pair_count, [&](const DiffPair &p) { return delta(p) < 0; },
        [&](const DiffPair &a, const DiffPair &b) { return delta(a) < delta(b); }, &out->faster);
    out->slower_relative_count = diff_top(
        arena, pairs, pair_count, [&](const DiffPair &p) { return counts(p) && delta(p) > 0; },
        [&](const DiffPair &a, const DiffPair &b) { return diff_ratio(a) > diff_ratio(b); }, &out->slower_relative);
    out->faster_relative_count = diff_top(
        arena, pairs, pair_count, [&](const DiffPair &p) { return counts(p) && delta(p) < 0; },
        [&](const DiffPair &a, const DiffPair &b) { return diff_ratio(a) < diff_ratio(b); }, &out->faster_relative);
    scratch_end(scratch);

    build_diff_steps(arena, old_c, old_s, new_c, new_s, out);
}
