// The kernel event decoder on records built from the payload layouts (both
// pointer sizes, file I/O versions 2 and 3, process event versions, users
// with and without an identifier, malformed payloads), the reorder stage on
// events that arrive out of order, a real process's folder and image path,
// session names and the stale-session decision, lost-event reports, and the
// session's clean-up when it cannot be consumed (as under wine, where tracing
// is a stub).
#include <gtest/gtest.h>

#include "snoop/snoop_windows.h"
#include "windows/windows_fixture.h"

namespace {

struct Bytes {
    std::vector<U8> data;
    void at(size_t offset, const void *bytes, size_t count)
    {
        if (data.size() < offset + count) {
            data.resize(offset + count);
        }
        memcpy(data.data() + offset, bytes, count);
    }
    void u32(size_t offset, U32 value) { at(offset, &value, 4); }
    void pointer(size_t offset, U64 value, int size) { at(offset, &value, (size_t)size); }
    void wide(size_t offset, const std::wstring &text, bool terminated = true)
    {
        at(offset, text.c_str(), (text.size() + (terminated ? 1 : 0)) * 2);
    }
    void narrow(size_t offset, const std::string &text, bool terminated = true)
    {
        at(offset, text.c_str(), text.size() + (terminated ? 1 : 0));
    }
};

// A process event payload as version 4 lays it out with 8-byte pointers: ids
// and exit status, the directory table base (flags zero), the user (a
// TOKEN_USER at 36 and a security identifier with `sub_authorities` parts at
// 52), the image name and the command line.
Bytes process_payload(U32 pid, U32 ppid, U32 status, U8 sub_authorities, const std::string &image,
                      const std::wstring &command)
{
    Bytes b;
    b.pointer(0, 0xfffffa8000001234ull, 8);
    b.u32(8, pid);
    b.u32(12, ppid);
    b.u32(20, status);
    b.pointer(24, 0x1aa000, 8);           // directory table base
    b.pointer(36, 0xffffd00012340000ull, 8); // the TOKEN_USER's identifier pointer
    U8 sid[8] = {1, sub_authorities, 0, 0, 0, 0, 0, 5};
    b.at(52, sid, sizeof(sid));
    size_t image_at = 52 + 8 + 4u * sub_authorities;
    for (U8 i = 0; i < sub_authorities; i += 1) {
        b.u32(60 + 4u * i, 21 + i);
    }
    b.narrow(image_at, image);
    b.wide(image_at + image.size() + 1, command);
    return b;
}

// The same for a process without a user: a zero pointer where the TOKEN_USER
// would be, and the image name right after it.
Bytes process_payload_no_user(U32 pid, U32 ppid, const std::string &image, const std::wstring &command)
{
    Bytes b;
    b.pointer(0, 0xfffffa8000001234ull, 8);
    b.u32(8, pid);
    b.u32(12, ppid);
    b.pointer(36, 0, 8);
    b.narrow(44, image);
    b.wide(44 + image.size() + 1, command);
    b.wide(b.data.size(), L""); // the package name, empty
    return b;
}

struct Record {
    EVENT_RECORD record = {};
    Bytes payload;
};

void feed(const GUID &provider, U8 opcode, U8 version, int pointer_size, U32 header_pid, Bytes payload,
          I64 timestamp = 0)
{
    EVENT_RECORD record = {};
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Opcode = opcode;
    record.EventHeader.EventDescriptor.Version = version;
    record.EventHeader.Flags = pointer_size == 4 ? EVENT_HEADER_FLAG_32_BIT_HEADER : 0;
    record.EventHeader.ProcessId = header_pid;
    record.EventHeader.TimeStamp.QuadPart = timestamp;
    record.UserDataLength = (USHORT)payload.data.size();
    record.UserData = payload.data.empty() ? nullptr : payload.data.data();
    trace_event_callback(&record);
}

void feed_start(U32 pid, U32 ppid, I64 timestamp = 0)
{
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0,
         process_payload(pid, ppid, 0, 2, "tool.exe", L"tool.exe go"), timestamp);
}

void feed_end(U32 pid, U32 ppid, I64 timestamp = 0, U32 status = 0)
{
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_END, 4, 8, 0,
         process_payload(pid, ppid, status, 2, "tool.exe", L""), timestamp);
}

