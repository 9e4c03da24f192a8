/*
 * Looks RtlGetVersion up in ntdll at run time and narrows its three numbers to 16 bits; if the
 * lookup or the call fails, they stay zero.
 */
#include "os/os_version.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

typedef LONG(WINAPI *RtlGetVersionFn)(OSVERSIONINFOW *);

// RtlGetVersion reports the real version whatever the program's manifest says.
OsVersion os_version(void)
{
    OsVersion v = {0, 0, 0, 0};
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    RtlGetVersionFn get = ntdll ? (RtlGetVersionFn)(void *)GetProcAddress(ntdll, "RtlGetVersion")
                                : nullptr;
    OSVERSIONINFOW info = {};
    // The size must be set before the call, which expects it.
    info.dwOSVersionInfoSize = sizeof(info);
    if (get && get(&info) == 0) {
        v.major = (U16)info.dwMajorVersion;
        v.minor = (U16)info.dwMinorVersion;
        v.build = (U16)info.dwBuildNumber;
    }
    return v;
}
