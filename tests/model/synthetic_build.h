// A synthetic build as a Linux tracer would record it: make forks a shell per
// job, the shell runs the compiler driver, the driver runs the compiler
// proper and the assembler, and every few jobs a link step runs. Compilers
// read a source and a dozen or two headers and write their outputs. Jobs run
// eight at a time, so events of different jobs interleave as they would live.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model/capture.h"

struct SyntheticBuild {
    std::vector<CaptureEvent> events; // ordered by time
    std::vector<std::vector<U32>> args; // argument index arrays the exec events point at
    U64 next_pid = 1000;
    I64 clock = 1700000000000000000ll; // nanoseconds since 1970
    U32 job = 0;
};

// Texts are interned into `c` while generating; the events refer to them.
struct SyntheticTexts {
    Capture *c;
    U32 id(const std::string &text) // 1-based
    {
        return (U32)string_set_intern(&c->strings, &c->arena,
                                      S8{(const U8 *)text.data(), (I64)text.size()}) + 1;
    }
    U32 index(const std::string &text) { return id(text) - 1; }
};

inline void synthetic_push(SyntheticBuild *b, CaptureEvent e)
{
    b->events.push_back(e);
}

inline void synthetic_fork(SyntheticBuild *b, U64 pid, U64 parent, I64 t)
{
    CaptureEvent e = {};
    e.type = CaptureEventType_Fork;
    e.pid = pid;
    e.time = t;
    e.fork.parent_pid = parent;
    synthetic_push(b, e);
}

inline void synthetic_exec(SyntheticBuild *b, SyntheticTexts *texts, U64 pid, I64 t,
                           const std::string &exe, const std::vector<std::string> &argv)
{
    std::vector<U32> indexes;
    for (const std::string &a : argv) {
        indexes.push_back(texts->index(a));
    }
    CaptureEvent e = {};
    e.type = CaptureEventType_Exec;
    e.pid = pid;
    e.time = t;
    e.exec.executable = texts->id(exe);
    e.exec.working_directory = texts->id("/home/dev/project/build");
    e.exec.argc = (U32)indexes.size();
    b->args.push_back(std::move(indexes));
    // Moving the outer vector's elements keeps each array where it is.
    e.exec.args = b->args.back().data();
    synthetic_push(b, e);
}

inline void synthetic_file(SyntheticBuild *b, SyntheticTexts *texts, U64 pid, I64 t,
                           const std::string &path, bool write)
{
    CaptureEvent e = {};
    e.type = CaptureEventType_File;
    e.pid = pid;
    e.time = t;
    e.file.path = texts->index(path);
    e.file.read = write ? 0 : 1;
    e.file.write = write ? 1 : 0;
    synthetic_push(b, e);
}

inline void synthetic_exit(SyntheticBuild *b, U64 pid, I64 t, I64 status = 0)
{
    CaptureEvent e = {};
    e.type = CaptureEventType_Exit;
    e.pid = pid;
    e.time = t;
    e.exit.status = status;
    synthetic_push(b, e);
}

