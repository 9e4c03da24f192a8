// What a process used, for its end event: GetProcessTimes and the peak
// working set, through a handle kept from its start.
#include "snoop/snoop_windows.h"

#include <psapi.h>

// pid -> HANDLE of the process started with that id.
static HashMap g_usage_handles;

void trace_usage_begin(void)
{
    hm_init(&g_usage_handles, hm_hash_u32, nullptr, 4, sizeof(HANDLE));
}

// Closes the handles of processes whose end was never taken. Resetting the map to zeros makes a
// second call, or one without a begin, do nothing, since both steps depend on the capacity.
void trace_usage_end(void)
{
    for (U32 slot = 0; slot < g_usage_handles.capacity; slot += 1) {
        if (hm_slot_occupied(&g_usage_handles, slot)) {
            CloseHandle(*(HANDLE *)hm_slot_value(&g_usage_handles, slot));
        }
    }
    if (g_usage_handles.capacity) {
        hm_release(&g_usage_handles);
    }
    g_usage_handles = HashMap{};
}

void trace_usage_watch(U32 pid, I64 start_time)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!process) {
        return;
    }
    U64 creation = trace_process_creation(process);
    // The id may already belong to another process by the time it is opened, so the creation time
    // must match the start event's; a time that can't be read (0) counts as no match.
    if (creation == 0 || !trace_process_is_same(trace_time_from_creation(creation), start_time)) {
        CloseHandle(process);
        return;
    }
    HashMapInsert slot = hm_insert(&g_usage_handles, &pid);
    if (slot.found) {
        // The id's former process ended unseen: its handle goes.
        CloseHandle(*(HANDLE *)slot.value);
    }
    // From here the map owns the handle, until a take, a replacement or the end closes it.
    memcpy(slot.value, &process, sizeof(process));
}

static U64 trace_usage_ns(FILETIME t)
{
    // A FILETIME counts units of 100 ns: 156250 units become 15625000 ns.
    return (((U64)t.dwHighDateTime << 32) | t.dwLowDateTime) * 100;
}

// Works once per watched start: the entry and its handle go even when a query fails, and then
// `exit` stays untouched.
bool trace_usage_take(U32 pid, SnoopEvent *exit)
{
    HANDLE *slot = (HANDLE *)hm_get(&g_usage_handles, &pid);
    if (!slot) {
        return false;
    }
    // Copied out first, as `slot` points into the map and is not to be read after the removal.
    HANDLE process = *slot;
    hm_remove(&g_usage_handles, &pid);
    FILETIME created, ended, kernel, user;
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    bool known = GetProcessTimes(process, &created, &ended, &kernel, &user) &&
                 K32GetProcessMemoryInfo(process, &memory, sizeof(memory));
    CloseHandle(process);
    if (!known) {
        return false;
    }
    exit->exit.cpu_user_ns = trace_usage_ns(user);
    exit->exit.cpu_system_ns = trace_usage_ns(kernel);
    exit->exit.peak_memory = memory.PeakWorkingSetSize;
    exit->exit.has_usage = 1;
    return true;
}

U32 trace_usage_watched(void)
{
    return g_usage_handles.value_count;
}
