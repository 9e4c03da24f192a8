// The kernel half of the BPF process tracer: on every fork, exec and exit of
// a process on the machine it writes one record into a ring buffer that the
// tracer thread reads. Execs carry what they run, captured at the exec itself
// so that a process gone a microsecond later is still complete: the file name
// given to exec, the argument area and the working directory.
//
// Built for the BPF target and relocated at load time against the running
// kernel's type information, so the few kernel types used are declared here
// with only the fields read; names, not offsets, tie them to the kernel.
#include <linux/types.h>
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>

#include "snoop/process_trace_record.h"

// ---- Kernel types (fields by name) ----------------------------------------------------

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct qstr {
    const unsigned char *name;
};

struct super_block {
    unsigned long s_magic;
};

struct inode {
    unsigned short i_mode;
    struct super_block *i_sb;
    unsigned long i_ino;
};

// The modification time has moved within the inode over the kernels: a
// timespec64 until 6.6, renamed __i_mtime in 6.6, seconds and nanoseconds
// apart since 6.7.
struct timespec64 {
    __s64 tv_sec;
    long tv_nsec;
};

struct inode___split {
    __s64 i_mtime_sec;
    __u32 i_mtime_nsec;
};

struct inode___hidden {
    struct timespec64 __i_mtime;
};

struct inode___timespec {
    struct timespec64 i_mtime;
};

struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
    struct inode *d_inode;
};

struct vfsmount {
    struct dentry *mnt_root;
};

struct mount {
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
};

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct fs_struct {
    struct path pwd;
};

struct percpu_counter {
    __s64 count;
};

struct mm_struct {
    unsigned long arg_start;
    unsigned long arg_end;
    unsigned long hiwater_rss;
};

// Resident pages by kind, per-CPU counters since 6.2 (whose total is read
// here, off by at most a batch per CPU).
struct mm_struct___counters {
    struct percpu_counter rss_stat[4];
};

struct list_head {
    struct list_head *next;
};

typedef struct {
    int counter;
} atomic_t;

// The kernel's own ids; the tracer compares them with its loader's, which
// are the same: only a process of the first user namespace may load it.
typedef struct {
    __u32 val;
} kuid_t;

typedef struct {
    __u32 val;
} kgid_t;

struct cred {
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
};

struct signal_struct {
    atomic_t live;
    unsigned int flags;
    int group_exit_code;
    struct list_head thread_head;
    // Of its threads that are gone.
    __u64 utime;
    __u64 stime;
    unsigned long long sum_sched_runtime;
    unsigned long maxrss; // pages
};

struct sched_entity {
    __u64 sum_exec_runtime;
};

struct fdtable {
    unsigned int max_fds;
    struct file **fd;
};

struct files_struct {
    struct fdtable *fdt;
};

struct task_struct {
    int pid;
    int tgid;
    int exit_code;
    struct task_struct *real_parent;
    struct mm_struct *mm;
    struct fs_struct *fs;
    struct files_struct *files;
    struct signal_struct *signal;
    const struct cred *real_cred;
    struct list_head thread_node;
    __u64 utime;
    __u64 stime;
    struct sched_entity se;
};

struct linux_binprm {
    const char *filename;
};

struct file {
    unsigned int f_flags;
    unsigned int f_mode;
    struct path f_path;
    struct inode *f_inode;
};

#pragma clang attribute pop

// The whole thread group is ending with an exit_group() or a fatal signal;
// the status the parent sees is then the group's.
#define SIGNAL_GROUP_EXIT 0x00000004

#define AT_FDCWD -100
#define S_IFMT 00170000
#define S_IFREG 0100000
#define S_IFIFO 0010000
#define PIPEFS_MAGIC 0x50495045
#define FMODE_WRITE 0x2
#define O_CREAT 00000100
#define O_TRUNC 00001000

char LICENSE[] SEC("license") = "Dual MIT/GPL";

// ---- Maps ---------------------------------------------------------------------------------

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 16 * 1024 * 1024); // set by the tracer before loading
} records SEC(".maps");

