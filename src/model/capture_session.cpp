// Starting a recording and draining the tracer's queue into the capture.
#include "model/capture_session.h"

#include "os/os.h"
#include "snoop/snoop_hooks.h"

// Moves the end forward and never back, so a time that arrives late or out of order can't shorten
// the recording. recording_start also hands it to the tracer as a hook.
static void capture_raise_end(Capture *c, I64 t)
{
    if (t > c->end_time) {
        c->end_time = t;
    }
}

RecordError recording_start(Capture *c)
{
    // The tracer is stopped before anything else, because the capture it may still be reporting to
    // is released two steps further down. The hook and the global capture pointer are in place
    // before trace_start, so they hold from the first event on.
    snoop_stop();
    g_snoop_capture_end = capture_raise_end;
    g_recording_capture = c;
    capture_release(c);
    capture_init(c);
    // By now the old contents are gone, so a failed start leaves an empty capture that is set up,
    // not the previous recording.
    RecordError error = trace_start();
    if (error == 0) {
        g_recording = true;
        c->holds_other_users = trace_sees_other_users() ? 1 : 0;
    }
    return error;
}

// 1-based id of a text; 0 for a missing or empty one, which is not interned.
static U32 capture_text_id(Capture *c, S8 text)
{
    if (!text.ptr || text.count <= 0) {
        return 0;
    }
    // The shift by one keeps 0 free for "no text": a text at index 0 of the set gets id 1.
    return (U32)string_set_intern(&c->strings, &c->arena, text) + 1;
}

// The argument vector joined with spaces, for records that keep one text.
static S8 snoop_exec_command_line(Arena *arena, const SnoopExec *exec)
{
    S8List parts = {};
    // Runs from the last argument to the first because each one is pushed to the front, which
    // leaves the list in argv order. Testing i > 0 and reading i - 1 keeps the unsigned counter
    // from wrapping when argc is 0.
    for (U32 i = exec->argc; i > 0; i -= 1) {
        s8_list_push_front(&parts, arena, exec->argv[i - 1]);
    }
    return s8_list_join(arena, parts, S8Join{S8{}, s8(" "), S8{}});
}

CaptureEvent capture_event_from_snoop(Capture *c, const SnoopEvent *e)
{
    CaptureEvent out;
    // Cleared whole, so fields that a case below doesn't set read as 0.
    memset(&out, 0, sizeof(out));
    out.pid = e->pid;
    out.time = e->time;
    out.tracer_ppid = e->ppid;
    switch (e->type) {
    case SnoopEventType_Fork:
        out.type = CaptureEventType_Fork;
        out.fork.parent_pid = e->ppid;
        break;
    case SnoopEventType_Exec:
        if (e->exec.info) {
            // A process that started before the recording: what it runs is
            // kept until a process for it (or a fork of it) appears.
            ArenaTemp scratch = scratch_begin(nullptr, 0);
            // Info events use the spawn fields. Their parent_pid stays 0; the parent the tracer
            // saw is in tracer_ppid only.
            out.type = CaptureEventType_Info;
            out.spawn.executable = capture_text_id(c, e->exec.executable);
            out.spawn.command_line = capture_text_id(c, snoop_exec_command_line(scratch.arena, &e->exec));
            out.spawn.working_directory = capture_text_id(c, e->exec.working_directory);
            scratch_end(scratch);
        } else {
            out.type = CaptureEventType_Exec;
            out.exec.executable = capture_text_id(c, e->exec.executable);
            out.exec.working_directory = capture_text_id(c, e->exec.working_directory);
            out.exec.argc = e->exec.argc;
            out.exec.args = e->exec.argc ? arena_push_array<U32>(&c->arena, e->exec.argc) : nullptr;
            for (U32 i = 0; i < e->exec.argc; i += 1) {
                // Arguments are plain set indexes without the shift of capture_text_id, since an
                // empty argument must keep its place: "cc" followed by "" still gives two entries.
                out.exec.args[i] = (U32)string_set_intern(&c->strings, &c->arena, e->exec.argv[i]);
            }
        }
        break;
    case SnoopEventType_Exit:
        out.type = CaptureEventType_Exit;
        out.exit.status = e->exit.exit_status;
        break;
    case SnoopEventType_Spawn:
        out.type = CaptureEventType_Spawn;
        out.spawn.parent_pid = e->ppid;
        out.spawn.executable = capture_text_id(c, e->spawn.executable);
        out.spawn.command_line = capture_text_id(c, e->spawn.command_line);
        out.spawn.working_directory = capture_text_id(c, e->spawn.working_directory);
        break;
    case SnoopEventType_File:
        out.type = CaptureEventType_File;
        out.file.path = (U32)string_set_intern(&c->strings, &c->arena, e->file.path);
        out.file.read = e->file.read;
        out.file.write = e->file.write;
        break;
    case SnoopEventType_Load:
        out.type = CaptureEventType_Load;
        // A load sample belongs to no process, so the pid copied above is cleared again.
        out.pid = 0;
        out.load.cpu_milli = e->load.cpu_milli;
        out.load.cpu_count = e->load.cpu_count;
        out.load.memory_used = e->load.memory_used;
        out.load.memory_total = e->load.memory_total;
        break;
    default:
        InvalidPath();
    }
    return out;
}

