// Reading processes from /proc and the bookkeeping both Linux tracers share.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "snoop/snoop_proc_linux.h"

// Longest argument vector kept whole; a longer one ends with a marker argument.
#define PROC_CMDLINE_MAX (256 * 1024)
// Longest environment searched for PATH when an exec named its program bare.
#define PROC_ENVIRON_MAX (256 * 1024)

// ---- Clock ---------------------------------------------------------------------------

static I64 proc_clock_ns(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return (I64)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

// The offset is taken between two monotonic reads so the wall-clock read
// sits in the middle.
I64 proc_clock_offset(void)
{
    // With reads of 100 and 120 around a wall time of 1000, the midpoint is 110 and the offset
    // 890. Adding half the difference avoids summing two large clock values.
    I64 before = proc_clock_ns(CLOCK_MONOTONIC);
    I64 wall = proc_clock_ns(CLOCK_REALTIME);
    I64 after = proc_clock_ns(CLOCK_MONOTONIC);
    return wall - (before + (after - before) / 2);
}

// ---- Texts ---------------------------------------------------------------------------

S8 *proc_split_args(Arena *arena, S8 area, bool truncated, U32 *argc)
{
    // Each zero byte ends an argument, and so does the end of the area when its last byte is not
    // zero. "a\0b\0" and "a\0b" both count 2, while "a\0\0" counts 2 with an empty second
    // argument.
    U32 count = 0;
    for (I64 i = 0; i < area.count; i += 1) {
        count += area.ptr[i] == 0 || i + 1 == area.count;
    }
    U32 slots = count + (truncated ? 1 : 0);
    // An empty area that was not truncated gives a null vector and a count of 0, so callers check
    // the count before reading argv[0]. The arguments point into `area` and are not copied, so it
    // has to outlive them.
    S8 *argv = slots ? arena_push_array<S8>(arena, slots) : nullptr;
    S8 rest = area;
    for (U32 i = 0; i < count; i += 1) {
        S8Split split = s8_split_first(rest, 0);
        argv[i] = split.head;
        rest = split.tail;
    }
    if (truncated) {
        argv[count] = s8("[arguments truncated]");
    }
    *argc = slots;
    return argv;
}

// An S8 carries a length and no terminator, while stat needs a C string. The returned count leaves
// the added zero out.
static S8 proc_zero_terminated(Arena *arena, S8 s)
{
    U8 *copy = (U8 *)arena_push(arena, s.count + 1, 1);
    memcpy(copy, s.ptr, (size_t)s.count);
    copy[s.count] = 0;
    return S8{copy, s.count};
}

S8 proc_absolute_path(Arena *arena, S8 folder, S8 path)
{
    // This returns the caller's own bytes, not a copy in the arena, so the result lives only as
    // long as `path` does.
    if (path.count > 0 && path.ptr[0] == '/') {
        return path;
    }
    if (folder.count == 0) {
        return S8{};
    }
    // Folder "/src" with "././a.c" gives "/src/a.c". A "../" is kept as it is, since resolving it
    // by text could go wrong across symbolic links.
    while (s8_starts_with(path, s8("./"))) {
        path = s8_strip_prefix(path, s8("./"));
    }
    bool slash = folder.ptr[folder.count - 1] == '/';
    S8 parts[3] = {folder, slash ? S8{} : s8("/"), path};
    return s8_concat(arena, 3, parts);
}

// ---- /proc ---------------------------------------------------------------------------

// Up to `max` bytes of a /proc file, whose size the file system does not
// report. `truncated` (may be null) says whether more was there.
static S8 proc_read(Arena *arena, U64 pid, const char *name, I64 max, bool *truncated)
{
    // Set before the open, so the caller gets a defined answer even when the process is gone.
    if (truncated) {
        *truncated = false;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/%s", (unsigned long long)pid, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return S8{};
    }
    U8 *buffer = (U8 *)arena_push(arena, max + 1, 1);
    I64 count = 0;
    // A single read of a /proc file may return less than asked for, so reading goes on until end
    // of file, an error or `max` bytes.
    while (count < max) {
        ssize_t got = read(fd, buffer + count, (size_t)(max - count));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        count += got;
    }
    // A full buffer alone does not tell a file of exactly `max` bytes from a longer one; trying to
    // read one more byte does.
    if (count == max && truncated) {
        U8 extra;
        *truncated = read(fd, &extra, 1) == 1;
    }
    close(fd);
    buffer[count] = 0;
    return S8{buffer, count};
}

static S8 proc_read_link(Arena *arena, U64 pid, const char *name)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/%s", (unsigned long long)pid, name);
    U8 *buffer = (U8 *)arena_push(arena, PATH_MAX + 1, 1);
    ssize_t count = readlink(path, (char *)buffer, PATH_MAX);
    // readlink cuts a long target without saying so, so a result that fills the buffer is treated
    // as unreadable rather than passed on as a wrong path.
    if (count <= 0 || count >= PATH_MAX) {
        return S8{};
    }
    buffer[count] = 0;
    // A program deleted while it runs reads as "<path> (deleted)"; the path is
    // still what was run.
    return s8_strip_suffix(S8{buffer, (I64)count}, s8(" (deleted)"));
}