// Where an exec record is assembled before it is copied into the ring, one
// per CPU. A program can be preempted on its CPU, so a slot is taken with an
// exchange; an exec that finds it taken reports only its process id.
struct exec_scratch {
    __u32 busy;
    __u32 unused;
    struct trace_record record;
    char data[TRACE_ARGS_MAX + 2 * TRACE_PATH_MAX + TRACE_NAME_MAX];
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1); // the number of CPUs, set by the tracer before loading
    __type(key, __u32);
    __type(value, struct exec_scratch);
} scratch SEC(".maps");

// The processes the recording follows: those that forked, were forked or
// ran a program while it ran, as the tracer thread counts them. Only their
// file accesses are looked at, so the rest of the machine costs a lookup.
// The value says whether the process is still the recording user's (see
// "Whose processes" below).
#define FOLLOW_USER 1
#define FOLLOW_LEFT 2
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, __u8);
} followed SEC(".maps");

// Records the ring had no room for, or that found their CPU's slot taken;
// the tracer thread reports an increase.
__u64 records_lost = 0;

// ---- Whose processes ----------------------------------------------------------------------
// A recording started by a user who is not root (the programs were granted
// capabilities) sees that user's processes only, chosen here in the kernel so
// that nothing of other users' processes reaches the ring.
//
// A process is the user's while its real, effective, saved and file-system
// user ids are all the user's and its group ids all its real group's: a
// set-user-id or set-group-id program lends it more than the user has, and
// what it does with that is not the user's to see. Forks, execs and file
// accesses are recorded only for processes that are the user's at that
// moment. The exec that takes a followed process away from the user is still
// recorded, as the user asked for that program with those arguments in that
// folder, and so is its exit, so the timeline shows it end; nothing in
// between is (its files, its children, the programs it runs next).

// The user's real id, set by the tracer before loading; TRACE_ALL_USERS
// (root's recording) records every process of the machine.
const volatile __u32 recording_uid = TRACE_ALL_USERS;

static __always_inline int task_is_users(struct task_struct *task)
{
    if (recording_uid == TRACE_ALL_USERS) {
        return 1;
    }
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    __u32 uid = recording_uid;
    __u32 gid = BPF_CORE_READ(cred, gid.val);
    return BPF_CORE_READ(cred, uid.val) == uid && BPF_CORE_READ(cred, euid.val) == uid &&
           BPF_CORE_READ(cred, suid.val) == uid && BPF_CORE_READ(cred, fsuid.val) == uid &&
           BPF_CORE_READ(cred, egid.val) == gid && BPF_CORE_READ(cred, sgid.val) == gid &&
           BPF_CORE_READ(cred, fsgid.val) == gid;
}

// ---- Programs ----------------------------------------------------------------------------

static __always_inline struct file *file_of_descriptor(struct task_struct *task, long fd)
{
    struct fdtable *table = BPF_CORE_READ(task, files, fdt);
    if (!table || fd < 0 || fd >= BPF_CORE_READ(table, max_fds)) {
        return 0;
    }
    struct file **files = BPF_CORE_READ(table, fd);
    struct file *file = 0;
    bpf_probe_read_kernel(&file, sizeof(file), &files[fd]);
    return file;
}

// The inode number of the pipe behind a descriptor (an anonymous pipe, not
// a named FIFO on a file system), else 0.
static __always_inline __u64 pipe_of_descriptor(struct task_struct *task, long fd)
{
    struct file *file = file_of_descriptor(task, fd);
    if (!file) {
        return 0;
    }
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    if ((BPF_CORE_READ(inode, i_mode) & S_IFMT) != S_IFIFO || BPF_CORE_READ(inode, i_sb, s_magic) != PIPEFS_MAGIC) {
        return 0;
    }
    return BPF_CORE_READ(inode, i_ino);
}

// The reader takes what waits every few tens of milliseconds on its own, and
// is woken early only once this much waits (set by the tracer before
// loading; 0 wakes it for every record).
const volatile __u64 wake_bytes = 0;

