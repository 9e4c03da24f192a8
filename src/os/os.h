// Operating-system services: files, folders, temporary files, atomic
// replacement, folder listing, lock files and the wall clock. Paths and texts
// are UTF-8 S8 everywhere; each backend converts at the system boundary.
// Every operation reports failure only through its result (false, null, an
// invalid handle or an empty string) and prints nothing.
#pragma once

#include <stdio.h>

#include "base/base.h"

// ---- Clock --------------------------------------------------------------------------

// The system's precise wall clock in nanoseconds since 1970-01-01 UTC.
I64 os_now_unix_ns(void);

// ---- Files and folders ----------------------------------------------------------------

// The system's description of the last failed call's error on this thread
// ("Permission denied"), in `arena`. Read it right after the failure.
S8 os_last_error_text(Arena *arena);

struct TempFile {
    FILE *file; // open for binary writing; null on failure
    S8 path;    // in the caller's arena
};

// A uniquely named empty file with the prefix "TNW" in `folder`, opened for
// binary writing. Used beside the file being saved so the final replacement
// stays on one file system.
TempFile os_temp_file_create(Arena *arena, S8 folder);
// Puts the (closed) temporary file in the target's place in one step, or
// moves it there when the target does not exist yet. A replaced file keeps its
// permissions (and owner); a new one gets 0666 less the umask and, when the
// program runs as root under sudo, belongs to the user who ran sudo. A target
// that exists and is not a regular file (a folder, a device, a pipe, also
// through a link) is refused. On failure the temporary file is left for the
// caller to delete.
bool os_file_replace(S8 temp_path, S8 target_path);
// The same for a file only its owner may read (it holds other users'
// command lines): mode 0600 whatever the target had, the owner as above.
// On Windows, where the temporary folder and profiles are per user, the same
// as os_file_replace.
bool os_file_replace_private(S8 temp_path, S8 target_path);
bool os_delete_file(S8 path);
// Files this large or larger are not read (2 GiB).
#define OS_READ_FILE_MAX ((I64)1 << 31)
// The whole file in `arena`, without a terminating zero; empty when the file
// is empty, missing, not a regular file (a named pipe, a folder or a device:
// refused at once, never waited on), OS_READ_FILE_MAX bytes or larger (refused
// before anything is allocated), or could not be read in full.
S8 os_read_file(Arena *arena, S8 path);
// A regular file's bytes mapped read-only, whatever its size: the pages are
// the system's file cache, read as they are touched, and never copied. The
// file must not shrink while it is mapped (another program truncating it
// ends this one on the next touch of the lost pages). False when it cannot be
// opened or mapped, or is not a regular file (refused at once, as
// os_read_file refuses it); an empty file maps to no bytes and true.
struct OsMappedFile {
    S8 bytes;
    void *mapping; // the system's handle of the mapping, when it needs one
};
bool os_map_file(S8 path, OsMappedFile *out);
void os_unmap_file(OsMappedFile *file);
// Lets the system take back the pages of the bytes [offset, offset + count)
// from this process (whole pages inside the range only); touched again,
// they are read from the file again.
void os_map_release(OsMappedFile *file, I64 offset, I64 count);
// Opens an existing regular file for reading and writing in place, neither
// truncated nor made (on Linux never through a link); null otherwise.
FILE *os_file_open_update(S8 path);
// Puts what was written to the file on the disk (after fflush): true when
// the system says it is there.
bool os_file_sync(FILE *file);
// True when the path names a regular file (after following links).
bool os_is_regular_file(S8 path);
// The size of the regular file the path names (after following links);
// OS_FILE_SIZE_UNKNOWN when nothing can be found there (the reason is then
// os_last_error_text's), OS_FILE_SIZE_NOT_A_FILE for a folder, device or pipe.
#define OS_FILE_SIZE_UNKNOWN (-1)
#define OS_FILE_SIZE_NOT_A_FILE (-2)
I64 os_file_size(S8 path);
// True when something has the name (after following links: a dangling link
// counts as nothing).
bool os_path_exists(S8 path);
// True when the path names a regular file (after following links) whose
// first bytes are `prefix`; only those bytes are read.
bool os_file_starts_with(S8 path, S8 prefix);
// Creates or truncates the file and writes all bytes; true only when every
// byte was written and the file closed cleanly.
bool os_write_file(S8 path, S8 bytes);
enum OsCreateResult : U32 {
    OsCreateResult_Made = 0,
    OsCreateResult_Exists = 1, // something has the name, be it a dangling link
    OsCreateResult_Failed = 2,
};
// Creates an empty file only when nothing has the name yet (0666 less the
// umask; under sudo, owned by the user who ran it). Claims a name that a
// later os_file_replace then fills.
OsCreateResult os_file_create_new(S8 path);
// True when the folder was made, or already exists as a folder.
bool os_create_directory(S8 path);
// Deletes a file, or a folder with everything in it. Symbolic links are
// removed themselves, never followed.
bool os_delete_tree(S8 path);