S8 proc_working_directory(Arena *arena, U64 pid)
{
    return proc_read_link(arena, pid, "cwd");
}

static bool proc_same_file(const char *path, const struct stat *program)
{
    // Device and inode together identify a file whatever its name. stat follows symbolic links, so
    // a link such as `cc` matches the compiler it leads to.
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == program->st_dev && st.st_ino == program->st_ino;
}

// Going through the exe link reaches the file being run itself, even after its path was deleted or
// replaced.
static bool proc_stat_exe(U64 pid, struct stat *st)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/exe", (unsigned long long)pid);
    return stat(path, st) == 0;
}

// The program as the process named it: argv[0] made absolute against its
// folder, or found on the PATH of its environment, but only when that path
// leads to the very file /proc says it runs (so `gcc` stays `gcc` rather than
// the compiler its link points to, and a lying argv[0] changes nothing).
static S8 proc_invoked_program(Arena *arena, U64 pid, S8 argv0, S8 cwd, S8 exe)
{
    // A zero byte inside argv[0] would end the C string early, and the file checked would then not
    // be the path reported.
    if (argv0.count == 0 || exe.count == 0 || memchr(argv0.ptr, 0, (size_t)argv0.count)) {
        return exe;
    }
    struct stat program;
    if (!proc_stat_exe(pid, &program)) {
        return exe;
    }
    // A name with a slash is resolved against the folder and never searched for on PATH, as the
    // exec functions do.
    if (memchr(argv0.ptr, '/', (size_t)argv0.count)) {
        S8 candidate = proc_absolute_path(arena, cwd, argv0);
        if (candidate.count == 0) {
            return exe;
        }
        candidate = proc_zero_terminated(arena, candidate);
        return proc_same_file((const char *)candidate.ptr, &program) ? candidate : exe;
    }
    // This is a read of the process's own environment, not the tracer's. A PATH entry beyond the
    // size limit is not found, and the result is then `exe`.
    S8 environ = proc_read(arena, pid, "environ", PROC_ENVIRON_MAX, nullptr);
    S8 search = {};
    while (environ.count > 0) {
        S8Split entry = s8_split_first(environ, 0);
        if (s8_starts_with(entry.head, s8("PATH="))) {
            search = s8_strip_prefix(entry.head, s8("PATH="));
            break;
        }
        environ = entry.tail;
    }
    // Folders are tried in order until one holds the running file. With "/a:/b", a different
    // program of the same name in /a is passed over and /b is still tried. `search` moves on
    // before the checks, so a skipped entry cannot repeat.
    while (search.count > 0) {
        S8Split dir = s8_split_first(search, ':');
        search = dir.tail;
        // Relative PATH entries depend on the folder; only absolute ones are tried.
        if (dir.head.count == 0 || dir.head.ptr[0] != '/') {
            continue;
        }
        S8 parts[3] = {dir.head, s8("/"), argv0};
        S8 candidate = proc_zero_terminated(arena, s8_concat(arena, 3, parts));
        if (proc_same_file((const char *)candidate.ptr, &program)) {
            return candidate;
        }
    }
    return exe;
}

