// Launching the build command: shell choice, command line, base64, the
// environment, and real shells run, polled and killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/os_launch.h"
#include "os/os_launch_trace_linux.h"
#include "os/pseudo_terminal.h"

namespace {

S8 text(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

std::string str(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)(s.count > 0 ? s.count : 0));
}

std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return bytes;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
        bytes.append(buffer, n);
    }
    fclose(f);
    return bytes;
}

void sleep_ms(int ms)
{
    usleep((useconds_t)ms * 1000);
}

// Gone, or a zombie nobody has reaped yet (containers may lack a reaping init).
bool process_gone(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] == 'Z';
}

bool wait_gone(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (process_gone(pid)) {
            return true;
        }
        sleep_ms(10);
    }
    return process_gone(pid);
}

// ---- Shell choice -------------------------------------------------------------------

TEST(LaunchShell, ParentShellElseShellVariableElseBinSh)
{
    struct Case {
        const char *parent;
        const char *shell_env;
        const char *expected;
    } cases[] = {
        {"/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/bash"},
        {"/bin/sh", "/usr/bin/zsh", "/bin/sh"},
        {"/usr/bin/dash", "", "/usr/bin/dash"},
        {"/usr/bin/zsh", "/bin/bash", "/usr/bin/zsh"},
        {"/usr/bin/ksh", "/bin/bash", "/usr/bin/ksh"},
        {"/usr/bin/mksh", "/bin/bash", "/usr/bin/mksh"},
        {"/usr/local/bin/fish", "/bin/bash", "/usr/local/bin/fish"},
        // Not a shell: $SHELL.
        {"/usr/bin/make", "/usr/bin/zsh", "/usr/bin/zsh"},
        {"/usr/bin/script", "/bin/bash", "/bin/bash"},
        // The program's name must match whole, not its prefix or its folder.
        {"/usr/bin/bashbug", "/usr/bin/zsh", "/usr/bin/zsh"},
        {"/opt/bash/tool", "/usr/bin/zsh", "/usr/bin/zsh"},
        {"/usr/bin/BASH", "/usr/bin/zsh", "/usr/bin/zsh"},
        // A bare name is not run; neither is a relative $SHELL.
        {"bash", "/usr/bin/zsh", "/usr/bin/zsh"},
        {"/usr/bin/python3", "zsh", "/bin/sh"},
        // Nothing known.
        {"", "", "/bin/sh"},
        {"/usr/bin/make", "", "/bin/sh"},
    };
    for (const Case &c : cases) {
        S8 chosen = os_shell_choose(s8_from_cstr(c.parent, (I64)strlen(c.parent)),
                                    s8_from_cstr(c.shell_env, (I64)strlen(c.shell_env)));
        EXPECT_EQ(str(chosen), c.expected) << "parent " << c.parent << ", SHELL " << c.shell_env;
    }
}

// ---- Text helpers -------------------------------------------------------------------

struct LaunchText : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_setup(&arena); }
    void TearDown() override { arena_release(&arena); }
};

TEST_F(LaunchText, Base64MatchesRfc4648Vectors)
{
    struct Case {
        std::string input;
        const char *expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The last two letters of the alphabet, and a zero byte inside.
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\x00\x01", 2), "AAE="},
    };
    for (const Case &c : cases) {
        S8 encoded = base64_encode(&arena, text(c.input));
        EXPECT_EQ(str(encoded), c.expected) << "input of " << c.input.size() << " bytes";
        ASSERT_NE(encoded.ptr, nullptr);
        EXPECT_EQ(encoded.ptr[encoded.count], 0) << "zero byte after " << c.expected;
    }
}

