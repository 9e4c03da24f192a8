// The comparison of two builds as text and as JSON.
#include "model/build_diff.h"

#include <algorithm>

#include "model/capture_json.h"
#include "model/process_name.h"

static double diff_seconds(I64 ns)
{
    return (double)ns / 1e9;
}

static I64 diff_wall(const BuildSummary *s)
{
    return i64_sub_saturated(s->end, s->start);
}

static I64 diff_duration(const Capture *c, const Process *p)
{
    return i64_sub_saturated(build_summary_end(c, p), process_start_time(p));
}

static double diff_percent(I64 part, I64 whole)
{
    return whole != 0 ? 100.0 * (double)part / (double)whole : 0.0;
}

// `text` cut to `width` characters (with "…" at the cut) and padded to it.
static S8 diff_column(Arena *arena, S8 text, I64 width)
{
    I64 chars = 0;
    I64 at = 0;
    I64 cut = -1;
    while (at < text.count) {
        if (chars == width - 1 && cut < 0) {
            cut = at;
        }
        Utf8Decode d = utf8_decode(text.ptr + at, text.count - at);
        at += d.advance > 0 ? d.advance : 1;
        chars += 1;
    }
    if (chars > width) {
        return s8_format(arena, "%v\xE2\x80\xA6", S8{text.ptr, cut});
    }
    return s8_format(arena, "%v%*s", text, (int)(width - chars), "");
}

static void diff_text_processes(S8List *out, Arena *arena, Capture *c, const char *title, Process **list, U32 count)
{
    s8_list_push_format(out, arena, "\n%s (%u)\n", title, count);
    for (U32 i = 0; i < count; i += 1) {
        Process *p = list[i];
        s8_list_push_format(out, arena, "  %10.3f s  %v (pid %llu)  %v\n", diff_seconds(diff_duration(c, p)),
                            s8_quoted_for_terminal(arena, process_exec_label(c, p->last_exec)),
                            (unsigned long long)p->pid, s8_quoted_for_terminal(arena, build_summary_command(arena, p)));
    }
}

static void diff_text_pairs(S8List *out, Arena *arena, Capture *old_c, const char *title, const DiffPair *pairs,
                            U32 count)
{
    s8_list_push_format(out, arena, "\n%s\n", title);
    if (count == 0) {
        s8_list_push(out, arena, s8("  none\n"));
    }
    for (U32 i = 0; i < count; i += 1) {
        const DiffPair *d = &pairs[i];
        I64 delta = i64_sub_saturated(d->new_duration, d->old_duration);
        s8_list_push_format(out, arena, "  %+9.3f s  %+8.1f%%  %9.3f s -> %9.3f s  %v (pid %llu -> %llu)\n",
                            diff_seconds(delta), diff_percent(delta, d->old_duration), diff_seconds(d->old_duration),
                            diff_seconds(d->new_duration),
                            s8_quoted_for_terminal(arena, build_step_label(arena, old_c, d->old_process)),
                            (unsigned long long)d->old_process->pid, (unsigned long long)d->new_process->pid);
    }
}

// One side's critical path step as a column of the side-by-side table,
// `width` characters wide (0: as long as it is).
static S8 diff_path_cell(Arena *arena, Capture *c, const BuildSummary *s, U32 i, I64 width)
{
    if (i >= s->critical_count) {
        return width > 0 ? diff_column(arena, S8{}, width) : S8{};
    }
    Process *p = s->critical[i];
    S8 cell = s8_format(arena, "%9.3f s  %v", diff_seconds(diff_duration(c, p)),
                        s8_quoted_for_terminal(arena, build_step_label(arena, c, p)));
    return width > 0 ? diff_column(arena, cell, width) : cell;
}

void build_diff_text(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name)
{
    const BuildSummary *o = d->old_summary;
    const BuildSummary *n = d->new_summary;
    I64 wall_delta = i64_sub_saturated(diff_wall(n), diff_wall(o));
    // The recordings' own names are quoted too: a file can be named anything.
    s8_list_push_format(out, arena, "Old           %v: %v (pid %llu)\n", s8_quoted_for_terminal(arena, old_name),
                        s8_quoted_for_terminal(arena, process_exec_label(old_c, o->top->last_exec)),
                        (unsigned long long)o->top->pid);
    s8_list_push_format(out, arena, "New           %v: %v (pid %llu)\n", s8_quoted_for_terminal(arena, new_name),
                        s8_quoted_for_terminal(arena, process_exec_label(new_c, n->top->last_exec)),
                        (unsigned long long)n->top->pid);
    s8_list_push_format(out, arena, "Wall time     %.3f s -> %.3f s  (%+.3f s, %+.1f%%)\n", diff_seconds(diff_wall(o)),
                        diff_seconds(diff_wall(n)), diff_seconds(wall_delta), diff_percent(wall_delta, diff_wall(o)));
    s8_list_push_format(out, arena, "Processes     %llu -> %llu  (%llu matched)\n", (unsigned long long)o->process_count,
                        (unsigned long long)n->process_count, (unsigned long long)d->matched);
    s8_list_push_format(out, arena, "Failed        %u -> %u\n", o->failed_count, n->failed_count);

    diff_text_processes(out, arena, old_c, "Only in the old build", d->only_old, d->only_old_count);
    diff_text_processes(out, arena, new_c, "Only in the new build", d->only_new, d->only_new_count);

    s8_list_push(out, arena, s8("\nDuration changes of the matched processes that ran no children\n"));
    diff_text_pairs(out, arena, old_c, "Slower, by seconds", d->slower, d->slower_count);
    diff_text_pairs(out, arena, old_c, "Faster, by seconds", d->faster, d->faster_count);
    s8_list_push_format(out, arena, "\n(By ratio: processes that lasted at least %.0f%% of the longer wall time)",
                        BUILD_DIFF_RELATIVE_FLOOR * 100.0);
    diff_text_pairs(out, arena, old_c, "Slower, by ratio", d->slower_relative, d->slower_relative_count);
    diff_text_pairs(out, arena, old_c, "Faster, by ratio", d->faster_relative, d->faster_relative_count);

    const BuildSummary *sides[] = {o, n};
    Capture *captures[] = {old_c, new_c};
    const char *names[] = {"old", "new"};
    for (int side = 0; side < 2; side += 1) {
        const BuildSummary *s = sides[side];
        if (s->failed_count == 0) {
            continue;
        }
        s8_list_push_format(out, arena, "\nFailed in the %s build (%u)\n", names[side], s->failed_count);
        for (U32 i = 0; i < s->failed_count; i += 1) {
            Process *p = s->failed[i];
            s8_list_push_format(out, arena, "  %v  %v (pid %llu)  %v\n", process_exit_text(arena, p),
                                s8_quoted_for_terminal(arena, process_exec_label(captures[side], p->last_exec)),
                                (unsigned long long)p->pid,
                                s8_quoted_for_terminal(arena, build_summary_command(arena, p)));
        }
    }

    const I64 width = 44;
    s8_list_push_format(out, arena, "\nCritical paths (duration of each step)\n  old: %s\n  new: %s\n",
                        critical_rule_text(o->critical_rule), critical_rule_text(n->critical_rule));
    s8_list_push_format(out, arena, "  %v | %v\n", diff_column(arena, s8("old"), width), s8("new"));
    U32 rows = std::max(o->critical_count, n->critical_count);
    for (U32 i = 0; i < rows; i += 1) {
        s8_list_push_format(out, arena, "  %v | %v\n", diff_path_cell(arena, old_c, o, i, width),
                            diff_path_cell(arena, new_c, n, i, 0));
    }
}

