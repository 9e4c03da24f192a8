// OS services on Windows: files, folders, temporary files, atomic
// replacement, listing, lock files, paths and the clipboard. Paths arrive as
// UTF-8 and are converted to UTF-16 in a scratch arena at each call.
#include "os/os.h"
#include "os/os_win32.h"

#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <stdio.h>

// ---- Helpers ------------------------------------------------------------------------------

const wchar_t *os_wide_from_s8(Arena *arena, S8 text)
{
    // The count is tested first so that memchr never gets a negative size. A zero inside would
    // make the system act on a shorter path: "a", zero, "b" would name "a". Callers have to check
    // for null before they use the name.
    if (text.count <= 0 || memchr(text.ptr, 0, (size_t)text.count) != NULL) {
        return NULL;
    }
    return (const wchar_t *)s16_from_s8(arena, text).ptr;
}

// `max_units` bounds the search for the terminating zero, so callers pass the capacity of the
// buffer the text lies in.
S8 os_s8_from_wide(Arena *arena, const wchar_t *text, I64 max_units)
{
    return s8_from_s16(arena, s16_from_wcstr((const U16 *)text, max_units));
}

// True for "." and ".." only; ".git" and "..." are ordinary names. Each unit is read only after
// the one before it proved not to be the end.
static bool os_is_dot_name(const wchar_t *name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// ---- Clock --------------------------------------------------------------------------------

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
#define OS_FILETIME_UNIX_EPOCH 116444736000000000ll

I64 os_now_unix_ns(void)
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // The clock comes as two 32-bit halves of a count since 1601. One unit past the Unix epoch,
    // 116444736000000001, becomes 100 ns. Nanoseconds in an I64 last until the year 2262.
    I64 units = (I64)(((U64)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    return (units - OS_FILETIME_UNIX_EPOCH) * 100;
}

// ---- Temporary files and replacement -------------------------------------------------------

// A new file "TNW<8 hex digits>.tmp" in the folder, made here rather than by
// GetTempFileNameW, which refuses folders longer than MAX_PATH - 14 units.
TempFile os_temp_file_create(Arena *arena, S8 folder)
{
    TempFile result = {};
    if (folder.count <= 0) {
        return result;
    }
    // The path is pushed to `arena` while the scratch arena is still open, so the two must differ;
    // passing `arena` here asks for another one.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    static volatile LONG counter;
    U8 last = folder.ptr[folder.count - 1];
    // "C:\tmp" needs a backslash before the name, while "C:\tmp\" and "C:/tmp/" already end in a
    // separator.
    const char *separator = last == '\\' || last == '/' ? "" : "\\";
    for (int attempt = 0; attempt < 1000; attempt += 1) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // The counter separates calls of this process that read the same tick: its multiplier is
        // odd, so different counts give different products in 32 bits. Still, the mix only makes a
        // clash unlikely; CREATE_NEW below decides whether the name is free.
        U32 unique = (U32)now.QuadPart ^ (U32)(now.QuadPart >> 32) ^ (GetCurrentProcessId() << 16) ^
                     ((U32)InterlockedIncrement(&counter) * 2654435761u);
        S8 path = s8_format(scratch.arena, "%v%sTNW%08X.tmp", folder, separator, unique);
        const wchar_t *wide = os_wide_from_s8(scratch.arena, path);
        if (!wide) {
            break;
        }
        HANDLE handle = CreateFileW(wide, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // Only a taken name is worth another attempt. A missing folder or denied access would
            // fail the same way each time, so it ends the loop with an empty result.
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            break;
        }
        // Ownership moves up step by step: once `fd` exists it owns the handle, and once `file`
        // exists it owns `fd`. So a failure closes just the outermost owner, as closing both would
        // close the handle twice.
        int fd = _open_osfhandle((intptr_t)handle, 0);
        FILE *file = fd >= 0 ? _fdopen(fd, "wb") : NULL;
        if (!file) {
            if (fd >= 0) {
                _close(fd);
            } else {
                CloseHandle(handle);
            }
            // The file was opened without sharing, so it can be deleted only after the handle is
            // closed.
            DeleteFileW(wide);
            break;
        }
        result.file = file;
        // `path` lives in the scratch arena, so the caller gets a copy that outlasts scratch_end.
        result.path = s8_format(arena, "%v", path);
        break;
    }
    scratch_end(scratch);
    return result;
}

// The empty files in `folder` (with its separator) named like the temporary
// files some ReplaceFileW implementations make ("rf" + hex digits + ".tmp").
static void os_replace_leftovers_list(Arena *arena, const wchar_t *folder, S8List *out)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    S8 pattern = s8_format(scratch.arena, "%vrf*.tmp", os_s8_from_wide(scratch.arena, folder, 32768));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(os_wide_from_s8(scratch.arena, pattern), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // The size comes in two halves, and both must be zero; a file with content is never
            // listed and so never deleted by os_file_replace.
            bool empty = data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && empty) {
                s8_list_push(out, arena, os_s8_from_wide(arena, data.cFileName, MAX_PATH));
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    scratch_end(scratch);
}

bool os_file_replace_private(S8 temp_path, S8 target_path)
{
    return os_file_replace(temp_path, target_path);
}

// Tries ReplaceFileW first, which needs an existing target, and falls back to a move when a file
// was not found. The leftovers in the target's folder are listed before and after, so that a
// failed call can be cleaned up.
bool os_file_replace(S8 temp_path, S8 target_path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *temp = os_wide_from_s8(scratch.arena, temp_path);
    const wchar_t *target = os_wide_from_s8(scratch.arena, target_path);
    bool ok = false;
    if (temp && target) {
        // Some implementations of ReplaceFileW (wine's) leave an empty
        // temporary file of their own in the target's folder when the target
        // cannot be replaced because it is open elsewhere. Such a file that
        // appeared during a failed call is removed.
        wchar_t full[32768];
        wchar_t *file_part = NULL;
        DWORD length = GetFullPathNameW(target, 32768, full, &file_part);
        // On success `file_part` points at the last component inside `full`, so writing a zero
        // there turns "C:\data\a.txt" into "C:\data\", with the separator the listing needs. It is
        // null if the path ends in a separator, and a length of 32768 or more means that the
        // buffer was too small.
        bool have_folder = length > 0 && length < 32768 && file_part;
        S8List before = {};
        if (have_folder) {
            *file_part = 0;
            // This list must be made before the replacement: it is what keeps files that were
            // already there from being deleted below.
            os_replace_leftovers_list(scratch.arena, full, &before);
        }
        ok = ReplaceFileW(target, temp, NULL, REPLACEFILE_IGNORE_MERGE_ERRORS, NULL, NULL) != 0;
        DWORD error = ok ? 0 : GetLastError();
        // The usual case is a first save, where there is no target to replace yet. The temporary
        // file then simply takes the name.
        if (!ok && error == ERROR_FILE_NOT_FOUND) {
            ok = MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }
        if (!ok && have_folder) {
            S8List after = {};
            os_replace_leftovers_list(scratch.arena, full, &after);
            S8 prefix = os_s8_from_wide(scratch.arena, full, 32768);
            // With "rf1.tmp" before and "rf1.tmp", "rf2.tmp" after, only "rf2.tmp" is deleted. The
            // lists hold bare names, so the folder is put in front again.
            for (S8Node *a = after.first; a; a = a->next) {
                bool old = false;
                for (S8Node *b = before.first; b && !old; b = b->next) {
                    old = s8_equal(a->string, b->string);
                }
                if (!old) {
                    DeleteFileW(os_wide_from_s8(scratch.arena,
                                                s8_format(scratch.arena, "%v%v", prefix, a->string)));
                }
            }
            SetLastError(error);
        }
    }
    scratch_end(scratch);
    return ok;
}

// ---- Whole files ------------------------------------------------------------------------

bool os_delete_file(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    bool ok = name && DeleteFileW(name) != 0;
    scratch_end(scratch);
    return ok;
}

// The existing disk file at `path`, opened with `access` and `share`;
// INVALID_HANDLE_VALUE for anything else (a pipe, a device, a folder), with
// nothing left open and the last error saying why. Only a disk file has a
// size to trust.
static HANDLE os_open_disk_file(S8 path, DWORD access, DWORD share)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    HANDLE file = name ? CreateFileW(name, access, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)
                       : INVALID_HANDLE_VALUE;
    scratch_end(scratch);
    BY_HANDLE_FILE_INFORMATION info;
    // The type is checked on the open handle, not on the path, so the answer holds for the very
    // file the caller will use.
    if (file != INVALID_HANDLE_VALUE &&
        (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        // Set after CloseHandle, which could otherwise replace the error the caller is meant to
        // see.
        SetLastError(ERROR_INVALID_FUNCTION);
        file = INVALID_HANDLE_VALUE;
    }
    return file;
}

// An empty result stands for a missing file, an empty one and a failed read alike; callers that
// must tell them apart need os_file_size or os_map_file. After a failed read the space already
// pushed stays in `arena`.
S8 os_read_file(Arena *arena, S8 path)
{
    HANDLE file = os_open_disk_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (file == INVALID_HANDLE_VALUE) {
        return S8{};
    }
    S8 result = {};
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        I64 total = size.QuadPart;
        U8 *bytes = (U8 *)arena_push(arena, total, 1);
        I64 done = 0;
        while (done < total) {
            // ReadFile takes a 32-bit count, so large files are read in steps of at most 1 GiB:
            // 2.5 GiB takes at least three calls.
            DWORD chunk = total - done > (1 << 30) ? (1u << 30) : (DWORD)(total - done);
            DWORD got = 0;
            // Zero bytes without an error means the file ended early, perhaps because it was cut
            // while open, since writers are allowed. Without this test the loop would never end.
            if (!ReadFile(file, bytes + done, chunk, &got, NULL) || got == 0) {
                break;
            }
            done += got;
        }
        if (done == total) {
            result = S8{bytes, total};
        }
    }
    CloseHandle(file);
    return result;
}

