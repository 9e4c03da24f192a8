/*
 * Picks one process of a recording as the top of a build, measures the processes below it, and
 * renders the result as text for a terminal or as JSON. build_summary_compute does the measuring:
 * build_focus chooses the top, build_subtree flattens its descendants into one list, and that list
 * feeds the failures, the longest processes, the parallel shares, the critical path and the usage.
 * The two writers, build_summary_text and build_summary_json, take the filled BuildSummary and
 * must run after a compute that returned true, since they dereference its top. Times are 64-bit
 * nanoseconds, subtracted with saturation and turned into seconds only when printed.
 */
#include "model/build_summary.h"

#include <algorithm>

#include "model/capture_json.h"
#include "model/process_name.h"

// A process without a recorded exit is taken to last until the recording's end, but no shorter
// than to its own start, so its duration can't come out negative: a start of 50 in a recording
// that ends at 40 gives 50, a life of 0. A recorded end time is returned as it is.
I64 build_summary_end(const Capture *c, const Process *p)
{
    if (p->exit_kind != ExitKind_None && p->end_time != TIME_MIN) {
        return p->end_time;
    }
    I64 end = c->end_time;
    return end > process_start_time(p) ? end : process_start_time(p);
}

// A process that is still running is no failure, nor is one that exited with 0; being stopped by a
// signal counts like being killed by one.
static bool build_summary_failed(const Process *p)
{
    return p->exit_kind == ExitKind_Signalled || p->exit_kind == ExitKind_Stopped ||
           (p->exit_kind == ExitKind_Exited && p->exit_value != 0);
}

// The list has room for every process of the recording, so no subtree can overrun it. A null top
// gives an empty list. build_diff_steps.cpp relies on the order: a process is followed directly by
// its whole subtree, child after child.
Process **build_subtree(Arena *arena, Capture *c, Process *top, U64 *count)
{
    Process **list = arena_push_array<Process *>(arena, (I64)c->process_count + 1);
    U64 n = 0;
    for (Process *p = top; p; p = process_next_in_tree(p, top)) {
        list[n++] = p;
    }
    *count = n;
    return list;
}

// A pid of 0 means that none was asked for: the launched process is taken if the recording has
// one, else the largest root tree. A pid that matches nothing returns null and does not fall back
// to the other two choices, so a wrong id is not answered with another build.
Process *build_focus(Capture *c, U64 pid, U8 *choice)
{
    Process *top = nullptr;
    U8 chosen = BuildChoice_Pid;
    if (pid != 0) {
        // Processes that ended are no longer in the pid table; the newest
        // with the id is the one meant.
        for (Process *p = c->first_root; p; p = process_next_in_tree(p, nullptr)) {
            // With equal start times the later one in tree order wins, because of the >=.
            if (p->pid == pid && (!top || process_start_time(p) >= process_start_time(top))) {
                top = p;
            }
        }
    } else if ((top = capture_launched_process(c)) != nullptr) {
        chosen = BuildChoice_Launched;
    } else {
        chosen = BuildChoice_Largest;
        U64 most = 0;
        for (Process *root = c->first_root; root; root = root->next_sibling) {
            U64 count = 0;
            for (Process *p = root; p; p = process_next_in_tree(p, root)) {
                count += 1;
            }
            // The count includes the root itself. The comparison is strict, so the first of
            // equally large trees stays: roots with 3, 7 and 7 processes give the second.
            if (!top || count > most) {
                top = root;
                most = count;
            }
        }
    }
    // Callers that don't care how the process was chosen may pass null.
    if (choice) {
        *choice = chosen;
    }
    return top;
}