// ---- JSON ----------------------------------------------------------------------------------

static void diff_json_process(S8List *out, Arena *arena, Capture *c, const Process *p)
{
    Process *q = (Process *)p;
    s8_list_push_format(out, arena, "{\"pid\": %llu, \"label\": %v, \"command\": %v, \"seconds\": %.9f}",
                        (unsigned long long)p->pid, json_string_literal(arena, process_exec_label(c, q->last_exec)),
                        json_string_literal(arena, build_summary_command(arena, p)), diff_seconds(diff_duration(c, p)));
}

static void diff_json_processes(S8List *out, Arena *arena, Capture *c, const char *name, Process **list, U32 count)
{
    s8_list_push_format(out, arena, ",\n \"%s\": [", name);
    for (U32 i = 0; i < count; i += 1) {
        s8_list_push(out, arena, i ? s8(",\n  ") : s8("\n  "));
        diff_json_process(out, arena, c, list[i]);
    }
    s8_list_push(out, arena, s8("]"));
}

static void diff_json_pairs(S8List *out, Arena *arena, Capture *old_c, const char *name, const DiffPair *pairs,
                            U32 count)
{
    s8_list_push_format(out, arena, ",\n \"%s\": [", name);
    for (U32 i = 0; i < count; i += 1) {
        const DiffPair *d = &pairs[i];
        s8_list_push_format(out, arena, "%s{\"label\": %v, \"old_pid\": %llu, \"new_pid\": %llu, "
                                        "\"old_seconds\": %.9f, \"new_seconds\": %.9f}",
                            i ? ",\n  " : "\n  ",
                            json_string_literal(arena, build_step_label(arena, old_c, d->old_process)),
                            (unsigned long long)d->old_process->pid, (unsigned long long)d->new_process->pid,
                            diff_seconds(d->old_duration), diff_seconds(d->new_duration));
    }
    s8_list_push(out, arena, s8("]"));
}

static void diff_json_side(S8List *out, Arena *arena, Capture *c, const BuildSummary *s, const char *name, S8 file)
{
    s8_list_push_format(out, arena, "%s\n \"%s\": {\"recording\": %v, \"build\": ", name[0] == 'o' ? "" : ",", name,
                        json_string_literal(arena, file));
    diff_json_process(out, arena, c, s->top);
    s8_list_push_format(out, arena, ", \"wall_seconds\": %.9f, \"process_count\": %llu, \"critical_path_rule\": \"%s\"",
                        diff_seconds(diff_wall(s)), (unsigned long long)s->process_count,
                        critical_rule_name(s->critical_rule));
    diff_json_processes(out, arena, c, "failed", s->failed, s->failed_count);
    diff_json_processes(out, arena, c, "critical_path", s->critical, s->critical_count);
    s8_list_push(out, arena, s8("}"));
}

void build_diff_json(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name)
{
    s8_list_push(out, arena, s8("{"));
    diff_json_side(out, arena, old_c, d->old_summary, "old", old_name);
    diff_json_side(out, arena, new_c, d->new_summary, "new", new_name);
    s8_list_push_format(out, arena, ",\n \"matched\": %llu", (unsigned long long)d->matched);
    diff_json_processes(out, arena, old_c, "only_old", d->only_old, d->only_old_count);
    diff_json_processes(out, arena, new_c, "only_new", d->only_new, d->only_new_count);
    diff_json_pairs(out, arena, old_c, "slower", d->slower, d->slower_count);
    diff_json_pairs(out, arena, old_c, "faster", d->faster, d->faster_count);
    diff_json_pairs(out, arena, old_c, "slower_relative", d->slower_relative, d->slower_relative_count);
    diff_json_pairs(out, arena, old_c, "faster_relative", d->faster_relative, d->faster_relative_count);
    s8_list_push(out, arena, s8("}\n"));
}
