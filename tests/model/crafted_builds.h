// Builds of shapes that real projects produce at a scale the common case
// never reaches: many archive steps on one library, thousands of jobs alive
// at once, a very deep chain of processes, and many jobs of one program with
// long, similar command lines. Tests compare the results on them with plain
// implementations; benchmarks time them.
#pragma once

#include <string>
#include <vector>

#include "model/save_open.h"
#include "model/synthetic_build.h"

const I64 crafted_t0 = 1700000000000000000ll;

inline void crafted_spawn(SyntheticBuild *b, U32 exe, U64 pid, U64 parent, I64 t)
{
    CaptureEvent e = {};
    e.type = CaptureEventType_Spawn;
    e.pid = pid;
    e.time = t;
    e.spawn.parent_pid = parent;
    e.spawn.executable = exe;
    synthetic_push(b, e);
}

// make running `steps` archive-member rules one after the other, each
// `ar r lib.a f<i>.o`: it reads its object and the library and writes the
// library, so every step depends on the one before through one file.
inline void crafted_archive_steps(SyntheticBuild *b, Capture *c, U32 steps)
{
    SyntheticTexts texts = {c};
    U64 make = b->next_pid++;
    I64 t = crafted_t0;
    synthetic_fork(b, make, 1, t);
    synthetic_exec(b, &texts, make, t + 10, "/usr/bin/make", {"make", "lib.a"});
    for (U32 i = 0; i < steps; i += 1) {
        U64 ar = b->next_pid++;
        std::string object = "f";
        object += std::to_string(i) + ".o"; // not "f" + ...: g++ 12 warns wrongly there at -O3
        t += 1000;
        synthetic_fork(b, ar, make, t);
        synthetic_exec(b, &texts, ar, t + 100, "/usr/bin/ar", {"ar", "r", "lib.a", object});
        synthetic_file(b, &texts, ar, t + 200, object, false);
        synthetic_file(b, &texts, ar, t + 300, "lib.a", false);
        synthetic_file(b, &texts, ar, t + 400, "lib.a", true);
        synthetic_exit(b, ar, t + 500);
    }
    synthetic_exit(b, make, t + 2000);
    b->clock = t + 2000;
}

// One process with `count` children that all run at the same time, each
// starting a little after the one before and all finished in the end.
inline void crafted_overlapping_siblings(SyntheticBuild *b, Capture *c, U32 count)
{
    SyntheticTexts texts = {c};
    U32 sh = texts.id("/bin/sh");
    U64 top = b->next_pid++;
    crafted_spawn(b, sh, top, 0, crafted_t0);
    for (U32 i = 0; i < count; i += 1) {
        crafted_spawn(b, sh, b->next_pid++, top, crafted_t0 + 10 + 10 * (I64)i);
    }
    I64 end = crafted_t0 + 20 * (I64)count + 1000;
    for (U32 i = 0; i < count; i += 1) {
        synthetic_exit(b, top + 1 + i, end + 10 * (I64)i);
    }
    synthetic_exit(b, top, end + 10 * (I64)count + 10);
    b->clock = end + 10 * (I64)count + 10;
}

// `depth` processes, each the child of the one before; all finished, the
// innermost first.
inline void crafted_chain(SyntheticBuild *b, Capture *c, U32 depth)
{
    SyntheticTexts texts = {c};
    U32 sh = texts.id("/bin/sh");
    U64 first = b->next_pid;
    for (U32 i = 0; i < depth; i += 1) {
        U64 pid = b->next_pid++;
        crafted_spawn(b, sh, pid, i == 0 ? 0 : pid - 1, crafted_t0 + 10 * (I64)i);
    }
    I64 t = crafted_t0 + 10 * (I64)depth;
    for (U32 i = depth; i > 0; i -= 1) {
        synthetic_exit(b, first + i - 1, t += 10);
    }
    b->clock = t;
}

// make running `count` jobs, `group` at a time of one program ("/usr/bin/
// tool<n>"), whose command lines share `filler` bytes of options before and
// after the job's input and output names, the part where they differ.
// `variant` changes one option, so two builds of different variants have no
// command line in common.
inline void crafted_similar_commands(SyntheticBuild *b, Capture *c, U32 count, U32 group, U32 filler,
                                     U32 variant)
{
    SyntheticTexts texts = {c};
    U64 make = b->next_pid++;
    I64 t = crafted_t0;
    synthetic_fork(b, make, 1, t);
    synthetic_exec(b, &texts, make, t + 10, "/usr/bin/make", {"make", "-j8"});
    std::string common = "--flags=";
    for (U32 i = 0; common.size() < filler; i += 1) {
        common += "-Dsetting_" + std::to_string(i) + "=on,";
    }
    common.resize(filler / 2);
    for (U32 i = 0; i < count; i += 1) {
        U64 pid = b->next_pid++;
        std::string tool = "tool" + std::to_string(i / group);
        std::string name = "part" + std::to_string(i * 7919 % count);
        t += 1000;
        synthetic_fork(b, pid, make, t);
        synthetic_exec(b, &texts, pid, t + 10, "/usr/bin/" + tool,
                       {tool, "--level=" + std::to_string(variant), common, "--input=src/" + name + ".x",
                        "--output=obj/" + name + ".o", common});
        synthetic_exit(b, pid, t + 500 + (I64)(i * 31 % 400));
    }
    synthetic_exit(b, make, t + 2000);
    b->clock = t + 2000;
}

// A capture of the events whose texts `texts` holds, as opening a file of
// them gives: the texts first, then every event ingested, then laid out.
inline void crafted_capture(Capture *out, const Capture *texts, const std::vector<CaptureEvent> &events)
{
    capture_init(out);
    out->platform = Platform_Linux;
    I32 n = string_set_count(&texts->strings);
    string_set_reserve(&out->strings, &out->arena, n);
    for (I32 i = 0; i < n; i += 1) {
        string_set_intern(&out->strings, &out->arena, string_set_get(&texts->strings, i));
    }
    for (const CaptureEvent &e : events) {
        capture_ingest(out, &e);
    }
    capture_layout(out);
}

// Writes the events as a recording file at `path`; 0 on success.
inline I32 crafted_write(S8 path, const Capture *texts, const std::vector<CaptureEvent> &events)
{
    Capture c;
    capture_init(&c);
    c.platform = Platform_Linux;
    I32 n = string_set_count(&texts->strings);
    for (I32 i = 0; i < n; i += 1) {
        string_set_intern(&c.strings, &c.arena, string_set_get(&texts->strings, i));
    }
    for (const CaptureEvent &e : events) {
        capture_append_event(&c, &e);
    }
    I32 result = recording_write(path, &c);
    capture_release(&c);
    return result;
}