TEST_F(LaunchText, OneArgumentIsAShellLineAndSeveralAreQuotedForTheShell)
{
    struct Case {
        OsShellKind shell;
        std::vector<const char *> args;
        const char *expected;
    } cases[] = {
        // One argument: the shell's own syntax, untouched.
        {OsShellKind_Posix, {"make && make test"}, "make && make test"},
        {OsShellKind_Cmd, {"nmake & echo %PATH%"}, "nmake & echo %PATH%"},
        {OsShellKind_PowerShell, {"msbuild; exit 3"}, "msbuild; exit 3"},
        {OsShellKind_Posix, {nullptr, "make", nullptr}, "make"},
        {OsShellKind_Posix, {}, ""},
        // Plain words stay bare; everything else is single-quoted, empty
        // arguments included.
        {OsShellKind_Posix, {"make", "-j2", "CFLAGS=-O0 -Werror=x"}, "make -j2 'CFLAGS=-O0 -Werror=x'"},
        {OsShellKind_Posix, {"echo", "", "it's", "$HOME", "*"}, "echo '' 'it'\\''s' '$HOME' '*'"},
        {OsShellKind_Posix, {"echo", "a\\b", "x\ny"}, "echo 'a\\b' 'x\ny'"},
        // "=" and keywords in the program's place are quoted: run, not syntax.
        {OsShellKind_Posix, {"A=1", "make"}, "'A=1' make"},
        {OsShellKind_Posix, {"if", "then"}, "'if' then"},
        {OsShellKind_Posix, {"=ls", "=x"}, "'=ls' '=x'"},
        {OsShellKind_Fish, {"echo", "it's", "a\\b", "\\'"}, "echo 'it\\'s' 'a\\\\b' '\\\\\\''"},
        // PowerShell runs the first through "&" and doubles quotes, the
        // typographic ones too.
        {OsShellKind_PowerShell, {"cl", "it's", ""}, "& 'cl' 'it''s' ''"},
        {OsShellKind_PowerShell, {"x", "\xe2\x80\x99q\xe2\x80\x98"}, "& 'x' '\xe2\x80\x99\xe2\x80\x99q\xe2\x80\x98\xe2\x80\x98'"},
        // cmd: the runtime's quoting, then a caret before each of cmd's own
        // characters, quotes included.
        {OsShellKind_Cmd, {"cl", "/Fo:a b", "x"}, "cl ^\"/Fo:a b^\" x"},
        {OsShellKind_Cmd, {"echo", "a\"b", "c\\", "d e\\"}, "echo ^\"a\\^\"b^\" c\\ ^\"d e\\\\^\""},
        {OsShellKind_Cmd, {"echo", "a&b|c", "%PATH%", "(!)", "^<>", ""}, "echo a^&b^|c ^%PATH^% ^(^!^) ^^^<^> ^\"^\""},
        {OsShellKind_Cmd, {"echo", "a\\\\\"b"}, "echo ^\"a\\\\\\\\\\^\"b^\""},
    };
    for (const Case &c : cases) {
        S8 line = os_command_line_from_args(&arena, c.shell, (I64)c.args.size(), c.args.data());
        EXPECT_EQ(str(line), c.expected) << "shell kind " << c.shell;
        ASSERT_NE(line.ptr, nullptr);
        EXPECT_EQ(line.ptr[line.count], 0) << "zero byte after \"" << c.expected << "\"";
    }
}

TEST_F(LaunchText, ShellKindAndTheProgramThatNamesTheRecording)
{
    struct KindCase {
        const char *shell;
        OsShellKind expected;
    } kinds[] = {
        {"/bin/sh", OsShellKind_Posix},     {"/usr/bin/zsh", OsShellKind_Posix},
        {"/usr/bin/fish", OsShellKind_Fish}, {"/opt/fishy", OsShellKind_Posix},
        {"cmd.exe", OsShellKind_Cmd},        {"C:\\Windows\\System32\\CMD.EXE", OsShellKind_Cmd},
        {"pwsh.exe", OsShellKind_PowerShell}, {"powershell.exe", OsShellKind_PowerShell},
    };
    for (const KindCase &c : kinds) {
        EXPECT_EQ(os_shell_kind(s8_from_cstr(c.shell, (I64)strlen(c.shell))), c.expected) << c.shell;
    }
    struct ProgramCase {
        std::vector<const char *> args;
        const char *expected;
    } programs[] = {
        {{"make", "-j2"}, "make"},
        {{"  make -j2 && make test"}, "make"},
        {{"/opt/my tools/build", "x"}, "/opt/my tools/build"},
        {{"", "make"}, ""},
        {{}, ""},
    };
    for (const ProgramCase &c : programs) {
        EXPECT_EQ(str(os_program_from_args((I64)c.args.size(), c.args.data())), c.expected)
            << c.args.size() << " arguments";
    }
}

