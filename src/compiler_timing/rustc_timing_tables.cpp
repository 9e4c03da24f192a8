// The tables of the timing analysis: events mapped to sections, query keys,
// the section sweep and the top query rows.
#include <algorithm>

#include "compiler_timing/rustc_timing_internal.h"

// ---- Sections ---------------------------------------------------------------------------

static const S8 section_names[RUSTC_SECTION_COUNT] = {
    s8("Parsing"),
    s8("Macro expansion"),
    s8("Name resolution"),
    s8("Type checking"),
    s8("Borrow checking"),
    s8("MIR safety/effect checks"),
    s8("Lints and other validation"),
    s8("Monomorphization"),
    s8("LLVM passes"),
    s8("LLVM IR generation"),
    s8("LLVM optimization"),
    s8("Machine code generation"),
    s8("Crate metadata generation"),
    s8("Linking"),
    s8("Profiling overhead"),
    s8("Other work"),
};

// One row of a label table. The section is an index into section_names, so reordering the names
// means renumbering both tables.
struct SectionLabel {
    S8 label;
    I32 section;
};

// Labels of GenericActivity events. Several may share a section, as codegen_crate and
// LLVM_module_codegen share 11.
static const SectionLabel activity_sections[] = {
    {s8("AST_validation"), 6},
    {s8("codegen_crate"), 11},
    {s8("codegen_module"), 9},
    {s8("generate_crate_metadata"), 12},
    {s8("link"), 13},
    {s8("LLVM_module_codegen"), 11},
    {s8("LLVM_module_optimize"), 10},
    {s8("LLVM_passes"), 8},
    {s8("macro_expand_crate"), 1},
    {s8("MIR_borrow_checking"), 4},
    {s8("MIR_effect_checking"), 5},
    {s8("misc_checking_1"), 6},
    {s8("misc_checking_3"), 6},
    {s8("parse_crate"), 0},
    {s8("pre_AST_expansion_lint_checks"), 6},
    {s8("resolve_crate"), 2},
    {s8("self_profile_alloc_query_strings"), 14},
    {s8("write_crate_metadata"), 12},
};

// Query events have their own table, since a label counts only together with its kind: "analysis"
// is section 3 here but 15 as a GenericActivity.
static const SectionLabel query_sections[] = {
    {s8("analysis"), 3},
    {s8("collect_and_partition_mono_items"), 7},
    {s8("early_lint_checks"), 6},
    {s8("mir_borrowck"), 4},
    {s8("module_lints"), 6},
    {s8("privacy_checking_modules"), 6},
};

S8 rustc_section_name(I32 index)
{
    Assert(index >= 0 && index < RUSTC_SECTION_COUNT);
    return section_names[index];
}

// Linear search for an equal label; one found in no row gives section 15, so an unfamiliar label
// still has a section.
static I32 section_from_table(const SectionLabel *table, I64 count, S8 label)
{
    for (I64 i = 0; i < count; i += 1) {
        if (s8_equal(table[i].label, label)) {
            return table[i].section;
        }
    }
    return RUSTC_SECTION_OTHER;
}

// For a caller that already knows the kind. It must choose the same table as section_for_event, or
// the two would sort one event differently.
I32 timing_section_for_label(bool query, S8 label)
{
    return query ? section_from_table(query_sections, ArrayCount(query_sections), label)
                 : section_from_table(activity_sections, ArrayCount(activity_sections), label);
}

// An event of any other kind goes to section 15 whatever its label says.
I32 section_for_event(const ProfileEvent *event)
{
    if (s8_equal(event->kind, s8("GenericActivity"))) {
        return section_from_table(activity_sections, ArrayCount(activity_sections), event->label);
    }
    if (s8_equal(event->kind, s8("Query"))) {
        return section_from_table(query_sections, ArrayCount(query_sections), event->label);
    }
    return RUSTC_SECTION_OTHER;
}

// ---- Query keys ---------------------------------------------------------------------------

