// The steps of two builds: found below the build drivers, paired, and each
// step of the new build explained by the inputs that made it run.
#include "model/build_diff_internal.h"

#include <algorithm>

#include "model/process_name.h"

namespace {

// One build's steps. A step is the subtree of a process that holds no build
// driver running jobs: make's recipe with its compiler driver, compiler and
// assembler is one step; the drivers above (make, a recursive make's shell)
// are none.
struct StepSide {
    Capture *c;
    S8 top_folder;
    Process **all; // the build in tree order
    U64 n;
    U32 *size;  // per process: the processes of its subtree, which follow it in `all`
    U32 *roots; // per step: the index of its first process in `all`
    U32 count;
    I64 file_count;
    S8 *paths;     // per file: relative to the top folder, made on first use
    U8 *path_made; // per file
    S8 *output;    // per step
    U32 *output_count;
    DiffSide side; // per step, keyed with its outputs
};

// A write of a step of the new build.
struct StepWrite {
    U32 file;
    U32 step;
    I64 end; // the step's end
};

} // namespace

// Files no step can be said to make or need: temporary files, whose names
// are random, and the system's views of devices and processes.
static bool step_set_aside(S8 path)
{
    return s8_starts_with(path, s8("/tmp/")) || s8_starts_with(path, s8("/dev/")) ||
           s8_starts_with(path, s8("/proc/")) || s8_starts_with(path, s8("/sys/"));
}

// Results outlive the scratch arena the paths are made in.
static S8 step_copy(Arena *arena, S8 s)
{
    return s.count > 0 ? s8_concat(arena, 1, &s) : S8{};
}

static S8 step_path(Arena *arena, StepSide *side, U32 file)
{
    if (!side->path_made[file]) {
        side->paths[file] = diff_relative(arena, capture_string(side->c, file + 1), side->top_folder);
        side->path_made[file] = 1;
    }
    return side->paths[file];
}

// A file a step can read or write: one the recording names, not set aside.
static bool step_file(Arena *arena, StepSide *side, U32 file, S8 *path)
{
    if ((I64)file >= side->file_count) {
        return false;
    }
    *path = step_path(arena, side, file);
    return !step_set_aside(*path);
}

static U32 step_end_index(const StepSide *side, U32 step)
{
    return side->roots[step] + side->size[side->roots[step]];
}

static void step_side_find(Arena *arena, StepSide *side, Capture *c, const BuildSummary *s)
{
    *side = StepSide{};
    side->c = c;
    side->top_folder = diff_top_folder(c, s);
    side->all = build_subtree(arena, c, s->top, &side->n);
    side->file_count = string_set_count(&c->strings);
    side->paths = arena_push_array<S8>(arena, side->file_count + 1);
    side->path_made = arena_push_zeroed<U8>(arena, side->file_count + 1);
    U64 n = side->n;
    side->size = arena_push_array<U32>(arena, (I64)n + 1);
    bool *drives = arena_push_array<bool>(arena, (I64)n + 1);
    for (U64 i = n; i-- > 0;) {
        Process *p = side->all[i];
        U32 size = 1;
        bool holds_driver = p->first_child && p->last_exec->tool == ToolClass_BuildDriver;
        U64 j = i + 1;
        for (Process *child = p->first_child; child; child = child->next_sibling) {
            Assert(j < n && side->all[j] == child);
            size += side->size[j];
            holds_driver = holds_driver || drives[j];
            j += side->size[j];
        }
        side->size[i] = size;
        drives[i] = holds_driver;
    }
    // The top is never a step unless it ran nothing: a script that runs the
    // compilers itself has them as its steps.
    side->roots = arena_push_array<U32>(arena, (I64)n + 1);
    for (U64 i = 0; i < n;) {
        if (drives[i] || (i == 0 && side->all[0]->first_child)) {
            i += 1;
            continue;
        }
        side->roots[side->count++] = (U32)i;
        i += side->size[i];
    }

    side->output = arena_push_array<S8>(arena, side->count + 1);
    side->output_count = arena_push_array<U32>(arena, side->count + 1);
    side->side = DiffSide{arena_push_array<DiffEntry>(arena, side->count + 1), side->count};
    for (U32 r = 0; r < side->count; r += 1) {
        // Its outputs sorted, for the key; the one written last by its
        // latest process names it.
        U32 written = 0;
        for (U32 i = side->roots[r]; i < step_end_index(side, r); i += 1) {
            for (FileRef *ref = side->all[i]->writes; ref; ref = ref->next) {
                written += 1;
            }
        }
        S8 *outputs = arena_push_array<S8>(arena, written + 1);
        U32 count = 0;
        S8 last = {};
        I64 last_start = TIME_MIN;
        for (U32 i = side->roots[r]; i < step_end_index(side, r); i += 1) {
            bool newest = true;
            for (FileRef *ref = side->all[i]->writes; ref; ref = ref->next) {
                S8 path;
                if (!step_file(arena, side, ref->file, &path)) {
                    continue;
                }
                outputs[count++] = path;
                if (newest && process_start_time(side->all[i]) >= last_start) {
                    last = path;
                    last_start = process_start_time(side->all[i]);
                }
                newest = false;
            }
        }
        std::sort(outputs, outputs + count, [](S8 a, S8 b) { return diff_compare_s8(a, b) < 0; });
        count = (U32)(std::unique(outputs, outputs + count, [](S8 a, S8 b) { return s8_equal(a, b); }) - outputs);
        side->output[r] = last;
        side->output_count[r] = count;
        Process *root = side->all[side->roots[r]];
        S8List list = {};
        for (U32 k = 0; k < count; k += 1) {
            s8_list_push(&list, arena, outputs[k]);
        }
        S8 wrote = s8_list_join(arena, list, S8Join{S8{}, s8("\x1f"), S8{}});
        S8 key = s8_format(arena, "%v\x1e%v", build_diff_key(arena, c, root, side->top_folder), wrote);
        DiffEntry *e = &side->side.entries[r];
        diff_entry_init(e, c, root, key, r);
        e->outputs = wrote;
        e->outputs_hash = s8_hash(wrote);
    }
}

