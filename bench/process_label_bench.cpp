// The cost of labelling processes: every exec of the synthetic build of one
// million events labelled afresh, and command lines as real builds run them
// (gcc's programs with their long argument lists, libtool, configure, cargo).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model/capture.h"
#include "model/process_name.h"
#include "model/synthetic_build.h"

namespace {

// The pointers in execs lead into the processes of c, so they hold only while that capture lives
// and its process records stay in place.
struct Labelled {
    Capture c;
    std::vector<ProcessExec *> execs;
};

Labelled &synthetic_capture()
{
    // Built on the first call and kept for the life of the process. The benchmark makes that call
    // before its loop, so generating a million events is not timed.
    static Labelled *l = [] {
        Labelled *l = new Labelled;
        capture_init(&l->c);
        SyntheticBuild b;
        // The generator puts its texts into the capture that ingests the events below, so the text
        // indexes the events carry resolve there.
        synthetic_build_generate(&b, &l->c, 1000000);
        for (const CaptureEvent &e : b.events) {
            capture_ingest(&l->c, &e);
        }
        for (Process *p = l->c.first_root; p; p = process_next_in_tree(p, nullptr)) {
            // The first run is a member of the process itself and later ones are linked through
            // next, so this loop looks at one record even for a process with no further runs.
            for (ProcessExec *e = &p->first_exec; e; e = e->next) {
                // Runs without arguments are left out: they have no command line to read and would
                // only dilute the figure.
                if (e->argc > 0) {
                    l->execs.push_back(e);
                }
            }
        }
        return l;
    }();
    return *l;
}

// Every program run's label computed again (its text is already interned,
// so this is the command-line reading and one lookup).
void BM_LabelSyntheticBuild(benchmark::State &state)
{
    Labelled &l = synthetic_capture();
    for (auto _ : state) {
        for (ProcessExec *e : l.execs) {
            // The label is kept in the run, so it is emptied first; otherwise later passes would
            // time returning the stored name.
            e->name = S8{};
            benchmark::DoNotOptimize(process_exec_label(&l.c, e).count);
        }
    }
    // An item is one label, so the rate is labels per second while the reported time is for a pass
    // over all the runs.
    state.SetItemsProcessed((int64_t)(state.iterations() * l.execs.size()));
    state.counters["execs"] = (double)l.execs.size();
}
BENCHMARK(BM_LabelSyntheticBuild)->Unit(benchmark::kMillisecond);

// The executable is held apart from argv[0] because the two can differ: the configure entry runs
// /w/at/configure with /bin/sh as argv[0].
struct CommandLine {
    const char *executable;
    std::vector<std::string> argv;
};

std::vector<CommandLine> real_command_lines()
{
    std::vector<std::string> cc1 = {"/usr/lib/gcc/x86_64-linux-gnu/12/cc1", "-quiet", "-I", ".", "-I", "../at",
                                    "-imultiarch", "x86_64-linux-gnu", "-MD", "src/lib.d", "-MF", "src/.deps/lib.Tpo",
                                    "-MP", "-MT", "src/lib.lo"};
    // Each define takes two arguments here, a bare -D and then its value. With 15 arguments before
    // them, these 32 put the source file at index 47.
    for (int i = 0; i < 16; i += 1) {
        cc1.push_back("-D");
        cc1.push_back("HAVE_FEATURE_" + std::to_string(i) + "=1");
    }
    for (const char *a : {"../at/src/lib.c", "-quiet", "-dumpbase", "lib.c", "-dumpbase-ext", ".c", "-mtune=generic",
                          "-march=x86-64", "-g", "-O2", "-fPIC", "-o", "/tmp/ccGtJ9x5.s"}) {
        cc1.push_back(a);
    }
    std::vector<std::string> collect2 = {"/usr/lib/gcc/x86_64-linux-gnu/12/collect2", "-plugin",
                                         "/usr/lib/gcc/x86_64-linux-gnu/12/liblto_plugin.so",
                                         "-plugin-opt=-fresolution=/tmp/ccsOvXh2.res", "--build-id", "--eh-frame-hdr",
                                         "-m", "elf_x86_64", "--hash-style=gnu", "--as-needed", "-dynamic-linker",
                                         "/lib64/ld-linux-x86-64.so.2", "-pie", "-o", ".libs/tiny"};
    for (int i = 0; i < 30; i += 1) {
        collect2.push_back("src/object_" + std::to_string(i) + ".o");
    }
    // Copied after the objects were appended, so ld gets the same 45 arguments as collect2 and
    // differs only in argv[0].
    std::vector<std::string> ld = collect2;
    ld[0] = "/usr/bin/ld";
    std::vector<std::string> libtool = {"/bin/bash", "./libtool", "--tag=CC", "--mode=compile", "gcc"};
    // Here flag and value are joined in one argument, unlike the cc1 line. The source file comes
    // last, at index 33 of 34 arguments.
    for (int i = 0; i < 16; i += 1) {
        libtool.push_back("-DHAVE_FEATURE_" + std::to_string(i) + "=1");
    }
    for (const char *a : {"-I.", "-g", "-O2", "-MT", "src/lib.lo", "-MD", "-MP", "-MF", "src/.deps/lib.Tpo", "-c",
                          "-o", "src/lib.lo", "../at/src/lib.c"}) {
        libtool.push_back(a);
    }
    return {
        {cc1[0].c_str(), cc1},
        {"/usr/bin/as", {"as", "-I", ".", "--gdwarf-5", "--64", "-o", "src/.libs/lib.o", "/tmp/ccGtJ9x5.s"}},
        {"/usr/lib/gcc/x86_64-linux-gnu/12/collect2", collect2},
        {"/usr/bin/ld", ld},
        {"/bin/bash", libtool},
        {"/w/at/configure", {"/bin/sh", "../at/configure", "--prefix=/usr", "--disable-static"}},
        {"/bin/sh", {"/bin/sh", "-c", "gcc -c -o main.o main.c"}},
        {"/usr/bin/gcc", {"gcc", "-g", "-O2", "-c", "-o", "src/main.o", "src/main.c"}},
        {"/w/target/debug/build/alpha-f02ca34dae83e8a7/build-script-build",
         {"/w/target/debug/build/alpha-f02ca34dae83e8a7/build-script-build"}},
        {"/usr/bin/rustc",
         {"rustc", "--crate-name", "build_script_build", "--edition=2021", "alpha/build.rs", "--crate-type", "bin",
          "--out-dir", "/w/target/debug/build/alpha-f02ca34dae83e8a7"}},
    };
}

// Each of the command lines above labelled once per iteration.
void BM_LabelRealCommandLines(benchmark::State &state)
{
    Capture c;
    capture_init(&c);
    c.platform = Platform_Linux;
    std::vector<CommandLine> lines = real_command_lines();
    // Entry i of executables and entry i of argvs belong to the same command line. Both are filled
    // before the loop so that only labelling is timed.
    std::vector<U32> executables;
    std::vector<std::vector<S8>> argvs;
    for (const CommandLine &line : lines) {
        // process_label is given the set's index plus one: a text at index 0 is passed as 1.
        executables.push_back((U32)string_set_intern(&c.strings, &c.arena, s8_from_cstr(line.executable, 4096)) + 1);
        std::vector<S8> argv;
        for (const std::string &a : line.argv) {
            // A view of the string's bytes, not a copy: lines must stay alive and unchanged until
            // the loop ends, and iterating it by value would leave these views dangling.
            argv.push_back(S8{(const U8 *)a.data(), (I64)a.size()});
        }
        argvs.push_back(argv);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < lines.size(); i += 1) {
            // Called directly with the arguments, so there is no run record and no stored name to
            // clear between iterations.
            S8 label = process_label(&c, executables[i], argvs[i].data(), (U32)argvs[i].size());
            benchmark::DoNotOptimize(label.count);
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * lines.size()));
    capture_release(&c);
}
BENCHMARK(BM_LabelRealCommandLines)->Unit(benchmark::kMicrosecond);

} // namespace

// Stands outside the unnamed namespace because it defines main, which must be the program's global
// entry point.
BENCHMARK_MAIN();