// What the queue holds, without asking the reorder stage for anything.
std::vector<SnoopEvent> queued(void)
{
    std::vector<SnoopEvent> events;
    for (SnoopEvent *e = snoop_take(); e; e = e->next) {
        events.push_back(*e);
    }
    return events;
}

// Everything decoded so far: the stage passes on all it holds first.
std::vector<SnoopEvent> taken(void)
{
    trace_reorder_release_all();
    return queued();
}

// Raw counter values of the fixture's 10 MHz clock.
I64 raw_ms(I64 ms)
{
    return ms * 10000;
}

// The performance counter now; with trace_time_base_init, a start event of
// this moment.
I64 raw_now(void)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

class SnoopWindows : public testing::Test {
protected:
    void SetUp() override
    {
        snoop_queue_init();
        trace_tables_create();
        g_qpc_frequency = 10000000;
        g_qpc_epoch_offset = 1700000000ll * 1000000000ll;
    }
    void TearDown() override
    {
        trace_tables_free();
        snoop_queue_destroy();
    }
};

} // namespace

TEST_F(SnoopWindows, ProcessStartAndEndBecomeSpawnAndExit)
{
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0,
         process_payload(4000000001u, 4, 0, 5, "cl.exe", L"cl /c \x00e9t\x00e9.c"), 25000000);
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_END, 4, 8, 0,
         process_payload(4000000001u, 4, 0xC0000005u, 5, "cl.exe", L""), 25000001);
    // Ended without its start seen: nothing.
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_END, 4, 8, 0,
         process_payload(77, 4, 0, 5, "old.exe", L""));
    // Another provider: nothing.
    GUID other = g_trace_process_provider;
    other.Data1 ^= 1;
    feed(other, TRACE_OPCODE_PROCESS_START, 4, 8, 0, process_payload(78, 4, 0, 5, "x.exe", L"x"));
    // A process without a user: its image name follows the zero pointer.
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0,
         process_payload_no_user(4000000003u, 4, "smss.exe", L"\\SystemRoot\\smss.exe"), 25000002);

    std::vector<SnoopEvent> events = taken();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, (U32)SnoopEventKind_Event);
    EXPECT_EQ(events[0].type, (U32)SnoopEventType_Spawn);
    EXPECT_EQ(events[0].time, 1700000000ll * 1000000000ll + 2500000000ll);
    EXPECT_EQ(events[0].pid, 4000000001u);
    EXPECT_EQ(events[0].ppid, 4u);
    EXPECT_EQ(win_string(events[0].spawn.executable), "cl.exe");
    EXPECT_EQ(win_string(events[0].spawn.command_line), "cl /c \xc3\xa9t\xc3\xa9.c");
    EXPECT_EQ(events[0].spawn.working_directory.count, 0); // no such process to read
    EXPECT_EQ(events[1].type, (U32)SnoopEventType_Exit);
    EXPECT_EQ(events[1].time, 1700000000ll * 1000000000ll + 2500000100ll);
    EXPECT_EQ(events[1].exit.exit_status, -1073741819);
    EXPECT_EQ(events[2].type, (U32)SnoopEventType_Spawn);
    EXPECT_EQ(events[2].pid, 4000000003u);
    EXPECT_EQ(win_string(events[2].spawn.executable), "smss.exe");
    EXPECT_EQ(win_string(events[2].spawn.command_line), "\\SystemRoot\\smss.exe");
}

