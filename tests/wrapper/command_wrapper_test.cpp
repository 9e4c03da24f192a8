// The compiler wrapper program, run as built: copies of it in a temporary run
// folder named "rustc" and "rustc-wrapper" (and the other mode names), with
// fake compilers (shell scripts that print what they were given) on the
// original path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/wrapper_image.h"

// Runs the compiler wrapper as real processes and checks what the compiler behind it receives.
// SetUp copies the built wrapper into a fresh folder under several names and puts fake compilers
// in a second folder; a test then picks an environment and starts one copy through run_program or
// run_wrapper. The fake compiler prints its process id, variables and arguments as "key=value"
// lines, which lines_with and line_value turn back into values to compare. The process id ties the
// steps together, since it names both the running process and the profile folder inside the run
// folder. Output files are shared by the runs of a test, so a result is collected before the next
// run starts.
extern char **environ;

namespace {

// Only what the timing analysis reads: the other event kinds cost the build
// time and the disk hundreds of megabytes. Query keys only when asked for.
const char *const events_option = "-Zself-profile-events=generic-activity,query-provider";
// Used in place of events_option, not next to it: the test on query keys compares the complete
// argument list, so passing both would fail it.
const char *const keys_events_option = "-Zself-profile-events=generic-activity,query-provider,query-keys";

// Prints one line per fact, so tests can compare the lines.
const char *const fake_compiler_script =
    "#!/bin/sh\n"
    "echo \"pid=$$\"\n"
    "echo \"bootstrap=${RUSTC_BOOTSTRAP-unset}\"\n"
    "echo \"original=${TNW_WRAPPER_ORIGINAL_PATH-unset}\"\n"
    "echo \"path=$PATH\"\n"
    "echo \"program=$0\"\n"
    "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
    "exit ${FAKE_EXIT:-0}\n";

// Gives an empty string when the file can't be opened, so a missing file and an empty one look the
// same to callers. A read error ends the loop and keeps the bytes read so far.
std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, (size_t)n);
    }
    close(fd);
    return out;
}

// The mode counts only when the file is created, and the umask still applies to it. A short write
// is reported as failure, and close comes first in the last condition so that the descriptor is
// released even then.
bool write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    return close(fd) == 0 && ok;
}

// Returns what follows the prefix on each matching line, in order. For example
// "arg=a\npid=7\narg=\n" with "arg=" gives "a" and "", so empty arguments are kept. A last line
// without a newline counts too. An argument that itself holds a newline would be cut at it.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return out;
}

// For facts that must be printed exactly once. With no match or several it returns text such as
// "<0 lines>", which equals no expected value and shows the count in the failure message.
std::string line_value(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> values = lines_with(text, prefix);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " lines>";
}

