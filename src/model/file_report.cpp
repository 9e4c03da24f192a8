// Files per process, and processes per file.
#include "model/file_report.h"

#include "model/build_summary.h"
#include "model/capture_json.h"
#include "model/process_name.h"

// The path of a listed file; empty for an id the strings do not hold.
static S8 file_report_path(Capture *c, const FileRef *ref)
{
    // The id is checked in 64 bits before it is narrowed to I32 below. An id equal to the count is
    // already out of range: with 5 strings, ids 0 to 4 pass and 5 gives the empty path.
    if ((I64)ref->file >= (I64)string_set_count(&c->strings)) {
        return S8{};
    }
    return string_set_get(&c->strings, (I32)ref->file);
}

// A list kept newest first, as the process first touched them: oldest first.
static FileRef **file_report_in_order(Arena *arena, FileRef *list, I64 *count)
{
    // Two passes over the list, which itself stays as it is: the first counts the entries, the
    // second fills the array from its back. A list C, B, A (newest first) puts C in refs[2], B in
    // refs[1] and A in refs[0].
    I64 n = 0;
    for (FileRef *ref = list; ref; ref = ref->next) {
        n += 1;
    }
    // An empty list still asks for one slot; callers must go by `count`, which is then 0, and not
    // read the array.
    FileRef **refs = arena_push_array<FileRef *>(arena, n > 0 ? n : 1);
    I64 at = n;
    for (FileRef *ref = list; ref; ref = ref->next) {
        refs[--at] = ref;
    }
    *count = n;
    return refs;
}

// Seconds since the recording's first process started; saturated, as a
// recording file may hold any 64-bit times.
static double file_report_seconds(const Capture *c, I64 time)
{
    // The subtraction is done on integers, before the conversion to double, so large nanosecond
    // times do not lose their low digits. A difference of 1500000000 gives 1.5.
    return (double)i64_sub_saturated(time, capture_origin(c)) / 1e9;
}

// The process after `p` in the report of `top`.
static Process *file_report_next(Process *p, Process *top, bool subtree)
{
    // Without `subtree` the null ends the caller's loop after `top` itself.
    return subtree ? process_next_in_tree(p, top) : nullptr;
}

void file_report_text(S8List *out, Arena *arena, Capture *c, Process *top, bool subtree)
{
    bool any = false;
    for (Process *p = top; p; p = file_report_next(p, top, subtree)) {
        if (!p->reads && !p->writes) {
            continue;
        }
        any = true;
        s8_list_push_format(out, arena, "%v (pid %llu)\n",
                            s8_quoted_for_terminal(arena, process_exec_label(c, p->last_exec)),
                            (unsigned long long)p->pid);
        // The two arrays run in parallel, indexed by `kind`. "read " is padded to the width of
        // "wrote" so that the paths line up. A file in both lists is printed once under each verb.
        const char *verbs[] = {"read ", "wrote"};
        FileRef *lists[] = {p->reads, p->writes};
        for (int kind = 0; kind < 2; kind += 1) {
            I64 count = 0;
            FileRef **refs = file_report_in_order(arena, lists[kind], &count);
            for (I64 i = 0; i < count; i += 1) {
                s8_list_push_format(out, arena, "  %s  %v\n", verbs[kind],
                                    s8_quoted_for_terminal(arena, file_report_path(c, refs[i])));
            }
        }
    }
    // Set only once a process with files was printed, so a walk that skipped every process gives
    // this message instead of empty output.
    if (!any) {
        s8_list_push_format(out, arena, "No files recorded for %s (the recording may come from a tracer that "
                                        "does not see files).\n",
                            subtree ? "these processes" : "this process");
    }
}

static void file_report_json_list(S8List *out, Arena *arena, Capture *c, FileRef *list)
{
    I64 count = 0;
    FileRef **refs = file_report_in_order(arena, list, &count);
    s8_list_push(out, arena, s8("["));
    for (I64 i = 0; i < count; i += 1) {
        // The separator goes before each element except the first, so no comma trails and an empty
        // list comes out as [].
        s8_list_push_format(out, arena, "%s%v", i ? ", " : "",
                            json_string_literal(arena, file_report_path(c, refs[i])));
    }
    s8_list_push(out, arena, s8("]"));
}

