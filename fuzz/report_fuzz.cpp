// Every report over untrusted recordings: the input holds two recordings
// (a 4-byte little-endian length, the first, then the second), and each one
// that reads is summarised (text and JSON, with its critical path and
// parallelism), its files listed (also who used its first file), exported as
// a Chrome trace, and the two compared when both read. Nothing may crash,
// leak, overflow or read out of bounds, and the text reports may hold no raw
// control byte besides their own line feeds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model/build_diff.h"
#include "model/build_summary.h"
#include "model/chrome_trace.h"
#include "model/file_report.h"
#include "model/save_open.h"

namespace {

struct Build {
    Capture capture;
    BuildSummary summary;
    bool read;
    bool summarised;
};

// Text reports quote what they print: only line feeds stay raw.
void check_text(S8List list)
{
    for (S8Node *n = list.first; n; n = n->next) {
        for (I64 i = 0; i < n->string.count; i += 1) {
            U8 b = n->string.ptr[i];
            Assert(b == '\n' || (b >= 0x20 && b != 0x7F));
        }
    }
}

bool sink_nothing(void *, S8)
{
    return true;
}

void report_one(Arena *arena, Build *b)
{
    b->summarised = build_summary_compute(arena, &b->capture, 0, &b->summary);
    if (b->summarised) {
        S8List text = {};
        build_summary_text(&text, arena, &b->capture, &b->summary);
        check_text(text);
        S8List json = {};
        build_summary_json(&json, arena, &b->capture, &b->summary);
    }
    Process *top = build_focus(&b->capture, 0);
    S8List files = {};
    file_report_text(&files, arena, &b->capture, top);
    check_text(files);
    S8List files_json = {};
    file_report_json(&files_json, arena, &b->capture, top);
    if (string_set_count(&b->capture.strings) > 0) {
        S8 first = string_set_get(&b->capture.strings, 0);
        S8List users = {};
        file_users_text(&users, arena, &b->capture, first);
        check_text(users);
        S8List users_json = {};
        file_users_json(&users_json, arena, &b->capture, first);
    }
    // As tnw export: a recording without processes is refused before this.
    if (b->capture.first_root) {
        chrome_trace_write(&b->capture, S8Sink{sink_nothing, nullptr}, top);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    U32 first_size = (U32)data[0] | (U32)data[1] << 8 | (U32)data[2] << 16 | (U32)data[3] << 24;
    size_t rest = size - 4;
    if (first_size > rest) {
        first_size = (U32)rest;
    }
    S8 parts[2] = {S8{data + 4, (I64)first_size}, S8{data + 4 + first_size, (I64)(rest - first_size)}};
    Build *builds = (Build *)calloc(2, sizeof(Build));
    Assert(builds);
    Arena arena = {};
    arena_setup(&arena);
    for (int i = 0; i < 2; i += 1) {
        builds[i].read = recording_read_bytes(parts[i], &builds[i].capture) == 0;
        if (builds[i].read) {
            report_one(&arena, &builds[i]);
        }
    }
    if (builds[0].summarised && builds[1].summarised) {
        BuildDiff diff = {};
        build_diff_compute(&arena, &builds[0].capture, &builds[0].summary, &builds[1].capture,
                           &builds[1].summary, &diff);
        S8List text = {};
        build_diff_text(&text, &arena, &builds[0].capture, &builds[1].capture, &diff, s8("old.tnw"), s8("new.tnw"));
        check_text(text);
        S8List json = {};
        build_diff_json(&json, &arena, &builds[0].capture, &builds[1].capture, &diff, s8("old.tnw"),
                        s8("new.tnw"));
    }
    arena_release(&arena);
    for (int i = 0; i < 2; i += 1) {
        if (builds[i].read) {
            capture_release(&builds[i].capture);
        }
    }
    free(builds);
    return 0;
}
