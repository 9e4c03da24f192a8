#include "model/critical_path.h"

#include "model/build_summary.h"

#include <algorithm>

// ---- Without file events: the child each process waited for last ------------------------

// The child that ended last before `p` ended (the earlier one on a tie), or
// null.
static Process *critical_waited_for(const Capture *c, Process *p)
{
    Process *next = nullptr;
    I64 next_end = 0;
    I64 parent_end = build_summary_end(c, p);
    for (Process *child = p->first_child; child; child = child->next_sibling) {
        I64 end = build_summary_end(c, child);
        if (end <= parent_end && (!next || end > next_end)) {
            next = child;
            next_end = end;
        }
    }
    return next;
}

static CriticalPath critical_path_last_child(Arena *arena, const Capture *c, Process *top)
{
    CriticalPath path = {};
    path.rule = CriticalRule_LastChild;
    U32 steps = 0;
    for (Process *p = top; p; p = critical_waited_for(c, p)) {
        steps += 1;
    }
    path.steps = arena_push_array<Process *>(arena, steps);
    for (Process *p = top; p; p = critical_waited_for(c, p)) {
        path.steps[path.count++] = p;
    }
    return path;
}

// ---- Through file dependencies -------------------------------------------------------------

// A process that wrote a file, in the list of the file's writers.
struct FileWriter {
    Process *process;
    I64 end;
    U32 file;
};

// Whether `a` is the better dependency to wait on than `b`: it ended later,
// or at the same time but started earlier.
static bool critical_later(Process *a, I64 a_end, Process *b, I64 b_end)
{
    if (!b) {
        return true;
    }
    return a_end != b_end ? a_end > b_end : process_start_time(a) < process_start_time(b);
}

// The writers of every file, each file's in the order a step prefers them
// (critical_later, then the newest write first), with the steps already on
// the path taken out. A step then finds its best writer of a file by a
// binary search instead of a walk over every writer: a library that each of
// thousands of archive steps reads and writes would make the walk quadratic.
struct WriterIndex {
    FileWriter *writers; // as written: each process's writes together
    U32 count;
    U32 *by_file;    // writer indexes, grouped by file in preferred order
    U32 *file_start; // of each file's group in `by_file`; file_count + 1 entries
    U32 *position;   // of each writer in `by_file`
    U32 *next_left;  // a union-find over `by_file`: the first position at or after that is still there
    HashMap writes_of; // Process* -> its first writer index (32 bits) and count (32 bits)
};

static void writer_index_build(Arena *arena, WriterIndex *x, const Capture *c, Process *const *all, U64 n,
                               I64 file_count)
{
    U64 write_count = 0;
    for (U64 i = 0; i < n; i += 1) {
        for (FileRef *ref = all[i]->writes; ref; ref = ref->next) {
            write_count += (I64)ref->file < file_count ? 1 : 0;
        }
    }
    x->writers = arena_push_array<FileWriter>(arena, (I64)write_count + 1);
    x->count = 0;
    hm_init(&x->writes_of, hm_hash_u64, nullptr, 8, 8);
    for (U64 i = 0; i < n; i += 1) {
        Process *p = all[i];
        U32 first = x->count;
        for (FileRef *ref = p->writes; ref; ref = ref->next) {
            if ((I64)ref->file < file_count) {
                x->writers[x->count++] = FileWriter{p, build_summary_end(c, p), ref->file};
            }
        }
        if (x->count > first) {
            U64 range = ((U64)first << 32) | (x->count - first);
            memcpy(hm_insert(&x->writes_of, &p).value, &range, sizeof(range));
        }
    }

    // Grouped by file with a counting sort, then each group ordered.
    x->file_start = arena_push_zeroed<U32>(arena, file_count + 2);
    for (U32 w = 0; w < x->count; w += 1) {
        x->file_start[x->writers[w].file + 1] += 1;
    }
    for (I64 f = 0; f < file_count; f += 1) {
        x->file_start[f + 1] += x->file_start[f];
    }
    x->by_file = arena_push_array<U32>(arena, (I64)x->count + 1);
    U32 *fill = arena_push_array<U32>(arena, file_count + 1);
    memcpy(fill, x->file_start, sizeof(U32) * (size_t)file_count);
    for (U32 w = 0; w < x->count; w += 1) {
        x->by_file[fill[x->writers[w].file]++] = w;
    }
    const FileWriter *writers = x->writers;
    for (I64 f = 0; f < file_count; f += 1) {
        U32 *first = x->by_file + x->file_start[f];
        U32 *last = x->by_file + x->file_start[f + 1];
        if (last - first > 1) {
            std::sort(first, last, [writers](U32 a, U32 b) {
                const FileWriter *wa = &writers[a];
                const FileWriter *wb = &writers[b];
                if (wa->end != wb->end || process_start_time(wa->process) != process_start_time(wb->process)) {
                    return critical_later(wa->process, wa->end, wb->process, wb->end);
                }
                return a > b;
            });
        }
    }
    x->position = arena_push_array<U32>(arena, (I64)x->count + 1);
    x->next_left = arena_push_array<U32>(arena, (I64)x->count + 1);
    for (U32 i = 0; i <= x->count; i += 1) {
        x->next_left[i] = i;
        if (i < x->count) {
            x->position[x->by_file[i]] = i;
        }
    }
}

