// Command-line labels of compilers, linkers and other programs, and the
// Windows command-line splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "model/arg_parse.h"

namespace {

// Turns recorded command lines into short labels and compares them with the expected text, mostly
// through tables of executable, arguments and result. LabelTest::label passes a row to label_s8,
// which hands borrowed views of the strings to command_line_label and gets back a label stored in
// the fixture's arena. The separator selects the kind of recording: '/' comes with a vector of
// arguments, '\\' usually with one text that is split first. The last tests check where the
// label's memory lives and run the Windows splitter on its own. The views made by s8_of copy
// nothing, so the string behind one must outlive its use.
S8 s8_of(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

// Copies the bytes, so the result stays valid after the arena is released or rewound. A count of
// zero gives an empty string without touching the pointer.
std::string string_of(S8 s)
{
    return s.count > 0 ? std::string((const char *)s.ptr, (size_t)s.count) : std::string();
}

// Stands in expected labels between the program, or its number of files, and the name of the
// output.
const std::string arrow = "\xE2\x86\x92";

// Each test gets its own arena. Labels returned by label_s8 live in it and are gone after the
// tear-down.
struct LabelTest : ::testing::Test {
    Arena arena = {};

    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    // The argument vector holds views into args and exists only during the call; the label may not
    // point into it. An empty args gives a count of 0, which is how a recording without any
    // arguments is tested. The memory test calls this directly because it needs the label before
    // it is copied.
    S8 label_s8(U8 separator, const std::string &executable, const std::vector<std::string> &args)
    {
        std::vector<S8> argv;
        for (const std::string &a : args) {
            argv.push_back(s8_of(a));
        }
        return command_line_label(&arena, separator, s8_of(executable), argv.data(), (U32)argv.size());
    }

    // Copies the label out of the arena at once, which suits the tables but would hide a label
    // that pointed at memory reused later.
    std::string label(U8 separator, const std::string &executable, const std::vector<std::string> &args)
    {
        return string_of(label_s8(separator, executable, args));
    }
};

// The executable is a bare pointer. Rows that fill it with c_str() need a named string that lives
// as long as the table.
struct LabelCase {
    const char *executable;
    std::vector<std::string> args;
    std::string expected;
};

// ---- Programs with argument vectors ('/' separator) -------------------------------------

TEST_F(LabelTest, CompilerDrivers)
{
    // One input gives its own name, with or without an output. Several inputs are listed by name,
    // unless an output is known: then "a.o b.o c.o" with "-o app" becomes a count of 3 and the
    // output. An output of "dir/" has no file name and counts as none. A ".pcm" output comes
    // before the inputs: "std-1A2B3C.pcm" loses its ending and what follows the dash, and a
    // leading underscore goes too. Module maps are named by their framework or folder, or by their
    // own name when it is not "module".
    const LabelCase cases[] = {
        {"/usr/bin/clang", {"clang", "-c", "-I", "include", "-o", "build/foo.o", "src/foo.c"}, "foo.c"},
        {"/usr/bin/clang", {"clang", "-o", "app", "a.o", "b.o", "c.o"}, "clang 3 Files " + arrow + " app"},
        {"/usr/bin/gcc", {"gcc", "-c", "a.c", "b.c"}, "a.c b.c"},
        {"/usr/bin/g++", {"g++", "-x", "c++", "-MF", "dep.d", "-c", "x.cc"}, "x.cc"},
        {"/usr/bin/cc", {"cc", "-Iinclude", "-O2", "-Wall", "-c", "m.c"}, "m.c"},
        {"/usr/bin/c++", {"c++", "+x", "", "-c", "m.cpp"}, "m.cpp"},
        {"/emsdk/emcc", {"emcc", "-o", "out/app.js", "main.c"}, "main.c"},
        {"/emsdk/em++", {"em++", "-o", "app.js", "a.cpp", "b.cpp"}, "em++ 2 Files " + arrow + " app.js"},
        {"/usr/bin/GCC", {"GCC", "-c", "up.c"}, "up.c"},
        // The module being precompiled is named without its hash.
        {"/usr/bin/clang", {"clang", "-cc1", "-emit-module", "-o", "/tmp/std-1A2B3C.pcm", "x"}, "std"},
        {"/usr/bin/clang", {"clang", "-cc1", "-o", "/m/_Builtin_stddef-XYZ.pcm", "y"}, "Builtin_stddef"},
        {"/usr/bin/clang", {"clang", "-o", "plain.pcm"}, "plain"},
        {"/usr/bin/clang",
         {"clang", "-cc1", "/sdk/usr/include/Foo.framework/Modules/module.modulemap"},
         "Foo.framework"},
        {"/usr/bin/clang", {"clang", "-cc1", "/usr/include/Bar/module.modulemap"}, "Bar"},
        {"/usr/bin/clang", {"clang", "-cc1", "/x/baz.modulemap"}, "baz"},
        {"/usr/bin/clang", {"clang", "-fsyntax-only", "/dev/null"}, "clang"},
        {"/usr/bin/clang", {"clang", "-c", "null", "a.c"}, "null a.c"},
        {"/usr/bin/clang++", {"clang++"}, "clang++"},
        {"/usr/bin/clang++", {}, "clang++"},
        {"/usr/bin/clang", {"clang", "--version"}, "clang"},
        // A trailing "-o" has no value; the inputs still count.
        {"/usr/bin/clang", {"clang", "a.c", "-o"}, "a.c"},
        {"/usr/bin/clang", {"clang", "a.c", "b.c", "-o", "dir/"}, "a.c b.c"},
    };
    for (const LabelCase &c : cases) {
        // Many rows share an executable, so the number of arguments is printed to tell them apart.
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
}

// Outputs that leave no module name once ".pcm", "_" and the hash are gone
// must not produce an empty label.
TEST_F(LabelTest, PrecompiledModuleOutputsWithoutAName)
{
    // With an empty module name the usual rules take over. One input gives its name, and no input
    // gives the program. For "-abc.pcm" with two inputs the label is the count and the output's
    // full file name, since only the module name was empty. "_-1A2B.pcm" loses both the underscore
    // and the hash and falls back to "m.c".
    const LabelCase cases[] = {
        {"/usr/bin/clang", {"clang", "-o", ".pcm", "a.c"}, "a.c"},
        {"/usr/bin/clang", {"clang", "-o", "_.pcm"}, "clang"},
        {"/usr/bin/clang", {"clang", "-o", "-abc.pcm", "a.c", "b.c"}, "clang 2 Files " + arrow + " -abc.pcm"},
        {"/usr/bin/clang", {"clang", "-o", "_-1A2B.pcm", "m.c"}, "m.c"},
    };
    for (const LabelCase &c : cases) {
        // The third argument is the output name in each row, the part that differs between them.
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.args[2];
    }
}

TEST_F(LabelTest, Rustc)
{
    // A crate name, attached or separate, wins over the source files. An attached but empty one
    // still counts and leaves only " crate", while a trailing "--crate-name" has no value and is
    // ignored. Without a crate name the sources follow the program. Values such as "opt-level=3"
    // or the "main" after "-o" are skipped, and "-", an empty argument and "dir/" name no file.
    // The program keeps the case it was recorded with.
    const LabelCase cases[] = {
        {"/usr/bin/rustc", {"rustc", "--crate-name", "serde", "--edition", "2021", "src/lib.rs"}, "serde crate"},
        {"/usr/bin/rustc", {"rustc", "src/main.rs", "-o", "main"}, "rustc main.rs"},
        {"/usr/bin/rustc", {"rustc", "--crate-name=foo", "x.rs"}, "foo crate"},
        {"/usr/bin/rustc", {"rustc", "--crate-name="}, " crate"},
        {"/usr/bin/rustc", {"rustc", "--cfg", "feature=\"std\"", "-C", "opt-level=3", "a.rs", "b/c.rs"}, "rustc a.rs c.rs"},
        {"/usr/bin/rustc", {"rustc", "-", "-O", "", "dir/"}, "rustc"},
        {"/usr/bin/rustc", {"rustc", "x.rs", "--crate-name"}, "rustc x.rs"},
        {"/home/u/.cargo/bin/Rustc", {"Rustc", "a.rs"}, "Rustc a.rs"},
        // No argument vector at all still gives the program's name.
        {"/usr/bin/rustc", {}, "rustc"},
        // The wrapper is only unwrapped in Windows recordings.
        {"/usr/bin/rustc-wrapper", {"rustc-wrapper", "/usr/bin/rustc", "--crate-name", "foo"}, "rustc-wrapper"},
    };
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
}

TEST_F(LabelTest, ZigLibtoolAndOthers)
{
    // Zig needs both its subcommand and a value for "--name"; if either is missing, only the
    // program is shown. For libtool the first "-o" decides, and a trailing one has no value. A
    // linker is named with its output and never counts its inputs. An executable that is empty or
    // ends in a separator has no file name, so its label is empty.
    const LabelCase cases[] = {
        {"/usr/bin/zig", {"zig", "build-exe", "--name", "app", "main.zig"}, "zig build-exe app"},
        {"/usr/bin/zig", {"zig", "build-exe", "main.zig"}, "zig"},
        {"/usr/bin/zig", {"zig", "build-exe", "--name"}, "zig"},
        {"/usr/bin/libtool", {"libtool", "-static", "-o", "out/libfoo.a", "a.o"}, "Create Library libfoo.a"},
        {"/usr/bin/libtool", {"libtool", "-static", "-o"}, "libtool"},
        {"/usr/bin/libtool", {"libtool", "-o", "first.a", "-o", "second.a"}, "Create Library first.a"},
        {"/usr/bin/make", {"make", "-j8", "all"}, "make"},
        {"/usr/bin/ld", {"ld", "-o", "app", "a.o", "b.o"}, "ld " + arrow + " app"},
        {"make", {"make"}, "make"},
        {"", {"", "a.c"}, ""},
        {"/usr/bin/", {"x"}, ""},
        // Windows-only rules do not apply to '/' recordings.
        {"/opt/link", {"link", "/OUT:app.exe"}, "link"},
        {"/opt/cl", {"cl", "a.c", "b.c"}, "cl"},
    };
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable;
    }
}

// ---- gcc's programs, linkers, scripts and cargo's build scripts -----------------------------

// As gcc 12 runs them for `gcc -I. -DX=1 -MD -MF dep.d -c src/main.c -o obj/main.o` and its
// variants (-pipe, -save-temps, compile and link at once).
TEST_F(LabelTest, GccProgramsNameTheirSourceOrWhatTheyWrite)
{
    // A named string and not a literal, because the rows keep its c_str() pointer and one row also
    // passes it as the first argument.
    const std::string cc1 = "/usr/lib/gcc/x86_64-linux-gnu/12/cc1";
    // A compiler pass shows its input, or the "-dumpbase" name when it reads standard input, while
    // assemblers and linkers show their output. In the first row "src/main.d" and the "main.c"
    // after "-dumpbase" are values of options, not inputs. A temporary object such as
    // "/tmp/ccZw0e7O.o" tells the reader nothing, so "as" stands alone. Where both "--output" and
    // a later "-o" are given, the later one is shown. A hash is removed only when it is 16
    // lower-case hexadecimal digits: "app-1234.wasm" and the upper-case one stay whole.
    const LabelCase cases[] = {
        {cc1.c_str(),
         {cc1, "-quiet", "-I", ".", "-I", "../at", "-imultiarch", "x86_64-linux-gnu", "-MD", "src/main.d", "-MF",
          "src/.deps/main.Tpo", "-MP", "-MT", "src/main.o", "-D", "PACKAGE=\"tiny\"", "-include", "config.h",
          "../at/src/main.c", "-quiet", "-dumpbase", "main.c", "-dumpbase-ext", ".c", "-g", "-O2", "-o",
          "/tmp/ccGtJ9x5.s"},
         "cc1 in main.c"},
        {"/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus",
         {"cc1plus", "-quiet", "-D_GNU_SOURCE", "p.cpp", "-dumpbase", "p.cpp", "-o", "-"},
         "cc1plus in p.cpp"},
        // -save-temps: the preprocessed file is the second run's input.
        {cc1.c_str(), {"cc1", "-fpreprocessed", "m.i", "-quiet", "-dumpbase", "m.c", "-o", "m.s"}, "cc1 in m.i"},
        // Standard input: the name the driver gave the outputs.
        {cc1.c_str(), {"cc1", "-quiet", "-", "-dumpbase", "dir/x.c", "-o", "x.s"}, "cc1 in x.c"},
        {cc1.c_str(), {"cc1", "-quiet", "-o", "x.s"}, "cc1"},
        {cc1.c_str(), {"cc1", "-dumpbase"}, "cc1"},
        {"/usr/bin/as", {"as", "-I", ".", "--gdwarf-5", "--64", "-o", "src/main.o", "/tmp/ccGtJ9x5.s"},
         "as " + arrow + " main.o"},
        {"/usr/bin/as", {"as", "-v", "--64", "-o", "p.o"}, "as " + arrow + " p.o"},
        // Compiling and linking at once, the object is one of gcc's temporary files.
        {"/usr/bin/as", {"as", "--64", "-o", "/tmp/ccZw0e7O.o", "/tmp/ccAbC123.s"}, "as"},
        {"/usr/bin/as", {"as", "--64", "-o"}, "as"},
        {"/usr/bin/x86_64-w64-mingw32-as", {"x86_64-w64-mingw32-as", "-o", "a.o", "a.s"},
         "x86_64-w64-mingw32-as " + arrow + " a.o"},
        {"/usr/lib/gcc/x86_64-linux-gnu/12/collect2",
         {"collect2", "-plugin", "/usr/lib/gcc/liblto_plugin.so", "-plugin-opt=-fresolution=/tmp/ccsOvXh2.res",
          "--build-id", "-m", "elf_x86_64", "-pie", "-o", ".libs/tiny", "Scrt1.o", "src/main.o"},
         "collect2 " + arrow + " tiny"},
        {"/usr/bin/ld.gold", {"ld.gold", "-soname", "libtiny.so.0", "-o", "libtiny.so.0.0.0"},
         "ld.gold " + arrow + " libtiny.so.0.0.0"},
        {"/usr/bin/mold", {"mold", "--output=bin/app", "a.o"}, "mold " + arrow + " app"},
        {"/usr/bin/ld.lld", {"ld.lld", "--output", "app", "-o", "final"}, "ld.lld " + arrow + " final"},
        {"/usr/bin/ld", {"ld", "a.o"}, "ld"},
        // Cargo's hash is left out, and a build script named by its package.
        {"/rust/lib/rustlib/x86_64-unknown-linux-gnu/bin/rust-lld",
         {"rust-lld", "-flavor", "gnu", "-o", "/w/target/debug/deps/alpha-b77c65324ee3bc02"},
         "rust-lld " + arrow + " alpha"},
        {"/rust/bin/rust-lld",
         {"rust-lld", "-flavor", "gnu", "-o",
          "/w/target/debug/build/beta-tools-ee1254d170dcc95d/build_script_build-ee1254d170dcc95d"},
         "rust-lld " + arrow + " beta-tools build script"},
        {"/usr/bin/wasm-ld", {"wasm-ld", "-o", "app-1234.wasm"}, "wasm-ld " + arrow + " app-1234.wasm"},
        {"/usr/bin/ld", {"ld", "-o", "app-B77C65324EE3BC02"}, "ld " + arrow + " app-B77C65324EE3BC02"},
        // Names that only end like an assembler or a linker are other programs.
        {"/usr/bin/gas", {"gas", "-o", "x.o"}, "gas"},
        {"/usr/bin/build", {"build", "-o", "x"}, "build"},
        {"/usr/bin/cc1x", {"cc1x", "a.c"}, "cc1x"},
    };
    // Exact program names matter here: "gas", "build" and "cc1x" must pass through this table with
    // nothing added to them.
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
    // The same programs from a Windows toolchain.
    EXPECT_EQ(label('\\', "C:\\mingw\\bin\\ld.exe", {"ld.exe -o C:\\out\\app.exe a.o"}), "ld " + arrow + " app.exe");
    // In a Windows recording the whole command is one text, the ".exe" is dropped from the
    // program, and the source path is cut at its backslash.
    EXPECT_EQ(label('\\', "C:\\mingw\\libexec\\cc1.exe", {"cc1 -quiet src\\m.c -o C:\\t\\ccA.s"}), "cc1 in m.c");
}

// Shells and other interpreters, named by their script and its arguments;
// a script started through its "#!" line has the interpreter in front.
TEST_F(LabelTest, ScriptsRunByInterpreters)
{
    // The interpreter's own options are skipped together with their values, such as "-o pipefail"
    // or "-W ignore"; the next word is the script, cut to its file name and followed by its
    // arguments unchanged. "--" ends the options, so "-odd.sh" is a script. In a cluster of
    // letters one may take the rest as its value: "-Bmvenv" is B and then the module "venv", while
    // "-ec" contains c, so there is no script to name. The interpreter may be recognised from the
    // first argument when the executable is the script itself.
    const LabelCase cases[] = {
        {"/bin/bash", {"/bin/bash", "../at/configure"}, "configure"},
        {"/w/at-build/../at/configure", {"/bin/sh", "../at/configure", "--prefix=/usr"}, "configure --prefix=/usr"},
        {"/bin/bash", {"/bin/bash", "./config.status", "--recheck"}, "config.status --recheck"},
        {"/bin/sh", {"/bin/sh", "-e", "-o", "pipefail", "+O", "extglob", "build-aux/install-sh", "-c", "-d", "/usr/lib"},
         "install-sh -c -d /usr/lib"},
        {"/bin/bash", {"bash", "+x", "--norc", "--rcfile", "rc", "--", "-odd.sh"}, "-odd.sh"},
        // The program is on the command line or read from standard input.
        {"/bin/sh", {"/bin/sh", "-c", "gcc -c a.c"}, "sh"},
        {"/bin/sh", {"sh", "-ec", "make all"}, "sh"},
        {"/bin/sh", {"sh", "-s", "x"}, "sh"},
        {"/bin/sh", {"sh", "-"}, "sh"},
        {"/bin/sh", {"sh", "-e"}, "sh"},
        {"/bin/sh", {"sh", "--"}, "sh"},
        {"/usr/bin/python3.11", {"python3.11", "-u", "-W", "ignore", "tools/gen.py", "out.h"}, "gen.py out.h"},
        // An attached value is no cluster of letters ('c' here is no command).
        {"/usr/bin/python3", {"python3", "-Wignore::DeprecationWarning", "gen.py"}, "gen.py"},
        {"/usr/bin/python3", {"python3", "-m", "mesonbuild.mesonmain", "setup", "b"}, "mesonbuild.mesonmain setup b"},
        {"/usr/bin/python3", {"python3", "-Bmvenv", "env"}, "venv env"},
        {"/usr/bin/python3", {"python3", "-m"}, "python3"},
        {"/usr/bin/python3", {"python3", "-c", "print(1)", "x.py"}, "python3"},
        {"/usr/bin/automake", {"/usr/bin/perl", "-w", "/usr/bin/automake", "--add-missing"}, "automake --add-missing"},
        {"/usr/bin/perl", {"perl", "-Mfeature=say", "-I", "lib", "x.pl"}, "x.pl"},
        {"/usr/bin/perl", {"perl", "-ne", "print"}, "perl"},
        {"/usr/bin/node", {"node", "--require", "ts-node/register", "-r", "x", "build.js", "--prod"}, "build.js --prod"},
        {"/usr/bin/node", {"node", "--eval", "1"}, "node"},
        {"/usr/bin/ruby", {"ruby", "-rjson", "gen.rb"}, "gen.rb"},
        {"/usr/bin/lua5.4", {"lua5.4", "-l", "m", "x.lua"}, "x.lua"},
        {"/usr/bin/php", {"php", "-d", "a=1", "x.php"}, "x.php"},
        // env is no interpreter: the program it runs is labelled when it is.
        {"/usr/bin/env", {"env", "python3", "x.py"}, "env"},
        // Without a "#!" interpreter in front, the executable names itself.
        {"/w/configure", {"configure", "--prefix=/usr"}, "configure"},
    };
    // Whichever interpreter is used, a row without a script must fall back to the program's name
    // and never to an option or its value.
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
    // The script is written with forward slashes inside a Windows recording, so its path must be
    // cut at either kind of separator.
    EXPECT_EQ(label('\\', "C:\\msys64\\usr\\bin\\bash.exe", {"bash.exe ../configure --host=x"}),
              "configure --host=x");

    // A script with many arguments: the label stops at an argument and says so.
    std::vector<std::string> many = {"sh", "gen.sh"};
    // Written out in full, the label would take 6 bytes for "gen.sh", 10 * 10 for the first ten
    // files with their spaces and 90 * 11 for the rest: 1096 bytes, far over the limit.
    for (int i = 0; i < 100; i += 1) {
        many.push_back("file" + std::to_string(i) + ".txt");
    }
    std::string long_label = label('/', "/bin/sh", many);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // label begins with the script and its first arguments.
    EXPECT_EQ(long_label.rfind("gen.sh file0.txt file1.txt ", 0), 0u) << long_label;
    // The text itself may take 160 bytes; the extra 4 are a space and the three-byte mark that
    // shows something was left out.
    EXPECT_LE(long_label.size(), 160u + 4u) << long_label;
    EXPECT_EQ(long_label.substr(long_label.size() - 4), " \xE2\x80\xA6") << long_label;
    // An argument cut one letter short would leave ".tx" followed by the space before the mark.
    // Only whole arguments may appear.
    EXPECT_EQ(long_label.find(".tx "), std::string::npos) << long_label;
}

// GNU libtool as automake's rules run it: a shell script, named by its mode and
// what that makes.
TEST_F(LabelTest, GnuLibtool)
{
    // The mode comes from "--mode", attached or separate, or from the first word after libtool's
    // own options. As a word it may be shortened: "c" means compile although clean starts with it
    // too, and "cl" means clean. What follows is the "-o" value or else the first file, with the
    // wrapped tool and its options passed over, so "rm -f a.lo" gives "a.lo". An unknown mode is
    // no mode, and the whole command is then shown as for any script.
    const LabelCase cases[] = {
        {"/bin/bash",
         {"/bin/bash", "./libtool", "--tag=CC", "--mode=compile", "gcc", "-DHAVE_CONFIG_H", "-I.", "-g", "-O2", "-MT",
          "src/jv.lo", "-MD", "-MP", "-MF", "src/.deps/jv.Tpo", "-c", "-o", "src/jv.lo", "src/jv.c"},
         "libtool compile jv.lo"},
        {"/bin/bash",
         {"/bin/bash", "../libtool", "--silent", "--tag", "CC", "--mode", "link", "gcc", "-g", "-O2", "-o", "jq",
          "src/main.o", "libjq.la", "-lm"},
         "libtool link jq"},
        // Run through its "#!" line; install names the files it installs.
        {"/w/libtool",
         {"/bin/sh", "../libtool", "--quiet", "--mode=install", "/usr/bin/install", "-c", "libjq.la", "jq",
          "/usr/local/lib"},
         "libtool install libjq.la"},
        // The mode as the first word, abbreviated as libtool allows.
        {"/bin/sh", {"sh", "libtool", "--tag", "CXX", "c", "g++", "-I", "inc", "-c", "x.cc"}, "libtool compile x.cc"},
        {"/bin/sh", {"sh", "libtool", "cl", "rm", "-f", "a.lo"}, "libtool clean a.lo"},
        {"/bin/sh", {"sh", "libtool", "--mode=finish", "/usr/local/lib"}, "libtool finish lib"},
        {"/bin/sh", {"sh", "libtool", "--mode=link"}, "libtool link"},
        // No mode: named as any other script.
        {"/bin/sh", {"sh", "./libtool", "--config"}, "libtool --config"},
        {"/bin/sh", {"sh", "./libtool", "--mode=bogus", "gcc"}, "libtool --mode=bogus gcc"},
        {"/bin/sh", {"sh", "libtool", "gcc", "-c", "x.c"}, "libtool gcc -c x.c"},
    };
    // These rows run libtool through a shell. The rule that gives "Create Library" belongs to a
    // program called libtool that is run directly.
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
}

// Cargo builds each build script into target/<profile>/build/<package>-<hash>
// and runs it from there.
TEST_F(LabelTest, CargoBuildScriptsByPackage)
{
    // Both the executable's path and rustc's "--out-dir" are built from this folder, so the script
    // and the compilation that produces it must come out under the same package name.
    const std::string folder = "/w/target/debug/build/beta-tools-ee1254d170dcc95d";
    // Named strings keep the c_str() pointers in the rows valid while the loop runs.
    const std::string script = folder + "/build-script-build";
    // The package is the name of the folder above the script without its final dash and hash, so
    // the dash inside "beta-tools" stays. The "/w/build/foo-abc" row has no proper hash, and the
    // "/tmp/x" row has none at all, so both keep the script's own name. For rustc, the crate name
    // says that it is a build script, and the package comes from the output folder; without a
    // usable folder the crate name is shown as it is. The label needs only the path, even when no
    // arguments were recorded.
    const LabelCase cases[] = {
        {script.c_str(), {script}, "beta-tools build script"},
        {script.c_str(), {}, "beta-tools build script"},
        {"/tmp/x/build-script-build", {"build-script-build"}, "build-script-build"},
        {"/w/build/foo-abc/build-script-build", {}, "build-script-build"},
        {"build-script-build", {}, "build-script-build"},
        {"/usr/bin/rustc",
         {"rustc", "--crate-name", "build_script_build", "--edition=2021", "beta-tools/build.rs", "--out-dir", folder},
         "beta-tools build script crate"},
        {"/usr/bin/rustc", {"rustc", "--crate-name=build_script_build", "--out-dir=" + folder}, "beta-tools build script crate"},
        {"/usr/bin/rustc", {"rustc", "--crate-name", "build_script_build", "build.rs"}, "build_script_build crate"},
        {"/usr/bin/rustc", {"rustc", "--crate-name", "build_script_build", "--out-dir", "/w/out"}, "build_script_build crate"},
    };
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
    // The same folder rule with backslashes, where the ".exe" must not stop the script's name from
    // being recognised.
    EXPECT_EQ(label('\\', "C:\\w\\target\\debug\\build\\serde-0123456789abcdef\\build-script-build.exe",
                    {"C:\\w\\target\\debug\\build\\serde-0123456789abcdef\\build-script-build.exe"}),
              "serde build script");
}

// ---- Windows recordings: one command-line text --------------------------------------------

TEST_F(LabelTest, MsvcCompiler)
{
    // One source gives its name, and several with an output give a count. "x.inc" is no source by
    // itself, but "/TP" and "/TC" make every file one, except linker inputs such as ".def", ".lib"
    // and ".OBJ"; "/Tc" and "/Tp" do it for a single file. A separate value must be skipped even
    // when it ends in ".c", as after "/I" or "/Fd". Everything after "/link" is the linker's, so
    // neither a file nor a "/TP" there counts. An empty "/Fo" value is no output.
    const LabelCase cases[] = {
        {"C:\\VS\\bin\\CL.EXE", {"cl /c /Fo:out\\a.obj src\\a.cpp src\\b.cpp"}, "CL 2 Files " + arrow + " a.obj"},
        {"C:\\VS\\bin\\CL.EXE", {"cl /c /Fo:out\\a.obj src\\a.cpp"}, "a.cpp"},
        {"C:\\VS\\cl.exe", {"cl /TP x.inc y.obj"}, "x.inc"},
        {"C:\\VS\\cl.exe", {"cl x.inc y.obj"}, "cl"},
        {"C:\\VS\\cl.exe", {"cl -Tc foo.inc /Tpbar.h /Tc:baz.txt"}, "foo.inc bar.h baz.txt"},
        {"C:\\VS\\cl.exe", {"cl /Tc: q.txt"}, "q.txt"},
        // An object name wins over an executable name in either order.
        {"C:\\VS\\cl.exe", {"cl /Fea.exe /Fob.obj x.c y.c"}, "cl 2 Files " + arrow + " b.obj"},
        {"C:\\VS\\cl.exe", {"cl /Fob.obj /Fea.exe x.c y.c"}, "cl 2 Files " + arrow + " b.obj"},
        {"C:\\VS\\cl.exe", {"cl /Fe: bin\\app.exe x.c y.c"}, "cl 2 Files " + arrow + " app.exe"},
        {"C:\\VS\\cl.exe", {"cl /Fo \"\" x.c y.c"}, "x.c y.c"},
        {"C:\\VS\\cl.exe", {"cl /Fo"}, "cl"},
        // Values of options are not inputs.
        {"C:\\VS\\cl.exe", {"cl /I inc.c -D X.c /external:I e.cpp /std c17.c a.c"}, "a.c"},
        {"C:\\VS\\cl.exe", {"cl /Fd x.c /Fp: y.c /Fdz.c a.c"}, "a.c"},
        {"C:\\VS\\cl.exe", {"cl /DFOO.c b.C"}, "b.C"},
        {"C:\\VS\\cl.exe", {"cl @rsp.c a.CPP c.cxx d.h"}, "a.CPP c.cxx"},
        {"C:\\VS\\cl.exe", {"cl a.c /link b.c"}, "a.c"},
        {"C:\\VS\\cl.exe", {"cl /link /TP x.inc"}, "cl"},
        {"C:\\VS\\cl.exe", {"cl /TP null"}, "cl"},
        {"C:\\VS\\cl.exe", {"cl /TC a.def b.lib c.OBJ d.asm"}, "d.asm"},
        {"C:\\VS\\cl.exe", {""}, "cl"},
    };
    for (const LabelCase &c : cases) {
        // The first argument holds the entire command line in this table, so it identifies the
        // failing row.
        EXPECT_EQ(label('\\', c.executable, c.args), c.expected) << c.args[0];
    }
}

TEST_F(LabelTest, WindowsLinkerRustcAndSplitting)
{
    // The linker's option is matched in any case, with "/" or "-", and with an attached or
    // separate value; the last one wins, so "a.exe" gives way to "b.exe". For the wrapper, the
    // second word is the real compiler and its arguments are labelled, under the name "rustc". In
    // "a.c b.c -o x.exe" the first word is already an input, and treating it as the program would
    // count one file instead of two. "a b.c" stays one file because a recording with several
    // arguments is not split again.
    const LabelCase cases[] = {
        {"C:\\VS\\link.exe", {"link /OUT:C:\\out\\app.exe a.obj"}, "link app.exe"},
        {"C:\\VS\\link.exe", {"link a.obj"}, "link"},
        {"C:\\VS\\link.exe", {"link /out C:/o/x.dll a.obj"}, "link x.dll"},
        {"C:\\VS\\link.exe", {"link -Out:a.exe -OUT:b.exe"}, "link b.exe"},
        {"C:\\VS\\link.exe", {"link /out"}, "link"},
        {"C:\\w\\rustc-wrapper.exe",
         {"C:\\w\\rustc-wrapper.exe C:\\rust\\bin\\rustc.exe --crate-name foo --edition 2021 src\\lib.rs"},
         "foo crate"},
        {"C:\\w\\rustc-wrapper.exe", {"rustc-wrapper C:\\rust\\bin\\rustc.exe src\\main.rs"}, "rustc main.rs"},
        {"C:\\w\\rustc-wrapper.exe", {"rustc-wrapper"}, "rustc"},
        {"C:\\rust\\RUSTC.EXE", {"rustc src/a/lib.rs"}, "RUSTC lib.rs"},
        // The command line need not start with the program: it is put in front.
        {"C:\\LLVM\\clang.exe", {"a.c b.c -o x.exe"}, "clang 2 Files " + arrow + " x.exe"},
        {"C:\\LLVM\\clang.exe", {"\"C:\\Program Files\\LLVM\\bin\\CLANG\" -c \"my file.c\""}, "my file.c"},
        {"C:\\LLVM\\clang.exe", {"   "}, "clang"},
        {"C:/LLVM/zig.exe", {"zig build-lib --name core"}, "zig build-lib core"},
        // Several arguments are taken as they are, without splitting.
        {"C:\\LLVM\\clang.exe", {"clang", "-c", "a b.c"}, "a b.c"},
        {"C:\\x\\.exe", {"a.c"}, ""},
    };
    // Each row has at least one argument, so the first can be printed; it may be blank.
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('\\', c.executable, c.args), c.expected) << c.args[0];
    }
}

