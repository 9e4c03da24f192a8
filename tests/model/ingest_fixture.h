// A capture fed event by event through capture_ingest, for the tests of
// what the model derives from a recording.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "model/capture.h"
#include "model/process_name.h"

namespace ingest {

// Builds a Capture from hand-made events for tests of what ingestion derives. Each event helper
// fills a zeroed CaptureEvent and passes it to capture_ingest at once, so the order of calls is
// the order of ingestion. Texts are interned first, into the strings and arena of the capture
// `cap` points at, because events carry numbers instead of text. The lookups by pid, sibling list
// and label then read the result back from the same capture.
const I64 ms = 1000000;
const I64 s = 1000 * ms;

struct IngestFixture : ::testing::Test {
    Capture c;
    // The capture the helpers below feed; fixtures that own a capture
    // elsewhere point it there.
    Capture *cap = &c;
    // Prepares only `c`. Pointing `cap` elsewhere carries neither this initialisation nor the
    // platform over to the other capture.
    void SetUp() override
    {
        capture_init(&c);
        c.platform = Platform_Linux;
    }
    void TearDown() override { capture_release(&c); }

    // Gives a 1-based id, so that 0 is free to mean no text: an empty string returns 0 without
    // being interned, and a text at index 0 returns 1.
    U32 text(const char *t)
    {
        S8 v = s8_from_cstr(t, 1 << 20);
        if (v.count == 0) {
            return 0;
        }
        return (U32)string_set_intern(&cap->strings, &cap->arena, v) + 1;
    }
    void spawn(U64 pid, U64 ppid, I64 t, const char *exe, const char *cmd = "")
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Spawn;
        e.pid = pid;
        e.time = t;
        e.spawn.parent_pid = ppid;
        e.spawn.executable = text(exe);
        e.spawn.command_line = text(cmd);
        capture_ingest(cap, &e);
    }
    void fork(U64 pid, U64 ppid, I64 t)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Fork;
        e.pid = pid;
        e.time = t;
        e.fork.parent_pid = ppid;
        capture_ingest(cap, &e);
    }
    void exec(U64 pid, I64 t, const char *exe)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Exec;
        e.pid = pid;
        e.time = t;
        e.exec.executable = text(exe);
        U32 *args = arena_push_array<U32>(&cap->arena, 1);
        // Arguments are 0-based indices while the executable is a 1-based id, hence the minus one.
        // `exe` must not be empty, since an id of 0 would wrap to 4294967295.
        args[0] = e.exec.executable - 1;
        e.exec.args = args;
        e.exec.argc = 1;
        capture_ingest(cap, &e);
    }
    void info(U64 pid, I64 t, const char *exe)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Info;
        e.pid = pid;
        e.time = t;
        // An information event carries its texts in the `spawn` member; the parent pid there stays
        // 0.
        e.spawn.executable = text(exe);
        capture_ingest(cap, &e);
    }
    void exit(U64 pid, I64 t, I64 status = 0)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Exit;
        e.pid = pid;
        e.time = t;
        e.exit.status = status;
        capture_ingest(cap, &e);
    }
    void file(U64 pid, I64 t, const char *path, U8 read, U8 write)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_File;
        e.pid = pid;
        e.time = t;
        // A path is stored as the 0-based index, without the plus one of text().
        e.file.path = (U32)string_set_intern(&cap->strings, &cap->arena, s8_from_cstr(path, 1 << 20));
        e.file.read = read;
        e.file.write = write;
        capture_ingest(cap, &e);
    }
    Process *proc(U64 pid)
    {
        // The map hands back a pointer to the stored value, null for an unknown pid, so it takes a
        // second dereference to reach the process.
        Process **p = (Process **)hm_get_u64(&cap->pid_to_process, pid);
        return p ? *p : nullptr;
    }
    // Processes of a sibling list as "pid,pid,...".
    static std::string pids(Process *first)
    {
        std::string out;
        for (Process *p = first; p; p = p->next_sibling) {
            if (!out.empty()) {
                out += ',';
            }
            out += std::to_string(p->pid);
        }
        return out;
    }
    std::string label(Process *p)
    {
        S8 l = process_exec_label(cap, p->last_exec);
        return std::string((const char *)l.ptr, (size_t)l.count);
    }
};

} // namespace ingest
