// The background loader: which processes are rustc, finding the profile of a
// selection in the wrapper folder, keeping a shown result, discarding a stale
// one, and stopping while an analysis runs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <thread>

#include "compiler_timing/rustc_timing_json.h"
#include "compiler_timing/rustc_timing_loader.h"
#include "os/os.h"
#include "os/os_wrapper.h"
#include "profile_fixture.h"

using namespace profile;

namespace {

const U64 S = 1000000000ull;

Process *process_of(Capture *c, U64 pid)
{
    Process **p = (Process **)hm_get(&c->pid_to_process, &pid);
    return p ? *p : nullptr;
}

TEST(ProcessIsRustc, BaseNameStartsWithRustc)
{
    const struct {
        U8 platform;
        const char *exe; // empty: the process never named a program
        bool rustc;
    } cases[] = {
        {Platform_Linux, "/home/u/.cargo/bin/rustc", true},
        {Platform_Linux, "/tmp/tnw-0/9-1/rustc-wrapper", true},
        {Platform_Linux, "rustc", true},
        {Platform_Linux, "/usr/bin/rustdoc", false},
        {Platform_Linux, "/usr/bin/rust", false},
        {Platform_Linux, "/usr/bin/Rustc", false},
        {Platform_Linux, "/usr/bin/rustc/", false},
        {Platform_Linux, "C:\\rust\\rustc.exe", false},
        {Platform_Linux, "", false},
        {Platform_Windows, "C:\\rust\\rustc.exe", true},
        {Platform_Windows, "C:\\tnw\\1-2\\rustc-wrapper.exe", true},
        {Platform_Windows, "C:\\rust\\rustdoc.exe", false},
        {Platform_MacOS, "/opt/rustc", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.exe) + " on " + std::to_string(c.platform));
        fixture::CaptureBuilder b;
        b.c.platform = c.platform;
        b.spawn(1, 10, 1, c.exe, "", "/");
        EXPECT_EQ(process_is_rustc(&b.c, process_of(&b.c, 10)), c.rustc);
    }
    // The current program counts, not the first one.
    fixture::CaptureBuilder b;
    b.spawn(1, 10, 1, "/bin/sh", "sh", "/");
    b.exec(2, 10, "/usr/bin/rustc", "/", {"rustc"});
    EXPECT_TRUE(process_is_rustc(&b.c, process_of(&b.c, 10)));
    b.exec(3, 10, "/usr/bin/cc", "/", {"cc"});
    EXPECT_FALSE(process_is_rustc(&b.c, process_of(&b.c, 10)));
}

// A build under a wrapper folder: cargo (200) runs the wrapper (300), which
// runs the real rustc (301); cargo also runs a wrapper of its own (400).
struct LoaderFixture : ::testing::Test {
    fixture::TempDir dir;
    fixture::CaptureBuilder build;
    RustcTimingLoader loader = {};

    void SetUp() override
    {
        build.spawn(1, 200, 1, "/usr/bin/cargo", "cargo build", "/src");
        build.spawn(2, 300, 200, dir / "rustc-wrapper", "rustc-wrapper rustc a.rs", "/src");
        build.spawn(3, 301, 300, "/home/u/.cargo/bin/rustc", "rustc a.rs", "/src");
        build.spawn(4, 400, 200, dir / "rustc-wrapper", "rustc-wrapper rustc b.rs", "/src");
        rustc_timing_loader_start(&loader);
        mutex_enter(&loader.lock);
        g_wrapper_dir = s8_of(dir.path);
        mutex_leave(&loader.lock);
    }
    void TearDown() override
    {
        rustc_timing_loader_stop(&loader);
        g_wrapper_dir = S8{};
    }

    Process *p(U64 pid) { return process_of(&build.c, pid); }
    void request(U64 pid) { rustc_timing_request(&loader, &build.c, pid ? p(pid) : nullptr); }

    // A profile with one parse_crate interval of `seconds` in "pid-<pid>/<name>".
    std::string write_profile(U64 pid, U64 seconds, const std::string &name = "rustc.mm_profdata")
    {
        Rustc r;
        r.activity("parse_crate", 1, 0, seconds * S);
        return write_file(pid, name, r.file());
    }
    std::string write_file(U64 pid, const std::string &name, const std::vector<U8> &bytes)
    {
        std::string folder = dir / ("pid-" + std::to_string(pid));
        mkdir(folder.c_str(), 0700);
        std::string path = folder + "/" + name;
        EXPECT_TRUE(os_write_file(s8_of(path), s8_of(bytes)));
        return path;
    }

