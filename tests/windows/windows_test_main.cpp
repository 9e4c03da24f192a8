// The Windows test programs' entry: GoogleTest with the arguments in UTF-8.
// A test program copied under another name (a fake compiler or shell) runs
// that program's helper instead, when the test file defines one.
#include <gtest/gtest.h>

#include "windows/windows_fixture.h"

__attribute__((weak)) int windows_test_helper(const wchar_t *, int, wchar_t **)
{
    return -1;
}

int wmain(int argc, wchar_t **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::wstring self = win_module_path();
    int helped = windows_test_helper(self.c_str() + self.find_last_of(L"\\/") + 1, argc, argv);
    if (helped >= 0) {
        return helped;
    }
    std::vector<std::string> storage;
    for (int i = 0; i < argc; i += 1) {
        storage.push_back(win_utf8(argv[i]));
    }
    std::vector<char *> args;
    for (std::string &arg : storage) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    testing::InitGoogleTest(&argc, args.data());
    return RUN_ALL_TESTS();
}
