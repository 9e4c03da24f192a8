// The compiler wrapper: installed in a run folder as "rustc" and
// "rustc-wrapper", it makes every rustc of a recorded build write a
// self-profile into "<run folder>/pid-<pid>" and then becomes the real
// compiler with execv, so the compiler keeps the wrapper's process id and the
// profile loader can find the profile by the recorded process.
//
// It is a separate small program carried inside the main program, so it uses
// only the C library and the system calls, never the project's libraries.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "rustc_profile_events.h"

namespace {

constexpr int wrapper_failure = 127;
constexpr size_t wrapper_path_max = 32768;

enum WrapperMode {
    WrapperMode_PassThrough,
    WrapperMode_Clang,
    WrapperMode_RustcWrapper,
    WrapperMode_Rustc,
};

struct WrapperModeName {
    const char *name;
    WrapperMode mode;
};

constexpr WrapperModeName wrapper_mode_names[] = {
    {"clang.exe", WrapperMode_Clang},
    {"clang", WrapperMode_Clang},
    {"clang++.exe", WrapperMode_Clang},
    {"clang++", WrapperMode_Clang},
    {"rustc-wrapper.exe", WrapperMode_RustcWrapper},
    {"rustc-wrapper", WrapperMode_RustcWrapper},
    {"rustc.exe", WrapperMode_Rustc},
    {"rustc", WrapperMode_Rustc},
};

constexpr const char *rustc_events_option = "-Zself-profile-events=" TNW_RUSTC_PROFILE_EVENTS;
constexpr const char *rustc_events_keys_option = "-Zself-profile-events=" TNW_RUSTC_PROFILE_EVENTS_KEYS;

// The program the rustc-wrapper mode falls back to when the build hands it a
// path that would run this wrapper again.
constexpr const char *rustc_program_name = "rustc";

// Identity of a file or folder, so hard links and symbolic links to the same
// object compare equal.
struct FileId {
    dev_t device;
    ino_t inode;
    bool valid;
};

// What the wrapper knows about itself: its resolved path, its folder (with the
// trailing "/") and their identities.
struct WrapperSelf {
    char path[wrapper_path_max];
    size_t folder_count;
    FileId file;
    FileId folder;
};

[[noreturn]] void wrapper_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(wrapper_failure);
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

bool wrapper_name_equal(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

const char *wrapper_file_name(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c; ++c) {
        if (*c == '/' || *c == '\\') name = c + 1;
    }
    return name;
}

WrapperMode wrapper_mode_from_name(const char *name)
{
    for (const WrapperModeName &entry : wrapper_mode_names) {
        if (wrapper_name_equal(name, entry.name)) return entry.mode;
    }
    return WrapperMode_PassThrough;
}

FileId file_id_from_path(const char *path)
{
    struct stat info;
    if (stat(path, &info) != 0) return FileId{0, 0, false};
    return FileId{info.st_dev, info.st_ino, true};
}

bool file_id_equal(FileId a, FileId b)
{
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

bool wrapper_self_read(WrapperSelf *self)
{
    ssize_t count = readlink("/proc/self/exe", self->path, sizeof(self->path));
    if (count <= 0 || (size_t)count >= sizeof(self->path)) return false;
    self->path[count] = 0;
    self->folder_count = 0;
    for (ssize_t i = 0; i < count; ++i) {
        if (self->path[i] == '/') self->folder_count = (size_t)i + 1;
    }
    self->file = file_id_from_path(self->path);
    char folder[wrapper_path_max];
    memcpy(folder, self->path, self->folder_count);
    folder[self->folder_count] = 0;
    self->folder = file_id_from_path(folder);
    return true;
}

// True when running `path` could start this wrapper again: it is the wrapper
// itself (under any name or link), or it lies inside the run folder, which
// holds only the wrapper copies and the profile folders.
bool wrapper_path_is_own(const WrapperSelf *self, const char *path)
{
    if (file_id_equal(file_id_from_path(path), self->file)) return true;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return false;
    if (strncmp(resolved, self->path, self->folder_count) == 0) return true;
    // The folder holding the resolved file, compared by identity so another
    // mount of the run folder counts as well.
    char *slash = strrchr(resolved, '/');
    if (!slash) return false;
    slash[slash == resolved ? 1 : 0] = 0;
    return file_id_equal(file_id_from_path(resolved), self->folder);
}

bool wrapper_is_executable_file(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// Searches the ":"-separated original path for `name`. Empty and relative
// entries are skipped: they would name whatever the build's current folder
// holds. Candidates that are the wrapper or lie in its run folder are skipped
// too, so the wrapper never finds itself.
bool wrapper_search_path(const WrapperSelf *self, const char *search_path, const char *name,
                         char *out, size_t out_size)
{
    size_t name_count = strlen(name);
    const char *entry = search_path;
    for (;;) {
        const char *end = strchr(entry, ':');
        size_t entry_count = end ? (size_t)(end - entry) : strlen(entry);
        if (entry_count > 0 && entry[0] == '/' && entry_count + 1 + name_count < out_size) {
            memcpy(out, entry, entry_count);
            size_t count = entry_count;
            if (out[count - 1] != '/') out[count++] = '/';
            memcpy(out + count, name, name_count + 1);
            if (wrapper_is_executable_file(out) && !wrapper_path_is_own(self, out)) return true;
        }
        if (!end) return false;
        entry = end + 1;
    }
}

// The clang trace file carries the time as a file-time count (100-nanosecond
// units since 1601), as the Windows form of the wrapper writes it.
unsigned long long wrapper_file_time()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr unsigned long long seconds_1601_to_1970 = 11644473600ull;
    return ((unsigned long long)now.tv_sec + seconds_1601_to_1970) * 10000000ull +
           (unsigned long long)now.tv_nsec / 100ull;
}

bool wrapper_is_time_trace(const char *arg)
{
    return strcmp(arg, "-ftime-trace") == 0 || strncmp(arg, "-ftime-trace=", 13) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 1 || !argv[0]) return wrapper_failure;
    const char *own_name = wrapper_file_name(argv[0]);
    if (!own_name[0]) return wrapper_failure;
    WrapperMode mode = wrapper_mode_from_name(own_name);
    bool rustc_mode = mode == WrapperMode_Rustc || mode == WrapperMode_RustcWrapper;

    static WrapperSelf self;
    bool have_self = wrapper_self_read(&self);

    // The options that make the compiler write its timing into the run folder.
    static char option[wrapper_path_max + 20];
    bool has_option = mode != WrapperMode_PassThrough;
    if (has_option) {
        if (!have_self) wrapper_fail("compiler wrapper could not locate its directory\n");
        if (self.folder_count == 0) return wrapper_failure;
        int folder_count = (int)self.folder_count;
        unsigned long pid = (unsigned long)getpid();
        int written = 0;
        if (mode == WrapperMode_Clang) {
            char trace[wrapper_path_max];
            written = snprintf(trace, sizeof(trace), "%.*sclang-%lu-%llu.json", folder_count,
                               self.path, pid, wrapper_file_time());
            if (written < 0 || (size_t)written >= sizeof(trace)) {
                wrapper_fail("compiler wrapper trace path is too long\n");
            }
            written = snprintf(option, sizeof(option), "-ftime-trace=%s", trace);
        } else {
            char profile[wrapper_path_max];
            written = snprintf(profile, sizeof(profile), "%.*spid-%lu", folder_count, self.path,
                               pid);
            if (written < 0 || (size_t)written >= sizeof(profile)) {
                wrapper_fail("compiler wrapper trace path is too long\n");
            }
            if (mkdir(profile, 0755) != 0) {
                int error = errno;
                struct stat info;
                // An existing folder is used; anything else there (a file, or a
                // symbolic link someone planted) is not.
                if (error != EEXIST || lstat(profile, &info) != 0 || !S_ISDIR(info.st_mode)) {
                    wrapper_fail("compiler wrapper could not create trace directory: %lu\n",
                                 (unsigned long)error);
                }
            }
            written = snprintf(option, sizeof(option), "-Zself-profile=%s", profile);
        }
        if (written < 0 || (size_t)written >= sizeof(option)) {
            wrapper_fail("compiler wrapper trace path is too long\n");
        }
    }

    // The child's arguments before the options: cargo's RUSTC_WRAPPER call
    // passes the compiler as argv[1]; a call by name runs that name.
    char **child_args = argv;
    int child_count = argc;
    const char *target = own_name;
    if (mode == WrapperMode_RustcWrapper) {
        if (argc < 2) wrapper_fail("rustc-wrapper needs a rustc executable\n");
        child_args = argv + 1;
        child_count = argc - 1;
        target = argv[1];
    }

    const char *original_path = getenv("TNW_WRAPPER_ORIGINAL_PATH");
    if (!original_path) wrapper_fail("compiler wrapper has no original PATH\n");

    // Locate the program. A name is searched on the original path; a path is
    // used as given unless it would run the wrapper again, which happens when
    // the build resolved "rustc" through the run folder first on its PATH.
    static char program[wrapper_path_max];
    const char *child_zero = nullptr;
    if (strchr(target, '/')) {
        // Only the rustc-wrapper mode gets here: the other modes run their own
        // file name, which holds no "/".
        if (have_self && wrapper_path_is_own(&self, target)) {
            if (!wrapper_search_path(&self, original_path, rustc_program_name, program,
                                     sizeof(program))) {
                wrapper_fail("compiler wrapper could not find %s\n", rustc_program_name);
            }
            child_zero = program;
        } else {
            if (strlen(target) >= sizeof(program)) {
                wrapper_fail("compiler wrapper could not find %s\n", target);
            }
            strcpy(program, target);
        }
    } else {
        if (!have_self) wrapper_fail("compiler wrapper could not locate its directory\n");
        if (!wrapper_search_path(&self, original_path, target, program, sizeof(program))) {
            wrapper_fail("compiler wrapper could not find %s\n", target);
        }
    }

    // setenv copies the value, so the original path outlives its variable.
    if (setenv("PATH", original_path, 1) != 0) {
        wrapper_fail("compiler wrapper could not restore PATH\n");
    }
    unsetenv("TNW_WRAPPER_ORIGINAL_PATH");
    if (rustc_mode && setenv("RUSTC_BOOTSTRAP", "1", 1) != 0) {
        wrapper_fail("compiler wrapper could not enable rustc profiling\n");
    }

    char **exec_args = (char **)calloc((size_t)child_count + 3, sizeof(char *));
    if (!exec_args) wrapper_fail("compiler wrapper command line is too long\n");
    int count = 0;
    exec_args[count++] = (char *)(child_zero ? child_zero : (child_args == argv ? target
                                                                                 : child_args[0]));
    bool option_placed = false;
    for (int i = 1; i < child_count; ++i) {
        char *arg = child_args[i];
        if (mode == WrapperMode_Clang && wrapper_is_time_trace(arg)) {
            if (!option_placed) exec_args[count++] = option;
            option_placed = true;
            continue;
        }
        exec_args[count++] = arg;
    }
    if (mode == WrapperMode_Clang && !option_placed) exec_args[count++] = option;
    if (rustc_mode) {
        exec_args[count++] = option;
        const char *timing = getenv("TNW_COMPILER_TIMING");
        bool keys = timing && wrapper_name_equal(timing, TNW_COMPILER_TIMING_KEYS);
        exec_args[count++] = (char *)(keys ? rustc_events_keys_option : rustc_events_option);
    }
    exec_args[count] = nullptr;

    execv(program, exec_args);
    wrapper_fail("compiler wrapper could not launch %s: %lu\n", target, (unsigned long)errno);
}