// Maps the whole file for reading. An empty file succeeds with no bytes and no mapping, so callers
// must go by the return value and not by the pointer.
bool os_map_file(S8 path, OsMappedFile *out)
{
    *out = OsMappedFile{};
    HANDLE file = os_open_disk_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        // GetLastError says why
    } else if (size.QuadPart == 0) {
        ok = true; // a mapping of nothing cannot be made
    } else {
        HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
        void *bytes = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : NULL;
        if (bytes) {
            // The view and the mapping object keep the file's data reachable, so the file handle
            // can be closed below while `out` remains in use. os_unmap_file releases both.
            out->bytes = S8{(U8 *)bytes, (I64)size.QuadPart};
            out->mapping = mapping;
            ok = true;
        } else if (mapping) {
            DWORD error = GetLastError();
            CloseHandle(mapping);
            SetLastError(error);
        }
    }
    // Closing the handle may change the last error, so it is saved around the call for a caller
    // that reports a failure.
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return ok;
}

void os_unmap_file(OsMappedFile *file)
{
    // An empty file has neither view nor mapping, so both steps are skipped for it. The reset at
    // the end means that a second call finds nothing to release.
    if (file->bytes.count > 0) {
        UnmapViewOfFile(file->bytes.ptr);
    }
    if (file->mapping) {
        CloseHandle((HANDLE)file->mapping);
    }
    *file = OsMappedFile{};
}

