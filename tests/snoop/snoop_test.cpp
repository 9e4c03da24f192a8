// The tracer-to-main-thread queue, the recording stop and the tracer switch.
#include <gtest/gtest.h>

#include <string.h>

#include "os/os.h"
#include "snoop/snoop.h"
#include "snoop/snoop_hooks.h"
#include "snoop/snoop_load.h"

namespace {

// Pushes events built on the stack into the global queue, takes them back as a linked list, and
// checks order, copied texts and arena use. The same fixture then covers snoop_stop, the installed
// tracer and the load sampler, which all work on that queue or on globals beside it. SetUp creates
// the queue and TearDown clears the tracer, the end callback and the recording state before
// destroying it, so no test sees another's leftovers. Tests that need no queue, or need it absent,
// use plain TEST instead.
struct SnoopQueueTest : ::testing::Test {
    void SetUp() override { snoop_queue_init(); }
    void TearDown() override
    {
        trace_install(nullptr);
        g_snoop_capture_end = nullptr;
        g_recording = false;
        g_recording_capture = nullptr;
        snoop_queue_destroy();
    }
};

// Borrows the characters rather than copying them, so the result is good only while `s` lives and
// stays unchanged. The tests rely on that: overwriting the buffer after a push shows whether the
// queue kept its own copy.
S8 text(const char *s)
{
    return S8{(const U8 *)s, (I64)strlen(s)};
}

// The texts stay the caller's, and the time is a fixed base plus the pid in nanoseconds, so events
// with different pids also differ in time: pid 10 gives 1700000000000000010.
SnoopEvent spawn_event(U64 pid, S8 command_line, S8 executable, S8 working_directory)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Spawn;
    e.time = 1700000000000000000ll + (I64)pid;
    e.pid = pid;
    e.ppid = 1;
    e.spawn.command_line = command_line;
    e.spawn.executable = executable;
    e.spawn.working_directory = working_directory;
    return e;
}

I64 list_length(const SnoopEvent *e)
{
    I64 n = 0;
    for (; e; e = e->next) {
        n += 1;
    }
    return n;
}

// Checks three things at once: the same bytes, a zero just past the count, and a different address
// from the producer's buffer. Reading copy.ptr[copy.count] is valid only because the queue stores
// that extra byte, so don't use this on a borrowed S8.
bool zero_terminated_copy(S8 copy, const char *expected, const void *original)
{
    return s8_equal(copy, text(expected)) && copy.ptr[copy.count] == 0 && copy.ptr != original;
}

TEST_F(SnoopQueueTest, TextsAreCopiedAndEventsComeOutInPushOrder)
{
    char command[] = "cc -c a.c";
    char executable[] = "/usr/bin/cc";
    char folder[] = "/src";
    SnoopEvent spawn = spawn_event(10, text(command), text(executable), text(folder));
    snoop_push(&spawn);

    char path[] = "/src/a.c";
    SnoopEvent file = {};
    file.kind = SnoopEventKind_Event;
    file.type = SnoopEventType_File;
    file.pid = 10;
    file.file = {text(path), 1, 0, 0};
    snoop_push(&file);

    SnoopEvent exit = {};
    exit.kind = SnoopEventKind_Event;
    exit.type = SnoopEventType_Exit;
    exit.pid = 10;
    exit.ppid = 1;
    exit.exit.exit_status = -3;
    exit.next = &spawn; // a stale link of the caller's must not reach the list
    snoop_push(&exit);

    // The producer's buffers are reused at once; the queue must not care.
    memset(command, 'x', sizeof(command) - 1);
    // Each memset leaves the final zero alone and comes before the take, so a queue that had kept
    // only pointers would hand out strings of x here.
    memset(executable, 'x', sizeof(executable) - 1);
    memset(folder, 'x', sizeof(folder) - 1);
    memset(path, 'x', sizeof(path) - 1);

    SnoopEvent *e = snoop_take();
    ASSERT_EQ(list_length(e), 3);
    EXPECT_EQ(e->type, (U32)SnoopEventType_Spawn);
    EXPECT_EQ(e->time, spawn.time);
    EXPECT_EQ(e->pid, 10u);
    EXPECT_EQ(e->ppid, 1u);
    EXPECT_TRUE(zero_terminated_copy(e->spawn.command_line, "cc -c a.c", command));
    EXPECT_TRUE(zero_terminated_copy(e->spawn.executable, "/usr/bin/cc", executable));
    EXPECT_TRUE(zero_terminated_copy(e->spawn.working_directory, "/src", folder));
    e = e->next;
    EXPECT_EQ(e->type, (U32)SnoopEventType_File);
    EXPECT_TRUE(zero_terminated_copy(e->file.path, "/src/a.c", path));
    EXPECT_EQ(e->file.read, 1);
    EXPECT_EQ(e->file.write, 0);
    e = e->next;
    EXPECT_EQ(e->type, (U32)SnoopEventType_Exit);
    EXPECT_EQ(e->exit.exit_status, -3);
    // The last event pushed ends the list, although the caller had set its next to the spawn
    // event: the queue sets the links itself.
    EXPECT_EQ(e->next, nullptr);
}

