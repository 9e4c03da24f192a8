// The kernel trace session: a real-time system-logger session named
// "Tarnwick <pid> <creation time>" with process events, a processing thread
// that runs the consumer loop (each event goes to trace_event_callback) and a
// flush thread that asks for buffered events every 50 milliseconds, passes on
// the reordered events whose window has passed, and reports lost events.
#include "snoop/snoop_windows.h"
#include "snoop/snoop_load.h"

#include <stdio.h>
#include <stdlib.h>

Thread gTraceThread;
TRACEHANDLE g_trace_session;
TRACEHANDLE g_trace_handle;
volatile LONG64 g_trace_state;
static HANDLE g_flush_thread;
static HANDLE g_flush_stop;
// This instance's session name; the consumer description points at it.
static wchar_t g_trace_session_name[TRACE_SESSION_NAME_MAX];
// The losses already reported as dropped events; the flush thread's while it
// runs, the main thread's at stop after it ended.
static TraceLostCounts g_trace_lost_reported;

#define TRACE_PROPERTIES_SIZE 2192
#define TRACE_NAME_OFFSET 144
#define TRACE_NODE_FLAGS (WNODE_FLAG_TRACED_GUID | WNODE_FLAG_VERSIONED_PROPERTIES)
#define TRACE_FLUSH_INTERVAL_MS 50

static_assert(sizeof(EVENT_TRACE_PROPERTIES_V2) <= TRACE_NAME_OFFSET,
              "the session name goes behind the properties");

// The properties' buffer; the system writes the session name behind them.
union TraceProperties {
    EVENT_TRACE_PROPERTIES_V2 properties;
    U8 bytes[TRACE_PROPERTIES_SIZE];
};

// What the stop and flush controls need: size, flags, name offset, version.
static void trace_properties_short(TraceProperties *p)
{
    memset(p, 0, sizeof(*p));
    p->properties.Wnode.BufferSize = TRACE_PROPERTIES_SIZE;
    p->properties.Wnode.Flags = TRACE_NODE_FLAGS;
    p->properties.LoggerNameOffset = TRACE_NAME_OFFSET;
    p->properties.VersionNumber = 2;
}

static void trace_properties_full(TraceProperties *p, U32 processors)
{
    trace_properties_short(p);
    p->properties.Wnode.ClientContext = 1; // the performance counter's clock
    p->properties.BufferSize = 1024;       // KB
    p->properties.MinimumBuffers = 2 * processors;
    p->properties.MaximumBuffers = 2 * processors + 20;
    p->properties.LogFileMode = EVENT_TRACE_REAL_TIME_MODE | EVENT_TRACE_SYSTEM_LOGGER_MODE;
    p->properties.FlushTimer = 1;
    p->properties.EnableFlags = EVENT_TRACE_FLAG_PROCESS;
}

bool trace_lost_report(TraceLostCounts *reported, TraceLostCounts now)
{
    bool grew = false;
    U64 *seen[3] = {&reported->events, &reported->realtime_buffers, &reported->log_buffers};
    U64 counts[3] = {now.events, now.realtime_buffers, now.log_buffers};
    // A control that leaves the totals out reads as zeros; the larger value stays.
    for (int i = 0; i < 3; i += 1) {
        if (counts[i] > *seen[i]) {
            *seen[i] = counts[i];
            grew = true;
        }
    }
    return grew;
}

// After a control call the properties hold the session's loss totals.
static void trace_report_lost(const TraceProperties *p)
{
    TraceLostCounts now = {p->properties.EventsLost, p->properties.RealTimeBuffersLost,
                           p->properties.LogBuffersLost};
    if (trace_lost_report(&g_trace_lost_reported, now)) {
        log_print("snoop: the session lost %llu events, %llu real-time and %llu log buffers\n",
                  (unsigned long long)now.events, (unsigned long long)now.realtime_buffers,
                  (unsigned long long)now.log_buffers);
        SnoopEvent event = {};
        event.kind = SnoopEventKind_Dropped;
        snoop_push(&event);
    }
}

// Now on the events' clock.
static I64 trace_time_now(void)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return trace_time_from_raw(counter.QuadPart);
}

static void trace_processing_thread(void *)
{
    trace_tables_create();
    TRACEHANDLE handle = g_trace_handle;
    ULONG result = ProcessTrace(&handle, 1, NULL, NULL);
    LONG64 was = InterlockedExchange64(&g_trace_state, 0);
    if (was == 1) {
        fprintf(stderr, "snoop: ETW processing stopped unexpectedly (%llu)\n",
                (unsigned long long)result);
    }
    trace_tables_free();
    if (was == 1) {
        SnoopEvent event = {};
        event.kind = SnoopEventKind_Failed;
        event.error_code = 1;
        snoop_push(&event);
    }
}

