/*
 * Turns a build's process list and the machine's load samples into one BuildUsage, then prints
 * that as text or JSON. build_usage_compute must fill the struct before either writer gets it; the
 * writers add no measurements, they only derive shares from it and the wall time passed in. Both
 * writers test build_usage_recorded first, so a build without figures gives one short notice or a
 * null. The busiest list points at the capture's own processes, which therefore have to outlive
 * the struct. The two sample lookups are separate from this path and need the samples in ascending
 * time order.
 */
#include "model/build_usage.h"

#include <algorithm>

#include "model/build_summary.h"
#include "model/capture_json.h"

static U64 usage_cpu_ns(const Process *p)
{
    // Ranks the busiest processes and gives the first column of their table, so the order shown
    // always agrees with the totals beside it.
    return p->cpu_user_ns + p->cpu_system_ns;
}

// A sample's figures cover the time since the sample before; the first one
// has no such interval and counts only at its own time.
static void build_usage_machine(const Capture *c, I64 start, I64 end, BuildUsage *out)
{
    // Example: a build from 10 s to 20 s has samples at 8, 12 and 18 s, the last two reading 1000
    // and 4000. The one at 8 s is skipped, the one at 12 s counts for the 2 s after the start, the
    // one at 18 s for 6 s. The average is (2 x 1000 + 6 x 4000) / 8 = 3250, or 3.25 cores.
    I64 n = capture_load_count(c);
    double weighted = 0;
    double weight = 0;
    double plain = 0;
    for (I64 i = 0; i < n; i += 1) {
        const LoadSample *s = capture_load_at(c, i);
        if (s->cpu_count != 0) {
            out->cores = s->cpu_count; // a sample during the build, if any, has the last word
        }
        // The first sample gets an empty interval at its own time, so it adds to the peaks but has
        // no weight in a timed average.
        I64 from = i > 0 ? capture_load_at(c, i - 1)->time : s->time;
        if (from >= end && (i > 0 || s->time > end)) {
            break;
        }
        // An interval that ends exactly at the start shares no time with the build, hence the
        // strict test. The first sample is a single point and may lie on the start itself.
        bool overlaps = i > 0 ? s->time > start : s->time >= start;
        if (!overlaps) {
            continue;
        }
        out->sample_count += 1;
        out->cpu_milli_peak = std::max(out->cpu_milli_peak, s->cpu_milli);
        out->memory_peak = std::max(out->memory_peak, s->memory_used);
        out->memory_total = std::max(out->memory_total, s->memory_total);
        // Clips the interval to the build, so that load from before its start or after its end is
        // not weighted in.
        double span = (double)i64_sub_saturated(std::min(s->time, end), std::max(from, start));
        if (span > 0) {
            weighted += span * s->cpu_milli;
            weight += span;
        }
        plain += s->cpu_milli;
    }
    if (out->sample_count > 0) {
        // No sample has any weight when only the recording's first one counts or the build took no
        // time. The unweighted mean then stands in, which also avoids dividing by zero.
        double average = weight > 0 ? weighted / weight : plain / out->sample_count;
        // Adding a half before the cast rounds to the nearest thousandth of a core instead of
        // cutting off.
        out->cpu_milli_average = (U32)(average + 0.5);
    }
}

void build_usage_compute(Arena *arena, const Capture *c, Process *const *all, U64 count, I64 start, I64 end,
                         BuildUsage *out)
{
    *out = BuildUsage{};
    // This pass has to come before the array below is allocated: its count is the array's size.
    for (U64 i = 0; i < count; i += 1) {
        const Process *p = all[i];
        if (p->flags & ProcessFlag_HasUsage) {
            out->processes_with_usage += 1;
            out->cpu_user_ns += p->cpu_user_ns;
            out->cpu_system_ns += p->cpu_system_ns;
        }
    }
    build_usage_machine(c, start, end, out);

    // The busiest: every process that reported usage, sorted, the first few kept.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    // The extra element keeps the size above zero when no process reported usage.
    Process **used = arena_push_array<Process *>(scratch.arena, (I64)out->processes_with_usage + 1);
    U64 at = 0;
    for (U64 i = 0; i < count; i += 1) {
        if (all[i]->flags & ProcessFlag_HasUsage) {
            used[at++] = all[i];
        }
    }
    U64 keep = std::min<U64>(at, BUILD_USAGE_BUSIEST);
    // Orders only the first `keep` entries and leaves the rest unsorted, which is cheaper than a
    // full sort for a build of many thousand processes. Equal CPU times go by the earlier start.
    std::partial_sort(used, used + keep, used + at, [](const Process *a, const Process *b) {
        U64 ca = usage_cpu_ns(a);
        U64 cb = usage_cpu_ns(b);
        return ca != cb ? ca > cb : process_start_time(a) < process_start_time(b);
    });
    // The kept pointers are copied to the caller's arena because `used` belongs to the scratch
    // space that ends below.
    out->busiest = arena_push_array<Process *>(arena, (I64)keep + 1);
    for (U64 i = 0; i < keep; i += 1) {
        out->busiest[i] = used[i];
    }
    out->busiest_count = (U32)keep;
    scratch_end(scratch);
}

