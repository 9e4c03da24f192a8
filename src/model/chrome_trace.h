// A recording as a Chrome trace (the JSON Trace Event Format that Perfetto
// and chrome://tracing open): one complete event per program each process
// ran, on lanes where events always nest, so each child sits under the
// process that started it wherever it fits.
#pragma once

#include "model/capture.h"

// Writes the whole document through `sink` in pieces of bounded size, so a
// large recording never sits in memory as text. With `top`, only the
// processes of its subtree. False when a write failed.
bool chrome_trace_write(Capture *c, S8Sink sink, Process *top = nullptr);

// The lane (thread id, from 1) of every exec, in the order the tree walk
// visits processes and their execs; `count` receives how many. Exposed for
// tests, which check that events on a lane nest.
U32 *chrome_trace_lanes(Arena *arena, Capture *c, U64 *count);
