// Recording start and the per-frame drain, fed by a tracer of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "model/capture_session.h"

namespace {

// Puts a counting stub in place of the real tracer and plays its part by pushing events into the
// snoop queue. recording_start attaches a capture and starts the tracer, recording_drain turns the
// queued events into capture events and reports whether there were any and which error came with
// them, and snoop_stop detaches the capture again. The queue and the tracer have to be ready
// before a recording starts. This struct holds the result that the stub's start returns and counts
// its calls.
struct TestTracer {
    RecordError start_result = 0;
    int starts = 0;
    int stops = 0;
};
// Global because the tracer's functions take no context argument. SetUp resets it, so counts do
// not carry over between tests.
TestTracer g_test_tracer;

RecordError test_trace_start(void)
{
    g_test_tracer.starts += 1;
    return g_test_tracer.start_result;
}

void test_trace_stop(void)
{
    g_test_tracer.stops += 1;
}

const Tracer test_tracer = {test_trace_start, test_trace_stop, nullptr};

struct SessionFixture : ::testing::Test {
    Capture c = {};
    void SetUp() override
    {
        g_test_tracer = TestTracer{};
        snoop_queue_init();
        trace_install(&test_tracer);
        capture_init(&c);
    }
    void TearDown() override
    {
        // Stopping comes first, while the stub is still installed and the capture still exists,
        // because the recording keeps a pointer to the capture.
        snoop_stop();
        trace_install(nullptr);
        snoop_queue_destroy();
        capture_release(&c);
    }