TEST_F(SnoopQueueTest, ExecCopiesItsArgumentVector)
{
    char arg0[] = "rustc";
    char arg1[] = "--crate-name";
    // The empty middle argument has a null pointer and no bytes. It must keep its place, so that
    // the argument after it is still argv[2] and argc stays 3.
    S8 argv[] = {text(arg0), S8{}, text(arg1)};
    SnoopEvent exec = {};
    exec.kind = SnoopEventKind_Event;
    exec.type = SnoopEventType_Exec;
    exec.pid = 7;
    exec.exec.executable = s8("/usr/bin/rustc");
    exec.exec.working_directory = s8("/w");
    exec.exec.argv = argv;
    exec.exec.argc = 3;
    exec.exec.info = 1;
    snoop_push(&exec);
    // Two levels are changed after the push: this line replaces an entry of the caller's array,
    // the next overwrites the characters behind another entry. Copying only the array, or only the
    // texts, would fail one of the checks below.
    argv[0] = s8("changed");
    memset(arg1, 'x', sizeof(arg1) - 1);

    SnoopEvent *e = snoop_take();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->exec.argc, 3u);
    EXPECT_NE(e->exec.argv, argv);
    EXPECT_TRUE(zero_terminated_copy(e->exec.argv[0], "rustc", arg0));
    EXPECT_EQ(e->exec.argv[1].count, 0);
    EXPECT_TRUE(zero_terminated_copy(e->exec.argv[2], "--crate-name", arg1));
    EXPECT_TRUE(s8_equal(e->exec.executable, s8("/usr/bin/rustc")));
    EXPECT_TRUE(s8_equal(e->exec.working_directory, s8("/w")));
    EXPECT_EQ(e->exec.info, 1);
}

// What a push takes from the producer arena beyond the record itself.
I64 string_bytes_of_push(const SnoopEvent *event)
{
    // Measures the growth of the arena's position around one push. The subtraction means something
    // only within one region, hence the check that the push did not move on to a new one.
    Arena *arena = &g_snoop_queue.producer_arena;
    ArenaRegion *region = arena->current;
    I64 before = arena->memory_position;
    snoop_push(event);
    EXPECT_EQ(arena->current, region);
    return arena->memory_position - before - (I64)sizeof(SnoopEvent);
}

