// Small fixtures of the Windows tests: a private folder, running a program
// with its standard error in a file, UTF-8/UTF-16 conversions.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/base.h"

// A helper a test program runs instead of its tests when started under the
// file name it knows (the name with extension, any letter case); -1 when the
// name is not a helper's.
int windows_test_helper(const wchar_t *own_name, int argc, wchar_t **argv);

inline std::string win_utf8(const std::wstring &text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr,
                                   nullptr);
    std::string out((size_t)size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), out.data(), size, nullptr, nullptr);
    return out;
}

inline std::wstring win_wide(const std::string &text)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0);
    std::wstring out((size_t)size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), out.data(), size);
    return out;
}

inline S8 win_s8(const std::string &text)
{
    return S8{(const U8 *)text.data(), (I64)text.size()};
}

inline std::string win_string(S8 text)
{
    return std::string((const char *)text.ptr, (size_t)text.count);
}

inline std::wstring win_module_path(void)
{
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), (DWORD)path.size());
    path.resize(length);
    return path;
}

// A new empty folder under the temporary folder, removed with everything in it
// when the fixture ends.
struct WinTempFolder {
    std::wstring path; // without a trailing separator

    WinTempFolder()
    {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        for (int n = 0;; n += 1) {
            path = std::wstring(temp) + L"tnw-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(n);
            if (CreateDirectoryW(path.c_str(), nullptr)) {
                break;
            }
        }
    }
    ~WinTempFolder()
    {
        // The shell's deletion takes paths shorter than MAX_PATH only.
        if (path.size() >= MAX_PATH) {
            return;
        }
        std::wstring from = path + L'\0';
        SHFILEOPSTRUCTW op = {};
        op.wFunc = FO_DELETE;
        op.pFrom = from.c_str();
        op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
        SHFileOperationW(&op);
    }
    std::wstring at(const std::wstring &name) const { return path + L"\\" + name; }
    std::string utf8_at(const std::wstring &name) const { return win_utf8(at(name)); }
};

inline bool win_write(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD wrote = 0;
    bool ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &wrote, nullptr) &&
              wrote == bytes.size();
    return CloseHandle(file) && ok;
}

inline std::string win_read(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                              FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::string();
    }
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    return bytes;
}

inline bool win_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One argument quoted so that the standard splitter gives it back unchanged.
inline std::wstring win_quote(const std::wstring &arg)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes += 1;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

struct WinRun {
    DWORD exit_code = 0xffffffff;
    std::string error_output;
    DWORD pid = 0;
    DWORD start_error = 0; // CreateProcessW's error when the program did not start
};

// Runs `program` with the command line `line` and the given standard error
// file (in `folder`), waits at most `timeout_ms`, and reports the exit code.
inline WinRun win_run(const std::wstring &program, const std::wstring &line,
                      const WinTempFolder &folder, DWORD timeout_ms = 60000,
                      const wchar_t *directory = nullptr, bool no_input = false)
{
    WinRun run;
    static int count;
    std::wstring error_path = folder.at(L"stderr-" + std::to_wstring(count++) + L".txt");
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE error = CreateFileW(error_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = error;
    // Standard input may be missing under a test runner; an inheritable null
    // device stands in.
    HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr);
    startup.hStdInput = no_input ? nullptr : null_input;
    std::wstring writable = line;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       directory, &startup, &info)) {
        run.pid = info.dwProcessId;
        if (WaitForSingleObject(info.hProcess, timeout_ms) == WAIT_OBJECT_0) {
            GetExitCodeProcess(info.hProcess, &run.exit_code);
        } else {
            TerminateProcess(info.hProcess, 1);
        }
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    } else {
        run.start_error = GetLastError();
    }
    CloseHandle(error);
    CloseHandle(null_input);
    run.error_output = win_read(error_path);
    return run;
}
