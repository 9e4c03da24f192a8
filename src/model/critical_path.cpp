#include "model/critical_path.h"

#include "model/build_summary.h"

#include <algorithm>

#define CRITICAL_NONE 0xffffffffu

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
    path.detail = arena_push_zeroed<CriticalStep>(arena, steps);
    for (Process *p = top; p; p = critical_waited_for(c, p)) {
        CriticalStep *step = &path.detail[path.count];
        step->ready = path.count > 0 ? process_start_time(path.steps[path.count - 1]) : process_start_time(p);
        step->until = build_summary_end(c, p);
        path.steps[path.count++] = p;
    }
    return path;
}

// ---- The build's file events ------------------------------------------------------------------

// What the walk needs of the build's file events, gathered in two passes
// over the log and kept only for files that a process of the build wrote:
// the others (system headers, libraries) lead nowhere.
struct CpProcess {
    Process *process;
    I64 start;
    I64 end;
    U32 first_read;
    U32 read_count;
    U32 same_pid; // the next process of the build with its id, started later, or CRITICAL_NONE
    U32 parent;   // in the build, or CRITICAL_NONE
};

struct CpWrite {
    I64 time;
    U32 process;
    // A pipe writer one of whose descendants also wrote into it (it handed
    // its standard output down): the descendant is the one that worked.
    U8 handed_down;
};

struct CpRead {
    U32 file; // dense index
    I64 time;
};

enum CpFileKind : U8 {
    CpFile_Plain = 0,
    CpFile_Pipe = 1,   // pipe:[inode], written at the writer's exec
    CpFile_Device = 2, // under /dev or /proc: not an output
};

struct CpFile {
    U32 first_write; // writes sorted by time
    U32 write_count;
    U8 kind; // CpFileKind
    // The two latest reads by different processes, to tell whether a
    // process other than a writer read the file after a write.
    I64 read_time[2];
    U32 reader[2];
};

struct CpFiles {
    CpProcess *procs;
    U32 proc_count;
    CpFile *files;
    U32 file_count;
    CpWrite *writes;
    CpRead *reads;
};

// Processes by id: of those with an event's id, the last one that had
// started by the event's time (else the first), as ingestion attributed it.
struct CpPids {
    HashMap first; // pid -> index of the earliest process with it
    U64 cached_pid;
    U32 cached_first;
};

static U32 cp_process_of(const CpFiles *x, CpPids *pids, U64 pid, I64 time)
{
    U32 at = 0;
    if (pids->cached_pid == pid && pids->cached_first != CRITICAL_NONE) {
        at = pids->cached_first;
    } else {
        U32 *first = (U32 *)hm_get_u64(&pids->first, pid);
        if (!first) {
            return CRITICAL_NONE;
        }
        at = *first;
        pids->cached_pid = pid;
        pids->cached_first = at;
    }
    for (U32 next = x->procs[at].same_pid; next != CRITICAL_NONE && x->procs[next].start <= time;
         next = x->procs[next].same_pid) {
        at = next;
    }
    return at;
}

static U8 cp_file_kind(S8 path)
{
    if (s8_starts_with(path, s8("pipe:["))) {
        return CpFile_Pipe;
    }
    if (s8_starts_with(path, s8("/dev/")) || s8_starts_with(path, s8("/proc/"))) {
        return CpFile_Device;
    }
    return CpFile_Plain;
}

static void cp_note_reader(CpFile *f, U32 process, I64 time)
{
    if (f->reader[0] == process) {
        f->read_time[0] = std::max(f->read_time[0], time);
    } else if (f->reader[0] == CRITICAL_NONE || time > f->read_time[0]) {
        f->reader[1] = f->reader[0];
        f->read_time[1] = f->read_time[0];
        f->reader[0] = process;
        f->read_time[0] = time;
    } else if (f->reader[1] == process) {
        f->read_time[1] = std::max(f->read_time[1], time);
    } else if (f->reader[1] == CRITICAL_NONE || time > f->read_time[1]) {
        f->reader[1] = process;
        f->read_time[1] = time;
    }
}

// Whether a process other than `writer` read the file at or after `time`.
static bool cp_read_later(const CpFile *f, U32 writer, I64 time)
{
    U32 other = f->reader[0] != writer ? 0 : 1;
    return f->reader[other] != CRITICAL_NONE && f->read_time[other] >= time;
}