// ---- Option tables ----------------------------------------------------------------------

// Every listed option takes the next argument; a source file given as its
// value is no input. Attached values and unlisted options take nothing.
TEST_F(LabelTest, ValueOptionTables)
{
    // If an option failed to take "value.c", that file would count as a second input and the label
    // would be "value.c a.c". The table therefore needs nothing but the option names.
    const char *clang_options[] = {
        "--analyzer-output", "-arcmt-migrate-report-output", "-arch", "-B", "-b", "-cxx-isystem", "-D",
        "-darwin-target-variant", "-darwin-target-variant-triple", "-dependency-dot", "-dependency-file",
        "-dsym-dir", "-dumpdir", "-F", "-ferror-limit", "-fexperimental-openacc-macro-override",
        "-fmodules-embed-all-files", "-fmodules-user-build-path", "-fno-digraphs", "-framework",
        "-ftime-trace-verbose", "-G", "-hlsl-entry", "-I", "-iapinotes-modules", "-idirafter", "-iframework",
        "-iframeworkwithsysroot", "-imacros", "-include", "-internal-iframework", "-ivfsstatcache",
        "-include-pch", "-internal-isystem", "-internal-externc-isystem", "-iprefix", "-iquote", "-isysroot",
        "-isystem", "-isystem-after", "-ivfsoverlay", "-iwithprefix", "-iwithprefixbefore", "-iwithsysroot",
        "-L", "-main-file-name", "-meabi", "-mextern-sdata", "-mrelocation-model", "-MF", "-MJ", "-mllvm",
        "-mmlir", "-module-dependency-dir", "-MQ", "-MT", "-mthread-model", "-o", "-pic-level", "-R",
        "-resource-dir", "-serialize-diagnostics", "-serialize-diagnostic-file", "-stack-protector",
        "-stack-protector-buffer-size", "-stdlib++-isystem", "-T", "-target", "-target-cpu",
        "-target-linker-version", "-target-abi", "-triple", "-tune-cpu", "-U", "-vfsoverlay",
        "-Wl,-allow-undefined-file", "-working-directory", "-x", "-Xanalyzer", "-Xarch_device", "-Xarch_host",
        "-Xassembler", "-Xclang", "-Xcuda-fatbinary", "-Xcuda-ptxas", "-Xlinker", "-Xopenmp-target",
        "-Xpreprocessor", "-z",
    };
    // Neighbouring string literals join without an error when a comma is missing, which would
    // quietly remove two options and test a nonsense one. The fixed count catches that; it has to
    // change whenever an option is added or removed.
    EXPECT_EQ(ArrayCount(clang_options), 89);
    for (const char *option : clang_options) {
        // With "-o" the value becomes the output, which a single input does not show.
        EXPECT_EQ(label('/', "/usr/bin/clang", {"clang", option, "value.c", "a.c"}), "a.c") << option;
    }

    // rustc lists its sources after the program, so an option that did not take its value would
    // give "rustc value.rs a.rs". Upper and lower case are different options here: "-L" and "-l"
    // are both listed, but "-C" has no lower-case twin.
    const char *rustc_options[] = {
        "--allow", "--cap-lints", "--cfg", "--codegen", "--crate-type", "--deny", "--edition", "--emit",
        "--explain", "--extern", "--forbid", "--force-warn", "--out-dir", "--print", "--target", "--warn",
        "-A", "-C", "-D", "-F", "-l", "-L", "-o", "-W",
    };
    for (const char *option : rustc_options) {
        EXPECT_EQ(label('/', "/usr/bin/rustc", {"rustc", option, "value.rs", "a.rs"}), "rustc a.rs") << option;
    }

    // Stored without their first character, because each one is tried with both "/" and "-" below.
    const char *msvc_options[] = {
        "AI", "D",   "EH", "external:I", "external:env", "external:W", "FU", "I",  "arch", "diagnostics",
        "errorReport", "execution-charset", "favor", "source-charset", "std", "U", "Yc", "Yu", "Zm",
    };
    for (const char *option : msvc_options) {
        for (const char *lead : {"/", "-"}) {
            // The command is built as one text, as Windows records it, so these options also pass
            // through the splitter.
            std::string line = std::string("cl ") + lead + option + " value.c a.c";
            EXPECT_EQ(label('\\', "C:\\VS\\cl.exe", {line}), "a.c") << line;
        }
    }

    // The lookup must match the whole option and its case. "-Xclang=1" and "-Iinclude" carry their
    // values, so the file after them is still an input; "-d", "-i", "-c" for rustc and "--Edition"
    // differ from listed options only in case.
    const LabelCase not_listed[] = {
        {"/usr/bin/clang", {"clang", "-c", "a.c", "-Iinclude", "b.c"}, "a.c b.c"},
        {"/usr/bin/clang", {"clang", "-d", "a.c"}, "a.c"},
        {"/usr/bin/clang", {"clang", "-i", "a.c"}, "a.c"},
        {"/usr/bin/clang", {"clang", "-Xclang=1", "a.c"}, "a.c"},
        {"/usr/bin/rustc", {"rustc", "-c", "a.rs"}, "rustc a.rs"},
        {"/usr/bin/rustc", {"rustc", "--Edition", "a.rs"}, "rustc a.rs"},
    };
    for (const LabelCase &c : not_listed) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.args[1];
    }
    // Lower-case "/i" is not "/I" and takes nothing, so both files are inputs. The next check has
    // the value attached to "/I" and must not take "a.c" as well.
    EXPECT_EQ(label('\\', "C:\\VS\\cl.exe", {"cl /i a.c b.c"}), "a.c b.c");
    EXPECT_EQ(label('\\', "C:\\VS\\cl.exe", {"cl /Iinc a.c"}), "a.c");
}