// Whether a process only wrapped one child: one child ran for at least half
// of its life, and its children together for at least three quarters (the
// rest is starting up and waiting: a shell running one command, the gcc
// driver running cc1 and as, collect2 running ld). Its time is essentially
// that child's, which the longest list shows instead; along a chain of such
// wrappers only the innermost is left. A process that ran many steps (make,
// configure, libtool's scripts) has no child that long and stays.
static bool build_summary_wraps_child(const Capture *c, const Process *p)
{
    I64 start = process_start_time(p);
    I64 end = build_summary_end(c, p);
    I64 life = i64_sub_saturated(end, start);
    // A life of zero would pass the half and three-quarter tests below trivially, so it is ruled
    // out here along with processes that have no children.
    if (life <= 0 || !p->first_child) {
        return false;
    }
    // Children are in start order; their union is measured within the
    // parent's life, as children may outlive it.
    I64 covered = 0;
    I64 longest = 0;
    // The current run of overlapping children, not yet added to `covered`. TIME_MIN as its end
    // makes the first child open a run, and since that is below run_start, the empty initial run
    // adds nothing.
    I64 run_start = 0;
    I64 run_end = TIME_MIN;
    for (const Process *child = p->first_child; child; child = child->next_sibling) {
        // Clipped to the parent's life; a child that falls wholly outside it ends up with e <= s
        // and is skipped.
        I64 s = std::max(process_start_time(child), start);
        I64 e = std::min(build_summary_end(c, child), end);
        if (e <= s) {
            continue;
        }
        // Saturating: a recording may hold any 64-bit times.
        longest = std::max(longest, i64_sub_saturated(e, s));
        // A gap closes the run. Children at 0-4, 2-6 and 8-10 merge into 0-6, which is added when
        // 8 > 6 is seen; the run 8-10 is added after the loop, for 8 in all. This works only
        // because children come in start order.
        if (s > run_end) {
            covered = i64_add_saturated(covered, run_end > run_start ? i64_sub_saturated(run_end, run_start) : 0);
            run_start = s;
            run_end = e;
        } else {
            run_end = std::max(run_end, e);
        }
    }
    // The last run has no later child to close it.
    covered = i64_add_saturated(covered, run_end > run_start ? i64_sub_saturated(run_end, run_start) : 0);
    // The first test is "twice longest is at least life", written without a multiplication that
    // could overflow. With a life of 100, a longest child of 60 and 80 covered, 60 >= 40 and 20 <=
    // 25 hold, so it is a wrapper; with 70 covered, 30 > 25 and it stays in the list.
    return longest >= life - longest && life - covered <= life / 4;
}

// Returns false when there is no process to summarize; `out` is then zeroed except for the choice.
// The arrays are allocated in `arena` but hold pointers to the capture's own processes, so both
// must outlive the summary.
bool build_summary_compute(Arena *arena, Capture *c, U64 pid, BuildSummary *out)
{
    *out = BuildSummary{};
    Process *top = build_focus(c, pid, &out->choice);
    if (!top) {
        return false;
    }
    out->top = top;
    U64 n = 0;
    Process **all = build_subtree(arena, c, top, &n);
    out->process_count = n;
    out->start = process_start_time(top);
    out->end = out->start;
    U32 failed = 0;
    // The build ends with its last process, not with the top, since descendants may outlive it.
    // Failures are only counted here, so that their array can be sized before it is filled in a
    // second pass.
    for (U64 i = 0; i < n; i += 1) {
        out->end = std::max(out->end, build_summary_end(c, all[i]));
        failed += build_summary_failed(all[i]) ? 1 : 0;
    }

    // Failures in tree order.
    out->failed = arena_push_array<Process *>(arena, failed ? failed : 1);
    for (U64 i = 0; i < n; i += 1) {
        if (build_summary_failed(all[i])) {
            out->failed[out->failed_count++] = all[i];
        }
    }

    // The longest, kept sorted while walking (ties: the earlier start first);
    // a process that only wrapped one child counts as that child.
    out->longest = arena_push_array<Process *>(arena, BUILD_SUMMARY_LONGEST);
    // Strict on both keys, so processes equal in duration and start are not swapped and keep their
    // tree order.
    auto longer = [c](const Process *a, const Process *b) {
        I64 da = i64_sub_saturated(build_summary_end(c, a), process_start_time(a));
        I64 db = i64_sub_saturated(build_summary_end(c, b), process_start_time(b));
        return da != db ? da > db : process_start_time(a) < process_start_time(b);
    };
    for (U64 i = 0; i < n; i += 1) {
        Process *p = all[i];
        U32 at = out->longest_count;
        if (at == BUILD_SUMMARY_LONGEST) {
            // The cheap comparison comes first, as the wrapper test walks all children. A full
            // list only takes a process that beats its last entry.
            if (!longer(p, out->longest[at - 1]) || build_summary_wraps_child(c, p)) {
                continue;
            }
            // The last entry's slot is reused: it is dropped by being overwritten, and
            // longest_count stays at the limit.
            at -= 1;
        } else if (build_summary_wraps_child(c, p)) {
            continue;
        } else {
            out->longest_count += 1;
        }
        // One step of an insertion sort: shorter entries move down until the place for `p` is
        // free. With 9, 5, 2 and a new 6, the 2 and the 5 move and the 6 lands at index 1.
        while (at > 0 && longer(p, out->longest[at - 1])) {
            out->longest[at] = out->longest[at - 1];
            at -= 1;
        }
        out->longest[at] = p;
    }

    // The profiles are needed only until their shares have been taken, so they go to the scratch
    // arena while the shares go to `arena`. The last argument selects whether only working
    // processes count or all that are alive.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    ParallelProfile working = parallel_profile(scratch.arena, c, all, n, true);
    out->parallel_count = parallel_profile_shares(arena, working, &out->parallel);
    ParallelProfile alive = parallel_profile(scratch.arena, c, all, n, false);
    out->parallel_all_count = parallel_profile_shares(arena, alive, &out->parallel_all);
    scratch_end(scratch);

    CriticalPath path = critical_path_compute(arena, c, top, all, n);
    out->critical = path.steps;
    out->critical_count = path.count;
    out->critical_rule = path.rule;
    out->critical_steps = path.detail;
    // Needs the final start and end, so it has to come after the loop that extends out->end.
    build_usage_compute(arena, c, all, n, out->start, out->end, &out->usage);
    return true;
}

