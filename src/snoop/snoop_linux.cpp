// The Linux tracer: a BPF program on the scheduler's process tracepoints
// hands fork, exec and exit records to one thread through a ring buffer; the
// thread turns them into SnoopEvents. Where the kernel refuses BPF, the
// process-events connector takes over.
#include <errno.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <bpf/libbpf.h>

#include "snoop/process_trace_record.h"
#include "snoop/snoop_linux.h"
#include "snoop/snoop_load.h"
#include "snoop/snoop_proc_linux.h"

// The skeleton bpftool generates holds the compiled BPF object; it is C that
// g++ warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include "snoop/process_trace.skel.h"
#pragma GCC diagnostic pop

// Capabilities newer than some system headers.
#define TNW_CAP_PERFMON 38
#define TNW_CAP_BPF 39

U32 g_bpf_ring_buffer_size = 16 * 1024 * 1024;

struct BpfTracer {
    process_trace *skeleton; // loaded and attached; null when idle
    ring_buffer *ring;
    int wake; // eventfd that tells the thread to stop; -1 when idle
    int kick; // eventfd that tells the thread to read the ring now; -1 when idle
    Thread thread;
    std::atomic<bool> stopping;
    I64 clock_offset; // unix time minus the monotonic clock, nanoseconds
    U64 lost_reported; // records_lost when last looked at
    ProcessesSeen seen; // the thread's alone
    FilesPushed files_pushed;
    B8 files; // the file programs run (the kernel may lack their hooks)
    U64 page_size;
};

static BpfTracer g_bpf = {nullptr, nullptr, -1, -1, {}, {false}, 0, 0, {}, {}, 0, 0};

// ---- Privilege ---------------------------------------------------------------------------

// Loading tracing programs needs CAP_BPF and CAP_PERFMON, or CAP_SYS_ADMIN
// on kernels before they were split out of it.
static bool bpf_privileged(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    U64 effective = (U64)data[0].effective | ((U64)data[1].effective << 32);
    bool admin = effective & (1ull << CAP_SYS_ADMIN);
    bool split = (effective & (1ull << TNW_CAP_BPF)) && (effective & (1ull << TNW_CAP_PERFMON));
    return admin || split;
}

// ---- libbpf's messages ---------------------------------------------------------------------

// libbpf explains a failed load at length (the verifier's whole log); the
// last warning is kept for the one line the tracer logs.
static char g_bpf_last_warning[200];

static int bpf_print(enum libbpf_print_level level, const char *format, va_list args)
{
    if (level == LIBBPF_WARN) {
        vsnprintf(g_bpf_last_warning, sizeof(g_bpf_last_warning), format, args);
        size_t n = strlen(g_bpf_last_warning);
        while (n > 0 && (g_bpf_last_warning[n - 1] == '\n' || g_bpf_last_warning[n - 1] == ' ')) {
            g_bpf_last_warning[--n] = 0;
        }
    }
    return 0;
}

// ---- Records -------------------------------------------------------------------------------

// The working directory from its names, which come folder first.
static S8 bpf_working_directory(Arena *arena, S8 names, bool complete)
{
    U32 count = 0;
    S8 *parts = proc_split_args(arena, names, false, &count);
    if (count == 0) {
        return complete ? s8("/") : S8{};
    }
    S8 *joined = arena_push_array<S8>(arena, (I64)count * 2);
    for (U32 i = 0; i < count; i += 1) {
        joined[2 * i] = s8("/");
        joined[2 * i + 1] = parts[count - 1 - i];
    }
    return s8_concat(arena, (I64)count * 2, joined);
}

static bool bpf_file_wanted(U64 pid, S8 key, bool write);

// The pipes an exec's program reads and writes, as /proc names them, after
// its exec.
static void bpf_push_pipes(const trace_record *r, I64 time)
{
    U64 pipes[2] = {r->pipe_in, r->pipe_out};
    for (int i = 0; i < 2; i += 1) {
        if (pipes[i] == 0) {
            continue;
        }
        char path[40];
        int n = snprintf(path, sizeof(path), "pipe:[%llu]", (unsigned long long)pipes[i]);
        S8 name = {(U8 *)path, (I64)n};
        bool write = i == 1;
        if (bpf_file_wanted(r->pid, name, write)) {
            snoop_push_file(time, r->pid, name, !write, write);
        }
    }
}

