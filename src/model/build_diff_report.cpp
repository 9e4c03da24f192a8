// The comparison of two builds as text and as JSON.
#include "model/build_diff_internal.h"

#include <algorithm>

#include "model/capture_json.h"
#include "model/process_name.h"

// Turns a finished BuildDiff into terminal text or one JSON document; the matching and the causes
// are already settled, and only display values such as percentages, shares left out and critical
// path sums are worked out here. build_diff_text and build_diff_json are the two entry points, and
// their helpers append pieces to the caller's list, so the order of calls is the order of the
// output. Strings built on the way live in the caller's arena. A process has to be looked up in
// the capture of its own build, which is why old_c and new_c travel together. The text shortens
// long lists unless `all` is set, while the JSON writes out each list in full.
static double diff_seconds(I64 ns)
{
    return (double)ns / 1e9;
}

// Saturated subtraction keeps extreme timestamps from wrapping into a duration of the wrong sign.
static I64 diff_wall(const BuildSummary *s)
{
    return i64_sub_saturated(s->end, s->start);
}

// The whole span from start to end, time spent waiting for children included. The DiffPair
// durations are own times instead, so the two can differ for the same process.
static I64 diff_duration(const Capture *c, const Process *p)
{
    return i64_sub_saturated(build_summary_end(c, p), process_start_time(p));
}

// A zero `whole` gives 0.0 rather than a division by zero, so a process that went from 0 s to 5 s
// shows +0.0% beside its +5.000 s.
static double diff_percent(I64 part, I64 whole)
{
    return whole != 0 ? 100.0 * (double)part / (double)whole : 0.0;
}

// `text` cut to `width` characters (with "…" at the cut) and padded to it.
static S8 diff_column(Arena *arena, S8 text, I64 width)
{
    I64 chars = 0;
    I64 at = 0;
    // Byte offset where the text is cut if it proves too long; -1 until the scan gets that far.
    I64 cut = -1;
    while (at < text.count) {
        // Remembers the offset after width - 1 characters, which leaves one character for the "…".
        // With width 72 the cut falls after 71 characters. Whether it is needed is known only once
        // the whole text is counted.
        if (chars == width - 1 && cut < 0) {
            cut = at;
        }
        Utf8Decode d = utf8_decode(text.ptr + at, text.count - at);
        // When the decoder reports no advance, the scan still moves one byte, so the loop ends,
        // and that byte counts as one character.
        at += d.advance > 0 ? d.advance : 1;
        chars += 1;
    }
    // A text of exactly `width` characters also has `cut` set but is kept whole. Past this test
    // `cut` is a valid offset, since the count had to pass width - 1 to get here.
    if (chars > width) {
        return s8_format(arena, "%v\xE2\x80\xA6", S8{text.ptr, cut});
    }
    // The padding is counted in characters, not bytes, so text with multi-byte characters still
    // lines up. `width - chars` cannot be negative here.
    return s8_format(arena, "%v%*s", text, (int)(width - chars), "");
}

// Prints one ranked list in the order given, without sorting or capping. The label comes from the
// old process, so `old_c` has to be the capture that process belongs to; the new process adds only
// its pid and duration.
static void diff_text_pairs(S8List *out, Arena *arena, Capture *old_c, const char *title, const DiffPair *pairs,
                            U32 count)
{
    s8_list_push_format(out, arena, "\n%s\n", title);
    if (count == 0) {
        s8_list_push(out, arena, s8("  none\n"));
    }
    for (U32 i = 0; i < count; i += 1) {
        const DiffPair *d = &pairs[i];
        // New less old, so slower is positive: 2 s -> 3 s prints +1.000 s and +50.0%, the
        // percentage being of the old duration.
        I64 delta = i64_sub_saturated(d->new_duration, d->old_duration);
        s8_list_push_format(out, arena, "  %+9.3f s  %+8.1f%%  %9.3f s -> %9.3f s  %v (pid %llu -> %llu)\n",
                            diff_seconds(delta), diff_percent(delta, d->old_duration), diff_seconds(d->old_duration),
                            diff_seconds(d->new_duration),
                            s8_quoted_for_terminal(arena, build_step_label(arena, old_c, d->old_process)),
                            (unsigned long long)d->old_process->pid, (unsigned long long)d->new_process->pid);
    }
}

