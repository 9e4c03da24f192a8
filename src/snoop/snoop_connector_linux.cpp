// The process-events connector tracer: the kernel multicasts a record for
// every fork, exec and exit on the machine; one thread turns them into
// SnoopEvents, reading what an exec runs from /proc while the process lives.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "os/os.h"
#include "snoop/snoop_linux.h"

// Longest argument vector kept whole; a longer one ends with a marker argument.
#define CONNECTOR_CMDLINE_MAX (256 * 1024)
// Longest environment searched for PATH when an exec named its program bare.
#define CONNECTOR_ENVIRON_MAX (256 * 1024)

struct ConnectorTracer {
    int sock; // netlink socket bound to the process-events group; -1 when idle
    int wake; // eventfd that tells the thread to stop; -1 when idle
    Thread thread;
    std::atomic<bool> stopping;
    I64 clock_offset; // unix time minus the monotonic clock, nanoseconds
    // Sequence number of our subscription. Answers to every subscriber's
    // request reach all listeners; only the one carrying this is ours.
    U32 listen_seq;
    // Processes this recording has described (a fork, exec or information
    // record was pushed); the thread's alone.
    HashMap known; // pid -> U8
    Arena arena;   // texts of the record being handled; the thread's alone
};

int g_connector_receive_buffer = 16 * 1024 * 1024;
static ConnectorTracer g_connector = {-1, -1, {}, {false}, 0, 0, {}, {}};

// ---- Clock ---------------------------------------------------------------------------

static I64 connector_clock_ns(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return (I64)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

// The kernel stamps records with its monotonic clock; the offset is taken
// between two monotonic reads so the wall-clock read sits in the middle.
static I64 connector_measure_clock_offset(void)
{
    I64 before = connector_clock_ns(CLOCK_MONOTONIC);
    I64 wall = connector_clock_ns(CLOCK_REALTIME);
    I64 after = connector_clock_ns(CLOCK_MONOTONIC);
    return wall - (before + (after - before) / 2);
}

// ---- /proc ---------------------------------------------------------------------------

// Up to `max` bytes of a /proc file, whose size the file system does not
// report. `truncated` (may be null) says whether more was there.
static S8 connector_read_proc(Arena *arena, U64 pid, const char *name, I64 max, bool *truncated)
{
    if (truncated) {
        *truncated = false;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/%s", (unsigned long long)pid, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return S8{};
    }
    U8 *buffer = (U8 *)arena_push(arena, max + 1, 1);
    I64 count = 0;
    while (count < max) {
        ssize_t got = read(fd, buffer + count, (size_t)(max - count));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        count += got;
    }
    if (count == max && truncated) {
        U8 extra;
        *truncated = read(fd, &extra, 1) == 1;
    }
    close(fd);
    buffer[count] = 0;
    return S8{buffer, count};
}

static S8 connector_read_link(Arena *arena, U64 pid, const char *name)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/%s", (unsigned long long)pid, name);
    U8 *buffer = (U8 *)arena_push(arena, PATH_MAX + 1, 1);
    ssize_t count = readlink(path, (char *)buffer, PATH_MAX);
    if (count <= 0 || count >= PATH_MAX) {
        return S8{};
    }
    buffer[count] = 0;
    // A program deleted while it runs reads as "<path> (deleted)"; the path is
    // still what was run.
    return s8_strip_suffix(S8{buffer, (I64)count}, s8(" (deleted)"));
}

static S8 connector_zero_terminated(Arena *arena, S8 s)
{
    U8 *copy = (U8 *)arena_push(arena, s.count + 1, 1);
    memcpy(copy, s.ptr, (size_t)s.count);
    copy[s.count] = 0;
    return S8{copy, s.count};
}

static bool connector_same_file(const char *path, const struct stat *program)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == program->st_dev && st.st_ino == program->st_ino;
}

