// The Windows backend of the os layer, on the real file system and clipboard.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

#include "os/os.h"
#include "windows/windows_fixture.h"

namespace {

std::vector<std::string> list_names(const std::string &folder)
{
    Arena arena = {};
    arena_setup(&arena);
    std::vector<std::string> names;
    DirIter it = {};
    DirEntry entry = {};
    os_dir_iter_begin(&it, &arena, win_s8(folder));
    while (os_dir_iter_next(&arena, &it, &entry)) {
        names.push_back(win_string(entry.path) + (entry.is_directory ? " [dir]" : ""));
    }
    os_dir_iter_end(&it);
    arena_release(&arena);
    std::sort(names.begin(), names.end());
    return names;
}

// Writes `bytes` through a new temporary file in `folder`; returns its path.
std::string temp_file_with(Arena *arena, const std::string &folder, const std::string &bytes)
{
    TempFile temp = os_temp_file_create(arena, win_s8(folder));
    EXPECT_NE(temp.file, nullptr);
    if (!temp.file) {
        return std::string();
    }
    fwrite(bytes.data(), 1, bytes.size(), temp.file);
    fclose(temp.file);
    return win_string(temp.path);
}

} // namespace

TEST(OsWin32, TempFileReplacesOrMovesIntoPlaceAndLeavesNothingElse)
{
    WinTempFolder folder;
    Arena arena = {};
    arena_setup(&arena);
    std::string base = win_utf8(folder.path);
    std::string target = folder.utf8_at(L"rec.tnw");

    std::string first = temp_file_with(&arena, base, "first");
    EXPECT_EQ(first.rfind(base + "\\TNW", 0), 0u) << first;
    ASSERT_TRUE(os_file_replace(win_s8(first), win_s8(target))); // target missing: moved
    EXPECT_EQ(win_read(win_wide(target)), "first");

    std::string second = temp_file_with(&arena, base, "second");
    ASSERT_TRUE(os_file_replace(win_s8(second), win_s8(target)));
    EXPECT_EQ(win_read(win_wide(target)), "second");
    // No backup and no temporary file stays behind.
    EXPECT_EQ(list_names(base), std::vector<std::string>{target});
    arena_release(&arena);
}

