// The keeper follows the build it launched with ptrace. Nothing stops on
// ordinary system calls: the events (fork, vfork, clone, exec) stop the
// thread that caused them, wait reports ends, and a seccomp filter that the
// build's first process installs before its exec (and every process inherits)
// stops only the calls that open or rename files, and those that would
// trace. Each is turned into a record at once, while the thread is stopped,
// so nothing is read late.
#include "os/keeper_trace_linux.h"
#include "os/os_socket_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if !defined(__x86_64__)
#error "the system call registers of this machine are not known"
#endif

#ifndef PTRACE_EVENT_STOP
#define PTRACE_EVENT_STOP 128
#endif

// Pending records are written once this much waits, or once the oldest has
// waited this long: a busy build pays one write for many records.
#define KEEPER_TRACE_BATCH_BYTES (64 * 1024)
#define KEEPER_TRACE_BATCH_MS 50
// Room for records the recorder has not taken yet; beyond it the keeper
// waits for the recorder (the build waits with it) rather than lose any.
#define KEEPER_TRACE_PENDING_BYTES (8ll << 20)
#define KEEPER_TRACE_SCRATCH_BYTES (LAUNCH_TRACE_ARGS_MAX + 4 * LAUNCH_TRACE_PATH_MAX + 4096)
// The folder cache: slots (a power of two) and room for their texts. Once
// full, folders are resolved each time.
#define KEEPER_FOLDER_SLOTS (1u << 16)
#define KEEPER_FOLDER_TEXT_BYTES (16ll << 20)

// What the filter hands to the keeper, as the seccomp stop's data.
enum KeeperTraceCall : U32 {
    KeeperTraceCall_Open = 1,   // may write: looked at once it has ended
    KeeperTraceCall_Rename = 2, // looked at once it has ended
    KeeperTraceCall_Trace = 3,
    KeeperTraceCall_Read = 4,   // opens for reading only: looked at as it starts
};

enum TracedTaskState : U8 {
    TracedTask_Live = 1,     // its creator's event was seen (or it was seized)
    TracedTask_Thread = 2,   // a thread besides its process's first
    TracedTask_Started = 4,  // it has stopped once: later event stops are job control
    TracedTask_Parked = 8,   // held at its first stop until its creator's event
    TracedTask_Ended = 16,   // ended before its creator's event
    TracedTask_Usage = 32,   // processes: what it used was read
};

static I64 keeper_trace_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (I64)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static TracedTask *keeper_trace_task(KeeperTrace *t, pid_t tid)
{
    return tid > 0 && tid < t->task_limit ? &t->tasks[tid] : nullptr;
}

// ---- Records ------------------------------------------------------------------------------

void keeper_trace_flush(KeeperTrace *t)
{
    I64 at = 0;
    while (at < t->pending_used && !t->consumer_gone) {
        ssize_t n = send(t->out, t->pending + at, (size_t)(t->pending_used - at), MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd fd = {t->out, POLLOUT, 0};
            poll(&fd, 1, -1);
            continue;
        }
        t->consumer_gone = true; // the recording stopped: nobody reads any more
    }
    t->pending_used = 0;
}

// Appends a record with up to three texts; they are copied, so they may
// live in the scratch buffer.
static void keeper_trace_put(KeeperTrace *t, LaunchTraceRecord *r, const U8 *args, const U8 *text,
                             const U8 *cwd)
{
    if (t->consumer_gone) {
        return;
    }
    U64 body = (U64)sizeof(*r) + r->args_size + r->text_size + r->cwd_size;
    U64 size = (body + 7) & ~7ull;
    if ((I64)size > KEEPER_TRACE_PENDING_BYTES) {
        return; // cannot happen with the sizes kept
    }
    if (t->pending_used + (I64)size > KEEPER_TRACE_PENDING_BYTES) {
        keeper_trace_flush(t);
    }
    if (t->pending_used == 0) {
        t->pending_since = keeper_trace_now();
    }
    r->size = (U32)size;
    U8 *at = t->pending + t->pending_used;
    memcpy(at, r, sizeof(*r));
    U64 filled = sizeof(*r);
    const U8 *texts[3] = {args, text, cwd};
    const U32 sizes[3] = {r->args_size, r->text_size, r->cwd_size};
    for (int i = 0; i < 3; i += 1) {
        if (sizes[i] > 0) {
            memcpy(at + filled, texts[i], sizes[i]);
            filled += sizes[i];
        }
    }
    memset(at + filled, 0, size - filled);
    t->pending_used += (I64)size;
    if (t->pending_used >= KEEPER_TRACE_BATCH_BYTES) {
        keeper_trace_flush(t);
    }
}

static void keeper_trace_put_simple(KeeperTrace *t, U32 type, I32 pid, I32 ppid, I32 status, U32 flags)
{
    LaunchTraceRecord r = {};
    r.type = type;
    r.time = (U64)keeper_trace_now();
    r.pid = pid;
    r.ppid = ppid;
    r.status = status;
    r.flags = flags;
    keeper_trace_put(t, &r, nullptr, nullptr, nullptr);
}

void keeper_trace_note(KeeperTrace *t, U32 type, I32 status, U32 flags)
{
    keeper_trace_put_simple(t, type, 0, 0, status, flags);
}

int keeper_trace_wait_ms(KeeperTrace *t)
{
    if (t->out < 0 || t->pending_used == 0) {
        return -1;
    }
    I64 waited_ms = (keeper_trace_now() - t->pending_since) / 1000000;
    return waited_ms >= KEEPER_TRACE_BATCH_MS ? 0 : (int)(KEEPER_TRACE_BATCH_MS - waited_ms);
}

void keeper_trace_tick(KeeperTrace *t)
{
    if (keeper_trace_wait_ms(t) == 0) {
        keeper_trace_flush(t);
    }
}

