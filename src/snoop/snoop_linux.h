// The Linux tracers behind trace_start and trace_stop.
#pragma once

#include "snoop/snoop.h"

// A BPF program on the scheduler's fork, exec and exit tracepoints, which
// captures what an exec runs (the file name given to exec, the arguments and
// the working directory) in the kernel at the exec itself. Needs CAP_BPF and
// CAP_PERFMON (or CAP_SYS_ADMIN) and a kernel with BTF.
extern const Tracer g_bpf_tracer;
// The kernel's process-events connector: fork, exec and exit of every process
// on the machine; the program, arguments and folder of an exec are read from
// /proc when the event arrives. Needs CAP_NET_ADMIN.
extern const Tracer g_connector_tracer;
// Needs no privilege: the keeper of the next launched build traces it with
// ptrace (a seccomp filter stops only the file system calls). Sees that
// build alone, and programs in it cannot trace in turn.
extern const Tracer g_ptrace_tracer;
// The tracer the programs install: the BPF tracer; for a launched build the
// ptrace tracer where BPF cannot load; otherwise the connector where the
// kernel refuses BPF or only CAP_NET_ADMIN was granted. The environment
// variable TNW_TRACER set to "bpf", "ptrace" or "connector" insists on one.
extern const Tracer g_linux_tracer;

// Receive buffer the connector asks the kernel for at start, in bytes. A
// build starts processes in bursts, which a large buffer absorbs while the
// thread reads /proc; tests make it small to see it overflow.
extern int g_connector_receive_buffer;
// Size of the BPF tracer's ring buffer in bytes (a power of two, at least a
// page), read at start; tests make it small to see it overflow.
extern U32 g_bpf_ring_buffer_size;

// Handles one ring record as the BPF tracer's thread does (records pushed to
// the queue); for tests of malformed records.
int bpf_handle_record_for_test(const void *data, size_t size);