TEST_F(SnoopWindows, MalformedProcessStartsBecomeDroppedEvents)
{
    Bytes short_payload = process_payload(9, 4, 0, 0, "a.exe", L"a");
    short_payload.data.resize(59);
    Bytes no_user_field = process_payload_no_user(9, 4, "a.exe", L"a");
    no_user_field.data.resize(43);
    Bytes huge_sid = process_payload(9, 4, 0, 0, "a.exe", L"a");
    huge_sid.data[53] = 200; // more parts than an identifier can have
    Bytes sixteen_parts = process_payload(9, 4, 0, 0, "a.exe", L"a");
    sixteen_parts.data[53] = 16;
    Bytes wrong_revision = process_payload(9, 4, 0, 1, "a.exe", L"a");
    wrong_revision.data[52] = 2;
    Bytes parts_past_end = process_payload(9, 4, 0, 15, "", L"");
    parts_past_end.data.resize(52 + 8 + 4 * 15); // the image name would start at the end
    Bytes no_user_open_image = process_payload_no_user(9, 4, "", L"");
    no_user_open_image.data.resize(44);
    no_user_open_image.narrow(44, "name.exe", false);
    Bytes open_image = process_payload(9, 4, 0, 1, "", L"");
    open_image.data.resize(64);
    open_image.narrow(64, "name.exe", false);
    Bytes open_command = process_payload(9, 4, 0, 1, "a.exe", L"");
    open_command.data.resize(64 + 6);
    open_command.wide(70, L"cmd", false);
    open_command.data.push_back('x'); // an odd byte, no zero unit
    Bytes empty;
    struct Case {
        const char *name;
        Bytes payload;
    } cases[] = {
        {"59 bytes", short_payload},
        {"user field cut", no_user_field},
        {"200 sub-authorities", huge_sid},
        {"16 sub-authorities", sixteen_parts},
        {"revision 2", wrong_revision},
        {"identifier reaches the end", parts_past_end},
        {"image name open", open_image},
        {"no user, image name open", no_user_open_image},
        {"command line open", open_command},
        {"no payload", empty},
    };
    for (Case &c : cases) {
        feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0, c.payload);
        std::vector<SnoopEvent> events = taken();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].kind, (U32)SnoopEventKind_Dropped) << c.name;
    }
    // Its end is not reported either: the start never counted.
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_END, 4, 8, 0,
         process_payload(9, 4, 0, 1, "a.exe", L""));
    EXPECT_TRUE(taken().empty());
}

TEST_F(SnoopWindows, FolderAndImagePathAreReadFromTheNewProcessOnly)
{
    trace_time_base_init(); // the events' clock is the real one here
    WinTempFolder folder;
    std::wstring directory = folder.at(L"work \x00e9");
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    std::wstring line = L"child --helper-wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW(win_module_path().c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, directory.c_str(), &startup, &info));
    // The event of this process's start, then one ten seconds older with the
    // same id: the process running now was created after that one, so it is
    // another process that reuses the id.
    I64 now = raw_now();
    I64 ten_seconds = 10 * g_qpc_frequency;
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0,
         process_payload(info.dwProcessId, GetCurrentProcessId(), 0, 1, "snoop_windows_t", L"child"),
         now);
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0,
         process_payload(info.dwProcessId, GetCurrentProcessId(), 0, 1, "earlier.exe", L"earlier"),
         now - ten_seconds);
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    std::vector<SnoopEvent> events = taken();
    ASSERT_EQ(events.size(), 2u);
    // In time order: the older event first.
    EXPECT_EQ(win_string(events[0].spawn.command_line), "earlier");
    EXPECT_EQ(win_string(events[0].spawn.executable), "earlier.exe");
    EXPECT_EQ(events[0].spawn.working_directory.count, 0);
    EXPECT_EQ(win_string(events[1].spawn.command_line), "child");
    // The whole path, not the kernel's cut-off name.
    EXPECT_EQ(win_string(events[1].spawn.executable), win_utf8(win_module_path()));
    std::string read = win_string(events[1].spawn.working_directory);
    // The system may keep the folder with a trailing separator.
    if (!read.empty() && read.back() == '\\') {
        read.pop_back();
    }
    EXPECT_EQ(read, win_utf8(directory));
}

// File I/O payloads for one pointer size and version.
struct FileLayout {
    int ps;
    int version;
    size_t shift() const { return version == 2 ? (size_t)ps : 0; }

    Bytes name(U64 object, const std::wstring &path) const
    {
        Bytes b;
        b.pointer(0, object, ps);
        b.wide((size_t)ps, path);
        return b;
    }
    Bytes create(U64 object, U32 disposition, const std::wstring &path) const
    {
        Bytes b;
        b.pointer((size_t)ps + shift(), object, ps);
        b.u32(version == 3 ? 2 * (size_t)ps + 4 : 3 * (size_t)ps, disposition << 24 | 0x40);
        b.wide(version == 3 ? 2 * (size_t)ps + 16 : 3 * (size_t)ps + 12, path);
        return b;
    }
    Bytes read_write(U64 object, U64 key) const
    {
        Bytes b;
        b.pointer((size_t)ps + 8 + shift(), object, ps);
        b.pointer(2 * (size_t)ps + 8 + shift(), key, ps);
        b.u32(2 * (size_t)ps + 8 + shift() + (size_t)ps, 4096); // the size field after it
        return b;
    }
    Bytes close(U64 object) const
    {
        Bytes b;
        b.pointer((size_t)ps + shift(), object, ps);
        b.pointer((size_t)ps + shift() + (size_t)ps, 0, ps);
        return b;
    }
};