// ---- Output ------------------------------------------------------------------------------

S8 build_summary_command(Arena *arena, const Process *p)
{
    // Arguments are joined by single spaces without quoting, so the result is for reading and not
    // for running again: `sh -c "a b"` becomes `sh -c a b`. Escaping for the terminal or for JSON
    // is left to the callers. A process with no arguments gives an empty string.
    const ProcessExec *exec = p->last_exec;
    S8List parts = {};
    for (U32 i = 0; i < exec->argc; i += 1) {
        s8_list_push(&parts, arena, exec->argv[i]);
    }
    return s8_list_join(arena, parts, S8Join{S8{}, s8(" "), S8{}});
}

S8 process_exit_text(Arena *arena, const Process *p)
{
    switch (p->exit_kind) {
    case ExitKind_Exited:
        return s8_format(arena, "exited %lld", (long long)p->exit_value);
    case ExitKind_Signalled:
        return s8_format(arena, "killed by signal %lld", (long long)p->exit_value);
    case ExitKind_Stopped:
        return s8_format(arena, "stopped by signal %lld", (long long)p->exit_value);
    // Covers ExitKind_None, and with it processes whose exit was not recorded.
    default:
        return s8("still running");
    }
}

// Names the parent only where the label alone would be ambiguous: a process without children,
// labelled with just its program's name, under a parent of ToolClass_Other that has a different
// label. A childless `sed` below such a parent labelled `configure` becomes "sed in configure".
S8 build_step_label(Arena *arena, Capture *c, Process *p)
{
    S8 label = process_exec_label(c, p->last_exec);
    // A label that says more than the program's name ("cc1 in parse.c", "as →
    // parse.o") needs no parent to place it.
    if (p->first_child || !p->parent || !process_exec_label_is_program(c, p->last_exec)) {
        return label;
    }
    S8 parent = process_exec_label(c, p->parent->last_exec);
    // Interned labels: one text, one address.
    if (parent.ptr == label.ptr || p->parent->last_exec->tool != ToolClass_Other) {
        return label;
    }
    return s8_format(arena, "%v in %v", label, parent);
}

static const char *build_choice_text(U8 choice)
{
    switch (choice) {
    case BuildChoice_Launched: return "the build the recording launched";
    case BuildChoice_Largest: return "the top-level process with the most descendants";
    default: return "the process asked for";
    }
}

// The values of the JSON field "chosen_as". They are separate from the sentences above, so the
// text can be reworded without changing what programs read.
static const char *build_choice_name(U8 choice)
{
    switch (choice) {
    case BuildChoice_Launched: return "launched";
    case BuildChoice_Largest: return "most_descendants";
    default: return "pid";
    }
}

