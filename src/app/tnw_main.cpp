// tnw: the command-line tool for recordings. Its commands, their synopses and
// what they do are the table below; --help, the usage messages and the
// manual page's check (tests/app/usage_test.cpp) all read it.
#include <stdio.h>
#include <string.h>

#include "app/program_version.h"
#include "app/terminal_record.h"
#include "app/tnw_report.h"
#include "base/base.h"
#include "compiler_timing/rustc_timing_json.h"
#include "model/capture_json.h"
#include "model/save_open.h"

static int tnw_dump_command(int argc, char **argv);
static int tnw_rustc_timing_command(int argc, char **argv);
static int tnw_record_command(int argc, char **argv);

struct TnwCommand {
    const char *name;
    // The arguments after the name; each line is one way to call it.
    const char *synopsis;
    const char *summary;
    // The command's options and arguments as `tnw <name> --help` explains
    // them, one "  NAME  what it does" line each; empty for none.
    const char *options;
    // `argv` starts after the name. Returns the exit status, or
    // TNW_EXIT_USAGE for a bad invocation (the command's usage follows).
    int (*run)(int argc, char **argv);
};

static const TnwCommand tnw_commands[] = {
    {"dump", "FILE", "print the recording as one JSON document", "", tnw_dump_command},
    {"summary", "FILE [--json] [--pid N]",
     "what the build did: wall time, failures, longest processes, parallelism, critical path",
     "  --json        print one JSON document instead of text\n"
     "  --pid N       the subtree of the newest process with id N instead of the build\n",
     tnw_summary_command},
    {"export", "FILE [-o OUT.json] [--force] [--pid N]",
     "write the recording (or the build N) as a Chrome trace (-o - for standard output)",
     "  -o OUT.json   write to OUT.json, replacing it (- for standard output); without\n"
     "                it the trace goes beside FILE, .json for .tnw\n"
     "  --force       replace that file beside FILE when it exists (without -o or\n"
     "                --force an existing one is refused)\n"
     "  --pid N       the subtree of the newest process with id N\n",
     tnw_export_command},
    {"diff", "OLD.tnw NEW.tnw [--json] [--all] [--pid-old N] [--pid-new M]",
     "explain a rebuild: the steps that re-ran and the changed inputs that made them, new steps, steps not run, "
     "slower and faster processes, critical paths",
     "  --json        print one JSON document instead of text\n"
     "  --all         list every step, also those that wrote no file and those not run\n"
     "  --pid-old N   the old build is the subtree of the newest process with id N\n"
     "  --pid-new M   the new build is the subtree of the newest process with id M\n",
     tnw_diff_command},
    {"files", "FILE [--pid N [--tree]] [--json]\nFILE --who PATH [--json]",
     "the files each process read and wrote, or the processes that touched PATH",
     "  --pid N       the files of the newest process with id N alone, not of the build\n"
     "  --tree        with --pid: of that process and all its descendants\n"
     "  --who PATH    every process that read or wrote PATH (relative to the current\n"
     "                folder)\n"
     "  --json        print one JSON document instead of text\n",
     tnw_files_command},
    {"record", "[-o FILE] [--summary] [--machine] [--user NAME] [--no-compiler-timing] [--] BUILD COMMAND...",
     "record a build and save the recording",
     "  -o FILE       save to FILE, replacing it; without it a new file in the current\n"
     "                folder named after the folder and the program\n"
     "  --summary     print the build's summary before the saved file's path\n"
     "  --machine     save every process the tracer saw, not only the build's\n"
     "  --user NAME   run the build as user NAME (needs root or CAP_SETUID and\n"
     "                CAP_SETGID)\n"
     "  --no-compiler-timing\n"
     "                run the build without the compiler wrappers: no rustc timing,\n"
     "                and no profiling cost (as TNW_COMPILER_TIMING=0)\n"
     "  --            ends the options; what follows is the build command\n",
     tnw_record_command},
    {"rustc-timing", "FILE.mm_profdata", "print a rustc self-profile's timing tables as JSON", "",
     tnw_rustc_timing_command},
};

// "usage: tnw <name> <synopsis>", one line for each way to call each command
// given (all when `only` is null), on `out`.
static void tnw_usage_print(FILE *out, const TnwCommand *only)
{
    const char *lead = "usage:";
    for (const TnwCommand &c : tnw_commands) {
        if (only && only != &c) {
            continue;
        }
        for (const char *line = c.synopsis; *line;) {
            size_t length = strcspn(line, "\n");
            fprintf(out, "%-6s tnw %s %.*s\n", lead, c.name, (int)length, line);
            lead = "";
            line += length + (line[length] == '\n');
        }
    }
}

static int tnw_usage_error(const TnwCommand *only)
{
    fflush(stdout);
    tnw_usage_print(stderr, only);
    return 2;
}