void os_map_release(OsMappedFile *file, I64 offset, I64 count)
{
    // Unlocking pages that are not locked takes them out of the working set.
    if (offset >= 0 && count > 0 && offset + count <= file->bytes.count) {
        // The bytes stay mapped and valid; the next access brings the pages back. The call works
        // on whole pages, so neighbours sharing the first or last page go too. Its result is
        // ignored because it reports failure for pages that were not locked, which is the case
        // wanted here.
        VirtualUnlock((void *)(file->bytes.ptr + offset), (SIZE_T)count);
    }
}

FILE *os_file_open_update(S8 path)
{
    // Others may read it, and a save may replace it, while it is open.
    HANDLE handle = os_open_disk_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        return NULL;
    }
    // From here on the descriptor owns the handle, and below the FILE owns the descriptor, so the
    // caller's fclose releases all three.
    int fd = _open_osfhandle((intptr_t)handle, 0);
    if (fd < 0) {
        CloseHandle(handle);
        return NULL;
    }
    // "r+b" reads and writes without cutting the file, and binary mode keeps line breaks as they
    // are.
    FILE *file = _fdopen(fd, "r+b");
    if (!file) {
        _close(fd);
    }
    return file;
}

bool os_file_sync(FILE *file)
{
    HANDLE handle = (HANDLE)_get_osfhandle(_fileno(file));
    // The order matters: fflush first hands the C library's buffer to the system, then
    // FlushFileBuffers pushes the system's data to the disk. The other way round, the buffered
    // bytes would miss the sync.
    return fflush(file) == 0 && handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
}

