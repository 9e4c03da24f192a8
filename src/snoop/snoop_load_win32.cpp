// The machine's load on Windows: GetSystemTimes (its kernel time includes
// the idle time) and GlobalMemoryStatusEx.
#include "snoop/snoop_load.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Shifts and ORs the two 32-bit halves together instead of casting the pointer, because a FILETIME
// need not be aligned for a 64-bit read.
static U64 load_u64_from_filetime(FILETIME t)
{
    return ((U64)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

bool load_read(LoadReading *out)
{
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) {
        return false;
    }
    MEMORYSTATUSEX memory = {};
    // The call fails unless the structure's size is filled in beforehand.
    memory.dwLength = sizeof(memory);
    if (!GlobalMemoryStatusEx(&memory)) {
        return false;
    }
    // Kernel time already holds the idle time, so idle is not added again: kernel 900 with 700 of
    // it idle, plus user 100, gives total 1000 and busy 300.
    U64 total = load_u64_from_filetime(kernel) + load_u64_from_filetime(user);
    U64 idle_time = load_u64_from_filetime(idle);
    DWORD cores = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    out->cpu_total = total;
    out->cpu_busy = idle_time < total ? total - idle_time : 0;
    out->cpu_count = cores > 0 ? (U32)cores : 1;
    out->memory_total = memory.ullTotalPhys;
    out->memory_used = memory.ullAvailPhys < memory.ullTotalPhys ? memory.ullTotalPhys - memory.ullAvailPhys : 0;
    return true;
}