static void bpf_push_exec(const trace_record *r, const U8 *texts, I64 size, I64 time)
{
    Arena *arena = &g_bpf.seen.arena;
    arena_clear(arena);
    bool fresh = processes_seen_exec(&g_bpf.seen, r->pid);
    I64 needed = (I64)r->args_size + r->filename_size + r->cwd_size;
    if ((r->flags & (TRACE_FLAG_NO_SCRATCH | TRACE_FLAG_ARGS_UNREADABLE)) || needed > size) {
        // The kernel side could not capture it; what /proc still shows is
        // the best there is.
        proc_push_exec(arena, r->pid, time, fresh);
        bpf_push_pipes(r, time);
        return;
    }
    S8 args = {(U8 *)texts, (I64)r->args_size};
    S8 filename = {(U8 *)texts + r->args_size, (I64)r->filename_size};
    S8 names = {(U8 *)texts + r->args_size + r->filename_size, (I64)r->cwd_size};
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Exec;
    e.time = time;
    e.pid = r->pid;
    e.exec.info = fresh;
    e.exec.argv = proc_split_args(arena, args, (r->flags & TRACE_FLAG_ARGS_TRUNCATED) != 0, &e.exec.argc);
    bool complete = (r->flags & TRACE_FLAG_CWD_INCOMPLETE) == 0;
    e.exec.working_directory = bpf_working_directory(arena, names, complete);
    if (!complete) {
        // Deeper than the kernel side walks: /proc knows while the process
        // lives; otherwise the names found are kept, without a leading "/"
        // to show that the path is partial.
        S8 whole = proc_working_directory(arena, r->pid);
        e.exec.working_directory = whole.count ? whole : s8_strip_prefix(e.exec.working_directory, s8("/"));
    }
    S8 program = proc_absolute_path(arena, e.exec.working_directory, filename);
    e.exec.executable = program.count ? program : filename;
    snoop_push(&e);
    bpf_push_pipes(r, time);
}

// ---- File records ---------------------------------------------------------------------------

// Processes the recording has not described are not in it, and a file is
// pushed once for each way a process used it.
static bool bpf_file_wanted(U64 pid, S8 key, bool write)
{
    return hm_get_u64(&g_bpf.seen.known, pid) && files_pushed_first(&g_bpf.files_pushed, pid, key, write);
}

static void bpf_push_file(U64 pid, I64 time, S8 path, bool write, I64 mtime)
{
    if (file_path_counted(path)) {
        SnoopEvent e = snoop_file_event(time, pid, path, !write, write);
        e.file.mtime = mtime;
        snoop_push(&e);
    }
}

static void bpf_push_opened(const trace_record *r, const U8 *texts, I64 size, I64 time)
{
    if (r->cwd_size == 0 || (I64)r->cwd_size > size || (r->flags & TRACE_FLAG_PATH_INCOMPLETE)) {
        return; // a path that cannot be told whole is no path
    }
    // A compile opens its headers many times: the kernel's names are
    // compared before any path is made of them.
    S8 names = {(U8 *)texts, (I64)r->cwd_size};
    bool write = (r->flags & TRACE_FLAG_FILE_WRITE) != 0;
    if (!bpf_file_wanted(r->pid, names, write)) {
        return;
    }
    Arena *arena = &g_bpf.seen.arena;
    arena_clear(arena);
    bpf_push_file(r->pid, time, bpf_working_directory(arena, names, true), write, write ? 0 : r->mtime);
}

static void bpf_push_rename(const trace_record *r, const U8 *texts, I64 size, I64 time)
{
    I64 needed = (I64)r->filename_size + r->cwd_size;
    if (r->filename_size < 2 || needed > size || (r->flags & TRACE_FLAG_PATH_INCOMPLETE)) {
        return; // a path that cannot be told whole is no path
    }
    Arena *arena = &g_bpf.seen.arena;
    arena_clear(arena);
    S8 name = {(U8 *)texts, (I64)r->filename_size - 1}; // without its terminating zero
    S8 path = name;
    if (name.ptr[0] != '/') {
        S8 names = {(U8 *)texts + r->filename_size, (I64)r->cwd_size};
        S8 folder = bpf_working_directory(arena, names, true);
        path = s8_format(arena, "%v/%v", folder, name);
    }
    S8 normal = s8_path_normalized(arena, path);
    bool write = (r->flags & TRACE_FLAG_FILE_WRITE) != 0;
    if (bpf_file_wanted(r->pid, normal, write)) {
        bpf_push_file(r->pid, time, normal, write, 0);
    }
}