static U32 writer_index_next_left(WriterIndex *x, U32 at)
{
    U32 root = at;
    while (x->next_left[root] != root) {
        root = x->next_left[root];
    }
    while (x->next_left[at] != root) {
        U32 next = x->next_left[at];
        x->next_left[at] = root;
        at = next;
    }
    return root;
}

// Takes every write of `p` out of the index.
static void writer_index_take_out(WriterIndex *x, Process *p)
{
    U64 *range = (U64 *)hm_get(&x->writes_of, &p);
    if (!range) {
        return;
    }
    U32 first = (U32)(*range >> 32);
    U32 count = (U32)*range;
    for (U32 w = first; w < first + count; w += 1) {
        U32 at = x->position[w];
        x->next_left[at] = at + 1;
    }
}

// The writer of `file` that `step`, starting at `start`, would wait for:
// the preferred one among those that had ended by then; null when none.
static const FileWriter *writer_index_best(WriterIndex *x, U32 file, I64 start)
{
    U32 *first = x->by_file + x->file_start[file];
    U32 *last = x->by_file + x->file_start[file + 1];
    const FileWriter *writers = x->writers;
    U32 *ended = std::partition_point(first, last, [writers, start](U32 w) { return writers[w].end > start; });
    U32 at = writer_index_next_left(x, (U32)(ended - x->by_file));
    return at < x->file_start[file + 1] ? &writers[x->by_file[at]] : nullptr;
}

CriticalPath critical_path_compute(Arena *arena, Capture *c, Process *top, Process *const *all, U64 n)
{
    // The last process to end among those that do work themselves and
    // touched files.
    Process *last = nullptr;
    I64 last_end = 0;
    for (U64 i = 0; i < n; i += 1) {
        Process *p = all[i];
        if (!p->first_child && (p->reads || p->writes)) {
            I64 end = build_summary_end(c, p);
            if (critical_later(p, end, last, last_end)) {
                last = p;
                last_end = end;
            }
        }
    }
    if (!last) {
        return critical_path_last_child(arena, c, top);
    }
    ArenaTemp scratch = scratch_begin(&arena, 1);
    I64 file_count = string_set_count(&c->strings);
    WriterIndex index = {};
    writer_index_build(scratch.arena, &index, c, all, n, file_count);

    // Walked back from the end; a step leaves the index when it is taken, so
    // it is never visited twice, which only processes without time at one
    // instant could otherwise do.
    U32 count = 0;
    U32 capacity = 16;
    Process **back = arena_push_array<Process *>(scratch.arena, capacity);
    for (Process *step = last; step;) {
        if (count == capacity) {
            Process **more = arena_push_array<Process *>(scratch.arena, (I64)capacity * 2);
            memcpy(more, back, sizeof(*back) * capacity);
            back = more;
            capacity *= 2;
        }
        back[count++] = step;
        writer_index_take_out(&index, step);
        I64 start = process_start_time(step);
        Process *waited = nullptr;
        I64 waited_end = 0;
        for (FileRef *ref = step->reads; ref; ref = ref->next) {
            if ((I64)ref->file >= file_count) {
                continue;
            }
            const FileWriter *writer = writer_index_best(&index, ref->file, start);
            if (writer && critical_later(writer->process, writer->end, waited, waited_end)) {
                waited = writer->process;
                waited_end = writer->end;
            }
        }
        step = waited;
    }
    hm_release(&index.writes_of);

    CriticalPath path = {};
    path.rule = CriticalRule_Files;
    path.steps = arena_push_array<Process *>(arena, count);
    for (U32 i = 0; i < count; i += 1) {
        path.steps[i] = back[count - 1 - i];
    }
    path.count = count;
    scratch_end(scratch);
    return path;
}

I64 critical_path_wait(const Capture *c, const CriticalPath *path, U32 i, I64 start)
{
    Process *p = path->steps[i];
    I64 from = start;
    if (path->rule == CriticalRule_LastChild) {
        from = i > 0 ? process_start_time(path->steps[i - 1]) : process_start_time(p);
    } else if (i > 0) {
        from = build_summary_end(c, path->steps[i - 1]);
    }
    I64 wait = i64_sub_saturated(process_start_time(p), from);
    return wait > 0 ? wait : 0;
}

const char *critical_rule_text(U8 rule)
{
    return rule == CriticalRule_Files ? "through file dependencies: each step waited for the one before it to write a file it read"
                                      : "the child each process waited for last (the recording has no file events)";
}

const char *critical_rule_name(U8 rule)
{
    return rule == CriticalRule_Files ? "file_dependencies" : "last_child";
}
