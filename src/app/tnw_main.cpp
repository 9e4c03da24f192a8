// tnw: the command-line tool for recordings.
//
//   tnw dump FILE                        prints the recording as one JSON document
//   tnw summary FILE [--json] [--pid N]  summarises the build it holds
//   tnw export FILE [-o OUT.json] [--pid N]
//                                        writes it as a Chrome trace
//   tnw diff OLD NEW [--json] [--pid-old N] [--pid-new M]
//                                        compares two builds process by process
//   tnw files FILE [--pid N] [--json]    the files each process read and wrote
//   tnw files FILE --who PATH [--json]   the processes that read or wrote PATH
//   tnw record [-o FILE] [--] BUILD COMMAND...
//                                        records the build and saves the recording
//   tnw rustc-timing FILE.mm_profdata    prints a rustc self-profile's timing tables
#include <stdio.h>
#include <string.h>

#include "app/terminal_record.h"
#include "app/tnw_report.h"
#include "base/base.h"
#include "compiler_timing/rustc_timing_json.h"
#include "model/capture_json.h"
#include "model/save_open.h"

static int tnw_usage(void)
{
    log_print("usage: tnw dump FILE\n"
              "       tnw summary FILE [--json] [--pid N]\n"
              "       tnw export FILE [-o OUT.json] [--pid N]\n"
              "       tnw diff OLD.tnw NEW.tnw [--json] [--pid-old N] [--pid-new M]\n"
              "       tnw files FILE [--pid N] [--json]\n"
              "       tnw files FILE --who PATH [--json]\n"
              "       tnw record [-o FILE] [--summary] [--] BUILD COMMAND...\n"
              "       tnw rustc-timing FILE.mm_profdata\n");
    return 2;
}

static int tnw_dump(S8 path)
{
    Capture capture = {};
    // An empty name cannot be a file; it is refused like any unreadable one.
    if (path.count == 0 || recording_read(path, &capture) != 0) {
        log_print("Couldn't open file '%v'\n", path);
        return 1;
    }
    Arena arena = {};
    arena_setup(&arena);
    S8List out = {};
    capture_json_dump(&out, &arena, &capture);
    bool written = tnw_write_list(out);
    if (!written) {
        log_print("tnw dump: couldn't write the output\n");
    }
    arena_release(&arena);
    capture_release(&capture);
    return written ? 0 : 1;
}

// Exit status: the analysis result (0 ok, 1 malformed, 2 unsupported
// version, 3 unreadable), or 4 when the document could not be written.
static int tnw_rustc_timing(S8 path)
{
    static const char *const problems[] = {
        "", "is not a usable rustc self-profile", "has an unsupported file format version",
        "couldn't be read"};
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

int tnw_main(int argc, char **argv)
{
    os_standard_streams_reserve();
    if (argc == 3 && strcmp(argv[1], "rustc-timing") == 0) {
        return tnw_rustc_timing(s8_from_cstr(argv[2], (I64)strlen(argv[2])));
    }
    if (argc == 3 && strcmp(argv[1], "dump") == 0) {
        return tnw_dump(s8_from_cstr(argv[2], (I64)strlen(argv[2])));
    }
    if (argc >= 2 && strcmp(argv[1], "summary") == 0) {
        return tnw_summary_command(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "files") == 0) {
        return tnw_files_command(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "diff") == 0) {
        return tnw_diff_command(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "export") == 0) {
        return tnw_export_command(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "record") == 0) {
        app_process_start();
        return tnw_record(argc - 2, (const char *const *)argv + 2);
    }
    return tnw_usage();
}
