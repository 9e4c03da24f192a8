// The tracer that needs no privilege: the keeper that launches the build
// traces it with ptrace (os/keeper_trace_linux.cpp) and writes records into a
// socket; this thread reads them and turns them into SnoopEvents, as the BPF
// tracer's thread does with its ring. It follows the launched build alone.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "os/os_launch_trace_linux.h"
#include "snoop/snoop_linux.h"
#include "snoop/snoop_load.h"
#include "snoop/snoop_proc_linux.h"

// Records are read in chunks this large; one that does not fit (a long
// argument vector) grows the buffer to its size.
#define PTRACE_READ_BYTES (256 * 1024)
// Processes named in the line about programs that tried to trace.
#define PTRACE_TRACING_NAMED 5

struct PtraceTracer {
    int sock; // ours of the records socket; -1 when idle
    int wake; // eventfd that tells the thread to stop
    Thread thread;
    std::atomic<bool> stopping;
    I64 clock_offset;
    ProcessesSeen seen;
    FilesPushed files;
    U8 *buffer;
    I64 used;
    I64 capacity;
    // Processes that tried to trace, by pid (the thread's until it is joined).
    HashMap tracing;
    Arena tracing_arena;
    S8List tracing_names;
    I64 tracing_count;
};

static PtraceTracer g_ptrace = {-1, -1, {}, {false}, 0, {}, {}, nullptr, 0, 0, {}, {}, {}, 0};

// ---- Records -------------------------------------------------------------------------------

static void ptrace_push_exec(const LaunchTraceRecord *r, const U8 *texts, I64 time)
{
    Arena *arena = &g_ptrace.seen.arena;
    arena_clear(arena);
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Exec;
    e.time = time;
    e.pid = (U64)r->pid;
    e.exec.info = processes_seen_exec(&g_ptrace.seen, (U64)r->pid);
    S8 args = {texts, (I64)r->args_size};
    S8 filename = {texts + r->args_size, (I64)r->text_size};
    S8 cwd = {texts + r->args_size + r->text_size, (I64)r->cwd_size};
    bool truncated = (r->flags & LAUNCH_TRACE_FLAG_ARGS_TRUNCATED) != 0;
    e.exec.argv = proc_split_args(arena, args, truncated, &e.exec.argc);
    e.exec.working_directory = cwd;
    S8 program = proc_absolute_path(arena, cwd, filename);
    e.exec.executable = program.count ? program : filename;
    snoop_push(&e);
}

static void ptrace_push_file(const LaunchTraceRecord *r, const U8 *texts, I64 time)
{
    U64 pid = (U64)r->pid;
    S8 path = {texts, (I64)r->text_size};
    bool write = (r->flags & LAUNCH_TRACE_FLAG_WRITE) != 0;
    if (path.count == 0 || !hm_get_u64(&g_ptrace.seen.known, pid)) {
        return;
    }
    // Only a rename's name as given may need making plain.
    S8 normal = path;
    if (r->flags & LAUNCH_TRACE_FLAG_AS_GIVEN) {
        Arena *arena = &g_ptrace.seen.arena;
        arena_clear(arena);
        normal = s8_path_normalized(arena, path);
    }
    if (file_path_counted(normal) && files_pushed_first(&g_ptrace.files, pid, normal, write)) {
        SnoopEvent e = snoop_file_event(time, pid, normal, !write, write);
        e.file.mtime = write ? 0 : r->mtime;
        snoop_push(&e);
    }
}

static void ptrace_note_tracing(const LaunchTraceRecord *r, const U8 *texts)
{
    U64 pid = (U64)r->pid;
    if (hm_insert(&g_ptrace.tracing, &pid).found) {
        return;
    }
    g_ptrace.tracing_count += 1;
    if (g_ptrace.tracing_count <= PTRACE_TRACING_NAMED) {
        S8 name = {texts, (I64)r->text_size};
        S8 named = s8_format(&g_ptrace.tracing_arena, "%v (pid %llu)", name.count ? name : s8("a process"),
                             (unsigned long long)pid);
        s8_list_push(&g_ptrace.tracing_names, &g_ptrace.tracing_arena, named);
    }
}