void keeper_trace_request(KeeperTrace *t)
{
    U8 bytes[64];
    ssize_t n = recv(t->out, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n > 0) {
        keeper_trace_flush(t);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        t->consumer_gone = true;
        t->pending_used = 0;
    }
}

// ---- Reading a stopped process ---------------------------------------------------------

// `prefix` and the decimal digits of `value`, zero-terminated, into `into`
// (room for both and 21 more bytes); the length written.
static I32 keeper_trace_numbered(char *into, const char *prefix, U64 value)
{
    I32 at = (I32)strlen(prefix);
    memcpy(into, prefix, (size_t)at);
    char digits[20];
    int count = 0;
    for (U64 v = value; count == 0 || v > 0; v /= 10) {
        digits[count++] = (char)('0' + v % 10);
    }
    while (count > 0) {
        into[at++] = digits[--count];
    }
    into[at] = 0;
    return at;
}

// "/proc/<id>/<name>" into `path` (at least 64 bytes).
static void keeper_trace_proc_path(char *path, pid_t id, const char *name)
{
    I32 at = keeper_trace_numbered(path, "/proc/", (U32)id);
    path[at++] = '/';
    memcpy(path + at, name, strlen(name) + 1);
}

// "fd/<n>" into `name` (at least 24 bytes).
static void keeper_trace_fd_name(char *name, I64 fd)
{
    keeper_trace_numbered(name, "fd/", (U64)fd);
}

// Up to `max` bytes of a /proc file; `truncated` says whether more was there.
static I64 keeper_trace_read(pid_t id, const char *name, U8 *into, I64 max, bool *truncated)
{
    char path[64];
    keeper_trace_proc_path(path, id, name);
    *truncated = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    I64 count = 0;
    while (count < max) {
        ssize_t got = read(fd, into + count, (size_t)(max - count));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        count += got;
    }
    if (count == max) {
        U8 extra;
        *truncated = read(fd, &extra, 1) == 1;
    }
    close(fd);
    return count;
}

// A link of /proc/<id>/ (its folder, a descriptor's file); 0 when unreadable.
static I64 keeper_trace_link(pid_t id, const char *name, U8 *into, I64 max)
{
    char path[64];
    keeper_trace_proc_path(path, id, name);
    ssize_t n = readlink(path, (char *)into, (size_t)max);
    if (n <= 0 || n >= max) {
        return 0;
    }
    // A file deleted meanwhile reads as "<path> (deleted)"; the path is what was used.
    static const char deleted[] = " (deleted)";
    I64 suffix = (I64)sizeof(deleted) - 1;
    if (n > suffix && memcmp(into + n - suffix, deleted, (size_t)suffix) == 0) {
        n -= suffix;
    }
    return n;
}

// A zero-terminated text of the process's memory, without its zero; 0 when
// unreadable or longer than `max`.
static I64 keeper_trace_read_text(pid_t tid, U64 address, U8 *into, I64 max)
{
    I64 count = 0;
    while (count < max) {
        // Reads stop at page ends, so that a text near the end of its
        // mapping is read without touching the next page.
        U64 page_left = 4096 - ((address + (U64)count) & 4095);
        I64 chunk = (I64)page_left < max - count ? (I64)page_left : max - count;
        struct iovec local = {into + count, (size_t)chunk};
        struct iovec remote = {(void *)(address + (U64)count), (size_t)chunk};
        ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (got <= 0) {
            return 0;
        }
        void *zero = memchr(into + count, 0, (size_t)got);
        if (zero) {
            return (U8 *)zero - into;
        }
        count += got;
    }
    return 0;
}

// Eight bytes of the process's memory (a flags field of a call's
// argument); 0 when unreadable.
static U64 keeper_trace_read_u64(pid_t tid, U64 address)
{
    U64 value = 0;
    struct iovec local = {&value, sizeof(value)};
    struct iovec remote = {(void *)address, sizeof(value)};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == (ssize_t)sizeof(value) ? value : 0;
}

// The path of one of the keeper's own descriptors, as the kernel gives it
// (links followed); 0 when unreadable.
static I64 keeper_trace_own_path(KeeperTrace *t, int fd, U8 *into)
{
    char name[32];
    keeper_trace_fd_name(name, fd);
    return keeper_trace_link(t->keeper, name, into, LAUNCH_TRACE_PATH_MAX);
}

// The file name the process's exec was given (a link stays the link, a
// script stays the script), which exec leaves on the new program's stack
// and names in its auxiliary vector.
static I64 keeper_trace_exec_name(pid_t pid, U8 *into, I64 max)
{
    U64 vector[128];
    bool truncated = false;
    I64 size = keeper_trace_read(pid, "auxv", (U8 *)vector, (I64)sizeof(vector), &truncated);
    for (I64 i = 0; i + 1 < size / 8; i += 2) {
        if (vector[i] == 0) {
            break;
        }
        if (vector[i] == 31) { // AT_EXECFN
            return keeper_trace_read_text(pid, vector[i + 1], into, max);
        }
    }
    return 0;
}

static void keeper_trace_exec(KeeperTrace *t, pid_t pid)
{
    U8 *args = t->scratch;
    bool truncated = false;
    I64 args_size = keeper_trace_read(pid, "cmdline", args, LAUNCH_TRACE_ARGS_MAX, &truncated);
    U8 *name = args + LAUNCH_TRACE_ARGS_MAX;
    I64 name_size = keeper_trace_exec_name(pid, name, LAUNCH_TRACE_PATH_MAX);
    if (name_size == 0) {
        name_size = keeper_trace_link(pid, "exe", name, LAUNCH_TRACE_PATH_MAX);
    }
    U8 *cwd = name + LAUNCH_TRACE_PATH_MAX;
    I64 cwd_size = keeper_trace_link(pid, "cwd", cwd, LAUNCH_TRACE_PATH_MAX);
    LaunchTraceRecord r = {};
    r.type = LaunchTraceRecord_Exec;
    r.time = (U64)keeper_trace_now();
    r.pid = pid;
    r.flags = truncated ? LAUNCH_TRACE_FLAG_ARGS_TRUNCATED : 0;
    r.args_size = (U32)args_size;
    r.text_size = (U32)name_size;
    r.cwd_size = (U32)cwd_size;
    keeper_trace_put(t, &r, args, name, cwd);
}