TEST_F(SnoopQueueTest, OnlyNonEmptyTextsOfRealEventsTakeQueueMemory)
{
    const char *dangling = "not copied";
    S8 pointer = {(const U8 *)dangling, 10};
    struct Case {
        const char *name;
        SnoopEvent event;
        I64 string_bytes;
    };
    SnoopEvent failed = spawn_event(1, pointer, pointer, pointer);
    failed.kind = SnoopEventKind_Failed;
    failed.error_code = 2;
    SnoopEvent dropped = failed;
    dropped.kind = SnoopEventKind_Dropped;
    // The first case costs 11 bytes: "cc" and its zero make 3, "/bin/cc" and its zero make 8, and
    // the empty folder adds nothing. Counts of 0 and -5 both cost nothing, even with a pointer
    // beside them.
    Case cases[] = {
        {"empty working directory", spawn_event(2, s8("cc"), s8("/bin/cc"), S8{}), 3 + 8},
        {"texts with a pointer but no count", spawn_event(3, S8{pointer.ptr, 0}, S8{pointer.ptr, -5}, S8{}), 0},
        {"failed event keeps its payload as it came", failed, 0},
        {"dropped event keeps its payload as it came", dropped, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Start from an aligned position so the record needs no padding.
        arena_push(&g_snoop_queue.producer_arena, 0, 8);
        EXPECT_EQ(string_bytes_of_push(&c.event), c.string_bytes);
    }
    SnoopEvent *e = snoop_take();
    ASSERT_EQ(list_length(e), 4);
    EXPECT_EQ(e->spawn.working_directory.count, 0);
    // An empty text comes out with a count of 0 and a pointer that is not null, though the S8{}
    // pushed had a null one. The negative count of the next event is likewise turned into 0, and
    // its pointer is not the caller's.
    EXPECT_NE(e->spawn.working_directory.ptr, nullptr);
    e = e->next;
    EXPECT_EQ(e->spawn.command_line.count, 0);
    EXPECT_EQ(e->spawn.executable.count, 0);
    EXPECT_NE(e->spawn.executable.ptr, pointer.ptr);
    // The failed and the dropped event remain. Their texts still point at the caller's memory, so
    // a consumer must not count on those payloads outliving the producer.
    for (e = e->next; e; e = e->next) {
        EXPECT_EQ(e->spawn.command_line.ptr, pointer.ptr);
        EXPECT_EQ(e->spawn.working_directory.ptr, pointer.ptr);
        EXPECT_EQ(e->error_code, 2);
    }
}

TEST_F(SnoopQueueTest, TakesSwapTheArenasAndReuseTheOldBatch)
{
    // A take with nothing pushed still swaps.
    ArenaRegion *first_producer = g_snoop_queue.producer_arena.first;
    // With two arenas trading places, the producer can fill one while the consumer reads the
    // other. The regions' addresses are noted here to show that a take exchanges them rather than
    // copying events.
    ArenaRegion *first_consumer = g_snoop_queue.consumer_arena.first;
    EXPECT_EQ(snoop_take(), nullptr);
    EXPECT_EQ(g_snoop_queue.producer_arena.first, first_consumer);
    EXPECT_EQ(g_snoop_queue.consumer_arena.first, first_producer);

    SnoopEvent event = spawn_event(5, s8("a"), s8("b"), s8("c"));
    snoop_push(&event);
    SnoopEvent *batch = snoop_take();
    ASSERT_EQ(list_length(batch), 1);
    EXPECT_EQ(snoop_take(), nullptr);
    // The second take rewound the first batch's arena and handed it to the
    // producer: the next event lands where the old one was.
    SnoopEvent later = spawn_event(6, s8("d"), s8("e"), s8("f"));
    snoop_push(&later);
    EXPECT_EQ(g_snoop_queue.head, batch);
    // The old pointer now shows the new event. A batch may therefore be read only until the next
    // take, and whatever must last longer has to be copied out first.
    EXPECT_EQ(batch->pid, 6u);
}

TEST_F(SnoopQueueTest, LargeBatchesSpanRegionsAndKeepEveryText)
{
    char line[600];
    memset(line, 'q', sizeof(line));
    for (int i = 0; i < 1000; i += 1) {
        // Lengths run from 100 to 499, so event 450 carries 150 bytes. `line` has no terminating
        // zero, which leaves the count as the only thing that bounds the text.
        SnoopEvent e = spawn_event((U64)i, S8{(const U8 *)line, 100 + i % 400}, s8("/bin/x"), s8("/"));
        snoop_push(&e);
    }
    int seen = 0;
    for (SnoopEvent *e = snoop_take(); e; e = e->next, seen += 1) {
        ASSERT_EQ(e->pid, (U64)seen);
        ASSERT_EQ(e->spawn.command_line.count, 100 + seen % 400);
        ASSERT_EQ(e->spawn.command_line.ptr[e->spawn.command_line.count - 1], 'q');
    }
    EXPECT_EQ(seen, 1000);
}

// ---- One producer thread, one consumer ------------------------------------------------

void produce_numbered(void *arg)
{
    int count = *(int *)arg;
    for (int i = 0; i < count; i += 1) {
        // The buffer is on the stack and is written again on each turn, so the push must have
        // copied the text before it returns.
        char digits[32];
        int n = snprintf(digits, sizeof(digits), "job %d", i);
        SnoopEvent e = spawn_event((U64)i, S8{(const U8 *)digits, n}, s8("/bin/sh"), s8("/tmp"));
        snoop_push(&e);
    }
}

TEST_F(SnoopQueueTest, ConsumerTakingWhileTheProducerPushesLosesNothing)
{
    int count = 20000;
    Thread producer = thread_create(produce_numbered, &count);
    ASSERT_NE(producer.u64, 0u);
    // The pid expected next. It rises by one per event across all batches, so a lost, repeated or
    // reordered event fails at the first mismatch.
    int next = 0;
    // Bounded, so a lost event fails the test instead of hanging it.
    U64 deadline = os_now_microseconds() + 60 * 1000000ull;
    while (next < count && os_now_microseconds() < deadline) {
        // A take returns null at once when nothing is queued, so the outer loop polls. Each batch
        // is walked to its end before the next take, which would recycle its memory.
        for (SnoopEvent *e = snoop_take(); e; e = e->next) {
            char digits[32];
            int n = snprintf(digits, sizeof(digits), "job %d", next);
            ASSERT_EQ(e->pid, (U64)next);
            ASSERT_TRUE(s8_equal(e->spawn.command_line, S8{(const U8 *)digits, n}));
            next += 1;
        }
    }
    EXPECT_TRUE(thread_join(producer));
    EXPECT_EQ(next, count);
    // Checked after the join, when nothing can be pushed any more: the queue must be empty, with
    // no event beyond the expected count.
    EXPECT_EQ(snoop_take(), nullptr);
}

// ---- Recording stop and the tracer switch ------------------------------------------------

struct FakeTracer {
    int starts;
    int stops;
    RecordError start_result;
    int events_pushed_by_stop;
};

// Global because a Tracer is made of plain functions that get no context. It outlives a test, so
// each test that uses it sets it afresh.
FakeTracer g_fake;

RecordError fake_start(void)
{
    g_fake.starts += 1;
    return g_fake.start_result;
}

// Pushes from inside the stop call, which shows that snoop_stop empties the queue after stopping
// the tracer and not before.
void fake_stop(void)
{
    g_fake.stops += 1;
    // A tracer may still push while it shuts down; those must be discarded too.
    for (int i = 0; i < g_fake.events_pushed_by_stop; i += 1) {
        SnoopEvent e = spawn_event(100, s8("late"), s8("/bin/late"), s8("/"));
        snoop_push(&e);
    }
}

const Tracer k_fake_tracer = {fake_start, fake_stop, nullptr};

struct EndCall {
    Capture *capture;
    I64 now;
    int calls;
};

EndCall g_end_call;

void record_end(Capture *capture, I64 now)
{
    g_end_call.capture = capture;
    g_end_call.now = now;
    g_end_call.calls += 1;
}

TEST_F(SnoopQueueTest, StopEndsTheRecordingAndDiscardsWhatIsQueued)
{
    struct Case {
        const char *name;
        bool recording;
        bool capture_attached;
        bool end_raised;
    };
    const Case cases[] = {
        {"recording into a capture", true, true, true},
        {"no recording running", false, true, false},
        {"recording without a capture", true, false, false},
    };
    Capture *fake_capture = (Capture *)&g_end_call; // only its address is passed on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two late events from the fake's stop join the one queued below, so three have to be gone
        // once snoop_stop returns.
        g_fake = FakeTracer{0, 0, 0, 2};
        g_end_call = EndCall{};
        trace_install(&k_fake_tracer);
        g_snoop_capture_end = record_end;
        g_recording = c.recording;
        g_recording_capture = c.capture_attached ? fake_capture : nullptr;
        SnoopEvent queued = spawn_event(9, s8("queued"), s8("/bin/q"), s8("/"));
        snoop_push(&queued);

        I64 before = os_now_unix_ns();
        snoop_stop();

        // The fake was never started here, yet its stop is called in all three cases. Only the end
        // callback depends on both a running recording and an attached capture.
        EXPECT_EQ(g_fake.stops, 1);
        EXPECT_FALSE(g_recording);
        EXPECT_EQ(g_recording_capture, nullptr);
        EXPECT_EQ(snoop_take(), nullptr);
        EXPECT_EQ(g_end_call.calls, c.end_raised ? 1 : 0);
        if (c.end_raised) {
            EXPECT_EQ(g_end_call.capture, fake_capture);
            EXPECT_GE(g_end_call.now, before);
        }
    }
}