TEST(OsWin32, ReplacingAnOpenTargetFailsKeepsItAndLeavesNoStrayFile)
{
    WinTempFolder folder;
    Arena arena = {};
    arena_setup(&arena);
    std::string base = win_utf8(folder.path);
    std::string target = folder.utf8_at(L"rec.tnw");
    ASSERT_TRUE(win_write(win_wide(target), "kept"));
    HANDLE held = CreateFileW(win_wide(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string temp = temp_file_with(&arena, base, "new");
    EXPECT_FALSE(os_file_replace(win_s8(temp), win_s8(target)));
    CloseHandle(held);
    EXPECT_EQ(win_read(win_wide(target)), "kept");
    // The temporary file is the caller's to delete; nothing else was added.
    std::vector<std::string> expected = {temp, target};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_names(base), expected);
    arena_release(&arena);
}

TEST(OsWin32, WholeFilesAndNewFiles)
{
    WinTempFolder folder;
    Arena arena = {};
    arena_setup(&arena);
    std::string file = folder.utf8_at(L"data.bin");
    std::string empty = folder.utf8_at(L"empty.bin");
    std::string bytes("a\0b\r\nc", 6);
    ASSERT_TRUE(os_write_file(win_s8(file), win_s8(bytes)));
    ASSERT_TRUE(os_write_file(win_s8(empty), S8{}));
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {file, bytes},                           // binary, no line-ending translation
        {empty, ""},                             // empty file
        {folder.utf8_at(L"missing.bin"), ""},    // missing
        {win_utf8(folder.path), ""},             // a folder
        {"", ""},                                // no path
    };
    for (const Case &c : cases) {
        EXPECT_EQ(win_string(os_read_file(&arena, win_s8(c.path))), c.expected) << c.path;
        // Mapped, the same bytes; only a file (empty or not) maps.
        OsMappedFile mapped = {};
        bool is_file = c.path == file || c.path == empty;
        EXPECT_EQ(os_map_file(win_s8(c.path), &mapped), is_file) << c.path;
        EXPECT_EQ(win_string(mapped.bytes), c.expected) << c.path;
        os_unmap_file(&mapped);
    }
    // A file being written in place, as a recording grows: others may read
    // it meanwhile, and a save may replace it.
    std::string grown = folder.utf8_at(L"grown.bin");
    ASSERT_TRUE(os_write_file(win_s8(grown), win_s8(bytes)));
    FILE *growing = os_file_open_update(win_s8(grown));
    ASSERT_NE(growing, nullptr);
    ASSERT_EQ(fseek(growing, 0, SEEK_END), 0);
    ASSERT_EQ(fwrite("de", 1, 2, growing), 2u);
    EXPECT_TRUE(os_file_sync(growing));
    EXPECT_EQ(win_string(os_read_file(&arena, win_s8(grown))), bytes + "de");
    fclose(growing);
    EXPECT_EQ(os_file_open_update(win_s8(folder.utf8_at(L"missing.bin"))), nullptr);
    EXPECT_TRUE(os_is_regular_file(win_s8(file)));
    EXPECT_FALSE(os_is_regular_file(win_s8(win_utf8(folder.path))));
    // Only the first bytes are compared, of a file that has them.
    EXPECT_TRUE(os_file_starts_with(win_s8(file), win_s8(std::string("a\0b", 3))));
    EXPECT_FALSE(os_file_starts_with(win_s8(file), s8("ab")));
    EXPECT_FALSE(os_file_starts_with(win_s8(empty), s8("a")));
    EXPECT_FALSE(os_file_starts_with(win_s8(win_utf8(folder.path)), s8("a")));
    EXPECT_FALSE(os_file_starts_with(win_s8(folder.utf8_at(L"missing.bin")), s8("a")));

    std::string claimed = folder.utf8_at(L"claimed.tnw");
    EXPECT_EQ(os_file_create_new(win_s8(claimed)), OsCreateResult_Made);
    EXPECT_EQ(os_file_create_new(win_s8(claimed)), OsCreateResult_Exists);
    EXPECT_TRUE(os_delete_file(win_s8(claimed)));
    EXPECT_FALSE(os_delete_file(win_s8(claimed)));
    EXPECT_FALSE(os_delete_file(S8{}));
    // A name with a zero byte inside is refused rather than cut short.
    EXPECT_FALSE(os_write_file(win_s8(file + std::string("\0x", 2)), s8("x")));
    EXPECT_EQ(win_read(win_wide(file)), bytes);
    arena_release(&arena);
}

TEST(OsWin32, FoldersAreMadeListedAndDeletedWithEverythingInThem)
{
    WinTempFolder folder;
    std::string tree = folder.utf8_at(L"tree");
    std::string file = folder.utf8_at(L"plain.txt");
    ASSERT_TRUE(win_write(win_wide(file), "x"));
    EXPECT_TRUE(os_create_directory(win_s8(tree)));
    EXPECT_TRUE(os_create_directory(win_s8(tree))); // exists as a folder
    EXPECT_FALSE(os_create_directory(win_s8(file)));
    EXPECT_FALSE(os_create_directory(S8{}));

    EXPECT_EQ(list_names(tree), std::vector<std::string>{}); // only "." and ".."
    EXPECT_EQ(list_names(tree + "\\missing"), std::vector<std::string>{});
    ASSERT_TRUE(os_create_directory(win_s8(tree + "\\sub")));
    ASSERT_TRUE(win_write(win_wide(tree + "\\sub\\deep.txt"), "d"));
    ASSERT_TRUE(win_write(win_wide(tree + "\\f.txt"), "f"));
    EXPECT_EQ(list_names(tree),
              (std::vector<std::string>{tree + "\\f.txt", tree + "\\sub [dir]"}));
    // A folder given with its separator keeps it as the prefix.
    EXPECT_EQ(list_names(tree + "/"), (std::vector<std::string>{tree + "/f.txt", tree + "/sub [dir]"}));

    EXPECT_TRUE(os_delete_tree(win_s8(tree)));
    EXPECT_FALSE(win_exists(win_wide(tree)));
    EXPECT_TRUE(os_delete_tree(win_s8(file))); // a file alone
    EXPECT_FALSE(win_exists(win_wide(file)));
    EXPECT_FALSE(os_delete_tree(S8{}));
}