// The program as the process named it: argv[0] made absolute against its
// folder, or found on the PATH of its environment, but only when that path
// leads to the very file /proc says it runs (so `gcc` stays `gcc` rather than
// the compiler its link points to, and a lying argv[0] changes nothing).
static S8 connector_invoked_program(Arena *arena, U64 pid, S8 argv0, S8 cwd, S8 exe)
{
    if (argv0.count == 0 || exe.count == 0 || memchr(argv0.ptr, 0, (size_t)argv0.count)) {
        return exe;
    }
    char exe_path[64];
    snprintf(exe_path, sizeof(exe_path), "/proc/%llu/exe", (unsigned long long)pid);
    struct stat program;
    if (stat(exe_path, &program) != 0) {
        return exe;
    }
    if (memchr(argv0.ptr, '/', (size_t)argv0.count)) {
        S8 candidate = argv0;
        if (argv0.ptr[0] != '/') {
            if (cwd.count == 0) {
                return exe;
            }
            S8 relative = argv0;
            while (s8_starts_with(relative, s8("./"))) {
                relative = s8_strip_prefix(relative, s8("./"));
            }
            S8 parts[3] = {cwd, s8("/"), relative};
            candidate = s8_concat(arena, 3, parts);
        }
        candidate = connector_zero_terminated(arena, candidate);
        return connector_same_file((const char *)candidate.ptr, &program) ? candidate : exe;
    }
    S8 environ = connector_read_proc(arena, pid, "environ", CONNECTOR_ENVIRON_MAX, nullptr);
    S8 search = {};
    while (environ.count > 0) {
        S8Split entry = s8_split_first(environ, 0);
        if (s8_starts_with(entry.head, s8("PATH="))) {
            search = s8_strip_prefix(entry.head, s8("PATH="));
            break;
        }
        environ = entry.tail;
    }
    while (search.count > 0) {
        S8Split dir = s8_split_first(search, ':');
        search = dir.tail;
        // Relative PATH entries depend on the folder; only absolute ones are tried.
        if (dir.head.count == 0 || dir.head.ptr[0] != '/') {
            continue;
        }
        S8 parts[3] = {dir.head, s8("/"), argv0};
        S8 candidate = connector_zero_terminated(arena, s8_concat(arena, 3, parts));
        if (connector_same_file((const char *)candidate.ptr, &program)) {
            return candidate;
        }
    }
    return exe;
}

static bool connector_stat_exe(U64 pid, struct stat *st)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/exe", (unsigned long long)pid);
    return stat(path, st) == 0;
}

// An exec record for `pid` from what /proc shows of it now. Texts a vanished
// process no longer shows stay empty.
static void connector_push_exec(U64 pid, I64 time, bool info)
{
    Arena *arena = &g_connector.arena;
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Exec;
    e.time = time;
    e.pid = pid;
    e.exec.info = info;
    // The process may exec again while it is read; the texts are taken again
    // until the program is the same before and after, so they belong together.
    for (int attempt = 0; attempt < 3; attempt += 1) {
        arena_clear(arena);
        struct stat before, after;
        bool running = connector_stat_exe(pid, &before);
        bool truncated = false;
        S8 cmdline = connector_read_proc(arena, pid, "cmdline", CONNECTOR_CMDLINE_MAX, &truncated);
        U32 argc = 0;
        for (I64 i = 0; i < cmdline.count; i += 1) {
            argc += cmdline.ptr[i] == 0 || i + 1 == cmdline.count;
        }
        U32 slots = argc + (truncated ? 1 : 0);
        S8 *argv = slots ? arena_push_array<S8>(arena, slots) : nullptr;
        S8 rest = cmdline;
        for (U32 i = 0; i < argc; i += 1) {
            S8Split split = s8_split_first(rest, 0);
            argv[i] = split.head;
            rest = split.tail;
        }
        if (truncated) {
            argv[argc] = s8("[arguments truncated]");
        }
        e.exec.argv = argv;
        e.exec.argc = slots;
        e.exec.working_directory = connector_read_link(arena, pid, "cwd");
        S8 exe = connector_read_link(arena, pid, "exe");
        e.exec.executable =
            connector_invoked_program(arena, pid, argc ? argv[0] : S8{}, e.exec.working_directory, exe);
        if (!running || (connector_stat_exe(pid, &after) && before.st_dev == after.st_dev &&
                         before.st_ino == after.st_ino)) {
            break;
        }
    }
    snoop_push(&e);
}

// ---- Records ---------------------------------------------------------------------------

static bool connector_known(U64 pid)
{
    return hm_get_u64(&g_connector.known, pid) != nullptr;
}

static void connector_remember(U64 pid)
{
    HashMapInsert slot = hm_insert(&g_connector.known, &pid);
    *(U8 *)slot.value = 1;
}

static void connector_push_simple(U32 type, I64 time, U64 pid, U64 ppid, I64 exit_status)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = type;
    e.time = time;
    e.pid = pid;
    e.ppid = ppid;
    if (type == SnoopEventType_Exit) {
        e.exit.exit_status = exit_status;
    }
    snoop_push(&e);
}

static void connector_push_failure(void)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Failed;
    e.error_code = 1;
    snoop_push(&e);
}

