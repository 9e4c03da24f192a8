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

struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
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

struct mm_struct {
    unsigned long arg_start;
    unsigned long arg_end;
};

typedef struct {
    int counter;
} atomic_t;

struct signal_struct {
    atomic_t live;
    unsigned int flags;
    int group_exit_code;
};

struct task_struct {
    int pid;
    int tgid;
    int exit_code;
    struct task_struct *real_parent;
    struct mm_struct *mm;
    struct fs_struct *fs;
    struct signal_struct *signal;
};

struct linux_binprm {
    const char *filename;
};

#pragma clang attribute pop

// The whole thread group is ending with an exit_group() or a fatal signal;
// the status the parent sees is then the group's.
#define SIGNAL_GROUP_EXIT 0x00000004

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

// Records the ring had no room for; the tracer thread reports an increase.
__u64 records_lost = 0;

// ---- Programs ----------------------------------------------------------------------------

static __always_inline void put(void *data, __u64 size)
{
    if (bpf_ringbuf_output(&records, data, size, 0) != 0) {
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
    struct trace_record r = {};
    r.type = TRACE_RECORD_FORK;
    r.time = bpf_ktime_get_ns();
    r.pid = (__u32)BPF_CORE_READ(child, tgid);
    // The parent of record, which differs from the caller for CLONE_PARENT.
    r.ppid = (__u32)BPF_CORE_READ(child, real_parent, tgid);
    put(&r, sizeof(r));
    return 0;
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
    r.ppid = (__u32)BPF_CORE_READ(task, real_parent, tgid);
    if (BPF_CORE_READ(signal, flags) & SIGNAL_GROUP_EXIT) {
        r.status = BPF_CORE_READ(signal, group_exit_code);
    } else {
        r.status = BPF_CORE_READ(task, exit_code);
    }
    put(&r, sizeof(r));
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

// Writes the names from the working directory up to the root into the
// scratch data at `base`, each zero-terminated, and returns their total size;
// sets TRACE_FLAG_CWD_INCOMPLETE in `flags` when the walk ended early.
static __always_inline __u32 walk_cwd(struct task_struct *task, __u32 cpu, __u32 base, __u32 *flags)
{
    struct path pwd;
    if (bpf_core_read(&pwd, sizeof(pwd), &task->fs->pwd) != 0) {
        *flags |= TRACE_FLAG_CWD_INCOMPLETE;
        return 0;
    }
    struct cwd_walk w = {};
    w.dentry = pwd.dentry;
    w.vfs = pwd.mnt;
    w.mount = (struct mount *)((char *)pwd.mnt - bpf_core_field_offset(struct mount, mnt));
    w.cpu = cpu;
    w.base = base;
    bpf_loop(TRACE_CWD_DEPTH, cwd_step, &w, 0);
    if (!w.done) {
        *flags |= TRACE_FLAG_CWD_INCOMPLETE;
    }
    return w.size;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(process_exec, struct task_struct *task, int old_pid, struct linux_binprm *bprm)
{
    __u32 cpu = bpf_get_smp_processor_id();
    struct exec_scratch *s = bpf_map_lookup_elem(&scratch, &cpu);
    if (!s || __sync_lock_test_and_set(&s->busy, 1) != 0) {
        struct trace_record r = {};
        r.type = TRACE_RECORD_EXEC;
        r.flags = TRACE_FLAG_NO_SCRATCH;
        r.time = bpf_ktime_get_ns();
        r.pid = (__u32)BPF_CORE_READ(task, tgid);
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