// Uses lstat, so a symbolic link to a folder doesn't count as a folder.
bool is_directory(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Deletes children before their folder, because rmdir takes only empty folders. lstat makes a
// symbolic link be unlinked itself rather than followed, which matters as some tests leave links
// in the tree. Errors are ignored, and a path that doesn't exist is no error.
void remove_tree(const std::string &path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The pid is kept after the process has ended, because the names of its profile folder and trace
// file are built from it. exit_code also stays -1 when fork fails.
struct RunResult {
    pid_t pid = -1;
    int exit_code = -1; // -1 when killed or timed out
    std::string out;
    std::string err;
};

// What to leave at "<run>/pid-<pid>" before the wrapper starts.
enum PidFolderSetup { PidFolder_None, PidFolder_Dir, PidFolder_File };

// A run folder holding the wrapper under the mode names, a folder of fake
// compilers, and a folder for the outputs.
struct WrapperRun : ::testing::Test {
    // Absolute paths; the last three are folders directly inside root. output receives the
    // captured stdout and stderr of each run, and the real compiler's results in the test that
    // uses one.
    std::string root, run, bin, output;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X letters, so this must be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tnw-wrapper-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        // The wrapper names its run folder by its resolved path.
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(name, resolved), nullptr);
        // Set only once the folder exists. GoogleTest calls TearDown even after a failed SetUp;
        // root is then still empty, and remove_tree finds nothing at that path and returns.
        root = resolved;
        run = root + "/run";
        bin = root + "/bin";
        output = root + "/output";
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(output.c_str(), 0700), 0);
        // Every copy is a full file of its own rather than a link, so the names differ while the
        // bytes are the same.
        std::string image = read_file(TNW_WRAPPER_PATH);
        ASSERT_FALSE(image.empty()) << TNW_WRAPPER_PATH;
        for (const char *copy : {"rustc", "rustc-wrapper", "Rustc-Wrapper", "clang", "cc"}) {
            ASSERT_TRUE(write_file(run + "/" + copy, image, 0755));
        }
        // Only plain compiler names get a fake. The path a fake prints as "program=" tells which
        // one ran and from which folder.
        for (const char *fake : {"rustc", "clang", "cc"}) {
            ASSERT_TRUE(write_file(bin + "/" + fake, fake_compiler_script, 0755));
        }
    }

    void TearDown() override { remove_tree(root); }

    // The test's own environment without the variables the wrapper reads, plus
    // `extra` ("NAME=value").
    std::vector<std::string> environment(const std::vector<std::string> &extra)
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string entry = *e;
            // rfind with position 0 tests whether the entry starts with the name. Without this
            // filter a value set in the shell that starts the tests would reach the wrapper; an
            // inherited RUSTC_BOOTSTRAP, for instance, would break the checks that expect "unset".
            if (entry.rfind("PATH=", 0) == 0 || entry.rfind("TNW_WRAPPER_ORIGINAL_PATH=", 0) == 0 ||
                entry.rfind("RUSTC_BOOTSTRAP=", 0) == 0 || entry.rfind("FAKE_EXIT=", 0) == 0 ||
                entry.rfind("TNW_COMPILER_TIMING=", 0) == 0) {
                continue;
            }
            env.push_back(entry);
        }
        // The run folder comes first, so a search of this PATH meets the wrapper before a
        // compiler. Entries in extra are appended without a check for duplicates, so they
        // shouldn't set PATH again.
        env.push_back("PATH=" + run + ":/usr/bin:/bin");
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // An empty argument still sets the variable, to an empty value. The failure test treats that
    // as a different case from leaving the variable out.
    std::vector<std::string> environment_for(const std::string &original_path)
    {
        return environment({"TNW_WRAPPER_ORIGINAL_PATH=" + original_path});
    }

    // Starts `program` with exactly `argv` (which may be empty) and `env`,
    // waits at most `seconds`, and collects its output.
    RunResult run_program(const std::string &program, const std::vector<std::string> &argv,
                          const std::vector<std::string> &env, int seconds = 30,
                          PidFolderSetup pid_folder = PidFolder_None)
    {
        RunResult result;
        // The same two files serve every run of a test and are truncated by the child when it
        // opens them.
        std::string out_path = output + "/stdout", err_path = output + "/stderr";
        // These arrays only point into the strings of argv and env, which outlive the execve call.
        // Both need a closing null; an empty argv becomes an array holding just that null.
        std::vector<char *> args, envp;
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(nullptr);
        for (const std::string &e : env) envp.push_back((char *)e.c_str());
        envp.push_back(nullptr);
        std::string pid_prefix = run + "/pid-";
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 200 and 201 mark failures in the child before the program starts, apart from the
            // wrapper's own 127. _exit is used so that the forked copy of the test program doesn't
            // flush inherited buffers or run exit handlers.
            if (out < 0 || err < 0) _exit(200);
            dup2(out, 1);
            dup2(err, 2);
            if (pid_folder != PidFolder_None) {
                // Done in the child because the name needs its pid, and the entry must be there
                // before the wrapper starts. execve keeps the pid, so the wrapper meets this very
                // path as its profile folder.
                std::string path = pid_prefix + std::to_string(getpid());
                if (pid_folder == PidFolder_Dir) mkdir(path.c_str(), 0700);
                else close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
            }
            execve(program.c_str(), args.data(), envp.data());
            _exit(201);
        }
        result.pid = pid;
        if (pid < 0) return result;
        int status = 0;
        struct timespec tick = {0, 5 * 1000 * 1000};
        // Polls about every 5 ms, so waited * 5 is roughly the milliseconds slept. With 30 seconds
        // the limit is passed at waited = 6001, as 30005 > 30000.
        for (long waited = 0;; ++waited) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (waited * 5 > seconds * 1000L) {
                // The second waitpid blocks until the killed child is reaped, so no zombie
                // remains. The status then reports a signal, which leaves exit_code at -1. The
                // failure is not fatal, so the output written up to then is still collected.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << program << " did not end within " << seconds << " seconds";
                break;
            }
            nanosleep(&tick, nullptr);
        }
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

    RunResult run_wrapper(const std::string &name, const std::vector<std::string> &args,
                          const std::vector<std::string> &env,
                          PidFolderSetup pid_folder = PidFolder_None)
    {
        // argv[0] is the full path of the copy, as when a build calls a tool by its path. Tests
        // that need another argv[0] or a longer time limit call run_program directly.
        std::vector<std::string> argv = {run + "/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(run + "/" + name, argv, env, 30, pid_folder);
    }

    // Must match the name run_program prepares for PidFolderSetup and the one the wrapper hands to
    // rustc.
    std::string profile_folder(pid_t pid) { return run + "/pid-" + std::to_string(pid); }

    // Checks that the fake compiler ran in the wrapper's process with
    // `expected` arguments after the build's own ones.
    void expect_fake_compiler_ran(const RunResult &r, const std::string &program,
                                  const std::vector<std::string> &args, bool rustc)
    {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Equal pids show that the wrapper replaced itself with the compiler instead of starting a
        // child and waiting for it.
        EXPECT_EQ(line_value(r.out, "pid="), std::to_string(r.pid));
        EXPECT_EQ(line_value(r.out, "program="), program);
        // The script prints "unset" only when the variable is absent, so the wrapper has to remove
        // its own variable before it starts the compiler.
        EXPECT_EQ(line_value(r.out, "original="), "unset");
        std::vector<std::string> expected = args;
        if (rustc) {
            // The wrapper's options come last and in this order. Earlier options of the build stay
            // where they were, even another -Zself-profile.
            expected.push_back("-Zself-profile=" + profile_folder(r.pid));
            expected.push_back(events_option);
        }
        EXPECT_EQ(lines_with(r.out, "arg="), expected);
        // -Z options are unstable, and a stable rustc accepts them only with RUSTC_BOOTSTRAP set.
        // Other compilers must not see the variable.
        EXPECT_EQ(line_value(r.out, "bootstrap="), rustc ? "1" : "unset");
        // Checks both directions: rustc modes must leave the folder behind, and a pass-through
        // must not create one.
        EXPECT_EQ(is_directory(profile_folder(r.pid)), rustc);
    }
};

