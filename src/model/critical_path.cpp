#include "model/critical_path.h"

#include "model/build_summary.h"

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
    U32 next; // index + 1 of the next writer of the same file, 0 at the end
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

CriticalPath critical_path_compute(Arena *arena, Capture *c, Process *top, Process *const *all, U64 n)
{
    // The writers of each file, and the last process to end among those that
    // do work themselves and touched files.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    I64 file_count = string_set_count(&c->strings);
    U32 *first_writer = arena_push_zeroed<U32>(scratch.arena, file_count + 1);
    U64 write_count = 0;
    Process *last = nullptr;
    I64 last_end = 0;
    for (U64 i = 0; i < n; i += 1) {
        Process *p = all[i];
        for (FileRef *ref = p->writes; ref; ref = ref->next) {
            write_count += 1;
        }
        if (!p->first_child && (p->reads || p->writes)) {
            I64 end = build_summary_end(c, p);
            if (critical_later(p, end, last, last_end)) {
                last = p;
                last_end = end;
            }
        }
    }
    if (!last) {
        scratch_end(scratch);
        return critical_path_last_child(arena, c, top);
    }
    FileWriter *writers = arena_push_array<FileWriter>(scratch.arena, (I64)write_count + 1);
    U32 writer_count = 0;
    for (U64 i = 0; i < n; i += 1) {
        Process *p = all[i];
        for (FileRef *ref = p->writes; ref; ref = ref->next) {
            if ((I64)ref->file >= file_count) {
                continue;
            }
            writers[writer_count] = FileWriter{p, build_summary_end(c, p), first_writer[ref->file]};
            first_writer[ref->file] = ++writer_count;
        }
    }

    // Walked back from the end; a step is never visited twice, which only
    // processes without time at one instant could otherwise do.
    HashMap visited;
    hm_init(&visited, hm_hash_u64, nullptr, 8, 0);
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
        hm_insert(&visited, &step);
        I64 start = process_start_time(step);
        Process *waited = nullptr;
        I64 waited_end = 0;
        for (FileRef *ref = step->reads; ref; ref = ref->next) {
            if ((I64)ref->file >= file_count) {
                continue;
            }
            for (U32 w = first_writer[ref->file]; w; w = writers[w - 1].next) {
                const FileWriter *writer = &writers[w - 1];
                if (writer->process == step || writer->end > start || hm_contains(&visited, &writer->process)) {
                    continue;
                }
                if (critical_later(writer->process, writer->end, waited, waited_end)) {
                    waited = writer->process;
                    waited_end = writer->end;
                }
            }
        }
        step = waited;
    }
    hm_release(&visited);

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
