// tnw summary, tnw files, tnw diff and tnw export: a recording's build
// summarised as text or JSON, its files, two builds compared, and a
// recording as a Chrome trace for the timeline viewers people already know.
#include "app/tnw_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/base.h"
#include "model/build_diff.h"
#include "model/build_summary.h"
#include "model/chrome_trace.h"
#include "model/file_report.h"
#include "model/save_open.h"
#include "os/os.h"

static S8 tnw_arg(const char *a)
{
    return s8_from_cstr(a, (I64)strlen(a));
}

// `flags`: RecordingReadFlags.
static bool tnw_open_recording_with(S8 path, Capture *capture, U32 flags)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 problem = s8("the name is empty");
    // An empty name cannot be a file; it is refused like any unreadable one.
    bool opened = path.count > 0 && recording_read(path, capture, scratch.arena, &problem, flags) == 0;
    if (!opened) {
        log_print("Couldn't open file '%v': %v\n", path, problem);
    } else if (capture->cut_short) {
        log_print("'%v' was cut short: its recorder stopped before it finished, and it holds what was "
                  "written until then\n",
                  path);
    }
    scratch_end(scratch);
    return opened;
}

bool tnw_open_recording(S8 path, Capture *capture)
{
    return tnw_open_recording_with(path, capture, 0);
}

bool tnw_write_stdout(void *, S8 bytes)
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

// A recording opened for a report, and the build in it the report is about.
struct TnwBuild {
    Capture capture;
    Arena arena;
    Process *top;         // see build_focus
    BuildSummary summary; // when asked for
};

enum TnwPick {
    TnwPick_None,    // the recording alone
    TnwPick_Top,     // and its build
    TnwPick_Summary, // and its build, summarised
};

// Opens the recording at `path` and, as `pick` asks, picks its build with
// `pid` (see build_focus). 0, or the exit status after saying why:
// TNW_EXIT_USAGE when no path was given, 1 when the file could not be read or
// holds no such process. `b` is to be released either way.
static int tnw_build_open(const char *command, S8 path, U64 pid, TnwPick pick, TnwBuild *b)
{
    *b = TnwBuild{};
    arena_setup(&b->arena);
    if (path.count == 0) {
        log_print("tnw %s: no recording given\n", command);
        return TNW_EXIT_USAGE;
    }
    // The reports use no rows, so the recording is not laid out.
    if (!tnw_open_recording_with(path, &b->capture, RecordingRead_NoLayout)) {
        return 1;
    }
    if (pick == TnwPick_None) {
        return 0;
    }
    b->top = pick == TnwPick_Summary
                 ? (build_summary_compute(&b->arena, &b->capture, pid, &b->summary) ? b->summary.top : nullptr)
                 : build_focus(&b->capture, pid);
    if (!b->top) {
        if (pid) {
            log_print("tnw %s: no process with id %llu in '%v'\n", command, (unsigned long long)pid, path);
        } else {
            log_print("tnw %s: '%v' holds no processes\n", command, path);
        }
        return 1;
    }
    return 0;
}

static void tnw_build_release(TnwBuild *b)
{
    arena_release(&b->arena);
    capture_release(&b->capture);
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
    TnwBuild b;
    int status = tnw_build_open("summary", path, pid, TnwPick_Summary, &b);
    if (status == 0) {
        S8List out = {};
        if (json) {
            build_summary_json(&out, &b.arena, &b.capture, &b.summary);
        } else {
            build_summary_text(&out, &b.arena, &b.capture, &b.summary);
        }
        if (!tnw_write_list(out)) {
            log_print("tnw summary: couldn't write the output\n");
            status = 1;
        }
    }
    tnw_build_release(&b);
    return status;
}

// Where the export goes when no -o names it: the recording's name with
// ".json" for ".tnw".
static S8 tnw_export_default_path(Arena *arena, S8 recording)
{
    S8 stem = s8_ends_with(recording, s8(".tnw")) ? s8_strip_suffix(recording, s8(".tnw")) : recording;
    return s8_format(arena, "%v.json", stem);
}

int tnw_export_command(int argc, char **argv)
{
    S8 path = {};
    S8 out_path = {};
    U64 pid = 0;
    bool force = false;
    for (int i = 0; i < argc; i += 1) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc && out_path.count == 0) {
            out_path = tnw_arg(argv[++i]);
        } else if (strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (strcmp(argv[i], "--pid") == 0 && i + 1 < argc && pid == 0) {
            if (!tnw_parse_pid("export", argv[++i], &pid)) {
                return TNW_EXIT_USAGE;
            }
        } else if (!tnw_take_path("export", argv[i], &path, {"-o", "--pid"})) {
            return TNW_EXIT_USAGE;
        }
    }
    // A name nobody gave is not taken from a file that is already there:
    // asked before the recording is read, so nothing waits on a large one.
    if (out_path.count == 0 && path.count > 0) {
        Arena scratch = {};
        arena_setup(&scratch);
        S8 target = tnw_export_default_path(&scratch, path);
        bool taken = !force && os_path_exists(target);
        if (taken) {
            log_print("tnw export: '%v' exists; give -o '%v' or --force to replace it\n", target, target);
        }
        arena_release(&scratch);
        if (taken) {
            return TNW_EXIT_USAGE;
        }
    }
    // A trace is laid out from its first process; without one there is none.
    TnwBuild b;
    int status = tnw_build_open("export", path, pid, TnwPick_Top, &b);
    if (status != 0) {
        tnw_build_release(&b);
        return status;
    }
    // The build asked for or launched; a recording without one is exported whole.
    Process *top = pid != 0 || capture_launched_process(&b.capture) ? b.top : nullptr;
    if (s8_equal(out_path, s8("-"))) {
        if (!chrome_trace_write(&b.capture, S8Sink{tnw_write_stdout, nullptr}, top) || fflush(stdout) != 0) {
            log_print("tnw export: couldn't write the output\n");
            status = 1;
        }
    } else {
        if (out_path.count == 0) {
            out_path = tnw_export_default_path(&b.arena, path);
        }
        // Written beside the target and put in its place at the end, so a
        // failed export never leaves half a file under the name.
        TempFile temp = os_temp_file_create(&b.arena, recording_temp_folder(out_path));
        bool written = temp.file && chrome_trace_write(&b.capture, S8Sink{tnw_write_file, temp.file}, top);
        if (temp.file && fclose(temp.file) != 0) {
            written = false;
        }
        if (written && os_file_replace(temp.path, out_path)) {
            printf("%.*s\n", (int)out_path.count, (const char *)out_path.ptr);
        } else {
            S8 reason = os_last_error_text(&b.arena);
            if (temp.file) {
                os_delete_file(temp.path);
            }
            log_print("tnw export: couldn't write '%v': %v\n", out_path, reason);
            status = 1;
        }
    }
    tnw_build_release(&b);
    return status;
}