// ---- Steps ---------------------------------------------------------------------------------

// A step by the file it wrote last, followed by its first program's label
// where that says more: "twice.o (twice.c)", "libshared.a (ar)", "demo".
static S8 diff_step_name(Arena *arena, Capture *c, Process *p, S8 output)
{
    S8 label = process_exec_label(c, p->last_exec);
    // Without an output the label is the only name left.
    if (output.count == 0) {
        return s8_quoted_for_terminal(arena, label);
    }
    // The separator is that of the platform the recording was made on, which need not be the one
    // this runs on.
    S8 last = s8_path_last_component(output, os_path_separator(c->platform));
    // When a program is named like its output, the label would only repeat it: output "bin/demo"
    // with label "demo" prints "bin/demo", not "bin/demo (demo)".
    if (s8_equal(last, label)) {
        return s8_quoted_for_terminal(arena, output);
    }
    return s8_format(arena, "%v (%v)", s8_quoted_for_terminal(arena, output), s8_quoted_for_terminal(arena, label));
}

// Whether the text lists `step` by default: one that wrote no file is left
// out when the builds recorded writes (a recursive make's helpers run every
// time and explain nothing).
static bool diff_step_listed(const BuildDiff *d, const DiffStep *step)
{
    // Without recorded writes an output count of 0 says nothing about a step, so each step is
    // listed then.
    return !d->has_writes || step->output_count > 0;
}

// Up to three paths of `step`'s causes of one kind, then how many more.
static void diff_text_cause_paths(S8List *out, Arena *arena, const BuildDiff *d, const DiffStep *step, bool changed)
{
    // `total` counts the causes of the wanted kind and `shown` those printed; the difference feeds
    // the "and N more" ending.
    U32 shown = 0;
    U32 total = 0;
    for (U32 k = 0; k < step->cause_count; k += 1) {
        const DiffCause *cause = &step->causes[k];
        // `changed` picks the kind: true keeps causes that point at a changed input, false keeps
        // the rest, which are files an earlier step wrote.
        if ((cause->change != 0) != changed) {
            continue;
        }
        total += 1;
        // Goes on counting after the third path instead of leaving the loop, so five causes print
        // as "a, b, c and 2 more".
        if (shown == 3) {
            continue;
        }
        s8_list_push_format(out, arena, "%s%v", shown ? ", " : "", s8_quoted_for_terminal(arena, cause->path));
        // A rebuilt file that does not name its step gets the step's name.
        if (!changed) {
            // `writer` is an index + 1, so 3 means ran[2]. A cause without a change must have a
            // writer: a 0 here would index far outside the array.
            const DiffStep *writer = &d->ran[cause->writer - 1];
            // A step goes by the file it wrote last, so a step that wrote a.h and then a.c is
            // known as a.c. If a.h is the cause, the line reads "a.h (by a.c)". A writer with no
            // output is named by its command line.
            if (!s8_equal(writer->output, cause->path)) {
                s8_list_push_format(out, arena, " (by %v)",
                                    s8_quoted_for_terminal(arena, writer->output.count > 0
                                                                      ? writer->output
                                                                      : build_summary_command(arena, writer->new_process)));
            }
        }
        shown += 1;
    }
    if (total > shown) {
        s8_list_push_format(out, arena, " and %u more", total - shown);
    }
}