static int bpf_handle(void *, void *data, size_t size)
{
    if (g_bpf.stopping.load(std::memory_order_relaxed)) {
        return -1; // what is left is discarded anyway
    }
    trace_record r;
    if (size < sizeof(r)) {
        // Malformed: what it described is lost, so the recording says so.
        snoop_push_dropped();
        return 0;
    }
    memcpy(&r, data, sizeof(r));
    I64 time = (I64)r.time + g_bpf.clock_offset;
    switch (r.type) {
    case TRACE_RECORD_FORK:
        processes_seen_fork(&g_bpf.seen, time, r.pid, r.ppid);
        break;
    case TRACE_RECORD_EXEC:
        bpf_push_exec(&r, (const U8 *)data + sizeof(r), (I64)(size - sizeof(r)), time);
        break;
    case TRACE_RECORD_EXIT: {
        ProcessUsage usage = {};
        bool has_usage = (r.flags & TRACE_FLAG_USAGE) && size >= sizeof(r) + sizeof(trace_usage);
        if (has_usage) {
            trace_usage u;
            memcpy(&u, (const U8 *)data + sizeof(r), sizeof(u));
            usage_split_runtime(u.user_ns, u.system_ns, u.runtime_ns, &usage.cpu_user_ns, &usage.cpu_system_ns);
            usage.peak_memory = u.peak_pages * g_bpf.page_size;
        }
        processes_seen_exit(&g_bpf.seen, time, r.pid, r.ppid, (I64)r.status, has_usage ? &usage : nullptr);
        files_pushed_forget(&g_bpf.files_pushed, r.pid);
    } break;
    case TRACE_RECORD_FILE:
        bpf_push_opened(&r, (const U8 *)data + sizeof(r), (I64)(size - sizeof(r)), time);
        break;
    case TRACE_RECORD_RENAME:
        bpf_push_rename(&r, (const U8 *)data + sizeof(r), (I64)(size - sizeof(r)), time);
        break;
    default:
        break;
    }
    return 0;
}

int bpf_handle_record_for_test(const void *data, size_t size)
{
    return bpf_handle(nullptr, (void *)data, size);
}

// Reports records the ring had no room for since last asked.
static void bpf_report_lost(void)
{
    U64 lost = __atomic_load_n(&g_bpf.skeleton->bss->records_lost, __ATOMIC_RELAXED);
    if (lost != g_bpf.lost_reported) {
        g_bpf.lost_reported = lost;
        snoop_push_dropped();
    }
}

// ---- Thread --------------------------------------------------------------------------------

// The kernel side wakes the thread only when the ring fills up; otherwise
// the thread reads it this often, so a busy build does not pay a wake-up
// (and the switch to this thread) for every record.
#define BPF_READ_INTERVAL_MS 50

static void bpf_thread(void *)
{
    int ready = ring_buffer__epoll_fd(g_bpf.ring);
    int failure = 0;
    // The machine's load is sampled between reads of the ring.
    LoadSampler sampler;
    load_sampler_start(&sampler);
    while (!g_bpf.stopping.load(std::memory_order_relaxed)) {
        struct pollfd fds[3] = {{g_bpf.wake, POLLIN, 0}, {ready, POLLIN, 0}, {g_bpf.kick, POLLIN, 0}};
        int wait_ms = load_sampler_wait_ms(&sampler);
        if (poll(fds, 3, wait_ms < BPF_READ_INTERVAL_MS ? wait_ms : BPF_READ_INTERVAL_MS) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        if (fds[0].revents) {
            break;
        }
        // A ring whose descriptor went bad would report ready forever and
        // never deliver again: the recording ends instead of spinning.
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            failure = (fds[1].revents & POLLNVAL) ? EBADF : EIO;
            break;
        }
        if (fds[2].revents & POLLIN) {
            U64 count;
            if (read(g_bpf.kick, &count, sizeof(count)) < 0) {
                // Nonblocking: another read took it already.
            }
        }
        int handled = ring_buffer__consume(g_bpf.ring);
        if (g_bpf.stopping.load(std::memory_order_relaxed)) {
            break;
        }
        if (handled < 0) {
            failure = -handled;
            break;
        }
        bpf_report_lost();
        load_sampler_tick(&sampler);
    }
    if (failure && !g_bpf.stopping.load()) {
        log_print("snoop: the BPF process tracer stopped unexpectedly (%d)\n", failure);
        snoop_push_failure();
    }
}