static int tnw_help(void)
{
    tnw_usage_print(stdout, nullptr);
    printf("       tnw --help | --version\n\n"
           "Works on Tarnwick's recordings of builds (.tnw files) without a window:\n\n");
    for (const TnwCommand &c : tnw_commands) {
        printf("  %-14s%s\n", c.name, c.summary);
    }
    printf("\n"
           "Options:\n"
           "  --help        print this help (after a command: that command's help)\n"
           "  --version     print the version and source revision\n\n"
           "A bad invocation exits with status 2; tnw(1) gives every command's exit\n"
           "statuses, its environment and the privileges recording needs.\n");
    return fflush(stdout) == 0 ? 0 : 1;
}

// `tnw <name> --help`: the command's usage, what it does and its options.
static int tnw_command_help(const TnwCommand *c)
{
    tnw_usage_print(stdout, c);
    char first = c->summary[0] >= 'a' && c->summary[0] <= 'z' ? (char)(c->summary[0] - 'a' + 'A') : c->summary[0];
    printf("\n%c%s.\n", first, c->summary + 1);
    if (c->options[0]) {
        printf("\nOptions:\n%s", c->options);
    }
    printf("\nA bad invocation exits with status 2; tnw(1) describes the command in full.\n");
    return fflush(stdout) == 0 ? 0 : 1;
}

// Whether the command's arguments ask for its help: --help or -h anywhere,
// except for record, whose build command may take them (only first there).
static bool tnw_help_asked(const TnwCommand *c, int argc, char **argv)
{
    bool anywhere = strcmp(c->name, "record") != 0;
    for (int i = 0; i < argc && (anywhere || i == 0); i += 1) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

// The one recording a command takes and nothing else: 0, or TNW_EXIT_USAGE
// with the reason said.
static int tnw_single_path(const char *command, int argc, char **argv, S8 *path)
{
    if (argc == 0) {
        log_print("tnw %s: no file given\n", command);
        return TNW_EXIT_USAGE;
    }
    if (argv[0][0] == '-' && argv[0][1] != 0) {
        log_print("tnw %s: unknown option '%s'\n", command, argv[0]);
        return TNW_EXIT_USAGE;
    }
    if (argc > 1) {
        log_print("tnw %s: unexpected argument '%s'\n", command, argv[1]);
        return TNW_EXIT_USAGE;
    }
    *path = s8_from_cstr(argv[0], (I64)strlen(argv[0]));
    return 0;
}

static int tnw_dump_command(int argc, char **argv)
{
    S8 path = {};
    if (int bad = tnw_single_path("dump", argc, argv, &path)) {
        return bad;
    }
    Capture capture = {};
    if (!tnw_open_recording(path, &capture)) {
        return 1;
    }
    // Printed as it is made: a large recording's document is never whole in memory.
    bool written = capture_json_write(&capture, S8Sink{tnw_write_stdout, nullptr}) && fflush(stdout) == 0;
    if (!written) {
        log_print("tnw dump: couldn't write the output\n");
    }
    capture_release(&capture);
    return written ? 0 : 1;
}

// Exit status: the analysis result (0 ok, 1 malformed, 2 unsupported
// version, 3 unreadable), or 4 when the document could not be written.
static int tnw_rustc_timing_command(int argc, char **argv)
{
    static const char *const problems[] = {
        "", "is not a usable rustc self-profile", "has an unsupported file format version",
        "couldn't be read"};
    S8 path = {};
    if (int bad = tnw_single_path("rustc-timing", argc, argv, &path)) {
        return bad;
    }
    Arena arena = {};
    arena_setup(&arena);
    RustcTiming timing;
    I32 code = path.count > 0 ? rustc_timing_analyze(&arena, path, &timing) : 3;
    if (code != 0) {
        log_print("tnw rustc-timing: '%v' %s\n", path, problems[code]);
    } else {
        S8List out = {};
        rustc_timing_json(&out, &arena, &timing);
        if (!tnw_write_list(out)) {
            log_print("tnw rustc-timing: couldn't write the output\n");
            code = 4;
        }
    }
    arena_release(&arena);
    return code;
}

static int tnw_record_command(int argc, char **argv)
{
    app_process_start();
    return tnw_record(argc, (const char *const *)argv);
}

int tnw_main(int argc, char **argv)
{
    os_standard_streams_reserve();
    if (argc < 2) {
        return tnw_usage_error(nullptr);
    }
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        return tnw_help();
    }
    if (strcmp(first, "--version") == 0) {
        return program_version_print("tnw") ? 0 : 1;
    }
    for (const TnwCommand &c : tnw_commands) {
        if (strcmp(first, c.name) != 0) {
            continue;
        }
        if (tnw_help_asked(&c, argc - 2, argv + 2)) {
            return tnw_command_help(&c);
        }
        int status = c.run(argc - 2, argv + 2);
        return status == TNW_EXIT_USAGE ? tnw_usage_error(&c) : status;
    }
    if (first[0] == '-') {
        log_print("tnw: unknown option '%s'\n", first);
    } else {
        log_print("tnw: unknown command '%s'\n", first);
    }
    return tnw_usage_error(nullptr);
}
