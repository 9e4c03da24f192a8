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
#include "snoop/process_trace_record.h"
#include "snoop/snoop_linux.h"
#include "snoop/snoop_load.h"
#include "snoop/snoop_proc_linux.h"

struct ConnectorTracer {
    int sock; // netlink socket bound to the process-events group; -1 when idle
    int wake; // eventfd that tells the thread to stop; -1 when idle
    Thread thread;
    std::atomic<bool> stopping;
    I64 clock_offset; // unix time minus the monotonic clock, nanoseconds
    // Sequence number of our subscription. Answers to every subscriber's
    // request reach all listeners; only the one carrying this is ours.
    U32 listen_seq;
    ProcessesSeen seen; // the thread's alone
    U32 uid; // the user whose processes are recorded; TRACE_ALL_USERS for root
};

int g_connector_receive_buffer = 16 * 1024 * 1024;
static ConnectorTracer g_connector = {-1, -1, {}, {false}, 0, 0, {}, TRACE_ALL_USERS};

// ---- Whose processes ---------------------------------------------------------------------
// A user who is not root (granted CAP_NET_ADMIN) records only their own
// processes, by the BPF tracer's rule (process_trace.bpf.c): every user id
// is the user's and every group id the real one. The connector tells every
// listener of every process and cannot be filtered in the kernel, so the ids
// are read from /proc as each event is handled; a process gone by then counts
// only when the recording already follows it.

enum ConnectorOwner { ConnectorOwner_User, ConnectorOwner_Other, ConnectorOwner_Gone };

static ConnectorOwner connector_owner(U64 pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%llu/status", (unsigned long long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ConnectorOwner_Gone;
    }
    // The ids come within the first few hundred bytes.
    char text[2048];
    ssize_t got;
    do {
        got = read(fd, text, sizeof(text) - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) {
        return ConnectorOwner_Gone;
    }
    text[got] = 0;
    const char *uids = strstr(text, "\nUid:");
    const char *gids = strstr(text, "\nGid:");
    unsigned long u[4], g[4];
    if (!uids || !gids || sscanf(uids, "\nUid: %lu %lu %lu %lu", &u[0], &u[1], &u[2], &u[3]) != 4 ||
        sscanf(gids, "\nGid: %lu %lu %lu %lu", &g[0], &g[1], &g[2], &g[3]) != 4) {
        return ConnectorOwner_Other;
    }
    unsigned long uid = g_connector.uid;
    bool users = u[0] == uid && u[1] == uid && u[2] == uid && u[3] == uid && g[1] == g[0] && g[2] == g[0] &&
                 g[3] == g[0];
    return users ? ConnectorOwner_User : ConnectorOwner_Other;
}

static bool connector_records(U64 pid)
{
    if (g_connector.uid == TRACE_ALL_USERS) {
        return true;
    }
    ConnectorOwner owner = connector_owner(pid);
    return owner == ConnectorOwner_User || (owner == ConnectorOwner_Gone && hm_get_u64(&g_connector.seen.known, pid));
}

// ---- Records ---------------------------------------------------------------------------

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
        // The child had the parent's ids at the fork.
        if (!connector_records(parent)) {
            break;
        }
        processes_seen_fork(&g_connector.seen, time, child, parent);
    } break;
    case proc_event::PROC_EVENT_EXEC: {
        U64 pid = (U64)ev->event_data.exec.process_tgid;
        // Another user's, or one that has left the user with this program;
        // the exit still ends a process the recording followed.
        if (!connector_records(pid)) {
            break;
        }
        // A process that started before the recording gets an information
        // record, so a later fork of it still knows its program.
        bool fresh = processes_seen_exec(&g_connector.seen, pid);
        proc_push_exec(&g_connector.seen.arena, pid, time, fresh);
    } break;
    case proc_event::PROC_EVENT_EXIT: {
        U64 pid = (U64)ev->event_data.exit.process_tgid;
        if (ev->event_data.exit.process_pid != ev->event_data.exit.process_tgid) {
            break; // a thread ended
        }
        // exit_code is the wait status the parent will see. The process is
        // gone by the time its event is read: what it used is not known.
        processes_seen_exit(&g_connector.seen, time, pid, (U64)ev->event_data.exit.parent_tgid,
                            (I64)ev->event_data.exit.exit_code, nullptr);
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
    // The machine's load is sampled between the kernel's messages.
    LoadSampler sampler;
    load_sampler_start(&sampler);
    while (!g_connector.stopping.load(std::memory_order_relaxed)) {
        struct pollfd fds[2] = {{g_connector.wake, POLLIN, 0}, {g_connector.sock, POLLIN, 0}};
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
                    snoop_push_dropped();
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
        snoop_push_failure();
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
    processes_seen_release(&g_connector.seen);
}

RecordError connector_start_explained(bool explain_denial)
{
    if (g_connector.thread.u64) {
        return 1; // one recording at a time
    }
    g_connector.stopping.store(false);
    // Root records the whole machine.
    g_connector.uid = getuid() == 0 ? TRACE_ALL_USERS : (U32)getuid();
    g_connector.listen_seq = (U32)getpid() ^ (U32)os_now_unix_ns();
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
            if (explain_denial) {
                log_print("snoop: listening to process events needs CAP_NET_ADMIN: run as root, or grant it with "
                      "'setcap cap_net_admin+ep' on the program\n");
            }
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
    processes_seen_init(&g_connector.seen);
    g_connector.clock_offset = proc_clock_offset();
    g_connector.thread = thread_create(connector_thread, nullptr);
    if (!g_connector.thread.u64) {
        log_print("snoop: the process events thread could not be created\n");
        connector_send_op(g_connector.sock, PROC_CN_MCAST_IGNORE, g_connector.listen_seq + 2);
        connector_release();
        return 1;
    }
    return 0;
}

static RecordError connector_start(void)
{
    return connector_start_explained(true);
}

static void connector_stop(void)
{
    if (!g_connector.thread.u64) {
        return;
    }
    tracer_thread_stop(&g_connector.stopping, g_connector.wake, &g_connector.thread);
    // Older kernels count listeners until told otherwise.
    connector_send_op(g_connector.sock, PROC_CN_MCAST_IGNORE, g_connector.listen_seq + 2);
    connector_release();
}

const Tracer g_connector_tracer = {connector_start, connector_stop, nullptr};
