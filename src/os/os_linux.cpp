// OS services on Linux: POSIX files and folders. Every descriptor is opened
// close-on-exec, because the program launches builds and a lock file or a
// half-written recording must never live on in one of their processes.
#include "os/os.h"
#include "os/os_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// ---- Helpers ------------------------------------------------------------------------------

// A zero-terminated copy of a path, or null when the path is empty or holds a
// zero byte (the system would silently cut it there and act on another path).
const char *os_cstr_from_s8(Arena *arena, S8 path)
{
    if (path.count <= 0 || memchr(path.ptr, 0, (size_t)path.count) != NULL) {
        return NULL;
    }
    return (const char *)s8_format(arena, "%v", path).ptr;
}

static bool os_is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

static int os_close_retrying(int fd)
{
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never closed twice.
    int result = close(fd);
    return (result == 0 || errno == EINTR) ? 0 : -1;
}

// ---- Clock --------------------------------------------------------------------------------

I64 os_now_unix_ns(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return 0;
    }
    return (I64)ts.tv_sec * 1000000000ll + (I64)ts.tv_nsec;
}

// ---- Ownership and permissions of new files --------------------------------------------------

// The process's umask, read without changing it (umask() would, for a moment,
// for every thread).
static mode_t os_current_umask(void)
{
    FILE *f = fopen("/proc/self/status", "re");
    if (f) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof(line), f)) {
            found = sscanf(line, "Umask: %o", &mask) == 1;
        }
        fclose(f);
        if (found) {
            return (mode_t)(mask & 0777);
        }
    }
    return 022;
}

// The user who ran the program through sudo: set only when the program runs
// as root with SUDO_UID and SUDO_GID in its environment.
static bool os_sudo_owner(uid_t *uid, gid_t *gid)
{
    if (geteuid() != 0) {
        return false;
    }
    const char *uid_text = getenv("SUDO_UID");
    const char *gid_text = getenv("SUDO_GID");
    if (!uid_text || !gid_text || !*uid_text || !*gid_text) {
        return false;
    }
    char *end_uid = nullptr;
    char *end_gid = nullptr;
    errno = 0;
    unsigned long u = strtoul(uid_text, &end_uid, 10);
    unsigned long g = strtoul(gid_text, &end_gid, 10);
    if (errno != 0 || *end_uid != 0 || *end_gid != 0 || u > 0xfffffffeul || g > 0xfffffffeul) {
        return false;
    }
    *uid = (uid_t)u;
    *gid = (gid_t)g;
    return true;
}

// A file this program creates for the user belongs to the user who ran it
// through sudo, so they can open and delete their own recording.
static void os_give_new_file_to_sudo_user(int fd)
{
    uid_t uid;
    gid_t gid;
    if (os_sudo_owner(&uid, &gid)) {
        (void)!fchown(fd, uid, gid);
    }
}

// ---- Temporary files and replacement -------------------------------------------------------

TempFile os_temp_file_create(Arena *arena, S8 folder)
{
    TempFile result = {};
    if (folder.count <= 0 || memchr(folder.ptr, 0, (size_t)folder.count) != NULL) {
        return result;
    }
    const char *separator = s8_ends_with(folder, s8("/")) ? "" : "/";
    // The formatter leaves a zero byte behind the text, so the template can
    // be handed to the system and filled in where it lies.
    S8 path = s8_format(arena, "%v%sTNWXXXXXX.tmp", folder, separator);
    char *name = (char *)path.ptr;
    int fd = mkostemps(name, 4, O_CLOEXEC);
    if (fd < 0) {
        return result;
    }
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        unlink(name);
        return result;
    }
    result.file = file;
    result.path = path;
    return result;
}

