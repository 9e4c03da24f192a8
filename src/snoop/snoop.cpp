// The tracer-to-main-thread event queue, recording globals and tracer switch.
#include "os/os.h"
#include "snoop/snoop.h"
#include "snoop/snoop_hooks.h"

// Carries events from a tracer to the main thread and drives whichever tracer is installed. Pushed
// events form a linked list in the producer arena, built under the lock; a take detaches the whole
// list and swaps the two arenas, so the consumer reads the events without copying them again. The
// queue must be set up before the first push or take, and torn down only after the tracer has
// stopped. Stopping a recording joins both halves: it stops the tracer, then empties the queue.
SnoopQueue g_snoop_queue;
bool g_recording;
Capture *g_recording_capture;
SnoopCaptureEndFunc *g_snoop_capture_end;
static void snoop_copy_payload(Arena *arena, SnoopEvent *event);

void snoop_queue_init(void)
{
    // A null first block marks a queue that is not set up; destroy restores that state, so init
    // may run again.
    Assert(g_snoop_queue.producer_arena.first == NULL);
    g_snoop_queue = SnoopQueue{};
    mutex_init(&g_snoop_queue.lock);
    arena_setup(&g_snoop_queue.producer_arena);
    arena_setup(&g_snoop_queue.consumer_arena);
}

void snoop_queue_destroy(void)
{
    Assert(g_snoop_queue.producer_arena.first != NULL);
    // Frees the batch from the last take too, so its events and texts must no longer be in use.
    arena_release(&g_snoop_queue.producer_arena);
    arena_release(&g_snoop_queue.consumer_arena);
    mutex_destroy(&g_snoop_queue.lock);
    g_snoop_queue = SnoopQueue{};
}

void snoop_push(const SnoopEvent *event)
{
    SnoopQueue *queue = &g_snoop_queue;
    // Held while copying as well as linking: a take swaps the arenas under this lock, so an event
    // and its texts land in the same batch.
    mutex_enter(&queue->lock);
    Assert(queue->producer_arena.first != NULL);
    SnoopEvent *copy = arena_push_array<SnoopEvent>(&queue->producer_arena, 1);
    *copy = *event;
    // The copy becomes the tail, so a link left in the caller's event must not survive.
    copy->next = NULL;
    if (copy->kind == SnoopEventKind_Event) {
        snoop_copy_payload(&queue->producer_arena, copy);
    }
    // The tail is null exactly when the list is empty, because a take clears both ends together.
    if (queue->tail) {
        queue->tail->next = copy;
    } else {
        queue->head = copy;
    }
    queue->tail = copy;
    mutex_leave(&queue->lock);
}

SnoopEvent snoop_file_event(I64 time, U64 pid, S8 path, bool read, bool write)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_File;
    e.time = time;
    e.pid = pid;
    e.file.path = path;
    e.file.read = read ? 1 : 0;
    e.file.write = write ? 1 : 0;
    return e;
}

SnoopEvent snoop_exit_event(I64 time, U64 pid, U64 ppid, I64 exit_status)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Exit;
    e.time = time;
    e.pid = pid;
    e.ppid = ppid;
    e.exit.exit_status = exit_status;
    return e;
}

void snoop_push_file(I64 time, U64 pid, S8 path, bool read, bool write)
{
    SnoopEvent e = snoop_file_event(time, pid, path, read, write);
    snoop_push(&e);
}

// ---- Tracer switch ---------------------------------------------------------------------

static bool g_trace_for_launch;

void trace_for_launch(bool launched)
{
    g_trace_for_launch = launched;
}

bool trace_is_for_launch(void)
{
    return g_trace_for_launch;
}

static const Tracer *g_tracer; // the backend that trace_start and trace_stop drive
void trace_install(const Tracer *tracer)
{
    g_tracer = tracer;
}

static bool g_trace_sees_other_users;

bool trace_sees_other_users(void)
{
    return g_trace_sees_other_users;
}

void trace_sees_other_users_set(bool sees)
{
    g_trace_sees_other_users = sees;
}

RecordError trace_start(void)
{
    // Cleared before the tracer's start runs, so that start can set it to true.
    g_trace_sees_other_users = false;
    if (!g_tracer || !g_tracer->start) {
        // With no tracer to start, the caller gets the general error, "Recording failed."
        return 1;
    }
    return g_tracer->start();
}

