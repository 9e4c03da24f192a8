/*
 * Serialises the timing tables and closes the document with a line feed.
 */
#include "compiler_timing/rustc_timing_json.h"

void rustc_timing_json(S8List *out, Arena *arena, const RustcTiming *timing)
{
    timing_tables_json(out, arena, timing);
    s8_list_push(out, arena, s8("\n"));
}
