// tnw: the command-line tool for recordings.
//
//   tnw dump FILE                        prints the recording as one JSON document
//   tnw summary FILE [--json] [--pid N]  summarises the build it holds
//   tnw export FILE [-o OUT.json]        writes it as a Chrome trace
//   tnw record [-o FILE] [--] BUILD COMMAND...
//                                        records the build and saves the recording
#include <stdio.h>
#include <string.h>

#include "app/terminal_record.h"
#include "app/tnw_report.h"
#include "base/base.h"
#include "model/capture_json.h"
#include "model/save_open.h"

static int tnw_usage(void)
{
    log_print("usage: tnw dump FILE\n"
              "       tnw summary FILE [--json] [--pid N]\n"
              "       tnw export FILE [-o OUT.json]\n"
              "       tnw record [-o FILE] [--] BUILD COMMAND...\n");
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
    bool written = true;
    for (S8Node *node = out.first; node; node = node->next) {
        if (fwrite(node->string.ptr, 1, (size_t)node->string.count, stdout) !=
            (size_t)node->string.count) {
            written = false;
            break;
        }
    }
    // A closed or full standard output must not look like a finished dump.
    if (fflush(stdout) != 0) {
        written = false;
    }
    if (!written) {
        log_print("tnw dump: couldn't write the output\n");
    }
    arena_release(&arena);
    capture_release(&capture);
    return written ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "dump") == 0) {
        return tnw_dump(s8_from_cstr(argv[2], (I64)strlen(argv[2])));
    }
    if (argc >= 2 && strcmp(argv[1], "summary") == 0) {
        return tnw_summary_command(argc - 2, argv + 2);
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
