/*
 * Takes up to three dotted numbers from the front of the kernel's release string; a failed uname
 * leaves them zero.
 */
#include "os/os_version.h"

#include <sys/utsname.h>

// The kernel release ("6.1.0-28-amd64") gives major, minor and patch level.
OsVersion os_version(void)
{
    OsVersion v = {2, 0, 0, 0};
    struct utsname name;
    if (uname(&name) != 0) {
        return v;
    }
    U16 parts[3] = {0, 0, 0};
    S8 release = s8_from_cstr(name.release, sizeof(name.release));
    // "6.1.0-28-amd64" gives 6, 1 and 0, then stops at the dash; "6.10-rc1" stops after 10 and
    // leaves the third number 0.
    for (int i = 0; i < 3; i += 1) {
        I64 digits = 0;
        while (digits < release.count && release.ptr[digits] >= '0' && release.ptr[digits] <= '9') {
            digits += 1;
        }
        if (digits == 0) {
            break;
        }
        parts[i] = (U16)s8_parse_u64(S8{release.ptr, digits}, 10);
        s8_skip(&release, digits);
        if (release.count == 0 || release.ptr[0] != '.') {
            break;
        }
        s8_skip(&release, 1);
    }
    v.major = parts[0];
    v.minor = parts[1];
    v.build = parts[2];
    return v;
}