TEST_F(SnoopWindows, FileEventsForBothPointerSizesAndVersions)
{
    const U32 pid = 500;
    for (int ps : {4, 8}) {
        for (int version : {2, 3}) {
            SCOPED_TRACE("pointer size " + std::to_string(ps) + ", version " + std::to_string(version));
            FileLayout l = {ps, version};
            U8 v = (U8)version;
            const GUID &io = g_trace_file_io_provider;
            feed_start(pid, 4);
            ASSERT_EQ(taken().size(), 1u);
            U64 a = ps == 4 ? 0x1000u : 0xffffc00012345678ull;
            U64 b = a + 0x100;
            U64 c = a + 0x200;
            feed(io, 0, v, ps, pid, l.name(a, L"C:\\src\\main.rs"));
            feed(io, 67, v, ps, pid, l.read_write(a, 0));
            feed(io, 68, v, ps, pid, l.read_write(a, 0));
            feed(io, 64, v, ps, pid, l.create(b, 5, L"C:\\out\\lib.rlib")); // overwrite-if: a write
            feed(io, 64, v, ps, pid, l.create(c, 1, L"C:\\src\\lib.rs"));   // open: no event
            feed(io, 67, v, ps, pid, l.read_write(c, 0));                  // but the path is known
            feed(io, 66, v, ps, pid, l.close(a));
            feed(io, 67, v, ps, pid, l.read_write(a, 0)); // closed: unknown now
            feed(io, 67, v, ps, pid, l.read_write(a + 1, b)); // found by its file key
            feed(io, 67, v, ps, 0xFFFFFFFFu, l.read_write(b, 0)); // pid 0 is not a process of ours
            feed(io, 67, v, ps, 501, l.read_write(b, 0)); // a process not started in the session
            std::vector<SnoopEvent> events = taken();
            struct Expected {
                const char *path;
                U8 read, write;
            } expected[] = {
                {"C:\\src\\main.rs", 1, 0}, {"C:\\src\\main.rs", 0, 1}, {"C:\\out\\lib.rlib", 0, 1},
                {"C:\\src\\lib.rs", 1, 0},  {"C:\\out\\lib.rlib", 1, 0},
            };
            ASSERT_EQ(events.size(), std::size(expected));
            for (size_t i = 0; i < events.size(); i += 1) {
                EXPECT_EQ(events[i].type, (U32)SnoopEventType_File) << i;
                EXPECT_EQ(events[i].pid, pid);
                EXPECT_EQ(events[i].ppid, 0u);
                EXPECT_EQ(win_string(events[i].file.path), expected[i].path) << i;
                EXPECT_EQ(events[i].file.read, expected[i].read) << i;
                EXPECT_EQ(events[i].file.write, expected[i].write) << i;
            }
            feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_END, 4, 8, 0,
                 process_payload(pid, 4, 0, 2, "tool.exe", L""));
            taken();
        }
    }
}

TEST_F(SnoopWindows, MalformedFileEventsAreSkipped)
{
    const U32 pid = 600;
    feed_start(pid, 4);
    taken();
    FileLayout l = {8, 3};
    const GUID &io = g_trace_file_io_provider;
    Bytes open_name = l.name(0x10, L"C:\\a");
    open_name.data.resize(open_name.data.size() - 2); // no zero unit
    feed(io, 0, 3, 8, pid, open_name);
    feed(io, 67, 3, 8, pid, l.read_write(0x10, 0));
    Bytes short_read = l.read_write(0x10, 0);
    short_read.data.resize(12);
    feed(io, 0, 3, 8, pid, l.name(0x20, L"C:\\b"));
    feed(io, 67, 3, 8, pid, short_read);
    Bytes short_create = l.create(0x30, 2, L"C:\\c");
    short_create.data.resize(10);
    feed(io, 64, 3, 8, pid, short_create);
    feed(io, 67, 4, 8, pid, l.read_write(0x20, 0)); // version 4 is not handled
    feed(io, 0, 3, 8, pid, l.name(0, L"C:\\null-object"));
    feed(io, 67, 3, 8, pid, l.read_write(0, 0));
    EXPECT_TRUE(taken().empty());
    // The good one still works afterwards.
    feed(io, 68, 3, 8, pid, l.read_write(0x20, 0));
    std::vector<SnoopEvent> events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(win_string(events[0].file.path), "C:\\b");
}