// Puts the path back together from the fields build_summary_compute spread over the summary, for
// the critical_step_* and critical_path_totals helpers. The initializer is positional, so it has
// to follow the field order of CriticalPath.
static CriticalPath build_summary_path(const BuildSummary *s)
{
    return CriticalPath{s->critical, s->critical_count, s->critical_rule, s->critical_steps, s->start, s->end};
}

static double seconds_from_ns(I64 ns)
{
    return (double)ns / 1e9;
}

// ---- Configure's probes ------------------------------------------------------------------

// Whether the program is a script named "configure": run by its own name or
// as an interpreter's first argument.
static bool summary_runs_configure(const Capture *c, const ProcessExec *e)
{
    S8 configure = s8("configure");
    // The separator follows the platform of the recording, not of the machine that reads it.
    U8 separator = c->platform == Platform_Windows ? '\\' : '/';
    if (s8_equal(s8_path_last_component(capture_string(c, e->executable), separator), configure)) {
        return true;
    }
    // argv[0] covers a script run by its own name and argv[1] one given to an interpreter, as in
    // `sh ./configure`. Later arguments are not looked at, so a command that merely mentions such
    // a file further on doesn't match. The whole last component must be equal: `configure.ac` is
    // not enough.
    for (U32 i = 0; i < e->argc && i < 2; i += 1) {
        if (s8_equal(s8_path_last_component(e->argv[i], separator), configure)) {
            return true;
        }
    }
    return false;
}

// The configure script `p` is a probe of, or null: a configure script finds
// out what the system has by running programs (compiling and linking its
// conftest files, asking for versions, testing its shells) and expects many
// to fail, so every process it started is one. Each ancestor counts with the
// program it ran when it started the next one down: a subshell forked by the
// script before it ran another program is the script's.
static Process *summary_probe_configure(const Capture *c, Process *p)
{
    // Walks upwards, so with nested configure scripts the innermost one is returned. `p` itself is
    // not tested: a configure script that fails is an ordinary failure unless another one started
    // it.
    for (Process *below = p, *a = p->parent; a; below = a, a = a->parent) {
        const ProcessExec *e = &a->first_exec;
        I64 forked = process_start_time(below);
        // Finds the program that was running at the fork. With programs started at 0, 10 and 30
        // and a child forked at 20, it stops at the one from 10; one started at the very time of
        // the fork counts as already running.
        while (e->next && e->next->time <= forked) {
            e = e->next;
        }
        // A fork carries its parent's program, which the parent answers for.
        bool fork = e == &a->first_exec && e->argc == 0 && a->parent;
        // For a bare fork the walk simply goes on: the next round looks at its parent, as of the
        // time this process was forked.
        if (!fork && summary_runs_configure(c, e)) {
            return a;
        }
    }
    return nullptr;
}