// Handles one kernel record; false when the kernel refused our subscription.
static bool connector_handle(const struct cn_msg *cn, const struct proc_event *ev)
{
    I64 time = (I64)ev->timestamp_ns + g_connector.clock_offset;
    switch (ev->what) {
    case proc_event::PROC_EVENT_NONE:
        // The answer to a subscription; an error in ours means no records come.
        if (cn->seq == g_connector.listen_seq && cn->ack == g_connector.listen_seq + 1 &&
            ev->event_data.ack.err != 0) {
            log_print("snoop: process events connector refused listening (%u)\n", ev->event_data.ack.err);
            return false;
        }
        break;
    case proc_event::PROC_EVENT_FORK: {
        U64 child = (U64)ev->event_data.fork.child_tgid;
        U64 parent = (U64)ev->event_data.fork.parent_tgid;
        if (ev->event_data.fork.child_pid != ev->event_data.fork.child_tgid) {
            break; // a new thread, not a process
        }
        if (!connector_known(parent)) {
            // Started before the recording: describe it first so the child
            // is labelled after what it forked from.
            connector_push_exec(parent, time, true);
            connector_remember(parent);
        }
        connector_remember(child);
        connector_push_simple(SnoopEventType_Fork, time, child, parent, 0);
    } break;
    case proc_event::PROC_EVENT_EXEC: {
        U64 pid = (U64)ev->event_data.exec.process_tgid;
        // A process that started before the recording gets an information
        // record, so a later fork of it still knows its program.
        bool known = connector_known(pid);
        connector_push_exec(pid, time, !known);
        if (!known) {
            connector_remember(pid);
        }
    } break;
    case proc_event::PROC_EVENT_EXIT: {
        U64 pid = (U64)ev->event_data.exit.process_tgid;
        if (ev->event_data.exit.process_pid != ev->event_data.exit.process_tgid) {
            break; // a thread ended
        }
        if (hm_remove(&g_connector.known, &pid)) {
            // exit_code is the wait status the parent will see.
            connector_push_simple(SnoopEventType_Exit, time, pid, (U64)ev->event_data.exit.parent_tgid,
                                  (I64)ev->event_data.exit.exit_code);
        }
    } break;
    default:
        break;
    }
    return true;
}

// Walks one datagram; false when the kernel refused the subscription.
static bool connector_handle_datagram(const U8 *buffer, I64 count)
{
    I64 at = 0;
    while (count - at >= (I64)sizeof(struct nlmsghdr)) {
        const struct nlmsghdr *msg = (const struct nlmsghdr *)(buffer + at);
        if (msg->nlmsg_len < sizeof(struct nlmsghdr) || (I64)msg->nlmsg_len > count - at) {
            break;
        }
        at += (I64)NLMSG_ALIGN(msg->nlmsg_len);
        if (msg->nlmsg_type == NLMSG_NOOP || msg->nlmsg_type == NLMSG_ERROR) {
            continue;
        }
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct cn_msg))) {
            continue;
        }
        const struct cn_msg *cn = (const struct cn_msg *)NLMSG_DATA(msg);
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) {
            continue;
        }
        // Older kernels send shorter exit records (without the parent).
        size_t least = offsetof(struct proc_event, event_data) + sizeof(((struct proc_event *)nullptr)->event_data.fork);
        if (cn->len < least || msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct cn_msg) + cn->len)) {
            continue;
        }
        struct proc_event ev;
        memset(&ev, 0, sizeof(ev));
        memcpy(&ev, cn->data, cn->len < sizeof(ev) ? cn->len : sizeof(ev));
        if (!connector_handle(cn, &ev)) {
            return false;
        }
        if (g_connector.stopping.load(std::memory_order_relaxed)) {
            break;
        }
    }
    return true;
}

// ---- Thread ------------------------------------------------------------------------------

// One datagram as the kernel sends it; the thread's alone.
alignas(struct nlmsghdr) static U8 g_connector_buffer[64 * 1024];