// ---- Modes and arguments ------------------------------------------------------------

TEST_F(WrapperRun, ModeComesFromTheFileNameAndAddsTheProfilingOptions)
{
    struct Case {
        const char *name;
        bool passes_compiler; // cargo's form: the compiler path comes first
        const char *program;  // fake compiler that must run
        bool rustc;
    };
    const Case cases[] = {
        {"rustc", false, "rustc", true},
        {"rustc-wrapper", true, "rustc", true},
        {"Rustc-Wrapper", true, "rustc", true}, // letters compare without case
        {"cc", false, "cc", false},             // any other name passes through
    };
    // Spaces, quotes, backslashes and an existing self-profile option all pass
    // through as they are.
    const std::vector<std::string> build_args = {"--crate-name", "a b", "say \"hi\"", "dir\\",
                                                 "-Zself-profile=/elsewhere", ""};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = build_args;
        // The leading path selects the compiler and is consumed by the wrapper, so the expected
        // arguments below are build_args without it.
        if (c.passes_compiler) args.insert(args.begin(), bin + "/" + c.program);
        RunResult r = run_wrapper(c.name, args, environment_for(bin + ":/usr/bin:/bin"));
        expect_fake_compiler_ran(r, bin + "/" + c.program, build_args, c.rustc);
        // The compiler gets the original PATH back without the run folder, so tools it starts by
        // name don't reach the wrapper through PATH.
        EXPECT_EQ(line_value(r.out, "path="), bin + ":/usr/bin:/bin");
    }
}