// Why a step of the new build ran, in a few words.
static void diff_text_reason(S8List *out, Arena *arena, const BuildDiff *d, const DiffStep *step)
{
    // Counted first because the wording needs to know which kinds are present. Two changed inputs
    // and one rebuilt file give ": a.c, a.h changed; lib.a rebuilt".
    U32 changed = 0;
    for (U32 k = 0; k < step->cause_count; k += 1) {
        changed += step->causes[k].change ? 1 : 0;
    }
    if (changed > 0) {
        s8_list_push(out, arena, s8(": "));
        diff_text_cause_paths(out, arena, d, step, true);
        s8_list_push(out, arena, s8(" changed"));
    }
    // Causes that are not changed inputs are rebuilt ones, so a surplus over `changed` means there
    // is at least one to print. The separator depends on whether a "changed" part came before.
    if (step->cause_count > changed) {
        s8_list_push(out, arena, changed ? s8("; ") : s8(": "));
        diff_text_cause_paths(out, arena, d, step, false);
        s8_list_push(out, arena, s8(" rebuilt"));
    }
    // Only a re-run step gets this remark; a new step without causes ends with the bare newline.
    // The wording separates "looked and found nothing" from "could not look", which depends on the
    // recorded modification times.
    if (step->cause_count == 0 && step->old_process) {
        s8_list_push(out, arena, d->mtimes_known ? s8(": no changed input seen")
                                                 : s8(": no input rebuilt (changed inputs unknown)"));
    }
    s8_list_push(out, arena, s8("\n"));
}

// The steps of the new build that re-ran (`reran`) or are new.
static void diff_text_ran(S8List *out, Arena *arena, Capture *new_c, const BuildDiff *d, bool reran, bool all)
{
    // `ran` holds both kinds mixed in start order, so the number of new steps is what remains
    // after the re-ran ones.
    U32 total = reran ? d->reran_count : d->ran_count - d->reran_count;
    // An empty list of new steps is left out altogether, while the re-ran heading is printed even
    // with a count of 0.
    if (total == 0 && !reran) {
        return;
    }
    s8_list_push_format(out, arena, reran ? "\nSteps that re-ran (%u)\n" : "\nNew steps (%u)\n", total);
    U32 shown = 0;
    U32 unlisted = 0; // wrote no file
    for (U32 i = 0; i < d->ran_count; i += 1) {
        const DiffStep *step = &d->ran[i];
        if ((step->old_process != nullptr) != reran) {
            continue;
        }
        // Tested before the cap, so steps without files are counted in `unlisted` even after the
        // list is full. The two closing lines then never count a step twice.
        if (!all && !diff_step_listed(d, step)) {
            unlisted += 1;
            continue;
        }
        // Past the cap the loop keeps running only to finish counting `unlisted`.
        if (!all && shown == BUILD_DIFF_LIST_MAX) {
            continue;
        }
        shown += 1;
        if (reran) {
            s8_list_push_format(out, arena, "  %9.3f s -> %9.3f s  ", diff_seconds(step->old_duration),
                                diff_seconds(step->new_duration));
        } else {
            s8_list_push_format(out, arena, "  %9.3f s  ", diff_seconds(step->new_duration));
        }
        s8_list_push(out, arena, diff_step_name(arena, new_c, step->new_process, step->output));
        diff_text_reason(out, arena, d, step);
    }
    // With 50 steps, 5 of them without a file and 20 shown, this prints "and 25 more" and the next
    // line "and 5 that wrote no file". With `all` both numbers are 0 and neither line appears.
    if (total > shown + unlisted) {
        s8_list_push_format(out, arena, "  and %u more (--all lists them)\n", total - shown - unlisted);
    }
    if (unlisted > 0) {
        s8_list_push_format(out, arena, "  and %u that wrote no file (--all lists them)\n", unlisted);
    }
}

