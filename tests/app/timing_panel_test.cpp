// The compiler timing panel in its three cases, fed by the real background
// loader on self-profiles written into a wrapper folder.
#include "app/timing_panel.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/details_panel.h"
#include "compiler_timing/profile_fixture.h"
#include "os/os.h"
#include "os/os_wrapper.h"
#include "app_fixture.h"
#include "window_fixture.h"

namespace {

using namespace window_test;

const I64 T0 = 1700000000000000000ll;
const U64 S = 1000000000ull;

// Holds the loader inside an analysis until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};
Gate *g_gate;

I32 gated_analyze(Arena *arena, S8 path, RustcTiming *out)
{
    {
        std::unique_lock<std::mutex> lock(g_gate->m);
        g_gate->cv.wait(lock, [] { return g_gate->open; });
    }
    return rustc_timing_analyze(arena, path, out);
}

// cargo (pid 200) runs the rustc wrapper (300) in the wrapper folder.
struct TimingPanelTest : WindowFixture {
    fixture::TempDir dir;
    Gate gate;
    Arena arena = {};

    void SetUp() override
    {
        WindowFixture::SetUp();
        arena_setup(&arena);
        state->files_panel_width = 300;
        state->timing_panel_width = 400;
        state->details_height = 300;
        fork(200, 0, T0);
        exec(200, T0, "/usr/bin/cargo");
        fork(300, 200, T0 + 10);
        exec(300, T0 + 10, (dir / "rustc-wrapper").c_str());
        g_gate = &gate;
    }
    void TearDown() override
    {
        open_gate();
        set_wrapper_dir("");
        WindowFixture::TearDown();
        g_gate = nullptr;
        arena_release(&arena);
    }
    void open_gate()
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    void set_wrapper_dir(const std::string &path)
    {
        static std::string kept;
        kept = path;
        mutex_enter(&state->timing_loader.lock);
        g_wrapper_dir = S8{(const U8 *)kept.data(), (I64)kept.size()};
        mutex_leave(&state->timing_loader.lock);
    }
    void select(U64 pid)
    {
        state->selected_process = proc(pid);
        rustc_timing_request(&state->timing_loader, cap, proc(pid));
    }
    bool wait_for(const std::function<bool()> &done)
    {
        for (int i = 0; i < 1000; i += 1) {
            mutex_enter(&state->timing_loader.lock);
            bool ok = done();
            mutex_leave(&state->timing_loader.lock);
            if (ok) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void frame()
    {
        h.frame([&] {
            ui_test_root(1400, 600);
            details_panel_build(state);
        });
    }
    // The timing panel's content: the strip's last child when it is the
    // panel (its grey background).
    UI_Box *panel()
    {
        UI_Box *strip = h.ui.root->first;
        UI_Box *last = strip->last;
        if (ui_box_is_nil(last) || ui_box_is_nil(last->first) || last->first->background.r != 0.94f ||
            last == strip->first) {
            return UI_NIL;
        }
        return last->first;
    }
    static void collect(UI_Box *b, std::vector<std::string> &out)
    {
        for (; !ui_box_is_nil(b); b = b->next) {
            if (b->text.count > 0) {
                out.push_back(str(b->text));
            }
            collect(b->first, out);
        }
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        collect(panel()->first, out);
        return out;
    }
};

TEST_F(TimingPanelTest, WithoutWrappersASelectedRustcShowsHowToRecordWithThem)
{
    // Hovering is not enough.
    g_hovered_process = proc(300);
    frame();
    EXPECT_TRUE(ui_box_is_nil(panel()));

    // Not rustc: no panel.
    select(200);
    frame();
    EXPECT_TRUE(ui_box_is_nil(panel()));

    // The loader finds nothing to load without the wrapper folder.
    select(300);
    ASSERT_TRUE(wait_for([&] { return state->timing_loader.requested_ids[0] == 0; }));
    frame();
    ASSERT_FALSE(ui_box_is_nil(panel()));
    std::string exe = str(os_executable_path(&arena));
    ASSERT_FALSE(exe.empty());
    std::vector<std::string> t = texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "No rustc timing recorded");
    EXPECT_EQ(t[1], "Collect additional rustc timing information by starting Tarnwick recording "
                    "from the terminal:");
    EXPECT_EQ(t[2], "\"" + exe + "\" <your build command>");
    EXPECT_EQ(t[3], "Click to copy the path");

    // A click on the command copies the path alone.
    UI_Box *command = UI_NIL;
    std::function<void(UI_Box *)> find = [&](UI_Box *b) {
        for (; !ui_box_is_nil(b); b = b->next) {
            if (b->key != 0 && b->text.count > 0) {
                command = b;
            }
            find(b->first);
        }
    };
    find(panel()->first);
    ASSERT_FALSE(ui_box_is_nil(command));
    F32 x = command->position.x + 5;
    F32 y = command->position.y + 5;
    h.press(x, y);
    h.release(x, y);
    frame();
    EXPECT_EQ(str(os_clipboard_text(&arena)), exe);
}

TEST_F(TimingPanelTest, LoadingThenTheSectionAndQueryTables)
{
    set_wrapper_dir(dir.path);
    profile::Rustc r;
    r.activity("parse_crate", 1, 0, 2 * S);
    for (int i = 0; i < 60; i += 1) {
        r.query("typeck", "key" + std::to_string(i), 1, 2 * S + (U64)i * 1000, 2 * S + (U64)i * 1000 + 500);
    }
    std::vector<U8> bytes = r.file();
    mkdir((dir / "pid-300").c_str(), 0700);
    ASSERT_TRUE(os_write_file(S8{(const U8 *)(dir / "pid-300/rustc.mm_profdata").c_str(),
                                 (I64)(dir / "pid-300/rustc.mm_profdata").size()},
                              S8{bytes.data(), (I64)bytes.size()}));
    state->timing_loader.analyze = gated_analyze;
    select(300);
    frame();
    ASSERT_FALSE(ui_box_is_nil(panel()));
    EXPECT_EQ(texts(), std::vector<std::string>{"Loading rustc timing information..."});

    open_gate();
    ASSERT_TRUE(wait_for([&] { return state->timing_loader.result != nullptr; }));
    frame();
    std::vector<std::string> t = texts();
    ASSERT_GE(t.size(), 7u);
    EXPECT_EQ(t[0], "Section");
    EXPECT_EQ(t[1], "Time (s)");
    EXPECT_EQ(t[2], "Percent");
    // Only sections that occurred are listed.
    int present = 0;
    const RustcTiming *timing = state->timing_loader.result;
    for (I64 i = 0; i < timing->section_count; i += 1) {
        present += timing->sections[i].present;
    }
    ASSERT_GE(present, 1);
    ASSERT_LT(present, RUSTC_SECTION_COUNT);
    EXPECT_EQ(t[3], str(timing->sections[0].name));
    EXPECT_EQ(t[4], "2.000");
    size_t query_header = 3 + 3 * (size_t)present;
    ASSERT_GT(t.size(), query_header + 3);
    EXPECT_EQ(t[query_header], "Query");
    EXPECT_EQ(t[query_header + 2], "Count");
    // 50 rows of three cells, then the remainder.
    EXPECT_EQ(t.size(), query_header + 3 + 50 * 3 + 1);
    EXPECT_EQ(t[query_header + 5], "1");
    EXPECT_EQ(t.back(), "10 more queries");
}

TEST_F(TimingPanelTest, AnOpenedRecordingShowsTheTablesItKeepsWithoutLoading)
{
    // No wrapper folder, as for a recording opened from a file; the loader
    // is held, so anything shown did not come through it.
    state->timing_loader.analyze = gated_analyze;
    TimingSection sections[2] = {{s8("parsing"), 1.5, 75, 1}, {s8("linking"), 0, 0, 0}};
    TimingQuery queries[1] = {{s8("typeck(main)"), 0.25, 4}};
    RustcTiming kept = {sections, 2, queries, 1, 1, 0};
    timing_tables_add(cap, 300, T0 + 10, &kept);
    select(300);
    frame();
    ASSERT_FALSE(ui_box_is_nil(panel()));
    EXPECT_EQ(texts(), (std::vector<std::string>{"Section", "Time (s)", "Percent", "parsing", "1.500",
                                                 "75.0%", "Query", "Time (s)", "Count", "typeck(main)",
                                                 "0.250", "4"}));
    // Another rustc of the recording without tables says how to record them.
    fork(301, 200, T0 + 20);
    exec(301, T0 + 20, (dir / "rustc-wrapper").c_str());
    select(301);
    ASSERT_TRUE(wait_for([&] { return state->timing_loader.requested_ids[0] == 0; }));
    frame();
    ASSERT_FALSE(texts().empty());
    EXPECT_EQ(texts()[0], "No rustc timing recorded");
    // Back to the first: its tables again.
    select(300);
    frame();
    ASSERT_FALSE(texts().empty());
    EXPECT_EQ(texts()[0], "Section");
}

// rustc runs queries and code generation on several threads, so its sections
// can add up to more than the process's lifetime; the panel says why.
TEST_F(TimingPanelTest, SectionsBeyondTheLifetimeAreSaidToBeSummedOverThreads)
{
    struct Case {
        const char *what;
        F64 seconds[2];
        bool note;
    };
    // rustc 300 lives 2 seconds.
    const Case cases[] = {
        {"more than the lifetime", {1.5, 1.0}, true},
        {"within the lifetime", {1.5, 0.25}, false},
        {"exactly the lifetime", {1.5, 0.5}, false},
    };
    exit(300, T0 + 10 + 2 * (I64)S);
    state->timing_loader.analyze = gated_analyze;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TimingSection sections[3] = {{s8("LLVM passes"), c.seconds[0], 60, 1},
                                     {s8("Type checking"), c.seconds[1], 40, 1},
                                     {s8("Linking"), 9, 0, 0}}; // absent: not counted
        RustcTiming kept = {sections, 3, nullptr, 0, 0, 0};
        timing_tables_add(cap, 300, T0 + 10, &kept);
        select(300);
        frame();
        std::vector<std::string> t = texts();
        ASSERT_EQ(t.size(), 9u + c.note);
        if (c.note) {
            EXPECT_EQ(t.back(), "Sections are time summed over rustc's threads: 2.500 s in all, more than "
                                "the process's 2.000 s.");
        } else {
            EXPECT_EQ(t.back(), "40.0%");
        }
    }
}

// With compiler timing turned off the run folder exists but the build never
// ran the wrappers: a rustc says why it has no timing.
TEST_F(TimingPanelTest, TimingTurnedOffIsSaidForARustc)
{
    set_wrapper_dir(dir.path);
    app_test::ScopedEnv off("TNW_COMPILER_TIMING", "0");
    select(200);
    ASSERT_TRUE(wait_for([&] { return state->timing_loader.requested_ids[0] == 0; }));
    frame();
    EXPECT_TRUE(ui_box_is_nil(panel())); // cargo is not rustc

    select(300);
    ASSERT_TRUE(wait_for([&] { return state->timing_loader.requested_ids[0] == 0; }));
    frame();
    ASSERT_FALSE(ui_box_is_nil(panel()));
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "No rustc timing recorded",
                           "Compiler timing is turned off (--no-compiler-timing or TNW_COMPILER_TIMING=0): "
                           "rustc runs without profiling."}));
}

TEST_F(TimingPanelTest, WithWrappersButNoProfileThePanelGoesAway)
{
    set_wrapper_dir(dir.path);
    select(300);
    ASSERT_TRUE(wait_for([&] { return state->timing_loader.requested_ids[0] == 0; }));
    frame();
    EXPECT_TRUE(ui_box_is_nil(panel()));
}

} // namespace
