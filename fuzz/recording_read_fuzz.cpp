// Recording files from untrusted bytes: the reader must refuse or accept
// without crashing, leaking or reading out of bounds, a refused file must
// leave the capture zeroed, and an accepted one must lay out and dump.
#include <stdint.h>
#include <stdlib.h>

#include "model/capture_json.h"
#include "model/save_open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Capture *capture = (Capture *)malloc(sizeof(Capture));
    Assert(capture);
    if (recording_read_bytes(S8{data, (I64)size}, capture) == 0) {
        capture_layout(capture);
        Arena arena = {};
        arena_setup(&arena);
        S8List out = {};
        capture_json_dump(&out, &arena, capture);
        Assert(out.total_size > 0);
        arena_release(&arena);
        capture_release(capture);
    } else {
        const U8 *bytes = (const U8 *)capture;
        for (size_t i = 0; i < sizeof(Capture); i += 1) {
            Assert(bytes[i] == 0);
        }
    }
    free(capture);
    return 0;
}