static void ptrace_handle(const LaunchTraceRecord *r, const U8 *texts)
{
    I64 time = (I64)r->time + g_ptrace.clock_offset;
    switch (r->type) {
    case LaunchTraceRecord_Fork:
        processes_seen_fork(&g_ptrace.seen, time, (U64)r->pid, (U64)r->ppid);
        break;
    case LaunchTraceRecord_Exec:
        ptrace_push_exec(r, texts, time);
        break;
    case LaunchTraceRecord_Exit: {
        LaunchTraceUsage usage = {};
        bool has_usage = (r->flags & LAUNCH_TRACE_FLAG_USAGE) && r->text_size == sizeof(usage);
        if (has_usage) {
            memcpy(&usage, texts + r->args_size, sizeof(usage));
        }
        ProcessUsage used = {usage.cpu_user_ns, usage.cpu_system_ns, usage.peak_memory};
        processes_seen_exit(&g_ptrace.seen, time, (U64)r->pid, (U64)r->ppid, (I64)r->status,
                            has_usage ? &used : nullptr);
        files_pushed_forget(&g_ptrace.files, (U64)r->pid);
    } break;
    case LaunchTraceRecord_File:
        ptrace_push_file(r, texts, time);
        break;
    case LaunchTraceRecord_Tracing:
        ptrace_note_tracing(r, texts);
        break;
    case LaunchTraceRecord_Failed:
        log_print("snoop: the kernel refused the filter that shows the build's files to the tracer (%s); "
                  "recording processes only\n", strerror(r->status));
        break;
    default:
        break;
    }
}

// Handles every whole record in the buffer and keeps the rest; false for a
// record that cannot be one (the stream is then out of step for good).
static bool ptrace_handle_buffer(void)
{
    I64 at = 0;
    while (g_ptrace.used - at >= (I64)sizeof(LaunchTraceRecord)) {
        LaunchTraceRecord r;
        memcpy(&r, g_ptrace.buffer + at, sizeof(r));
        U64 texts = (U64)r.args_size + r.text_size + r.cwd_size;
        // No record the keeper writes is larger than an exec's.
        U64 largest = sizeof(r) + LAUNCH_TRACE_ARGS_MAX + 2 * LAUNCH_TRACE_PATH_MAX + 8;
        if (r.size < sizeof(r) || r.size % 8 != 0 || texts > r.size - sizeof(r) || r.size > largest) {
            return false;
        }
        if (g_ptrace.used - at < (I64)r.size) {
            if ((I64)r.size > g_ptrace.capacity) {
                U8 *grown = (U8 *)realloc(g_ptrace.buffer, r.size);
                Assert(grown != nullptr);
                g_ptrace.buffer = grown;
                g_ptrace.capacity = r.size;
            }
            break;
        }
        ptrace_handle(&r, g_ptrace.buffer + at + sizeof(r));
        at += r.size;
    }
    memmove(g_ptrace.buffer, g_ptrace.buffer + at, (size_t)(g_ptrace.used - at));
    g_ptrace.used -= at;
    return true;
}

// ---- Thread --------------------------------------------------------------------------------