void query_keys_init(QueryKeys *keys, Arena *arena)
{
    keys->arena = arena;
    string_set_init(&keys->set);
    hm_init(&keys->whole_args, hm_hash_s8, hm_equals_s8, sizeof(S8), sizeof(I32));
}

// The arena is not released here: it was handed in at init, and its owner frees the texts.
void query_keys_release(QueryKeys *keys)
{
    string_set_release(&keys->set);
    hm_release(&keys->whole_args);
}

// The empty text, the unit value and the unknown marker do not tell one invocation from another,
// so none of them may decide a key.
static bool query_arg_usable(S8 arg)
{
    return arg.count > 0 && !s8_equal(arg, s8("()")) && !s8_equal(arg, s8("<unknown>"));
}

// The path of the first "DefId(<crate>:<index> ~ <path>)" in `arg`.
static bool query_defid_path(S8 arg, S8 *path)
{
    I64 at = s8_find(arg, 0, s8("DefId("));
    if (at >= arg.count) {
        return false;
    }
    // The path ends at the first closing parenthesis. In "DefId(0:5 ~ foo[1a2b]::bar)" the tilde
    // match is at 9 and the close at 26, so the path is the 14 bytes from 12. An empty path, or a
    // tilde beyond the close, is refused.
    I64 close = s8_find(arg, at, s8(")"));
    I64 tilde = s8_find(arg, at, s8(" ~ "));
    if (close >= arg.count || tilde >= arg.count || tilde + 3 >= close) {
        return false;
    }
    *path = S8{arg.ptr + tilde + 3, close - (tilde + 3)};
    return true;
}

static bool query_is_hex_digit(U8 b)
{
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
}

// The path without the "[xxxx]" crate disambiguator of its first segment.
static S8 query_strip_disambiguator(Arena *scratch, S8 path)
{
    // All six bytes of the bracket must lie in the first segment. In "foo[1a2b]::bar" that segment
    // ends at 9 and the bracket matches at 3, so "foo" and "::bar" are joined to "foo::bar".
    // Brackets of later segments, or with capital hex digits, stay.
    I64 segment_end = s8_find(path, 0, s8("::"));
    for (I64 i = 0; i + 6 <= segment_end; i += 1) {
        const U8 *p = path.ptr + i;
        if (p[0] == '[' && p[5] == ']' && query_is_hex_digit(p[1]) && query_is_hex_digit(p[2]) &&
            query_is_hex_digit(p[3]) && query_is_hex_digit(p[4])) {
            S8 parts[2] = {S8{path.ptr, i}, S8{p + 6, path.count - i - 6}};
            return s8_concat(scratch, 2, parts);
        }
    }
    return path;
}

// The first usable argument with a DefId gives the key; failing that, the whole argument text
// does. The arguments "()" and "DefId(0:5 ~ foo[1a2b]::bar)" give foo::bar. The query's name plays
// no part when there are arguments, so different queries on one path share a key.
I32 query_key_text(Arena *scratch, QueryKeys *keys, const ProfileEvent *event)
{
    I64 n = event->arg_count;
    if (n < 1) {
        // Profiled without query keys, rustc names a query only: its name
        // stands for all its invocations.
        return event->label.count > 0 ? string_set_intern(&keys->set, keys->arena, event->label) : -1;
    }
    const S8 *args = event->args;
    // The arguments must lie in one buffer in ascending order: the text runs from the first one's
    // start to the last one's end, including the separators between them.
    S8 whole = S8{args[0].ptr, (I64)(args[n - 1].ptr - args[0].ptr) + args[n - 1].count};
    // Texts of a single argument are not cached, here or below. A hit can also be -1, for a text
    // already found unusable.
    if (n >= 2) {
        if (I32 *hit = (I32 *)hm_get(&keys->whole_args, &whole)) {
            return *hit;
        }
    }
    bool usable = false;
    S8 path = {};
    bool have_path = false;
    // A usable argument without a DefId does not end the search; it only permits the whole text as
    // a fallback.
    for (I64 i = 0; i < n && !have_path; i += 1) {
        if (query_arg_usable(args[i])) {
            usable = true;
            have_path = query_defid_path(args[i], &path);
        }
    }
    I32 id = -1;
    if (usable) {
        ArenaTemp temp = arena_temp_begin(scratch);
        S8 text = have_path ? query_strip_disambiguator(scratch, path) : whole;
        id = string_set_intern(&keys->set, keys->arena, text);
        // The interned copy is in keys->arena; the scratch text can go,
        // unless both are one arena and the copy lies behind it.
        if (scratch != keys->arena) {
            arena_temp_end(temp);
        }
    }
    if (n >= 2) {
        // The map's key points at this copy, so the entry does not depend on the event's own text
        // staying in memory.
        S8 copy = S8{(const U8 *)arena_push_copy(keys->arena, whole.ptr, whole.count, 1), whole.count};
        hm_put(&keys->whole_args, copy, id);
    }
    return id;
}