// ---- Lock files -------------------------------------------------------------------------

// Creation dispositions of os_lock_file_open (their values are the system's
// on Windows).
enum OsLockDisposition : U32 {
    OsLockDisposition_CreateNew = 1,    // fails when the file exists
    OsLockDisposition_OpenExisting = 3, // fails when it does not
};

enum OsLockError : U32 {
    OsLockError_None = 0,
    OsLockError_Busy = 1,   // another holder has the file open
    OsLockError_Exists = 2, // CreateNew found the file already there
    OsLockError_Other = 3,
};

struct OsHandle {
    I64 value; // OS_INVALID_HANDLE_VALUE when there is none
};

#define OS_INVALID_HANDLE_VALUE ((I64)-1)

inline bool os_handle_valid(OsHandle h)
{
    return h.value != OS_INVALID_HANDLE_VALUE;
}

// Opens a lock file exclusively: while the handle is open no other opener
// gets it, but the file can still be deleted. `error` (may be null) tells why
// an invalid handle came back.
OsHandle os_lock_file_open(S8 path, U32 disposition, U32 *error);
void os_lock_file_close(OsHandle handle);

// ---- Paths ------------------------------------------------------------------------------

// The separator of this system's paths, as s8_path_last_component takes it:
// '\\' on Windows (where '/' separates too), '/' elsewhere.
U8 os_path_separator_native(void);
// The system's temporary folder, ending with a separator; empty on failure.
// The text lives in a buffer of the calling thread until its next call.
S8 os_temp_path(void);
// The program's own full path, in `arena`; empty on failure.
S8 os_executable_path(Arena *arena);
// The working folder's full path, in `arena` with a terminating zero; empty
// on failure.
S8 os_current_directory(Arena *arena);

// ---- Folder listing -----------------------------------------------------------------------

struct DirIter {
    void *handle; // the system's listing; null when finished or never started
    void *record; // the system's record of the next entry
    S8 prefix;    // the folder followed by a separator
};

struct DirEntry {
    B8 is_directory; // a real folder; a link to one is not
    S8 path;         // prefix and name, in the caller's arena
};

// Starts listing `folder`; an empty or unreadable folder gives a finished
// iterator. `prefix` is built in `arena`.
DirIter *os_dir_iter_begin(DirIter *it, Arena *arena, S8 folder);
// The next entry other than "." and "..", in the order the file system gives
// them; false (and a zero-filled entry) when the listing is finished.
bool os_dir_iter_next(Arena *arena, DirIter *it, DirEntry *entry);
void os_dir_iter_end(DirIter *it);


// ---- File dialogs -------------------------------------------------------------------------
// Main thread only. A dialog runs beside the program: showing one returns at
// once, and os_file_dialog_poll, called every frame, hands the chosen path to
// the callback once the user has chosen. One dialog is open at a time. (On
// Windows the system's dialog is modal: showing it returns once the user
// has chosen, and the next poll hands the choice over all the same.)

// Receives the chosen path (valid during the call only).
typedef void OsDialogCallback(S8 path);

#ifdef _WIN32
// The system's chooser: a created COM IFileOpenDialog or IFileSaveDialog
// (an IFileDialog), shown modally over the program's active window.
struct OsFileDialog {
    void *dialog;
};
#else
// The system's chooser as a program run with an argument vector (no shell).
#define OS_DIALOG_MAX_ARGS 8
struct OsFileDialog {
    const char *argv[OS_DIALOG_MAX_ARGS + 1]; // null-terminated
};
#endif

// Shows the open dialog for files with `extension` (without the dot; empty:
// any file). False when the system has no chooser to show; nothing was shown.
bool os_open_file_dialog(S8 extension, OsDialogCallback *callback);
// Shows the save dialog proposing `file_name`; the chooser asks before it
// lets the user pick a file that exists. False as above.
bool os_save_file_dialog(S8 file_name, OsDialogCallback *callback);
// Shows a prepared dialog; `callback` gets the chosen path from a later
// os_file_dialog_poll. A cancelled or failed dialog calls nothing, and so
// does a request while another dialog is open.
void os_file_dialog_run(const OsFileDialog *dialog, OsDialogCallback *callback);
// Takes what the open dialog has answered; calls its callback once the user
// has chosen. True while a dialog is still open.
bool os_file_dialog_poll(void);
// Closes an open dialog without calling its callback (the program ends).
void os_file_dialog_cancel(void);

// ---- Clipboard ----------------------------------------------------------------------------

// Puts a UTF-8 text on the system clipboard; an empty text leaves the
// clipboard as it was. Main thread only.
void os_clipboard_set_text(S8 text);
// The clipboard's text in `arena`; empty when it holds none.
S8 os_clipboard_text(Arena *arena);
// Where copied texts also go: the window's system clipboard, installed by the
// program while its window is open (null: the program keeps them alone).
typedef void OsClipboardSink(S8 text);
extern OsClipboardSink *g_os_clipboard_sink;
