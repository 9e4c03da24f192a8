// Tool classes, separators, collapse rules and the interned, cached labels of
// processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "model/capture.h"
#include "model/process_name.h"

namespace {

// Checks how a program is classed from its file name and how a process comes by its label. The
// first tests feed literal names and paths, with an explicit separator, to the classing and
// collapse functions. The label tests use a fixture that owns a capture, because labels are
// interned in its string set and cached in the exec or info record they were computed for. The
// view returned here borrows the string's bytes, so the string has to outlive its use.
S8 s8_of(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

std::string string_of(S8 s)
{
    // An empty view may hold a null pointer, so it is turned into an empty string without touching
    // `ptr`.
    return s.count > 0 ? std::string((const char *)s.ptr, (size_t)s.count) : std::string();
}

// ---- Separators and classes -------------------------------------------------------------

TEST(PathSeparator, ByPlatform)
{
    EXPECT_EQ(os_path_separator(Platform_Windows), '\\');
    EXPECT_EQ(os_path_separator(Platform_MacOS), '/');
    EXPECT_EQ(os_path_separator(Platform_Linux), '/');
    EXPECT_EQ(os_path_separator(Platform_Other), '/');
    // A value outside the known platforms has to end the process rather than fall back to some
    // separator. EXPECT_DEATH runs the statement in a child process, so the test itself carries
    // on.
    EXPECT_DEATH(os_path_separator(4), "Unreachable!");
    EXPECT_DEATH(os_path_separator(255), "Unreachable!");
}

TEST(ToolClass, FileNames)
{
    struct Case {
        const char *name;
        ToolClass expected;
    };
    // Names match as a whole and without regard to ASCII case: "CARGO" is a build driver, while
    // "shx" and "s" are not taken for "sh". No extension or version suffix is stripped at this
    // level, so "make.exe" and "python3.11" fall to Other.
    const Case cases[] = {
        {"Make", ToolClass_BuildDriver},  {"ninja", ToolClass_BuildDriver}, {"CARGO", ToolClass_BuildDriver},
        {"mesen", ToolClass_BuildDriver}, {"meson", ToolClass_Other},       {"python3", ToolClass_Interpreter},
        {"sh", ToolClass_Interpreter},    {"Bash", ToolClass_Interpreter},  {"php", ToolClass_Interpreter},
        {"xz", ToolClass_Utility},        {"rg", ToolClass_Utility},        {"launchctl", ToolClass_Utility},
        {"umask", ToolClass_Utility},     {"clang", ToolClass_Other},       {"cl", ToolClass_Other},
        {"", ToolClass_Other},            {"shx", ToolClass_Other},         {"s", ToolClass_Other},
        {"make.exe", ToolClass_Other},    {"python3.11", ToolClass_Other},  {"ma\xC3\x9Fke", ToolClass_Other},
    };
    for (const Case &c : cases) {
        // The temporary string made from `c.name` lives to the end of the full expression, which
        // covers the borrowed view during the call.
        EXPECT_EQ(tool_class_from_name(s8_of(c.name)), c.expected) << c.name;
    }
}

TEST(ToolClass, ExecutablePaths)
{
    struct Case {
        const char *path;
        U8 separator;
        ToolClass expected;
    };
    // The separator decides both where the file name starts and whether ".exe" is dropped. With
    // '\\', "Make.EXE" becomes "Make" and is a build driver; with '/', "make.exe" keeps its
    // extension and is Other. In "/opt/x\\sh" the backslash is part of the name, so the "sh" after
    // it does not count. A path ending in a separator, or a bare ".exe", leaves an empty name.
    const Case cases[] = {
        {"/usr/bin/make", '/', ToolClass_BuildDriver},
        {"/usr/bin/python3", '/', ToolClass_Interpreter},
        {"/bin/cat", '/', ToolClass_Utility},
        {"cmake", '/', ToolClass_BuildDriver},
        {"/usr/bin/", '/', ToolClass_Other},
        {"", '/', ToolClass_Other},
        {"/usr/bin/make.exe", '/', ToolClass_Other},
        {"/opt/x\\sh", '/', ToolClass_Other},
        {"C:\\msys\\bin\\Make.EXE", '\\', ToolClass_BuildDriver},
        {"C:\\msys\\bin\\sh", '\\', ToolClass_Interpreter},
        {"C:\\msys\\bin\\grep.exe", '\\', ToolClass_Utility},
        {"C:\\x\\.exe", '\\', ToolClass_Other},
        {"C:\\x\\cl.exe", '\\', ToolClass_Other},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tool_class_from_executable(s8_of(c.path), c.separator), c.expected) << c.path;
    }
}

// ---- Collapse rules ----------------------------------------------------------------------

TEST(Collapse, RustcAndExecRules)
{
    struct Case {
        const char *path;
        U8 separator;
        bool rustc;
        bool exec_collapses;
    };
    // With '/' the match is exact in case and extension; with '\\' rustc is found in any case,
    // with or without ".exe", and behind forward slashes too. Each row that is rustc also
    // collapses on exec, but not the reverse: clang++, ibtool and actool collapse without being
    // rustc. The clang++ rule does not drop an extension, so "clang++.exe" stays apart even with
    // '\\'.
    const Case cases[] = {
        {"/usr/bin/rustc", '/', true, true},
        {"/usr/bin/Rustc", '/', false, false},
        {"/usr/bin/rustc-wrapper", '/', true, true},
        {"/usr/bin/rustc.exe", '/', false, false},
        {"rustc", '/', true, true},
        {"/usr/bin/rustcx", '/', false, false},
        {"/usr/bin/clang++", '/', false, true},
        {"/usr/bin/ibtool", '/', false, true},
        {"/usr/bin/actool", '/', false, true},
        {"/usr/bin/Clang++", '/', false, false},
        {"/usr/bin/clang", '/', false, false},
        {"/usr/bin/g++", '/', false, false},
        {"C:\\tools\\RUSTC.EXE", '\\', true, true},
        {"C:/tools/rustc-wrapper.exe", '\\', true, true},
        {"C:\\tools\\Rustc-Wrapper", '\\', true, true},
        {"C:\\tools\\rustc.exe.bak", '\\', false, false},
        {"C:\\tools\\.exe", '\\', false, false},
        {"C:\\tools\\clang++", '\\', false, true},
        {"C:\\tools\\clang++.exe", '\\', false, false},
        {"", '/', false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_rustc_executable(s8_of(c.path), c.separator), c.rustc) << c.path;
        EXPECT_EQ(exec_collapses_process(s8_of(c.path), c.separator), c.exec_collapses) << c.path;
    }
}

// ---- Labels --------------------------------------------------------------------------------

struct ProcessNameTest : ::testing::Test {
    Capture c;

