// The running system and its version, as stored in recordings.
#pragma once

#include "base/base.h"

struct OsVersion {
    U8 platform; // 0 Windows, 1 macOS, 2 Linux, 3 other
    U16 major;
    U16 minor;
    U16 build; // truncated to 16 bits
};

// Zeros for the numbers the system does not report.
OsVersion os_version(void);
