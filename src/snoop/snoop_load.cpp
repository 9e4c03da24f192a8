#include "snoop/snoop_load.h"

#include "os/os.h"

SnoopEvent load_event_between(const LoadReading *before, const LoadReading *after, I64 time)
{
    SnoopEvent e = {};
    e.kind = SnoopEventKind_Event;
    e.type = SnoopEventType_Load;
    e.time = time;
    e.load.cpu_count = after->cpu_count;
    e.load.memory_used = after->memory_used;
    e.load.memory_total = after->memory_total;
    // Counters that went backwards (a core taken offline takes its times
    // with it) say nothing about the interval: it reads as idle.
    if (after->cpu_total > before->cpu_total && after->cpu_busy >= before->cpu_busy) {
        U64 busy = after->cpu_busy - before->cpu_busy;
        U64 total = after->cpu_total - before->cpu_total;
        busy = busy < total ? busy : total;
        e.load.cpu_milli = (U32)((unsigned __int128)busy * after->cpu_count * 1000 / total);
    }
    return e;
}

static I64 load_now_us(void)
{
    return (I64)os_now_microseconds();
}

void load_sampler_start(LoadSampler *sampler)
{
    *sampler = LoadSampler{};
    sampler->valid = load_read(&sampler->last);
    sampler->next_us = load_now_us() + LOAD_SAMPLE_INTERVAL_MS * 1000ll;
}

int load_sampler_wait_ms(const LoadSampler *sampler)
{
    I64 left = sampler->next_us - load_now_us();
    return left <= 0 ? 0 : (int)((left + 999) / 1000);
}

void load_sampler_tick(LoadSampler *sampler)
{
    I64 now = load_now_us();
    if (now < sampler->next_us) {
        return;
    }
    // The next one is due an interval after this one was: a late wake-up
    // does not bunch the samples that follow.
    sampler->next_us += LOAD_SAMPLE_INTERVAL_MS * 1000ll;
    if (sampler->next_us <= now) {
        sampler->next_us = now + LOAD_SAMPLE_INTERVAL_MS * 1000ll;
    }
    LoadReading reading;
    if (!load_read(&reading)) {
        return;
    }
    if (sampler->valid) {
        SnoopEvent e = load_event_between(&sampler->last, &reading, os_now_unix_ns());
        snoop_push(&e);
    }
    sampler->last = reading;
    sampler->valid = 1;
}
