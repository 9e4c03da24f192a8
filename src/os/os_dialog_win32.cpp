// File dialogs on Windows: the COM IFileOpenDialog and IFileSaveDialog,
// shown modally over the program's active window. The choice is kept until
// the next os_file_dialog_poll hands it to the callback, as the Linux
// chooser's answer is, so the program sees the same order of calls.
#include "os/os.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <stdlib.h>

namespace {

// The chosen path waiting for the next poll, and its callback.
struct OsChosen {
    OsDialogCallback *callback;
    U8 *path; // malloc'ed UTF-8
    I64 count;
};

OsChosen g_os_chosen;

void os_chosen_clear(void)
{
    free(g_os_chosen.path);
    g_os_chosen = OsChosen{};
}

// Runs `make` with COM set up for the thread (a single-threaded apartment
// without OLE1/DDE) and the dialog it creates; false when COM or the dialog
// cannot be had.
template <typename F>
bool os_with_dialog(REFCLSID clsid, F use)
{
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) {
        return false;
    }
    IFileDialog *dialog = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IFileDialog),
                                  (void **)&dialog);
    if (SUCCEEDED(hr) && dialog) {
        use(dialog);
        dialog->Release();
    }
    CoUninitialize();
    return SUCCEEDED(hr);
}

} // namespace

bool os_open_file_dialog(S8 extension, OsDialogCallback *callback)
{
    return os_with_dialog(CLSID_FileOpenDialog, [&](IFileDialog *dialog) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        if (extension.count > 0) {
            COMDLG_FILTERSPEC filter = {};
            filter.pszName = (LPCWSTR)s16_from_s8(scratch.arena, s8_format(scratch.arena, "%v Files", extension)).ptr;
            filter.pszSpec = (LPCWSTR)s16_from_s8(scratch.arena, s8_format(scratch.arena, "*.%v", extension)).ptr;
            dialog->SetFileTypes(1, &filter);
            dialog->SetDefaultExtension((LPCWSTR)s16_from_s8(scratch.arena, extension).ptr);
        }
        OsFileDialog d = {dialog};
        os_file_dialog_run(&d, callback);
        scratch_end(scratch);
    });
}

bool os_save_file_dialog(S8 file_name, OsDialogCallback *callback)
{
    return os_with_dialog(CLSID_FileSaveDialog, [&](IFileDialog *dialog) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        dialog->SetFileName((LPCWSTR)s16_from_s8(scratch.arena, file_name).ptr);
        // A name typed without an extension gets the proposed name's.
        S8 extension = {};
        for (I64 i = file_name.count - 1; i >= 0; i -= 1) {
            if (file_name.ptr[i] == '.') {
                extension = S8{file_name.ptr + i + 1, file_name.count - i - 1};
                break;
            }
            if (file_name.ptr[i] == '\\' || file_name.ptr[i] == '/') {
                break;
            }
        }
        if (extension.count > 0) {
            dialog->SetDefaultExtension((LPCWSTR)s16_from_s8(scratch.arena, extension).ptr);
        }
        // The dialog asks before it lets the user pick a file that exists.
        FILEOPENDIALOGOPTIONS options = 0;
        if (SUCCEEDED(dialog->GetOptions(&options))) {
            dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM);
        }
        OsFileDialog d = {dialog};
        os_file_dialog_run(&d, callback);
        scratch_end(scratch);
    });
}

void os_file_dialog_run(const OsFileDialog *d, OsDialogCallback *callback)
{
    if (g_os_chosen.callback) {
        return; // a choice is still waiting for its poll
    }
    IFileDialog *dialog = (IFileDialog *)d->dialog;
    // Owned by the program's window, which it keeps disabled while it shows.
    if (FAILED(dialog->Show(GetActiveWindow()))) {
        return; // cancelled, or it could not be shown
    }
    IShellItem *item = nullptr;
    if (FAILED(dialog->GetResult(&item)) || !item) {
        return;
    }
    wchar_t *path = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
        ArenaTemp scratch = scratch_begin(nullptr, 0);
        S8 utf8 = s8_from_s16(scratch.arena, s16_from_wcstr((const U16 *)path, 1 << 20));
        U8 *copy = utf8.count > 0 ? (U8 *)malloc((size_t)utf8.count) : nullptr;
        if (copy) {
            memcpy(copy, utf8.ptr, (size_t)utf8.count);
            g_os_chosen = OsChosen{callback, copy, utf8.count};
        }
        scratch_end(scratch);
        CoTaskMemFree(path);
    }
    item->Release();
}

bool os_file_dialog_poll(void)
{
    if (!g_os_chosen.callback) {
        return false;
    }
    OsChosen chosen = g_os_chosen;
    g_os_chosen = OsChosen{};
    // Taken before the callback, which may open the next dialog.
    chosen.callback(S8{chosen.path, chosen.count});
    free(chosen.path);
    return false;
}

void os_file_dialog_cancel(void)
{
    os_chosen_clear();
}