static void connector_thread(void *)
{
    U8 *buffer = g_connector_buffer;
    int failure = 0;
    bool refused = false;
    while (!g_connector.stopping.load(std::memory_order_relaxed)) {
        struct pollfd fds[2] = {{g_connector.wake, POLLIN, 0}, {g_connector.sock, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        if (fds[0].revents) {
            break;
        }
        // An overflow shows as POLLERR too; the reads below tell it apart.
        if (fds[1].revents & POLLNVAL) {
            failure = EBADF;
            break;
        }
        // Drain what is queued, then wait again.
        for (;;) {
            struct sockaddr_nl from = {};
            socklen_t from_size = sizeof(from);
            ssize_t got = recvfrom(g_connector.sock, buffer, sizeof(g_connector_buffer), MSG_DONTWAIT, (struct sockaddr *)&from,
                                   &from_size);
            if (got < 0) {
                if (errno == ENOBUFS) {
                    // The socket overflowed: records were lost.
                    SnoopEvent dropped = {};
                    dropped.kind = SnoopEventKind_Dropped;
                    snoop_push(&dropped);
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    failure = errno;
                }
                break;
            }
            // Only the kernel (port 0) speaks for the process-events group.
            if (from.nl_pid != 0) {
                continue;
            }
            if (!connector_handle_datagram(buffer, (I64)got)) {
                refused = true;
                break;
            }
            if (g_connector.stopping.load(std::memory_order_relaxed)) {
                break;
            }
        }
        if (failure || refused) {
            break;
        }
    }
    if ((failure || refused) && !g_connector.stopping.load()) {
        if (failure) {
            log_print("snoop: process events connector stopped unexpectedly (%d)\n", failure);
        }
        connector_push_failure();
    }
}

// ---- Start and stop -------------------------------------------------------------------------

static bool connector_send_op(int sock, enum proc_cn_mcast_op op, U32 seq)
{
    // Header, connector header and the operation, laid out as the kernel reads them.
    alignas(struct nlmsghdr) U8 message[NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op))];
    memset(message, 0, sizeof(message));
    struct nlmsghdr *header = (struct nlmsghdr *)message;
    header->nlmsg_len = sizeof(message);
    header->nlmsg_type = NLMSG_DONE;
    struct cn_msg *cn = (struct cn_msg *)NLMSG_DATA(header);
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->seq = seq;
    cn->ack = seq;
    cn->len = sizeof(enum proc_cn_mcast_op);
    memcpy(cn->data, &op, sizeof(op));
    for (;;) {
        ssize_t sent = send(sock, &message, sizeof(message), 0);
        if (sent == (ssize_t)sizeof(message)) {
            return true;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

static void connector_release(void)
{
    if (g_connector.sock >= 0) {
        close(g_connector.sock);
        g_connector.sock = -1;
    }
    if (g_connector.wake >= 0) {
        close(g_connector.wake);
        g_connector.wake = -1;
    }
    if (g_connector.known.capacity) {
        hm_release(&g_connector.known);
    }
    if (g_connector.arena.first) {
        arena_release(&g_connector.arena);
    }
}

static RecordError connector_start(void)
{
    if (g_connector.thread.u64) {
        return 1; // one recording at a time
    }
    g_connector.stopping.store(false);
    g_connector.listen_seq = (U32)getpid() ^ (U32)connector_clock_ns(CLOCK_MONOTONIC);
    g_connector.sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (g_connector.sock < 0) {
        log_print("snoop: process events connector socket failed (%d)\n", errno);
        connector_release();
        return 1;
    }
    // Forcing the size needs the same privilege as listening, so the plain
    // request (capped by the system) is the fallback.
    int size = g_connector_receive_buffer;
    if (setsockopt(g_connector.sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(g_connector.sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    if (bind(g_connector.sock, (struct sockaddr *)&address, sizeof(address)) != 0 ||
        !connector_send_op(g_connector.sock, PROC_CN_MCAST_LISTEN, g_connector.listen_seq)) {
        int error = errno;
        connector_release();
        if (error == EPERM || error == EACCES) {
            log_print("snoop: listening to process events needs CAP_NET_ADMIN: run as root, or grant it with "
                      "'setcap cap_net_admin+ep' on the program\n");
            return 2;
        }
        log_print("snoop: process events connector failed (%d)\n", error);
        return 1;
    }
    g_connector.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_connector.wake < 0) {
        log_print("snoop: eventfd failed (%d)\n", errno);
        connector_send_op(g_connector.sock, PROC_CN_MCAST_IGNORE, g_connector.listen_seq + 2);
        connector_release();
        return 1;
    }
    hm_init(&g_connector.known, hm_hash_u64, nullptr, 8, 1);
    arena_setup(&g_connector.arena);
    g_connector.clock_offset = connector_measure_clock_offset();
    g_connector.thread = thread_create(connector_thread, nullptr);
    if (!g_connector.thread.u64) {
        log_print("snoop: the process events thread could not be created\n");
        connector_send_op(g_connector.sock, PROC_CN_MCAST_IGNORE, g_connector.listen_seq + 2);
        connector_release();
        return 1;
    }
    return 0;
}

static void connector_stop(void)
{
    if (!g_connector.thread.u64) {
        return;
    }
    g_connector.stopping.store(true);
    U64 one = 1;
    ssize_t written = write(g_connector.wake, &one, sizeof(one));
    Assert(written == (ssize_t)sizeof(one));
    thread_join(g_connector.thread);
    g_connector.thread = Thread{};
    // Older kernels count listeners until told otherwise.
    connector_send_op(g_connector.sock, PROC_CN_MCAST_IGNORE, g_connector.listen_seq + 2);
    connector_release();
}

const Tracer g_connector_tracer = {connector_start, connector_stop};
const Tracer g_linux_tracer = {connector_start, connector_stop};
