// What processes used and what the machine did, fed into a CaptureBuilder
// the way the drain feeds it (a usage event just before the exit, a stamp
// just before the first read of a file), and the same records as file bytes.
#pragma once

#include "recording_fixture.h"

namespace fixture {

inline void usage(CaptureBuilder &b, I64 time, U64 pid, U64 user_ns, U64 system_ns, U64 peak)
{
    CaptureEvent e = b.head(CaptureEventType_Usage, time, pid);
    e.usage.cpu_user_ns = user_ns;
    e.usage.cpu_system_ns = system_ns;
    e.usage.peak_memory = peak;
    b.ingest(e);
}

inline void load(CaptureBuilder &b, I64 time, U32 cpu_milli, U32 cores, U64 used, U64 total)
{
    CaptureEvent e = b.head(CaptureEventType_Load, time, 0);
    e.load.cpu_milli = cpu_milli;
    e.load.cpu_count = cores;
    e.load.memory_used = used;
    e.load.memory_total = total;
    b.ingest(e);
}

inline void stamp(CaptureBuilder &b, I64 time, U64 pid, const std::string &path, I64 mtime)
{
    CaptureEvent e = b.head(CaptureEventType_Stamp, time, pid);
    e.stamp.path = b.id(path) - 1;
    e.stamp.mtime = mtime;
    b.ingest(e);
}

// A process's exit with its usage before it.
inline void exit_used(CaptureBuilder &b, I64 time, U64 pid, I64 status, U64 user_ns, U64 system_ns, U64 peak)
{
    usage(b, time, pid, user_ns, system_ns, peak);
    b.exit(time, pid, status);
}

// A read that is the recording's first of the file, with its stamp.
inline void first_read(CaptureBuilder &b, I64 time, U64 pid, const std::string &path, I64 mtime)
{
    stamp(b, time, pid, path, mtime);
    b.file(time, pid, path, true, false);
}

inline Bytes &usage_record(Bytes &b, I64 time, U64 pid, U64 user_ns, U64 system_ns, U64 peak)
{
    return b.head(CaptureEventType_Usage, time, pid).u64(user_ns).u64(system_ns).u64(peak);
}

inline Bytes &load_record(Bytes &b, I64 time, U64 pid, U32 cpu_milli, U32 cores, U64 used, U64 total)
{
    return b.head(CaptureEventType_Load, time, pid).u32(cpu_milli).u32(cores).u64(used).u64(total);
}

inline Bytes &stamp_record(Bytes &b, I64 time, U64 pid, U32 path, I64 mtime)
{
    return b.head(CaptureEventType_Stamp, time, pid).u32(path).u64((U64)mtime);
}

} // namespace fixture