static void ptrace_thread(void *)
{
    int failure = 0;
    int source = g_ptrace.sock;
    // The machine's load is sampled between the keeper's records.
    LoadSampler sampler;
    load_sampler_start(&sampler);
    while (!g_ptrace.stopping.load(std::memory_order_relaxed)) {
        struct pollfd fds[2] = {{g_ptrace.wake, POLLIN, 0}, {source, POLLIN, 0}};
        if (poll(fds, 2, load_sampler_wait_ms(&sampler)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        if (fds[0].revents) {
            break;
        }
        load_sampler_tick(&sampler);
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            failure = (fds[1].revents & POLLNVAL) ? EBADF : EIO;
            break;
        }
        if (!fds[1].revents) {
            continue;
        }
        ssize_t n = recv(source, g_ptrace.buffer + g_ptrace.used, (size_t)(g_ptrace.capacity - g_ptrace.used),
                         MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0) {
            // The keeper has left with the build: nothing more will come.
            source = -1;
            continue;
        }
        g_ptrace.used += n;
        if (!ptrace_handle_buffer()) {
            failure = EPROTO;
            break;
        }
    }
    if (failure && !g_ptrace.stopping.load()) {
        log_print("snoop: the build's tracer stopped unexpectedly (%d)\n", failure);
        snoop_push_failure();
    }
}

// ---- Start and stop ------------------------------------------------------------------------

static void ptrace_release(void)
{
    os_launch_trace_next(-1, 0);
    if (g_ptrace.sock >= 0) {
        close(g_ptrace.sock);
        g_ptrace.sock = -1;
    }
    if (g_ptrace.wake >= 0) {
        close(g_ptrace.wake);
        g_ptrace.wake = -1;
    }
    free(g_ptrace.buffer);
    g_ptrace.buffer = nullptr;
    g_ptrace.used = 0;
    g_ptrace.capacity = 0;
    processes_seen_release(&g_ptrace.seen);
    files_pushed_release(&g_ptrace.files);
    if (g_ptrace.tracing.capacity) {
        hm_release(&g_ptrace.tracing);
    }
    g_ptrace.tracing = HashMap{};
    if (g_ptrace.tracing_arena.first) {
        arena_release(&g_ptrace.tracing_arena);
    }
    g_ptrace.tracing_arena = Arena{};
    g_ptrace.tracing_names = S8List{};
    g_ptrace.tracing_count = 0;
}

static RecordError ptrace_start(void)
{
    if (g_ptrace.thread.u64) {
        return 1; // one recording at a time
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        log_print("snoop: the build's tracer could not make its socket (%s)\n", strerror(errno));
        return 1;
    }
    g_ptrace.sock = fds[0];
    g_ptrace.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // TNW_TRACE_FILES=0 records processes only, for the least overhead.
    const char *files_choice = getenv("TNW_TRACE_FILES");
    bool files = !(files_choice && strcmp(files_choice, "0") == 0);
    os_launch_trace_next(fds[1], files ? LAUNCH_TRACE_FILES : 0);
    close(fds[1]);
    g_ptrace.capacity = PTRACE_READ_BYTES;
    g_ptrace.buffer = (U8 *)malloc((size_t)g_ptrace.capacity);
    Assert(g_ptrace.buffer != nullptr);
    processes_seen_init(&g_ptrace.seen);
    files_pushed_init(&g_ptrace.files);
    hm_init(&g_ptrace.tracing, hm_hash_u64, nullptr, 8, 0);
    arena_setup(&g_ptrace.tracing_arena);
    g_ptrace.clock_offset = proc_clock_offset();
    g_ptrace.stopping.store(false);
    g_ptrace.thread = g_ptrace.wake >= 0 ? thread_create(ptrace_thread, nullptr) : Thread{};
    if (!g_ptrace.thread.u64) {
        log_print("snoop: the build's tracer thread could not be created\n");
        ptrace_release();
        return 1;
    }
    return 0;
}

// Says which processes tried to trace, which fails while the build is traced.
static void ptrace_report_tracing(void)
{
    if (g_ptrace.tracing_count == 0) {
        return;
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 names = s8_list_join(scratch.arena, g_ptrace.tracing_names, S8Join{S8{}, s8(", "), S8{}});
    I64 more = g_ptrace.tracing_count - PTRACE_TRACING_NAMED;
    S8 rest = more > 0 ? s8_format(scratch.arena, " and %lld more", (long long)more) : S8{};
    log_print("Processes of the build tried to trace, which fails while it is recorded without privileges: "
              "%v%v. Record such a build with the privileged tracer: as root (sudo tnw record --user "
              "\"$USER\" -- ...), or with the capabilities granted (see the README)\n",
              names, rest);
    scratch_end(scratch);
}

static void ptrace_stop(void)
{
    if (!g_ptrace.thread.u64) {
        return;
    }
    tracer_thread_stop(&g_ptrace.stopping, g_ptrace.wake, &g_ptrace.thread);
    ptrace_report_tracing();
    ptrace_release();
}

static void ptrace_flush(void)
{
    if (g_ptrace.sock >= 0) {
        U8 request = 'F';
        // A full socket means the keeper has a request to read already.
        if (send(g_ptrace.sock, &request, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        }
    }
}

const Tracer g_ptrace_tracer = {ptrace_start, ptrace_stop, ptrace_flush};