// Marks the writers of a pipe that have a writer of it below them: they
// handed their standard output down to it.
static void cp_mark_handed_down(CpFiles *x, CpWrite *first, CpWrite *last)
{
    HashMap writers = {}; // Process* -> handed down (U8)
    hm_init(&writers, hm_hash_u64, nullptr, 8, 1);
    HashMap seen = {};
    hm_init(&seen, hm_hash_u64, nullptr, 8, 0);
    U8 no = 0;
    for (CpWrite *w = first; w < last; w += 1) {
        hm_put(&writers, (U64)(uintptr_t)x->procs[w->process].process, no);
    }
    for (CpWrite *w = first; w < last; w += 1) {
        for (Process *q = x->procs[w->process].process->parent; q; q = q->parent) {
            U64 key = (U64)(uintptr_t)q;
            if (hm_insert(&seen, &key).found) {
                break; // walked from here before
            }
            if (U8 *handed = (U8 *)hm_get_u64(&writers, key)) {
                *handed = 1;
            }
        }
    }
    for (CpWrite *w = first; w < last; w += 1) {
        w->handed_down = *(U8 *)hm_get_u64(&writers, (U64)(uintptr_t)x->procs[w->process].process);
    }
    hm_release(&seen);
    hm_release(&writers);
}

struct CpReadEvent {
    U32 process;
    U32 file; // dense
    I64 time;
};

static void cp_gather(Arena *arena, CpFiles *x, Capture *c, Process *const *all, U64 n)
{
    *x = CpFiles{};
    x->proc_count = (U32)n;
    x->procs = arena_push_array<CpProcess>(arena, (I64)n + 1);
    CpPids pids = {};
    pids.cached_first = CRITICAL_NONE;
    hm_init(&pids.first, hm_hash_u64, nullptr, 8, 4);
    // `all` is in tree order: a process's parent is the nearest one before
    // it on the stack of the current line of descent.
    U32 *line = arena_push_array<U32>(arena, (I64)n + 1);
    U32 depth = 0;
    for (U32 i = 0; i < n; i += 1) {
        Process *p = all[i];
        while (depth > 0 && x->procs[line[depth - 1]].process != p->parent) {
            depth -= 1;
        }
        U32 parent = depth > 0 ? line[depth - 1] : CRITICAL_NONE;
        line[depth++] = i;
        x->procs[i] = CpProcess{p, process_start_time(p), build_summary_end(c, p), 0, 0, CRITICAL_NONE, parent};
        HashMapInsert slot = hm_insert(&pids.first, &p->pid);
        if (!slot.found) {
            memcpy(slot.value, &i, sizeof(i));
            continue;
        }
        // An id used again: kept in start order behind the first.
        U32 at = 0;
        memcpy(&at, slot.value, sizeof(at));
        if (x->procs[i].start < x->procs[at].start) {
            x->procs[i].same_pid = at;
            memcpy(slot.value, &i, sizeof(i));
            continue;
        }
        while (x->procs[at].same_pid != CRITICAL_NONE && x->procs[x->procs[at].same_pid].start <= x->procs[i].start) {
            at = x->procs[at].same_pid;
        }
        x->procs[i].same_pid = x->procs[at].same_pid;
        x->procs[at].same_pid = i;
    }

    // First pass: which files the build wrote, and how often.
    I64 path_count = string_set_count(&c->strings);
    U32 *dense = arena_push_zeroed<U32>(arena, path_count + 1); // dense index + 1, 0: not written
    U64 write_total = 0;
    CaptureCursor cursor = capture_cursor_at(c, 0);
    CaptureEvent e;
    while (capture_cursor_next(c, &cursor, &e)) {
        if (e.type != CaptureEventType_File || e.file.write != 1 || (I64)e.file.path >= path_count) {
            continue;
        }
        if (cp_process_of(x, &pids, e.pid, e.time) == CRITICAL_NONE) {
            continue;
        }
        dense[e.file.path] += 1; // counts for now
        write_total += 1;
    }
    U32 file_count = 0;
    for (I64 f = 0; f < path_count; f += 1) {
        file_count += dense[f] ? 1 : 0;
    }
    x->file_count = file_count;
    x->files = arena_push_array<CpFile>(arena, (I64)file_count + 1);
    x->writes = arena_push_array<CpWrite>(arena, (I64)write_total + 1);
    U32 *fill = arena_push_array<U32>(arena, (I64)file_count + 1);
    U32 next = 0;
    U32 offset = 0;
    for (I64 f = 0; f < path_count; f += 1) {
        if (!dense[f]) {
            continue;
        }
        CpFile *file = &x->files[next];
        *file = CpFile{offset, dense[f], cp_file_kind(string_set_get(&c->strings, (I32)f)), {TIME_MIN, TIME_MIN},
                       {CRITICAL_NONE, CRITICAL_NONE}};
        fill[next] = offset;
        offset += dense[f];
        dense[f] = ++next;
    }

    // Second pass: the writes in place, the reads of written files listed.
    SegArray read_events = {};
    U32 *read_counts = arena_push_zeroed<U32>(arena, (I64)n + 1);
    cursor = capture_cursor_at(c, 0);
    while (capture_cursor_next(c, &cursor, &e)) {
        if (e.type != CaptureEventType_File || (I64)e.file.path >= path_count || !dense[e.file.path]) {
            continue;
        }
        U32 p = cp_process_of(x, &pids, e.pid, e.time);
        if (p == CRITICAL_NONE) {
            continue;
        }
        U32 f = dense[e.file.path] - 1;
        if (e.file.write == 1) {
            x->writes[fill[f]++] = CpWrite{e.time, p, 0};
        }
        if (e.file.read == 1) {
            cp_note_reader(&x->files[f], p, e.time);
            sa_push_value(&read_events, arena, CpReadEvent{p, f, e.time});
            read_counts[p] += 1;
        }
    }
    hm_release(&pids.first);

    // Each process's reads together, by file and then time.
    U64 read_total = (U64)sa_count(&read_events);
    x->reads = arena_push_array<CpRead>(arena, (I64)read_total + 1);
    U32 at = 0;
    for (U32 i = 0; i < n; i += 1) {
        x->procs[i].first_read = at;
        at += read_counts[i];
        read_counts[i] = x->procs[i].first_read;
    }
    for (U64 i = 0; i < read_total; i += 1) {
        const CpReadEvent *r = sa_at<CpReadEvent>(&read_events, i);
        x->reads[read_counts[r->process]++] = CpRead{r->file, r->time};
    }
    for (U32 i = 0; i < n; i += 1) {
        CpProcess *p = &x->procs[i];
        p->read_count = read_counts[i] - p->first_read;
        std::sort(x->reads + p->first_read, x->reads + p->first_read + p->read_count,
                  [](const CpRead &a, const CpRead &b) { return a.file != b.file ? a.file < b.file : a.time < b.time; });
    }

    // Each file's writes by time; the log is in time order but for a
    // tracer's stragglers.
    auto by_time = [](const CpWrite &a, const CpWrite &b) { return a.time < b.time; };
    for (U32 f = 0; f < file_count; f += 1) {
        CpFile *file = &x->files[f];
        CpWrite *first = x->writes + file->first_write;
        CpWrite *last = first + file->write_count;
        if (!std::is_sorted(first, last, by_time)) {
            std::stable_sort(first, last, by_time);
        }
        if (file->kind == CpFile_Pipe && file->write_count > 1) {
            cp_mark_handed_down(x, first, last);
        }
    }
}