TEST(OsWin32, LockFilesShutOutOthersButCanBeDeleted)
{
    WinTempFolder folder;
    S8 path = win_s8(folder.utf8_at(L"run.lock"));
    std::string path_text = folder.utf8_at(L"run.lock");
    path = win_s8(path_text);
    U32 error = 99;
    EXPECT_FALSE(os_handle_valid(os_lock_file_open(path, OsLockDisposition_OpenExisting, &error)));
    EXPECT_EQ(error, OsLockError_Other); // missing

    OsHandle held = os_lock_file_open(path, OsLockDisposition_CreateNew, &error);
    ASSERT_TRUE(os_handle_valid(held));
    EXPECT_EQ(error, OsLockError_None);
    EXPECT_FALSE(os_handle_valid(os_lock_file_open(path, OsLockDisposition_OpenExisting, &error)));
    EXPECT_EQ(error, OsLockError_Busy);
    EXPECT_FALSE(os_handle_valid(os_lock_file_open(path, OsLockDisposition_CreateNew, &error)));
    EXPECT_TRUE(error == OsLockError_Exists || error == OsLockError_Busy) << error;
    // Nobody else may even read it.
    HANDLE reader = CreateFileW(win_wide(path_text).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
    }
    os_lock_file_close(held);

    OsHandle again = os_lock_file_open(path, OsLockDisposition_OpenExisting, &error);
    ASSERT_TRUE(os_handle_valid(again));
    EXPECT_TRUE(os_delete_file(path)); // while held
    os_lock_file_close(again);
    EXPECT_FALSE(win_exists(win_wide(path_text)));
}

TEST(OsWin32, PathsClockAndErrors)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 temp = os_temp_path();
    ASSERT_GT(temp.count, 0);
    EXPECT_EQ(temp.ptr[temp.count - 1], '\\');
    EXPECT_EQ(win_string(os_executable_path(&arena)), win_utf8(win_module_path()));
    wchar_t cwd[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, cwd);
    EXPECT_EQ(win_string(os_current_directory(&arena)), win_utf8(cwd));

    I64 now = os_now_unix_ns();
    I64 seconds = (I64)time(nullptr);
    EXPECT_LT(std::abs(now / 1000000000 - seconds), 2) << now;

    EXPECT_FALSE(os_delete_file(s8("C:\\no such folder\\x")));
    EXPECT_GT(os_last_error_text(&arena).count, 0);
    arena_release(&arena);
}

// Run under a long path, the program writes what os_executable_path says.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv)
{
    if (_wcsicmp(own_name, L"exe-path.exe") != 0 || argc < 2) {
        return -1;
    }
    Arena arena = {};
    arena_setup(&arena);
    S8 path = os_executable_path(&arena);
    return win_write(argv[1], win_string(path)) ? 0 : 1;
}

// Makes folders of 40 letters below `root` until the path is longer than
// `length` units; returns the deepest one.
std::wstring make_deep_folder(const std::wstring &root, size_t length)
{
    std::wstring deep = root;
    while (deep.size() <= length) {
        deep += L"\\" + std::wstring(40, L'd');
        EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
    }
    return deep;
}