// Unlike the steps that ran, these are listed completely or not at all: a small rebuild can leave
// most of the old build's steps here, and the first few would tell little. The total in the
// heading is printed either way.
static void diff_text_not_run(S8List *out, Arena *arena, Capture *old_c, const BuildDiff *d, bool all)
{
    s8_list_push_format(out, arena, "\nNot run in the new build (up to date or no longer part of it): %u\n",
                        d->not_run_count);
    // Only steps that would be listed by default count towards the limit. With 12 steps, 3 of them
    // without a file, 9 are within the limit of 10 and are printed.
    U32 listed = 0;
    for (U32 i = 0; i < d->not_run_count; i += 1) {
        listed += diff_step_listed(d, &d->not_run[i]) ? 1 : 0;
    }
    if (!all && listed > BUILD_DIFF_NOT_RUN_LIST_MAX) {
        if (d->not_run_count > 0) {
            s8_list_push(out, arena, s8("  (--all lists them)\n"));
        }
        return;
    }
    U32 shown = 0;
    for (U32 i = 0; i < d->not_run_count; i += 1) {
        const DiffStep *step = &d->not_run[i];
        if (!all && !diff_step_listed(d, step)) {
            continue;
        }
        shown += 1;
        s8_list_push_format(out, arena, "  %9.3f s  %v\n", diff_seconds(step->old_duration),
                            diff_step_name(arena, old_c, step->old_process, step->output));
    }
    // Steps are skipped above only for having written no file, so the difference is exactly their
    // number: 12 steps with 9 shown gives 3.
    if (d->not_run_count > shown) {
        s8_list_push_format(out, arena, "  and %u that wrote no file (--all lists them)\n", d->not_run_count - shown);
    }
}

static void diff_text_changes(S8List *out, Arena *arena, const BuildDiff *d, bool all)
{
    // Has to come before the count test, or a recording without modification times would be
    // reported as having no changed inputs.
    if (!d->mtimes_known) {
        s8_list_push(out, arena, s8("\nChanged inputs: unknown (the new recording holds no modification times of the "
                                    "files read); steps are explained by the inputs other steps rebuilt\n"));
        return;
    }
    if (d->change_count == 0) {
        s8_list_push(out, arena, s8("\nChanged inputs: none seen\n"));
        return;
    }
    s8_list_push_format(out, arena, "\nChanged inputs (%u)\n", d->change_count);
    // The changes come already ordered, so the cap cuts off the end of that ranking.
    U32 shown = all ? d->change_count : std::min<U32>(d->change_count, BUILD_DIFF_LIST_MAX);
    for (U32 i = 0; i < shown; i += 1) {
        const DiffChange *change = &d->changes[i];
        s8_list_push_format(out, arena, "  %v (%s) -> %u step%s ran because of it\n",
                            s8_quoted_for_terminal(arena, change->path),
                            change->kind == DiffChange_Modified ? "modified" : "modified since the old build began",
                            change->steps, change->steps == 1 ? "" : "s");
    }
    if (d->change_count > shown) {
        s8_list_push_format(out, arena, "  and %u more (--all lists them)\n", d->change_count - shown);
    }
}

// ---- Critical paths --------------------------------------------------------------------------

// What a step of a critical path did, beside its label: the file it wrote
// last, else its command line, cut short.
static S8 diff_path_what(Arena *arena, Capture *c, Process *p, S8 top_folder)
{
    // The first usable entry wins, so the list order decides which file stands for the step.
    for (FileRef *ref = p->writes; ref; ref = ref->next) {
        // A reference beyond the string table has no path to show, so it is passed over before the
        // lookup.
        if ((I64)ref->file >= string_set_count(&c->strings)) {
            continue;
        }
        // Made relative before the prefix test below, so that a build whose top folder is
        // /tmp/work still shows its outputs: /tmp/work/a.o becomes "a.o" and passes, while
        // /tmp/cc1.s stays absolute and is skipped.
        S8 path = diff_relative(arena, capture_string(c, ref->file + 1), top_folder);
        if (!s8_starts_with(path, s8("/tmp/")) && !s8_starts_with(path, s8("/dev/"))) {
            return s8_format(arena, "-> %v", s8_quoted_for_terminal(arena, path));
        }
    }
    // Reached when the process wrote nothing, or only files that were passed over above.
    S8 command = diff_relative(arena, build_summary_command(arena, p), top_folder);
    const I64 most = 72;
    // This compares bytes, whereas diff_column counts characters. A command of 80 bytes but 60
    // characters comes in here, is not cut, and gets 12 spaces of padding that the loop below
    // takes off again.
    if (command.count > most) {
        // Cut with "…" when longer than that many characters; the padding
        // of a shorter one goes.
        command = diff_column(arena, command, most);
        while (command.count > 0 && command.ptr[command.count - 1] == ' ') {
            command.count -= 1;
        }
    }
    // Quoted after the cut, so the cut cannot fall inside an escape; the quoted text may therefore
    // be longer than `most`.
    return s8_format(arena, "$ %v", s8_quoted_for_terminal(arena, command));
}

