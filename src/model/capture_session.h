// Starting a recording and taking the tracer's events into the capture.
#pragma once

#include "model/capture.h"
#include "snoop/snoop.h"

struct RecordingDrain {
    bool processed;    // events were looked at
    RecordError error; // a failure the tracer reported, or 0
};

// Starts recording into `c` (released and set up anew). Returns the tracer's
// start error, for the caller to show to the user.
RecordError recording_start(Capture *c);
// Ingests everything the tracer queued since the last call.
RecordingDrain recording_drain(Capture *c);
// Converts one queued event into a capture event, interning its texts.
// `args` receives argument indexes for exec events (capture arena).
CaptureEvent capture_event_from_snoop(Capture *c, const SnoopEvent *e);
// Ingests the events a tracer reports inside another one before it: a
// process's usage before its exit, a file's modification time before the
// first read of it. `event` is `e` converted.
void capture_ingest_usage_and_stamp(Capture *c, const SnoopEvent *e, const CaptureEvent *event);
