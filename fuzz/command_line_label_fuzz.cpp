// Command-line labels of arbitrary programs and arguments.
//
// The first byte picks the separator (odd: '\\', even: '/'); the rest is the
// executable path followed by the arguments, separated by zero bytes. Checks
// that a label comes back zero-terminated in the given arena, no longer than
// its input allows, the same on a second run, and that the scratch arenas are
// given back.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/base.h"
#include "model/arg_parse.h"

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        log_print("command_line_label_fuzz: %s\n", what);
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    U8 separator = (data[0] & 1) ? '\\' : '/';
    std::vector<S8> parts;
    const U8 *at = data + 1;
    const U8 *end = data + size;
    for (;;) {
        const U8 *zero = (const U8 *)memchr(at, 0, (size_t)(end - at));
        const U8 *stop = zero ? zero : end;
        parts.push_back(S8{at, (I64)(stop - at)});
        if (!zero) {
            break;
        }
        at = zero + 1;
    }
    S8 executable = parts[0];
    const S8 *argv = parts.data() + 1;
    U32 argc = (U32)(parts.size() - 1);

    ArenaTemp probe = scratch_begin(nullptr, 0);
    ArenaRegion *probe_region = probe.arena->current;
    I64 probe_position = probe.arena->memory_position;
    scratch_end(probe);

    Arena arena = {};
    arena_setup(&arena);
    S8 label = command_line_label(&arena, separator, executable, argv, argc);
    check(label.ptr != nullptr && label.count >= 0, "null label");
    check(label.ptr[label.count] == 0, "label not zero-terminated");
    // Every label is input bytes plus a few words of its own ("Files", "crate", ...).
    check(label.count <= (I64)size + 64, "label longer than its input allows");
    S8 again = command_line_label(&arena, separator, executable, argv, argc);
    check(s8_equal(label, again), "label differs on a second run");

    ArenaTemp after = scratch_begin(nullptr, 0);
    check(after.arena->current == probe_region && after.arena->memory_position == probe_position,
          "scratch arena not rewound");
    scratch_end(after);
    arena_release(&arena);
    return 0;
}