TEST_F(LaunchText, EnvironmentReadSplitsAtTheFirstEquals)
{
    ASSERT_EQ(setenv("TNW_LAUNCH_TEST_VAR", "a=b=c", 1), 0);
    ASSERT_EQ(setenv("TNW_LAUNCH_TEST_EMPTY", "", 1), 0);
    EnvList list = os_environment_read(&arena);
    unsetenv("TNW_LAUNCH_TEST_VAR");
    unsetenv("TNW_LAUNCH_TEST_EMPTY");

    ASSERT_NE(list.vars, nullptr);
    I64 expected_count = 0;
    for (char **entry = environ; *entry; entry += 1) {
        expected_count += 1;
    }
    EXPECT_EQ(list.count, expected_count + 2);
    int found = 0;
    for (U32 i = 0; i < list.count; i += 1) {
        std::string name = str(list.vars[i].name);
        if (name == "TNW_LAUNCH_TEST_VAR") {
            EXPECT_EQ(str(list.vars[i].value), "a=b=c");
            found += 1;
        } else if (name == "TNW_LAUNCH_TEST_EMPTY") {
            EXPECT_EQ(list.vars[i].value.count, 0);
            found += 1;
        }
    }
    EXPECT_EQ(found, 2);
    // The copies outlive changes of the environment, and a zeroed spare follows.
    EXPECT_EQ(list.vars[list.count].name.count, 0);
    EXPECT_EQ(list.vars[list.count].name.ptr, nullptr);
}

// ---- Running shells -------------------------------------------------------------------

// Each test runs in a fresh folder of its own, which is also the program's
// working folder while it runs; and once as it is, once with the build
// traced by its keeper (as a recording without privileges has it), which
// must change nothing the build or the program sees.
struct LaunchRun : ::testing::TestWithParam<bool> {
    std::string dir;
    std::string old_cwd;
    Arena arena = {};
    int records = -1; // the tracer's socket, read only to keep it open