static DWORD WINAPI trace_flush_thread(void *)
{
    // The machine's load is sampled on this thread, which wakes often anyway.
    LoadSampler sampler;
    load_sampler_start(&sampler);
    while (WaitForSingleObject(g_flush_stop, TRACE_FLUSH_INTERVAL_MS) == WAIT_TIMEOUT) {
        load_sampler_tick(&sampler);
        TraceProperties properties;
        trace_properties_short(&properties);
        if (ControlTraceW(g_trace_session, NULL, (EVENT_TRACE_PROPERTIES *)&properties,
                          EVENT_TRACE_CONTROL_FLUSH) == ERROR_SUCCESS) {
            trace_report_lost(&properties);
        }
        // When no event comes, the clock alone tells that the window of the
        // events held has passed.
        trace_reorder_release_until(trace_time_now() - TRACE_REORDER_WINDOW_NS);
    }
    return 0;
}

static void trace_flush_thread_end(void)
{
    SetEvent(g_flush_stop);
    WaitForSingleObject(g_flush_thread, INFINITE);
    CloseHandle(g_flush_thread);
    g_flush_thread = NULL;
    CloseHandle(g_flush_stop);
    g_flush_stop = NULL;
}

// Everything after the session started, when the start cannot finish.
static RecordError trace_start_clean_up(void)
{
    InterlockedExchange64(&g_trace_state, 2);
    if (g_trace_handle != 0 && g_trace_handle != INVALID_PROCESSTRACE_HANDLE) {
        CloseTrace(g_trace_handle);
    }
    thread_join(gTraceThread);
    gTraceThread = Thread{0};
    InterlockedExchange64(&g_trace_state, 2);
    TraceProperties properties;
    trace_properties_short(&properties);
    ControlTraceW(g_trace_session, NULL, (EVENT_TRACE_PROPERTIES *)&properties,
                  EVENT_TRACE_CONTROL_STOP);
    g_trace_session = 0;
    InterlockedExchange64(&g_trace_state, 0);
    g_trace_handle = 0;
    return 1;
}

RecordError trace_record_error_from_stop(ULONG code)
{
    if (code == ERROR_SUCCESS || code == ERROR_MORE_DATA || code == ERROR_WMI_INSTANCE_NOT_FOUND) {
        return 0;
    }
    // Without administrator rights the user is told to get them.
    return code == ERROR_ACCESS_DENIED ? 2 : 1;
}

// Stops the session of this name; 0 when it is gone (or never was).
static RecordError trace_session_stop_by_name(const wchar_t *name)
{
    TraceProperties properties;
    trace_properties_short(&properties);
    ULONG stopped = ControlTraceW(0, name, (EVENT_TRACE_PROPERTIES *)&properties,
                                  EVENT_TRACE_CONTROL_STOP);
    RecordError error = trace_record_error_from_stop(stopped);
    if (error != 0) {
        log_print("ControlTrace error %lu\n", (unsigned long)stopped);
    }
    return error;
}

#define TRACE_QUERY_MAX 64
#define TRACE_QUERY_NAME_UNITS 1024

// One entry of the session list: the properties and room for both names.
struct TraceQueryEntry {
    EVENT_TRACE_PROPERTIES properties;
    wchar_t logger_name[TRACE_QUERY_NAME_UNITS];
    wchar_t log_file_name[TRACE_QUERY_NAME_UNITS];
};

// Stops this instance's own leftover session and those of instances that
// have died; other sessions, the plain "Tarnwick" of older versions
// included, are left alone.
static RecordError trace_sessions_clean_up(U32 self_pid, U64 self_creation)
{
    RecordError error = trace_session_stop_by_name(g_trace_session_name);
    if (error != 0) {
        return error;
    }
    TraceQueryEntry *entries = (TraceQueryEntry *)calloc(TRACE_QUERY_MAX, sizeof(TraceQueryEntry));
    if (!entries) {
        return 0;
    }
    EVENT_TRACE_PROPERTIES *list[TRACE_QUERY_MAX];
    for (U32 i = 0; i < TRACE_QUERY_MAX; i += 1) {
        TraceQueryEntry *e = &entries[i];
        e->properties.Wnode.BufferSize = sizeof(TraceQueryEntry);
        e->properties.LoggerNameOffset = offsetof(TraceQueryEntry, logger_name);
        e->properties.LogFileNameOffset = offsetof(TraceQueryEntry, log_file_name);
        list[i] = &e->properties;
    }
    ULONG count = 0;
    ULONG queried = QueryAllTracesW(list, TRACE_QUERY_MAX, &count);
    // More sessions than room still fills the room; a failed query (a stub
    // on some systems) leaves only this instance's own name cleaned up.
    if (queried == ERROR_SUCCESS || queried == ERROR_MORE_DATA) {
        for (ULONG i = 0; i < count && i < TRACE_QUERY_MAX && error == 0; i += 1) {
            wchar_t *name = entries[i].logger_name;
            name[TRACE_QUERY_NAME_UNITS - 1] = 0;
            if (wcscmp(name, g_trace_session_name) != 0 &&
                trace_session_should_stop(name, self_pid, self_creation, trace_process_alive)) {
                error = trace_session_stop_by_name(name);
            }
        }
    }
    free(entries);
    return error;
}

