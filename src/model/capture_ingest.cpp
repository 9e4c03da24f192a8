// Applying events to the process tree. A live recording and an opened file
// both come through capture_ingest, so they build identical trees.
#include "model/capture.h"
#include "model/process_name.h"

// ---- Helpers ----------------------------------------------------------------------------

static U8 tool_of_executable(const Capture *c, U32 executable)
{
    // The separator comes from the platform the recording was made on, not the one running this
    // code, so c->platform must be set before events are ingested. Id 0 is classified as an empty
    // text.
    return (U8)tool_class_from_executable(capture_string(c, executable),
                                          os_path_separator(c->platform));
}

// Start time = earliest event, end time = latest event (until the exit).
static void process_widen(Capture *c, Process *p, I64 t)
{
    // Example: a process spanning 100 to 120 gets an event at 90, so its start becomes 90 and it
    // is sorted again; an event at 150 moves the end to 150 and leaves its place among its
    // siblings alone.
    bool moved_start = false;
    if (t < p->first_exec.time) {
        p->first_exec.time = t;
        moved_start = true;
    }
    if (t > p->end_time) {
        p->end_time = t;
    }
    // The new start must be stored before this call, which looks for the process's place by its
    // start time.
    if (moved_start) {
        process_resort(c, p);
    }
    // The layout does not visit settled subtrees again, so the flag has to go from every ancestor
    // or the changed times would not reach the rows.
    process_unsettle(p->parent);
}

// Exec arguments are 0-based text indexes, so they go straight to string_set_get; capture_string
// would read them as 1-based. The array lives in the capture's arena, as long as the capture does.
static S8 *capture_args_resolve(Capture *c, const U32 *args, U32 argc)
{
    if (argc == 0) {
        return nullptr;
    }
    S8 *argv = arena_push_array<S8>(&c->arena, argc);
    for (U32 i = 0; i < argc; i += 1) {
        argv[i] = string_set_get(&c->strings, (I32)args[i]);
    }
    return argv;
}

// One argument: the whole command line (empty when there is none).
static S8 *capture_command_line_argv(Capture *c, U32 command_line)
{
    S8 *argv = arena_push_array<S8>(&c->arena, 1);
    argv[0] = capture_string(c, command_line);
    return argv;
}

// Lists a file once per process, however often it is read or written. A repeat returns early and
// does not move the file to the front of the list.
static void process_add_file(Capture *c, HashMap *seen, FileRef **list, Process *p, U32 file)
{
    // The key is compared as raw bytes: the process pointer, then the file index at offset 8.
    // Zeroing it first gives the four unused bytes a fixed value, and process_forget_files must
    // build the same layout to find the pair.
    U8 key[16] = {};
    memcpy(key, &p, sizeof(p));
    memcpy(key + 8, &file, 4);
    HashMapInsert slot = hm_insert(seen, key);
    if (slot.found) {
        return;
    }
    FileRef *ref = arena_push_array<FileRef>(&c->arena, 1);
    ref->file = file;
    ref->next = *list;
    *list = ref;
}

// Removes the lookup pairs but leaves the list itself, which the finished process still shows.
static void process_forget_files(HashMap *seen, Process *p, FileRef *list)
{
    for (FileRef *ref = list; ref; ref = ref->next) {
        U8 key[16] = {};
        memcpy(key, &p, sizeof(p));
        memcpy(key + 8, &ref->file, 4);
        hm_remove(seen, key);
    }
}

// Finds the running process with this id. Exit takes the id out of the map, so when the system
// reuses a number, later events do not land on the finished process.
static Process *process_of_pid(Capture *c, U64 pid)
{
    Process **slot = (Process **)hm_get_u64(&c->pid_to_process, pid);
    return slot ? *slot : nullptr;
}

static ProcessInfo *info_of_pid(Capture *c, U64 pid)
{
    ProcessInfo **slot = (ProcessInfo **)hm_get_u64(&c->pid_to_info, pid);
    return slot ? *slot : nullptr;
}

// ---- Ingestion ---------------------------------------------------------------------------

