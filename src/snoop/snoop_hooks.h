// What snoop_stop needs from the recording model without including it: the
// model installs this when it attaches a capture.
#pragma once

#include "snoop/snoop.h"

// Raises the capture's end time to `now` (nanoseconds since 1970) when that
// is later. Called by snoop_stop for a capture that was still recording.
typedef void SnoopCaptureEndFunc(Capture *capture, I64 now);
extern SnoopCaptureEndFunc *g_snoop_capture_end;