void proc_push_exec(Arena *arena, U64 pid, I64 time, bool info)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Exec;
    e.time = time;
    e.pid = pid;
    e.exec.info = info;
    // The process may exec again while it is read; the texts are taken again
    // until the program is the same before and after, so they belong together.
    for (int attempt = 0; attempt < 3; attempt += 1) {
        // Drops the texts of the attempt before, along with whatever else the caller kept in this
        // arena. The texts in `e` point into it and must stay until the push.
        arena_clear(arena);
        struct stat before, after;
        bool running = proc_stat_exe(pid, &before);
        bool truncated = false;
        S8 cmdline = proc_read(arena, pid, "cmdline", PROC_CMDLINE_MAX, &truncated);
        e.exec.argv = proc_split_args(arena, cmdline, truncated, &e.exec.argc);
        e.exec.working_directory = proc_read_link(arena, pid, "cwd");
        S8 exe = proc_read_link(arena, pid, "exe");
        // A truncated vector counts its marker as an argument, so argv[0] is the process's own
        // only when the count exceeds that one.
        bool named = e.exec.argc > (truncated ? 1u : 0u);
        e.exec.executable =
            proc_invoked_program(arena, pid, named ? e.exec.argv[0] : S8{}, e.exec.working_directory, exe);
        // A process that was already gone has nothing to compare, so trying again is pointless.
        // After three attempts that disagree, the last texts are pushed as they are.
        if (!running ||
            (proc_stat_exe(pid, &after) && before.st_dev == after.st_dev && before.st_ino == after.st_ino)) {
            break;
        }
    }
    snoop_push(&e);
}

// ---- Records ---------------------------------------------------------------------------

static void proc_push_fork(I64 time, U64 child, U64 parent)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Fork;
    e.time = time;
    e.pid = child;
    e.ppid = parent;
    snoop_push(&e);
}

void tracer_thread_stop(std::atomic<bool> *stopping, int wake, Thread *thread)
{
    // The flag is set before the wake-up, so a thread that wakes finds it set. The join comes
    // last: once it returns, the caller may release what the thread was using.
    stopping->store(true);
    U64 one = 1;
    // An eventfd takes writes of eight bytes, hence the U64.
    ssize_t written = write(wake, &one, sizeof(one));
    Assert(written == (ssize_t)sizeof(one));
    thread_join(*thread);
    *thread = Thread{};
}

void snoop_push_failure(void)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Failed;
    e.error_code = 1;
    snoop_push(&e);
}

void snoop_push_dropped(void)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Dropped;
    snoop_push(&e);
}

void processes_seen_init(ProcessesSeen *seen)
{
    hm_init(&seen->known, hm_hash_u64, nullptr, 8, 1);
    arena_setup(&seen->arena);
}

void processes_seen_release(ProcessesSeen *seen)
{
    // The checks let a zeroed structure that was never initialised pass through here.
    if (seen->known.capacity) {
        hm_release(&seen->known);
    }
    if (seen->arena.first) {
        arena_release(&seen->arena);
    }
}

// True when the pid was not known before; a pid already present is left as it is.
static bool processes_seen_remember(ProcessesSeen *seen, U64 pid)
{
    if (hm_get_u64(&seen->known, pid)) {
        return false;
    }
    HashMapInsert slot = hm_insert(&seen->known, &pid);
    *(U8 *)slot.value = 1;
    return true;
}

void processes_seen_fork(ProcessesSeen *seen, I64 time, U64 child, U64 parent)
{
    // The parent's record carries the fork's own time and is pushed ahead of it. Remembering the
    // child here means its first exec is later reported as an ordinary one, not as an information
    // record.
    if (!hm_get_u64(&seen->known, parent)) {
        proc_push_exec(&seen->arena, parent, time, true);
        processes_seen_remember(seen, parent);
    }
    processes_seen_remember(seen, child);
    proc_push_fork(time, child, parent);
}

bool processes_seen_exec(ProcessesSeen *seen, U64 pid)
{
    return processes_seen_remember(seen, pid);
}