// Whether files are recorded (set by the tracer before loading): the pipes an
// exec's program reads and writes are then reported with it.
const volatile __u8 files_recorded = 0;

static __always_inline void put(void *data, __u64 size)
{
    __u64 wake = bpf_ringbuf_query(&records, BPF_RB_AVAIL_DATA) >= wake_bytes ? BPF_RB_FORCE_WAKEUP
                                                                               : BPF_RB_NO_WAKEUP;
    if (bpf_ringbuf_output(&records, data, size, wake) != 0) {
        __sync_fetch_and_add(&records_lost, 1);
    }
}

// A process the map has no room for would lose its files unseen: counted
// as lost so the recording says something is missing.
static __always_inline void follow(__u32 tgid)
{
    __u8 yes = FOLLOW_USER;
    if (bpf_map_update_elem(&followed, &tgid, &yes, BPF_ANY) != 0) {
        __sync_fetch_and_add(&records_lost, 1);
    }
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(process_fork, struct task_struct *parent, struct task_struct *child)
{
    // A new thread shares its creator's thread group: not a process.
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) {
        return 0;
    }
    // `parent` is the caller, whose ids the child has; a CLONE_PARENT child's
    // parent of record is the caller's parent, which must be the user's too,
    // or the tracer thread would describe it.
    struct task_struct *of_record = BPF_CORE_READ(child, real_parent);
    if (!task_is_users(parent) || (of_record != parent && !task_is_users(of_record))) {
        return 0;
    }
    struct trace_record r = {};
    r.type = TRACE_RECORD_FORK;
    r.time = bpf_ktime_get_ns();
    r.pid = (__u32)BPF_CORE_READ(child, tgid);
    // The parent of record, which differs from the caller for CLONE_PARENT.
    r.ppid = (__u32)BPF_CORE_READ(child, real_parent, tgid);
    follow(r.ppid);
    follow(r.pid);
    put(&r, sizeof(r));
    return 0;
}

// ---- Usage --------------------------------------------------------------------------------
// At the end of the last thread, the process's times are those its gone
// threads left in the signal struct plus those of the threads still on its
// list (the exiting one, and any that ended alongside and are not yet
// released), as the kernel sums them for wait4.

struct usage_walk {
    struct list_head *head; // the signal struct's list
    struct list_head *node;
    __u64 user_ns;
    __u64 system_ns;
    __u64 runtime_ns;
};

#define USAGE_THREADS_MAX 4096

static long usage_step(__u32 index, void *context)
{
    struct usage_walk *w = context;
    struct list_head *node = w->node;
    struct list_head *next = BPF_CORE_READ(node, next);
    if (!next || next == w->head) {
        return 1;
    }
    struct task_struct *thread =
        (struct task_struct *)((char *)next - bpf_core_field_offset(struct task_struct, thread_node));
    w->user_ns += BPF_CORE_READ(thread, utime);
    w->system_ns += BPF_CORE_READ(thread, stime);
    w->runtime_ns += BPF_CORE_READ(thread, se.sum_exec_runtime);
    w->node = next;
    return 0;
}