static Process *ingest_fork(Capture *c, const CaptureEvent *e, Process *parent)
{
    Process *p = process_get_or_create(c, parent, e);
    // The info record is a fallback for a parent that has no Process of its own. With neither, the
    // child gets no executable here.
    ProcessInfo *info = parent ? nullptr : info_of_pid(c, e->fork.parent_pid);
    if (parent) {
        // A fork runs whatever its parent runs at that moment, hence the newest exec: if a shell
        // has since executed make, its next fork counts as make.
        p->first_exec.executable = parent->last_exec->executable;
        p->first_exec.tool = parent->last_exec->tool;
    } else if (info) {
        p->first_exec.tool = info->tool;
        p->first_exec.executable = info->executable;
        p->first_exec.working_directory = info->working_directory;
    }
    p->first_exec.name = process_fork_label(c, parent, info);
    return p;
}

// For a known process, adds an exec to its chain. Otherwise it updates the info record, if there
// is one, and returns null, so that capture_ingest widens no process.
static Process *ingest_exec(Capture *c, const CaptureEvent *e)
{
    Process *p = process_of_pid(c, e->pid);
    if (p) {
        // Zeroed memory leaves `next` null, ending the chain, and `name` empty, so that the label
        // is computed on first use.
        ProcessExec *exec = arena_push_zeroed<ProcessExec>(&c->arena);
        exec->time = e->time;
        exec->executable = e->exec.executable;
        exec->working_directory = e->exec.working_directory;
        exec->argv = capture_args_resolve(c, e->exec.args, e->exec.argc);
        exec->argc = e->exec.argc;
        exec->tool = tool_of_executable(c, e->exec.executable);
        exec->prev = p->last_exec;
        p->last_exec->next = exec;
        p->last_exec = exec;
        // The flag is only ever added here: a later exec of another program does not expand the
        // process again.
        if (exec_collapses_process(capture_string(c, e->exec.executable), os_path_separator(c->platform))) {
            p->flags |= ProcessFlag_Collapsed;
        }
        return p;
    }
    ProcessInfo *info = info_of_pid(c, e->pid);
    if (info) {
        info->executable = e->exec.executable;
        info->working_directory = e->exec.working_directory;
        info->tool = tool_of_executable(c, e->exec.executable);
        info->argv = capture_args_resolve(c, e->exec.args, e->exec.argc);
        info->argc = e->exec.argc;
        // A label cached for the previous executable would be wrong now, so it is cleared.
        info->name = S8{};
    }
    return nullptr;
}

static Process *ingest_spawn(Capture *c, const CaptureEvent *e, Process *parent)
{
    Process *p = process_get_or_create(c, parent, e);
    ProcessExec *first = &p->first_exec;
    first->executable = e->spawn.executable;
    first->working_directory = e->spawn.working_directory;
    // There is one argument even when the command line id is 0, and it is then an empty text.
    // ingest_info differs: it leaves argc 0 and argv null.
    first->argc = 1;
    first->argv = capture_command_line_argv(c, e->spawn.command_line);
    first->tool = tool_of_executable(c, e->spawn.executable);
    first->name = S8{};
    // Both branches write the flag, so the spawned executable decides it whatever the process had
    // before.
    if (is_rustc_executable(capture_string(c, e->spawn.executable), os_path_separator(c->platform))) {
        p->flags |= ProcessFlag_Collapsed;
    } else {
        p->flags &= (U8)~ProcessFlag_Collapsed;
    }
    return p;
}

static void ingest_info(Capture *c, const CaptureEvent *e)
{
    ProcessInfo *info = arena_push_zeroed<ProcessInfo>(&c->arena);
    info->executable = e->spawn.executable;
    info->working_directory = e->spawn.working_directory;
    info->tool = tool_of_executable(c, e->spawn.executable);
    if (e->spawn.command_line != 0) {
        info->argc = 1;
        info->argv = capture_command_line_argv(c, e->spawn.command_line);
    }
    // A second info event for the same id replaces the pointer in the map; the older record stays
    // in the arena, unused.
    HashMapInsert slot = hm_insert(&c->pid_to_info, &e->pid);
    *(ProcessInfo **)slot.value = info;
}