void processes_seen_exit(ProcessesSeen *seen, I64 time, U64 pid, U64 ppid, I64 wait_status,
                         const ProcessUsage *usage)
{
    // Removing the pid is also the test for it: an exit for an unknown pid, or a second one for
    // the same process, pushes nothing. If the kernel reuses the number, the new process starts
    // out unknown.
    if (!hm_remove(&seen->known, &pid)) {
        return;
    }
    SnoopEvent e = snoop_exit_event(time, pid, ppid, wait_status);
    if (usage) {
        e.exit.cpu_user_ns = usage->cpu_user_ns;
        e.exit.cpu_system_ns = usage->cpu_system_ns;
        e.exit.peak_memory = usage->peak_memory;
        // Tells measured figures that happen to be zero from figures nobody measured.
        e.exit.has_usage = 1;
    }
    snoop_push(&e);
}

void usage_split_runtime(U64 user_ns, U64 system_ns, U64 runtime_ns, U64 *user_out, U64 *system_out)
{
    // The kernel's order: never sampled in the kernel is all user time.
    U64 system = 0;
    // Testing for zero first also covers both counts being zero, which would otherwise divide by
    // zero below.
    if (system_ns == 0) {
        system = 0;
    } else if (user_ns == 0) {
        system = runtime_ns;
    } else {
        // User 30 and system 10 with a run time of 100 give system 25 and user 75. The product
        // needs 128 bits, and taking user time as the remainder makes the two add up to the run
        // time exactly.
        system = (U64)((unsigned __int128)system_ns * runtime_ns / ((unsigned __int128)system_ns + user_ns));
    }
    *system_out = system;
    *user_out = runtime_ns - system;
}

// ---- Files ---------------------------------------------------------------------------

void files_pushed_init(FilesPushed *files)
{
    // The values are pointers to sets allocated on the heap, which the map does not free by
    // itself; files_pushed_forget and files_pushed_release do.
    hm_init(&files->processes, hm_hash_u64, nullptr, 8, sizeof(HashMap *));
}

void files_pushed_release(FilesPushed *files)
{
    HashMap *all = &files->processes;
    for (U32 i = 0; i < all->capacity; i += 1) {
        if (hm_slot_occupied(all, i)) {
            // Each process's set goes first, because its pointer is stored in the outer map that
            // is released after the loop.
            HashMap *set = *(HashMap **)hm_slot_value(all, i);
            hm_release(set);
            free(set);
        }
    }
    if (all->capacity) {
        hm_release(all);
    }
    *all = HashMap{};
}

void files_pushed_forget(FilesPushed *files, U64 pid)
{
    // `slot` points at the value held in the map, so the set is freed through it before the entry
    // is removed. A pid that reported no files has no entry.
    HashMap **slot = (HashMap **)hm_get_u64(&files->processes, pid);
    if (slot) {
        hm_release(*slot);
        free(*slot);
        hm_remove(&files->processes, &pid);
    }
}

bool files_pushed_first(FilesPushed *files, U64 pid, S8 key, bool write)
{
    HashMapInsert process = hm_insert(&files->processes, &pid);
    if (!process.found) {
        HashMap *set = (HashMap *)calloc(1, sizeof(HashMap));
        Assert(set != nullptr);
        // A value size of 0 makes this a plain set: only the presence of a hash matters.
        hm_init(set, hm_hash_u64, nullptr, 8, 0);
        *(HashMap **)process.value = set;
    }
    HashMap *set = *(HashMap **)process.value;
    // The two seeds give reading and writing one path different hashes, so a file that is read and
    // then written is reported once for each. The path itself is not stored.
    U64 hash = s8_hash_seeded(write ? 2 : 1, key);
    return !hm_insert(set, &hash).found;
}

bool file_path_counted(S8 path)
{
    // The trailing slashes keep the match to whole folder names: "/dev/null" is left out,
    // "/development/a.c" is counted.
    static const S8 pseudo_folders[] = {s8("/proc/"), s8("/sys/"), s8("/dev/")};
    for (const S8 &folder : pseudo_folders) {
        if (s8_starts_with(path, folder)) {
            return false;
        }
    }
    return true;
}