// CREATE_ALWAYS empties an existing file before the first byte is written, so a failure midway
// leaves a partial file and the old content is gone. Content that must survive a failure goes
// through os_temp_file_create and os_file_replace instead.
bool os_write_file(S8 path, S8 bytes)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    HANDLE file = name ? CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, NULL)
                       : INVALID_HANDLE_VALUE;
    scratch_end(scratch);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    I64 done = 0;
    while (done < bytes.count) {
        DWORD chunk = bytes.count - done > (1 << 30) ? (1u << 30) : (DWORD)(bytes.count - done);
        DWORD wrote = 0;
        if (!WriteFile(file, bytes.ptr + done, chunk, &wrote, NULL) || wrote == 0) {
            break;
        }
        done += wrote;
    }
    bool closed = CloseHandle(file) != 0;
    // An empty text succeeds and leaves an empty file; a negative count is treated as zero. A
    // failed close counts as a failed write.
    return closed && done == (bytes.count > 0 ? bytes.count : 0);
}

// CREATE_NEW tests and creates in one step, so of several callers racing for the same path only
// one gets Made. The new file is closed at once and stays empty.
OsCreateResult os_file_create_new(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    HANDLE file = name ? CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, NULL)
                       : INVALID_HANDLE_VALUE;
    DWORD error = GetLastError();
    scratch_end(scratch);
    if (file == INVALID_HANDLE_VALUE) {
        bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        // Without a name no system call was made and `error` is left from something earlier, so
        // `name` is tested before it is believed.
        return name && exists ? OsCreateResult_Exists : OsCreateResult_Failed;
    }
    return CloseHandle(file) ? OsCreateResult_Made : OsCreateResult_Failed;
}

bool os_is_regular_file(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    DWORD attributes = name ? GetFileAttributesW(name) : INVALID_FILE_ATTRIBUTES;
    scratch_end(scratch);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

// Gives the size of a file, OS_FILE_SIZE_NOT_A_FILE for a folder or device, or
// OS_FILE_SIZE_UNKNOWN with the reason in the last error. The file is not opened here, so its
// sharing mode plays no part.
I64 os_file_size(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    I64 size = OS_FILE_SIZE_UNKNOWN;
    if (!name) {
        // No system call has run in this case, so the error is set by hand; otherwise the caller
        // would read an old one.
        SetLastError(ERROR_INVALID_NAME);
    } else if (GetFileAttributesExW(name, GetFileExInfoStandard, &data)) {
        size = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
                   ? OS_FILE_SIZE_NOT_A_FILE
                   : (I64)(((U64)data.nFileSizeHigh << 32) | data.nFileSizeLow);
    }
    scratch_end(scratch);
    return size;
}

// True for folders and devices too; os_is_regular_file is the narrower test.
bool os_path_exists(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    DWORD attributes = name ? GetFileAttributesW(name) : INVALID_FILE_ATTRIBUTES;
    scratch_end(scratch);
    return attributes != INVALID_FILE_ATTRIBUTES;
}

bool os_file_starts_with(S8 path, S8 prefix)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    HANDLE file = name ? CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)
                       : INVALID_HANDLE_VALUE;
    bool starts = false;
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK) {
        // The extra byte keeps the request above zero for an empty prefix. Such a prefix skips the
        // loop and matches any disk file that can be opened.
        U8 *head = arena_push_array<U8>(scratch.arena, prefix.count + 1);
        I64 done = 0;
        while (done < prefix.count) {
            DWORD got = 0;
            if (!ReadFile(file, head + done, (DWORD)(prefix.count - done), &got, NULL) || got == 0) {
                break;
            }
            done += got;
        }
        // A file shorter than the prefix ends the loop early and fails the count test before any
        // bytes are compared.
        starts = done == prefix.count && s8_equal(S8{head, done}, prefix);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    scratch_end(scratch);
    return starts;
}

// ---- Folders --------------------------------------------------------------------------------

bool os_create_directory(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    bool ok = false;
    if (name) {
        if (CreateDirectoryW(name, NULL)) {
            ok = true;
        } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
            // The name may be taken by a file, so the attributes decide: an existing folder counts
            // as success, a file does not. Missing parents are not created, as CreateDirectoryW
            // makes only the last component.
            DWORD attributes = GetFileAttributesW(name);
            ok = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }
    scratch_end(scratch);
    return ok;
}