    static void push_spawn(U64 pid, U64 ppid, I64 t, S8 exe, S8 cwd = S8{})
    {
        // Zeroed first, so fields that a test does not set are empty. The executable doubles as
        // the command line.
        SnoopEvent e = {};
        e.kind = SnoopEventKind_Event;
        e.type = SnoopEventType_Spawn;
        e.pid = pid;
        e.ppid = ppid;
        e.time = t;
        e.spawn.executable = exe;
        e.spawn.command_line = exe;
        e.spawn.working_directory = cwd;
        snoop_push(&e);
    }
    // Pushes a message about the recording itself, such as lost events or a failure, with no
    // process attached.
    static void push_kind(U32 kind, U8 error = 0)
    {
        SnoopEvent e = {};
        e.kind = kind;
        e.error_code = error;
        snoop_push(&e);
    }
};

// The caller shows the error: the window in a message box, where this layer
// has none to show it in.
TEST_F(SessionFixture, StartFailureIsReturnedForTheCallerToShowAndNothingRecords)
{
    g_test_tracer.start_result = 2;
    ::testing::internal::CaptureStderr();
    // The tracer's own code has to come back unchanged.
    EXPECT_EQ(recording_start(&c), 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Couldn't start recording"), std::string::npos) << err;
    EXPECT_FALSE(g_recording);
    // A failed start leaves the capture attached although nothing records; it takes snoop_stop to
    // clear the pointer.
    EXPECT_EQ(g_recording_capture, &c);
}

TEST_F(SessionFixture, FailureInTheBatchStopsTheRecordingAfterTheEventsBeforeIt)
{
    ASSERT_EQ(recording_start(&c), 0);
    ASSERT_TRUE(g_recording);
    push_spawn(1, 0, 1000, s8("/usr/bin/make"));
    push_spawn(2, 1, 2000, s8("/bin/sh"));
    push_kind(SnoopEventKind_Failed, 1);
    // Queued behind the failure, so it has to be discarded: the counts below stay at two.
    push_spawn(3, 1, 3000, s8("/bin/sh"));
    RecordingDrain d = recording_drain(&c);
    EXPECT_TRUE(d.processed);
    EXPECT_EQ(d.error, 1);
    EXPECT_FALSE(g_recording);
    EXPECT_EQ(g_test_tracer.stops, 2); // once before starting, once for the failure
    EXPECT_EQ(c.event_count, 2u);
    EXPECT_EQ(c.process_count, 2u);
    EXPECT_EQ(c.row_count, 3u); // laid out after the batch
    EXPECT_GT(c.end_time, 3000); // raised to the wall clock
}

TEST_F(SessionFixture, DroppedEventsAreFlaggedAndEventsAfterStopAreDiscarded)
{
    ASSERT_EQ(recording_start(&c), 0);
    push_kind(SnoopEventKind_Dropped);
    push_spawn(1, 0, 1000, s8("/bin/a"));
    RecordingDrain d = recording_drain(&c);
    EXPECT_TRUE(d.processed);
    // Lost events set a flag and are not themselves counted as an event.
    EXPECT_EQ(c.events_dropped, 1);
    EXPECT_EQ(c.event_count, 1u);

    // Nothing queued: only the end time follows the clock.
    I64 before = c.end_time;
    d = recording_drain(&c);
    EXPECT_FALSE(d.processed);
    EXPECT_GE(c.end_time, before);

    snoop_stop();
    EXPECT_FALSE(g_recording);
    EXPECT_EQ(g_recording_capture, nullptr);
    // The queue still accepts events after the stop, but the drain throws them away without
    // reporting work done.
    push_spawn(2, 0, 2000, s8("/bin/b"));
    d = recording_drain(&c);
    EXPECT_FALSE(d.processed);
    EXPECT_EQ(c.event_count, 1u);
}

TEST_F(SessionFixture, ConversionInternsTextsAndCarriesExecArguments)
{
    ASSERT_EQ(recording_start(&c), 0);
    push_spawn(1, 0, 1000, s8("/bin/sh"), s8("/src"));
    S8 argv[] = {s8("cc"), s8("-c"), s8("main.c")};
    SnoopEvent exec = {};
    exec.kind = SnoopEventKind_Event;
    exec.type = SnoopEventType_Exec;
    exec.pid = 1;
    exec.time = 1100;
    exec.exec.executable = s8("/usr/bin/cc");
    exec.exec.working_directory = s8("/src");
    exec.exec.argv = argv;
    exec.exec.argc = 3;
    // The push copies the event, so the same struct can be altered and pushed again below without
    // changing the first one.
    snoop_push(&exec);
    // A process that was running before the recording started.
    exec.pid = 77;
    // This flag makes the drain store an Info event instead of an Exec.
    exec.exec.info = 1;
    exec.exec.executable = s8("/usr/bin/ninja");
    snoop_push(&exec);
    SnoopEvent file = {};
    file.kind = SnoopEventKind_Event;
    file.type = SnoopEventType_File;
    file.pid = 1;
    file.time = 1200;
    file.file.path = s8("");
    file.file.read = 1;
    snoop_push(&file);
    recording_drain(&c);

    ASSERT_EQ(c.event_count, 4u);
    CaptureEvent spawn = capture_event_get(&c, 0);
    EXPECT_EQ(spawn.type, CaptureEventType_Spawn);
    EXPECT_TRUE(s8_equal(capture_string(&c, spawn.spawn.working_directory), s8("/src")));
    CaptureEvent e = capture_event_get(&c, 1);
    ASSERT_EQ(e.type, CaptureEventType_Exec);
    ASSERT_EQ(e.exec.argc, 3u);
    // Arguments are stored as indexes into the capture's string set, not as text.
    EXPECT_TRUE(s8_equal(string_set_get(&c.strings, (I32)e.exec.args[2]), s8("main.c")));
    EXPECT_EQ(e.exec.working_directory, spawn.spawn.working_directory); // one copy per text
    Process *p = c.first_root;
    // The exec has also been applied to process 1, not just recorded as an event.
    ASSERT_EQ(p->last_exec->argc, 3u);
    EXPECT_TRUE(s8_equal(p->last_exec->argv[1], s8("-c")));

    CaptureEvent info = capture_event_get(&c, 2);
    EXPECT_EQ(info.type, CaptureEventType_Info);
    // An Info event has a single command line, so the arguments are joined with spaces. It is
    // filed by pid in a separate map.
    EXPECT_TRUE(s8_equal(capture_string(&c, info.spawn.command_line), s8("cc -c main.c")));
    EXPECT_NE(hm_get_u64(&c.pid_to_info, 77), nullptr);

    CaptureEvent f = capture_event_get(&c, 3);
    EXPECT_EQ(f.type, CaptureEventType_File);
    EXPECT_TRUE(s8_equal(string_set_get(&c.strings, (I32)f.file.path), s8(""))); // interned too
    EXPECT_NE(p->reads, nullptr);
}

TEST_F(SessionFixture, StopRaisesTheEndTimeOfARunningRecording)
{
    ASSERT_EQ(recording_start(&c), 0);
    push_spawn(1, 0, 1000, s8("/bin/a"));
    recording_drain(&c);
    // Set far in the past after the last drain, so that only snoop_stop can account for the later
    // value.
    c.end_time = 5;
    snoop_stop();
    EXPECT_GT(c.end_time, 1600000000ll * 1000000000ll); // a wall-clock time (after 2020)
    EXPECT_FALSE(g_recording);
}

} // namespace