// ---- Events out of order ---------------------------------------------------------------------

namespace {

// One event as a processor's buffer delivers it, and one as the queue should
// get it.
struct Arrival {
    bool start;
    U32 pid;
    U32 ppid;
    I64 ms;
};
struct Leaving {
    U32 type;
    U32 pid;
    I64 ms;
};

} // namespace

TEST_F(SnoopWindows, EventsLeaveInTimeOrderWhateverOrderTheyArriveIn)
{
    struct Case {
        const char *name;
        std::vector<Arrival> arrivals;
        std::vector<Leaving> expected;
    } cases[] = {
        {"end before start",
         {{false, 10, 4, 2}, {true, 10, 4, 1}},
         {{SnoopEventType_Spawn, 10, 1}, {SnoopEventType_Exit, 10, 2}}},
        {"child before parent",
         {{true, 21, 20, 2}, {false, 20, 4, 4}, {true, 20, 4, 1}, {false, 21, 20, 3}},
         {{SnoopEventType_Spawn, 20, 1}, {SnoopEventType_Spawn, 21, 2}, {SnoopEventType_Exit, 21, 3},
          {SnoopEventType_Exit, 20, 4}}},
        // Processor B's buffer (32 starts, 31 and 32 end) arrives before
        // processor A's (30 and 31 start, 30 ends).
        {"two processors",
         {{true, 32, 4, 2}, {false, 31, 30, 4}, {false, 32, 4, 6},
          {true, 30, 4, 1}, {true, 31, 30, 3}, {false, 30, 4, 5}},
         {{SnoopEventType_Spawn, 30, 1}, {SnoopEventType_Spawn, 32, 2}, {SnoopEventType_Spawn, 31, 3},
          {SnoopEventType_Exit, 31, 4}, {SnoopEventType_Exit, 30, 5}, {SnoopEventType_Exit, 32, 6}}},
        {"end of a process from before the recording", {{false, 40, 4, 1}}, {}},
        // The id ended once for a process from before the recording and once
        // for the one started in it: the start takes the end after it.
        {"reused id",
         {{false, 50, 4, 3}, {false, 50, 4, 1}, {true, 50, 4, 2}},
         {{SnoopEventType_Spawn, 50, 2}, {SnoopEventType_Exit, 50, 3}}},
        {"start and end of one instant", {{false, 60, 4, 5}, {true, 60, 4, 5}},
         {{SnoopEventType_Spawn, 60, 5}, {SnoopEventType_Exit, 60, 5}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Arrival &a : c.arrivals) {
            if (a.start) {
                feed_start(a.pid, a.ppid, raw_ms(a.ms));
            } else {
                feed_end(a.pid, a.ppid, raw_ms(a.ms));
            }
        }
        // All within one window: nothing has left yet.
        EXPECT_TRUE(queued().empty());
        // Every process of the case has ended: none counts as running.
        EXPECT_EQ(g_pid_start_times.value_count, 0u);
        // The session's end passes on everything held.
        trace_tables_free();
        std::vector<SnoopEvent> events = queued();
        trace_tables_create();
        ASSERT_EQ(events.size(), c.expected.size());
        for (size_t i = 0; i < events.size(); i += 1) {
            EXPECT_EQ(events[i].type, c.expected[i].type) << i;
            EXPECT_EQ(events[i].pid, c.expected[i].pid) << i;
            EXPECT_EQ(events[i].time, trace_time_from_raw(raw_ms(c.expected[i].ms))) << i;
        }
    }
}

TEST_F(SnoopWindows, EventsLeaveOnceTheWindowHasPassed)
{
    const I64 window_ms = TRACE_REORDER_WINDOW_NS / 1000000;
    feed_start(70, 4, raw_ms(100));
    feed_end(71, 4, raw_ms(100)); // no start for it yet
    feed_start(72, 70, raw_ms(100 + window_ms - 1));
    EXPECT_TRUE(queued().empty());
    // A newer event moves the window past the first two: the start leaves,
    // the end nobody claimed is discarded.
    feed_start(73, 4, raw_ms(100 + window_ms));
    std::vector<SnoopEvent> events = queued();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, 70u);
    EXPECT_EQ(trace_reorder_held(), 2u);
    // Its start arriving late finds no end any more: it counts as running.
    feed_start(71, 4, raw_ms(50));
    feed_end(71, 4, raw_ms(100 + window_ms + 1));
    // The flush thread's clock releases what no newer event pushes out.
    trace_reorder_release_until(trace_time_from_raw(raw_ms(100 + window_ms)));
    events = queued();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].pid, 71u);
    EXPECT_EQ(events[0].type, (U32)SnoopEventType_Spawn);
    EXPECT_EQ(events[1].pid, 72u);
    EXPECT_EQ(events[2].pid, 73u);
    events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, 71u);
    EXPECT_EQ(events[0].type, (U32)SnoopEventType_Exit);
    EXPECT_EQ(trace_reorder_held(), 0u);
}