// Prints the critical path in the order the summary holds it; `c` and `s` must belong to the same
// build.
static void diff_text_path(S8List *out, Arena *arena, Capture *c, const BuildSummary *s, const char *name)
{
    // The sum of the steps' own spans, not the time from the first start to the last end, so gaps
    // between steps are not in it.
    I64 work = 0;
    for (U32 i = 0; i < s->critical_count; i += 1) {
        work = i64_add_saturated(work, diff_duration(c, s->critical[i]));
    }
    s8_list_push_format(out, arena, "\nCritical path of the %s build: %u step%s, %.3f s (%s)\n", name,
                        s->critical_count, s->critical_count == 1 ? "" : "s", diff_seconds(work),
                        critical_rule_text(s->critical_rule));
    S8 top_folder = diff_top_folder(c, s);
    for (U32 i = 0; i < s->critical_count; i += 1) {
        Process *p = s->critical[i];
        s8_list_push_format(out, arena, "  %9.3f s  %v  %v\n", diff_seconds(diff_duration(c, p)),
                            s8_quoted_for_terminal(arena, build_step_label(arena, c, p)),
                            diff_path_what(arena, c, p, top_folder));
    }
}

void build_diff_text(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name, bool all)
{
    // Both summaries need a `top` process, which is read below without a test.
    const BuildSummary *o = d->old_summary;
    const BuildSummary *n = d->new_summary;
    // New less old, as in the lists of pairs: 10 s -> 8 s prints -2.000 s and -20.0%.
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
    s8_list_push_format(out, arena, "Steps         %u -> %u  (%u re-ran, %u new, %u not run in the new build)\n",
                        d->old_step_count, d->ran_count, d->reran_count, d->ran_count - d->reran_count,
                        d->not_run_count);
    s8_list_push_format(out, arena, "Failed        %u -> %u\n", o->failed_count, n->failed_count);

    // The changed inputs come first because the reasons given for the steps below refer to them.
    diff_text_changes(out, arena, d, all);
    diff_text_ran(out, arena, new_c, d, true, all);
    diff_text_ran(out, arena, new_c, d, false, all);
    diff_text_not_run(out, arena, old_c, d, all);

    s8_list_push(out, arena, s8("\nDuration changes of the matched processes (own time: a process's wall time less "
                                "the time its children ran)\n"));
    diff_text_pairs(out, arena, old_c, "Slower, by seconds", d->slower, d->slower_count);
    diff_text_pairs(out, arena, old_c, "Faster, by seconds", d->faster, d->faster_count);
    // No newline at the end, because diff_text_pairs starts its title with one. The percentage is
    // computed from the constant, so 0.01 prints as 1% and the text follows if the floor changes.
    s8_list_push_format(out, arena, "\n(By ratio: processes that lasted at least %.0f%% of the longer wall time)",
                        BUILD_DIFF_RELATIVE_FLOOR * 100.0);
    diff_text_pairs(out, arena, old_c, "Slower, by ratio", d->slower_relative, d->slower_relative_count);
    diff_text_pairs(out, arena, old_c, "Faster, by ratio", d->faster_relative, d->faster_relative_count);

    // These three arrays run in parallel: index 0 is the old build and 1 the new one in each. An
    // order that differs in one of them would look up processes in the wrong capture.
    const BuildSummary *sides[] = {o, n};
    Capture *captures[] = {old_c, new_c};
    const char *names[] = {"old", "new"};
    for (int side = 0; side < 2; side += 1) {
        const BuildSummary *s = sides[side];
        // A build without failures gets no section here; its 0 already stands in the summary lines
        // at the top.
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
    // A second loop, so that the failures of both builds come before either critical path.
    for (int side = 0; side < 2; side += 1) {
        diff_text_path(out, arena, captures[side], sides[side], names[side]);
    }
}

// ---- JSON ----------------------------------------------------------------------------------

static void diff_json_process(S8List *out, Arena *arena, Capture *c, const Process *p)
{
    Process *q = (Process *)p;
    // "seconds" is the full wall time of the process, children included, unlike the own times in
    // the lists of pairs.
    s8_list_push_format(out, arena, "{\"pid\": %llu, \"label\": %v, \"command\": %v, \"seconds\": %.9f}",
                        (unsigned long long)p->pid, json_string_literal(arena, process_exec_label(c, q->last_exec)),
                        json_string_literal(arena, build_summary_command(arena, p)), diff_seconds(diff_duration(c, p)));
}

// Begins with a comma, so it can only follow another member of an open object. `name` goes in
// unescaped and must be a plain literal; the same holds for diff_json_pairs.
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

// Writes two members, "steps" and "changed_inputs". Each step is written, including those without
// outputs that the text leaves out by default, so the array lengths agree with the counts given
// ahead of them.
static void diff_json_steps(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d)
{
    s8_list_push_format(out, arena, ",\n \"steps\": {\"old_count\": %u, \"new_count\": %u, \"re_ran_count\": %u, "
                                    "\"new_step_count\": %u, \"not_run_count\": %u,\n  \"ran\": [",
                        d->old_step_count, d->ran_count, d->reran_count, d->ran_count - d->reran_count,
                        d->not_run_count);
    for (U32 i = 0; i < d->ran_count; i += 1) {
        const DiffStep *step = &d->ran[i];
        // The old values are formatted to strings first so that the same slot can take a number or
        // an unquoted null, which is what a new step gets. The object stays open for the two cause
        // arrays below.
        s8_list_push_format(out, arena, "%s{\"re_ran\": %s, \"label\": %v, \"output\": %v, \"outputs\": %u, "
                                        "\"old_pid\": %v, \"new_pid\": %llu, \"old_seconds\": %v, \"new_seconds\": %.9f, ",
                            i ? ",\n   " : "\n   ", step->old_process ? "true" : "false",
                            json_string_literal(arena, process_exec_label(new_c, step->new_process->last_exec)),
                            json_string_literal(arena, step->output), step->output_count,
                            step->old_process ? s8_format(arena, "%llu", (unsigned long long)step->old_process->pid)
                                              : s8("null"),
                            (unsigned long long)step->new_process->pid,
                            step->old_process ? s8_format(arena, "%.9f", diff_seconds(step->old_duration)) : s8("null"),
                            diff_seconds(step->new_duration));
        s8_list_push(out, arena, s8("\"changed\": ["));
        // Counts the entries written rather than using `k`, because skipped causes would otherwise
        // leave a comma before the first entry. It is reset for the second array.
        U32 listed = 0;
        for (U32 k = 0; k < step->cause_count; k += 1) {
            if (step->causes[k].change) {
                s8_list_push_format(out, arena, "%s%v", listed++ ? ", " : "",
                                    json_string_literal(arena, step->causes[k].path));
            }
        }
        s8_list_push(out, arena, s8("], \"rebuilt\": ["));
        listed = 0;
        for (U32 k = 0; k < step->cause_count; k += 1) {
            const DiffCause *cause = &step->causes[k];
            if (cause->writer) {
                // The writer is given by its pid in the new build, which leads to its own entry
                // under "ran" through "new_pid".
                s8_list_push_format(out, arena, "%s{\"path\": %v, \"by_pid\": %llu}", listed++ ? ", " : "",
                                    json_string_literal(arena, cause->path),
                                    (unsigned long long)d->ran[cause->writer - 1].new_process->pid);
            }
        }
        s8_list_push(out, arena, s8("]}"));
    }
    s8_list_push(out, arena, s8("],\n  \"not_run\": ["));
    for (U32 i = 0; i < d->not_run_count; i += 1) {
        const DiffStep *step = &d->not_run[i];
        s8_list_push_format(out, arena, "%s{\"label\": %v, \"output\": %v, \"outputs\": %u, \"old_pid\": %llu, "
                                        "\"old_seconds\": %.9f}",
                            i ? ",\n   " : "\n   ",
                            json_string_literal(arena, process_exec_label(old_c, step->old_process->last_exec)),
                            json_string_literal(arena, step->output), step->output_count,
                            (unsigned long long)step->old_process->pid, diff_seconds(step->old_duration));
    }
    s8_list_push(out, arena, s8("]}"));
    // Changed inputs: null when the new recording cannot tell.
    s8_list_push(out, arena, s8(",\n \"changed_inputs\": "));
    // null means unknown and an empty array means none were seen, so a script can tell them apart.
    // Returning here leaves the document well formed, as "steps" is closed already and null
    // completes this member.
    if (!d->mtimes_known) {
        s8_list_push(out, arena, s8("null"));
        return;
    }
    s8_list_push(out, arena, s8("["));
    for (U32 i = 0; i < d->change_count; i += 1) {
        const DiffChange *change = &d->changes[i];
        // An old modification time of 0 means the old build did not read the file and becomes
        // null, so that it is not taken for a real time.
        s8_list_push_format(out, arena, "%s{\"path\": %v, \"change\": \"%s\", \"old_mtime_ns\": %v, "
                                        "\"new_mtime_ns\": %lld, \"steps\": %u}",
                            i ? ",\n  " : "\n  ", json_string_literal(arena, change->path),
                            change->kind == DiffChange_Modified ? "modified" : "newer_than_old_build",
                            change->old_mtime ? s8_format(arena, "%lld", (long long)change->old_mtime) : s8("null"),
                            (long long)change->new_mtime, change->steps);
    }
    s8_list_push(out, arena, s8("]"));
}

static void diff_json_side(S8List *out, Arena *arena, Capture *c, const BuildSummary *s, const char *name, S8 file)
{
    // The comma is chosen by the first letter of `name`: "old" follows the opening brace directly
    // and gets none, "new" gets one. The old side therefore has to be written first.
    s8_list_push_format(out, arena, "%s\n \"%s\": {\"recording\": %v, \"build\": ", name[0] == 'o' ? "" : ",", name,
                        json_string_literal(arena, file));
    diff_json_process(out, arena, c, s->top);
    s8_list_push_format(out, arena, ", \"wall_seconds\": %.9f, \"process_count\": %llu, \"critical_path_rule\": \"%s\"",
                        diff_seconds(diff_wall(s)), (unsigned long long)s->process_count,
                        critical_rule_name(s->critical_rule));
    // Both lists start with their own comma and land inside this side's object, which the last
    // push closes.
    diff_json_processes(out, arena, c, "failed", s->failed, s->failed_count);
    diff_json_processes(out, arena, c, "critical_path", s->critical, s->critical_count);
    s8_list_push(out, arena, s8("}"));
}

void build_diff_json(S8List *out, Arena *arena, Capture *old_c, Capture *new_c, const BuildDiff *d,
                     S8 old_name, S8 new_name)
{
    // The helpers from here on add their own leading commas, so they can be reordered among
    // themselves, but the old side must stay directly after this brace.
    s8_list_push(out, arena, s8("{"));
    diff_json_side(out, arena, old_c, d->old_summary, "old", old_name);
    diff_json_side(out, arena, new_c, d->new_summary, "new", new_name);
    s8_list_push_format(out, arena, ",\n \"matched\": %llu", (unsigned long long)d->matched);
    // Each of these two lists holds processes of one build only, so each is paired with that
    // build's capture.
    diff_json_processes(out, arena, old_c, "only_old", d->only_old, d->only_old_count);
    diff_json_processes(out, arena, new_c, "only_new", d->only_new, d->only_new_count);
    diff_json_pairs(out, arena, old_c, "slower", d->slower, d->slower_count);
    diff_json_pairs(out, arena, old_c, "faster", d->faster, d->faster_count);
    diff_json_pairs(out, arena, old_c, "slower_relative", d->slower_relative, d->slower_relative_count);
    diff_json_pairs(out, arena, old_c, "faster_relative", d->faster_relative, d->faster_relative_count);
    diff_json_steps(out, arena, old_c, new_c, d);
    s8_list_push(out, arena, s8("}\n"));
}