// ---- Start and stop ------------------------------------------------------------------------

static void bpf_release(void)
{
    if (g_bpf.ring) {
        ring_buffer__free(g_bpf.ring);
        g_bpf.ring = nullptr;
    }
    if (g_bpf.skeleton) {
        process_trace__destroy(g_bpf.skeleton);
        g_bpf.skeleton = nullptr;
    }
    if (g_bpf.wake >= 0) {
        close(g_bpf.wake);
        g_bpf.wake = -1;
    }
    if (g_bpf.kick >= 0) {
        close(g_bpf.kick);
        g_bpf.kick = -1;
    }
    processes_seen_release(&g_bpf.seen);
    files_pushed_release(&g_bpf.files_pushed);
}

static const char *const g_privilege_advice =
    "run as root, or grant it with 'setcap cap_bpf,cap_perfmon,cap_net_admin+ep' on the program; "
    "a build started by the program (tarnwick <build command>, tnw record) is recorded without either";

// Sizes the maps, loads the programs (the file programs only with `files`)
// and attaches them; 0 or the error.
static int bpf_load(bool files)
{
    int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        return -cpus;
    }
    process_trace *skeleton = g_bpf.skeleton;
    int error = -bpf_map__set_max_entries(skeleton->maps.scratch, (U32)cpus);
    if (!error) {
        error = -bpf_map__set_max_entries(skeleton->maps.records, g_bpf_ring_buffer_size);
    }
    // An eighth of the ring waiting wakes the thread before its next read.
    skeleton->rodata->wake_bytes = g_bpf_ring_buffer_size / 8;
    // A user who is not root, running the programs with the capabilities
    // granted to them, records only their own processes; root, the machine.
    uid_t uid = getuid();
    skeleton->rodata->recording_uid = uid == 0 ? TRACE_ALL_USERS : (U32)uid;
    skeleton->rodata->files_recorded = files ? 1 : 0;
    if (!error && !files) {
        bpf_program__set_autoload(skeleton->progs.syscall_exit, false);
    }
    if (!error) {
        error = -process_trace__load(skeleton);
    }
    if (!error) {
        error = -process_trace__attach(skeleton);
    }
    g_bpf.files = files && !error;
    return error;
}

// Loads and attaches the programs and starts the thread. 2 without the
// privilege (logged only when `explain_denial`), 1 when the kernel refused.
static RecordError bpf_start_explained(bool explain_denial)
{
    if (g_bpf.thread.u64) {
        return 1; // one recording at a time
    }
    if (!bpf_privileged()) {
        if (explain_denial) {
            log_print("snoop: tracing processes needs CAP_BPF and CAP_PERFMON: %s\n", g_privilege_advice);
        }
        return 2;
    }
    g_bpf.stopping.store(false);
    g_bpf_last_warning[0] = 0;
    libbpf_set_print(bpf_print);
    const char *step = "open";
    int error = 0;
    g_bpf.skeleton = process_trace__open();
    if (!g_bpf.skeleton) {
        error = errno;
    }
    if (!error) {
        step = "load";
        // TNW_TRACE_FILES=0 records processes only, for the least overhead.
        const char *files_choice = getenv("TNW_TRACE_FILES");
        bool files = !(files_choice && strcmp(files_choice, "0") == 0);
        error = bpf_load(files);
        if (error && files) {
            int files_error = error;
            char reason[sizeof(g_bpf_last_warning)];
            memcpy(reason, g_bpf_last_warning, sizeof(reason));
            // Kernels without the file hooks (or the path helper there) still
            // record processes, without their files.
            process_trace__destroy(g_bpf.skeleton);
            g_bpf.skeleton = process_trace__open();
            error = g_bpf.skeleton ? bpf_load(false) : errno;
            if (!error) {
                log_print("snoop: this kernel does not let the tracer see file accesses (%s: %s); "
                          "recording processes only\n", strerror(files_error), reason);
            }
        }
    }
    if (!error) {
        step = "ring buffer";
        g_bpf.ring = ring_buffer__new(bpf_map__fd(g_bpf.skeleton->maps.records), bpf_handle, nullptr, nullptr);
        error = g_bpf.ring ? 0 : errno;
    }
    if (!error) {
        step = "eventfd";
        g_bpf.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        g_bpf.kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        error = g_bpf.wake >= 0 && g_bpf.kick >= 0 ? 0 : errno;
    }
    if (error) {
        log_print("snoop: the kernel refused the BPF process tracer (%s: %s%s%s)\n", step, strerror(error),
                  g_bpf_last_warning[0] ? "; " : "", g_bpf_last_warning);
        bpf_release();
        return 1;
    }
    processes_seen_init(&g_bpf.seen);
    files_pushed_init(&g_bpf.files_pushed);
    g_bpf.lost_reported = 0;
    g_bpf.clock_offset = proc_clock_offset();
    g_bpf.page_size = (U64)sysconf(_SC_PAGESIZE);
    g_bpf.thread = thread_create(bpf_thread, nullptr);
    if (!g_bpf.thread.u64) {
        log_print("snoop: the BPF tracer thread could not be created\n");
        bpf_release();
        return 1;
    }
    return 0;
}