// Whether every entry below the folder `path` (its `length` units, in a
// buffer of 32768) has a full path shorter than MAX_PATH. Links to folders are
// entries themselves and not entered.
static bool os_tree_fits(wchar_t *path, size_t length)
{
    static const wchar_t pattern[] = L"\\*";
    // The pattern takes three units behind the path: the backslash, the star and the zero.
    if (length + 3 >= 32768) {
        return false;
    }
    memcpy(path + length, pattern, sizeof(pattern));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path, &data);
    // Zeroed again behind the path: the caller hands the buffer on as a list
    // of names ended by an empty one.
    memset(path + length, 0, sizeof(pattern));
    if (find == INVALID_HANDLE_VALUE) {
        return true; // nothing to list
    }
    bool fits = true;
    do {
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (os_is_dot_name(data.cFileName)) {
            continue;
        }
        size_t name_length = wcslen(data.cFileName);
        // The added 1 is the separator. Below a folder path of 250 units a name of 8 gives 259 and
        // fits, while a name of 9 gives 260 and the tree is refused.
        if (length + 1 + name_length >= MAX_PATH) {
            fits = false;
            break;
        }
        DWORD attributes = data.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // The one buffer serves the whole recursion: the name is appended, the subfolder
            // checked, and the tail zeroed again, so each level returns the buffer as it got it.
            // Its terminating zero is copied with the name.
            path[length] = L'\\';
            memcpy(path + length + 1, data.cFileName, (name_length + 1) * sizeof(wchar_t));
            fits = os_tree_fits(path, length + 1 + name_length);
            memset(path + length, 0, (name_length + 1) * sizeof(wchar_t));
        }
    } while (fits && FindNextFileW(find, &data));
    FindClose(find);
    return fits;
}

bool os_delete_tree(S8 path)
{
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    bool ok = false;
    // The shell's file operation takes full paths shorter than MAX_PATH only.
    // Given a longer one, inside the tree too, it may act on another path:
    // wine's deletes what is in the working folder. Such trees, and a
    // drive's root, are refused.
    wchar_t *full = arena_push_zeroed<wchar_t>(scratch.arena, 32768);
    wchar_t *file_part = NULL;
    DWORD length = name ? GetFullPathNameW(name, MAX_PATH, full, &file_part) : 0;
    // `file_part` is null for a path that ends in a separator, so "C:\" is refused, and "C:\data\"
    // as well. A length of MAX_PATH or more is the size that would have been needed. os_tree_fits
    // comes last because it relies on `full` being filled.
    if (length > 0 && length < MAX_PATH && file_part && *file_part && os_tree_fits(full, length)) {
        // The shell wants a list of names ended by an empty one; the buffer
        // is zeroed behind the path.
        SHFILEOPSTRUCTW operation = {};
        operation.wFunc = FO_DELETE;
        operation.pFrom = full;
        // No dialogs of any kind, since nobody may be there to answer. Without FOF_ALLOWUNDO the
        // files are deleted outright and do not go to the recycle bin.
        operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
        // Both tests are needed: the call can return zero although parts of the operation were
        // aborted.
        ok = SHFileOperationW(&operation) == 0 && !operation.fAnyOperationsAborted;
    }
    scratch_end(scratch);
    return ok;
}

// ---- Lock files ---------------------------------------------------------------------------

