// Decoding the kernel's process and file I/O events into snoop events. Every
// field is read through a bounds check against the payload: a record too
// short for what it claims is logged and becomes a dropped event (process
// starts) or is skipped (file events), never read past its end. Decoded
// events go through the reorder stage, which passes them on in time order.
#include "snoop/snoop_windows.h"

#include <stdlib.h>

typedef LONG(NTAPI *NtQueryInformationProcessFn)(HANDLE, ULONG, void *, ULONG, ULONG *);

const GUID g_trace_process_provider = {
    0x3d6fa8d0, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};
const GUID g_trace_file_io_provider = {
    0x90cbdc39, 0x4a3e, 0x11d1, {0x84, 0xe3, 0x00, 0x00, 0xf8, 0x04, 0x64, 0xe3}};

U64 g_qpc_frequency = 1;
I64 g_qpc_epoch_offset;
HashMap g_pid_start_times;
HashMap g_file_paths;
U64 g_trace_skipped_process_events;

// ---- Time -----------------------------------------------------------------------------------

// 100-nanosecond units between 1601-01-01 and 1970-01-01. Subtracted before
// scaling to nanoseconds: the time since 1601 in nanoseconds does not fit 63
// bits.
#define TRACE_UNITS_1601_TO_1970 116444736000000000ll

static I64 trace_ns_from_counter(U64 counter)
{
    U64 f = g_qpc_frequency;
    return (I64)(counter / f * 1000000000ull + counter % f * 1000000000ull / f);
}