// Appends to `out`, with the pieces formatted in `arena`, which must live as long as the list is
// used. Labels and commands come from the recording and are quoted before they reach the terminal.
void build_summary_text(S8List *out, Arena *arena, Capture *c, const BuildSummary *s)
{
    Process *top = s->top;
    I64 wall = i64_sub_saturated(s->end, s->start);
    s8_list_push_format(out, arena, "Build         %v (pid %llu)\n",
                        s8_quoted_for_terminal(arena, process_exec_label(c, top->last_exec)),
                        (unsigned long long)top->pid);
    s8_list_push_format(out, arena, "Chosen as     %s\n", build_choice_text(s->choice));
    s8_list_push_format(out, arena, "Command       %v\n",
                        s8_quoted_for_terminal(arena, build_summary_command(arena, top)));
    s8_list_push_format(out, arena, "Wall time     %.3f s\n", seconds_from_ns(wall));
    s8_list_push_format(out, arena, "Processes     %llu\n", (unsigned long long)s->process_count);
    // Includes configure's probes, so this number can be larger than the number of lines listed
    // below it.
    s8_list_push_format(out, arena, "Failed        %u\n", s->failed_count);
    if (c->events_dropped) {
        s8_list_push(out, arena, s8("Incomplete    the tracer lost events while recording\n"));
    }
    if (c->cut_short) {
        s8_list_push(out, arena, s8("Cut short     the recorder was stopped before it finished: the recording "
                                    "holds what it wrote until then\n"));
    }
    // A configure script expects many of its probes to fail: they are one
    // line per script, where its first failed probe would be.
    Process **probe_of = arena_push_array<Process *>(arena, s->failed_count ? s->failed_count : 1);
    // Worked out for all failures first, because the loop below compares each one with the entire
    // list.
    for (U32 i = 0; i < s->failed_count; i += 1) {
        probe_of[i] = summary_probe_configure(c, s->failed[i]);
    }
    for (U32 i = 0; i < s->failed_count; i += 1) {
        Process *p = s->failed[i];
        Process *configure = probe_of[i];
        if (!configure) {
            s8_list_push_format(out, arena, "  %v  %v (pid %llu)  %v\n", process_exit_text(arena, p),
                                s8_quoted_for_terminal(arena, process_exec_label(c, p->last_exec)),
                                (unsigned long long)p->pid,
                                s8_quoted_for_terminal(arena, build_summary_command(arena, p)));
            continue;
        }
        bool listed = false;
        U32 probes = 0;
        // `listed` tells whether an earlier failure has already printed this script's line, while
        // `probes` counts over the whole list. If failures 0 and 2 belong to one script, 0 prints
        // "2 probes failed" and 2 prints nothing.
        for (U32 j = 0; j < s->failed_count; j += 1) {
            listed = listed || (j < i && probe_of[j] == configure);
            probes += probe_of[j] == configure ? 1 : 0;
        }
        if (!listed) {
            s8_list_push_format(out, arena, "  configure (pid %llu): %u probe%s failed, as configure expects\n",
                                (unsigned long long)configure->pid, probes, probes == 1 ? "" : "s");
        }
    }
    s8_list_push(out, arena, s8("\nLongest processes\n"));
    for (U32 i = 0; i < s->longest_count; i += 1) {
        Process *p = s->longest[i];
        s8_list_push_format(out, arena, "  %10.3f s  %v (pid %llu)\n",
                            seconds_from_ns(i64_sub_saturated(build_summary_end(c, p), process_start_time(p))),
                            s8_quoted_for_terminal(arena, build_step_label(arena, c, p)),
                            (unsigned long long)p->pid);
    }
    s8_list_push(out, arena, s8("\nParallelism (share of the wall time with N processes working; a process works while "
                                "none of its children runs)\n"));
    for (U32 i = 0; i < s->parallel_count; i += 1) {
        const ParallelShare *share = &s->parallel[i];
        // A build with no measurable wall time shows 0% instead of dividing by zero.
        double percent = wall > 0 ? 100.0 * (double)share->duration / (double)wall : 0.0;
        s8_list_push_format(out, arena, "  %6u  %5.1f%%  %10.3f s\n", share->processes, percent,
                            seconds_from_ns(share->duration));
    }
    s8_list_push_format(out, arena,
                        "\nCritical path, %s\n  (start after the build's start, wait before it, its time on the path, "
                        "share of the wall time)\n",
                        critical_rule_text(s->critical_rule));
    CriticalPath path = build_summary_path(s);
    auto percent_of_wall = [wall](I64 t) { return wall > 0 ? 100.0 * (double)t / (double)wall : 0.0; };
    for (U32 i = 0; i < s->critical_count; i += 1) {
        Process *p = s->critical[i];
        I64 on_path = critical_step_time(&path, i);
        // The columns must stay in the order the heading above announces: start, wait, time on the
        // path, share.
        s8_list_push_format(out, arena, "  %+10.3f s  %8.3f s  %10.3f s  %5.1f%%  %v (pid %llu)\n",
                            seconds_from_ns(i64_sub_saturated(process_start_time(p), s->start)),
                            seconds_from_ns(critical_step_wait(&path, i)), seconds_from_ns(on_path),
                            percent_of_wall(on_path), s8_quoted_for_terminal(arena, build_step_label(arena, c, p)),
                            (unsigned long long)p->pid);
        const CriticalStep *step = &s->critical_steps[i];
        // A line is printed only for waits that are not zero, and both kinds share one line when
        // both occurred.
        if (step->wait_slot > 0 && step->wait_idle > 0) {
            s8_list_push_format(out, arena,
                                "                 waited %.3f s for a job slot (others were working) and %.3f s "
                                "while nothing else ran\n",
                                seconds_from_ns(step->wait_slot), seconds_from_ns(step->wait_idle));
        } else if (step->wait_slot > 0) {
            s8_list_push_format(out, arena, "                 waited %.3f s for a job slot (others were working)\n",
                                seconds_from_ns(step->wait_slot));
        } else if (step->wait_idle > 0) {
            s8_list_push_format(out, arena, "                 waited %.3f s while nothing else ran\n",
                                seconds_from_ns(step->wait_idle));
        }
        I64 early = critical_step_early(&path, i);
        // Being early refers to when the files a step read were ready, so it is shown only if the
        // path was found by the files rule.
        if (early > 0 && s->critical_rule == CriticalRule_Files) {
            s8_list_push_format(out, arena,
                                "                 started %.3f s before what it read was ready (the step before's "
                                "time)\n",
                                seconds_from_ns(early));
        }
    }
    // The four parts are printed as a sum equal to the wall time, under the files rule only; an
    // empty path has no last step to measure the tail from.
    if (s->critical_rule == CriticalRule_Files && s->critical_count > 0) {
        CriticalTotals t = critical_path_totals(&path);
        s8_list_push_format(out, arena,
                            "  Wall time %.3f s = %.3f s in the steps (%.1f%%) + %.3f s waiting for a job slot (%.1f%%) "
                            "+ %.3f s while nothing else ran (%.1f%%) + %.3f s after the last step (%.1f%%)\n",
                            seconds_from_ns(t.wall), seconds_from_ns(t.steps), percent_of_wall(t.steps),
                            seconds_from_ns(t.wait_slot), percent_of_wall(t.wait_slot), seconds_from_ns(t.wait_idle),
                            percent_of_wall(t.wait_idle), seconds_from_ns(t.tail), percent_of_wall(t.tail));
    }
    build_usage_text(out, arena, c, &s->usage, wall);
}