// ---- Memory -------------------------------------------------------------------------------

// The label is copied into the caller's arena: it must outlive the scratch
// memory that held the split command line.
TEST_F(LabelTest, LabelOutlivesScratchMemory)
{
    // Both labels are kept as views into the fixture's arena. The second call uses the scratch
    // memory again, so if the first label still pointed there, its text would have been
    // overwritten by the time it is compared.
    S8 first = label_s8('\\', "C:\\LLVM\\clang.exe", {"clang -c first.c"});
    S8 second = label_s8('\\', "C:\\LLVM\\clang.exe", {"clang -c other_name.c"});
    EXPECT_EQ(string_of(first), "first.c");
    EXPECT_EQ(string_of(second), "other_name.c");
    // A zero byte follows the label without being part of its count, so the text can also be
    // passed on as a C string.
    EXPECT_EQ(first.ptr[first.count], 0);
}

// Temporaries go to the scratch arena that does not carry the result, and
// are given back.
TEST_F(LabelTest, ScratchArenasAreRewound)
{
    // The result arena is itself one of the scratch arenas here, the case in which temporaries
    // could end up among the results or be rewound together with them.
    ArenaTemp result = scratch_begin(nullptr, 0);
    Arena *result_arena = result.arena;
    // Naming the result arena as a conflict makes this return a different one, which is where the
    // labelling code has to put its temporaries.
    ArenaTemp other = scratch_begin(&result_arena, 1);
    ASSERT_NE(other.arena, result_arena);
    // The region and position are noted and the arena is given back at once, so the call below
    // finds it free and must leave it exactly at this point.
    ArenaRegion *other_region = other.arena->current;
    I64 other_position = other.arena->memory_position;
    scratch_end(other);

    // The long file name makes the temporary copies large, while the label stays short because two
    // inputs are only counted. Anything left behind in either arena would then show clearly in its
    // position.
    std::string line = "cl /c /Fo:out\\a.obj " + std::string(2000, 'x') + ".cpp b.cpp";
    S8 arg = s8_of(line);
    I64 result_position = result_arena->memory_position;
    S8 got = command_line_label(result_arena, '\\', s8("C:\\VS\\cl.exe"), &arg, 1);
    EXPECT_EQ(string_of(got), "cl 2 Files " + arrow + " a.obj");
    // Only the label itself and its zero byte stay in the result arena.
    EXPECT_EQ(result_arena->memory_position, result_position + got.count + 1);
    // Both values are compared, since an arena that had moved on to another region could happen to
    // have the same position in it.
    EXPECT_EQ(other.arena->current, other_region);
    EXPECT_EQ(other.arena->memory_position, other_position);
    // Ended last, because the label and the position checks above still read from this arena.
    scratch_end(result);
}