// Removes what make_deep_folder made (and files in the deepest folder).
void remove_deep_folder(const std::wstring &root, std::wstring deep)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((L"\\\\?\\" + deep + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFileW((L"\\\\?\\" + deep + L"\\" + data.cFileName).c_str());
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    while (deep.size() > root.size()) {
        RemoveDirectoryW((L"\\\\?\\" + deep).c_str());
        deep.resize(deep.find_last_of(L'\\'));
    }
}

TEST(OsWin32, ExecutablePathLongerThan260Units)
{
    WinTempFolder folder;
    std::wstring deep = make_deep_folder(folder.path, 300);
    std::wstring copy = deep + L"\\exe-path.exe";
    ASSERT_TRUE(CopyFileW(win_module_path().c_str(), (L"\\\\?\\" + copy).c_str(), FALSE));
    std::wstring out = folder.at(L"exe-path.txt");
    WinRun run = win_run(copy, L"exe-path.exe " + win_quote(out), folder);
    remove_deep_folder(folder.path, deep);
    if (run.start_error == ERROR_FILE_NOT_FOUND || run.start_error == ERROR_PATH_NOT_FOUND) {
        // wine 8 starts no program from a path this long.
        GTEST_SKIP() << "the system cannot start a program from a path of " << copy.size()
                     << " units (error " << run.start_error << ")";
    }
    ASSERT_EQ(run.exit_code, 0u) << run.error_output << " start error " << run.start_error;
    std::string reported = win_read(out);
    EXPECT_GT(reported.size(), 260u);
    EXPECT_NE(reported.find("exe-path.exe"), std::string::npos) << reported;
}

// A recording saved into a folder whose path is longer than the system's
// temporary-name function takes (MAX_PATH - 14 units) and than MAX_PATH.
TEST(OsWin32, SavingWorksInFoldersOfLongPaths)
{
    WinTempFolder folder;
    for (size_t length : {size_t(250), size_t(300)}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(CreateDirectoryW(folder.at(L"long").c_str(), nullptr));
        std::wstring deep = make_deep_folder(folder.at(L"long"), length);
        Arena arena = {};
        arena_setup(&arena);
        std::string temp = temp_file_with(&arena, win_utf8(deep), "saved");
        std::string target = win_utf8(deep) + "\\rec.tnw";
        EXPECT_TRUE(!temp.empty() && os_file_replace(win_s8(temp), win_s8(target)));
        EXPECT_EQ(win_read(L"\\\\?\\" + win_wide(target)), "saved");
        arena_release(&arena);
        remove_deep_folder(folder.at(L"long"), deep);
        RemoveDirectoryW(folder.at(L"long").c_str());
    }
}

TEST(OsWin32, DeletingATreeNeverReachesBeyondIt)
{
    // A file beside the working folder's other contents, which a deletion
    // that lost its path would take with it.
    WinTempFolder folder;
    std::wstring canary = L"canary-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(win_write(canary, "alive"));
    ASSERT_TRUE(CreateDirectoryW(folder.at(L"deep").c_str(), nullptr));
    std::wstring deep = make_deep_folder(folder.at(L"deep"), 300);
    EXPECT_FALSE(os_delete_tree(win_s8(win_utf8(deep)))); // longer than the shell takes
    EXPECT_TRUE(win_exists(canary));
    // A short path whose tree holds longer ones: the shell's deletion would
    // lose its way inside.
    EXPECT_FALSE(os_delete_tree(win_s8(folder.utf8_at(L"deep"))));
    EXPECT_TRUE(win_exists(canary));
    EXPECT_FALSE(os_delete_tree(s8("C:\\")));
    EXPECT_FALSE(os_delete_tree(s8("C:")));
    remove_deep_folder(folder.at(L"deep"), deep);
    DeleteFileW(canary.c_str());
}

TEST(OsWin32, ClipboardTakesUnicodeTextAndIgnoresEmptyText)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 text = s8("C:\\Program Files\\Tarnwick\\tarnwick.exe \xe2\x9c\x93 \xc3\xa9");
    os_clipboard_set_text(text);
    EXPECT_EQ(win_string(os_clipboard_text(&arena)), win_string(text));
    // Emptied by a window of this program: without an owner the system
    // refuses the text.
    DWORD owner_process = 0;
    GetWindowThreadProcessId(GetClipboardOwner(), &owner_process);
    EXPECT_EQ(owner_process, GetCurrentProcessId());
    os_clipboard_set_text(S8{});
    EXPECT_EQ(win_string(os_clipboard_text(&arena)), win_string(text));
    arena_release(&arena);
}