static void os_sync_parent_folder(const char *path)
{
    const char *slash = strrchr(path, '/');
    int fd;
    if (!slash) {
        fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (slash == path) {
        fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        S8 folder = s8_format(scratch.arena, "%.*s", (int)(slash - path), path);
        fd = open((const char *)folder.ptr, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        scratch_end(scratch);
    }
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The temporary file was made private (0600); it takes what the target
// should have. A file in the target's place that belongs to this program's
// user (or, under sudo, to the user who ran sudo) passes on its permissions
// and, for root, its owner, as when rewritten in place. Anything else (a
// new name, a link, a file someone else made there first, as anyone can in
// a sticky folder such as /tmp) chooses nothing: the file gets 0666 less the
// umask, as any editor creates it, and the sudo user as owner. Works on the
// descriptor, so a name swapped in the folder meanwhile is never chmod-ed or
// chown-ed.
static void os_temp_take_target_mode(int fd, const char *target, bool private_file)
{
    uid_t sudo_uid = 0;
    gid_t sudo_gid = 0;
    bool sudo = os_sudo_owner(&sudo_uid, &sudo_gid);
    struct stat existing;
    bool ours = lstat(target, &existing) == 0 && S_ISREG(existing.st_mode) &&
                (existing.st_uid == geteuid() || (sudo && existing.st_uid == sudo_uid));
    if (ours) {
        if (geteuid() == 0) {
            (void)!fchown(fd, existing.st_uid, existing.st_gid);
        }
        fchmod(fd, private_file ? 0600 : existing.st_mode & 07777);
        return;
    }
    os_give_new_file_to_sudo_user(fd);
    fchmod(fd, private_file ? 0600 : 0666 & ~os_current_umask());
}

static bool os_file_replace_as(S8 temp_path, S8 target_path, bool private_file)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *temp = os_cstr_from_s8(scratch.arena, temp_path);
    const char *target = os_cstr_from_s8(scratch.arena, target_path);
    bool ok = false;
    struct stat existing;
    if (temp && target && stat(target, &existing) == 0 && !S_ISREG(existing.st_mode)) {
        // Only a regular file is replaced: renaming over a device, a pipe, a
        // folder or a link to one (/dev/null, /dev/stdout) would put a file
        // where the system keeps something else.
        errno = S_ISDIR(existing.st_mode) ? EISDIR : ENOTSUP;
    } else if (temp && target) {
        // The data must be on disk before the name points at it, or a crash
        // right after the rename could leave an empty recording behind.
        int fd = open(temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            bool synced = fsync(fd) == 0;
            if (synced) {
                os_temp_take_target_mode(fd, target, private_file);
            }
            close(fd);
            if (synced) {
                ok = rename(temp, target) == 0;
                if (ok) {
                    os_sync_parent_folder(target);
                }
            }
        }
    }
    scratch_end(scratch);
    return ok;
}

bool os_file_replace(S8 temp_path, S8 target_path)
{
    return os_file_replace_as(temp_path, target_path, false);
}

bool os_file_replace_private(S8 temp_path, S8 target_path)
{
    return os_file_replace_as(temp_path, target_path, true);
}

// ---- Whole files ------------------------------------------------------------------------

bool os_delete_file(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    bool ok = name && unlink(name) == 0;
    scratch_end(scratch);
    return ok;
}

// The descriptor of the regular file at `path`, opened with `flags`, and its
// status; -1 for anything else, with nothing left open and errno saying why
// (EISDIR for a folder, EINVAL for a pipe or a device). Opened without
// blocking: a named pipe would otherwise wait for a writer forever.
static int os_open_regular(S8 path, int flags, struct stat *st)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    int fd = name ? open(name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    scratch_end(scratch);
    if (fd < 0) {
        return -1;
    }
    int refused = 0;
    if (fstat(fd, st) != 0) {
        refused = errno;
    } else if (S_ISDIR(st->st_mode)) {
        refused = EISDIR;
    } else if (!S_ISREG(st->st_mode)) {
        refused = EINVAL;
    }
    if (refused != 0) {
        close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

S8 os_read_file(Arena *arena, S8 path)
{
    struct stat st;
    int fd = os_open_regular(path, O_RDONLY, &st);
    if (fd < 0) {
        return S8{};
    }
    S8 result = {};
    // Files of 2 GiB or more are refused before anything is allocated for them.
    if (st.st_size > 0 && st.st_size < OS_READ_FILE_MAX) {
        I64 size = (I64)st.st_size;
        U8 *bytes = (U8 *)arena_push(arena, size, 1);
        I64 done = 0;
        while (done < size) {
            ssize_t n = read(fd, bytes + done, (size_t)(size - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += n;
        }
        if (done == size) {
            result = S8{bytes, size};
        }
    }
    close(fd);
    return result;
}

bool os_map_file(S8 path, OsMappedFile *out)
{
    *out = OsMappedFile{};
    struct stat st;
    int fd = os_open_regular(path, O_RDONLY, &st);
    if (fd < 0) {
        return false;
    }
    bool ok = st.st_size == 0;
    if (st.st_size > 0) {
        void *bytes = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (bytes != MAP_FAILED) {
            // Read front to back: the system reads ahead and may drop what
            // is behind.
            madvise(bytes, (size_t)st.st_size, MADV_SEQUENTIAL);
            out->bytes = S8{(U8 *)bytes, (I64)st.st_size};
            ok = true;
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

void os_unmap_file(OsMappedFile *file)
{
    if (file->bytes.count > 0) {
        munmap((void *)file->bytes.ptr, (size_t)file->bytes.count);
    }
    *file = OsMappedFile{};
}

void os_map_release(OsMappedFile *file, I64 offset, I64 count)
{
    U64 page = (U64)sysconf(_SC_PAGESIZE);
    U64 start = (U64)file->bytes.ptr + (U64)offset;
    U64 end = start + (U64)count;
    start = (start + page - 1) / page * page;
    end = end / page * page;
    if (offset >= 0 && offset + count <= file->bytes.count && start < end) {
        madvise((void *)start, (size_t)(end - start), MADV_DONTNEED);
    }
}

FILE *os_file_open_update(S8 path)
{
    struct stat st;
    int fd = os_open_regular(path, O_RDWR | O_NOFOLLOW, &st);
    FILE *file = fd >= 0 ? fdopen(fd, "r+b") : NULL;
    if (!file && fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

bool os_file_sync(FILE *file)
{
    return fflush(file) == 0 && fdatasync(fileno(file)) == 0;
}

bool os_write_file(S8 path, S8 bytes)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    int fd = name ? open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    scratch_end(scratch);
    if (fd < 0) {
        return false;
    }
    I64 done = 0;
    while (done < bytes.count) {
        ssize_t n = write(fd, bytes.ptr + done, (size_t)(bytes.count - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    bool closed = os_close_retrying(fd) == 0;
    return closed && done == (bytes.count > 0 ? bytes.count : 0);
}

OsCreateResult os_file_create_new(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    // O_EXCL also refuses a symbolic link in the name's place, dangling or not.
    int fd = name ? open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666) : -1;
    int error = errno;
    scratch_end(scratch);
    if (fd < 0) {
        return name && error == EEXIST ? OsCreateResult_Exists : OsCreateResult_Failed;
    }
    // The name is claimed for a recording, which os_file_replace later fills
    // keeping this owner.
    os_give_new_file_to_sudo_user(fd);
    return os_close_retrying(fd) == 0 ? OsCreateResult_Made : OsCreateResult_Failed;
}

// ---- Folders --------------------------------------------------------------------------------

bool os_create_directory(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    bool ok = false;
    if (name) {
        if (mkdir(name, 0777) == 0) {
            ok = true;
        } else if (errno == EEXIST) {
            struct stat st;
            ok = stat(name, &st) == 0 && S_ISDIR(st.st_mode);
        }
    }
    scratch_end(scratch);
    return ok;
}

// Empties the folder open as `fd` (which it takes over and closes). Every
// step goes through descriptors, so a link swapped in by someone else is
// deleted as a link and never leads outside the tree.
static bool os_delete_folder_contents(int fd)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) {
            ok = ok && errno == 0;
            break;
        }
        if (os_is_dot_name(entry->d_name)) {
            continue;
        }
        // Files go first; only what unlink refuses as a folder is descended.
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            continue;
        }
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        int child = openat(dirfd(dir), entry->d_name,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            ok = false;
            continue;
        }
        if (!os_delete_folder_contents(child) ||
            unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

bool os_delete_tree(S8 path)
{
    // "dir/" would make the system follow a link named dir; the name itself
    // is what goes.
    while (path.count > 1 && path.ptr[path.count - 1] == '/') {
        path.count -= 1;
    }
    if (path.count == 1 && path.ptr[0] == '/') {
        return false;
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    bool ok = false;
    struct stat st;
    if (name && lstat(name, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            ok = unlink(name) == 0;
        } else {
            int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = fd >= 0 && os_delete_folder_contents(fd) && rmdir(name) == 0;
        }
    }
    scratch_end(scratch);
    return ok;
}

// ---- Lock files ---------------------------------------------------------------------------

// flock stands in for the exclusive share mode: every opener of a lock file
// takes the lock, so holding it is what "nobody else can open it" means, and
// the file can still be unlinked while held.
static OsHandle os_lock_file_create_new(const char *name, U32 *error)
{
    // The file must appear already locked, or an opener of existing lock
    // files could take it in between and think its run had died. So it is
    // made and locked under a unique name and then linked into place.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    char *staging = (char *)s8_format(scratch.arena, "%s.XXXXXX", name).ptr;
    int fd = mkostemp(staging, O_CLOEXEC);
    OsHandle result = {OS_INVALID_HANDLE_VALUE};
    *error = OsLockError_Other;
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (link(staging, name) == 0) {
                result.value = fd;
                *error = OsLockError_None;
            } else if (errno == EEXIST) {
                *error = OsLockError_Exists;
            }
        }
        unlink(staging);
        if (result.value < 0) {
            close(fd);
        }
    }
    scratch_end(scratch);
    return result;
}

static OsHandle os_lock_file_open_existing(const char *name, U32 *error)
{
    OsHandle result = {OS_INVALID_HANDLE_VALUE};
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = OsLockError_Other;
        return result;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? OsLockError_Busy : OsLockError_Other;
        close(fd);
        return result;
    }
    *error = OsLockError_None;
    result.value = fd;
    return result;
}

OsHandle os_lock_file_open(S8 path, U32 disposition, U32 *error)
{
    U32 ignored = OsLockError_None;
    if (!error) {
        error = &ignored;
    }
    *error = OsLockError_Other;
    OsHandle result = {OS_INVALID_HANDLE_VALUE};
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    if (name && disposition == OsLockDisposition_CreateNew) {
        result = os_lock_file_create_new(name, error);
    } else if (name && disposition == OsLockDisposition_OpenExisting) {
        result = os_lock_file_open_existing(name, error);
    }
    scratch_end(scratch);
    return result;
}

void os_lock_file_close(OsHandle handle)
{
    if (os_handle_valid(handle)) {
        close((int)handle.value);
    }
}

// ---- Paths --------------------------------------------------------------------------------

#define OS_TEMP_PATH_CAPACITY 4096

U8 os_path_separator_native(void)
{
    return '/';
}

S8 os_temp_path(void)
{
    static thread_local char t_temp_path[OS_TEMP_PATH_CAPACITY];
    const char *folder = getenv("TMPDIR");
    // Only an absolute folder is taken: a relative one would move with the
    // working directory of whoever asks.
    if (!folder || folder[0] != '/') {
        folder = "/tmp";
    }
    size_t length = strlen(folder);
    bool add_separator = folder[length - 1] != '/';
    if (length + (add_separator ? 1 : 0) >= OS_TEMP_PATH_CAPACITY) {
        return S8{};
    }
    memmove(t_temp_path, folder, length);
    if (add_separator) {
        t_temp_path[length++] = '/';
    }
    t_temp_path[length] = 0;
    return S8{(const U8 *)t_temp_path, (I64)length};
}

#define OS_EXECUTABLE_PATH_FIRST 260
#define OS_EXECUTABLE_PATH_LAST 33280

S8 os_executable_path(Arena *arena)
{
    for (I64 capacity = OS_EXECUTABLE_PATH_FIRST; capacity <= OS_EXECUTABLE_PATH_LAST;
         capacity *= 2) {
        char *buffer = (char *)arena_push(arena, capacity, 1);
        ssize_t length = readlink("/proc/self/exe", buffer, (size_t)capacity);
        if (length <= 0) {
            return S8{};
        }
        if (length < capacity) {
            buffer[length] = 0;
            return S8{(const U8 *)buffer, (I64)length};
        }
    }
    return S8{};
}

S8 os_current_directory(Arena *arena)
{
    for (I64 capacity = OS_EXECUTABLE_PATH_FIRST; capacity <= OS_EXECUTABLE_PATH_LAST;
         capacity *= 2) {
        ArenaTemp temp = arena_temp_begin(arena);
        char *buffer = (char *)arena_push(arena, capacity, 1);
        if (getcwd(buffer, (size_t)capacity)) {
            return S8{(const U8 *)buffer, (I64)strlen(buffer)};
        }
        arena_temp_end(temp);
        if (errno != ERANGE) {
            break;
        }
    }
    return S8{};
}

// ---- Folder listing -----------------------------------------------------------------------

DirIter *os_dir_iter_begin(DirIter *it, Arena *arena, S8 folder)
{
    *it = DirIter{};
    if (folder.count <= 0) {
        return it;
    }
    ArenaTemp scratch = scratch_begin(&arena, 1);
    const char *name = os_cstr_from_s8(scratch.arena, folder);
    DIR *dir = name ? opendir(name) : NULL;
    scratch_end(scratch);
    if (!dir) {
        return it;
    }
    errno = 0;
    struct dirent *first = readdir(dir);
    if (!first) {
        closedir(dir);
        return it;
    }
    const char *separator = s8_ends_with(folder, s8("/")) ? "" : "/";
    it->handle = dir;
    it->record = first;
    it->prefix = s8_format(arena, "%v%s", folder, separator);
    return it;
}

bool os_dir_iter_next(Arena *arena, DirIter *it, DirEntry *entry)
{
    *entry = DirEntry{};
    while (it->handle) {
        DIR *dir = (DIR *)it->handle;
        struct dirent *record = (struct dirent *)it->record;
        bool delivered = false;
        if (!os_is_dot_name(record->d_name)) {
            bool is_directory = record->d_type == DT_DIR;
            if (record->d_type == DT_UNKNOWN) {
                struct stat st;
                is_directory = fstatat(dirfd(dir), record->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(st.st_mode);
            }
            S8 name = s8_from_cstr(record->d_name, sizeof(record->d_name));
            entry->is_directory = is_directory ? 1 : 0;
            entry->path = s8_format(arena, "%v%v", it->prefix, name);
            delivered = true;
        }
        // The record is only valid until the next read, so it is used up first.
        it->record = readdir(dir);
        if (!it->record) {
            closedir(dir);
            it->handle = NULL;
        }
        if (delivered) {
            return true;
        }
    }
    return false;
}

void os_dir_iter_end(DirIter *it)
{
    if (it->handle) {
        closedir((DIR *)it->handle);
    }
    *it = DirIter{};
}

bool os_is_regular_file(S8 path)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    struct stat st;
    bool regular = name && stat(name, &st) == 0 && S_ISREG(st.st_mode);
    scratch_end(scratch);
    return regular;
}

I64 os_file_size(S8 path)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    struct stat st;
    I64 size = OS_FILE_SIZE_UNKNOWN;
    if (!name) {
        errno = EINVAL;
    } else if (stat(name, &st) == 0) {
        size = S_ISREG(st.st_mode) ? (I64)st.st_size : OS_FILE_SIZE_NOT_A_FILE;
    }
    scratch_end(scratch);
    return size;
}

bool os_path_exists(S8 path)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    struct stat st;
    bool exists = name && stat(name, &st) == 0;
    scratch_end(scratch);
    return exists;
}

bool os_file_starts_with(S8 path, S8 prefix)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    const char *name = os_cstr_from_s8(scratch.arena, path);
    // As os_read_file opens: a named pipe is refused, never waited on.
    int fd = name ? open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    bool starts = false;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= prefix.count) {
        U8 *head = arena_push_array<U8>(scratch.arena, prefix.count + 1);
        I64 done = 0;
        while (done < prefix.count) {
            ssize_t n = read(fd, head + done, (size_t)(prefix.count - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += n;
        }
        starts = done == prefix.count && s8_equal(S8{head, done}, prefix);
    }
    if (fd >= 0) {
        close(fd);
    }
    scratch_end(scratch);
    return starts;
}

S8 os_last_error_text(Arena *arena)
{
    int error = errno;
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char *text = strerror_r(error, buffer, sizeof(buffer));
    return s8_format(arena, "%s", text ? text : "unknown error");
}