void capture_ingest(Capture *c, const CaptureEvent *e)
{
    // The log takes every event before it is applied, including those the switch below ignores, so
    // saving loses nothing that the tree has no place for.
    capture_append_event(c, e);
    // These events start or end the process with this id, so an info record under it is stale. The
    // record of a fork's parent has another key and is still there for ingest_fork.
    if (e->type == CaptureEventType_Fork || e->type == CaptureEventType_Exit ||
        e->type == CaptureEventType_Spawn) {
        hm_remove(&c->pid_to_info, &e->pid);
    }

    Process *p = nullptr;
    Process *parent = nullptr;
    // Cases that break go on to widen the times of `p` and `parent`; cases that return leave all
    // process times alone.
    switch (e->type) {
    case CaptureEventType_Fork:
        parent = process_of_pid(c, e->fork.parent_pid);
        p = ingest_fork(c, e, parent);
        break;
    case CaptureEventType_Exit: {
        Process **slot = (Process **)hm_remove(&c->pid_to_process, &e->pid);
        p = slot ? *slot : nullptr;
        if (!p) {
            return;
        }
        ExitStatus status = exit_status_decode(c->platform, e->exit.status);
        p->exit_kind = status.kind;
        p->exit_value = status.value;
        // No later event can name this process, so its pairs can go.
        process_forget_files(&c->file_reads, p, p->reads);
        process_forget_files(&c->file_writes, p, p->writes);
        break;
    }
    case CaptureEventType_Exec:
        p = ingest_exec(c, e);
        break;
    case CaptureEventType_File:
        p = process_of_pid(c, e->pid);
        if (!p) {
            return;
        }
        // An event with both marks puts the file in both lists. One with neither still widens the
        // process's time below.
        if (e->file.read == 1) {
            process_add_file(c, &c->file_reads, &p->reads, p, e->file.path);
        }
        if (e->file.write == 1) {
            process_add_file(c, &c->file_writes, &p->writes, p, e->file.path);
        }
        break;
    case CaptureEventType_Spawn:
        parent = process_of_pid(c, e->spawn.parent_pid);
        p = ingest_spawn(c, e, parent);
        break;
    case CaptureEventType_Info:
        ingest_info(c, e);
        return;
    case CaptureEventType_Usage:
        // Usage has to come before the exit event, which removes the id from the map; afterwards
        // it would find no process.
        p = process_of_pid(c, e->pid);
        if (!p) {
            return;
        }
        p->cpu_user_ns = e->usage.cpu_user_ns;
        p->cpu_system_ns = e->usage.cpu_system_ns;
        p->peak_memory = e->usage.peak_memory;
        p->flags |= ProcessFlag_HasUsage;
        break;
    case CaptureEventType_Load: {
        LoadSample sample = {e->time, e->load.cpu_milli, e->load.cpu_count, e->load.memory_used,
                             e->load.memory_total};
        // Samples arrive in time order from one sampler; one out of order
        // (a file edited by hand) is dropped rather than unsorting the list.
        I64 n = sa_count(&c->load_samples);
        // Equal times are accepted: of samples at 10, 20, 20 and 15, the first three are kept.
        if (n == 0 || sa_at<LoadSample>(&c->load_samples, (U64)(n - 1))->time <= e->time) {
            sa_push_value(&c->load_samples, &c->arena, sample);
        }
        return;
    }
    case CaptureEventType_Stamp: {
        U64 key = e->stamp.path;
        HashMapInsert slot = hm_insert(&c->file_stamps, &key);
        // The first stamp of a file wins, so a later one does not replace the time seen at the
        // first read.
        if (!slot.found) {
            *(I64 *)slot.value = e->stamp.mtime;
        }
        return;
    }
    default:
        return;
    }
    // Only fork and spawn set `parent`. Widening it to the child's start keeps a parent from
    // starting after its child when events arrive out of order.
    if (parent) {
        process_widen(c, parent, e->time);
    }
    if (p) {
        process_widen(c, p, e->time);
    }
}
