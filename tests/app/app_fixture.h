// Helpers of the application tests: a private working folder with its own
// wrapper base folder, files, real tools looked up on the machine, and the
// recorded process tree in texts that expectations compare.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "model/capture.h"
#include "model/process_name.h"

namespace app_test {

inline std::string str(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)(s.count > 0 ? s.count : 0));
}

inline S8 text(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

inline std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

inline bool write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    return close(fd) == 0 && ok;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> list_folder(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Gone, or a zombie nobody has reaped yet (containers may lack a reaping init).
inline bool process_gone(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] == 'Z';
}

// The program's full path from PATH or, for the Rust tools, $HOME/.cargo/bin
// (rustup puts them there, and CI may not have it on PATH); empty when missing.
inline std::string find_tool(const std::string &name)
{
    std::vector<std::string> folders;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        folders.push_back(path.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (const char *home = getenv("HOME")) folders.push_back(std::string(home) + "/.cargo/bin");
    for (const std::string &folder : folders) {
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A small C project in `dir` (made here): three sources and a header, built
// by its Makefile into "demo" with gcc.
inline void write_c_project(const std::string &dir)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/util.h", "int alpha(void);\nint beta(void);\n"));
    ASSERT_TRUE(write_file(dir + "/alpha.c", "#include \"util.h\"\nint alpha(void) { return 1; }\n"));
    ASSERT_TRUE(write_file(dir + "/beta.c", "#include \"util.h\"\nint beta(void) { return 2; }\n"));
    ASSERT_TRUE(write_file(dir + "/main.c",
                           "#include \"util.h\"\nint main(void) { return alpha() + beta() - 3; }\n"));
    ASSERT_TRUE(write_file(dir + "/Makefile",
                           "CC = gcc\n"
                           "demo: main.o alpha.o beta.o\n"
                           "\t$(CC) -o $@ main.o alpha.o beta.o\n"
                           "%.o: %.c util.h\n"
                           "\t$(CC) -O1 -c $< -o $@\n"));
}

// A cargo package "tnwdemo" in `dir` (made here) with a library and a
// program that uses it, and no dependencies: it builds offline.
inline void write_cargo_project(const std::string &dir)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/src").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/Cargo.toml",
                           "[package]\nname = \"tnwdemo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                           "[dependencies]\n"));
    ASSERT_TRUE(write_file(dir + "/src/lib.rs", "pub fn answer() -> u32 {\n    6 * 7\n}\n"));
    ASSERT_TRUE(write_file(dir + "/src/main.rs",
                           "fn main() {\n    println!(\"{}\", tnwdemo::answer());\n}\n"));
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
    std::string name;
    bool had = false;
    std::string old;
    ScopedEnv(const std::string &n, const std::string &value) : name(n)
    {
        if (const char *v = getenv(n.c_str())) {
            had = true;
            old = v;
        }
        setenv(n.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// A fresh folder that is also the working folder, with a wrapper base folder
// of its own (through XDG_RUNTIME_DIR), so run folders are easy to see.
struct TempFolder {
    std::string dir;
    std::string old_cwd;
    ScopedEnv *runtime = nullptr;

    void make()
    {
        char name[] = "/tmp/tnw-app-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        char *resolved = realpath(name, nullptr);
        ASSERT_NE(resolved, nullptr);
        dir = resolved;
        free(resolved);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir(at("runtime").c_str(), 0700), 0);
        runtime = new ScopedEnv("XDG_RUNTIME_DIR", at("runtime"));
    }
    void remove()
    {
        delete runtime;
        runtime = nullptr;
        if (!old_cwd.empty()) {
            EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        }
        if (!dir.empty()) {
            std::string command = "rm -rf '" + dir + "'";
            EXPECT_EQ(system(command.c_str()), 0);
        }
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    std::string base_folder() const { return at("runtime/tnw"); }
};

// ---- The recorded tree ------------------------------------------------------------------

inline void for_each_process(Process *first, const std::function<void(Process *)> &f)
{
    for (Process *p = first; p; p = p->next_sibling) {
        f(p);
        for_each_process(p->first_child, f);
    }
}

// The build the recording launched and every process below it; nothing when
// the recording has none. A BPF recording holds the whole machine, and with
// it the processes of tests that run at the same time.
inline void for_each_build_process(Capture *c, const std::function<void(Process *)> &f)
{
    Process *build = capture_launched_process(c);
    if (!build) return;
    f(build);
    for_each_process(build->first_child, f);
}

inline Process *find_pid(Capture *c, U64 pid)
{
    Process *found = nullptr;
    for_each_process(c->first_root, [&](Process *p) {
        if (p->pid == pid) found = p; // the newest, should the pid have been used before
    });
    return found;
}

inline std::string label_of(Capture *c, Process *p)
{
    return str(process_exec_label(c, p->last_exec));
}

// Every program the process ran, oldest first.
inline std::vector<std::string> programs_of(Capture *c, Process *p)
{
    std::vector<std::string> out;
    for (ProcessExec *e = p->first_exec.next; e; e = e->next) {
        out.push_back(str(capture_string(c, e->executable)));
    }
    return out;
}

inline std::vector<std::string> args_of(ProcessExec *e)
{
    std::vector<std::string> out;
    for (U32 i = 0; i < e->argc; i += 1) out.push_back(str(e->argv[i]));
    return out;
}

inline std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One line per process below `p`, indented, for failure messages.
inline std::string describe(Capture *c, Process *p, int depth = 0)
{
    std::string line = std::string((size_t)depth * 2, ' ') + std::to_string(p->pid) + " " +
                       label_of(c, p) + " |";
    for (const std::string &program : programs_of(c, p)) line += " " + program;
    line += " | exit " + std::to_string(p->exit_kind) + "/" + std::to_string(p->exit_value) + "\n";
    for (Process *child = p->first_child; child; child = child->next_sibling) {
        line += describe(c, child, depth + 1);
    }
    return line;
}

} // namespace app_test