OsHandle os_lock_file_open(S8 path, U32 disposition, U32 *error)
{
    // A caller not interested in the reason may pass null; the writes below then land in this
    // local.
    U32 ignored = OsLockError_None;
    if (!error) {
        error = &ignored;
    }
    *error = OsLockError_Other;
    OsHandle result = {OS_INVALID_HANDLE_VALUE};
    // The value goes to CreateFileW unchanged, so the two constants must equal CREATE_NEW and
    // OPEN_EXISTING. Others are refused before any file is touched.
    if (disposition != OsLockDisposition_CreateNew &&
        disposition != OsLockDisposition_OpenExisting) {
        return result;
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const wchar_t *name = os_wide_from_s8(scratch.arena, path);
    // Sharing only deletion: nobody else opens the file while it is held,
    // but the run that owns it can delete it before letting go.
    HANDLE file = name ? CreateFileW(name, GENERIC_READ, FILE_SHARE_DELETE, NULL, disposition,
                                     FILE_ATTRIBUTE_NORMAL, NULL)
                       : INVALID_HANDLE_VALUE;
    // Read before scratch_end, so that nothing in between can change it, and set again for the
    // caller on failure.
    DWORD last = GetLastError();
    scratch_end(scratch);
    if (file == INVALID_HANDLE_VALUE) {
        // A sharing violation means that another open handle stands in the way, typically the
        // holder of the lock. Exists only says that the file is there, which may also be a
        // leftover of an earlier run.
        if (last == ERROR_SHARING_VIOLATION) {
            *error = OsLockError_Busy;
        } else if (last == ERROR_FILE_EXISTS || last == ERROR_ALREADY_EXISTS) {
            *error = OsLockError_Exists;
        }
        SetLastError(last);
        return result;
    }
    *error = OsLockError_None;
    result.value = (I64)(intptr_t)file;
    return result;
}

// Closing ends the lock but leaves the file; a holder that wants it gone deletes it first, which
// the sharing mode permits. An invalid handle, as a failed open returns, is ignored.
void os_lock_file_close(OsHandle handle)
{
    if (os_handle_valid(handle)) {
        CloseHandle((HANDLE)(intptr_t)handle.value);
    }
}

// ---- Paths --------------------------------------------------------------------------------

U8 os_path_separator_native(void)
{
    return '\\';
}

// The result points into a buffer of the calling thread, which the next call on that thread
// overwrites; copy it to keep it longer.
S8 os_temp_path(void)
{
    // MAX_PATH + 1 units hold at most 260 characters and the zero; each
    // becomes at most three UTF-8 bytes.
    static thread_local char t_temp_path[3 * (MAX_PATH + 1) + 1];
    wchar_t wide[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, wide);
    // A length above MAX_PATH is the size that would have been needed, and `wide` then holds no
    // usable path.
    if (length == 0 || length > MAX_PATH) {
        return S8{};
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    S8 text = os_s8_from_wide(scratch.arena, wide, MAX_PATH + 1);
    S8 result = {};
    if (text.count > 0 && text.count < (I64)sizeof(t_temp_path)) {
        memcpy(t_temp_path, text.ptr, (size_t)text.count);
        t_temp_path[text.count] = 0;
        result = S8{(const U8 *)t_temp_path, text.count};
    }
    scratch_end(scratch);
    return result;
}

// Doubling 260 seven times gives exactly 33280, so there are at most eight tries, and the last has
// room for the longest path Windows allows, about 32767 units.
#define OS_EXECUTABLE_PATH_FIRST 260
#define OS_EXECUTABLE_PATH_LAST 33280

S8 os_executable_path(Arena *arena)
{
    for (DWORD capacity = OS_EXECUTABLE_PATH_FIRST; capacity <= OS_EXECUTABLE_PATH_LAST;
         capacity *= 2) {
        wchar_t *buffer = arena_push_array<wchar_t>(arena, capacity);
        DWORD length = GetModuleFileNameW(NULL, buffer, capacity);
        if (length == 0) {
            return S8{};
        }
        // A path that does not fit is cut and reported with the full capacity, so only a smaller
        // length proves it complete. Buffers that were too small stay in the caller's arena.
        if (length < capacity) {
            return os_s8_from_wide(arena, buffer, capacity);
        }
    }
    return S8{};
}

S8 os_current_directory(Arena *arena)
{
    // Asked with no buffer, the call returns the size with the zero: 8 for "C:\work". The second
    // call returns 7, without it.
    DWORD units = GetCurrentDirectoryW(0, NULL);
    if (units == 0) {
        return S8{};
    }
    ArenaTemp scratch = scratch_begin(&arena, 1);
    wchar_t *buffer = arena_push_array<wchar_t>(scratch.arena, units);
    DWORD length = GetCurrentDirectoryW(units, buffer);
    // Another thread may switch to a longer folder between the two calls; the length is then not
    // below `units` and the result is empty.
    S8 result = length > 0 && length < units ? os_s8_from_wide(arena, buffer, units) : S8{};
    scratch_end(scratch);
    return result;
}

// ---- Folder listing -----------------------------------------------------------------------

struct OsFindRecord {
    WIN32_FIND_DATAW data;
};

// FindFirstFileW fetches the first entry along with the handle, so the record always holds the
// entry that os_dir_iter_next hands out next. The record and the prefix lie in `arena`, which must
// outlive the listing.
DirIter *os_dir_iter_begin(DirIter *it, Arena *arena, S8 folder)
{
    *it = DirIter{};
    if (folder.count <= 0) {
        return it;
    }
    bool has_separator = s8_ends_with(folder, s8("/")) || s8_ends_with(folder, s8("\\"));
    S8 prefix = s8_format(arena, "%v%s", folder, has_separator ? "" : "\\");
    OsFindRecord *record = arena_push_zeroed<OsFindRecord>(arena);
    ArenaTemp scratch = scratch_begin(&arena, 1);
    // "C:\data" gives the prefix "C:\data\" and the pattern "C:\data\*". The prefix is kept to
    // build each entry's path.
    const wchar_t *pattern = os_wide_from_s8(scratch.arena, s8_format(scratch.arena, "%v*", prefix));
    HANDLE find = pattern ? FindFirstFileW(pattern, &record->data) : INVALID_HANDLE_VALUE;
    scratch_end(scratch);
    // A folder that cannot be listed leaves the handle null, so the first os_dir_iter_next returns
    // false, as after the last entry.
    if (find == INVALID_HANDLE_VALUE) {
        return it;
    }
    it->handle = find;
    it->record = record;
    it->prefix = prefix;
    return it;
}

// Hands out the entry already in the record, then reads one ahead. Dot names are passed over by
// going round again, so a folder with nothing else in it yields false.
bool os_dir_iter_next(Arena *arena, DirIter *it, DirEntry *entry)
{
    *entry = DirEntry{};
    while (it->handle) {
        WIN32_FIND_DATAW *data = &((OsFindRecord *)it->record)->data;
        bool delivered = false;
        if (!os_is_dot_name(data->cFileName)) {
            // A junction or a link to a folder carries the folder attribute
            // too; it is not a real folder.
            DWORD attributes = data->dwFileAttributes;
            entry->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                  !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
            S8 name = os_s8_from_wide(arena, data->cFileName, MAX_PATH);
            entry->path = s8_format(arena, "%v%v", it->prefix, name);
            delivered = true;
        }
        // The name and attributes must be taken before this call, which overwrites the record. At
        // the end the search is closed right away and the handle cleared, so os_dir_iter_end does
        // not close it again; the entry just taken is still delivered.
        if (!FindNextFileW((HANDLE)it->handle, data)) {
            FindClose((HANDLE)it->handle);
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
    // Needed when the caller stops early; after a complete listing the handle is already null.
    if (it->handle) {
        FindClose((HANDLE)it->handle);
    }
    *it = DirIter{};
}

S8 os_last_error_text(Arena *arena)
{
    // Read first, before any other call can replace it.
    DWORD error = GetLastError();
    wchar_t *text = NULL;
    // With ALLOCATE_BUFFER the system stores the address of its own buffer in `text`, hence the
    // cast, and LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // there are no arguments for them.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error, 0, (wchar_t *)&text, 0, NULL);
    if (length == 0 || !text) {
        return s8_format(arena, "error %lu", (unsigned long)error);
    }
    // The system's texts end with a full stop and a line break.
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' ||
                          text[length - 1] == L'.' || text[length - 1] == L' ')) {
        length -= 1;
    }
    // The trimmed text has no zero at its new end, so it is converted by length.
    S8 result = s8_from_s16(arena, S16{(const U16 *)text, (I64)length});
    LocalFree(text);
    return result;
}

// ---- Clipboard ----------------------------------------------------------------------------

OsClipboardSink *g_os_clipboard_sink;

// The clipboard's owner: a clipboard opened without a window is emptied to no
// owner, and then refuses the text. A message-only window of the calling
// thread (the main thread, whose message loop serves it) lives as long as
// the program; the text stays on the clipboard after it.
static HWND os_clipboard_owner(void)
{
    // Made at the first use and kept. If the creation fails it stays null, and the next call tries
    // again.
    static HWND owner;
    if (!owner) {
        WNDCLASSW type = {};
        type.lpfnWndProc = DefWindowProcW;
        type.hInstance = GetModuleHandleW(NULL);
        type.lpszClassName = L"TarnwickClipboardOwner";
        RegisterClassW(&type); // fails harmlessly when already registered
        owner = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, type.hInstance,
                                NULL);
    }
    return owner;
}

void os_clipboard_set_text(S8 text)
{
    // Empty text leaves the clipboard as it is.
    HWND owner = text.count > 0 ? os_clipboard_owner() : NULL;
    if (!owner || !OpenClipboard(owner)) {
        return;
    }
    // This makes the window passed to OpenClipboard the owner, which SetClipboardData relies on.
    EmptyClipboard();
    ArenaTemp scratch = scratch_begin(NULL, 0);
    S16 wide = s16_from_s8(scratch.arena, text);
    // Two bytes per unit and one unit for the zero that CF_UNICODETEXT requires: "abc" takes 8
    // bytes.
    SIZE_T bytes = (SIZE_T)(wide.count + 1) * 2;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory) {
        void *target = GlobalLock(memory);
        if (target) {
            memcpy(target, wide.ptr, bytes);
            GlobalUnlock(memory);
            // On success the memory belongs to the system and must not be freed or written again;
            // only a refused block is still ours. It is unlocked before it is handed over.
            if (!SetClipboardData(CF_UNICODETEXT, memory)) {
                GlobalFree(memory);
            }
        } else {
            GlobalFree(memory);
        }
    }
    scratch_end(scratch);
    CloseClipboard();
    // Called after the clipboard is closed, and with the original UTF-8 text.
    if (g_os_clipboard_sink) {
        g_os_clipboard_sink(text);
    }
}