TEST_F(WrapperRun, QueryKeysOnlyWhenTimingAsksForKeys)
{
    struct Case {
        const char *timing; // TNW_COMPILER_TIMING, or null for none
        const char *events;
    };
    // The value is compared as a whole and without regard to case: "Keys" turns query keys on,
    // while "keys," with its trailing comma does not.
    const Case cases[] = {
        {nullptr, events_option},
        {"keys", keys_events_option},
        {"Keys", keys_events_option},
        {"1", events_option},
        {"keys,", events_option},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timing ? c.timing : "unset");
        std::vector<std::string> extra = {"TNW_WRAPPER_ORIGINAL_PATH=" + bin};
        if (c.timing) extra.push_back(std::string("TNW_COMPILER_TIMING=") + c.timing);
        RunResult r = run_wrapper("rustc-wrapper", {bin + "/rustc", "x.rs"}, environment(extra));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(lines_with(r.out, "arg="),
                  (std::vector<std::string>{"x.rs", "-Zself-profile=" + profile_folder(r.pid), c.events}));
    }
}

TEST_F(WrapperRun, ClangModeKeepsOneTimeTraceOptionAtTheFirstOnesPlace)
{
    struct Case {
        std::vector<std::string> args;
        size_t trace_index; // where the wrapper's option must be
        size_t count;       // arguments the compiler gets
    };
    // In the first case the wrapper's option replaces the one at index 1 and the later one is
    // dropped, so six arguments become five. The other two have no trace option to replace, so it
    // is appended at index 2, making three.
    const Case cases[] = {
        {{"-c", "-ftime-trace", "a.c", "-ftime-trace=x.json", "-o", "a.o"}, 1, 5},
        {{"-c", "a.c"}, 2, 3},
        {{"-ftime-trace-granularity=10", "a.c"}, 2, 3}, // not the trace option itself
    };
    for (const Case &c : cases) {
        RunResult r = run_wrapper("clang", c.args, environment_for(bin));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(line_value(r.out, "pid="), std::to_string(r.pid));
        std::vector<std::string> got = lines_with(r.out, "arg=");
        // Fatal, because the next line indexes got and a shorter list would be read past its end.
        ASSERT_GT(got.size(), c.trace_index);
        std::string trace = got[c.trace_index];
        // Only the start and the ".json" ending of the file name are fixed; the part between them
        // is left open.
        std::string prefix = "-ftime-trace=" + run + "/clang-" + std::to_string(r.pid) + "-";
        EXPECT_EQ(trace.compare(0, prefix.size(), prefix), 0) << trace;
        EXPECT_EQ(trace.substr(trace.size() - 5), ".json");
        size_t traces = 0;
        // Counts the option both bare and with "=file", but not longer names such as
        // -ftime-trace-granularity, which the second condition excludes.
        for (const std::string &a : got) traces += a.rfind("-ftime-trace", 0) == 0 &&
                                                 a.rfind("-ftime-trace-", 0) != 0;
        EXPECT_EQ(traces, 1u);
        EXPECT_EQ(got.size(), c.count);
        EXPECT_EQ(line_value(r.out, "bootstrap="), "unset");
    }
}

TEST_F(WrapperRun, CompilerExitCodeIsTheWrappersExitCode)
{
    // 127 is not in the list because it is the code the wrapper uses for its own failures.
    for (int code : {0, 1, 3, 101, 126}) {
        RunResult r = run_wrapper("rustc", {"x.rs"},
                                  environment({"TNW_WRAPPER_ORIGINAL_PATH=" + bin,
                                               "FAKE_EXIT=" + std::to_string(code)}));
        EXPECT_EQ(r.exit_code, code);
        // The pid line proves that the code came from a compiler that did run.
        EXPECT_EQ(line_value(r.out, "pid="), std::to_string(r.pid));
    }
}

