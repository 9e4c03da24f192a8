// The machine's load from /proc: the first line of /proc/stat sums every
// core's times in clock ticks, /proc/meminfo the memory in KiB.
#include "snoop/snoop_load.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The start of a /proc file into `into` (zero-terminated); its length, or -1.
static ssize_t load_read_file(const char *path, char *into, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = read(fd, into, size - 1);
    close(fd);
    if (n >= 0) {
        into[n] = 0;
    }
    return n;
}

// The KiB a "Name:   1234 kB" line of /proc/meminfo gives, or -1.
static long long load_meminfo_kib(const char *text, const char *name)
{
    const char *line = strstr(text, name);
    long long kib = -1;
    if (!line || sscanf(line + strlen(name), " %lld", &kib) != 1) {
        return -1;
    }
    return kib;
}

bool load_read(LoadReading *out)
{
    char text[4096];
    if (load_read_file("/proc/stat", text, sizeof(text)) <= 0) {
        return false;
    }
    // cpu  user nice system idle iowait irq softirq steal (guest and
    // guest_nice are within user and nice already).
    unsigned long long t[8] = {};
    if (sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5],
               &t[6], &t[7]) < 4) {
        return false;
    }
    U64 total = 0;
    for (unsigned long long v : t) {
        total += v;
    }
    U64 idle = t[3] + t[4]; // waiting for a disk is idle too
    if (load_read_file("/proc/meminfo", text, sizeof(text)) <= 0) {
        return false;
    }
    long long mem_total = load_meminfo_kib(text, "MemTotal:");
    long long available = load_meminfo_kib(text, "MemAvailable:");
    if (mem_total < 0 || available < 0) {
        return false;
    }
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    out->cpu_busy = total - idle;
    out->cpu_total = total;
    out->cpu_count = cores > 0 ? (U32)cores : 1;
    out->memory_total = (U64)mem_total * 1024;
    out->memory_used = available < mem_total ? (U64)(mem_total - available) * 1024 : 0;
    return true;
}
