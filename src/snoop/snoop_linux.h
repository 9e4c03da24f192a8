// The Linux tracers behind trace_start and trace_stop.
#pragma once

#include "snoop/snoop.h"

// The kernel's process-events connector: fork, exec and exit of every process
// on the machine; the program, arguments and folder of an exec are read from
// /proc when the event arrives. Needs CAP_NET_ADMIN.
extern const Tracer g_connector_tracer;
// The tracer the program installs on Linux; the connector is the only backend
// so far.
extern const Tracer g_linux_tracer;

// Receive buffer the connector asks the kernel for at start, in bytes. A
// build starts processes in bursts, which a large buffer absorbs while the
// thread reads /proc; tests make it small to see it overflow.
extern int g_connector_receive_buffer;
