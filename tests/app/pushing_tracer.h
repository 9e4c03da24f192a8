// A stand-in tracer for the tests of how the programs end: it pushes one
// process start when it starts and one when it stops (as a real tracer hands
// over what it still held), so a recording that holds the second shows the
// order stop, drain, save.
#pragma once

#include <atomic>

#include "os/os.h"
#include "snoop/snoop.h"

#define EARLY_PID 100u // pushed at the tracer's start
#define LATE_PID 200u  // pushed at its stop

inline std::atomic<bool> g_pushing_running{false};
inline std::atomic<int> g_pushing_stops{0};

inline void push_spawn(U64 pid, const char *executable)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Spawn;
    e.time = os_now_unix_ns();
    e.pid = pid;
    e.ppid = 1;
    e.spawn.executable = s8_from_cstr(executable, 64);
    e.spawn.command_line = e.spawn.executable;
    snoop_push(&e);
}

inline RecordError pushing_start(void)
{
    g_pushing_running = true;
    push_spawn(EARLY_PID, "early");
    return 0;
}

inline void pushing_stop(void)
{
    if (g_pushing_running.exchange(false)) {
        push_spawn(LATE_PID, "late");
        g_pushing_stops += 1;
    }
}

inline const Tracer pushing_tracer = {pushing_start, pushing_stop, nullptr};