// What a tracer reports beside an exit or a file event becomes an event of
// its own before it: the process's usage (while its id still names it), and
// a file's modification time the first time the recording sees it read.
void capture_ingest_usage_and_stamp(Capture *c, const SnoopEvent *e, const CaptureEvent *event)
{
    if (e->type == SnoopEventType_Exit && e->exit.has_usage) {
        CaptureEvent usage;
        memset(&usage, 0, sizeof(usage));
        usage.type = CaptureEventType_Usage;
        usage.pid = e->pid;
        usage.time = e->time;
        usage.tracer_ppid = e->ppid;
        usage.usage.cpu_user_ns = e->exit.cpu_user_ns;
        usage.usage.cpu_system_ns = e->exit.cpu_system_ns;
        usage.usage.peak_memory = e->exit.peak_memory;
        capture_ingest(c, &usage);
    } else if (e->type == SnoopEventType_File && e->file.read && e->file.mtime != 0 &&
               capture_file_mtime(c, event->file.path) == 0) {
        // An mtime of 0 means "unknown" both in the tracer's event and in the capture, so a read
        // without a time leaves no stamp and a later read can still supply one.
        CaptureEvent stamp;
        memset(&stamp, 0, sizeof(stamp));
        stamp.type = CaptureEventType_Stamp;
        stamp.pid = e->pid;
        stamp.time = e->time;
        stamp.stamp.path = event->file.path;
        stamp.stamp.mtime = e->file.mtime;
        capture_ingest(c, &stamp);
    }
}

RecordingDrain recording_drain(Capture *c)
{
    RecordingDrain result = {false, 0};
    SnoopEvent *events = snoop_take();
    if (!events || !c) {
        // An empty queue still moves the end to the present, so a recording grows while nothing
        // happens.
        if (g_recording && c) {
            capture_raise_end(c, os_now_unix_ns());
        }
        return result;
    }
    // These events have already been taken from the queue, so returning here discards them.
    if (!g_recording) {
        return result;
    }
    for (SnoopEvent *e = events; e; e = e->next) {
        result.processed = true;
        if (e->kind == SnoopEventKind_Dropped) {
            c->events_dropped = 1;
            continue;
        }
        // A failure ends the recording: events behind it are not ingested, while those before it
        // are kept and still laid out below. The end is raised here because g_recording is false
        // by the time the last check runs.
        if (e->kind == SnoopEventKind_Failed) {
            result.error = e->error_code;
            trace_stop();
            capture_raise_end(c, os_now_unix_ns());
            g_recording = false;
            break;
        }
        if (e->kind != SnoopEventKind_Event) {
            continue;
        }
        if (e->type > SnoopEventType_Load) {
            InvalidPath();
        }
        // Conversion comes first because the stamp needs the interned path. The event itself goes
        // in last, behind its usage or stamp.
        CaptureEvent event = capture_event_from_snoop(c, e);
        capture_ingest_usage_and_stamp(c, e, &event);
        capture_ingest(c, &event);
    }
    if (result.processed) {
        capture_layout(c);
    }
    if (g_recording) {
        capture_raise_end(c, os_now_unix_ns());
    }
    return result;
}
