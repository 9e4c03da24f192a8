// Command-line labels of compilers, linkers and other programs, and the
// Windows command-line splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "model/arg_parse.h"

namespace {

S8 s8_of(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

std::string string_of(S8 s)
{
    return s.count > 0 ? std::string((const char *)s.ptr, (size_t)s.count) : std::string();
}

const std::string arrow = "\xE2\x86\x92";

struct LabelTest : ::testing::Test {
    Arena arena = {};

    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }

    S8 label_s8(U8 separator, const std::string &executable, const std::vector<std::string> &args)
    {
        std::vector<S8> argv;
        for (const std::string &a : args) {
            argv.push_back(s8_of(a));
        }
        return command_line_label(&arena, separator, s8_of(executable), argv.data(), (U32)argv.size());
    }

    std::string label(U8 separator, const std::string &executable, const std::vector<std::string> &args)
    {
        return string_of(label_s8(separator, executable, args));
    }
};

struct LabelCase {
    const char *executable;
    std::vector<std::string> args;
    std::string expected;
};

// ---- Programs with argument vectors ('/' separator) -------------------------------------

TEST_F(LabelTest, CompilerDrivers)
{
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
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.executable << " " << c.args.size();
    }
}

// Outputs that leave no module name once ".pcm", "_" and the hash are gone
// must not produce an empty label.
TEST_F(LabelTest, PrecompiledModuleOutputsWithoutAName)
{
    const LabelCase cases[] = {
        {"/usr/bin/clang", {"clang", "-o", ".pcm", "a.c"}, "a.c"},
        {"/usr/bin/clang", {"clang", "-o", "_.pcm"}, "clang"},
        {"/usr/bin/clang", {"clang", "-o", "-abc.pcm", "a.c", "b.c"}, "clang 2 Files " + arrow + " -abc.pcm"},
        {"/usr/bin/clang", {"clang", "-o", "_-1A2B.pcm", "m.c"}, "m.c"},
    };
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('/', c.executable, c.args), c.expected) << c.args[2];
    }
}

TEST_F(LabelTest, Rustc)
{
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
    const LabelCase cases[] = {
        {"/usr/bin/zig", {"zig", "build-exe", "--name", "app", "main.zig"}, "zig build-exe app"},
        {"/usr/bin/zig", {"zig", "build-exe", "main.zig"}, "zig"},
        {"/usr/bin/zig", {"zig", "build-exe", "--name"}, "zig"},
        {"/usr/bin/libtool", {"libtool", "-static", "-o", "out/libfoo.a", "a.o"}, "Create Library libfoo.a"},
        {"/usr/bin/libtool", {"libtool", "-static", "-o"}, "libtool"},
        {"/usr/bin/libtool", {"libtool", "-o", "first.a", "-o", "second.a"}, "Create Library first.a"},
        {"/usr/bin/make", {"make", "-j8", "all"}, "make"},
        {"/usr/bin/ld", {"ld", "-o", "app", "a.o", "b.o"}, "ld"},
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

// ---- Windows recordings: one command-line text --------------------------------------------

TEST_F(LabelTest, MsvcCompiler)
{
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
        EXPECT_EQ(label('\\', c.executable, c.args), c.expected) << c.args[0];
    }
}

TEST_F(LabelTest, WindowsLinkerRustcAndSplitting)
{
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
    for (const LabelCase &c : cases) {
        EXPECT_EQ(label('\\', c.executable, c.args), c.expected) << c.args[0];
    }
}

// ---- Option tables ----------------------------------------------------------------------

// Every listed option takes the next argument; a source file given as its
// value is no input. Attached values and unlisted options take nothing.
TEST_F(LabelTest, ValueOptionTables)
{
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
    EXPECT_EQ(ArrayCount(clang_options), 89);
    for (const char *option : clang_options) {
        // With "-o" the value becomes the output, which a single input does not show.
        EXPECT_EQ(label('/', "/usr/bin/clang", {"clang", option, "value.c", "a.c"}), "a.c") << option;
    }

    const char *rustc_options[] = {
        "--allow", "--cap-lints", "--cfg", "--codegen", "--crate-type", "--deny", "--edition", "--emit",
        "--explain", "--extern", "--forbid", "--force-warn", "--out-dir", "--print", "--target", "--warn",
        "-A", "-C", "-D", "-F", "-l", "-L", "-o", "-W",
    };
    for (const char *option : rustc_options) {
        EXPECT_EQ(label('/', "/usr/bin/rustc", {"rustc", option, "value.rs", "a.rs"}), "rustc a.rs") << option;
    }

    const char *msvc_options[] = {
        "AI", "D",   "EH", "external:I", "external:env", "external:W", "FU", "I",  "arch", "diagnostics",
        "errorReport", "execution-charset", "favor", "source-charset", "std", "U", "Yc", "Yu", "Zm",
    };
    for (const char *option : msvc_options) {
        for (const char *lead : {"/", "-"}) {
            std::string line = std::string("cl ") + lead + option + " value.c a.c";
            EXPECT_EQ(label('\\', "C:\\VS\\cl.exe", {line}), "a.c") << line;
        }
    }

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
    EXPECT_EQ(label('\\', "C:\\VS\\cl.exe", {"cl /i a.c b.c"}), "a.c b.c");
    EXPECT_EQ(label('\\', "C:\\VS\\cl.exe", {"cl /Iinc a.c"}), "a.c");
}

// ---- Memory -------------------------------------------------------------------------------

// The label is copied into the caller's arena: it must outlive the scratch
// memory that held the split command line.
TEST_F(LabelTest, LabelOutlivesScratchMemory)
{
    S8 first = label_s8('\\', "C:\\LLVM\\clang.exe", {"clang -c first.c"});
    S8 second = label_s8('\\', "C:\\LLVM\\clang.exe", {"clang -c other_name.c"});
    EXPECT_EQ(string_of(first), "first.c");
    EXPECT_EQ(string_of(second), "other_name.c");
    EXPECT_EQ(first.ptr[first.count], 0);
}

// Temporaries go to the scratch arena that does not carry the result, and
// are given back.
TEST_F(LabelTest, ScratchArenasAreRewound)
{
    ArenaTemp result = scratch_begin(nullptr, 0);
    Arena *result_arena = result.arena;
    ArenaTemp other = scratch_begin(&result_arena, 1);
    ASSERT_NE(other.arena, result_arena);
    ArenaRegion *other_region = other.arena->current;
    I64 other_position = other.arena->memory_position;
    scratch_end(other);

    std::string line = "cl /c /Fo:out\\a.obj " + std::string(2000, 'x') + ".cpp b.cpp";
    S8 arg = s8_of(line);
    I64 result_position = result_arena->memory_position;
    S8 got = command_line_label(result_arena, '\\', s8("C:\\VS\\cl.exe"), &arg, 1);
    EXPECT_EQ(string_of(got), "cl 2 Files " + arrow + " a.obj");
    // Only the label itself and its zero byte stay in the result arena.
    EXPECT_EQ(result_arena->memory_position, result_position + got.count + 1);
    EXPECT_EQ(other.arena->current, other_region);
    EXPECT_EQ(other.arena->memory_position, other_position);
    scratch_end(result);
}

// ---- Windows command-line splitting ---------------------------------------------------------

struct SplitCase {
    std::string line;
    std::vector<std::string> args;
};

TEST(WindowsSplit, QuotesBackslashesAndBlanks)
{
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