    void SetUp() override
    {
        capture_init(&c);
        c.platform = Platform_Linux;
    }
    void TearDown() override { capture_release(&c); }

    // Returns index plus one, the form in which process_label takes its executable. An empty text
    // is interned as well, so 0 has to be passed directly to mean no executable.
    U32 text_id(const std::string &text) { return (U32)string_set_intern(&c.strings, &c.arena, s8_of(text)) + 1; }

    S8 *args(const std::vector<std::string> &list)
    {
        // The extra slot keeps the request above zero for an empty list. It is not part of argc,
        // which callers take from the list.
        S8 *argv = arena_push_array<S8>(&c.arena, (I64)list.size() + 1);
        for (size_t i = 0; i < list.size(); i += 1) {
            // The bytes are copied into the capture's arena because `list` is usually a temporary,
            // while the records built here keep pointing at them until the capture is released.
            argv[i] = S8{(const U8 *)arena_push_copy(&c.arena, list[i].data(), (I64)list[i].size(), 1),
                         (I64)list[i].size()};
        }
        return argv;
    }

    ProcessExec exec_of(const std::string &executable, const std::vector<std::string> &list)
    {
        // Zeroing leaves `name` empty, which marks the label as not computed yet.
        ProcessExec e = {};
        e.executable = text_id(executable);
        e.argv = args(list);
        e.argc = (U32)list.size();
        return e;
    }

