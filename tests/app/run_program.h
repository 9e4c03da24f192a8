// Running the built programs and other tools as child processes of a test,
// with their output captured, as a user would run them from a shell.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "snoop/snoop.h"

extern char **environ;

namespace app_test {

inline bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// The tracer's start failures print one of these.
inline bool has_record_error_message(const std::string &err)
{
    for (RecordError code = 1; code <= RECORD_ERROR_MAX; code += 1) {
        if (contains(err, str(record_error_message(code)))) return true;
    }
    return false;
}

struct RunResult {
    int exit_code = -1; // -1: did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env; // set on top of ours
    bool drop_capabilities = false;
    std::string output_dir; // where its output files go; empty: its working folder
};

// Where a started program's standard output or error goes: a file in its
// working folder named after its pid, so programs can run side by side.
inline std::string program_output_path(const std::string &cwd, pid_t pid, const char *stream)
{
    return cwd + "/." + stream + "-" + std::to_string(pid);
}

// Starts `program` with `args` in `cwd`; standard output and error go to
// files there that wait_program reads. It gets no display unless `options`
// give it one.
inline pid_t spawn_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd, const RunOptions &options = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        const std::string &output_dir = options.output_dir.empty() ? cwd : options.output_dir;
        std::string out_path = program_output_path(output_dir, getpid(), "stdout");
        std::string err_path = program_output_path(output_dir, getpid(), "stderr");
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // As on a machine without a display: tarnwick records headless
        // instead of opening its window (the window's tests bring their own).
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        for (const auto &[name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (options.drop_capabilities) {
            // Root keeps only what the bounding set allows across exec.
            for (int cap = 0; cap <= 63; cap += 1) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        }
        std::vector<char *> argv;
        argv.push_back((char *)program.c_str());
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), environ);
        _exit(121);
    }
    return pid;
}

// The result of a program that has been waited for with `status`; `cwd` is
// where its output files went.
inline RunResult exited_program_result(pid_t pid, const std::string &cwd, int status)
{
    RunResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    std::string out_path = program_output_path(cwd, pid, "stdout");
    std::string err_path = program_output_path(cwd, pid, "stderr");
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

inline RunResult wait_program(pid_t pid, const std::string &cwd)
{
    RunResult result;
    if (pid <= 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exited_program_result(pid, cwd, status);
}

inline RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                             const std::string &cwd, const RunOptions &options = {})
{
    return wait_program(spawn_program(program, args, cwd, options),
                        options.output_dir.empty() ? cwd : options.output_dir);
}

// Waits up to `timeout_ms` for a started program; false when it is still
// running then (it is left running).
inline bool program_exited_within(pid_t pid, int timeout_ms, int *status)
{
    for (int waited = 0;; waited += 20) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (waited >= timeout_ms) return false;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// A fresh folder of mode 0755, so that another user may enter it and run a
// copied program there; removed with everything in it.
struct OpenFolder {
    std::string dir;
    void make(const char *name_template)
    {
        std::string name = name_template;
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        char *resolved = realpath(name.c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        dir = resolved;
        free(resolved);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void remove()
    {
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

// Waits until the file holds `lines` complete lines of process ids (a build
// writes them as it starts its processes); their numbers, or fewer when the
// time ran out.
inline std::vector<pid_t> wait_pid_lines(const std::string &path, size_t lines, int timeout_ms = 20000)
{
    std::vector<pid_t> pids;
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        pids.clear();
        std::string bytes = read_file(path);
        size_t start = 0;
        for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
            pids.push_back((pid_t)atoi(bytes.substr(start, end - start).c_str()));
        }
        if (pids.size() >= lines) break;
        usleep(10 * 1000);
    }
    return pids;
}

inline bool wait_gone(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (process_gone(pid)) return true;
        usleep(10 * 1000);
    }
    return false;
}

} // namespace app_test