TEST_F(SnoopWindows, ProcessEventsOfAnotherLayoutAreDroppedNotGuessed)
{
    struct Case {
        U8 version;
        int pointer_size;
    } cases[] = {{2, 8}, {3, 8}, {5, 8}, {4, 4}};
    U64 skipped = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", pointers of " +
                     std::to_string(c.pointer_size));
        feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, c.version, c.pointer_size, 0,
             process_payload(80, 4, 0, 1, "a.exe", L"a"), raw_ms(1));
        feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_END, c.version, c.pointer_size, 0,
             process_payload(80, 4, 0, 1, "a.exe", L""), raw_ms(2));
        skipped += 2;
        EXPECT_EQ(g_trace_skipped_process_events, skipped);
        std::vector<SnoopEvent> events = taken();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, (U32)SnoopEventKind_Dropped);
        EXPECT_EQ(events[1].kind, (U32)SnoopEventKind_Dropped);
    }
    // The version decoded still is, and its end finds no start of the others.
    feed_end(80, 4, raw_ms(3));
    feed_start(81, 4, raw_ms(4));
    std::vector<SnoopEvent> events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, 81u);
}

// ---- Session names and losses ----------------------------------------------------------------

namespace {

// The running processes of the stand-in check: id and creation time.
const U64 kOwnCreation = 133500000000000000ull;
bool stand_in_alive(U32 pid, U64 creation)
{
    return (pid == 100 && creation == kOwnCreation) || (pid == 200 && creation == 7) ||
           (pid == 300 && creation == 9);
}

} // namespace

TEST(SnoopWindowsSessionNames, OnlyThisInstanceAndDeadInstancesAreStopped)
{
    wchar_t own[TRACE_SESSION_NAME_MAX];
    trace_session_name(own, 100, kOwnCreation);
    EXPECT_STREQ(own, L"Tarnwick 100 133500000000000000");
    struct Case {
        const wchar_t *name;
        bool stop;
    } cases[] = {
        {own, true},                                 // left over from this instance
        {L"Tarnwick 200 7", false},                  // another instance, running
        {L"Tarnwick 250 7", true},                   // its program has gone
        {L"Tarnwick 300 8", true},                   // the id runs another process now
        {L"Tarnwick", false},                        // an older version's, maybe running
        {L"NT Kernel Logger", false},
        {L"Tarnwick-debug 250 7", false},
        {L"tarnwick 250 7", false},
        {L"Tarnwick 250", false},
        {L"Tarnwick 250 7 x", false},
        {L"Tarnwick 250 7 ", false},
        {L"Tarnwick  250 7", false},
        {L"Tarnwick 250 -7", false},
        {L"Tarnwick 4294967296 7", false},           // no such process id
        {L"Tarnwick 250 18446744073709551616", false}, // no such time
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trace_session_should_stop(c.name, 100, kOwnCreation, stand_in_alive), c.stop)
            << win_utf8(c.name);
    }
    // Names round-trip at both ends of the ranges.
    struct Pair {
        U32 pid;
        U64 creation;
    } pairs[] = {{0, 0}, {4294967295u, 18446744073709551615ull}, {4, 133500000000000000ull}};
    for (const Pair &p : pairs) {
        wchar_t name[TRACE_SESSION_NAME_MAX];
        trace_session_name(name, p.pid, p.creation);
        U32 pid = 1;
        U64 creation = 1;
        ASSERT_TRUE(trace_session_name_parse(name, &pid, &creation)) << win_utf8(name);
        EXPECT_EQ(pid, p.pid);
        EXPECT_EQ(creation, p.creation);
    }
}

