// tnw summary and tnw export: a recording summarised as text or JSON, and a
// recording as a Chrome trace for the timeline viewers people already know.
#include "app/tnw_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/base.h"
#include "model/build_summary.h"
#include "model/chrome_trace.h"
#include "model/file_report.h"
#include "model/save_open.h"
#include "os/os.h"

static S8 tnw_arg(const char *a)
{
    return s8_from_cstr(a, (I64)strlen(a));
}

static bool tnw_open_recording(S8 path, Capture *capture)
{
    // An empty name cannot be a file; it is refused like any unreadable one.
    if (path.count == 0 || recording_read(path, capture) != 0) {
        log_print("Couldn't open file '%v'\n", path);
        return false;
    }
    return true;
}

static bool tnw_write_stdout(void *, S8 bytes)
{
    return fwrite(bytes.ptr, 1, (size_t)bytes.count, stdout) == (size_t)bytes.count;
}

static bool tnw_write_file(void *context, S8 bytes)
{
    return fwrite(bytes.ptr, 1, (size_t)bytes.count, (FILE *)context) == (size_t)bytes.count;
}

bool tnw_write_list(S8List out)
{
    bool written = true;
    for (S8Node *node = out.first; node && written; node = node->next) {
        written = tnw_write_stdout(nullptr, node->string);
    }
    return fflush(stdout) == 0 && written;
}

// The recording named on the command line: takes `arg` as its path when none
// was given yet; otherwise says what is wrong with `arg` and returns false.
// `value_options` are the command's options that take a value, which reach
// here only when the value is missing or the option repeated.
static bool tnw_take_path(const char *command, const char *arg, S8 *path,
                          std::initializer_list<const char *> value_options)
{
    for (const char *option : value_options) {
        if (strcmp(arg, option) == 0) {
            log_print("tnw %s: %s takes one value\n", command, arg);
            return false;
        }
    }
    if (arg[0] == '-' && arg[1] != 0) {
        log_print("tnw %s: unknown option '%s'\n", command, arg);
        return false;
    }
    if (path->count > 0 || arg[0] == 0) {
        log_print("tnw %s: unexpected argument '%s'\n", command, arg);
        return false;
    }
    *path = tnw_arg(arg);
    return true;
}

// Opens the recording at `path`: 0, or the exit status (TNW_EXIT_USAGE when
// no path was given, 1 when it could not be read).
static int tnw_open_or_explain(const char *command, S8 path, Capture *capture)
{
    if (path.count == 0) {
        log_print("tnw %s: no recording given\n", command);
        return TNW_EXIT_USAGE;
    }
    return tnw_open_recording(path, capture) ? 0 : 1;
}

// A --pid value: a positive decimal number; false (and said) otherwise.
static bool tnw_parse_pid(const char *command, const char *arg, U64 *pid)
{
    char *end = nullptr;
    unsigned long long value = strtoull(arg, &end, 10);
    if (!*arg || *end || value == 0 || arg[0] == '-') {
        log_print("tnw %s: '%s' is not a process id\n", command, arg);
        return false;
    }
    *pid = value;
    return true;
}

int tnw_summary_command(int argc, char **argv)
{
    S8 path = {};
    bool json = false;
    U64 pid = 0;
    for (int i = 0; i < argc; i += 1) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--pid") == 0 && i + 1 < argc) {
            if (!tnw_parse_pid("summary", argv[++i], &pid)) {
                return TNW_EXIT_USAGE;
            }
        } else if (!tnw_take_path("summary", argv[i], &path, {"--pid"})) {
            return TNW_EXIT_USAGE;
        }
    }
    Capture capture = {};
    if (int failed = tnw_open_or_explain("summary", path, &capture)) {
        return failed;
    }
    Arena arena = {};
    arena_setup(&arena);
    BuildSummary summary;
    int status = 0;
    if (!build_summary_compute(&arena, &capture, pid, &summary)) {
        if (pid) {
            log_print("tnw summary: no process with id %llu in '%v'\n", (unsigned long long)pid, path);
        } else {
            log_print("tnw summary: '%v' holds no processes\n", path);
        }
        status = 1;
    } else {
        S8List out = {};
        if (json) {
            build_summary_json(&out, &arena, &capture, &summary);
        } else {
            build_summary_text(&out, &arena, &capture, &summary);
        }
        if (!tnw_write_list(out)) {
            log_print("tnw summary: couldn't write the output\n");
            status = 1;
        }
    }
    arena_release(&arena);
    capture_release(&capture);
    return status;
}