// One job of make: sh -c "gcc -c ..." → gcc → cc1 + as, or a link step.
inline void synthetic_job(SyntheticBuild *b, SyntheticTexts *texts, std::mt19937_64 &rng,
                          U64 make_pid, I64 start)
{
    U32 n = b->job++;
    std::string dir = "src/module" + std::to_string(n % 97);
    std::string stem = dir + "/file" + std::to_string(n);
    std::string obj = "obj/" + std::to_string(n) + ".o";
    U64 sh = b->next_pid++, gcc = b->next_pid++, cc1 = b->next_pid++, as = b->next_pid++;
    I64 t = start;
    auto step = [&](I64 base) { return base + (I64)(rng() % (base / 4 + 1)); };

    bool link = n % 50 == 49;
    std::string command = link ? "gcc -o app obj/*.o -lm" : "gcc -O2 -c " + stem + ".c -o " + obj;
    synthetic_fork(b, sh, make_pid, t);
    synthetic_exec(b, texts, sh, t += step(200000), "/bin/sh", {"/bin/sh", "-c", command});
    synthetic_fork(b, gcc, sh, t += step(300000));
    if (link) {
        synthetic_exec(b, texts, gcc, t += step(100000), "/usr/bin/gcc",
                       {"gcc", "-o", "app", "obj/1.o", "obj/2.o", "-lm"});
        synthetic_fork(b, cc1, gcc, t += step(200000));
        synthetic_exec(b, texts, cc1, t += step(100000), "/usr/bin/ld",
                       {"/usr/bin/ld", "-o", "app", "obj/1.o", "obj/2.o", "-lm"});
        for (U32 i = 0; i < 40; i += 1) {
            synthetic_file(b, texts, cc1, t += step(50000), "obj/" + std::to_string(n - i) + ".o", false);
        }
        synthetic_file(b, texts, cc1, t += step(50000), "app", true);
        synthetic_exit(b, cc1, t += step(3000000));
        synthetic_exit(b, gcc, t += step(100000));
    } else {
        synthetic_exec(b, texts, gcc, t += step(100000), "/usr/bin/gcc",
                       {"gcc", "-O2", "-c", stem + ".c", "-o", obj});
        synthetic_fork(b, cc1, gcc, t += step(200000));
        synthetic_exec(b, texts, cc1, t += step(100000), "/usr/lib/gcc/x86_64-linux-gnu/12/cc1",
                       {"/usr/lib/gcc/x86_64-linux-gnu/12/cc1", "-quiet", stem + ".c", "-O2",
                        "-o", "/tmp/cc" + std::to_string(n) + ".s"});
        synthetic_file(b, texts, cc1, t += step(50000), stem + ".c", false);
        U32 headers = 12 + (U32)(rng() % 14);
        for (U32 i = 0; i < headers; i += 1) {
            synthetic_file(b, texts, cc1, t += step(40000),
                           "/usr/include/h" + std::to_string(rng() % 1500) + ".h", false);
        }
        synthetic_file(b, texts, cc1, t += step(20000000), "/tmp/cc" + std::to_string(n) + ".s", true);
        synthetic_exit(b, cc1, t += step(100000));
        synthetic_fork(b, as, gcc, t += step(100000));
        synthetic_exec(b, texts, as, t += step(100000), "/usr/bin/as",
                       {"as", "-o", obj, "/tmp/cc" + std::to_string(n) + ".s"});
        synthetic_file(b, texts, as, t += step(50000), "/tmp/cc" + std::to_string(n) + ".s", false);
        synthetic_file(b, texts, as, t += step(2000000), obj, true);
        synthetic_exit(b, as, t += step(100000));
        synthetic_exit(b, gcc, t += step(100000));
    }
    synthetic_exit(b, sh, t += step(100000));
}

// A make run of at least `event_count` events; interns its texts into `c`,
// which must be set up. The exec argument arrays live in `b`.
inline void synthetic_build_generate(SyntheticBuild *b, Capture *c, U64 event_count, U64 seed = 1)
{
    std::mt19937_64 rng(seed);
    SyntheticTexts texts = {c};
    U64 make = b->next_pid++;
    U64 first = b->events.size();
    if (first == 0) {
        synthetic_fork(b, make, 1, b->clock);
        synthetic_exec(b, &texts, make, b->clock + 1000, "/usr/bin/make", {"make", "-j8"});
    } else {
        make = b->events[0].pid;
    }
    // Eight lanes: each job starts when its lane's previous job ended.
    I64 lanes[8];
    for (I64 &lane : lanes) {
        lane = b->clock + 100000;
    }
    while (b->events.size() - first < event_count) {
        I64 *lane = std::min_element(lanes, lanes + 8);
        synthetic_job(b, &texts, rng, make, *lane);
        *lane = b->events.back().time + 50000;
    }
    b->clock = *std::max_element(lanes, lanes + 8);
    std::stable_sort(b->events.begin() + (I64)first, b->events.end(),
                     [](const CaptureEvent &x, const CaptureEvent &y) { return x.time < y.time; });
}