static __always_inline void usage_of(struct task_struct *task, struct signal_struct *signal,
                                     struct trace_usage *usage)
{
    struct usage_walk w = {};
    w.head = (struct list_head *)((char *)signal + bpf_core_field_offset(struct signal_struct, thread_head));
    w.node = w.head;
    w.user_ns = BPF_CORE_READ(signal, utime);
    w.system_ns = BPF_CORE_READ(signal, stime);
    w.runtime_ns = BPF_CORE_READ(signal, sum_sched_runtime);
    bpf_loop(USAGE_THREADS_MAX, usage_step, &w, 0);
    usage->user_ns = w.user_ns;
    usage->system_ns = w.system_ns;
    usage->runtime_ns = w.runtime_ns;
    // The signal struct keeps the peak of memories the process left (an
    // exec's former program, threads' ends); the memory it still has may
    // be higher, and its high-water mark is brought up to date only now and
    // then, so its resident pages now count too.
    __u64 peak = BPF_CORE_READ(signal, maxrss);
    struct mm_struct *mm = BPF_CORE_READ(task, mm);
    if (mm) {
        __u64 hiwater = BPF_CORE_READ(mm, hiwater_rss);
        peak = hiwater > peak ? hiwater : peak;
        struct mm_struct___counters *counted = (void *)mm;
        if (bpf_core_field_exists(counted->rss_stat)) {
            // File, anonymous and shared pages; swap entries (index 2) are not resident.
            __s64 rss = BPF_CORE_READ(counted, rss_stat[0].count) + BPF_CORE_READ(counted, rss_stat[1].count) +
                        BPF_CORE_READ(counted, rss_stat[3].count);
            peak = rss > 0 && (__u64)rss > peak ? (__u64)rss : peak;
        }
    }
    usage->peak_pages = peak;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(process_exit, struct task_struct *task)
{
    struct signal_struct *signal = BPF_CORE_READ(task, signal);
    // Each thread passes here; the process has ended when the last one has.
    if (BPF_CORE_READ(signal, live.counter) != 0) {
        return 0;
    }
    struct trace_record r = {};
    r.type = TRACE_RECORD_EXIT;
    r.time = bpf_ktime_get_ns();
    r.pid = (__u32)BPF_CORE_READ(task, tgid);
    // A process followed before it left the user still ends in the recording.
    if (!task_is_users(task) && !bpf_map_lookup_elem(&followed, &r.pid)) {
        return 0;
    }
    r.ppid = (__u32)BPF_CORE_READ(task, real_parent, tgid);
    if (BPF_CORE_READ(signal, flags) & SIGNAL_GROUP_EXIT) {
        r.status = BPF_CORE_READ(signal, group_exit_code);
    } else {
        r.status = BPF_CORE_READ(task, exit_code);
    }
    bpf_map_delete_elem(&followed, &r.pid);
    struct {
        struct trace_record record;
        struct trace_usage usage;
    } exit = {};
    exit.record = r;
    exit.record.flags = TRACE_FLAG_USAGE;
    usage_of(task, signal, &exit.usage);
    put(&exit, sizeof(exit));
    return 0;
}

// The walk from the working directory up to the root, one name a step. It
// runs under bpf_loop so the verifier checks one step rather than every path
// through all of them.
struct cwd_walk {
    struct dentry *dentry;
    struct vfsmount *vfs;
    struct mount *mount;
    __u32 cpu;
    __u32 base; // where the names go in the CPU's scratch data
    __u32 size; // bytes of names written
    __u32 done; // the root was reached
};

static long cwd_step(__u32 index, void *context)
{
    // Fields are copied out first: a relocated read must name kernel types only.
    struct cwd_walk *w = context;
    struct dentry *dentry = w->dentry;
    struct vfsmount *vfs = w->vfs;
    struct mount *mount = w->mount;
    struct dentry *root = BPF_CORE_READ(vfs, mnt_root);
    struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == root || dentry == parent) {
        // The top of a mounted file system: carry on from where it is
        // mounted, unless this is the top of them all.
        struct mount *above = BPF_CORE_READ(mount, mnt_parent);
        if (dentry != root || mount == above) {
            w->done = 1;
            return 1;
        }
        w->dentry = BPF_CORE_READ(mount, mnt_mountpoint);
        w->mount = above;
        w->vfs = (struct vfsmount *)((char *)above + bpf_core_field_offset(struct mount, mnt));
        return 0;
    }
    struct exec_scratch *s = bpf_map_lookup_elem(&scratch, &w->cpu);
    __u32 base = w->base;
    __u32 size = w->size;
    if (!s || base > TRACE_ARGS_MAX + TRACE_PATH_MAX || size > TRACE_PATH_MAX - TRACE_NAME_MAX) {
        return 1;
    }
    const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
    long got = bpf_probe_read_kernel_str(s->data + base + size, TRACE_NAME_MAX, name);
    if (got <= 0) {
        return 1;
    }
    w->size = size + (__u32)got;
    w->dentry = parent;
    return 0;
}