// One process as a JSON object; `extra` (fields with a leading ", ") goes
// before its closing brace.
static void build_summary_json_process(S8List *out, Arena *arena, Capture *c, const BuildSummary *s,
                                       const Process *p, S8 extra = S8{})
{
    // `extra` is inserted as it is, so it must already be valid JSON and begin with its own comma,
    // such as `, "wait_seconds": 0.5`. Label and command are escaped here. "start_seconds" counts
    // from the build's start, not from the recording's.
    Process *q = (Process *)p;
    s8_list_push_format(out, arena, "{\"pid\": %llu, \"label\": %v, \"command\": %v, \"start_seconds\": %.9f, "
                                    "\"seconds\": %.9f, \"exit_kind\": %u, \"exit_value\": %lld%v}",
                        (unsigned long long)p->pid, json_string_literal(arena, process_exec_label(c, q->last_exec)),
                        json_string_literal(arena, build_summary_command(arena, p)),
                        seconds_from_ns(i64_sub_saturated(process_start_time(p), s->start)),
                        seconds_from_ns(i64_sub_saturated(build_summary_end(c, p), process_start_time(p))), (unsigned)p->exit_kind,
                        (long long)p->exit_value, extra);
}

// Writes its comma first, so a field must already stand before it in the object. An empty list
// comes out as `[]`.
static void build_summary_json_list(S8List *out, Arena *arena, Capture *c, const BuildSummary *s, const char *name,
                                    Process **list, U32 count)
{
    s8_list_push_format(out, arena, ",\n \"%s\": [", name);
    for (U32 i = 0; i < count; i += 1) {
        s8_list_push(out, arena, i ? s8(",\n  ") : s8("\n  "));
        build_summary_json_process(out, arena, c, s, list[i]);
    }
    s8_list_push(out, arena, s8("]"));
}