TEST_F(SnoopQueueTest, TraceStartAndStopDriveTheInstalledTracer)
{
    EXPECT_EQ(trace_start(), 1) << "without a tracer nothing can record";
    trace_stop(); // nothing runs: nothing happens

    // The start result of 3 must come back unchanged from trace_start. That failure does not block
    // a retry: the second start returns 0, which makes two starts, and one stop, as the earlier
    // trace_stop had no tracer to call.
    g_fake = FakeTracer{0, 0, 3, 0};
    trace_install(&k_fake_tracer);
    EXPECT_EQ(trace_start(), 3);
    g_fake.start_result = 0;
    EXPECT_EQ(trace_start(), 0);
    trace_stop();
    EXPECT_EQ(g_fake.starts, 2);
    EXPECT_EQ(g_fake.stops, 1);
}

// A load sample is the busy share of the CPU time that passed between two
// readings, in thousandths of a core, with the later memory figures.
TEST(LoadSample, BusyShareOfTheIntervalInThousandthsOfACore)
{
    struct Case {
        const char *name;
        LoadReading before, after;
        U32 want_milli;
    };
    // The first two figures are busy and total CPU time, then come the core count, memory used and
    // memory total. The result is busy growth over total growth, times cores, times 1000: 200 of
    // 800 on two cores gives 500. Growth of 500 in 400 on four cores would give 5000 and is capped
    // at 4000. A total that stands still or goes back gives 0.
    const LoadReading start = {1000, 4000, 4, 100, 1000};
    const Case cases[] = {
        {"one of four cores busy", start, {1100, 4400, 4, 200, 1000}, 1000},
        {"all busy", start, {1400, 4400, 4, 200, 1000}, 4000},
        {"idle", start, {1000, 4400, 4, 200, 1000}, 0},
        {"half of two cores", start, {1200, 4800, 2, 200, 1000}, 500},
        {"no time passed", start, {1000, 4000, 4, 200, 1000}, 0},
        {"counters went back", start, {900, 3900, 4, 200, 1000}, 0},
        {"busy counted past the total", start, {1500, 4400, 4, 200, 1000}, 4000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SnoopEvent e = load_event_between(&k.before, &k.after, 123);
        EXPECT_EQ(e.kind, (U32)SnoopEventKind_Event);
        EXPECT_EQ(e.type, (U32)SnoopEventType_Load);
        EXPECT_EQ(e.pid, 0u);
        EXPECT_EQ(e.time, 123);
        EXPECT_EQ(e.load.cpu_milli, k.want_milli);
        // The core count is the later reading's, as the two-core case shows: its first reading
        // says 4.
        EXPECT_EQ(e.load.cpu_count, k.after.cpu_count);
        EXPECT_EQ(e.load.memory_used, 200u);
        EXPECT_EQ(e.load.memory_total, 1000u);
    }
}

// The sampler pushes its first sample an interval after it starts, and
// none before.
TEST_F(SnoopQueueTest, SamplerPushesOneSampleEachIntervalAndNoneBefore)
{
    LoadSampler sampler;
    load_sampler_start(&sampler);
    EXPECT_GT(load_sampler_wait_ms(&sampler), 0);
    EXPECT_LE(load_sampler_wait_ms(&sampler), LOAD_SAMPLE_INTERVAL_MS);
    load_sampler_tick(&sampler);
    EXPECT_EQ(snoop_take(), nullptr);
    // The wait is in whole milliseconds and the sleep in microseconds. The extra 1000 adds a
    // millisecond, so that the interval has surely passed when the wait is checked for 0.
    os_sleep_microseconds((U64)load_sampler_wait_ms(&sampler) * 1000 + 1000);
    EXPECT_EQ(load_sampler_wait_ms(&sampler), 0);
    load_sampler_tick(&sampler);
    SnoopEvent *e = snoop_take();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, (U32)SnoopEventType_Load);
    // These figures come from the machine running the test, so only lower bounds can be checked.
    EXPECT_GT(e->load.memory_total, 0u);
    EXPECT_GE(e->load.cpu_count, 1u);
    EXPECT_EQ(e->next, nullptr);
    // The next is an interval later again.
    EXPECT_GT(load_sampler_wait_ms(&sampler), 0);
}

