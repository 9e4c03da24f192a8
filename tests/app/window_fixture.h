// A GameState with a recording fed event by event, and a headless UI to run
// the window's frames in (the deterministic measurer of the toolkit tests).
#pragma once

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "app/game.h"
#include "app/main_window.h"
#include "model/ingest_fixture.h"
#include "ui/ui_fixture.h"

namespace window_test {

inline std::string str(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)(s.count > 0 ? s.count : 0));
}

struct WindowFixture : ingest::IngestFixture {
    GameState *state = nullptr;
    UiHarness h;

    // The window writes what it records into the recovery folder as it
    // grows: here into a folder of the test's own.
    std::string data_home;
    std::string saved_data_home;
    bool had_data_home = false;

    void SetUp() override
    {
        IngestFixture::SetUp();
        char name[] = "/tmp/tnw_window_data_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        data_home = name;
        const char *old = getenv("XDG_DATA_HOME");
        had_data_home = old != nullptr;
        saved_data_home = old ? old : "";
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        state = game_state_create();
        state->capture.platform = Platform_Linux;
        cap = &state->capture;
        rustc_timing_loader_start(&state->timing_loader);
        g_window_requests = WindowRequests{};
        g_hovered_process = nullptr;
        g_clicked_process = nullptr;
    }
    void TearDown() override
    {
        rustc_timing_loader_stop(&state->timing_loader);
        game_state_destroy(state);
        if (had_data_home) {
            setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        std::string remove = "rm -rf '" + data_home + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
        IngestFixture::TearDown();
    }

    // Exits drop processes from the capture's pid map; the fixture keeps
    // every process it started.
    std::map<U64, Process *> started;
    void fork(U64 pid, U64 ppid, I64 t)
    {
        IngestFixture::fork(pid, ppid, t);
        started[pid] = IngestFixture::proc(pid);
    }
    void spawn(U64 pid, U64 ppid, I64 t, const char *exe, const char *cmd = "")
    {
        IngestFixture::spawn(pid, ppid, t, exe, cmd);
        started[pid] = IngestFixture::proc(pid);
    }
    Process *proc(U64 pid)
    {
        auto it = started.find(pid);
        return it == started.end() ? nullptr : it->second;
    }

    // An exec with its arguments and working directory.
    void exec_args(U64 pid, I64 t, const char *exe, const char *cwd,
                   const std::vector<std::string> &args)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Exec;
        e.pid = pid;
        e.time = t;
        e.exec.executable = text(exe);
        e.exec.working_directory = text(cwd);
        U32 *ids = arena_push_array<U32>(&cap->arena, (I64)args.size() + 1);
        for (size_t i = 0; i < args.size(); i += 1) {
            S8 a = S8{(const U8 *)args[i].data(), (I64)args[i].size()};
            ids[i] = (U32)string_set_intern(&cap->strings, &cap->arena, a);
        }
        e.exec.args = ids;
        e.exec.argc = (U32)args.size();
        capture_ingest(cap, &e);
    }
    // A process start as Windows reports it.
    void spawn_in(U64 pid, U64 ppid, I64 t, const char *exe, const std::string &cmd,
                  const char *cwd)
    {
        CaptureEvent e = {};
        e.type = CaptureEventType_Spawn;
        e.pid = pid;
        e.time = t;
        e.spawn.parent_pid = ppid;
        e.spawn.executable = text(exe);
        e.spawn.command_line = text(cmd.c_str());
        e.spawn.working_directory = text(cwd);
        capture_ingest(cap, &e);
        started[pid] = IngestFixture::proc(pid);
    }
    // A forked child that runs `exe` at once and exits at `end` with `code`.
    void child(U64 pid, U64 ppid, I64 start, I64 end, const char *exe, I64 code = 0)
    {
        fork(pid, ppid, start);
        exec(pid, start, exe);
        exit(pid, end, code << 8);
    }
};

} // namespace window_test