static RecordError bpf_start(void)
{
    return bpf_start_explained(true);
}

static void bpf_stop(void)
{
    if (!g_bpf.thread.u64) {
        return;
    }
    tracer_thread_stop(&g_bpf.stopping, g_bpf.wake, &g_bpf.thread);
    bpf_release();
}

static void bpf_flush(void)
{
    if (g_bpf.kick >= 0) {
        U64 one = 1;
        if (write(g_bpf.kick, &one, sizeof(one)) < 0) {
            // The counter is full: the thread has a read pending anyway.
        }
    }
}

const Tracer g_bpf_tracer = {bpf_start, bpf_stop, bpf_flush};

// ---- The tracer the program uses --------------------------------------------------------------

// The backend that runs, so stop stops it.
static const Tracer *g_linux_active;

static RecordError linux_start(void)
{
    if (g_linux_active) {
        return 1;
    }
    const char *choice = getenv("TNW_TRACER");
    bool only_bpf = choice && strcmp(choice, "bpf") == 0;
    bool only_connector = choice && strcmp(choice, "connector") == 0;
    bool only_ptrace = choice && strcmp(choice, "ptrace") == 0;
    bool launched = trace_is_for_launch();
    if (only_ptrace && !launched) {
        log_print("snoop: the ptrace tracer records only a build the program launches "
                  "(tarnwick <build command>, tnw record)\n");
        return 2;
    }
    bool denied = false;
    if (!only_connector && !only_ptrace) {
        RecordError error = bpf_start_explained(false);
        if (error == 0) {
            g_linux_active = &g_bpf_tracer;
            // Root sees every user; anyone else only their own processes.
            trace_sees_other_users_set(getuid() == 0);
            return 0;
        }
        denied = error == 2;
        if (only_bpf) {
            if (denied) {
                log_print("snoop: tracing processes needs privileges: %s\n", g_privilege_advice);
            }
            return error;
        }
        if (launched) {
            log_print("snoop: %s; recording the launched build with ptrace, which needs none: it sees this "
                      "build alone, and programs in it cannot trace (gdb, strace, the sanitizers' leak "
                      "checker)\n",
                      denied ? "the BPF tracer needs privileges" : "the kernel refused the BPF tracer");
        } else if (!denied) {
            log_print("snoop: recording with the process events connector instead\n");
        }
    }
    if (launched && !only_connector) {
        RecordError error = g_ptrace_tracer.start();
        if (error == 0) {
            g_linux_active = &g_ptrace_tracer;
        }
        return error;
    }
    RecordError error = connector_start_explained(false);
    if (error == 0) {
        g_linux_active = &g_connector_tracer;
        trace_sees_other_users_set(getuid() == 0);
        return 0;
    }
    if (error == 2 || denied) {
        log_print("snoop: tracing processes needs privileges: %s\n", g_privilege_advice);
        return 2;
    }
    return error;
}

static void linux_stop(void)
{
    if (g_linux_active) {
        g_linux_active->stop();
        g_linux_active = nullptr;
    }
}

static void linux_flush(void)
{
    if (g_linux_active && g_linux_active->flush) {
        g_linux_active->flush();
    }
}

const Tracer g_linux_tracer = {linux_start, linux_stop, linux_flush};