// ---- Recording ---------------------------------------------------------------------------------

bool timing_record_section(TimingWork *w, U64 start, U64 end, U32 thread, I32 section)
{
    // The limit keeps every interval index within I32, which the sweep needs for its links and
    // their -1 mark.
    if ((U64)sa_count(&w->intervals) >= TIMING_LIST_LIMIT) {
        return false;
    }
    SectionInterval interval = {start, end, thread, (U8)section};
    sa_push_value(&w->intervals, w->arena, interval);
    return true;
}

// The fast pass stores only the event index and reads the times back later; the general pass
// stores the times themselves. Both add to the key's totals at once, so the ranking can start
// without visiting the records.
bool timing_record_query(TimingWork *w, I32 key, U64 start, U64 end, U32 thread, U32 event_index)
{
    Assert(key >= 0);
    if ((U64)sa_count(&w->records) >= TIMING_LIST_LIMIT) {
        return false;
    }
    if (w->general) {
        QuerySpanRecord r = {start, end, thread, key};
        sa_push_value(&w->records, w->arena, r);
    } else {
        QueryEventRecord r = {event_index, key};
        sa_push_value(&w->records, w->arena, r);
    }
    // Zeroed entries are added until the key has one: key 4 on a list of 2 adds three.
    while (sa_count(&w->key_stats) <= key) {
        sa_push_value(&w->key_stats, w->arena, KeyStats{});
    }
    KeyStats *stats = sa_at<KeyStats>(&w->key_stats, (U64)key);
    stats->count += 1;
    // The end must not lie before the start, as the unsigned difference would wrap.
    stats->bound += end - start;
    stats->nonempty += end > start;
    return true;
}

// ---- Section sweep ---------------------------------------------------------------------------

struct Boundary {
    U64 time;
    U64 other; // the interval's other end
    U32 thread;
    // Position in the interval list; it joins the two boundaries of one interval.
    U32 index;
    U8 is_end;
    U8 section;
};

// The order within a thread decides which interval is innermost. Of [0,10) and [0,4) the longer
// opens first, so the shorter lies on top; of [0,10) and [6,10) the one from 6 closes first. With
// ends before starts, [0,5) and [5,9) are never open together. The index settles identical
// intervals, so the order does not depend on the sort.
static bool boundary_before(const Boundary &a, const Boundary &b)
{
    if (a.thread != b.thread) {
        return a.thread < b.thread;
    }
    if (a.time != b.time) {
        return a.time < b.time;
    }
    if (a.is_end != b.is_end) {
        return a.is_end > b.is_end; // ends first
    }
    if (a.other != b.other) {
        return a.other > b.other; // longer opens first, later-started closes first
    }
    return a.index < b.index;
}