    // Waits up to ten seconds for `done` to hold under the lock.
    bool wait_for(const std::function<bool()> &done)
    {
        for (int i = 0; i < 1000; i += 1) {
            mutex_enter(&loader.lock);
            bool ok = done();
            mutex_leave(&loader.lock);
            if (ok) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool wait_result()
    {
        return wait_for([this] { return loader.result != nullptr; });
    }
    bool wait_idle()
    {
        return wait_for([this] { return loader.requested_ids[0] == 0; });
    }
    double parsing_seconds()
    {
        return loader.result && loader.result->section_count > 0 ? loader.result->sections[0].seconds : -1;
    }
};

TEST_F(LoaderFixture, ServesARequestAndKeepsItForTheSameCompilation)
{
    write_profile(300, 2, "Rustc-A1B2.MM_PROFDATA"); // upper-case extension
    mkdir((dir / "pid-300/folder.mm_profdata").c_str(), 0700); // folders are skipped
    request(300);
    ASSERT_TRUE(wait_result());
    EXPECT_EQ(loader.result_id, 300);
    EXPECT_NEAR(parsing_seconds(), 2, 1e-12);

    // The real compiler below the wrapper finds the same profile: nothing reloads.
    RustcTiming *shown = loader.result;
    U64 generation = loader.generation;
    request(301);
    mutex_enter(&loader.lock);
    EXPECT_EQ(loader.result, shown);
    EXPECT_EQ(loader.generation, generation);
    EXPECT_EQ(loader.requested_ids[0], 301);
    EXPECT_EQ(loader.requested_ids[1], 300);
    EXPECT_EQ(loader.requested_ids[2], 0); // cargo is not rustc
    mutex_leave(&loader.lock);

    // Selecting something that is not rustc withdraws the result.
    request(200);
    mutex_enter(&loader.lock);
    EXPECT_EQ(loader.result, nullptr);
    EXPECT_EQ(loader.requested_ids[0], 0);
    mutex_leave(&loader.lock);
}

TEST_F(LoaderFixture, SelectingTheRealCompilerFindsTheWrappersProfile)
{
    write_profile(300, 3);
    request(301);
    ASSERT_TRUE(wait_result());
    EXPECT_EQ(loader.result_id, 300);
    EXPECT_NEAR(parsing_seconds(), 3, 1e-12);
}

TEST_F(LoaderFixture, AMalformedProfileIsLoggedAndTheNextCandidateTried)
{
    std::string bad = write_file(301, "rustc.mm_profdata", {'M', 'M', 'P', 'D', 9, 0, 0, 0, 7});
    write_profile(300, 4);
    testing::internal::CaptureStderr();
    request(301);
    bool loaded = wait_result();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loader.result_id, 300);
    EXPECT_EQ(log, "rust self profile: could not parse " + bad + ", error=1\n");
}

TEST_F(LoaderFixture, WithoutAProfileTheRequestEndsWithoutResult)
{
    const struct {
        const char *name;
        std::function<void(LoaderFixture &)> setup;
    } cases[] = {
        {"no folder", [](LoaderFixture &) {}},
        {"folder without a profile",
         [](LoaderFixture &f) { f.write_file(400, "rustc.profdata", {1, 2, 3}); }},
        {"no wrapper folder",
         [](LoaderFixture &f) {
             f.write_profile(400, 1);
             mutex_enter(&f.loader.lock);
             g_wrapper_dir = S8{};
             mutex_leave(&f.loader.lock);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        request(400);
        EXPECT_TRUE(wait_idle());
        mutex_enter(&loader.lock);
        EXPECT_EQ(loader.result, nullptr);
        mutex_leave(&loader.lock);
    }
}

// Holds the loader inside its analyses until the test opens the gate, and
// notes the path of every analysis.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> paths;
};
Gate *g_gate;

I32 gated_analyze(Arena *arena, S8 path, RustcTiming *out)
{
    {
        std::unique_lock<std::mutex> lock(g_gate->m);
        g_gate->paths.push_back(string_of(path));
        g_gate->cv.notify_all();
        g_gate->cv.wait(lock, [] { return g_gate->open; });
    }
    return rustc_timing_analyze(arena, path, out);
}

struct GatedLoader : LoaderFixture {
    Gate gate;

    void SetUp() override
    {
        LoaderFixture::SetUp();
        g_gate = &gate;
        loader.analyze = gated_analyze;
    }
    void TearDown() override
    {
        release();
        LoaderFixture::TearDown();
        g_gate = nullptr;
    }
    bool wait_analyses(size_t n)
    {
        std::unique_lock<std::mutex> lock(gate.m);
        return gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.paths.size() >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
};

TEST_F(GatedLoader, AStaleResultIsDiscardedAndTheNewRequestServed)
{
    std::string a = write_profile(300, 5);
    write_profile(400, 7);
    request(301); // A: the real compiler, found through its wrapper's folder
    ASSERT_TRUE(wait_analyses(1));
    request(400); // B
    request(301); // A again, while A's first analysis is held
    release();
    ASSERT_TRUE(wait_result());
    EXPECT_EQ(loader.result_id, 300);
    EXPECT_NEAR(parsing_seconds(), 5, 1e-12);
    // The first result was dropped and A analysed again; B never was.
    std::lock_guard<std::mutex> lock(gate.m);
    EXPECT_EQ(gate.paths, (std::vector<std::string>{a, a}));
}

TEST_F(GatedLoader, StopWaitsForTheAnalysisUnderWay)
{
    write_profile(300, 1);
    request(300);
    ASSERT_TRUE(wait_analyses(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([this, &stopped] {
        rustc_timing_loader_stop(&loader);
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped);
    release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(loader.thread.u64, 0u);
    // TearDown stops again: give it a fresh loader.
    rustc_timing_loader_start(&loader);
}

} // namespace