// ---- Windows command-line splitting ---------------------------------------------------------

struct SplitCase {
    // Written as a C++ literal, so each backslash of the real command line appears twice: "a\\\\b"
    // stands for an a, two backslashes and a b.
    std::string line;
    std::vector<std::string> args;
};

TEST(WindowsSplit, QuotesBackslashesAndBlanks)
{
    // Three backslashes before a quote give one backslash and a literal quote. Four give two
    // backslashes, and the quote then opens a quoted part, so the space after "b" does not split.
    // Quotes may start in the middle of an argument and join with the text around them, and an
    // unclosed one runs to the end of the line. A pair of quotes makes an empty argument, while
    // blanks alone make none.
    const SplitCase cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"  \ta\t b  ", {"a", "b"}},
        {"", {}},
        {" \t ", {}},
        {"\"\"", {""}},
        {"\"\" \"\"", {"", ""}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"a b", {"a b"}},
        // Backslashes before a quote pair up; an odd one escapes the quote.
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"a\\\"b c", {"a\"b", "c"}},
        {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        // Anywhere else backslashes are kept as written.
        {"a\\\\b", {"a\\\\b"}},
        {"a\\\\\\b", {"a\\\\\\b"}},
        {"C:\\dir\\file.c", {"C:\\dir\\file.c"}},
        {"\\\\server\\share\\x.c", {"\\\\server\\share\\x.c"}},
        {"a\\", {"a\\"}},
        {"\"C:\\Program Files\\x.exe\" -c", {"C:\\Program Files\\x.exe", "-c"}},
    };
    for (const SplitCase &c : cases) {
        // The split arguments live in the scratch arena, so they are copied into strings before it
        // is given back. Each row starts from the same position again.
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        CommandLineArgs split = windows_split_command_line(s8_of(c.line), scratch.arena);
        std::vector<std::string> got;
        for (U32 i = 0; i < split.argc; i += 1) {
            got.push_back(string_of(split.argv[i]));
        }
        EXPECT_EQ(got, c.args) << c.line;
        scratch_end(scratch);
    }
}

} // namespace