TEST(SnoopWindowsSessionNames, ProcessAliveComparesTheCreationTime)
{
    U64 own = trace_process_creation(GetCurrentProcess());
    ASSERT_NE(own, 0u);
    EXPECT_TRUE(trace_process_alive(GetCurrentProcessId(), own));
    EXPECT_FALSE(trace_process_alive(GetCurrentProcessId(), own + 1));
    // A child that has ended and is let go of.
    std::wstring line = L"child --helper-wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW(win_module_path().c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, nullptr, &startup, &info));
    U64 child = trace_process_creation(info.hProcess);
    EXPECT_TRUE(trace_process_alive(info.dwProcessId, child));
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, INFINITE);
    // Ended, though this handle keeps its record.
    EXPECT_FALSE(trace_process_alive(info.dwProcessId, child));
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    EXPECT_FALSE(trace_process_alive(info.dwProcessId, child));
}

TEST(SnoopWindowsSessionNames, LossesAreReportedWhenTheyGrow)
{
    TraceLostCounts reported = {};
    struct Step {
        TraceLostCounts now;
        bool report;
    } steps[] = {
        {{0, 0, 0}, false}, {{3, 0, 0}, true},  {{3, 0, 0}, false}, {{0, 0, 0}, false},
        {{3, 0, 0}, false}, {{3, 1, 0}, true},  {{3, 1, 2}, true},  {{3, 1, 2}, false},
        {{4, 1, 2}, true},
    };
    for (size_t i = 0; i < std::size(steps); i += 1) {
        EXPECT_EQ(trace_lost_report(&reported, steps[i].now), steps[i].report) << i;
    }
}

TEST(SnoopWindowsSession, StoppingALeftoverSessionWithoutRightsAsksForThem)
{
    struct Case {
        ULONG code;
        RecordError error;
    } cases[] = {
        {ERROR_SUCCESS, 0},       {ERROR_MORE_DATA, 0},           {ERROR_WMI_INSTANCE_NOT_FOUND, 0},
        {ERROR_ACCESS_DENIED, 2}, {ERROR_INVALID_PARAMETER, 1},   {ERROR_BAD_LENGTH, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trace_record_error_from_stop(c.code), c.error) << c.code;
    }
    EXPECT_EQ(win_string(record_error_message(2)),
              "Couldn't start recording: The application lacks authorization.");
}

TEST(SnoopWindowsSession, StartThatCannotConsumeCleansUpEverything)
{
    snoop_queue_init();
    bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    for (int attempt = 0; attempt < 2; attempt += 1) {
        testing::internal::CaptureStderr();
        RecordError error = trace_windows_start();
        std::string output = testing::internal::GetCapturedStderr();
        if (error == 0) {
            // A real system with the rights to trace: it runs, and stops.
            EXPECT_NE(gTraceThread.u64, 0u);
            trace_windows_stop();
        } else if (under_wine) {
            // Tracing is a stub there: the session starts, opening it fails.
            EXPECT_EQ(error, 1);
            EXPECT_NE(output.find("OpenTrace failed"), std::string::npos) << output;
        }
        EXPECT_EQ(gTraceThread.u64, 0u);
        EXPECT_EQ(g_trace_state, 0);
        EXPECT_EQ(g_trace_session, 0u);
        EXPECT_EQ(g_trace_handle, 0u);
        trace_windows_stop(); // nothing runs: does nothing
        EXPECT_EQ(snoop_take(), nullptr); // no failure event was pushed
    }
    snoop_queue_destroy();
}