// Time per section and the running total, each open interval's time going
// to the innermost open interval of sections 0 to 14 (or to 15 when only
// section-15 intervals are open).
static void timing_sweep(TimingWork *w, U128 *time, U8 *present, U128 *total)
{
    ArenaTemp temp = arena_temp_begin(w->arena);
    I64 n = sa_count(&w->intervals);
    Boundary *bounds = arena_push_array<Boundary>(w->arena, 2 * n);
    I64 count = 0;
    for (I64 i = 0; i < n; i += 1) {
        SectionInterval *s = sa_at<SectionInterval>(&w->intervals, (U64)i);
        // An empty interval must stay out: its end would sort before its start, and closing it
        // would read links not yet written.
        if (s->end <= s->start) {
            continue;
        }
        bounds[count++] = Boundary{s->start, s->end, s->thread, (U32)i, 0, s->section};
        bounds[count++] = Boundary{s->end, s->start, s->thread, (U32)i, 1, s->section};
    }
    std::sort(bounds, bounds + count, boundary_before);
    // These link the open intervals of sections 0 to 14 by list index, with top the latest opened.
    // A plain stack would not do, since an interval may end while one opened after it is still
    // open.
    I32 *prev = arena_push_array<I32>(w->arena, n > 0 ? n : 1);
    I32 *next = arena_push_array<I32>(w->arena, n > 0 ? n : 1);
    I32 top = -1;
    U64 open_other = 0;
    for (I64 k = 0; k < count; k += 1) {
        const Boundary &b = bounds[k];
        // The stretch since the previous boundary goes to whatever was open during it, before this
        // boundary takes effect. Section 3 on [0,10) with section 0 on [4,6) gives 4 + 4 to
        // section 3 and 2 to section 0. Stretches with nothing open still count in the total,
        // which is thus the thread's whole extent.
        if (k > 0 && bounds[k - 1].thread == b.thread) {
            U64 d = b.time - bounds[k - 1].time;
            *total += d;
            if (top >= 0) {
                SectionInterval *s = sa_at<SectionInterval>(&w->intervals, (U64)top);
                time[s->section] += d;
            } else if (open_other > 0) {
                time[RUSTC_SECTION_OTHER] += d;
            }
        } else {
            // A new thread starts with nothing open, and the jump in time from the previous
            // thread's last boundary is not counted.
            top = -1;
            open_other = 0;
        }
        I32 index = (I32)b.index;
        if (b.section == RUSTC_SECTION_OTHER) {
            // Adding (U64)-1 wraps around and so takes one away.
            open_other += b.is_end ? (U64)-1 : 1;
            present[RUSTC_SECTION_OTHER] = 1;
        } else if (!b.is_end) {
            // Set on opening, so a section whose time went entirely to inner intervals is still
            // present, with zero seconds.
            present[b.section] = 1;
            prev[index] = top;
            next[index] = -1;
            if (top >= 0) {
                next[top] = index;
            }
            top = index;
        } else {
            // Unlinks the interval wherever it stands in the list; top moves only when the
            // interval was the latest opened.
            if (next[index] >= 0) {
                prev[next[index]] = prev[index];
            } else {
                top = prev[index];
            }
            if (prev[index] >= 0) {
                next[prev[index]] = next[index];
            }
        }
    }
    arena_temp_end(temp);
}

// Bytewise on the common length, then the shorter first.
static I32 timing_name_compare(S8 a, S8 b)
{
    I64 common = a.count < b.count ? a.count : b.count;
    I32 c = common > 0 ? memcmp(a.ptr, b.ptr, (size_t)common) : 0;
    if (c != 0) {
        return c;
    }
    return a.count < b.count ? -1 : (a.count > b.count ? 1 : 0);
}

