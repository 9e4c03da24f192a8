// File dialogs on Linux: the desktop's chooser (zenity, else kdialog) run as
// a child program with an argument vector, its standard output read as the
// chosen path. Its exit status tells a choice (0) from a cancel. The window
// goes on drawing meanwhile: the chooser's output and exit are polled.
#include "os/os.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum OsChooser {
    OsChooser_None = 0,
    OsChooser_Zenity = 1,
    OsChooser_Kdialog = 2,
};

// True when an executable named `name` is in a folder of $PATH.
static bool os_program_on_path(Arena *arena, const char *name)
{
    const char *path = getenv("PATH");
    if (!path) {
        return false;
    }
    S8 rest = s8_from_cstr(path, 1 << 20);
    while (rest.count > 0) {
        S8Split part = s8_split_first(rest, ':');
        S8 folder = part.head.count > 0 ? part.head : s8(".");
        S8 candidate = s8_format(arena, "%v/%s", folder, name);
        if (access((const char *)candidate.ptr, X_OK) == 0) {
            return true;
        }
        if (!part.found) {
            break;
        }
        rest = part.tail;
    }
    return false;
}

static OsChooser os_chooser_find(void)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    OsChooser found = OsChooser_None;
    if (os_program_on_path(scratch.arena, "zenity")) {
        found = OsChooser_Zenity;
    } else if (os_program_on_path(scratch.arena, "kdialog")) {
        found = OsChooser_Kdialog;
    }
    scratch_end(scratch);
    return found;
}

bool os_open_file_dialog(S8 extension, OsDialogCallback *callback)
{
    OsChooser chooser = os_chooser_find();
    if (chooser == OsChooser_None) {
        return false;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    OsFileDialog d = {};
    int n = 0;
    if (chooser == OsChooser_Zenity) {
        d.argv[n++] = "zenity";
        d.argv[n++] = "--file-selection";
        if (extension.count > 0) {
            d.argv[n++] = (const char *)s8_format(scratch.arena, "--file-filter=%v Files | *.%v",
                                                  extension, extension)
                              .ptr;
        }
    } else {
        d.argv[n++] = "kdialog";
        d.argv[n++] = "--getopenfilename";
        d.argv[n++] = ".";
        if (extension.count > 0) {
            d.argv[n++] =
                (const char *)s8_format(scratch.arena, "*.%v|%v Files", extension, extension).ptr;
        }
    }
    os_file_dialog_run(&d, callback);
    scratch_end(scratch);
    return true;
}

bool os_save_file_dialog(S8 file_name, OsDialogCallback *callback)
{
    OsChooser chooser = os_chooser_find();
    if (chooser == OsChooser_None) {
        return false;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    OsFileDialog d = {};
    int n = 0;
    if (chooser == OsChooser_Zenity) {
        d.argv[n++] = "zenity";
        d.argv[n++] = "--file-selection";
        d.argv[n++] = "--save";
        // GTK's chooser replaces an existing file without asking otherwise.
        d.argv[n++] = "--confirm-overwrite";
        d.argv[n++] = (const char *)s8_format(scratch.arena, "--filename=%v", file_name).ptr;
    } else {
        d.argv[n++] = "kdialog";
        d.argv[n++] = "--getsavefilename";
        // A proposed name is a path to kdialog; one starting with "-" would
        // read as an option.
        const char *prefix = file_name.count > 0 && file_name.ptr[0] == '-' ? "./" : "";
        d.argv[n++] = (const char *)s8_format(scratch.arena, "%s%v", prefix, file_name).ptr;
    }
    os_file_dialog_run(&d, callback);
    scratch_end(scratch);
    return true;
}

// The chooser that is open: its process, the read end of its standard
// output, and what it has written so far.
struct OsOpenDialog {
    pid_t pid;
    int out;
    OsDialogCallback *callback;
    Arena arena;
    S8List chunks;
};

static OsOpenDialog g_os_dialog;

void os_file_dialog_run(const OsFileDialog *dialog, OsDialogCallback *callback)
{
    if (g_os_dialog.pid > 0) {
        return;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, dialog->argv[0], &actions, nullptr, (char *const *)dialog->argv,
                             environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (error != 0) {
        close(out[0]);
        return;
    }
    g_os_dialog.pid = pid;
    g_os_dialog.out = out[0];
    g_os_dialog.callback = callback;
    g_os_dialog.chunks = S8List{};
    arena_setup(&g_os_dialog.arena);
}

// Reads what the chooser has written; false once its output has closed.
static bool os_dialog_read(OsOpenDialog *d)
{
    for (;;) {
        U8 buffer[4096];
        ssize_t got = read(d->out, buffer, sizeof(buffer));
        if (got > 0) {
            s8_list_push(&d->chunks, &d->arena,
                         S8{(const U8 *)arena_push_copy(&d->arena, buffer, got, 1), got});
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

static void os_dialog_close(OsOpenDialog *d)
{
    if (d->out >= 0) {
        close(d->out);
    }
    arena_release(&d->arena);
    *d = OsOpenDialog{};
}

bool os_file_dialog_poll(void)
{
    OsOpenDialog *d = &g_os_dialog;
    if (d->pid <= 0) {
        return false;
    }
    if (d->out >= 0 && !os_dialog_read(d)) {
        close(d->out);
        d->out = -1;
    }
    int status = 0;
    pid_t r = waitpid(d->pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
        return true;
    }
    // Whatever it wrote before it ended is still in the pipe.
    if (d->out >= 0) {
        os_dialog_read(d);
    }
    S8 path = s8_list_join(&d->arena, d->chunks, S8Join{});
    // One line: the path, then a line feed.
    while (path.count > 0 && (path.ptr[path.count - 1] == '\n' || path.ptr[path.count - 1] == '\r')) {
        path.count -= 1;
    }
    bool chosen = r == d->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && path.count > 0;
    OsDialogCallback *callback = d->callback;
    // Closed before the callback, which may open the next dialog.
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    path = s8_format(scratch.arena, "%v", path);
    os_dialog_close(d);
    if (chosen) {
        callback(path);
    }
    scratch_end(scratch);
    return false;
}

void os_file_dialog_cancel(void)
{
    OsOpenDialog *d = &g_os_dialog;
    if (d->pid <= 0) {
        return;
    }
    kill(d->pid, SIGTERM);
    while (waitpid(d->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    os_dialog_close(d);
}