// ---- Through file dependencies -------------------------------------------------------------

// The write that ends the path: the build's last real output (see the
// header), as the step it ends and the time of that step's end.
static bool cp_last_output(const CpFiles *x, U32 *process, I64 *until)
{
    U32 best = CRITICAL_NONE;
    I64 best_end = 0;
    I64 best_write = 0;
    for (U32 f = 0; f < x->file_count; f += 1) {
        const CpFile *file = &x->files[f];
        if (file->kind != CpFile_Plain) {
            continue;
        }
        for (U32 i = file->first_write; i < file->first_write + file->write_count; i += 1) {
            const CpWrite *w = &x->writes[i];
            const CpProcess *p = &x->procs[w->process];
            if (p->process->first_child || cp_read_later(file, w->process, w->time)) {
                continue;
            }
            if (best == CRITICAL_NONE || p->end > best_end || (p->end == best_end && w->time > best_write)) {
                best = w->process;
                best_end = p->end;
                best_write = w->time;
            }
        }
    }
    *process = best;
    *until = best_end;
    return best != CRITICAL_NONE;
}

// Whether dependency `a`, ready at `a_ready`, is the one to follow rather
// than `b`: it was ready later, or at the same time but started earlier.
static bool cp_later(const CpFiles *x, U32 a, I64 a_ready, U32 b, I64 b_ready)
{
    if (b == CRITICAL_NONE) {
        return true;
    }
    if (a_ready != b_ready) {
        return a_ready > b_ready;
    }
    if (x->procs[a].start != x->procs[b].start) {
        return x->procs[a].start < x->procs[b].start;
    }
    return a < b;
}