I64 usage_load_index(const Capture *c, I64 time)
{
    // Samples before `lo` are earlier than `time`, those from `hi` on are not; the loop ends when
    // the two meet. With samples at 10, 20 and 30 and `time` 25, `lo` moves to 2, then `hi` to 2,
    // giving the sample at 30. Among equal times the first one is found.
    I64 lo = 0;
    I64 hi = capture_load_count(c);
    while (lo < hi) {
        I64 mid = lo + (hi - lo) / 2;
        if (capture_load_at(c, mid)->time < time) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

const LoadSample *usage_load_at(const Capture *c, I64 time)
{
    I64 n = capture_load_count(c);
    I64 lo = usage_load_index(c, time);
    // An empty list ends at the first test, before sample 0 is read. With a first sample at 10,
    // time 10 returns it, while time 9 gives null, as no earlier sample bounds that interval.
    if (lo == n || (lo == 0 && capture_load_at(c, 0)->time != time)) {
        return nullptr;
    }
    return capture_load_at(c, lo);
}

S8 usage_memory_text(Arena *arena, U64 bytes)
{
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1024) {
        return s8_format(arena, "%llu B", (unsigned long long)bytes);
    }
    // Already in KB here, so index 0 of the table fits a value that is never divided again:
    // 2621440 bytes are 2560 KB, then one division gives "2.5 MB".
    double value = (double)bytes / 1024;
    U32 unit = 0;
    // The bound on `unit` keeps the index inside the table.
    while (value >= 1023.95 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024;
        unit += 1;
    }
    // Three figures at most: "412 MB", "6.1 GB".
    return s8_format(arena, value >= 99.95 ? "%.0f %s" : "%.1f %s", value, units[unit]);
}

// ---- Output ------------------------------------------------------------------------------

static double usage_seconds(U64 ns)
{
    return (double)ns / 1e9;
}

void build_usage_text(S8List *out, Arena *arena, Capture *c, const BuildUsage *u, I64 wall)
{
    if (!build_usage_recorded(u)) {
        s8_list_push(out, arena, s8("\nCPU and memory  not recorded (the recording has no usage of its processes "
                                    "and no samples of the machine)\n"));
        return;
    }
    s8_list_push(out, arena, s8("\nCPU and memory\n"));
    U64 cpu = u->cpu_user_ns + u->cpu_system_ns;
    if (u->processes_with_usage > 0) {
        s8_list_push_format(out, arena, "  CPU time        %.3f s: user %.3f s, system %.3f s (%llu processes)\n",
                            usage_seconds(cpu), usage_seconds(u->cpu_user_ns), usage_seconds(u->cpu_system_ns),
                            (unsigned long long)u->processes_with_usage);
    } else {
        s8_list_push(out, arena, s8("  CPU time        not recorded for its processes\n"));
    }
    if (u->cores > 0) {
        // Core-seconds the machine could have given: 8 cores over a wall time of 30 s make 240 s,
        // so a build with 60 s of CPU time used 25.0% of it.
        double capacity = (double)u->cores * (double)wall / 1e9;
        s8_list_push_format(out, arena, "  Cores x wall    %u x %.3f s = %.3f s", u->cores, (double)wall / 1e9,
                            capacity);
        // Without reported usage a share would read as an idle build, and a wall time of zero
        // would divide by zero; the line then ends after the capacity.
        if (u->processes_with_usage > 0 && capacity > 0) {
            s8_list_push_format(out, arena, "; the build used %.1f%% of it", 100.0 * usage_seconds(cpu) / capacity);
        }
        s8_list_push(out, arena, s8("\n"));
    } else {
        s8_list_push(out, arena, s8("  Cores x wall    unknown: no samples of the machine give its cores\n"));
    }
    if (u->sample_count > 0) {
        S8 average = s8_format(arena, "%.2f", u->cpu_milli_average / 1000.0);
        S8 peak = s8_format(arena, "%.2f", u->cpu_milli_peak / 1000.0);
        if (u->cores > 0) {
            // Thousandths of a core over 10 x cores is a percentage: 2000 on 8 cores is 2.00
            // cores, or 25.0%. The old `average` is formatted into the new string before the
            // variable is replaced.
            average = s8_format(arena, "%v of %u cores (%.1f%%)", average, u->cores,
                                u->cpu_milli_average / (10.0 * u->cores));
            peak = s8_format(arena, "%v (%.1f%%)", peak, u->cpu_milli_peak / (10.0 * u->cores));
        } else {
            average = s8_format(arena, "%v cores", average);
        }
        s8_list_push_format(out, arena, "  Machine CPU     average %v busy, peak %v, %u samples\n", average,
                            peak, u->sample_count);
        s8_list_push_format(out, arena, "  Machine memory  peak %v in use of %v\n", usage_memory_text(arena, u->memory_peak),
                            usage_memory_text(arena, u->memory_total));
    } else {
        s8_list_push(out, arena, s8("  Machine         no samples while the build ran\n"));
    }
    if (u->busiest_count > 0) {
        s8_list_push(out, arena, s8("  Busiest processes by CPU (user + system, user, system, peak memory)\n"));
        for (U32 i = 0; i < u->busiest_count; i += 1) {
            Process *p = u->busiest[i];
            s8_list_push_format(out, arena, "    %10.3f s  %10.3f s  %10.3f s  %8v  %v (pid %llu)\n",
                                usage_seconds(usage_cpu_ns(p)), usage_seconds(p->cpu_user_ns),
                                usage_seconds(p->cpu_system_ns), usage_memory_text(arena, p->peak_memory),
                                s8_quoted_for_terminal(arena, build_step_label(arena, c, p)),
                                (unsigned long long)p->pid);
        }
    }
}

void build_usage_json(S8List *out, Arena *arena, Capture *c, const BuildUsage *u, I64 wall)
{
    if (!build_usage_recorded(u)) {
        // The key is written even without figures, so scripts can tell "not recorded" from a zero.
        s8_list_push(out, arena, s8(",\n \"usage\": null"));
        return;
    }
    U64 cpu = u->cpu_user_ns + u->cpu_system_ns;
    // Stops right after the "cores" key. Each branch below must supply its value and both capacity
    // fields, or the JSON breaks.
    s8_list_push_format(out, arena,
                        ",\n \"usage\": {\"processes_with_usage\": %llu, \"cpu_seconds\": %.9f, "
                        "\"cpu_user_seconds\": %.9f, \"cpu_system_seconds\": %.9f, \"cores\": ",
                        (unsigned long long)u->processes_with_usage, usage_seconds(cpu),
                        usage_seconds(u->cpu_user_ns), usage_seconds(u->cpu_system_ns));
    double capacity = (double)u->cores * (double)wall / 1e9;
    if (u->cores > 0) {
        s8_list_push_format(out, arena, "%u, \"capacity_cpu_seconds\": %.9f, \"capacity_share\": ", u->cores,
                            capacity);
        // A fraction of 1 here, where the text prints a percentage: 0.250000 for 25.0%. JSON has
        // no infinity or NaN, so a capacity of zero gives null.
        if (capacity > 0) {
            s8_list_push_format(out, arena, "%.6f", usage_seconds(cpu) / capacity);
        } else {
            s8_list_push(out, arena, s8("null"));
        }
    } else {
        s8_list_push(out, arena, s8("null, \"capacity_cpu_seconds\": null, \"capacity_share\": null"));
    }
    s8_list_push(out, arena, s8(",\n  \"machine\": "));
    // Can be null while the CPU fields are filled: processes may report usage although no sample
    // overlaps the build.
    if (u->sample_count > 0) {
        // Shares of the cores, when their number is known.
        S8 shares = s8("null, \"cpu_peak_share\": null");
        if (u->cores > 0) {
            // This one string fills two fields: it begins with the value of "cpu_average_share"
            // and carries the next key and value along. The null form above has the same shape, so
            // the format below serves both.
            shares = s8_format(arena, "%.6f, \"cpu_peak_share\": %.6f", u->cpu_milli_average / (1000.0 * u->cores),
                               u->cpu_milli_peak / (1000.0 * u->cores));
        }
        s8_list_push_format(out, arena,
                            "{\"samples\": %u, \"cpu_average_cores\": %.3f, \"cpu_peak_cores\": %.3f, "
                            "\"cpu_average_share\": %v, \"memory_peak_bytes\": %llu, \"memory_total_bytes\": %llu}",
                            u->sample_count, u->cpu_milli_average / 1000.0, u->cpu_milli_peak / 1000.0, shares,
                            (unsigned long long)u->memory_peak, (unsigned long long)u->memory_total);
    } else {
        s8_list_push(out, arena, s8("null"));
    }
    s8_list_push(out, arena, s8(",\n  \"busiest\": ["));
    for (U32 i = 0; i < u->busiest_count; i += 1) {
        Process *p = u->busiest[i];
        // The separator goes before each entry but the first, since JSON allows no trailing comma.
        // The label has no quotes in the format because json_string_literal supplies them.
        s8_list_push_format(out, arena,
                            "%s{\"pid\": %llu, \"label\": %v, \"cpu_user_seconds\": %.9f, \"cpu_system_seconds\": %.9f, "
                            "\"peak_memory_bytes\": %llu}",
                            i ? ",\n   " : "\n   ", (unsigned long long)p->pid,
                            json_string_literal(arena, build_step_label(arena, c, p)), usage_seconds(p->cpu_user_ns),
                            usage_seconds(p->cpu_system_ns), (unsigned long long)p->peak_memory);
    }
    // Closes the list and the "usage" object only; the enclosing document is left open for the
    // caller.
    s8_list_push(out, arena, s8("]}"));
}