RecordError trace_windows_start(void)
{
    Assert(gTraceThread.u64 == 0);
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    U32 processors = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;

    U32 self_pid = GetCurrentProcessId();
    U64 self_creation = trace_process_creation(GetCurrentProcess());
    trace_session_name(g_trace_session_name, self_pid, self_creation);
    RecordError cleaned = trace_sessions_clean_up(self_pid, self_creation);
    if (cleaned != 0) {
        return cleaned;
    }

    trace_time_base_init();
    g_trace_lost_reported = TraceLostCounts{};
    TraceProperties properties;

    trace_properties_full(&properties, processors);
    ULONG started = StartTraceW(&g_trace_session, g_trace_session_name,
                                (EVENT_TRACE_PROPERTIES *)&properties);
    if (started != ERROR_SUCCESS) {
        g_trace_session = 0;
        if (started == ERROR_ACCESS_DENIED) {
            log_print("StartTrace failed with ERROR_ACCESS_DENIED. Must run with admin privileges\n");
            return 2;
        }
        if (started == ERROR_NO_SYSTEM_RESOURCES) {
            log_print("StartTrace failed with ERROR_NO_SYSTEM_RESOURCES. Too many system traces "
                      "already running.\n");
            return 3;
        }
        log_print("StartTrace failed with %lu\n", (unsigned long)started);
        return 1;
    }

    EVENT_TRACE_LOGFILEW logfile = {};
    logfile.LoggerName = g_trace_session_name;
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD |
                               PROCESS_TRACE_MODE_RAW_TIMESTAMP;
    logfile.EventRecordCallback = trace_event_callback;
    g_trace_handle = OpenTraceW(&logfile);
    if (g_trace_handle == INVALID_PROCESSTRACE_HANDLE) {
        log_print("OpenTrace failed\n");
        return trace_start_clean_up();
    }

    InterlockedExchange64(&g_trace_state, 1);
    gTraceThread = thread_create(trace_processing_thread, nullptr);
    if (gTraceThread.u64 == 0) {
        return trace_start_clean_up();
    }
    g_flush_stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    g_flush_thread = g_flush_stop ? CreateThread(NULL, 0, trace_flush_thread, NULL, 0, NULL) : NULL;
    if (g_flush_stop && g_flush_thread && g_trace_state == 1) {
        trace_sees_other_users_set(true); // the kernel's events are every user's
        return 0;
    }
    if (g_flush_thread) {
        trace_flush_thread_end();
    } else if (g_flush_stop) {
        CloseHandle(g_flush_stop);
        g_flush_stop = NULL;
    }
    return trace_start_clean_up();
}

void trace_windows_stop(void)
{
    if (gTraceThread.u64 == 0) {
        return;
    }
    InterlockedExchange64(&g_trace_state, 2);
    if (g_flush_thread) {
        trace_flush_thread_end();
    }
    InterlockedExchange64(&g_trace_state, 2);
    TraceProperties properties;
    trace_properties_short(&properties);
    bool stopped = ControlTraceW(g_trace_session, NULL, (EVENT_TRACE_PROPERTIES *)&properties,
                                 EVENT_TRACE_CONTROL_STOP) == ERROR_SUCCESS;
    g_trace_session = 0;
    CloseTrace(g_trace_handle);
    g_trace_handle = 0;
    thread_join(gTraceThread);
    gTraceThread = Thread{0};
    // The stop's final totals; pushed after the processing thread's last
    // events, and before this returns, so no event follows the stop.
    if (stopped) {
        trace_report_lost(&properties);
    }
    InterlockedExchange64(&g_trace_state, 0);
}

void trace_windows_flush(void)
{
    if (gTraceThread.u64 == 0) {
        return;
    }
    TraceProperties properties;
    trace_properties_short(&properties);
    ControlTraceW(g_trace_session, NULL, (EVENT_TRACE_PROPERTIES *)&properties,
                  EVENT_TRACE_CONTROL_FLUSH);
    trace_reorder_release_all();
}

const Tracer g_windows_tracer = {trace_windows_start, trace_windows_stop, trace_windows_flush};

void trace_windows_stop_session_now(void)
{
    // Taken, so that two callers (a crash during a close) stop it once.
    TRACEHANDLE session = (TRACEHANDLE)InterlockedExchange64((volatile LONG64 *)&g_trace_session, 0);
    if (session == 0) {
        return;
    }
    // Stopping: the processing thread, which the stop ends, is not to report
    // the ending as a failure.
    InterlockedExchange64(&g_trace_state, 2);
    TraceProperties properties; // on the stack: a crashed process may have a broken heap
    trace_properties_short(&properties);
    ControlTraceW(session, NULL, (EVENT_TRACE_PROPERTIES *)&properties, EVENT_TRACE_CONTROL_STOP);
}