// The dependency of step (`p`, `until`) that was ready last before `until`,
// and when it was ready; false when it has none.
static bool cp_dependency(const CpFiles *x, U32 p, I64 until, U32 *out, I64 *out_ready)
{
    const CpProcess *step = &x->procs[p];
    U32 best = CRITICAL_NONE;
    I64 best_ready = 0;
    auto consider = [&](U32 w, I64 ready) {
        if (ready < until && cp_later(x, w, ready, best, best_ready)) {
            best = w;
            best_ready = ready;
        }
    };
    // The reads of `reader` up to `limit`: the step's own, then those its
    // ancestors below the build driver made before they started it
    // (libtool's shell reads the library's .la file before it runs the
    // link). A build driver's own reads are its bookkeeping (ninja reads each
    // finished compile's depfile before it starts the next job in that
    // slot): what it waited for is a job slot, not the file.
    auto scan = [&](U32 reader, I64 limit) {
    const CpProcess *from = &x->procs[reader];
    U32 previous_file = CRITICAL_NONE;
    U32 previous_write = CRITICAL_NONE;
    for (U32 i = from->first_read; i < from->first_read + from->read_count; i += 1) {
        const CpRead *r = &x->reads[i];
        if (r->time > limit) {
            continue;
        }
        const CpFile *file = &x->files[r->file];
        const CpWrite *first = x->writes + file->first_write;
        const CpWrite *last = first + file->write_count;
        if (file->kind == CpFile_Pipe && reader != p) {
            continue; // an ancestor's pipe is no input of the step
        }
        if (file->kind == CpFile_Pipe) {
            // The pipe's events carry its ends' exec times, which tell
            // nothing: the reader waited for every writer to finish. A
            // reader that saw the end of its input may be seen to exit a
            // moment before the writer that closed it (a tracer that stops
            // each exit in turn reports them in the order it took them):
            // such a writer counts as done just before the reader. One that
            // went on long after had a reader that stopped reading early.
            if (r->file != previous_file) {
                for (const CpWrite *w = first; w < last; w += 1) {
                    if (w->process != p && !w->handed_down) {
                        I64 end = x->procs[w->process].end;
                        if (end < until) {
                            consider(w->process, end);
                        } else if (i64_sub_saturated(end, until) <= CRITICAL_PIPE_END_SLACK &&
                                   x->procs[w->process].start < until) {
                            consider(w->process, until - 1);
                        }
                    }
                }
            }
            previous_file = r->file;
            continue;
        }
        // The last write at or before the read by another process; a read
        // after the same write as the read before it adds nothing.
        const CpWrite *w = std::upper_bound(first, last, r->time,
                                            [](I64 time, const CpWrite &a) { return time < a.time; });
        while (w > first && w[-1].process == reader) {
            w -= 1;
        }
        if (w == first) {
            continue;
        }
        w -= 1;
        U32 write = (U32)(w - x->writes);
        if (r->file == previous_file && write == previous_write) {
            continue;
        }
        previous_file = r->file;
        previous_write = write;
        I64 end = x->procs[w->process].end;
        consider(w->process, end <= r->time ? end : w->time);
    }
    };
    scan(p, until);
    I64 started = step->start < until ? step->start : until;
    for (U32 a = step->parent; a != CRITICAL_NONE && x->procs[a].process->last_exec->tool != ToolClass_BuildDriver;
         a = x->procs[a].parent) {
        scan(a, started);
    }
    *out = best;
    *out_ready = best_ready;
    return best != CRITICAL_NONE;
}

// ---- Where the path waited ----------------------------------------------------------------

struct CpLife {
    I64 start;
    I64 end;
};

// Calls `span(from, to)` for each stretch of its life in which `p` worked
// itself, none of its children running, as the working profile counts it
// (parallelism.h). `lives` has room for its children.
template <typename F>
static void cp_working_spans(CpLife *lives, const Capture *c, Process *p, F span)
{
    U32 k = 0;
    for (Process *child = p->first_child; child; child = child->next_sibling) {
        lives[k++] = CpLife{process_start_time(child), build_summary_end(c, child)};
    }
    auto by_start = [](const CpLife &a, const CpLife &b) { return a.start < b.start; };
    if (!std::is_sorted(lives, lives + k, by_start)) {
        std::sort(lives, lives + k, by_start);
    }
    I64 start = process_start_time(p);
    I64 end = build_summary_end(c, p);
    I64 at = start;
    for (U32 i = 0; i < k; i += 1) {
        I64 from = std::max(lives[i].start, start);
        I64 to = std::min(lives[i].end, end);
        if (to <= from) {
            continue; // a child without time does not stop its parent
        }
        if (from > at) {
            span(at, std::min(from, end));
        }
        at = std::max(at, to);
    }
    if (end > at) {
        span(at, end);
    }
}