// Writes the names from the folder `at` up to the root into the scratch
// data at `base`, each zero-terminated, and returns their total size; sets
// `incomplete` in `flags` when the walk ended early.
static __always_inline __u32 walk_folder(struct path *at, __u32 cpu, __u32 base, __u32 *flags,
                                         __u32 incomplete)
{
    struct cwd_walk w = {};
    w.dentry = at->dentry;
    w.vfs = at->mnt;
    w.mount = (struct mount *)((char *)at->mnt - bpf_core_field_offset(struct mount, mnt));
    w.cpu = cpu;
    w.base = base;
    bpf_loop(TRACE_CWD_DEPTH, cwd_step, &w, 0);
    if (!w.done) {
        *flags |= incomplete;
    }
    return w.size;
}

// The same for the task's working directory.
static __always_inline __u32 walk_cwd(struct task_struct *task, __u32 cpu, __u32 base, __u32 *flags)
{
    struct path pwd;
    if (bpf_core_read(&pwd, sizeof(pwd), &task->fs->pwd) != 0) {
        *flags |= TRACE_FLAG_CWD_INCOMPLETE;
        return 0;
    }
    return walk_folder(&pwd, cpu, base, flags, TRACE_FLAG_CWD_INCOMPLETE);
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(process_exec, struct task_struct *task, int old_pid, struct linux_binprm *bprm)
{
    __u32 tgid = (__u32)BPF_CORE_READ(task, tgid);
    if (task_is_users(task)) {
        follow(tgid);
    } else {
        // The exec has already given the process its new ids: one followed
        // until now is leaving the user with this program.
        __u8 *state = bpf_map_lookup_elem(&followed, &tgid);
        if (!state || *state != FOLLOW_USER) {
            return 0;
        }
        *state = FOLLOW_LEFT;
    }
    // A process that is leaving the user keeps its files to itself.
    __u64 pipe_in = 0;
    __u64 pipe_out = 0;
    if (files_recorded && task_is_users(task)) {
        pipe_in = pipe_of_descriptor(task, 0);
        pipe_out = pipe_of_descriptor(task, 1);
    }
    __u32 cpu = bpf_get_smp_processor_id();
    struct exec_scratch *s = bpf_map_lookup_elem(&scratch, &cpu);
    if (!s || __sync_lock_test_and_set(&s->busy, 1) != 0) {
        struct trace_record r = {};
        r.type = TRACE_RECORD_EXEC;
        r.flags = TRACE_FLAG_NO_SCRATCH;
        r.time = bpf_ktime_get_ns();
        r.pid = (__u32)BPF_CORE_READ(task, tgid);
        r.pipe_in = pipe_in;
        r.pipe_out = pipe_out;
        put(&r, sizeof(r));
        return 0;
    }
    struct trace_record *r = &s->record;
    r->type = TRACE_RECORD_EXEC;
    r->flags = 0;
    r->time = bpf_ktime_get_ns();
    r->pid = (__u32)BPF_CORE_READ(task, tgid);
    r->ppid = 0;
    r->status = 0;
    r->pipe_in = pipe_in;
    r->pipe_out = pipe_out;
    r->mtime = 0;

    // The new program's argument area, which exec has just filled in: the
    // task is the current one here, so its memory is readable.
    unsigned long start = BPF_CORE_READ(task, mm, arg_start);
    unsigned long end = BPF_CORE_READ(task, mm, arg_end);
    __u32 args = 0;
    if (end > start) {
        unsigned long length = end - start;
        if (length > TRACE_ARGS_MAX) {
            length = TRACE_ARGS_MAX;
            r->flags |= TRACE_FLAG_ARGS_TRUNCATED;
        }
        args = (__u32)length;
        if (bpf_probe_read_user(s->data, args, (const void *)start) != 0) {
            args = 0;
            r->flags |= TRACE_FLAG_ARGS_UNREADABLE;
        }
    }
    if (args > TRACE_ARGS_MAX) {
        args = TRACE_ARGS_MAX; // for the verifier
    }
    r->args_size = args;

    // The name the program was invoked by (a link stays the link).
    const char *filename = BPF_CORE_READ(bprm, filename);
    long got = bpf_probe_read_kernel_str(s->data + args, TRACE_PATH_MAX, filename);
    __u32 name = got > 0 ? (__u32)got - 1 : 0;
    if (name > TRACE_PATH_MAX) {
        name = TRACE_PATH_MAX; // for the verifier
    }
    r->filename_size = name;

    __u32 flags = r->flags;
    __u32 cwd = walk_cwd(task, cpu, args + name, &flags);
    if (cwd > TRACE_PATH_MAX) {
        cwd = TRACE_PATH_MAX; // for the verifier
    }
    r->flags = flags;
    r->cwd_size = cwd;

    put(r, sizeof(*r) + args + name + cwd);
    // Only programs on this CPU share the slot, so program order suffices.
    *(volatile __u32 *)&s->busy = 0;
    return 0;
}

// ---- Files --------------------------------------------------------------------------------
// Only regular files count, and none on the kernel's own file systems, whose
// files describe the machine rather than the build.

static __always_inline int pseudo_file_system(unsigned long magic)
{
    return magic == 0x9fa0          // proc
           || magic == 0x62656572   // sysfs
           || magic == 0x64626720   // debugfs
           || magic == 0x74726163   // tracefs
           || magic == 0x63677270   // cgroup2
           || magic == 0x27e0eb     // cgroup
           || magic == 0x73636673   // securityfs
           || magic == 0xcafe4a11   // bpf
           || magic == 0x42494e4d   // binfmt_misc
           || magic == 0x6e736673   // nsfs
           || magic == 0x1cd1;      // devpts
}

static __always_inline int counted_file(struct inode *inode)
{
    unsigned short mode = BPF_CORE_READ(inode, i_mode);
    return (mode & S_IFMT) == S_IFREG && !pseudo_file_system(BPF_CORE_READ(inode, i_sb, s_magic));
}

// The inode's modification time in nanoseconds since 1970, wherever this
// kernel keeps it; 0 when it keeps it nowhere known.
static __always_inline __s64 modification_time(struct inode *inode)
{
    __s64 seconds = 0;
    __s64 nanoseconds = 0;
    struct inode___split *split = (void *)inode;
    struct inode___hidden *hidden = (void *)inode;
    struct inode___timespec *timespec = (void *)inode;
    if (bpf_core_field_exists(split->i_mtime_sec)) {
        seconds = BPF_CORE_READ(split, i_mtime_sec);
        nanoseconds = BPF_CORE_READ(split, i_mtime_nsec);
    } else if (bpf_core_field_exists(hidden->__i_mtime)) {
        seconds = BPF_CORE_READ(hidden, __i_mtime.tv_sec);
        nanoseconds = BPF_CORE_READ(hidden, __i_mtime.tv_nsec);
    } else if (bpf_core_field_exists(timespec->i_mtime)) {
        seconds = BPF_CORE_READ(timespec, i_mtime.tv_sec);
        nanoseconds = BPF_CORE_READ(timespec, i_mtime.tv_nsec);
    }
    return seconds * 1000000000ll + nanoseconds;
}

// Takes the CPU's scratch slot for a file or rename record of the current
// process and fills in its head; null (and one more record lost) when the
// slot is taken.
static __always_inline struct exec_scratch *file_record_begin(__u32 cpu, __u32 type, __u32 flags)
{
    struct exec_scratch *s = bpf_map_lookup_elem(&scratch, &cpu);
    if (!s || __sync_lock_test_and_set(&s->busy, 1) != 0) {
        __sync_fetch_and_add(&records_lost, 1);
        return 0;
    }
    struct trace_record *r = &s->record;
    r->type = type;
    r->flags = flags;
    r->time = bpf_ktime_get_ns();
    r->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    r->ppid = 0;
    r->status = 0;
    r->args_size = 0;
    r->pipe_in = 0;
    r->pipe_out = 0;
    r->mtime = 0;
    return s;
}


// An open that succeeded: the file behind the new descriptor is walked up to
// the root here, at the open itself, so what the process's folder or a
// directory descriptor became a moment later does not matter.
static __always_inline int file_opened(long fd)
{
    if (fd < 0) {
        return 0;
    }
    struct task_struct *task = bpf_get_current_task_btf();
    struct file *file = file_of_descriptor(task, fd);
    struct inode *inode = file ? BPF_CORE_READ(file, f_inode) : 0;
    if (!file || !counted_file(inode)) {
        return 0;
    }
    __u32 cpu = bpf_get_smp_processor_id();
    __u32 write = (BPF_CORE_READ(file, f_mode) & FMODE_WRITE) ? TRACE_FLAG_FILE_WRITE : 0;
    struct exec_scratch *s = file_record_begin(cpu, TRACE_RECORD_FILE, write);
    if (!s) {
        return 0;
    }
    struct trace_record *r = &s->record;
    r->filename_size = 0;
    if (!write) {
        r->mtime = modification_time(inode);
    }
    struct path at;
    __u32 flags = r->flags;
    __u32 walked = 0;
    if (bpf_core_read(&at, sizeof(at), &file->f_path) == 0) {
        walked = walk_folder(&at, cpu, 0, &flags, TRACE_FLAG_PATH_INCOMPLETE);
    }
    if (walked > TRACE_PATH_MAX) {
        walked = TRACE_PATH_MAX; // for the verifier
    }
    r->flags = flags;
    r->cwd_size = walked;
    if (walked > 0) {
        put(r, sizeof(*r) + walked);
    }
    *(volatile __u32 *)&s->busy = 0;
    return 0;
}

// ---- Renames ------------------------------------------------------------------------------
// A rename reads its old name and writes its new one (a file made under a
// temporary name and moved into place depends on what made it): each name as
// the caller gave it, and the folder it is relative to (the working directory
// or a directory descriptor's), walked up as above. The caller's text is read
// once the call has succeeded, from the caller's own memory.

static __always_inline int file_renamed(long ret, long folder_fd, unsigned long name, __u32 access)
{
    if (ret != 0) {
        return 0;
    }
    __u32 cpu = bpf_get_smp_processor_id();
    struct exec_scratch *s = file_record_begin(cpu, TRACE_RECORD_RENAME, access);
    if (!s) {
        return 0;
    }
    struct trace_record *r = &s->record;
    long got = bpf_probe_read_user_str(s->data, TRACE_PATH_MAX, (const void *)name);
    __u32 name_size = got > 1 ? (__u32)got : 0;
    if (name_size > TRACE_PATH_MAX) {
        name_size = TRACE_PATH_MAX; // for the verifier
    }
    r->filename_size = name_size;
    __u32 flags = r->flags;
    __u32 walked = 0;
    if (name_size > 0 && s->data[0] != '/') {
        struct task_struct *task = bpf_get_current_task_btf();
        if (folder_fd == AT_FDCWD) {
            walked = walk_cwd(task, cpu, name_size, &flags);
            if (flags & TRACE_FLAG_CWD_INCOMPLETE) {
                flags |= TRACE_FLAG_PATH_INCOMPLETE;
            }
        } else {
            struct file *folder = file_of_descriptor(task, folder_fd);
            struct path at;
            if (folder && bpf_core_read(&at, sizeof(at), &folder->f_path) == 0) {
                walked = walk_folder(&at, cpu, name_size, &flags, TRACE_FLAG_PATH_INCOMPLETE);
            } else {
                flags |= TRACE_FLAG_PATH_INCOMPLETE;
            }
        }
    }
    if (walked > TRACE_PATH_MAX) {
        walked = TRACE_PATH_MAX; // for the verifier
    }
    r->flags = flags;
    r->cwd_size = walked;
    if (name_size > 0) {
        put(r, sizeof(*r) + name_size + walked);
    }
    *(volatile __u32 *)&s->busy = 0;
    return 0;
}

// ---- System calls -------------------------------------------------------------------------
// One program on the exit of every system call, which looks only at those
// that open or rename files: a raw tracepoint is detached at once when the
// recording stops, where one tracepoint per call would each wait for the
// kernel's grace periods. The call's number and arguments are still in the
// registers saved at its entry.

#if defined(__TARGET_ARCH_x86)
#define SYS_OPEN 2
#define SYS_CREAT 85
#define SYS_RENAME 82
#define SYS_OPENAT 257
#define SYS_RENAMEAT 264
#define SYS_RENAMEAT2 316
#define SYS_OPENAT2 437
struct pt_regs {
    unsigned long dx;
    unsigned long si;
    unsigned long di;
    unsigned long orig_ax;
    unsigned long r10;
} __attribute__((preserve_access_index));
// A direct read: the tracepoint's registers are the kernel's own, and this
// runs on every system call.
#define SYSCALL_NUMBER(regs) ((regs)->orig_ax)
#define SYSCALL_ARG1(regs) BPF_CORE_READ(regs, di)
#define SYSCALL_ARG2(regs) BPF_CORE_READ(regs, si)
#define SYSCALL_ARG3(regs) BPF_CORE_READ(regs, dx)
#define SYSCALL_ARG4(regs) BPF_CORE_READ(regs, r10)
#elif defined(__TARGET_ARCH_arm64)
// The generic numbers: no open, creat or rename of their own.
#define SYS_OPEN -1
#define SYS_CREAT -1
#define SYS_RENAME -1
#define SYS_OPENAT 56
#define SYS_RENAMEAT 38
#define SYS_RENAMEAT2 276
#define SYS_OPENAT2 437
struct user_pt_regs {
    __u64 regs[31];
};
struct pt_regs {
    struct user_pt_regs user_regs;
    __u64 orig_x0;
    __s32 syscallno;
} __attribute__((preserve_access_index));
#define SYSCALL_NUMBER(regs) ((regs)->syscallno)
#define SYSCALL_ARG1(regs) BPF_CORE_READ(regs, orig_x0) // x0 holds the result by now
#define SYSCALL_ARG2(regs) BPF_CORE_READ(regs, user_regs.regs[1])
#define SYSCALL_ARG3(regs) BPF_CORE_READ(regs, user_regs.regs[2])
#define SYSCALL_ARG4(regs) BPF_CORE_READ(regs, user_regs.regs[3])
#else
#error "the system call numbers of this machine are not known"
#endif

SEC("tp_btf/sys_exit")
int BPF_PROG(syscall_exit, struct pt_regs *regs, long ret)
{
    long number = (long)SYSCALL_NUMBER(regs);
    if (number != SYS_OPENAT && number != SYS_OPEN && number != SYS_OPENAT2 && number != SYS_CREAT &&
        number != SYS_RENAME && number != SYS_RENAMEAT && number != SYS_RENAMEAT2) {
        return 0;
    }
    __u32 tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    __u8 *state = bpf_map_lookup_elem(&followed, &tgid);
    if (!state || *state != FOLLOW_USER || !task_is_users(bpf_get_current_task_btf())) {
        return 0;
    }
    if (number == SYS_OPENAT || number == SYS_OPEN || number == SYS_OPENAT2 || number == SYS_CREAT) {
        return file_opened(ret);
    }
    if (number == SYS_RENAME) {
        file_renamed(ret, AT_FDCWD, SYSCALL_ARG1(regs), 0);
        return file_renamed(ret, AT_FDCWD, SYSCALL_ARG2(regs), TRACE_FLAG_FILE_WRITE);
    }
    if (number == SYS_RENAMEAT || number == SYS_RENAMEAT2) {
        file_renamed(ret, (long)(int)SYSCALL_ARG1(regs), SYSCALL_ARG2(regs), 0);
        return file_renamed(ret, (long)(int)SYSCALL_ARG3(regs), SYSCALL_ARG4(regs), TRACE_FLAG_FILE_WRITE);
    }
    return 0;
}
