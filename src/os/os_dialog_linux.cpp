// File dialogs on Linux: the desktop's chooser (zenity, else kdialog) run as
// a child program with an argument vector, its standard output read as the
// chosen path. Its exit status tells a choice (0) from a cancel.
#include "os/os.h"

#include <errno.h>
#include <fcntl.h>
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

void os_file_dialog_run(const OsFileDialog *dialog, OsDialogCallback *callback)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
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

    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8List chunks = {};
    for (;;) {
        U8 buffer[4096];
        ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        s8_list_push(&chunks, scratch.arena,
                     S8{(const U8 *)arena_push_copy(scratch.arena, buffer, got, 1), got});
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    S8 path = s8_list_join(scratch.arena, chunks, S8Join{});
    // One line: the path, then a line feed.
    while (path.count > 0 && (path.ptr[path.count - 1] == '\n' || path.ptr[path.count - 1] == '\r')) {
        path.count -= 1;
    }
    bool chosen = WIFEXITED(status) && WEXITSTATUS(status) == 0 && path.count > 0;
    if (chosen) {
        callback(path);
    }
    scratch_end(scratch);
}