// Where the export goes when no -o names it: the recording's name with
// ".json" for ".tnw".
static S8 tnw_export_default_path(Arena *arena, S8 recording)
{
    S8 stem = s8_ends_with(recording, s8(".tnw")) ? s8_strip_suffix(recording, s8(".tnw")) : recording;
    return s8_format(arena, "%v.json", stem);
}

static S8 tnw_folder_of(Arena *arena, S8 path)
{
    for (I64 i = path.count; i > 0; i -= 1) {
        if (path.ptr[i - 1] == '/') {
            return s8_format(arena, "%v", S8{path.ptr, i});
        }
    }
    return s8("./");
}

int tnw_export_command(int argc, char **argv)
{
    S8 path = {};
    S8 out_path = {};
    for (int i = 0; i < argc; i += 1) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc && out_path.count == 0) {
            out_path = tnw_arg(argv[++i]);
        } else if (!tnw_take_path("export", argv[i], &path, {"-o"})) {
            return TNW_EXIT_USAGE;
        }
    }
    Capture capture = {};
    if (int failed = tnw_open_or_explain("export", path, &capture)) {
        return failed;
    }
    // A trace is laid out from its first process; without one there is none.
    if (!capture.first_root) {
        log_print("tnw export: '%v' holds no processes\n", path);
        capture_release(&capture);
        return 1;
    }
    Arena arena = {};
    arena_setup(&arena);
    int status = 0;
    if (s8_equal(out_path, s8("-"))) {
        if (!chrome_trace_write(&capture, TraceSink{tnw_write_stdout, nullptr}) || fflush(stdout) != 0) {
            log_print("tnw export: couldn't write the output\n");
            status = 1;
        }
    } else {
        if (out_path.count == 0) {
            out_path = tnw_export_default_path(&arena, path);
        }
        // Written beside the target and put in its place at the end, so a
        // failed export never leaves half a file under the name.
        TempFile temp = os_temp_file_create(&arena, tnw_folder_of(&arena, out_path));
        bool written = temp.file && chrome_trace_write(&capture, TraceSink{tnw_write_file, temp.file});
        if (temp.file && fclose(temp.file) != 0) {
            written = false;
        }
        if (written && os_file_replace(temp.path, out_path)) {
            printf("%.*s\n", (int)out_path.count, (const char *)out_path.ptr);
        } else {
            if (temp.file) {
                os_delete_file(temp.path);
            }
            log_print("tnw export: couldn't write '%v'\n", out_path);
            status = 1;
        }
    }
    arena_release(&arena);
    capture_release(&capture);
    return status;
}

int tnw_files_command(int argc, char **argv)
{
    S8 path = {};
    S8 who = {};
    bool json = false;
    U64 pid = 0;
    for (int i = 0; i < argc; i += 1) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--pid") == 0 && i + 1 < argc && pid == 0) {
            if (!tnw_parse_pid("files", argv[++i], &pid)) {
                return TNW_EXIT_USAGE;
            }
        } else if (strcmp(argv[i], "--who") == 0 && i + 1 < argc && who.count == 0 && argv[i + 1][0]) {
            who = tnw_arg(argv[++i]);
        } else if (!tnw_take_path("files", argv[i], &path, {"--pid", "--who"})) {
            return TNW_EXIT_USAGE;
        }
    }
    if (who.count > 0 && pid != 0) {
        log_print("tnw files: --who lists every process; it takes no --pid\n");
        return TNW_EXIT_USAGE;
    }
    Capture capture = {};
    if (int failed = tnw_open_or_explain("files", path, &capture)) {
        return failed;
    }
    Arena arena = {};
    arena_setup(&arena);
    int status = 0;
    S8List out = {};
    if (who.count > 0) {
        bool found = json ? file_users_json(&out, &arena, &capture, who)
                          : file_users_text(&out, &arena, &capture, who);
        if (!found && !json) {
            log_print("tnw files: no process read or wrote '%v'\n", who);
            status = 1;
        }
    } else {
        BuildSummary summary;
        if (!build_summary_compute(&arena, &capture, pid, &summary)) {
            if (pid) {
                log_print("tnw files: no process with id %llu in '%v'\n", (unsigned long long)pid, path);
            } else {
                log_print("tnw files: '%v' holds no processes\n", path);
            }
            status = 1;
        } else if (json) {
            file_report_json(&out, &arena, &capture, summary.top);
        } else {
            file_report_text(&out, &arena, &capture, summary.top);
        }
    }
    if (out.first && !tnw_write_list(out)) {
        log_print("tnw files: couldn't write the output\n");
        status = 1;
    }
    arena_release(&arena);
    capture_release(&capture);
    return status;
}