void trace_stop(void)
{
    if (g_tracer && g_tracer->stop) {
        g_tracer->stop();
    }
}

void trace_flush(void)
{
    if (g_tracer && g_tracer->flush) {
        g_tracer->flush();
    }
}

// ---- Consumer side ---------------------------------------------------------------------

SnoopEvent *snoop_take(void)
{
    SnoopQueue *queue = &g_snoop_queue;
    Assert(queue->producer_arena.first != NULL);
    // The producer never touches the consumer arena, so it is rewound unlocked.
    arena_clear(&queue->consumer_arena);
    mutex_enter(&queue->lock);
    // Only the arena headers trade places. After pushes A and B, a take returns A, B from what is
    // now the consumer arena; the next take rewinds that arena and ends their life.
    Arena taken = queue->producer_arena;
    queue->producer_arena = queue->consumer_arena;
    queue->consumer_arena = taken;
    SnoopEvent *events = queue->head;
    queue->head = NULL;
    queue->tail = NULL;
    mutex_leave(&queue->lock);
    return events;
}

void snoop_stop(void)
{
    // Comes first because it joins the tracer's threads; otherwise events could still arrive after
    // the queue is emptied below.
    trace_stop();
    // Needs g_recording still set, so a second stop does not end the capture twice.
    if (g_recording_capture && g_recording && g_snoop_capture_end) {
        g_snoop_capture_end(g_recording_capture, os_now_unix_ns());
    }
    g_recording = false;
    // Whatever the tracer left in the queue belongs to no recording now.
    while (snoop_take()) {
    }
    g_recording_capture = NULL;
}

// ---- Copies of the payload ---------------------------------------------------------

// Texts of zero length share one static empty text and take no queue memory.
static S8 snoop_copy_string(Arena *arena, S8 s)
{
    if (s.count <= 0) {
        return S8{(const U8 *)"", 0};
    }
    // One byte more than the count, for a terminating zero: a 2-byte text takes 3 bytes and keeps
    // count 2.
    U8 *bytes = (U8 *)arena_push(arena, s.count + 1, 1);
    memcpy(bytes, s.ptr, (size_t)s.count);
    bytes[s.count] = 0;
    return S8{bytes, s.count};
}

static void snoop_copy_payload(Arena *arena, SnoopEvent *event)
{
    // The event is already the queue's own copy, but its text pointers are still the caller's;
    // each is replaced here. Forks, exits and load samples hold no texts.
    switch (event->type) {
    case SnoopEventType_File:
        event->file.path = snoop_copy_string(arena, event->file.path);
        break;
    case SnoopEventType_Spawn:
        event->spawn.executable = snoop_copy_string(arena, event->spawn.executable);
        event->spawn.command_line = snoop_copy_string(arena, event->spawn.command_line);
        event->spawn.working_directory = snoop_copy_string(arena, event->spawn.working_directory);
        break;
    case SnoopEventType_Exec: {
        SnoopExec *exec = &event->exec;
        exec->executable = snoop_copy_string(arena, exec->executable);
        exec->working_directory = snoop_copy_string(arena, exec->working_directory);
        // A new array, since exec->argv still points at the caller's, which must stay unchanged.
        // With argc 0 it is null and the loop does not run.
        S8 *argv = exec->argc ? arena_push_array<S8>(arena, exec->argc) : NULL;
        for (U32 i = 0; i < exec->argc; i += 1) {
            argv[i] = snoop_copy_string(arena, exec->argv[i]);
        }
        exec->argv = argv;
    } break;
    default:
        break;
    }
}

// ---- Error messages ----------------------------------------------------------------------

S8 record_error_message(RecordError code)
{
    switch (code) {
    case 0:
        return S8{};
    case 1:
        return s8("Recording failed.");
    // The Linux connector tracer returns this when binding or subscribing fails with EPERM or
    // EACCES.
    case 2:
        return s8("Couldn't start recording: The application lacks authorization.");
    case 3:
        return s8("Couldn't start recording: There are too many clients capturing events.");
    case 4:
        return s8("Couldn't start recording: Enable Full Disk Access in System Settings.");
    case 5:
        return s8("Couldn't connect to the recording extension.");
    case 6:
        return s8("The recording extension needs to be updated.");
    default:
        InvalidPath();
    }
}