// The steps of `side` that `keep` accepts, in start order.
template <typename Keep>
static U32 *step_order(Arena *arena, const StepSide *side, Keep keep, U32 *count)
{
    U32 *order = arena_push_array<U32>(arena, side->count + 1);
    U32 n = 0;
    for (U32 r = 0; r < side->count; r += 1) {
        if (keep(r)) {
            order[n++] = r;
        }
    }
    const DiffEntry *entries = side->side.entries;
    std::sort(order, order + n, [entries](U32 a, U32 b) {
        I64 a_end = i64_add_saturated(entries[a].start, entries[a].duration);
        I64 b_end = i64_add_saturated(entries[b].start, entries[b].duration);
        if (entries[a].start != entries[b].start) {
            return entries[a].start < entries[b].start;
        }
        return a_end != b_end ? a_end < b_end : a < b;
    });
    *count = n;
    return order;
}

static bool step_path_in_project(S8 path)
{
    bool absolute = path.count > 0 && (path.ptr[0] == '/' || path.ptr[0] == '\\');
    bool drive = path.count > 1 && path.ptr[1] == ':';
    return !absolute && !drive;
}

void build_diff_steps(Arena *arena, Capture *old_c, const BuildSummary *old_s, Capture *new_c,
                      const BuildSummary *new_s, BuildDiff *out)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    Arena *temp = scratch.arena;
    StepSide olds;
    StepSide news;
    step_side_find(temp, &olds, old_c, old_s);
    step_side_find(temp, &news, new_c, new_s);
    diff_match_sides(temp, olds.side, news.side, true);
    out->old_step_count = olds.count;
    out->mtimes_known = new_c->file_stamps.value_count > 0;
    for (U32 r = 0; r < olds.count; r += 1) {
        out->has_writes = out->has_writes || olds.output_count[r] > 0;
    }
    for (U32 r = 0; r < news.count; r += 1) {
        out->has_writes = out->has_writes || news.output_count[r] > 0;
    }

    // The old build's steps without a partner.
    U32 count = 0;
    U32 *order = step_order(temp, &olds, [&](U32 r) { return olds.side.entries[r].match == 0; }, &count);
    out->not_run = arena_push_array<DiffStep>(arena, count + 1);
    out->not_run_count = count;
    for (U32 i = 0; i < count; i += 1) {
        const DiffEntry *e = &olds.side.entries[order[i]];
        out->not_run[i] = DiffStep{e->process, nullptr, step_copy(arena, olds.output[order[i]]),
                                   olds.output_count[order[i]], e->duration, 0, nullptr, 0};
    }

    // The new build's steps, in start order; `at[r]` is step r's place.
    U32 *ran = step_order(temp, &news, [](U32) { return true; }, &count);
    U32 *at = arena_push_array<U32>(temp, news.count + 1);
    for (U32 i = 0; i < count; i += 1) {
        at[ran[i]] = i;
    }
    out->ran = arena_push_array<DiffStep>(arena, count + 1);
    out->ran_count = count;
    for (U32 i = 0; i < count; i += 1) {
        const DiffEntry *e = &news.side.entries[ran[i]];
        const DiffEntry *o = e->match ? &olds.side.entries[e->match - 1] : nullptr;
        out->ran[i] = DiffStep{o ? o->process : nullptr, e->process, step_copy(arena, news.output[ran[i]]),
                               news.output_count[ran[i]], o ? o->duration : 0, e->duration, nullptr, 0};
        out->reran_count += o ? 1 : 0;
    }

    // What each build wrote, and when the new build's files were written.
    HashMap old_written;
    hm_init(&old_written, hm_hash_s8, hm_equals_s8, sizeof(S8), 0);
    HashMap old_mtime; // relative path -> its modification time when the old build read it
    hm_init(&old_mtime, hm_hash_s8, hm_equals_s8, sizeof(S8), sizeof(I64));
    for (U64 i = 0; i < olds.n; i += 1) {
        for (FileRef *ref = olds.all[i]->writes; ref; ref = ref->next) {
            S8 path;
            if (step_file(temp, &olds, ref->file, &path)) {
                hm_insert(&old_written, &path);
            }
        }
        for (FileRef *ref = olds.all[i]->reads; ref; ref = ref->next) {
            S8 path;
            I64 mtime = (I64)ref->file < olds.file_count ? capture_file_mtime(old_c, ref->file) : 0;
            if (mtime != 0 && step_file(temp, &olds, ref->file, &path)) {
                hm_put(&old_mtime, path, mtime);
            }
        }
    }
    U8 *new_written = arena_push_zeroed<U8>(temp, news.file_count + 1);
    HashMap own_writes; // (step << 32 | file) of the new build
    hm_init(&own_writes, hm_hash_u64, nullptr, 8, 0);
    U64 write_count = 0;
    U64 read_count = 0;
    for (U64 i = 0; i < news.n; i += 1) {
        for (FileRef *ref = news.all[i]->writes; ref; ref = ref->next) {
            write_count += 1;
            if ((I64)ref->file < news.file_count) {
                new_written[ref->file] = 1;
            }
        }
        for (FileRef *ref = news.all[i]->reads; ref; ref = ref->next) {
            read_count += 1;
        }
    }
    // Writes grouped by file, each file's by the writer's end.
    StepWrite *writes = arena_push_array<StepWrite>(temp, (I64)write_count + 1);
    U32 writes_n = 0;
    for (U32 r = 0; r < news.count; r += 1) {
        I64 end = i64_add_saturated(news.side.entries[r].start, news.side.entries[r].duration);
        for (U32 i = news.roots[r]; i < step_end_index(&news, r); i += 1) {
            for (FileRef *ref = news.all[i]->writes; ref; ref = ref->next) {
                S8 path;
                if (step_file(temp, &news, ref->file, &path)) {
                    writes[writes_n++] = StepWrite{ref->file, r, end};
                    U64 key = ((U64)r << 32) | ref->file;
                    hm_insert(&own_writes, &key);
                }
            }
        }
    }
    std::sort(writes, writes + writes_n, [](const StepWrite &a, const StepWrite &b) {
        return a.file != b.file ? a.file < b.file : a.end != b.end ? a.end < b.end : a.step < b.step;
    });

    // Each step's causes, and the changed inputs.
    DiffChange *changes = arena_push_array<DiffChange>(temp, (I64)read_count + 1);
    U32 change_count = 0;
    U32 *change_of = arena_push_zeroed<U32>(temp, news.file_count + 1); // per file: index + 1
    U32 *seen_by = arena_push_zeroed<U32>(temp, news.file_count + 1);   // per file: step place + 1
    for (U32 i = 0; i < out->ran_count; i += 1) {
        U32 r = ran[i];
        I64 start = news.side.entries[r].start;
        U32 reads = 0;
        for (U32 k = news.roots[r]; k < step_end_index(&news, r); k += 1) {
            for (FileRef *ref = news.all[k]->reads; ref; ref = ref->next) {
                reads += 1;
            }
        }
        DiffCause *changed = arena_push_array<DiffCause>(temp, reads + 1);
        DiffCause *rebuilt = arena_push_array<DiffCause>(temp, reads + 1);
        U32 *files = arena_push_array<U32>(temp, reads + 1);
        U32 changed_n = 0;
        U32 rebuilt_n = 0;
        for (U32 k = news.roots[r]; k < step_end_index(&news, r); k += 1) {
            // A process's reads are listed newest first; causes follow the
            // order they were read in.
            U32 file_n = 0;
            for (FileRef *ref = news.all[k]->reads; ref; ref = ref->next) {
                files[file_n++] = ref->file;
            }
            while (file_n > 0) {
                U32 f = files[--file_n];
                S8 path;
                U64 own = ((U64)r << 32) | f;
                if (!step_file(temp, &news, f, &path) || seen_by[f] == i + 1 || hm_contains(&own_writes, &own)) {
                    continue;
                }
                seen_by[f] = i + 1;
                // The writer of the file that ended last before this step began.
                const StepWrite *first = std::lower_bound((const StepWrite *)writes, (const StepWrite *)writes + writes_n, f, [](const StepWrite &w, U32 file) {
                    return w.file < file;
                });
                const StepWrite *w = std::upper_bound(first, (const StepWrite *)writes + writes_n, start, [f](I64 t, const StepWrite &x) {
                    return x.file != f || t < x.end;
                });
                if (w > first) {
                    rebuilt[rebuilt_n++] = DiffCause{path, 0, at[w[-1].step] + 1};
                    continue;
                }
                // A file either build wrote is the build's own: its time
                // says when it was made, not that it changed.
                if (new_written[f] || hm_contains(&old_written, &path)) {
                    continue;
                }
                I64 mtime = capture_file_mtime(new_c, f);
                if (mtime == 0) {
                    continue;
                }
                I64 *before = hm_get_as<I64>(&old_mtime, path);
                bool is_changed = before ? *before != mtime : mtime > old_s->start;
                if (!is_changed) {
                    continue;
                }
                if (!change_of[f]) {
                    changes[change_count] = DiffChange{path, before ? *before : 0, mtime, 0,
                                                       (U8)(before ? DiffChange_Modified : DiffChange_Newer)};
                    change_of[f] = ++change_count;
                }
                changed[changed_n++] = DiffCause{path, change_of[f], 0};
            }
        }
        DiffStep *step = &out->ran[i];
        step->cause_count = changed_n + rebuilt_n;
        step->causes = arena_push_array<DiffCause>(arena, step->cause_count + 1);
        memcpy(step->causes, changed, sizeof(DiffCause) * changed_n);
        memcpy(step->causes + changed_n, rebuilt, sizeof(DiffCause) * rebuilt_n);
    }
    hm_release(&own_writes);
    hm_release(&old_mtime);
    hm_release(&old_written);

    // The steps each change made run: those that read it, and in start
    // order those that read what such a step wrote.
    U64 words = ((U64)change_count + 63) / 64;
    U64 *reached = arena_push_zeroed<U64>(temp, (I64)(words * out->ran_count) + 1);
    for (U32 i = 0; i < out->ran_count; i += 1) {
        U64 *mine = reached + words * i;
        const DiffStep *step = &out->ran[i];
        for (U32 k = 0; k < step->cause_count; k += 1) {
            const DiffCause *cause = &step->causes[k];
            if (cause->change) {
                mine[(cause->change - 1) / 64] |= 1ull << ((cause->change - 1) % 64);
            } else {
                const U64 *theirs = reached + words * (cause->writer - 1);
                for (U64 w = 0; w < words; w += 1) {
                    mine[w] |= theirs[w];
                }
            }
        }
        for (U32 ci = 0; ci < change_count; ci += 1) {
            changes[ci].steps += (U32)((mine[ci / 64] >> (ci % 64)) & 1);
        }
    }

    U32 *by_rank = arena_push_array<U32>(temp, change_count + 1);
    for (U32 ci = 0; ci < change_count; ci += 1) {
        by_rank[ci] = ci;
    }
    std::sort(by_rank, by_rank + change_count, [changes](U32 a, U32 b) {
        bool a_in = step_path_in_project(changes[a].path);
        bool b_in = step_path_in_project(changes[b].path);
        if (a_in != b_in) {
            return a_in;
        }
        if (changes[a].steps != changes[b].steps) {
            return changes[a].steps > changes[b].steps;
        }
        return diff_compare_s8(changes[a].path, changes[b].path) < 0;
    });
    U32 *rank = arena_push_array<U32>(temp, change_count + 1);
    out->changes = arena_push_array<DiffChange>(arena, change_count + 1);
    out->change_count = change_count;
    for (U32 k = 0; k < change_count; k += 1) {
        rank[by_rank[k]] = k;
        out->changes[k] = changes[by_rank[k]];
        out->changes[k].path = step_copy(arena, out->changes[k].path);
    }
    for (U32 i = 0; i < out->ran_count; i += 1) {
        DiffStep *step = &out->ran[i];
        U32 changed_n = 0;
        for (U32 k = 0; k < step->cause_count; k += 1) {
            DiffCause *cause = &step->causes[k];
            cause->path = step_copy(arena, cause->path);
            if (cause->change) {
                cause->change = rank[cause->change - 1] + 1;
                changed_n += 1;
            }
        }
        std::sort(step->causes, step->causes + changed_n,
                  [](const DiffCause &a, const DiffCause &b) { return a.change < b.change; });
    }
    scratch_end(scratch);
}