static bool cp_is_ancestor(const Process *q, const Process *p, const Process *top)
{
    while (p != top && p->parent) {
        p = p->parent;
        if (p == q) {
            return true;
        }
    }
    return false;
}

// Splits each step's wait, [ready, start), into the time some process of
// the build worked that is not one of the step's ancestors (it waited for a
// job slot) and the rest, when nothing worked but an ancestor: the build
// tool deciding, a parent getting to its child. Only the processes alive in
// a wait are looked at: most waits are short.
static void cp_waits(Arena *arena, const Capture *c, CriticalPath *path, Process *top, Process *const *all, U64 n)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    struct Window {
        I64 from;
        I64 to;
        U32 step;
    };
    Window *windows = arena_push_array<Window>(scratch.arena, (I64)path->count + 1);
    U32 count = 0;
    for (U32 i = 0; i < path->count; i += 1) {
        path->detail[i].wait_slot = 0;
        path->detail[i].wait_idle = 0;
        I64 gap = critical_step_wait(path, i);
        if (gap > 0) {
            windows[count++] = Window{path->detail[i].ready, i64_add_saturated(path->detail[i].ready, gap), i};
        }
    }
    // The path runs forwards in time, so its waits do already; kept apart
    // whatever the times, so the search below holds.
    std::stable_sort(windows, windows + count, [](const Window &a, const Window &b) { return a.from < b.from; });
    for (U32 w = 1; w < count; w += 1) {
        windows[w].from = std::max(windows[w].from, windows[w - 1].to);
        windows[w].to = std::max(windows[w].to, windows[w].from);
    }
    struct Busy {
        U32 window;
        I64 from;
        I64 to;
    };
    SegArray busy = {};
    auto first_after = [&](I64 t) {
        return (U32)(std::upper_bound(windows, windows + count, t, [](I64 v, const Window &x) { return v < x.to; }) -
                     windows);
    };
    CpLife *lives = arena_push_array<CpLife>(scratch.arena, (I64)n + 1);
    for (U64 i = 0; i < n && count > 0; i += 1) {
        Process *q = all[i];
        I64 start = process_start_time(q);
        I64 end = build_summary_end(c, q);
        U32 w = first_after(start);
        if (end <= start || w == count || windows[w].from >= end) {
            continue; // alive in no wait
        }
        cp_working_spans(lives, c, q, [&](I64 from, I64 to) {
            for (U32 j = first_after(from); j < count && windows[j].from < to; j += 1) {
                I64 a = std::max(from, windows[j].from);
                I64 b = std::min(to, windows[j].to);
                if (b > a && !cp_is_ancestor(q, path->steps[windows[j].step], top)) {
                    sa_push_value(&busy, scratch.arena, Busy{j, a, b});
                }
            }
        });
    }
    // Each wait's busy time is the union of what others worked in it.
    U64 busy_count = (U64)sa_count(&busy);
    Busy *sorted = arena_push_array<Busy>(scratch.arena, (I64)busy_count + 1);
    for (U64 i = 0; i < busy_count; i += 1) {
        sorted[i] = *sa_at<Busy>(&busy, i);
    }
    std::sort(sorted, sorted + busy_count,
              [](const Busy &a, const Busy &b) { return a.window != b.window ? a.window < b.window : a.from < b.from; });
    for (U64 i = 0; i < busy_count;) {
        U32 window = sorted[i].window;
        I64 covered = 0;
        I64 reach = TIME_MIN;
        for (; i < busy_count && sorted[i].window == window; i += 1) {
            I64 from = std::max(sorted[i].from, reach);
            if (sorted[i].to > from) {
                covered = i64_add_saturated(covered, i64_sub_saturated(sorted[i].to, from));
                reach = sorted[i].to;
            }
        }
        path->detail[windows[window].step].wait_slot = covered;
    }
    for (U32 i = 0; i < path->count; i += 1) {
        path->detail[i].wait_idle = critical_step_wait(path, i) - path->detail[i].wait_slot;
    }
    scratch_end(scratch);
}

// ---- The path ------------------------------------------------------------------------------

