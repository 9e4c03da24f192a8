// The compiler wrapper installation on Windows: run folders under
// "%TEMP%tnw" guarded by lock files held with share modes, the start-up
// cleanup, and the build environment with ';', '\' and names of any case.
#include <gtest/gtest.h>

#include "app/wrapper_image.h"
#include "os/os_wrapper.h"
#include "windows/windows_fixture.h"

namespace {

// Exercises the wrapper's run folders on the real file system and its environment builder on
// literal lists. The folder tests first point TMP at a fresh folder, so creation and cleanup work
// in that folder's "tnw" instead of the user's. Creating a run folder leaves its open lock in the
// global g_wrapper_lock, and a second creation is refused until wrapper_dir_remove has cleared it.
// Cleanup decides by file name and by whether the lock can be taken, which the tests set up by
// hand with made-up process ids.
S8 image(void)
{
    return S8{g_wrapper_image, (I64)g_wrapper_image_size};
}

// Points the temporary folder (and so the base folder) into `folder`.
struct TempRedirect {
    // Empty stands for both an unset and an empty TMP; the destructor deletes the variable in
    // either case.
    std::wstring old;
    // Changes the whole process's environment. Declare it after the folder it points into:
    // destructors run in reverse order, so TMP is restored before that folder object goes away.
    explicit TempRedirect(const WinTempFolder &folder)
    {
        wchar_t value[32768];
        DWORD length = GetEnvironmentVariableW(L"TMP", value, 32768);
        old = length > 0 ? std::wstring(value, length) : std::wstring();
        SetEnvironmentVariableW(L"TMP", (folder.path + L"\\").c_str());
    }
    ~TempRedirect() { SetEnvironmentVariableW(L"TMP", old.empty() ? nullptr : old.c_str()); }
};

// Compares names with exact case, so a test can tell "Path" from "PATH". A missing variable gives
// "<missing>", which keeps it distinct from one that is present but empty. A name listed twice
// fails the test, since a build could then see either value.
std::string env_value(EnvList env, const char *name)
{
    std::string found = "<missing>";
    int count = 0;
    for (U32 i = 0; i < env.count; i += 1) {
        if (win_string(env.vars[i].name) == name) {
            found = win_string(env.vars[i].value);
            count += 1;
        }
    }
    EXPECT_LE(count, 1) << name;
    return found;
}

} // namespace

TEST(OsWrapperWin32, RunFolderHoldsBothCopiesAndItsLockUntilRemoved)
{
    WinTempFolder folder;
    TempRedirect redirect(folder);
    Arena arena = {};
    arena_setup(&arena);
    std::string base = folder.utf8_at(L"tnw");
    std::string dir = win_string(wrapper_dir_create(&arena, image()));
    ASSERT_FALSE(dir.empty());
    // rfind from position 0 can only match at the start, so this checks the prefix, such as
    // "...\tnw\1234-" for process 1234, and leaves the part after the dash open.
    EXPECT_EQ(dir.rfind(base + "\\" + std::to_string(GetCurrentProcessId()) + "-", 0), 0u) << dir;
    // The length is passed because the image is binary and may contain zero bytes.
    std::string bytes((const char *)g_wrapper_image, (size_t)g_wrapper_image_size);
    EXPECT_EQ(win_read(win_wide(dir + "\\rustc.exe")), bytes);
    EXPECT_EQ(win_read(win_wide(dir + "\\rustc-wrapper.exe")), bytes);
    ASSERT_TRUE(os_handle_valid(g_wrapper_lock));
    // Nobody else opens the lock while the run holds it, and the run holds one only.
    EXPECT_TRUE(win_exists(win_wide(dir + ".lock")));
    U32 error = OsLockError_None;
    // Share modes apply to each handle, not each process, so this open is refused even though the
    // same process holds the lock.
    EXPECT_FALSE(os_handle_valid(
        os_lock_file_open(win_s8(dir + ".lock"), OsLockDisposition_OpenExisting, &error)));
    EXPECT_EQ(error, OsLockError_Busy);
    EXPECT_TRUE(wrapper_dir_create(&arena, image()).count == 0);

    // The cleanup of another start leaves a held run alone.
    wrapper_dirs_cleanup();
    EXPECT_TRUE(win_exists(win_wide(dir + "\\rustc.exe")));

    wrapper_dir_remove(win_s8(dir));
    EXPECT_FALSE(win_exists(win_wide(dir)));
    EXPECT_FALSE(win_exists(win_wide(dir + ".lock")));
    EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
    arena_release(&arena);
}