static void file_report_json_process(S8List *out, Arena *arena, Capture *c, Process *p)
{
    // The object is left open: the caller adds its own members and must write the closing brace.
    // Nine decimals keep single nanoseconds visible.
    s8_list_push_format(out, arena, "{\"pid\": %llu, \"label\": %v, \"start_seconds\": %.9f, "
                                    "\"end_seconds\": %.9f",
                        (unsigned long long)p->pid,
                        json_string_literal(arena, process_exec_label(c, p->last_exec)),
                        file_report_seconds(c, process_start_time(p)),
                        file_report_seconds(c, build_summary_end(c, p)));
}

void file_report_json(S8List *out, Arena *arena, Capture *c, Process *top, bool subtree)
{
    s8_list_push(out, arena, s8("{\"processes\": ["));
    // Tracks whether an object was written, not the loop's position: when `top` has no files and
    // is skipped, the first process that is listed still gets no comma.
    bool first = true;
    for (Process *p = top; p; p = file_report_next(p, top, subtree)) {
        if (!p->reads && !p->writes) {
            continue;
        }
        s8_list_push(out, arena, first ? s8("\n") : s8(",\n"));
        first = false;
        file_report_json_process(out, arena, c, p);
        s8_list_push(out, arena, s8(", \"reads\": "));
        file_report_json_list(out, arena, c, p->reads);
        s8_list_push(out, arena, s8(", \"writes\": "));
        file_report_json_list(out, arena, c, p->writes);
        s8_list_push(out, arena, s8("}"));
    }
    s8_list_push(out, arena, s8("\n]}\n"));
}

// ---- Who touched a file -------------------------------------------------------------------

static bool file_report_lists(FileRef *list, U32 file)
{
    for (FileRef *ref = list; ref; ref = ref->next) {
        if (ref->file == file) {
            return true;
        }
    }
    return false;
}

// Calls `found` for every process that read or wrote `path`, in tree order.
template <typename F>
static bool file_users_each(Capture *c, S8 path, F found)
{
    // Lists hold interned ids: the path's id, if the recording has the text at all.
    I32 *id = path.count > 0 ? (I32 *)hm_get(&c->strings.map, &path) : nullptr;
    // A negative id must be turned away before the casts to U32 below, where -1 would become
    // 4294967295 and be compared as if it were a real id.
    if (!id || *id < 0) {
        return false;
    }
    bool any = false;
    for (Process *p = c->first_root; p; p = process_next_in_tree(p, nullptr)) {
        // Both lists are searched in full before the call, so a process that read and wrote the
        // file is reported once, with both flags set.
        bool read = file_report_lists(p->reads, (U32)*id);
        bool wrote = file_report_lists(p->writes, (U32)*id);
        if (read || wrote) {
            found(p, read, wrote);
            any = true;
        }
    }
    return any;
}

bool file_users_text(S8List *out, Arena *arena, Capture *c, S8 path)
{
    return file_users_each(c, path, [&](Process *p, bool read, bool wrote) {
        // The first column is as wide as its longest value, "read+wrote" with 10 characters; start
        // and end follow in seconds.
        s8_list_push_format(out, arena, "%-10s %10.3f s  %10.3f s  %v (pid %llu)\n",
                            read && wrote ? "read+wrote" : read ? "read" : "wrote",
                            file_report_seconds(c, process_start_time(p)),
                            file_report_seconds(c, build_summary_end(c, p)),
                            s8_quoted_for_terminal(arena, build_step_label(arena, c, p)),
                            (unsigned long long)p->pid);
    });
}

bool file_users_json(S8List *out, Arena *arena, Capture *c, S8 path)
{
    // Written before the search, so the output is a complete document with an empty array even
    // when the result is false.
    s8_list_push_format(out, arena, "{\"path\": %v, \"processes\": [", json_string_literal(arena, path));
    bool first = true;
    bool any = file_users_each(c, path, [&](Process *p, bool read, bool wrote) {
        s8_list_push(out, arena, first ? s8("\n") : s8(",\n"));
        first = false;
        file_report_json_process(out, arena, c, p);
        s8_list_push_format(out, arena, ", \"read\": %s, \"wrote\": %s}", read ? "true" : "false",
                            wrote ? "true" : "false");
    });
    s8_list_push(out, arena, s8("\n]}\n"));
    return any;
}