// ---- Files ------------------------------------------------------------------------------

static I64 keeper_trace_mtime(const struct stat *st)
{
    return (I64)st->st_mtim.tv_sec * 1000000000ll + st->st_mtim.tv_nsec;
}

// `mtime`: a file read's modification time (0 for writes and when unknown).
static void keeper_trace_file(KeeperTrace *t, pid_t tid, const U8 *path, I64 size, U32 flags, I64 mtime)
{
    TracedTask *task = keeper_trace_task(t, tid);
    if (!task || task->tgid == 0) {
        return;
    }
    LaunchTraceRecord r = {};
    r.type = LaunchTraceRecord_File;
    r.time = (U64)keeper_trace_now();
    r.pid = task->tgid;
    r.flags = flags;
    r.text_size = (U32)size;
    r.mtime = (flags & LAUNCH_TRACE_FLAG_WRITE) ? 0 : mtime;
    keeper_trace_put(t, &r, nullptr, path, nullptr);
}

// An open that succeeded with descriptor `fd`: the file behind it, when it
// is a regular file.
static void keeper_trace_opened(KeeperTrace *t, pid_t tid, I64 fd, bool write)
{
    char name[32];
    keeper_trace_fd_name(name, fd);
    U8 *path = t->scratch;
    I64 size = keeper_trace_link(tid, name, path, LAUNCH_TRACE_PATH_MAX);
    if (size <= 0 || path[0] != '/') {
        return; // a pipe, a socket or an anonymous file: no path
    }
    char proc_path[64];
    keeper_trace_proc_path(proc_path, tid, name);
    struct stat st;
    if (stat(proc_path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    keeper_trace_file(t, tid, path, size, write ? LAUNCH_TRACE_FLAG_WRITE : 0, keeper_trace_mtime(&st));
}

// A rename that succeeded reads its old name and writes its new one (a file
// made under a temporary name and moved into place depends on what made it):
// one name, against the folder it was given relative to (the working folder
// or a directory descriptor's).
static void keeper_trace_renamed(KeeperTrace *t, pid_t tid, I64 folder_fd, U64 name_address, bool write)
{
    U8 *name = t->scratch + 2 * LAUNCH_TRACE_PATH_MAX;
    I64 name_size = keeper_trace_read_text(tid, name_address, name, LAUNCH_TRACE_PATH_MAX);
    if (name_size <= 0) {
        return;
    }
    const U32 renamed = (write ? LAUNCH_TRACE_FLAG_WRITE : 0) | LAUNCH_TRACE_FLAG_AS_GIVEN;
    if (name[0] == '/') {
        keeper_trace_file(t, tid, name, name_size, renamed, 0);
        return;
    }
    U8 *path = t->scratch;
    I64 folder_size = 0;
    if (folder_fd == AT_FDCWD) {
        folder_size = keeper_trace_link(tid, "cwd", path, LAUNCH_TRACE_PATH_MAX);
    } else {
        char fd_name[32];
        keeper_trace_fd_name(fd_name, folder_fd);
        folder_size = keeper_trace_link(tid, fd_name, path, LAUNCH_TRACE_PATH_MAX);
    }
    if (folder_size <= 0 || path[0] != '/' || folder_size + 1 + name_size > 2 * LAUNCH_TRACE_PATH_MAX) {
        return; // a path that cannot be told whole is no path
    }
    path[folder_size] = '/';
    memcpy(path + folder_size + 1, name, (size_t)name_size);
    keeper_trace_file(t, tid, path, folder_size + 1 + name_size, renamed, 0);
}

// ---- Folders ------------------------------------------------------------------------------

static U64 keeper_trace_hash(const U8 *text, I64 size)
{
    U64 hash = 14695981039346656037ull;
    for (I64 i = 0; i < size; i += 1) {
        hash = (hash ^ text[i]) * 1099511628211ull;
    }
    return hash;
}

// A cached folder: the name as given, the path the kernel gives it, and
// the folder it was then, which tells whether a link on the way has changed
// since. The two texts follow. A name that is already the kernel's path
// (no link on the way) is not looked at again.
struct KeeperFolder {
    U64 device;
    U64 inode;
    U16 name_size;
    U16 path_size;
    U32 unused;
};

// The path the kernel gives the absolute folder `folder` (links followed,
// "." and ".." gone), from the cache or looked up; its size, 0 when the
// folder cannot be opened. A cached path holds while the name still leads
// to the same folder: one stat instead of an open and a read of its link.
static I64 keeper_trace_folder(KeeperTrace *t, const U8 *folder, I64 size, const U8 **resolved)
{
    char name[LAUNCH_TRACE_PATH_MAX + 1];
    if (size <= 0 || size > LAUNCH_TRACE_PATH_MAX) {
        return 0;
    }
    memcpy(name, folder, (size_t)size);
    name[size] = 0;
    struct stat now = {};
    U64 hash = keeper_trace_hash(folder, size);
    U32 mask = KEEPER_FOLDER_SLOTS - 1;
    U32 slot = (U32)hash & mask;
    bool changed = false;
    for (U32 probe = 0; probe < KEEPER_FOLDER_SLOTS; probe += 1, slot = (slot + 1) & mask) {
        U32 at = t->folder_slots[slot];
        if (at == 0) {
            break;
        }
        KeeperFolder entry;
        memcpy(&entry, t->folder_texts + at, sizeof(entry));
        const U8 *texts = t->folder_texts + at + sizeof(entry);
        if (entry.name_size == size && memcmp(texts, folder, (size_t)size) == 0) {
            bool direct = entry.path_size == size && memcmp(texts + size, folder, (size_t)size) == 0;
            if (!direct && stat(name, &now) != 0) {
                return 0;
            }
            if (direct || (entry.device == (U64)now.st_dev && entry.inode == (U64)now.st_ino)) {
                *resolved = texts + entry.name_size;
                return entry.path_size;
            }
            changed = true; // looked up anew and kept in this slot
            break;
        }
    }
    int fd = open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    U8 *path = t->scratch + 3 * LAUNCH_TRACE_PATH_MAX;
    I64 path_size = keeper_trace_own_path(t, fd, path);
    struct stat opened;
    bool same = fstat(fd, &opened) == 0;
    close(fd);
    if (path_size <= 0 || path[0] != '/') {
        return 0;
    }
    *resolved = path;
    I64 need = (I64)sizeof(KeeperFolder) + size + path_size;
    need = (need + 7) & ~7ll;
    if (t->folder_texts_used + need > KEEPER_FOLDER_TEXT_BYTES || (t->folder_slots[slot] != 0 && !changed) ||
        !same) {
        return path_size; // full: found, not kept
    }
    KeeperFolder entry = {(U64)opened.st_dev, (U64)opened.st_ino, (U16)size, (U16)path_size, 0};
    U8 *at = t->folder_texts + t->folder_texts_used;
    memcpy(at, &entry, sizeof(entry));
    memcpy(at + sizeof(entry), folder, (size_t)size);
    memcpy(at + sizeof(entry) + size, path, (size_t)path_size);
    t->folder_slots[slot] = (U32)t->folder_texts_used;
    t->folder_texts_used += need;
    *resolved = at + sizeof(entry) + size;
    return path_size;
}

// Whether the build's thread may open the file for reading: the keeper
// runs as the build's user, so the kernel's answer for it is the thread's.
// An open for reading is looked at before the call runs; this is what
// keeps one that the file's mode refuses out of the recording. A file
// everyone may read needs no question.
static bool keeper_trace_readable(const char *path, const struct stat *st, U64 flags)
{
    return (flags & O_PATH) || (st->st_mode & S_IROTH) || faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
}

// An absolute name for reading whose last part is a regular file (not a
// link): one lstat and the folder's cached path. False when the name needs
// the whole lookup.
static bool keeper_trace_read_quick(KeeperTrace *t, pid_t tid, const U8 *name, I64 name_size, U64 flags)
{
    I64 slash = name_size - 1;
    while (slash > 0 && name[slash] != '/') {
        slash -= 1;
    }
    const U8 *base = name + slash + 1;
    I64 base_size = name_size - slash - 1;
    if (base_size == 0 || (base_size == 1 && base[0] == '.') || (base_size == 2 && base[0] == '.' && base[1] == '.')) {
        return false;
    }
    struct stat st;
    if (lstat((const char *)name, &st) != 0) {
        return true; // nothing there: the open fails too
    }
    if (S_ISLNK(st.st_mode)) {
        return false;
    }
    if (!S_ISREG(st.st_mode) || !keeper_trace_readable((const char *)name, &st, flags)) {
        return true;
    }
    const U8 *folder = nullptr;
    I64 folder_size = keeper_trace_folder(t, name, slash > 0 ? slash : 1, &folder);
    if (folder_size <= 0 || folder_size + 1 + base_size > 2 * LAUNCH_TRACE_PATH_MAX) {
        return false;
    }
    U8 *path = t->scratch + 2 * LAUNCH_TRACE_PATH_MAX;
    memmove(path, folder, (size_t)folder_size);
    I64 size = folder_size;
    if (path[size - 1] != '/') {
        path[size++] = '/';
    }
    memcpy(path + size, base, (size_t)base_size);
    keeper_trace_file(t, tid, path, size + base_size, 0, keeper_trace_mtime(&st));
    return true;
}

// An open for reading only, as it starts: the file it names is looked up
// from the thread's folder (or the directory descriptor it gave), as the
// call itself will, and counted when it is a regular file. Whether the
// call then succeeds is not waited for: a regular file that the keeper can
// find the thread can open, unless its mode forbids it; and not stopping a
// second time is most of what following a compile's many opens costs.
// `name` (in the scratch buffer past its first 64 bytes) was read from the
// thread; relative names are resolved before it goes on (its folder may
// change after), absolute ones may be resolved after.
static void keeper_trace_read_resolved(KeeperTrace *t, pid_t tid, I64 folder_fd, U8 *name, I64 name_size,
                                       U64 flags)
{
    U8 *path = t->scratch;
    name[name_size] = 0;
    if (name[0] == '/' && keeper_trace_read_quick(t, tid, name, name_size, flags)) {
        return;
    }
    if (name[0] != '/') {
        // "/proc/<id>/fd/<n>/" or "/proc/<id>/cwd/" before the name.
        char folder[32] = "cwd";
        if (folder_fd != AT_FDCWD) {
            keeper_trace_fd_name(folder, folder_fd);
        }
        keeper_trace_proc_path((char *)path, tid, folder);
        I64 prefix = (I64)strlen((const char *)path);
        path[prefix++] = '/';
        memmove(path + prefix, name, (size_t)name_size);
        name = path;
        name_size += prefix;
    }
    name[name_size] = 0;
    int fd = open((const char *)name, O_PATH | O_CLOEXEC | (int)(flags & O_NOFOLLOW));
    if (fd < 0) {
        return;
    }
    struct stat st;
    char fd_name[32];
    keeper_trace_fd_name(fd_name, fd);
    char opened[64];
    keeper_trace_proc_path(opened, t->keeper, fd_name);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && keeper_trace_readable(opened, &st, flags)) {
        U8 *resolved = t->scratch + 2 * LAUNCH_TRACE_PATH_MAX;
        I64 size = keeper_trace_own_path(t, fd, resolved);
        if (size > 0 && resolved[0] == '/') {
            keeper_trace_file(t, tid, resolved, size, 0, keeper_trace_mtime(&st));
        }
    }
    close(fd);
}

// The name an open for reading gave, into the scratch buffer past its first
// 64 bytes; its size, 0 when unreadable.
static I64 keeper_trace_read_name(KeeperTrace *t, pid_t tid, U64 address)
{
    return keeper_trace_read_text(tid, address, t->scratch + 64, LAUNCH_TRACE_PATH_MAX);
}

// The same, stopped by ptrace where the kernel gave the filter no listener.
static void keeper_trace_read_started(KeeperTrace *t, pid_t tid)
{
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
        return;
    }
    bool at = regs.orig_rax == SYS_openat;
    I64 size = keeper_trace_read_name(t, tid, at ? regs.rsi : regs.rdi);
    if (size > 0) {
        keeper_trace_read_resolved(t, tid, at ? (I64)(I32)regs.rdi : AT_FDCWD, t->scratch + 64, size,
                                   at ? regs.rdx : regs.rsi);
    }
}