TEST(OsWrapperWin32, CleanupRemovesDeadRunsOnly)
{
    WinTempFolder folder;
    TempRedirect redirect(folder);
    std::wstring base = folder.at(L"tnw");
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
    // Process ids no process has.
    std::wstring dead = base + L"\\4000000001-0";
    std::wstring orphan_lock = base + L"\\4000000002-0.lock";
    std::wstring held = base + L"\\4000000003-0";
    std::wstring stranger = base + L"\\notes.lock";
    ASSERT_TRUE(CreateDirectoryW(dead.c_str(), nullptr));
    // A nested folder with a file in it: RemoveDirectoryW fails on a folder that isn't empty, so
    // cleanup has to work through the contents first.
    ASSERT_TRUE(CreateDirectoryW((dead + L"\\pid-7").c_str(), nullptr));
    ASSERT_TRUE(win_write(dead + L"\\pid-7\\x.mm_profdata", "p"));
    ASSERT_TRUE(win_write(dead + L".lock", ""));
    ASSERT_TRUE(win_write(orphan_lock, ""));
    ASSERT_TRUE(CreateDirectoryW(held.c_str(), nullptr));
    ASSERT_TRUE(win_write(stranger, ""));
    // This run's process id is as dead as the others, so only the open lock can save it. The
    // handle therefore stays open until the checks after the cleanup are done.
    OsHandle hold = os_lock_file_open(win_s8(win_utf8(held + L".lock")), OsLockDisposition_CreateNew,
                                      nullptr);
    ASSERT_TRUE(os_handle_valid(hold));

    wrapper_dirs_cleanup();
    EXPECT_FALSE(win_exists(dead));
    EXPECT_FALSE(win_exists(dead + L".lock"));
    EXPECT_FALSE(win_exists(orphan_lock));
    EXPECT_TRUE(win_exists(held));
    EXPECT_TRUE(win_exists(held + L".lock"));
    EXPECT_TRUE(win_exists(stranger)); // not a run's lock
    os_lock_file_close(hold);
}

TEST(OsWrapperWin32, BaseFolderMustBeARealFolder)
{
    WinTempFolder folder;
    TempRedirect redirect(folder);
    Arena arena = {};
    arena_setup(&arena);
    S8 candidates[WRAPPER_BASE_CANDIDATES_MAX];
    ASSERT_EQ(wrapper_base_candidates(&arena, candidates), 1);
    EXPECT_EQ(win_string(candidates[0]), folder.utf8_at(L"tnw"));
    ASSERT_TRUE(win_write(folder.at(L"tnw"), "a file in the way"));
    EXPECT_EQ(win_string(wrapper_base_refusal(&arena, candidates[0], true)), "is not a folder");
    S8List refusals = {};
    EXPECT_EQ(wrapper_dir_create(&arena, image(), &refusals).count, 0);
    // An assertion that stops the test, because the next line reads through this pointer.
    ASSERT_NE(refusals.first, nullptr);
    EXPECT_EQ(win_string(refusals.first->string), folder.utf8_at(L"tnw") + ": is not a folder");
    // The file must go first, or the next call would refuse the path for the same reason as
    // before.
    DeleteFileW(folder.at(L"tnw").c_str());
    EXPECT_EQ(wrapper_base_refusal(&arena, candidates[0], true).count, 0); // made when missing
    EXPECT_EQ(wrapper_path_kind(candidates[0]), WrapperPathKind_Folder);
    arena_release(&arena);
}

TEST(OsWrapperWin32, BuildEnvironmentPutsTheRunFolderFirst)
{
    Arena arena = {};
    arena_setup(&arena);
    // Only text here: the builder is given a path that need not exist.
    S8 dir = s8("C:\\Temp\\tnw\\12-0");
    EnvVar given[] = {
        {s8("Path"), s8("C:\\Windows;C:\\tools")},
        {s8("rustc_wrapper"), s8("sccache.exe")},
        {s8("SystemRoot"), s8("C:\\Windows")},
    };
    EnvList env = wrapper_environment(&arena, EnvList{given, 3}, dir);
    // Three go in and four come out: SystemRoot is kept, "Path" and "rustc_wrapper" give way to
    // their upper-case forms, and TNW_WRAPPER_ORIGINAL_PATH is added.
    EXPECT_EQ(env.count, 4u);
    EXPECT_EQ(env_value(env, "Path"), "<missing>");
    EXPECT_EQ(env_value(env, "rustc_wrapper"), "<missing>");
    EXPECT_EQ(env_value(env, "SystemRoot"), "C:\\Windows");
    EXPECT_EQ(env_value(env, "PATH"), "C:\\Temp\\tnw\\12-0;C:\\Windows;C:\\tools");
    EXPECT_EQ(env_value(env, "TNW_WRAPPER_ORIGINAL_PATH"), "C:\\Windows;C:\\tools");
    EXPECT_EQ(env_value(env, "RUSTC_WRAPPER"), "C:\\Temp\\tnw\\12-0\\rustc-wrapper.exe");

    // Without PATH: the run folder alone, and an empty original.
    env = wrapper_environment(&arena, EnvList{given + 2, 1}, dir);
    EXPECT_EQ(env_value(env, "PATH"), "C:\\Temp\\tnw\\12-0");
    EXPECT_EQ(env_value(env, "TNW_WRAPPER_ORIGINAL_PATH"), "");

    // Inside another recording's build the outer run folder leaves PATH.
    EnvVar nested[] = {
        {s8("PATH"), s8("C:\\Temp\\tnw\\5-0;C:\\Windows")},
        {s8("Tnw_Wrapper_Original_Path"), s8("C:\\Windows")},
        {s8("RUSTC_WRAPPER"), s8("C:\\Temp\\tnw\\5-0\\rustc-wrapper.exe")},
    };
    env = wrapper_environment(&arena, EnvList{nested, 3}, dir);
    EXPECT_EQ(env_value(env, "PATH"), "C:\\Temp\\tnw\\12-0;C:\\Windows");
    // The original stays the outermost PATH, without the outer run's 5-0 folder; otherwise a
    // nested build could find the outer wrapper when looking for the real compiler.
    EXPECT_EQ(env_value(env, "TNW_WRAPPER_ORIGINAL_PATH"), "C:\\Windows");
    EXPECT_EQ(env_value(env, "Tnw_Wrapper_Original_Path"), "<missing>");
    arena_release(&arena);
}
