// The kernel event decoder on records built from the payload layouts (both
// pointer sizes, file I/O versions 2 and 3, malformed payloads), a real
// process's working directory read from its memory, and the session's
// clean-up when it cannot be consumed (as under wine, where tracing is a stub).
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

// A process start payload: ids, a security identifier with `sub_authorities`
// parts at 52, the image name and the command line.
Bytes process_payload(U32 pid, U32 ppid, U32 status, U8 sub_authorities, const std::string &image,
                      const std::wstring &command)
{
    Bytes b;
    b.pointer(0, 0xfffffa8000001234ull, 8);
    b.u32(8, pid);
    b.u32(12, ppid);
    b.u32(20, status);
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

std::vector<SnoopEvent> taken(void)
{
    std::vector<SnoopEvent> events;
    for (SnoopEvent *e = snoop_take(); e; e = e->next) {
        events.push_back(*e);
    }
    return events;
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

    std::vector<SnoopEvent> events = taken();
    ASSERT_EQ(events.size(), 2u);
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
}

TEST_F(SnoopWindows, MalformedProcessStartsBecomeDroppedEvents)
{
    Bytes short_payload = process_payload(9, 4, 0, 0, "a.exe", L"a");
    short_payload.data.resize(59);
    Bytes huge_sid = process_payload(9, 4, 0, 0, "a.exe", L"a");
    huge_sid.data[53] = 200; // an identifier that reaches past the payload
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
        {"59 bytes", short_payload},   {"identifier too long", huge_sid},
        {"image name open", open_image}, {"command line open", open_command},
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

TEST_F(SnoopWindows, WorkingDirectoryIsReadFromTheNewProcess)
{
    WinTempFolder folder;
    std::wstring directory = folder.at(L"work \x00e9");
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    std::wstring line = L"child --helper-wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW(win_module_path().c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, directory.c_str(), &startup, &info));
    feed(g_trace_process_provider, TRACE_OPCODE_PROCESS_START, 4, 8, 0,
         process_payload(info.dwProcessId, GetCurrentProcessId(), 0, 1, "child.exe", L"child"));
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    std::vector<SnoopEvent> events = taken();
    ASSERT_EQ(events.size(), 1u);
    std::string read = win_string(events[0].spawn.working_directory);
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
