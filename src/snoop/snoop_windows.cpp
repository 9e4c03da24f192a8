// The kernel trace session: a real-time system-logger session named
// "Tarnwick" with process events, a processing thread that runs the consumer
// loop (each event goes to trace_event_callback) and a flush thread that asks
// for buffered events every 50 milliseconds.
#include "snoop/snoop_windows.h"

#include <stdio.h>

Thread gTraceThread;
TRACEHANDLE g_trace_session;
TRACEHANDLE g_trace_handle;
volatile LONG64 g_trace_state;
static HANDLE g_flush_thread;
static HANDLE g_flush_stop;

#define TRACE_SESSION_NAME L"Tarnwick"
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
    while (WaitForSingleObject(g_flush_stop, TRACE_FLUSH_INTERVAL_MS) == WAIT_TIMEOUT) {
        TraceProperties properties;
        trace_properties_short(&properties);
        ControlTraceW(g_trace_session, NULL, (EVENT_TRACE_PROPERTIES *)&properties,
                      EVENT_TRACE_CONTROL_FLUSH);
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

RecordError trace_windows_start(void)
{
    Assert(gTraceThread.u64 == 0);
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    U32 processors = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;

    // A session of this name left by a run that crashed is stopped first.
    TraceProperties properties;
    trace_properties_short(&properties);
    ULONG stopped = ControlTraceW(0, TRACE_SESSION_NAME, (EVENT_TRACE_PROPERTIES *)&properties,
                                  EVENT_TRACE_CONTROL_STOP);
    if (stopped != ERROR_SUCCESS && stopped != ERROR_MORE_DATA &&
        stopped != ERROR_WMI_INSTANCE_NOT_FOUND) {
        log_print("ControlTrace error %lu\n", (unsigned long)stopped);
        return 1;
    }

    trace_time_base_init();

    trace_properties_full(&properties, processors);
    ULONG started = StartTraceW(&g_trace_session, TRACE_SESSION_NAME,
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
    logfile.LoggerName = (LPWSTR)TRACE_SESSION_NAME;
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
    ControlTraceW(g_trace_session, NULL, (EVENT_TRACE_PROPERTIES *)&properties,
                  EVENT_TRACE_CONTROL_STOP);
    g_trace_session = 0;
    CloseTrace(g_trace_handle);
    g_trace_handle = 0;
    thread_join(gTraceThread);
    gTraceThread = Thread{0};
    InterlockedExchange64(&g_trace_state, 0);
}

const Tracer g_windows_tracer = {trace_windows_start, trace_windows_stop, nullptr};