TEST_F(WrapperRun, ExistingProfileFolderIsUsedButAFileInItsPlaceFails)
{
    RunResult r = run_wrapper("rustc", {"x.rs"}, environment_for(bin), PidFolder_Dir);
    expect_fake_compiler_ran(r, bin + "/rustc", {"x.rs"}, true);

    r = run_wrapper("rustc", {"x.rs"}, environment_for(bin), PidFolder_File);
    EXPECT_EQ(r.exit_code, 127);
    // The message ends with the errno number rather than its text, so the expected string is built
    // from EEXIST. Empty stdout below shows that the compiler was never started.
    EXPECT_EQ(r.err, "compiler wrapper could not create trace directory: " +
                         std::to_string(EEXIST) + "\n");
    EXPECT_EQ(r.out, "");
}

// ---- Failures of the wrapper itself -------------------------------------------------

TEST_F(WrapperRun, OwnFailuresExitWith127AndTheirMessage)
{
    // set_original separates a missing variable from an empty one, which give different messages.
    // An empty message means the wrapper must fail silently.
    struct Case {
        const char *label;
        std::vector<std::string> argv; // argv[0] names the copy in the run folder
        bool set_original;
        std::string original;
        std::string message;
    };
    // Holds only the captured stdout and stderr files, so a search there finds no rustc.
    const std::string empty_bin = root + "/output";
    const Case cases[] = {
        {"no original path", {"rustc", "x.rs"}, false, "", "compiler wrapper has no original PATH\n"},
        {"no compiler on it", {"rustc", "x.rs"}, true, empty_bin,
         "compiler wrapper could not find rustc\n"},
        {"empty original path", {"rustc"}, true, "", "compiler wrapper could not find rustc\n"},
        {"only the run folder on it", {"rustc"}, true, run,
         "compiler wrapper could not find rustc\n"},
        {"rustc-wrapper without a compiler", {"rustc-wrapper"}, true, bin,
         "rustc-wrapper needs a rustc executable\n"},
        {"compiler that cannot start", {"rustc-wrapper", root + "/missing/rustc"}, true, bin,
         "compiler wrapper could not launch " + root + "/missing/rustc: " +
             std::to_string(ENOENT) + "\n"},
        {"no arguments at all", {}, true, bin, ""},
        {"empty program name", {""}, true, bin, ""},
        {"program name ending in a separator", {"dir/"}, true, bin, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> env = c.set_original ? environment_for(c.original)
                                                      : environment({});
        // The file that runs and argv[0] are chosen separately. In the last three cases the file
        // is named rustc but argv[0] is absent, empty or "dir/", and the run must still fail, so
        // the name of the file on disk doesn't stand in for a bad argv[0].
        const char *copy = (!c.argv.empty() && c.argv[0] == "rustc-wrapper") ? "rustc-wrapper"
                                                                               : "rustc";
        RunResult r = run_program(run + "/" + copy, c.argv, env);
        EXPECT_EQ(r.exit_code, 127);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// ---- Never running itself again -----------------------------------------------------

TEST_F(WrapperRun, CompilerPathsThatWouldRunTheWrapperAgainAreReplacedByTheRealCompiler)
{
    // Other ways to reach the wrapper: a symbolic link and a hard link in other
    // folders, and a script planted in the run folder.
    std::string links = root + "/links";
    ASSERT_EQ(mkdir(links.c_str(), 0700), 0);
    ASSERT_EQ(symlink((run + "/rustc").c_str(), (links + "/symlinked-rustc").c_str()), 0);
    // A hard link shares its inode with the copy in the run folder and has no target path to
    // resolve, so comparing resolved paths alone would not recognise it.
    ASSERT_EQ(link((run + "/rustc-wrapper").c_str(), (links + "/rustc").c_str()), 0);
    // Has the form of a profile folder, to cover a program one level below the run folder. No
    // forked child gets pid 1, so it can't clash with the folder of a real run.
    ASSERT_EQ(mkdir((run + "/pid-1").c_str(), 0700), 0);
    // Exit code 9 and the printed word make a run of this script fail the checks below.
    std::string planted = "#!/bin/sh\necho planted\nexit 9\n";
    ASSERT_TRUE(write_file(run + "/pid-1/rustc", planted, 0755));
    ASSERT_TRUE(write_file(run + "/evil", planted, 0755));

    const std::string given[] = {
        "rustc", // a bare name is searched like any other
        run + "/rustc",
        run + "/rustc-wrapper",
        run + "/./rustc",
        root + "/bin/../run/rustc",
        links + "/symlinked-rustc",
        links + "/rustc",
        run + "/pid-1/rustc",
        run + "/evil",
    };
    for (const std::string &compiler : given) {
        SCOPED_TRACE(compiler);
        // The run folder first on the original path as well: the search must
        // skip it and the folder holding a link to the wrapper.
        RunResult r = run_wrapper("rustc-wrapper", {compiler, "--edition=2021", "x.rs"},
                                  environment_for(run + ":" + links + ":" + bin));
        // The result is the same for each given path: the first two search entries both hold a
        // rustc, yet the one in bin must run, with the given path dropped from its arguments.
        expect_fake_compiler_ran(r, bin + "/rustc", {"--edition=2021", "x.rs"}, true);
        EXPECT_EQ(lines_with(r.out, "planted").size(), 0u);
    }
}

TEST_F(WrapperRun, SearchSkipsTheWrapperAndEmptyOrRelativeEntries)
{
    std::string links = root + "/links";
    ASSERT_EQ(mkdir(links.c_str(), 0700), 0);
    ASSERT_EQ(symlink((run + "/rustc").c_str(), (links + "/rustc").c_str()), 0);
    // A relative entry would name whatever the build's current folder holds.
    const std::string original_paths[] = {
        run + ":" + bin,
        links + ":" + run + "/:" + bin,
        "::.:bin:" + bin,
    };
    for (const std::string &original : original_paths) {
        SCOPED_TRACE(original);
        RunResult r = run_wrapper("rustc", {"x.rs"}, environment_for(original));
        expect_fake_compiler_ran(r, bin + "/rustc", {"x.rs"}, true);
        // Skipped entries are ignored only in the search; the compiler still receives the original
        // path unchanged.
        EXPECT_EQ(line_value(r.out, "path="), original);
    }
}

// ---- The real compiler --------------------------------------------------------------

TEST_F(WrapperRun, RealRustcWritesItsSelfProfileIntoThePidFolder)
{
    std::string rustc = app_test::find_tool("rustc");
    if (rustc.empty()) GTEST_SKIP() << "rustc is not installed (PATH, $HOME/.cargo/bin)";
    std::string crate = root + "/tiny.rs";
    ASSERT_TRUE(write_file(crate, "pub fn answer() -> u32 { 42 }\n", 0644));
    // The real compiler's folder goes on the original path. HOME and the rest of the environment
    // are passed on as they are, which a rustc started through rustup may need to find its
    // toolchain.
    std::string folder = rustc.substr(0, rustc.rfind('/'));
    std::vector<std::string> argv = {run + "/rustc-wrapper", rustc, "--crate-type=lib",
                                     "--crate-name=tiny", "--out-dir", output, crate};
    // Called directly for the limit of 300 seconds, since run_wrapper allows only 30.
    RunResult r = run_program(run + "/rustc-wrapper", argv,
                              environment_for(folder + ":/usr/bin:/bin"), 300);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool found = false;
    if (DIR *dir = opendir(profile_folder(r.pid).c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            // ".mm_profdata" has 12 characters. The size test keeps the subtraction from wrapping
            // around on short names such as "." and also asks for at least one character before
            // the suffix.
            found |= name.size() > 12 && name.substr(name.size() - 12) == ".mm_profdata";
        }
        closedir(dir);
    }
    EXPECT_TRUE(found) << "no .mm_profdata in " << profile_folder(r.pid);
}

// ---- The embedded image -------------------------------------------------------------

TEST(WrapperImage, EqualsTheBuiltWrapperByteForByte)
{
    std::string built = read_file(TNW_WRAPPER_PATH);
    ASSERT_FALSE(built.empty()) << TNW_WRAPPER_PATH;
    // Fatal, so that memcmp below runs only when both sides have the same length and can't read
    // past the shorter one.
    ASSERT_EQ(g_wrapper_image_size, (unsigned long long)built.size());
    // The other tests run the built file, so equal bytes make their results hold for the embedded
    // image too. An image left over from an earlier build fails here.
    EXPECT_EQ(memcmp(g_wrapper_image, built.data(), built.size()), 0);
}

} // namespace