void trace_time_base_init(void)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_qpc_frequency = frequency.QuadPart > 0 ? (U64)frequency.QuadPart : 1;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    I64 t = (I64)(((U64)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    g_qpc_epoch_offset = (t - TRACE_UNITS_1601_TO_1970) * 100 -
                         trace_ns_from_counter((U64)counter.QuadPart);
}

I64 trace_time_from_raw(I64 counter)
{
    return g_qpc_epoch_offset + trace_ns_from_counter((U64)counter);
}

// ---- Tables ---------------------------------------------------------------------------------

static U64 trace_hash_file_object(const void *key)
{
    // The two halves of the pointer, so objects that differ only above bit
    // 32 still spread.
    U64 value;
    memcpy(&value, key, 8);
    return (value & 0xffffffffull) ^ (value >> 32) * 0x9e3779b97f4a7c15ull;
}

void trace_tables_create(void)
{
    hm_init(&g_pid_start_times, hm_hash_u32, nullptr, 4, 8);
    hm_init(&g_file_paths, trace_hash_file_object, nullptr, 8, sizeof(S8));
    trace_usage_begin();
    g_trace_skipped_process_events = 0;
    trace_reorder_begin();
}

void trace_tables_free(void)
{
    trace_reorder_end();
    if (g_trace_skipped_process_events > 0) {
        log_print("snoop: %llu process events of a layout not decoded were dropped\n",
                  (unsigned long long)g_trace_skipped_process_events);
    }
    for (U32 slot = 0; slot < g_file_paths.capacity; slot += 1) {
        if (hm_slot_occupied(&g_file_paths, slot)) {
            free((void *)((S8 *)hm_slot_value(&g_file_paths, slot))->ptr);
        }
    }
    hm_release(&g_file_paths);
    hm_release(&g_pid_start_times);
    trace_usage_end();
}

// ---- Payload reading ------------------------------------------------------------------------

struct TracePayload {
    const U8 *bytes;
    I64 count;
    I64 pointer_size; // 4 or 8
};

static bool trace_read_u32(TracePayload p, I64 at, U32 *out)
{
    if (at < 0 || at + 4 > p.count) {
        return false;
    }
    memcpy(out, p.bytes + at, 4);
    return true;
}

static bool trace_read_pointer(TracePayload p, I64 at, U64 *out)
{
    if (at < 0 || at + p.pointer_size > p.count) {
        return false;
    }
    U64 value = 0;
    memcpy(&value, p.bytes + at, (size_t)p.pointer_size); // zero-extended, little-endian
    *out = value;
    return true;
}

// The UTF-16 text at `at` when it ends with a zero unit inside the payload;
// false otherwise. An empty text (a zero unit right there) is true.
static bool trace_read_wide(Arena *arena, TracePayload p, I64 at, S8 *out)
{
    *out = S8{};
    if (at < 0 || at >= p.count) {
        return false;
    }
    I64 units = (p.count - at) / 2;
    for (I64 i = 0; i < units; i += 1) {
        U16 unit;
        memcpy(&unit, p.bytes + at + 2 * i, 2);
        if (unit == 0) {
            // Copied first: the payload need not be 2-byte aligned.
            U16 *copy = arena_push_array<U16>(arena, i + 1);
            memcpy(copy, p.bytes + at, (size_t)i * 2);
            copy[i] = 0;
            *out = s8_from_s16(arena, S16{copy, i});
            return true;
        }
    }
    return false;
}

static bool trace_guid_equal(const GUID &a, const GUID &b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

static void trace_push_dropped(void)
{
    SnoopEvent event = {};
    event.kind = SnoopEventKind_Dropped;
    snoop_push(&event);
}

// ---- What a started process tells about itself -------------------------------------------

// Longest folder read: 260 UTF-16 units (the 521 bytes rounded down to even).
#define TRACE_DIRECTORY_MAX_BYTES 521
// Longest image path the system gives (in UTF-16 units, with its zero).
#define TRACE_IMAGE_PATH_MAX 32768

bool trace_process_is_same(I64 creation, I64 event_time)
{
    // The creation time is the kernel's coarse clock, at or a little before
    // the start event; a later one is another process that got the id since.
    return creation <= event_time + TRACE_PROCESS_TIME_TOLERANCE_NS;
}

// A process creation time (FILETIME count) on the events' clock. Measured
// against the present rather than the session's start, so the system clock's
// adjustments during a long recording do not shift it.
I64 trace_time_from_creation(U64 creation)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    I64 now_units = (I64)(((U64)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    I64 now_system = (now_units - TRACE_UNITS_1601_TO_1970) * 100;
    I64 now_events = trace_time_from_raw(counter.QuadPart);
    I64 created_system = ((I64)creation - TRACE_UNITS_1601_TO_1970) * 100;
    return created_system - (now_system - now_events);
}

// The current folder, read from the process's parameters in its memory.
static S8 trace_working_directory(Arena *arena, HANDLE process)
{
    static NtQueryInformationProcessFn query;
    if (!query) {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        query = ntdll ? (NtQueryInformationProcessFn)(void *)GetProcAddress(
                            ntdll, "NtQueryInformationProcess")
                      : nullptr;
    }
    S8 result = {};
    BOOL wow64 = FALSE;
    U8 basic[48] = {};
    U8 peb[40] = {};
    U8 parameters[72] = {};
    U64 peb_address = 0;
    U64 parameters_address = 0;
    U16 length = 0;
    U64 buffer_address = 0;
    SIZE_T got = 0;
    if (query && IsWow64Process(process, &wow64) && !wow64 &&
        query(process, 0, basic, sizeof(basic), nullptr) >= 0) {
        memcpy(&peb_address, basic + 8, 8);
        if (ReadProcessMemory(process, (void *)(uintptr_t)peb_address, peb, sizeof(peb), &got) &&
            got == sizeof(peb)) {
            memcpy(&parameters_address, peb + 32, 8);
            if (ReadProcessMemory(process, (void *)(uintptr_t)parameters_address, parameters,
                                  sizeof(parameters), &got) &&
                got == sizeof(parameters)) {
                memcpy(&length, parameters + 56, 2);
                memcpy(&buffer_address, parameters + 64, 8);
                SIZE_T bytes = length < TRACE_DIRECTORY_MAX_BYTES ? length : TRACE_DIRECTORY_MAX_BYTES;
                bytes &= ~(SIZE_T)1;
                U16 units[TRACE_DIRECTORY_MAX_BYTES / 2];
                if (bytes > 0 && ReadProcessMemory(process, (void *)(uintptr_t)buffer_address,
                                                   units, bytes, &got) &&
                    got == bytes) {
                    result = s8_from_s16(arena, S16{units, (I64)(bytes / 2)});
                }
            }
        }
    }
    return result;
}

static S8 trace_image_path(Arena *arena, HANDLE process)
{
    U16 *path = arena_push_array<U16>(arena, TRACE_IMAGE_PATH_MAX);
    DWORD size = TRACE_IMAGE_PATH_MAX;
    if (!QueryFullProcessImageNameW(process, 0, (wchar_t *)path, &size) || size == 0) {
        return S8{};
    }
    return s8_from_s16(arena, S16{path, (I64)size});
}

TraceProcessFacts trace_process_facts(Arena *arena, U32 pid, I64 event_time)
{
    TraceProcessFacts facts = {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    bool memory = process != nullptr;
    if (!process) {
        // A protected process refuses reading its memory, not its name.
        process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    }
    if (!process) {
        return facts;
    }
    U64 creation = trace_process_creation(process);
    if (creation != 0 && trace_process_is_same(trace_time_from_creation(creation), event_time)) {
        facts.image_path = trace_image_path(arena, process);
        if (memory) {
            facts.working_directory = trace_working_directory(arena, process);
        }
    }
    CloseHandle(process);
    return facts;
}

// ---- Process events -------------------------------------------------------------------------

static void trace_process_end(TracePayload p, I64 t)
{
    U32 pid = 0;
    U32 ppid = 0;
    U32 status = 0;
    if (!trace_read_u32(p, 8, &pid) || !trace_read_u32(p, 12, &ppid) ||
        !trace_read_u32(p, 20, &status)) {
        return;
    }
    SnoopEvent event = snoop_exit_event(t, pid, ppid, (I64)(I32)status);
    trace_usage_take(pid, &event);
    // Without its start the end waits in the stage: the start may still come
    // from another processor's buffer, or the process started before the
    // recording and its end is discarded there.
    bool started = hm_remove(&g_pid_start_times, &pid) != nullptr;
    trace_reorder_hold(&event, !started);
}

// The user field of the process event: a TOKEN_USER (the identifier's
// pointer and attributes, two pointers wide) followed by the identifier, or
// only a zero pointer when the process has no user.
#define TRACE_PROCESS_USER_AT 36
#define TRACE_PROCESS_SID_AT 52
#define TRACE_SID_HEADER_BYTES 8

static void trace_process_start(Arena *arena, TracePayload p, I64 t)
{
    U64 token_user = 0;
    if (!trace_read_pointer(p, TRACE_PROCESS_USER_AT, &token_user) ||
        (token_user != 0 && p.count < TRACE_PROCESS_SID_AT + TRACE_SID_HEADER_BYTES)) {
        log_print("Process Start event UserData too small for SID header\n");
        trace_push_dropped();
        return;
    }
    U32 pid = 0;
    U32 ppid = 0;
    trace_read_u32(p, 8, &pid);
    trace_read_u32(p, 12, &ppid);
    I64 image_at = TRACE_PROCESS_USER_AT + p.pointer_size;
    if (token_user != 0) {
        // Checked by hand rather than with the system's SID functions, which
        // trust the bytes: revision 1 and at most 15 sub-authorities.
        U8 revision = p.bytes[TRACE_PROCESS_SID_AT];
        U8 sub_authorities = p.bytes[TRACE_PROCESS_SID_AT + 1];
        if (revision != SID_REVISION || sub_authorities > SID_MAX_SUB_AUTHORITIES) {
            log_print("Process Start event UserData holds no valid SID\n");
            trace_push_dropped();
            return;
        }
        image_at = TRACE_PROCESS_SID_AT + TRACE_SID_HEADER_BYTES + 4 * (I64)sub_authorities;
    }
    if (image_at >= p.count) {
        log_print("Process Start event UserData too small for SID\n");
        trace_push_dropped();
        return;
    }
    const U8 *image_zero = (const U8 *)memchr(p.bytes + image_at, 0, (size_t)(p.count - image_at));
    if (!image_zero) {
        log_print("Process Start event ImageFileName isn't NUL-terminated in UserData\n");
        trace_push_dropped();
        return;
    }
    S8 image = s8_format(arena, "%.*s", (int)(image_zero - (p.bytes + image_at)), p.bytes + image_at);
    I64 command_at = image_zero - p.bytes + 1;
    S8 command_line = {};
    if (!trace_read_wide(arena, p, command_at, &command_line)) {
        log_print("Process Start event CommandLine isn't NUL-terminated in UserData\n");
        trace_push_dropped();
        return;
    }
    // Asked now, not when the stage releases the start: a short-lived process
    // is soon gone.
    TraceProcessFacts facts = trace_process_facts(arena, pid, t);
    trace_usage_watch(pid, t);
    // An end that arrived first means the process has already ended.
    if (!trace_reorder_claim_end(pid, t)) {
        HashMapInsert slot = hm_insert(&g_pid_start_times, &pid);
        memcpy(slot.value, &t, 8);
    }
    SnoopEvent event = {};
    event.kind = SnoopEventKind_Event;
    event.type = SnoopEventType_Spawn;
    event.time = t;
    event.pid = pid;
    event.ppid = ppid;
    event.spawn.command_line = command_line;
    // The event's own name is the kernel's short one, cut off when long.
    event.spawn.executable = facts.image_path.count > 0 ? facts.image_path : image;
    event.spawn.working_directory = facts.working_directory;
    trace_reorder_hold(&event, false);
}

// The layout coded above is that of version 4 with 8-byte pointers; other
// versions place the fields elsewhere and are not guessed at.
static bool trace_process_layout_known(U8 version, I64 pointer_size)
{
    return version == 4 && pointer_size == 8;
}

static void trace_process_skip(U8 version, I64 pointer_size)
{
    if (g_trace_skipped_process_events == 0) {
        log_print("Process event version %u with %i-byte pointers is not decoded\n", (unsigned)version,
                  (int)pointer_size);
    }
    g_trace_skipped_process_events += 1;
    trace_push_dropped();
}

// ---- File I/O events ------------------------------------------------------------------------

static void trace_hold_file(I64 time, U32 pid, S8 path, bool read, bool write)
{
    SnoopEvent e = snoop_file_event(time, pid, path, read, write);
    trace_reorder_hold(&e, false);
}

// Stores a heap copy of `path` for the file object, freeing the copy before.
static void trace_file_path_store(U64 file_object, S8 path)
{
    if (file_object == 0 || path.count == 0) {
        return;
    }
    U8 *copy = (U8 *)malloc((size_t)path.count);
    if (!copy) {
        trace_push_dropped();
        return;
    }
    memcpy(copy, path.ptr, (size_t)path.count);
    HashMapInsert slot = hm_insert(&g_file_paths, &file_object);
    if (slot.found) {
        free((void *)((S8 *)slot.value)->ptr);
    }
    S8 stored = {copy, path.count};
    memcpy(slot.value, &stored, sizeof(S8));
}

static void trace_file_path_forget(U64 file_object)
{
    S8 *stored = (S8 *)hm_remove(&g_file_paths, &file_object);
    if (stored) {
        free((void *)stored->ptr);
    }
}

static void file_event_handler(Arena *arena, const EVENT_RECORD *record, TracePayload p, I64 t)
{
    U8 version = record->EventHeader.EventDescriptor.Version;
    if (version != 2 && version != 3) {
        log_print("file_event_handler: wrong version\n");
        return;
    }
    I64 ps = p.pointer_size;
    // Version 2 has a thread field before the file object.
    I64 shift = version == 2 ? ps : 0;
    U32 pid = record->EventHeader.ProcessId == 0xFFFFFFFFu ? 0 : record->EventHeader.ProcessId;
    bool known = hm_get(&g_pid_start_times, &pid) != nullptr;
    U64 file_object = 0;
    switch (record->EventHeader.EventDescriptor.Opcode) {
    case 0:
    case 32:
    case 36: {
        S8 name = {};
        if (trace_read_pointer(p, 0, &file_object) && trace_read_wide(arena, p, ps, &name)) {
            trace_file_path_store(file_object, name);
        }
    } break;
    case 64: {
        if (!trace_read_pointer(p, ps + shift, &file_object)) {
            log_print("file create: couldn't read file_object\n");
            break;
        }
        S8 path = {};
        I64 path_at = version == 3 ? 2 * ps + 16 : 3 * ps + 12;
        trace_read_wide(arena, p, path_at, &path);
        trace_file_path_store(file_object, path);
        if (!known) {
            break;
        }
        if (pid == 0 || path.count == 0) {
            log_print("file create: missing pid %i or path %i\n", (int)pid, (int)path.count);
            break;
        }
        U32 options = 0;
        I64 options_at = version == 3 ? 2 * ps + 4 : 3 * ps;
        if (trace_read_u32(p, options_at, &options)) {
            U32 disposition = options >> 24;
            // Supersede, create, overwrite and overwrite-if write the file;
            // opening one that exists does not.
            if (disposition == 0 || disposition == 2 || disposition == 4 || disposition == 5) {
                log_print("file create %i: %v\n", (int)pid, path);
                trace_hold_file(t, pid, path, false, true);
            }
        }
    } break;
    case 67:
    case 68: {
        if (!known) {
            break;
        }
        if (!trace_read_pointer(p, ps + 8 + shift, &file_object)) {
            log_print("file read/write: couldn't read file_object 2\n");
            break;
        }
        S8 path = {};
        I64 path_count = -1;
        S8 *stored = (S8 *)hm_get(&g_file_paths, &file_object);
        if (!stored) {
            U64 file_key = 0;
            bool found = trace_read_pointer(p, 2 * ps + 8 + shift, &file_key) &&
                         (stored = (S8 *)hm_get(&g_file_paths, &file_key)) != nullptr;
            log_print("path not in map, %s file_key\n", found ? "found in" : "not found in");
        }
        if (stored) {
            path = *stored;
            path_count = path.count;
        }
        bool read = record->EventHeader.EventDescriptor.Opcode == 67;
        if (path.count > 0 && pid != 0) {
            log_print("file %s %i: %v\n", read ? "read" : "write", (int)pid, path);
            trace_hold_file(t, pid, path, read, !read);
        } else {
            log_print("file create: missing pid %i or path %i\n", (int)pid, (int)path_count);
        }
    } break;
    case 35:
    case 66:
        if (trace_read_pointer(p, ps + shift, &file_object)) {
            trace_file_path_forget(file_object);
        }
        break;
    default:
        break;
    }
}

// ---- Callback -------------------------------------------------------------------------------

void WINAPI trace_event_callback(EVENT_RECORD *record)
{
    const GUID &provider = record->EventHeader.ProviderId;
    bool process = trace_guid_equal(provider, g_trace_process_provider);
    bool file = trace_guid_equal(provider, g_trace_file_io_provider);
    if (!process && !file) {
        return;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    TracePayload p = {};
    p.bytes = (const U8 *)record->UserData;
    p.count = record->UserData ? record->UserDataLength : 0;
    p.pointer_size = (record->EventHeader.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER) ? 4 : 8;
    I64 t = trace_time_from_raw(record->EventHeader.TimeStamp.QuadPart);
    U8 opcode = record->EventHeader.EventDescriptor.Opcode;
    U8 version = record->EventHeader.EventDescriptor.Version;
    if (file) {
        file_event_handler(scratch.arena, record, p, t);
    } else if (opcode == TRACE_OPCODE_PROCESS_START || opcode == TRACE_OPCODE_PROCESS_END) {
        if (!trace_process_layout_known(version, p.pointer_size)) {
            trace_process_skip(version, p.pointer_size);
        } else if (opcode == TRACE_OPCODE_PROCESS_START) {
            trace_process_start(scratch.arena, p, t);
        } else {
            trace_process_end(p, t);
        }
    }
    scratch_end(scratch);
}
