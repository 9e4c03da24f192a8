// Compiler timing kept with the recording: when a recording made with the
// compiler wrappers is saved, every rustc's self-profile is analysed once
// and its tables go into the capture, and so into the file.
#include "compiler_timing/rustc_timing_loader.h"

#include "os/os_wrapper.h"

I64 rustc_timing_collect(Capture *capture, S8 wrapper_dir)
{
    if (wrapper_dir.count == 0) {
        return 0;
    }
    S8 separator = wrapper_forms().separator;
    Arena result = {};
    arena_setup(&result);
    I64 added = 0;
    for (Process *p = capture->first_root; p; p = process_next_in_tree(p, nullptr)) {
        if (!process_is_rustc(capture, p) || timing_tables_of(capture, p)) {
            continue;
        }
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        S8 folder = s8_format(scratch.arena, "%v%vpid-%llu", wrapper_dir, separator,
                              (unsigned long long)p->pid);
        S8 path = rustc_profile_find(scratch.arena, folder);
        if (path.count > 0) {
            RustcTiming timing = {};
            I32 code = rustc_timing_analyze(&result, path, &timing);
            if (code == 0) {
                timing_tables_add(capture, p->pid, process_start_time(p), &timing);
                added += 1;
            } else {
                log_print("rust self profile: could not parse %v, error=%d\n", path, code);
            }
            arena_clear(&result);
        }
        scratch_end(scratch);
    }
    arena_release(&result);
    return added;
}