S8 os_clipboard_text(Arena *arena)
{
    S8 result = {};
    if (!OpenClipboard(NULL)) {
        return result;
    }
    // The handle stays the clipboard's property, so it is not freed, and the text is copied to
    // `arena` before the clipboard closes.
    HANDLE memory = GetClipboardData(CF_UNICODETEXT);
    const wchar_t *units = memory ? (const wchar_t *)GlobalLock(memory) : NULL;
    if (units) {
        // Another program supplied the block, so its size in units limits the search for the zero.
        SIZE_T capacity = GlobalSize(memory) / 2;
        result = os_s8_from_wide(arena, units, (I64)capacity);
        GlobalUnlock(memory);
    }
    CloseClipboard();
    return result;
}

// ---- Program arguments ----------------------------------------------------------------------

char **os_args_utf8(Arena *arena, int argc, wchar_t **argv)
{
    // One slot more than `argc`, left null by the zeroing, ends the list as in a C argv.
    char **args = arena_push_zeroed<char *>(arena, (I64)argc + 1);
    for (int i = 0; i < argc; i += 1) {
        S8 arg = s8_from_s16(arena, s16_from_wcstr((const U16 *)argv[i], 1 << 20));
        args[i] = (char *)s8_format(arena, "%v", arg).ptr;
    }
    return args;
}