int tnw_files_command(int argc, char **argv)
{
    S8 path = {};
    S8 who = {};
    bool json = false;
    bool tree = false;
    U64 pid = 0;
    for (int i = 0; i < argc; i += 1) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--tree") == 0) {
            tree = true;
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
    if (who.count > 0 && (pid != 0 || tree)) {
        log_print("tnw files: --who lists every process; it takes no %s\n", pid != 0 ? "--pid" : "--tree");
        return TNW_EXIT_USAGE;
    }
    if (tree && pid == 0) {
        log_print("tnw files: --tree lists the descendants of --pid N; it needs --pid\n");
        return TNW_EXIT_USAGE;
    }
    // The build is listed whole; a process asked for by its id alone, unless
    // its tree is asked for too.
    bool subtree = pid == 0 || tree;
    // --who looks at every process; a build is picked only to list its files.
    TnwBuild b;
    int status = tnw_build_open("files", path, pid, who.count > 0 ? TnwPick_None : TnwPick_Top, &b);
    // A path of a Linux recording as a shell takes it: relative to the
    // current folder, "." and ".." followed, as the recording holds paths.
    if (status == 0 && who.count > 0 && b.capture.platform == Platform_Linux) {
        S8 here = who.ptr[0] == '/' ? s8("/") : os_current_directory(&b.arena);
        if (here.count > 0 && here.ptr[0] == '/') {
            who = s8_path_normalized(&b.arena, s8_format(&b.arena, "%v/%v", here, who));
        }
    }
    S8List out = {};
    if (status == 0 && who.count > 0) {
        bool found = json ? file_users_json(&out, &b.arena, &b.capture, who)
                          : file_users_text(&out, &b.arena, &b.capture, who);
        if (!found && !json) {
            log_print("tnw files: no process read or wrote '%v'\n", who);
            status = 1;
        }
    } else if (status == 0 && json) {
        file_report_json(&out, &b.arena, &b.capture, b.top, subtree);
    } else if (status == 0) {
        file_report_text(&out, &b.arena, &b.capture, b.top, subtree);
    }
    if (out.first && !tnw_write_list(out)) {
        log_print("tnw files: couldn't write the output\n");
        status = 1;
    }
    tnw_build_release(&b);
    return status;
}

int tnw_diff_command(int argc, char **argv)
{
    S8 paths[2] = {};
    U64 pids[2] = {};
    bool json = false;
    bool all = false;
    for (int i = 0; i < argc; i += 1) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--all") == 0) {
            all = true;
        } else if ((strcmp(argv[i], "--pid-old") == 0 || strcmp(argv[i], "--pid-new") == 0) && i + 1 < argc) {
            U64 *pid = &pids[argv[i][6] == 'n' ? 1 : 0];
            if (!tnw_parse_pid("diff", argv[++i], pid)) {
                return TNW_EXIT_USAGE;
            }
        } else if (!tnw_take_path("diff", argv[i], paths[0].count == 0 ? &paths[0] : &paths[1],
                                  {"--pid-old", "--pid-new"})) {
            return TNW_EXIT_USAGE;
        }
    }
    if (paths[1].count == 0) {
        log_print("tnw diff: two recordings are needed, the old and the new\n");
        return TNW_EXIT_USAGE;
    }
    TnwBuild builds[2];
    int status = tnw_build_open("diff", paths[0], pids[0], TnwPick_Summary, &builds[0]);
    if (status == 0) {
        status = tnw_build_open("diff", paths[1], pids[1], TnwPick_Summary, &builds[1]);
    } else {
        builds[1] = TnwBuild{};
    }
    if (status == 0) {
        Arena *arena = &builds[0].arena;
        BuildDiff diff;
        build_diff_compute(arena, &builds[0].capture, &builds[0].summary, &builds[1].capture, &builds[1].summary,
                           &diff);
        S8List out = {};
        if (json) {
            build_diff_json(&out, arena, &builds[0].capture, &builds[1].capture, &diff, paths[0], paths[1]);
        } else {
            build_diff_text(&out, arena, &builds[0].capture, &builds[1].capture, &diff, paths[0], paths[1], all);
        }
        if (!tnw_write_list(out)) {
            log_print("tnw diff: couldn't write the output\n");
            status = 1;
        }
    }
    tnw_build_release(&builds[1]);
    tnw_build_release(&builds[0]);
    return status;
}