// Turns the sweep's nanoseconds into one row per section. Absent sections get a row too, with
// present at 0, so the row count is fixed.
static void timing_section_rows(Arena *result_arena, TimingWork *w, RustcTiming *out)
{
    U128 time[RUSTC_SECTION_COUNT] = {};
    U8 present[RUSTC_SECTION_COUNT] = {};
    U128 total = 0;
    timing_sweep(w, time, present, &total);
    if (!w->general) {
        // Section 15 is what the intervals covered beyond sections 0 to 14;
        // its own intervals never reached the sweep.
        total = w->span;
        U128 named = 0;
        for (I32 i = 0; i < RUSTC_SECTION_OTHER; i += 1) {
            named += time[i];
        }
        // With 10 covered and 7 named, 3 are left; the comparison keeps the unsigned difference
        // from wrapping.
        time[RUSTC_SECTION_OTHER] = w->covered > named ? w->covered - named : 0;
    }
    // Other work shows only when it took time, in both passes alike: a
    // section-15 interval wholly inside a named one adds nothing to it.
    present[RUSTC_SECTION_OTHER] = time[RUSTC_SECTION_OTHER] != 0;
    TimingSection *rows = arena_push_zeroed<TimingSection>(result_arena, RUSTC_SECTION_COUNT);
    for (I32 i = 0; i < RUSTC_SECTION_COUNT; i += 1) {
        rows[i].name = section_names[i];
        rows[i].seconds = (F64)time[i] / 1e9;
        // The total includes stretches in which nothing was open, so the percentages may add up to
        // less than 100.
        rows[i].percent = total != 0 ? (F64)time[i] * 100.0 / (F64)total : 0.0;
        rows[i].present = present[i];
    }
    // Other work is left out of the sort and stays last however much time it took. Equal times
    // fall back to the name.
    std::stable_sort(rows, rows + RUSTC_SECTION_OTHER, [](const TimingSection &a, const TimingSection &b) {
        if (a.seconds != b.seconds) {
            return a.seconds > b.seconds;
        }
        return timing_name_compare(a.name, b.name) < 0;
    });
    out->sections = rows;
    out->section_count = RUSTC_SECTION_COUNT;
}

// ---- Query rows -------------------------------------------------------------------------------

struct KeySpan {
    U64 start;
    U64 end;
    U32 thread;
};

struct QueryRow {
    U128 time;
    S8 name; // the key text
    U64 count;
};

// a ranks above b: more time, then the smaller name.
static bool query_row_better(const QueryRow &a, const QueryRow &b)
{
    if (a.time != b.time) {
        return a.time > b.time;
    }
    return timing_name_compare(a.name, b.name) < 0;
}

// The two record types hold the key at different offsets, so the list must be read as the type its
// pass stored.
static I32 timing_record_key(const TimingWork *w, U64 i)
{
    return w->general ? sa_at<QuerySpanRecord>(&w->records, i)->key
                      : sa_at<QueryEventRecord>(&w->records, i)->key;
}

static KeySpan timing_record_span(const TimingWork *w, U64 i)
{
    if (w->general) {
        const QuerySpanRecord *r = sa_at<QuerySpanRecord>(&w->records, i);
        return KeySpan{r->start, r->end, r->thread};
    }
    // The fast pass kept no times, so the events stream must stay in memory until the tables are
    // built.
    MMRawEvent e = mm_raw_event_at(w->events, sa_at<QueryEventRecord>(&w->records, i)->event_index);
    return KeySpan{mm_payload1(&e), mm_payload2(&e), e.thread};
}

// The length of the union of the spans on each thread, summed.
static U128 timing_union_length(KeySpan *spans, I64 count)
{
    // Sorts the caller's array in place. Ordering by start is enough, because the merge below
    // keeps the largest end seen: [0,5), [3,8) and [10,12) on one thread give 8 + 2 = 10. Spans on
    // different threads are not merged, so work done at the same time on two threads counts twice.
    std::sort(spans, spans + count, [](const KeySpan &a, const KeySpan &b) {
        return a.thread != b.thread ? a.thread < b.thread : a.start < b.start;
    });
    U128 total = 0;
    I64 i = 0;
    while (i < count) {
        U32 thread = spans[i].thread;
        U64 start = spans[i].start;
        U64 end = spans[i].end;
        for (i += 1; i < count && spans[i].thread == thread && spans[i].start <= end; i += 1) {
            end = spans[i].end > end ? spans[i].end : end;
        }
        total += end - start;
    }
    return total;
}