// ---- Opens for reading, through the filter's listener ------------------------------------

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1
#endif

// One open for reading waits on the listener: its name is read, the thread
// goes on, and the file is looked up (before it goes on for a relative name).
void keeper_trace_notified(KeeperTrace *t)
{
    struct seccomp_notif request;
    memset(&request, 0, sizeof(request));
    if (ioctl(t->listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        if (errno != EINTR && errno != ENOENT) {
            close(t->listener); // broken: the calls it held fail from now on
            t->listener = -1;
        }
        return; // ENOENT: the thread was killed meanwhile
    }
    pid_t tid = (pid_t)request.pid;
    bool at = request.data.nr == SYS_openat;
    I64 folder_fd = at ? (I64)(I32)request.data.args[0] : AT_FDCWD;
    U64 flags = at ? request.data.args[2] : request.data.args[1];
    I64 size = keeper_trace_task(t, tid) ? keeper_trace_read_name(t, tid, request.data.args[at ? 1 : 0]) : 0;
    bool resolve_first = size > 0 && t->scratch[64] != '/';
    if (resolve_first) {
        keeper_trace_read_resolved(t, tid, folder_fd, t->scratch + 64, size, flags);
    }
    struct seccomp_notif_resp response;
    memset(&response, 0, sizeof(response));
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(t->listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    if (size > 0 && !resolve_first) {
        keeper_trace_read_resolved(t, tid, folder_fd, t->scratch + 64, size, flags);
    }
}

static bool keeper_trace_access_writes(U64 flags)
{
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// The end of a call the filter stopped: the registers still hold its
// number and arguments, and its result.
static void keeper_trace_call_ended(KeeperTrace *t, pid_t tid)
{
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
        return;
    }
    I64 result = (I64)regs.rax;
    if (result < 0) {
        return;
    }
    switch (regs.orig_rax) {
    case SYS_open:
        keeper_trace_opened(t, tid, result, keeper_trace_access_writes(regs.rsi));
        break;
    case SYS_openat:
        keeper_trace_opened(t, tid, result, keeper_trace_access_writes(regs.rdx));
        break;
    case SYS_creat:
        keeper_trace_opened(t, tid, result, true);
        break;
    case SYS_openat2: // the flags lead its struct open_how
        keeper_trace_opened(t, tid, result, keeper_trace_access_writes(keeper_trace_read_u64(tid, regs.rdx)));
        break;
    case SYS_rename:
        keeper_trace_renamed(t, tid, AT_FDCWD, regs.rdi, false);
        keeper_trace_renamed(t, tid, AT_FDCWD, regs.rsi, true);
        break;
    case SYS_renameat:
    case SYS_renameat2:
        keeper_trace_renamed(t, tid, (I64)(I32)regs.rdi, regs.rsi, false);
        keeper_trace_renamed(t, tid, (I64)(I32)regs.rdx, regs.r10, true);
        break;
    default:
        break;
    }
}

// ---- The filter ---------------------------------------------------------------------------

#define KT_LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (U32)offsetof(struct seccomp_data, field))
#define KT_TRACE(call) BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | (call))
#define KT_ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
// Jumps over the next instruction unless the number is `nr`.
#define KT_IF_CALL(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (U32)(nr), 0, 1)

// The filter: `listener` has opens for reading wait on the listener rather
// than stop the thread for ptrace. Returns the instruction count.
static U16 keeper_trace_filter(struct sock_filter *program, U32 flags, bool listener)
{
    // Other machines' calls (a 32-bit program) pass untouched.
    U16 count = 0;
    program[count++] = KT_LOAD(arch);
    program[count++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[count++] = KT_ALLOW;
    program[count++] = KT_LOAD(nr);
    if (flags & LAUNCH_TRACE_FILES) {
        // open and openat for reading only (no write access, no creating,
        // no truncating) are looked at as they start; the rest as they end.
        const U32 may_write = O_ACCMODE | O_CREAT | O_TRUNC;
        const U32 flags_of[][2] = {{SYS_openat, (U32)offsetof(struct seccomp_data, args[2])},
                                   {SYS_open, (U32)offsetof(struct seccomp_data, args[1])}};
        // An open that asks for a folder for reading only opens no regular
        // file, whatever the name: it passes untouched (opendir is common).
        for (const U32 *call : flags_of) {
            program[count++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call[0], 0, 6);
            program[count++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call[1]);
            program[count++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, may_write, 2, 0);
            program[count++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 2, 0);
            program[count++] = BPF_STMT(BPF_RET | BPF_K, listener ? SECCOMP_RET_USER_NOTIF
                                                                  : SECCOMP_RET_TRACE | KeeperTraceCall_Read);
            program[count++] = KT_TRACE(KeeperTraceCall_Open);
            program[count++] = KT_ALLOW;
        }
        static const U32 opens[] = {SYS_creat, SYS_openat2};
        static const U32 renames[] = {SYS_rename, SYS_renameat, SYS_renameat2};
        for (U32 call : opens) {
            program[count++] = KT_IF_CALL(call);
            program[count++] = KT_TRACE(KeeperTraceCall_Open);
        }
        for (U32 call : renames) {
            program[count++] = KT_IF_CALL(call);
            program[count++] = KT_TRACE(KeeperTraceCall_Rename);
        }
    }
    program[count++] = KT_IF_CALL(SYS_ptrace);
    program[count++] = KT_TRACE(KeeperTraceCall_Trace);
    // prctl(PR_SET_PTRACER, ...) is how a process lets a helper trace it
    // (the sanitizers' leak checker does).
    program[count++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3);
    program[count++] = KT_LOAD(args[0]);
    program[count++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PTRACER, 0, 1);
    program[count++] = KT_TRACE(KeeperTraceCall_Trace);
    program[count++] = KT_ALLOW;
    return count;
}

// Installs the filter; the listener's descriptor, -1 without one (the
// kernel allows one listener in a process's filters), or -errno.
static int keeper_trace_filter_install(U32 flags)
{
    struct sock_filter program[48];
    int result = -1;
    for (int attempt = 0; attempt < 2; attempt += 1) {
        bool listener = attempt == 0 && (flags & LAUNCH_TRACE_FILES);
        struct sock_fprog filter = {keeper_trace_filter(program, flags, listener), program};
        unsigned int filter_flags = listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
        // Without privilege a filter needs no_new_privs, which a
        // set-user-id program under ptrace would not get anyway; a keeper
        // with the privilege (root recording as another user) leaves it off.
        long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, filter_flags, &filter);
        if (fd < 0 && errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
            fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, filter_flags, &filter);
        }
        if (fd >= 0) {
            return listener ? (int)fd : -1;
        }
        result = -errno;
        if (!listener) {
            break;
        }
    }
    return result;
}

void keeper_trace_child_prepare(U32 flags, int go)
{
    U8 byte = 0;
    ssize_t n;
    do {
        n = recv(go, &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    int installed = keeper_trace_filter_install(flags);
    // The answer: 0 or the filter's errno, with the listener when there is one.
    int answer = installed < -1 ? -installed : 0;
    os_socket_send_fd(go, &answer, sizeof(answer), installed >= 0 ? installed : -1);
    if (installed >= 0) {
        close(installed);
    }
    close(go);
}

void keeper_trace_child_answer(KeeperTrace *t, int go)
{
    int answer = 0;
    ssize_t n;
    do {
        n = os_socket_receive_fd(go, &answer, sizeof(answer), &t->listener);
    } while (n < 0 && errno == EINTR);
    if (t->listener >= 0) {
        // Newer kernels switch to the keeper at once when a thread waits.
        ioctl(t->listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, (U64)SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
    }
    if (n == (ssize_t)sizeof(answer) && answer != 0) {
        keeper_trace_note(t, LaunchTraceRecord_Failed, answer, LAUNCH_TRACE_FLAG_NO_FILES);
    }
}

// ---- Processes --------------------------------------------------------------------------

// Zeroed memory that is backed only where it is used; null when refused.
static void *keeper_trace_map(I64 bytes)
{
    void *memory = mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

bool keeper_trace_begin(KeeperTrace *t, int out, I64 task_limit, U32 flags)
{
    *t = KeeperTrace{};
    t->keeper = getpid();
    t->flags = flags;
    t->clock_ticks = sysconf(_SC_CLK_TCK);
    if (t->clock_ticks <= 0) {
        t->clock_ticks = 100;
    }
    t->task_limit = task_limit;
    t->tasks = (TracedTask *)keeper_trace_map(task_limit * (I64)sizeof(TracedTask));
    t->pending = (U8 *)keeper_trace_map(KEEPER_TRACE_PENDING_BYTES);
    t->scratch = (U8 *)keeper_trace_map(KEEPER_TRACE_SCRATCH_BYTES);
    t->folder_slots = (U32 *)keeper_trace_map(KEEPER_FOLDER_SLOTS * sizeof(U32));
    t->folder_texts = (U8 *)keeper_trace_map(KEEPER_FOLDER_TEXT_BYTES);
    t->folder_texts_used = 8; // offset 0 marks an empty slot
    if (!t->tasks || !t->pending || !t->scratch || !t->folder_slots || !t->folder_texts) {
        return false;
    }
    t->out = out;
    return true;
}

static void keeper_trace_resume(pid_t tid, int signal_number)
{
    ptrace(PTRACE_CONT, tid, nullptr, (void *)(intptr_t)signal_number);
}

int keeper_trace_seize(KeeperTrace *t, pid_t child)
{
    TracedTask *task = keeper_trace_task(t, child);
    if (!task) {
        return ERANGE;
    }
    long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                   PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXIT;
    if (ptrace(PTRACE_SEIZE, child, nullptr, (void *)options) != 0) {
        return errno;
    }
    t->serial += 1;
    *task = TracedTask{};
    task->tgid = child;
    task->parent = t->keeper;
    task->serial = t->serial;
    task->state = TracedTask_Live | TracedTask_Started;
    keeper_trace_put_simple(t, LaunchTraceRecord_Fork, child, t->keeper, 0, 0);
    return 0;
}

// Ends the process whose first thread `tid` is.
static void keeper_trace_process_ended(KeeperTrace *t, pid_t tid, TracedTask *task, int status)
{
    // Its parent when that still runs; else the keeper, which every orphan
    // of the build is handed to.
    TracedTask *parent = keeper_trace_task(t, task->parent);
    bool parent_alive = parent && (parent->state & TracedTask_Live) && !(parent->state & TracedTask_Thread) &&
                        parent->serial == task->parent_serial;
    I32 ppid = parent_alive || task->parent == t->keeper ? task->parent : t->keeper;
    if (task->state & TracedTask_Usage) {
        LaunchTraceUsage usage = {};
        usage.cpu_user_ns = (U64)task->cpu_user_ticks * 1000000000ull / (U64)t->clock_ticks;
        usage.cpu_system_ns = (U64)task->cpu_system_ticks * 1000000000ull / (U64)t->clock_ticks;
        usage.peak_memory = (U64)task->peak_kib * 1024;
        LaunchTraceRecord r = {};
        r.type = LaunchTraceRecord_Exit;
        r.time = (U64)keeper_trace_now();
        r.pid = tid;
        r.ppid = ppid;
        r.status = status;
        r.flags = LAUNCH_TRACE_FLAG_USAGE;
        r.text_size = sizeof(usage);
        keeper_trace_put(t, &r, nullptr, (const U8 *)&usage, nullptr);
    } else {
        keeper_trace_put_simple(t, LaunchTraceRecord_Exit, tid, ppid, status, 0);
    }
    *task = TracedTask{};
}

// The decimal number at `text` (spaces and tabs skipped first); `end` past
// it. A negative number (a stat line's -1 for no terminal) reads as 0.
static U64 keeper_trace_number(const U8 *text, const U8 *limit, const U8 **end)
{
    while (text < limit && (*text == ' ' || *text == '\t')) {
        text += 1;
    }
    bool negative = text < limit && *text == '-';
    text += negative ? 1 : 0;
    U64 value = 0;
    while (text < limit && *text >= '0' && *text <= '9') {
        value = value * 10 + (U64)(*text - '0');
        text += 1;
    }
    *end = text;
    return negative ? 0 : value;
}

// A thread stops as it ends: what its process has used so far is read while
// its memory is still there. The process's times (of all its threads, in
// clock ticks) follow its stat line's name; the high-water mark of its
// memory is in the thread's status (the process's first thread may be gone).
// The last thread to end leaves the figures the exit reports.
static void keeper_trace_exiting(KeeperTrace *t, pid_t tid)
{
    TracedTask *task = keeper_trace_task(t, tid);
    TracedTask *process = task && task->tgid ? keeper_trace_task(t, task->tgid) : nullptr;
    if (!process) {
        return;
    }
    U8 *text = t->scratch;
    bool truncated = false;
    I64 size = keeper_trace_read(task->tgid, "stat", text, 1024, &truncated);
    const U8 *at = nullptr;
    for (I64 i = size - 1; i >= 0; i -= 1) {
        if (text[i] == ')') {
            at = text + i + 1;
            break;
        }
    }
    if (!at) {
        return;
    }
    // After the name: state, then ten numbers before utime and stime.
    const U8 *limit = text + size;
    while (at < limit && *at == ' ') {
        at += 1;
    }
    at += 1; // the state letter
    for (int field = 0; field < 10; field += 1) {
        keeper_trace_number(at, limit, &at);
    }
    U64 user = keeper_trace_number(at, limit, &at);
    U64 system = keeper_trace_number(at, limit, &at);
    if (at >= limit) {
        return;
    }
    size = keeper_trace_read(tid, "status", text, 4096, &truncated);
    static const char hwm[] = "\nVmHWM:";
    U64 peak = 0;
    for (I64 i = 0; i + (I64)sizeof(hwm) - 1 < size; i += 1) {
        if (memcmp(text + i, hwm, sizeof(hwm) - 1) == 0) {
            peak = keeper_trace_number(text + i + sizeof(hwm) - 1, text + size, &at);
            break;
        }
    }
    process->cpu_user_ticks = (U32)user;
    process->cpu_system_ticks = (U32)system;
    process->peak_kib = peak > process->peak_kib ? (U32)peak : process->peak_kib;
    process->state |= TracedTask_Usage;
}

// A fork, vfork or clone stopped its caller: the new thread's id is the
// event's message, and whether it is a process the call's flags say.
static void keeper_trace_created(KeeperTrace *t, pid_t creator, int event)
{
    unsigned long message = 0;
    TracedTask *parent = keeper_trace_task(t, creator);
    if (ptrace(PTRACE_GETEVENTMSG, creator, nullptr, &message) != 0 || !parent) {
        return;
    }
    pid_t child = (pid_t)message;
    TracedTask *task = keeper_trace_task(t, child);
    if (!task) {
        return;
    }
    U64 clone_flags = 0;
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, creator, nullptr, &regs) == 0) {
        if (regs.orig_rax == SYS_clone) {
            clone_flags = regs.rdi;
        } else if (regs.orig_rax == SYS_clone3) {
            clone_flags = keeper_trace_read_u64(creator, regs.rdi); // the flags lead its struct clone_args
        }
    }
    bool thread = event == PTRACE_EVENT_CLONE && (clone_flags & CLONE_THREAD);
    U8 carried = task->state & (TracedTask_Parked | TracedTask_Ended | TracedTask_Started);
    I32 ended_status = task->pending_status;
    *task = TracedTask{};
    task->state = (U8)(TracedTask_Live | carried);
    if (thread) {
        task->tgid = parent->tgid;
        task->state |= TracedTask_Thread;
    } else {
        TracedTask *process = keeper_trace_task(t, parent->tgid);
        // CLONE_PARENT makes the caller's parent the new process's.
        bool sibling = (clone_flags & CLONE_PARENT) != 0 && process;
        t->serial += 1;
        task->tgid = child;
        task->serial = t->serial;
        task->parent = sibling ? process->parent : parent->tgid;
        TracedTask *of_record = keeper_trace_task(t, task->parent);
        task->parent_serial = of_record ? of_record->serial : 0;
        keeper_trace_put_simple(t, LaunchTraceRecord_Fork, child, task->parent, 0, 0);
    }
    if (task->state & TracedTask_Ended) {
        if (!thread) {
            keeper_trace_process_ended(t, child, task, ended_status);
        } else {
            *task = TracedTask{};
        }
        return;
    }
    if (task->state & TracedTask_Parked) {
        task->state &= (U8)~TracedTask_Parked;
        keeper_trace_resume(child, 0);
    }
}

// The pipes the new program reads (standard input) and writes (standard
// output), named as /proc names them, when files are recorded. A named FIFO
// reads as its path there: it is not one of these.
static void keeper_trace_exec_pipes(KeeperTrace *t, pid_t pid)
{
    if (!(t->flags & LAUNCH_TRACE_FILES)) {
        return;
    }
    static const char pipe_prefix[] = "pipe:[";
    for (int fd = 0; fd < 2; fd += 1) {
        char name[32];
        keeper_trace_fd_name(name, fd);
        U8 *path = t->scratch;
        I64 size = keeper_trace_link(pid, name, path, LAUNCH_TRACE_PATH_MAX);
        if (size > (I64)sizeof(pipe_prefix) - 1 && memcmp(path, pipe_prefix, sizeof(pipe_prefix) - 1) == 0) {
            keeper_trace_file(t, pid, path, size, fd == 1 ? LAUNCH_TRACE_FLAG_WRITE : 0, 0);
        }
    }
}

static void keeper_trace_execed(KeeperTrace *t, pid_t pid)
{
    unsigned long former = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former) == 0 && (pid_t)former != pid) {
        // Another thread ran exec: it now has the process's id, and its own is gone.
        TracedTask *gone = keeper_trace_task(t, (pid_t)former);
        if (gone) {
            *gone = TracedTask{};
        }
    }
    keeper_trace_exec(t, pid);
    keeper_trace_exec_pipes(t, pid);
}

static void keeper_trace_tracing(KeeperTrace *t, pid_t tid)
{
    TracedTask *task = keeper_trace_task(t, tid);
    U8 *name = t->scratch;
    bool truncated = false;
    I64 size = keeper_trace_read(tid, "comm", name, 64, &truncated);
    while (size > 0 && name[size - 1] == '\n') {
        size -= 1;
    }
    LaunchTraceRecord r = {};
    r.type = LaunchTraceRecord_Tracing;
    r.time = (U64)keeper_trace_now();
    r.pid = task ? task->tgid : tid;
    r.text_size = (U32)size;
    keeper_trace_put(t, &r, nullptr, name, nullptr);
}

static bool keeper_trace_job_control_signal(int signal_number)
{
    return signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN ||
           signal_number == SIGTTOU;
}

int keeper_trace_stopped(KeeperTrace *t, pid_t tid, int status)
{
    TracedTask *task = keeper_trace_task(t, tid);
    int signal_number = WSTOPSIG(status);
    int event = (status >> 16) & 0xff;
    bool first = task && !(task->state & TracedTask_Started);
    if (task) {
        task->state |= TracedTask_Started;
    }
    if (signal_number == (SIGTRAP | 0x80)) {
        keeper_trace_call_ended(t, tid);
        keeper_trace_resume(tid, 0);
        return 0;
    }
    switch (event) {
    case 0:
        // A signal on its way to the thread: it is delivered as it would be.
        keeper_trace_resume(tid, signal_number);
        return 0;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        keeper_trace_created(t, tid, event);
        keeper_trace_resume(tid, 0);
        return 0;
    case PTRACE_EVENT_EXEC:
        keeper_trace_execed(t, tid);
        keeper_trace_resume(tid, 0);
        return 0;
    case PTRACE_EVENT_EXIT:
        keeper_trace_exiting(t, tid);
        keeper_trace_resume(tid, 0);
        return 0;
    case PTRACE_EVENT_SECCOMP: {
        unsigned long call = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &call);
        if (call == KeeperTraceCall_Trace) {
            keeper_trace_tracing(t, tid);
            keeper_trace_resume(tid, 0);
        } else if (call == KeeperTraceCall_Read) {
            keeper_trace_read_started(t, tid);
            keeper_trace_resume(tid, 0);
        } else {
            // Its result decides: the thread stops again as the call ends.
            ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
        }
        return 0;
    }
    case PTRACE_EVENT_STOP:
        if (first) {
            // A new thread's first stop: it waits for its creator's event,
            // which tells the recording where it belongs.
            if (task && !(task->state & TracedTask_Live)) {
                task->state = (U8)((task->state | TracedTask_Parked) & ~TracedTask_Ended);
                return 0;
            }
            keeper_trace_resume(tid, 0);
            return 0;
        }
        if (keeper_trace_job_control_signal(signal_number)) {
            // Stopped for job control: it stays stopped until continued.
            ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
            return signal_number;
        }
        keeper_trace_resume(tid, 0);
        return 0;
    default:
        keeper_trace_resume(tid, 0);
        return 0;
    }
}

void keeper_trace_ended(KeeperTrace *t, pid_t tid, int status)
{
    TracedTask *task = keeper_trace_task(t, tid);
    if (!task) {
        return;
    }
    if (!(task->state & TracedTask_Live)) {
        // Before its creator's event (killed at once): that event ends it.
        task->state = (U8)((task->state | TracedTask_Ended) & ~TracedTask_Parked);
        task->pending_status = status;
        return;
    }
    if (task->state & TracedTask_Thread) {
        *task = TracedTask{};
        return;
    }
    keeper_trace_process_ended(t, tid, task, status);
}