    void SetUp() override
    {
        char name[] = "/tmp/tnw-launch-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        char *resolved = realpath(name, nullptr);
        ASSERT_NE(resolved, nullptr);
        dir = resolved;
        free(resolved);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        arena_setup(&arena);
    }
    void TearDown() override
    {
        os_launch_trace_next(-1, 0);
        if (records >= 0) {
            // The keeper traced the build: its records came.
            char bytes[64];
            EXPECT_GT(recv(records, bytes, sizeof(bytes), MSG_DONTWAIT), 0) << "the build was not traced";
            close(records);
        }
        arena_release(&arena);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    // os_shell_command_launch, traced when the test's parameter says so.
    LaunchedProcess launch(S8 command, EnvList env)
    {
        if (GetParam()) {
            int fds[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            // A large buffer: these builds' records all fit, so the keeper
            // never waits for a reader.
            int size = 4 << 20;
            setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            os_launch_trace_next(fds[1], LAUNCH_TRACE_FILES);
            close(fds[1]);
            if (records >= 0) {
                close(records);
            }
            records = fds[0];
        }
        return os_shell_command_launch(command, env);
    }

    // Polls until the shell ends; fails the test after `timeout_ms`.
    U64 wait_exit(OsProcess process, int timeout_ms = 10000)
    {
        U64 code = 99999;
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (os_process_poll(process, &code)) {
                return code;
            }
            sleep_ms(10);
        }
        ADD_FAILURE() << "the shell did not end within " << timeout_ms << " ms";
        os_job_terminate(OsJob{process.pid});
        while (!os_process_poll(process, &code)) {
            sleep_ms(10);
        }
        return code;
    }

    // A pid the shell wrote to a file, once it is there.
    pid_t wait_pid_file(const std::string &name)
    {
        for (int waited = 0; waited < 10000; waited += 10) {
            std::string bytes = read_file(at(name));
            if (!bytes.empty() && bytes.back() == '\n') {
                return (pid_t)atoi(bytes.c_str());
            }
            sleep_ms(10);
        }
        ADD_FAILURE() << name << " never appeared";
        return 0;
    }
};

TEST_P(LaunchRun, GivenEnvironmentIsTheWholeEnvironment)
{
    ASSERT_EQ(setenv("TNW_LAUNCH_NOT_PASSED", "1", 1), 0);
    EnvVar vars[] = {
        {s8("A"), s8("1")},
        {s8("B"), s8("two words")},
        {s8("EMPTY"), s8("")},
        {}, // the spare
    };
    // What the shell was started with, before it exports anything of its own.
    LaunchedProcess launched = launch(
        s8("/bin/cat /proc/$$/environ > environ.bin; echo $? > status"), EnvList{vars, 3});
    unsetenv("TNW_LAUNCH_NOT_PASSED");
    ASSERT_GT(launched.process.pid, 0);
    EXPECT_EQ(launched.job.id, launched.process.pid);
    EXPECT_EQ(wait_exit(launched.process), 0u);
    EXPECT_EQ(read_file(at("status")), "0\n");
    EXPECT_EQ(read_file(at("environ.bin")), std::string("A=1\0B=two words\0EMPTY=\0", 23));
}

TEST_P(LaunchRun, EmptyListGivesAnEmptyEnvironmentAndNoListInherits)
{
    EnvVar spare = {};
    LaunchedProcess empty = launch(
        s8("/bin/cat /proc/$$/environ > empty.bin; echo done > status"), EnvList{&spare, 0});
    ASSERT_GT(empty.process.pid, 0);
    EXPECT_EQ(wait_exit(empty.process), 0u);
    EXPECT_EQ(read_file(at("status")), "done\n");
    EXPECT_EQ(read_file(at("empty.bin")), "");

    ASSERT_EQ(setenv("TNW_LAUNCH_INHERITED", "yes it is", 1), 0);
    LaunchedProcess inherit = launch(
        s8("printf '%s' \"$TNW_LAUNCH_INHERITED\" > inherited"), EnvList{});
    unsetenv("TNW_LAUNCH_INHERITED");
    ASSERT_GT(inherit.process.pid, 0);
    EXPECT_EQ(wait_exit(inherit.process), 0u);
    EXPECT_EQ(read_file(at("inherited")), "yes it is");
}

TEST_P(LaunchRun, RunsInTheProgramsWorkingFolderWithItsStandardStreams)
{
    // The shell's standard output is the program's: point it at a file for
    // the length of the launch.
    fflush(stdout);
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    int out = open(at("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(dup2(out, 1), 1);
    close(out);
    LaunchedProcess launched = launch(s8("pwd -P; echo to-stdout"), EnvList{});
    ASSERT_EQ(dup2(saved, 1), 1);
    close(saved);
    ASSERT_GT(launched.process.pid, 0);
    EXPECT_EQ(wait_exit(launched.process), 0u);
    EXPECT_EQ(read_file(at("stdout.txt")), dir + "\nto-stdout\n");
}

TEST_P(LaunchRun, ExitCodesPassThroughThePoll)
{
    struct Case {
        const char *command;
        U64 expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"false", 1},
        {"exit 255", 255},
        // Killed by a signal: 128 + the signal number, as a shell reports it.
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case &c : cases) {
        LaunchedProcess launched =
            launch(s8_from_cstr(c.command, (I64)strlen(c.command)), EnvList{});
        ASSERT_GT(launched.process.pid, 0) << c.command;
        EXPECT_EQ(wait_exit(launched.process), c.expected) << c.command;
    }
}

TEST_P(LaunchRun, PollDoesNotWaitAndTerminateEndsTheBuild)
{
    LaunchedProcess launched = launch(s8("sleep 30; exit 0"), EnvList{});
    ASSERT_GT(launched.process.pid, 0);
    U64 before = os_now_microseconds();
    U64 code = 12345;
    EXPECT_FALSE(os_process_poll(launched.process, &code));
    EXPECT_LT(os_now_microseconds() - before, 200000u);
    EXPECT_EQ(code, 12345u) << "no exit code while it runs";
    sleep_ms(50);
    EXPECT_FALSE(os_process_poll(launched.process, &code));

    os_job_terminate(launched.job);
    EXPECT_EQ(wait_exit(launched.process), 128u + SIGKILL);
    os_job_terminate(OsJob{}); // a zero job does nothing
}

TEST_P(LaunchRun, TerminateKillsTheShellsBackgroundChildrenToo)
{
    LaunchedProcess launched =
        launch(s8("sleep 100 & echo $! > bg.pid; sleep 100; exit 0"), EnvList{});
    ASSERT_GT(launched.process.pid, 0);
    pid_t background = wait_pid_file("bg.pid");
    ASSERT_GT(background, 0);
    sleep_ms(50);
    ASSERT_FALSE(process_gone(background)) << "the grandchild should be running";
    ASSERT_FALSE(os_process_poll(launched.process, nullptr));

    os_job_terminate(launched.job);
    EXPECT_EQ(wait_exit(launched.process), 128u + SIGKILL);
    EXPECT_TRUE(wait_gone(background, 5000)) << "grandchild " << background << " survived";
}

TEST_P(LaunchRun, TheBuildDiesWithTheProgram)
{
    // A stand-in program launches a build and exits without stopping it.
    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        LaunchedProcess launched = launch(
            s8("sleep 100 & echo $! > bg.pid; echo $$ > shell.pid; sleep 100; exit 0"), EnvList{});
        for (int waited = 0; waited < 10000 && read_file(at("bg.pid")).empty(); waited += 10) {
            sleep_ms(10);
        }
        _exit(launched.process.pid > 0 ? 0 : 1);
    }
    pid_t shell = wait_pid_file("shell.pid");
    pid_t background = wait_pid_file("bg.pid");
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launch failed";
    ASSERT_GT(shell, 0);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(wait_gone(shell, 5000)) << "the shell outlived the program";
    EXPECT_TRUE(wait_gone(background, 5000)) << "its background child outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Traced" : "Plain");
                         });