// The bounded heap of the best rows: heap[0] is the worst one held.
struct QueryHeap {
    QueryRow rows[RUSTC_QUERY_ROWS];
    I32 count;
};

// The standard heap puts the greatest element in front. With "better" standing in for "less", that
// is the worst row, the one to give way. A full heap moves it to the end, overwrites it with the
// new row and restores the order.
static void query_heap_offer(QueryHeap *h, const QueryRow &row)
{
    auto worse_first = [](const QueryRow &a, const QueryRow &b) { return query_row_better(a, b); };
    if (h->count < RUSTC_QUERY_ROWS) {
        h->rows[h->count++] = row;
        std::push_heap(h->rows, h->rows + h->count, worse_first);
    } else if (query_row_better(row, h->rows[0])) {
        std::pop_heap(h->rows, h->rows + h->count, worse_first);
        h->rows[h->count - 1] = row;
        std::push_heap(h->rows, h->rows + h->count, worse_first);
    }
}

// Finds the rows with the most time without computing the exact time of every key. Recursive or
// overlapping invocations make a key's summed lengths exceed its real time, but never fall below
// it, so keys are tried from the largest sum down until no remaining one can enter the heap.
static void timing_query_rows(Arena *result_arena, TimingWork *w, RustcTiming *out)
{
    ArenaTemp temp = arena_temp_begin(w->arena);
    I64 key_count = sa_count(&w->key_stats);
    I64 record_count = sa_count(&w->records);
    I32 *order = arena_push_array<I32>(w->arena, key_count > 0 ? key_count : 1);
    U128 *bound = arena_push_array<U128>(w->arena, key_count > 0 ? key_count : 1);
    I32 *slot_of_key = arena_push_array<I32>(w->arena, key_count > 0 ? key_count : 1);
    for (I64 k = 0; k < key_count; k += 1) {
        order[k] = (I32)k;
        bound[k] = sa_at<KeyStats>(&w->key_stats, (U64)k)->bound;
        slot_of_key[k] = -1;
    }
    // Equal bounds go by key id, which makes the order the same on every run over the same
    // records.
    std::sort(order, order + key_count, [bound](I32 a, I32 b) {
        return bound[a] != bound[b] ? bound[a] > bound[b] : a < b;
    });

    // Keys are taken in batches by their bound; only keys with two or more
    // non-empty invocations need their spans gathered for the exact union.
    QueryHeap heap = {};
    I64 at = 0;
    I64 batch = 64;
    bool done = false;
    while (at < key_count && !done) {
        I64 batch_end = at + batch < key_count ? at + batch : key_count;
        // Batches grow as 64, 128, 256 and so on: each may need a walk over all records, so
        // doubling keeps the number of walks small.
        batch *= 2;
        ArenaTemp batch_temp = arena_temp_begin(w->arena);
        I64 slots = 0;
        for (I64 k = at; k < batch_end; k += 1) {
            // With fewer than two non-empty invocations nothing can overlap, so the sum is already
            // exact and the key keeps slot -1.
            if (sa_at<KeyStats>(&w->key_stats, (U64)order[k])->nonempty >= 2) {
                slot_of_key[order[k]] = (I32)slots++;
            }
        }
        I64 *offsets = arena_push_zeroed<I64>(w->arena, slots + 1);
        KeySpan *spans = nullptr;
        if (slots > 0) {
            // Each record's slot, found once; the spans are read only for
            // the records of keys in this batch.
            I32 *slot_of_record = arena_push_array<I32>(w->arena, record_count);
            for (I64 i = 0; i < record_count; i += 1) {
                I32 slot = slot_of_key[timing_record_key(w, (U64)i)];
                slot_of_record[i] = slot;
                if (slot >= 0) {
                    // Counts go one place further on, so that the running sum below turns them
                    // into start positions. Slots with 2 and 3 records give offsets 0, 2, 5: the
                    // first owns spans 0 to 1, the second 2 to 4.
                    offsets[slot + 1] += 1;
                }
            }
            for (I64 s = 0; s < slots; s += 1) {
                offsets[s + 1] += offsets[s];
            }
            spans = arena_push_array<KeySpan>(w->arena, offsets[slots] > 0 ? offsets[slots] : 1);
            I64 *fill = arena_push_array<I64>(w->arena, slots);
            // The copy serves as write cursors that advance as spans are placed; offsets itself
            // must stay unchanged for the unions below.
            memcpy(fill, offsets, sizeof(I64) * (size_t)slots);
            for (I64 i = 0; i < record_count; i += 1) {
                if (slot_of_record[i] >= 0) {
                    spans[fill[slot_of_record[i]]++] = timing_record_span(w, (U64)i);
                }
            }
        }
        for (I64 k = at; k < batch_end; k += 1) {
            I32 key = order[k];
            // Every later key has a bound no larger than this one, so none can beat the worst row
            // held. The comparison is strict because a key with equal time may still win by its
            // name.
            if (heap.count == RUSTC_QUERY_ROWS && heap.rows[0].time > bound[key]) {
                done = true;
                break;
            }
            QueryRow row;
            row.time = bound[key];
            I32 slot = slot_of_key[key];
            if (slot >= 0) {
                row.time = timing_union_length(spans + offsets[slot], offsets[slot + 1] - offsets[slot]);
            }
            // The name still refers to the key set's text; only rows that survive are copied to
            // the result.
            row.name = string_set_get(&w->keys.set, key);
            row.count = sa_at<KeyStats>(&w->key_stats, (U64)key)->count;
            query_heap_offer(&heap, row);
        }
        for (I64 k = at; k < batch_end; k += 1) {
            // Slot numbers start from 0 again in the next batch; a leftover slot would mix this
            // key's records into another key's spans.
            slot_of_key[order[k]] = -1;
        }
        arena_temp_end(batch_temp);
        at = batch_end;
    }

    // The heap only guarantees its worst row in front, so the rows are put in final order here,
    // best first.
    std::sort(heap.rows, heap.rows + heap.count, query_row_better);
    TimingQuery *rows = arena_push_zeroed<TimingQuery>(result_arena, heap.count > 0 ? heap.count : 1);
    for (I32 i = 0; i < heap.count; i += 1) {
        S8 key = heap.rows[i].name;
        I64 separators = 0;
        for (I64 b = 0; b < key.count; b += 1) {
            separators += key.ptr[b] == MM_ARG_SEPARATOR;
        }
        // Each separator byte grows to a comma and a space, and a zero byte ends the text. Two
        // one-letter arguments with a separator take 3 + 1 + 1 = 5 bytes, while the stored length
        // is 4, without the zero.
        U8 *name = arena_push_array<U8>(result_arena, key.count + separators + 1);
        I64 n = 0;
        for (I64 b = 0; b < key.count; b += 1) {
            if (key.ptr[b] == MM_ARG_SEPARATOR) {
                name[n++] = ',';
                name[n++] = ' ';
            } else {
                name[n++] = key.ptr[b];
            }
        }
        name[n] = 0;
        rows[i].name = S8{name, n};
        rows[i].seconds = (F64)heap.rows[i].time / 1e9;
        rows[i].count = heap.rows[i].count;
    }
    out->queries = rows;
    out->query_count = heap.count;
    // Counts all interned keys, not just the rows kept, so a reader can tell how many were left
    // out.
    out->query_key_total = (U64)string_set_count(&w->keys.set);
    arena_temp_end(temp);
}

// The result arena must not be the working arena: timing_query_rows rewinds the latter at its end,
// which would take the finished rows with it.
void timing_build_tables(Arena *result_arena, TimingWork *w, RustcTiming *out)
{
    timing_section_rows(result_arena, w, out);
    timing_query_rows(result_arena, w, out);
}