    Process *process_of(const std::string &executable, const std::vector<std::string> &list)
    {
        Process *p = arena_push_zeroed<Process>(&c.arena);
        p->first_exec = exec_of(executable, list);
        // Points into the process itself, so a Process copied by value would still refer to the
        // exec of the original.
        p->last_exec = &p->first_exec;
        return p;
    }
};

TEST_F(ProcessNameTest, LabelsComeFromTheCommandLine)
{
    S8 *argv = args({"clang", "-c", "-o", "foo.o", "src/foo.c"});
    // The source file names the step, without its folder: "src/foo.c" gives "foo.c", and the
    // "foo.o" after -o is passed over.
    EXPECT_EQ(string_of(process_label(&c, text_id("/usr/bin/clang"), argv, 5)), "foo.c");
    EXPECT_EQ(string_of(process_label(&c, text_id("/usr/bin/make"), args({"make", "-j"}), 2)), "make");
    // With neither an executable nor arguments the label is empty, not a placeholder.
    EXPECT_EQ(string_of(process_label(&c, 0, nullptr, 0)), "");

    c.platform = Platform_Windows;
    // On Windows the whole command line is one argv entry, so argc is 1 and the naming code has to
    // split it. Two sources give a count instead of a name, followed by a UTF-8 right arrow and
    // the file name from /Fo.
    S8 *line = args({"cl /c /Fo:out\\a.obj src\\a.cpp src\\b.cpp"});
    EXPECT_EQ(string_of(process_label(&c, text_id("C:\\VS\\bin\\CL.EXE"), line, 1)),
              "CL 2 Files \xE2\x86\x92 a.obj");
    // The same path and line read with '/' is just a program name.
    c.platform = Platform_MacOS;
    EXPECT_EQ(string_of(process_label(&c, text_id("C:\\VS\\bin\\CL.EXE"), line, 1)), "C:\\VS\\bin\\CL.EXE");
}

// Labels share one copy per text and take no index, so the numbered texts
// stay exactly those that events refer to.
TEST_F(ProcessNameTest, LabelsAreInternedWithoutAnIndex)
{
    U32 clang = text_id("/usr/bin/clang");
    // Taken after the executable is interned, so that a later difference could only come from the
    // labels.
    I32 count = string_set_count(&c.strings);
    S8 first = process_label(&c, clang, args({"clang", "-c", "main.c"}), 3);
    S8 second = process_label(&c, clang, args({"clang", "-O2", "-c", "main.c"}), 4);
    EXPECT_EQ(string_of(first), "main.c");
    // Different arguments lead to the same text, and equal pointers show that both labels share
    // one copy.
    EXPECT_EQ(first.ptr, second.ptr);
    // The byte just past the counted text is zero, so a label can also be read as a C string.
    EXPECT_EQ(first.ptr[first.count], 0);
    EXPECT_EQ(string_set_count(&c.strings), count);

    // A label text later used by an event gets the next index and keeps its copy.
    I32 index = string_set_intern(&c.strings, &c.arena, s8("main.c"));
    // Indices are 0-based and handed out in order, so the next one equals the count taken before;
    // the two labels have used none up.
    EXPECT_EQ(index, count);
    EXPECT_EQ(string_set_get(&c.strings, index).ptr, first.ptr);

    // A label equal to a recording text is that text.
    U32 make = text_id("make");
    S8 label = process_label(&c, text_id("/usr/bin/make"), args({"make"}), 1);
    // text_id is 1-based and string_set_get is 0-based, hence the minus one.
    EXPECT_EQ(label.ptr, string_set_get(&c.strings, (I32)make - 1).ptr);
}

// The label stays valid when the scratch memory it was built in is reused.
TEST_F(ProcessNameTest, LabelsOutliveScratchMemory)
{
    c.platform = Platform_Windows;
    U32 clang = text_id("C:\\LLVM\\clang.exe");
    S8 first = process_label(&c, clang, args({"clang -c first_file.c"}), 1);
    // A second label with other text is built before the first is checked. Had the first still
    // pointed into scratch memory, its bytes could have been overwritten by now.
    S8 second = process_label(&c, clang, args({"clang -c another.c"}), 1);
    EXPECT_EQ(string_of(first), "first_file.c");
    EXPECT_EQ(string_of(second), "another.c");
}

TEST_F(ProcessNameTest, ExecLabelsAreCached)
{
    ProcessExec exec = exec_of("/usr/bin/gcc", {"gcc", "-c", "a.c"});
    S8 label = process_exec_label(&c, &exec);
    EXPECT_EQ(string_of(label), "a.c");
    // The label is kept in the exec record itself, and the pointer shows it is the same copy that
    // was returned.
    EXPECT_EQ(exec.name.ptr, label.ptr);
    // Later changes to the record do not change a computed label.
    exec.argv[2] = s8("b.c");
    EXPECT_EQ(process_exec_label(&c, &exec).ptr, label.ptr);

    // An information record goes through the same function as an exec and has its own cached
    // `name`.
    ProcessInfo info = {};
    info.executable = text_id("/usr/bin/rustc");
    info.argv = args({"rustc", "--crate-name", "serde"});
    info.argc = 3;
    EXPECT_EQ(string_of(process_exec_label(&c, &info)), "serde crate");
    // One argument would leave only "rustc" without the crate name, so the unchanged answer below
    // can only come from the cache.
    info.argc = 1;
    EXPECT_EQ(string_of(process_exec_label(&c, &info)), "serde crate");
    // Clearing the cache (as a new exec for the pid does) computes it again.
    info.name = S8{};
    EXPECT_EQ(string_of(process_exec_label(&c, &info)), "rustc");
}

// Whether a label said only the program's name, which is when the reports
// place a step by its parent ("cc1 in main.c" needs none).
TEST_F(ProcessNameTest, LabelsThatAreOnlyTheProgramsName)
{
    struct Case {
        U8 platform;
        const char *executable;
        std::vector<std::string> argv;
        bool program;
    };
    // The name is compared in the form the label uses: "MAKE.EXE" on Windows counts as make, while
    // "make.exe" on Linux keeps its extension on both sides. An argument that merely repeats the
    // program, as in `gcc -c gcc`, still counts as the program's name. The temporary object given
    // to `as` adds nothing to its label, whereas a script run by sh or the output of ld does.
    const Case cases[] = {
        {Platform_Linux, "/usr/bin/make", {"make", "-j2"}, true},
        {Platform_Linux, "/usr/bin/as", {"as", "-o", "/tmp/ccZw0e7O.o"}, true},
        {Platform_Linux, "/usr/lib/gcc/cc1", {"cc1", "-quiet", "m.c"}, false},
        {Platform_Linux, "/usr/bin/gcc", {"gcc", "-c", "gcc"}, true},
        {Platform_Linux, "/bin/sh", {"sh", "./configure"}, false},
        {Platform_Windows, "C:\\bin\\MAKE.EXE", {"make all"}, true},
        {Platform_Windows, "C:\\bin\\ld.exe", {"ld -o app.exe a.o"}, false},
        {Platform_Linux, "/usr/bin/make.exe", {"make.exe"}, true},
    };
    for (const Case &k : cases) {
        c.platform = k.platform;
        ProcessExec exec = exec_of(k.executable, k.argv);
        EXPECT_EQ(process_exec_label_is_program(&c, &exec), k.program) << k.executable << " " << k.argv.size();
    }
    // A record with no executable and no arguments says nothing beyond the program either, so it
    // counts as true.
    ProcessExec none = {};
    EXPECT_TRUE(process_exec_label_is_program(&c, &none));
}

TEST_F(ProcessNameTest, ForkLabels)
{
    Process *make = process_of("/usr/bin/make", {"make", "all"});
    S8 fork = process_fork_label(&c, make, nullptr);
    EXPECT_EQ(string_of(fork), "fork of make");
    EXPECT_EQ(string_of(make->first_exec.name), "make"); // the parent's label is cached on the way

    // With neither a process nor a record to name the parent, a fixed word takes its place.
    EXPECT_EQ(string_of(process_fork_label(&c, nullptr, nullptr)), "fork of unknown");

    // The parent's newest program names the fork.
    ProcessExec *exec = arena_push_zeroed<ProcessExec>(&c.arena);
    *exec = exec_of("/usr/bin/cc", {"cc", "-c", "x.c"});
    // The old newest exec is needed for both links, so `last_exec` may move to the new one only
    // after them.
    exec->prev = make->last_exec;
    make->last_exec->next = exec;
    make->last_exec = exec;
    EXPECT_EQ(string_of(process_fork_label(&c, make, nullptr)), "fork of x.c");

    // A fork of a fork, whose label is cached in its first exec.
    Process *child = process_of("/usr/bin/make", {});
    // Setting the cached name directly makes this process look like a labelled fork. The cache is
    // used before the executable, or the result would be "fork of make".
    child->first_exec.name = fork;
    EXPECT_EQ(string_of(process_fork_label(&c, child, nullptr)), "fork of fork of make");

    // A parent known only from an early information record.
    ProcessInfo info = {};
    info.executable = text_id("/bin/bash");
    info.argv = args({"bash", "-c", "make"});
    info.argc = 3;
    EXPECT_EQ(string_of(process_fork_label(&c, nullptr, &info)), "fork of bash");
    EXPECT_EQ(string_of(info.name), "bash");
    // The process wins over the record when both are given.
    EXPECT_EQ(string_of(process_fork_label(&c, make, &info)), "fork of x.c");

    // The label for an unknown parent was already made above, so asking twice more has to return
    // the same copy and leave the numbered texts alone.
    I32 count = string_set_count(&c.strings);
    S8 again = process_fork_label(&c, nullptr, nullptr);
    EXPECT_EQ(again.ptr, process_fork_label(&c, nullptr, nullptr).ptr);
    EXPECT_EQ(string_set_count(&c.strings), count);
}

} // namespace