// Arguments that any careless join or quoting would change.
const std::vector<std::string> g_awkward_args = {
    "a b", "it's", "\"double\"", "$HOME", "${x}", "$(id)", "`id`", "back\\slash\\", "\\'", "*", "[ab]",
    "{a,b}", "~", "#x", "a;b|c&d", "line\nbreak", "", "\t", "-n", "=x", "K=V", "%PATH%", "!x",
    "\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb6" "d" "\xc3\xa9 \xe2\x9c\x93",
};

// NUL-separated, as the printer below writes them.
std::string nul_joined(const std::vector<std::string> &args)
{
    std::string joined;
    for (const std::string &a : args) joined += a + std::string(1, '\0');
    return joined;
}

// The build command that writes its arguments after the first two back to
// `out`, NUL-separated: a shell run as a program with a script of its own,
// which itself must come through the quoting whole.
std::vector<std::string> printer_command(const std::string &out, const std::vector<std::string> &args)
{
    std::vector<std::string> command = {"/bin/sh", "-c", "printf '%s\\0' \"$@\" > \"$0\"", out};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Each shell os_shell_choose may pick, where installed, gets several
// arguments through exactly; one argument stays the shell's own syntax.
TEST(LaunchArguments, SeveralArgumentsReachTheBuildExactlyThroughEveryShell)
{
    char name[] = "/tmp/tnw-launch-args-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string dir = name;
    int tried = 0;
    for (const char *shell : {"/bin/sh", "/usr/bin/bash", "/usr/bin/dash", "/usr/bin/zsh", "/usr/bin/ksh",
                              "/usr/bin/mksh", "/usr/bin/fish"}) {
        if (access(shell, X_OK) != 0) {
            printf("skipped %s: not installed\n", shell);
            continue;
        }
        SCOPED_TRACE(shell);
        tried += 1;
        std::string out = dir + "/args.bin";
        std::string syntax_out = dir + "/syntax.txt";
        unlink(out.c_str());
        std::vector<std::string> command = printer_command(out, g_awkward_args);
        std::vector<const char *> argv;
        for (const std::string &a : command) argv.push_back(a.c_str());
        std::string one_line = "echo one > '" + syntax_out + "' && echo two >> '" + syntax_out + "'";
        const char *one[] = {one_line.c_str()};
        // A stand-in program whose parent is not a shell, so $SHELL is run.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("SHELL", shell, 1);
            int failures = 0;
            for (int run = 0; run < 2; run += 1) {
                LaunchedProcess launched = run == 0
                                               ? os_build_command_launch((I64)argv.size(), argv.data(), EnvList{})
                                               : os_build_command_launch(1, one, EnvList{});
                U64 code = 1;
                while (launched.process.pid > 0 && !os_process_poll(launched.process, &code)) {
                    sleep_ms(10);
                }
                failures += launched.process.pid > 0 && code == 0 ? 0 : 1;
            }
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        std::string got = read_file(out);
        EXPECT_EQ(got, nul_joined(g_awkward_args));
        EXPECT_EQ(read_file(syntax_out), "one\ntwo\n");
    }
    EXPECT_GT(tried, 0);
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

// Launch failures, each in a stand-in program: nothing may be left running.
TEST(LaunchFailure, EachFailureReturnsZeroHandles)
{
    struct Case {
        const char *what;
        bool close_input;
        const char *shell;
    } cases[] = {
        {"standard input closed", true, "/bin/sh"},
        // The parent here is this test, not a shell, so $SHELL is run.
        {"shell cannot be run", false, "/nonexistent/tnw-shell"},
    };
    for (const Case &c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.close_input) {
                close(0);
            }
            setenv("SHELL", c.shell, 1);
            LaunchedProcess launched = os_shell_command_launch(s8("exit 0"), EnvList{});
            bool failed = launched.process.pid == 0 && launched.job.id == 0;
            // No child of ours may be left over from a failed launch.
            bool clean = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
            _exit(failed && clean ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    }
}

// Run by the test below as a child of different parents: records which
// shell ran the build.
TEST(LaunchShell, DISABLED_ReportShell)
{
    const char *out = getenv("TNW_LAUNCH_SHELL_OUT");
    ASSERT_NE(out, nullptr);
    std::string command = std::string("readlink /proc/$$/exe > '") + out + "'";
    LaunchedProcess launched = os_shell_command_launch(text(command), EnvList{});
    ASSERT_GT(launched.process.pid, 0);
    U64 code = 1;
    while (!os_process_poll(launched.process, &code)) {
        sleep_ms(10);
    }
    EXPECT_EQ(code, 0u);
}

TEST(LaunchShell, TheParentShellRunsTheBuildElseShellVariable)
{
    if (access("/usr/bin/bash", X_OK) != 0 || access("/usr/bin/dash", X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/bin/bash and /usr/bin/dash";
    }
    char self[PATH_MAX];
    ssize_t self_count = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(self_count, 0);
    self[self_count] = 0;
    std::string run_self = std::string("'") + self +
                           "' --gtest_also_run_disabled_tests"
                           " --gtest_filter=LaunchShell.DISABLED_ReportShell > /dev/null";
    char name[] = "/tmp/tnw-launch-shell-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string out = std::string(name) + "/shell.txt";

    struct Case {
        const char *parent; // what starts the test program; null: this test itself
        const char *expected;
    } cases[] = {
        // "; exit" keeps bash from replacing itself with the program.
        {"/usr/bin/bash", "/usr/bin/bash\n"},
        {nullptr, "/usr/bin/dash\n"},
    };
    for (const Case &c : cases) {
        unlink(out.c_str());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("SHELL", "/usr/bin/dash", 1);
            setenv("TNW_LAUNCH_SHELL_OUT", out.c_str(), 1);
            if (c.parent) {
                std::string line = run_self + "; exit $?";
                execl(c.parent, c.parent, "-c", line.c_str(), (char *)nullptr);
            } else {
                execl(self, self, "--gtest_also_run_disabled_tests",
                      "--gtest_filter=LaunchShell.DISABLED_ReportShell", (char *)nullptr);
            }
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.parent ? c.parent : "direct");
        EXPECT_EQ(read_file(out), c.expected) << "started by " << (c.parent ? c.parent : "this test");
    }
    std::string remove = std::string("rm -rf '") + name + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

} // namespace

// ---- The terminal -------------------------------------------------------------------

namespace {

// Run only inside the pseudo-terminal the test below makes: this process then
// owns a terminal, as the program does when started from a shell.
TEST(LaunchTerminal, DISABLED_InsidePseudoTerminal)
{
    const char *dir_env = getenv("TNW_LAUNCH_PTY_DIR");
    ASSERT_NE(dir_env, nullptr);
    std::string dir = dir_env;
    ASSERT_TRUE(isatty(0));
    ASSERT_EQ(tcgetpgrp(0), getpgrp()) << "the test should start in the foreground";

    auto run = [](const std::string &command) -> U64 {
        LaunchedProcess launched = os_shell_command_launch(text(command), EnvList{});
        EXPECT_GT(launched.process.pid, 0) << command;
        if (launched.process.pid <= 0) {
            return 99999;
        }
        U64 code = 99999;
        for (int waited = 0; waited < 20000; waited += 10) {
            if (os_process_poll(launched.process, &code)) {
                EXPECT_EQ(tcgetpgrp(0), getpgrp()) << "terminal not taken back after: " << command;
                return code;
            }
            sleep_ms(10);
        }
        ADD_FAILURE() << "did not end: " << command;
        os_job_terminate(launched.job);
        while (!os_process_poll(launched.process, &code)) {
            sleep_ms(10);
        }
        return code;
    };

    // The shell leads its own group, and that group has the terminal
    // (fields 5 and 8 of /proc/<pid>/stat: group and terminal's foreground group).
    EXPECT_EQ(run("set -- $(cat /proc/$$/stat); test \"$5\" = \"$$\" && test \"$8\" = \"$$\""), 0u);
    // Ctrl+C typed now reaches the build, not this process.
    EXPECT_EQ(run("echo > '" + dir + "/ready1'; sleep 30; exit 0"), 128u + SIGINT);
    // A build that reads the terminal gets the line typed.
    EXPECT_EQ(run("echo > '" + dir + "/ready2'; read line; test \"$line\" = hello"), 0u);
}

bool wait_file(const std::string &path, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

TEST(LaunchTerminal, CtrlCReachesTheBuildAndTheTerminalComesBack)
{
    if (!PseudoTerminal::available()) {
        GTEST_SKIP() << "script (util-linux) is not installed: no pseudo-terminal to test the "
                        "terminal's foreground group with";
    }
    char name[] = "/tmp/tnw-launch-pty-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string dir = name;
    char self[PATH_MAX];
    ssize_t self_count = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(self_count, 0);
    self[self_count] = 0;
    std::string command = std::string("'") + self +
                          "' --gtest_also_run_disabled_tests"
                          " --gtest_filter=LaunchTerminal.DISABLED_InsidePseudoTerminal";
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.start(command, {{"TNW_LAUNCH_PTY_DIR", dir}}));

    // What the user types, each once the build is waiting for it.
    EXPECT_TRUE(wait_file(dir + "/ready1", 20000)) << "the build that waits for Ctrl+C never ran";
    sleep_ms(100);
    EXPECT_TRUE(terminal.type("\x03"));
    EXPECT_TRUE(wait_file(dir + "/ready2", 20000)) << "the build that reads a line never ran";
    sleep_ms(100);
    EXPECT_TRUE(terminal.type("hello\n"));

    int status = 0;
    if (!terminal.wait_end(30000, &status)) {
        ADD_FAILURE() << "the run inside the pseudo-terminal did not end";
    } else {
        // script passes on the exit status of the test it ran; a test killed
        // by Ctrl+C would not exit with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the run inside the pseudo-terminal failed (status " << status << ")";
    }
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

} // namespace