// The last process to end among those that do work themselves and touched
// files: where the path ends when the build wrote no output that stayed.
static U32 cp_last_worker(const CpFiles *x)
{
    U32 last = CRITICAL_NONE;
    for (U32 i = 0; i < x->proc_count; i += 1) {
        Process *p = x->procs[i].process;
        if (!p->first_child && (p->reads || p->writes) &&
            (last == CRITICAL_NONE || cp_later(x, i, x->procs[i].end, last, x->procs[last].end))) {
            last = i;
        }
    }
    return last;
}

CriticalPath critical_path_compute(Arena *arena, Capture *c, Process *top, Process *const *all, U64 n)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    CpFiles x = {};
    cp_gather(scratch.arena, &x, c, all, n);
    U32 step = CRITICAL_NONE;
    I64 until = 0;
    if (!cp_last_output(&x, &step, &until)) {
        step = cp_last_worker(&x);
        until = step != CRITICAL_NONE ? x.procs[step].end : 0;
    }
    CriticalPath path = {};
    if (step == CRITICAL_NONE) {
        scratch_end(scratch);
        path = critical_path_last_child(arena, c, top);
    } else {
        // Walked back from the end; every step ends before the one after it
        // does, so the walk ends.
        U32 count = 0;
        U32 capacity = 64;
        U32 *back = arena_push_array<U32>(scratch.arena, capacity);
        I64 *back_until = arena_push_array<I64>(scratch.arena, capacity);
        for (;;) {
            if (count == capacity) {
                U32 *more = arena_push_array<U32>(scratch.arena, (I64)capacity * 2);
                I64 *more_until = arena_push_array<I64>(scratch.arena, (I64)capacity * 2);
                memcpy(more, back, sizeof(*back) * capacity);
                memcpy(more_until, back_until, sizeof(*back_until) * capacity);
                back = more;
                back_until = more_until;
                capacity *= 2;
            }
            back[count] = step;
            back_until[count] = until;
            count += 1;
            if (!cp_dependency(&x, step, until, &step, &until)) {
                break;
            }
        }
        path.rule = CriticalRule_Files;
        path.count = count;
        path.steps = arena_push_array<Process *>(arena, count);
        path.detail = arena_push_zeroed<CriticalStep>(arena, count);
        for (U32 i = 0; i < count; i += 1) {
            U32 from_end = count - 1 - i;
            path.steps[i] = x.procs[back[from_end]].process;
            path.detail[i].until = back_until[from_end];
            path.detail[i].ready = i > 0 ? back_until[from_end + 1] : process_start_time(top);
        }
        scratch_end(scratch);
    }
    path.start = process_start_time(top);
    path.end = path.start;
    for (U64 i = 0; i < n; i += 1) {
        path.end = std::max(path.end, build_summary_end(c, all[i]));
    }
    cp_waits(arena, c, &path, top, all, n);
    return path;
}

I64 critical_step_wait(const CriticalPath *path, U32 i)
{
    const CriticalStep *step = &path->detail[i];
    I64 wait = i64_sub_saturated(process_start_time(path->steps[i]), step->ready);
    I64 room = i64_sub_saturated(step->until, step->ready);
    return std::max<I64>(0, std::min(wait, room));
}

I64 critical_step_early(const CriticalPath *path, U32 i)
{
    const CriticalStep *step = &path->detail[i];
    I64 early = i64_sub_saturated(step->ready, process_start_time(path->steps[i]));
    return early > 0 ? early : 0;
}

I64 critical_step_time(const CriticalPath *path, U32 i)
{
    const CriticalStep *step = &path->detail[i];
    I64 time = i64_sub_saturated(i64_sub_saturated(step->until, step->ready), critical_step_wait(path, i));
    return time > 0 ? time : 0;
}

CriticalTotals critical_path_totals(const CriticalPath *path)
{
    CriticalTotals t = {};
    t.wall = i64_sub_saturated(path->end, path->start);
    for (U32 i = 0; i < path->count; i += 1) {
        // Saturating: a recording may hold any 64-bit times.
        t.steps = i64_add_saturated(t.steps, critical_step_time(path, i));
        t.wait_slot = i64_add_saturated(t.wait_slot, path->detail[i].wait_slot);
        t.wait_idle = i64_add_saturated(t.wait_idle, path->detail[i].wait_idle);
    }
    t.tail = i64_sub_saturated(t.wall, i64_add_saturated(i64_add_saturated(t.steps, t.wait_slot), t.wait_idle));
    return t;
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