TEST(RecordErrorMessage, EachCodeHasItsMessage)
{
    const char *expected[] = {
        "",
        "Recording failed.",
        "Couldn't start recording: The application lacks authorization.",
        "Couldn't start recording: There are too many clients capturing events.",
        "Couldn't start recording: Enable Full Disk Access in System Settings.",
        "Couldn't connect to the recording extension.",
        "The recording extension needs to be updated.",
    };
    // The position in the table is the code, from 0, which has an empty message, to 6. The first
    // code past the end, 7, must stop the program.
    for (int code = 0; code < ArrayCount(expected); code += 1) {
        EXPECT_TRUE(s8_equal(record_error_message((RecordError)code), text(expected[code])))
            << "code " << code;
    }
    EXPECT_DEATH(record_error_message(7), "assert failed 'Unreachable!'");
}

// ---- Misuse -----------------------------------------------------------------------------

TEST(SnoopQueueMisuse, StopsWithTheCheckThatFailed)
{
    // Without the fixture no queue exists here, which is what the first three checks need.
    // EXPECT_DEATH runs its statement in a child process, so the test carries on after each one.
    SnoopEvent e = {};
    EXPECT_DEATH(snoop_push(&e),
                 "snoop\\.cpp:[0-9]+: assert failed 'queue->producer_arena.first != NULL'");
    EXPECT_DEATH(snoop_take(),
                 "snoop\\.cpp:[0-9]+: assert failed 'queue->producer_arena.first != NULL'");
    EXPECT_DEATH(snoop_queue_destroy(),
                 "snoop\\.cpp:[0-9]+: assert failed 'g_snoop_queue.producer_arena.first != NULL'");
    snoop_queue_init();
    EXPECT_DEATH(snoop_queue_init(),
                 "snoop\\.cpp:14: assert failed 'g_snoop_queue.producer_arena.first == NULL'");
    // The second init died only in the child, so the queue made above still exists in this
    // process. Left in place, it would make the next SnoopQueueTest fail in its SetUp.
    snoop_queue_destroy();
}

} // namespace