static void build_summary_json_shares(S8List *out, Arena *arena, const char *name, const ParallelShare *shares,
                                      U32 count, I64 wall)
{
    s8_list_push_format(out, arena, ",\n \"%s\": [", name);
    for (U32 i = 0; i < count; i += 1) {
        const ParallelShare *share = &shares[i];
        // A fraction, where the text output gives a percentage: a quarter of the wall time is
        // 0.250000 here and 25.0% there.
        double fraction = wall > 0 ? (double)share->duration / (double)wall : 0.0;
        s8_list_push_format(out, arena, "%s{\"processes\": %u, \"seconds\": %.9f, \"share\": %.6f}", i ? ", " : "",
                            share->processes, seconds_from_ns(share->duration), fraction);
    }
    s8_list_push(out, arena, s8("]"));
}

// Opens the top-level object and closes it at the end; each field after "build" brings its own
// leading comma, so new fields must do the same.
void build_summary_json(S8List *out, Arena *arena, Capture *c, const BuildSummary *s)
{
    I64 wall = i64_sub_saturated(s->end, s->start);
    s8_list_push(out, arena, s8("{\"build\": "));
    build_summary_json_process(out, arena, c, s, s->top);
    // Start and end are also given as whole nanoseconds, since a double holds integers exactly
    // only up to 2^53 and large times would lose their last digits as seconds.
    s8_list_push_format(out, arena,
                        ",\n \"start_ns\": %lld, \"end_ns\": %lld, \"wall_seconds\": %.9f, \"process_count\": %llu, "
                        "\"events_dropped\": %s, \"cut_short\": %s, \"chosen_as\": \"%s\"",
                        (long long)s->start, (long long)s->end, seconds_from_ns(wall),
                        (unsigned long long)s->process_count, c->events_dropped ? "true" : "false",
                        c->cut_short ? "true" : "false", build_choice_name(s->choice));
    build_summary_json_list(out, arena, c, s, "failed", s->failed, s->failed_count);
    build_summary_json_list(out, arena, c, s, "longest", s->longest, s->longest_count);
    build_summary_json_shares(out, arena, "parallelism", s->parallel, s->parallel_count, wall);
    build_summary_json_shares(out, arena, "parallelism_all_processes", s->parallel_all, s->parallel_all_count, wall);
    s8_list_push_format(out, arena, ",\n \"critical_path_rule\": \"%s\"", critical_rule_name(s->critical_rule));
    s8_list_push(out, arena, s8(",\n \"critical_path\": ["));
    CriticalPath path = build_summary_path(s);
    for (U32 i = 0; i < s->critical_count; i += 1) {
        s8_list_push(out, arena, i ? s8(",\n  ") : s8("\n  "));
        const CriticalStep *step = &s->critical_steps[i];
        // Passed as `extra`, so these fields join the step's own process object. Unlike the text,
        // they are written for every step, zeros included, and "early_seconds" under any rule.
        S8 wait = s8_format(arena,
                            ", \"wait_seconds\": %.9f, \"wait_job_slot_seconds\": %.9f, \"wait_idle_seconds\": %.9f, "
                            "\"early_seconds\": %.9f, \"path_seconds\": %.9f, \"until_seconds\": %.9f",
                            seconds_from_ns(critical_step_wait(&path, i)), seconds_from_ns(step->wait_slot),
                            seconds_from_ns(step->wait_idle), seconds_from_ns(critical_step_early(&path, i)),
                            seconds_from_ns(critical_step_time(&path, i)),
                            seconds_from_ns(i64_sub_saturated(step->until, s->start)));
        build_summary_json_process(out, arena, c, s, s->critical[i], wait);
    }
    s8_list_push(out, arena, s8("]"));
    // The same condition as for the text's totals; otherwise the key "critical_path_time" is left
    // out altogether, which readers of the JSON have to expect.
    if (s->critical_rule == CriticalRule_Files && s->critical_count > 0) {
        CriticalTotals t = critical_path_totals(&path);
        s8_list_push_format(out, arena,
                            ",\n \"critical_path_time\": {\"steps_seconds\": %.9f, \"wait_job_slot_seconds\": %.9f, "
                            "\"wait_idle_seconds\": %.9f, \"after_last_step_seconds\": %.9f}",
                            seconds_from_ns(t.steps), seconds_from_ns(t.wait_slot), seconds_from_ns(t.wait_idle),
                            seconds_from_ns(t.tail));
    }
    build_usage_json(out, arena, c, &s->usage, wall);
    s8_list_push(out, arena, s8("}\n"));
}