// ---- Processes ----------------------------------------------------------------------------

U32 os_parent_process(Arena *arena, S8 *name)
{
    *name = S8{};
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    // The first pass finds this process to learn its parent's id, the second finds that id to
    // learn the name. Both walk the same snapshot, so they see one state of the system.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    // The size must be set before Process32FirstW, which fails without it. If the parent has
    // already ended, the search finds no entry: the id is still returned, with an empty name.
    entry.dwSize = sizeof(entry);
    for (BOOL more = parent != 0 && Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) {
            *name = os_s8_from_wide(arena, entry.szExeFile, MAX_PATH);
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

OsElevation os_process_elevation(U32 pid)
{
    // The limited right is enough to open the token for a query and is granted in more cases than
    // the full one. A process that has ended or refuses access gives Unknown.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        return OsElevation_Unknown;
    }
    HANDLE token = NULL;
    OsElevation result = OsElevation_Unknown;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
        DWORD size = 0;
        if (GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size)) {
            // Under UAC an administrator has a pair of tokens: Full is the elevated one, Limited
            // the filtered one. The default type means that there is no such pair, as for a
            // standard user or with UAC off, so Unsplit alone does not tell whether the process
            // has administrator rights.
            result = type == TokenElevationTypeFull      ? OsElevation_Elevated
                     : type == TokenElevationTypeLimited ? OsElevation_Limited
                                                         : OsElevation_Unsplit;
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return result;
}
