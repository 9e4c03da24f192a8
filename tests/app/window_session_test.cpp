// tarnwick as a user drives it, on a private X display: it opens recordings
// that `tnw record` made of real builds (a C project built with make, a
// cargo project) and records a cargo build itself; xdotool clicks and turns
// the wheel in the window, and screenshots of the window show what it drew.
// With TNW_SCREENSHOT_DIR set, the screenshots are kept there as PNG files.
#include "run_program.h"

#include <algorithm>
#include <functional>

#include "draw/xvfb_display.h"
#include "window_shot.h"
#include "model/save_open.h"
#include "snoop/snoop.h"

using namespace app_test;

namespace {

// How far rows [y0, y1) of `before` moved up in `after` (negative: down), by
// the shift up to `limit` pixels that leaves the fewest differing pixels in
// the left half of the window.
int vertical_shift(const Shot &before, const Shot &after, int y0, int y1, int limit)
{
    int best = 0;
    long best_diff = -1;
    for (int dy = -limit; dy <= limit; dy += 1) {
        long diff = 0;
        for (int y = y0 + limit; y < y1 - limit; y += 1) {
            for (int x = 0; x < before.width / 2; x += 1) {
                diff += !same_colour(after.at(x, y), before.at(x, y + dy), 8);
            }
        }
        if (best_diff < 0 || diff < best_diff) {
            best_diff = diff;
            best = dy;
        }
    }
    return best;
}

// Bars are measured 2 pixels below their top edge, above their labels (whose
// descenders reach near the bottom) and exec dots.

// The widest run at row `y` of at least `min_width` pixels, if any.
bool widest_run(const Shot &s, Rgb colour, int min_width, int y, PixelRun *out)
{
    bool found = false;
    for (const PixelRun &r : colour_runs(s, colour, min_width, y, y + 1)) {
        if (!found || r.width() > out->width()) *out = r;
        found = true;
    }
    return found;
}

// The bar to click: the widest of the lowest row of bars of this colour at
// least 100 pixels wide in the track area (below the toolbar and ruler). A
// bar's top edge has another colour above it and its colour for 3 rows
// below; the edge of a parent's child panel, a line of the bar's colour
// 2 pixels high, has not.
bool lowest_wide_bar(const Shot &s, Rgb colour, int strip_top, PixelRun *out)
{
    std::vector<PixelRun> runs = colour_runs(s, colour, 100, kTracksTop + 1, strip_top - 3);
    for (size_t i = runs.size(); i-- > 0;) {
        const PixelRun &r = runs[i];
        int x = r.middle();
        bool top = !same_colour(s.at(x, r.y - 1), colour) && same_colour(s.at(x, r.y + 1), colour) &&
                   same_colour(s.at(x, r.y + 2), colour) && same_colour(s.at(x, r.y + 3), colour);
        if (top) return widest_run(s, colour, 100, r.y + 2, out);
    }
    return false;
}

// A rustc's bar: the widest bar with the grey line of collapsed children
// 20 pixels below its top (a rustc starts collapsed, and the one that links
// has children).
bool collapsed_bar(const Shot &s, Rgb colour, int strip_top, PixelRun *out)
{
    bool found = false;
    for (const PixelRun &line : colour_runs(s, kCollapsedLine, 60, kTracksTop + 18, strip_top)) {
        PixelRun r;
        if (!widest_run(s, colour, 60, line.y - 18, &r)) continue;
        bool above = r.x0 <= line.middle() && line.middle() < r.x1;
        if (above && (!found || r.width() > out->width())) {
            *out = r;
            found = true;
        }
    }
    return found;
}

// A panel beside the details: a white card that starts right after the strip's
// grey in the right half of the window (the details cards start at its left).
bool panel_beside_details(const Shot &s, int strip_top)
{
    for (const PixelRun &r : colour_runs(s, kCardWhite, 100, strip_top, s.height)) {
        if (r.x0 > s.width / 2 && same_colour(s.at(r.x0 - 1, r.y), kStripGrey)) return true;
    }
    return false;
}

// Rows of the bottom strip that show the details once a process is selected
// (it opens 200 pixels high).
int strip_top(const Shot &s)
{
    return s.height - 190;
}

struct WindowSession : ::testing::Test {
    TempFolder folder;
    XvfbDisplay display;
    std::string xdotool_path;
    std::string import_path;
    pid_t pid = -1;
    std::string window;
    std::string shots_dir;
    std::string cwd;
    std::string ended_err; // what tarnwick wrote to standard error, once quit

    void SetUp() override
    {
        folder.make();
        xdotool_path = find_tool("xdotool");
        import_path = find_tool("import");
        if (xdotool_path.empty() || import_path.empty()) {
            GTEST_SKIP() << "xdotool and ImageMagick's import are needed";
        }
        if (!display.start()) GTEST_SKIP() << display.error;
        if (const char *dir = getenv("TNW_SCREENSHOT_DIR")) shots_dir = dir;
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        display.stop();
        folder.remove();
    }

    RunResult xdotool(const std::vector<std::string> &args)
    {
        return run_program(xdotool_path, args, folder.dir, RunOptions{{{"DISPLAY", display.name}}, false, ""});
    }

    // Starts tarnwick with `args` in `dir` and waits for its window.
    void open_window(const std::vector<std::string> &args, const std::string &dir,
                     std::vector<std::pair<std::string, std::string>> env = {},
                     bool drop_capabilities = false, const std::string &output_dir = "")
    {
        cwd = output_dir.empty() ? dir : output_dir;
        env.push_back({"DISPLAY", display.name});
        env.push_back({"SDL_VIDEODRIVER", "x11"});
        env.push_back({"LIBGL_ALWAYS_SOFTWARE", "1"});
        // Mesa and libdbus keep memory until exit by design, and the driver is
        // unloaded before the leak check could name it; the window's own
        // tests check leaks in-process with the driver kept loaded.
        env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
        pid = spawn_program(TARNWICK_PATH, args, dir, RunOptions{env, drop_capabilities, output_dir});
        ASSERT_GT(pid, 0);
        for (int waited = 0; waited < 60000; waited += 100) {
            window = window_find(xdotool_path, display.name, folder.dir, "Tarnwick");
            if (!window.empty()) return;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                RunResult died = exited_program_result(pid, cwd, status);
                pid = -1;
                FAIL() << "tarnwick ended before its window showed: " << died.err;
            }
            usleep(100 * 1000);
        }
        FAIL() << "no window within a minute";
    }

    Shot shot()
    {
        Shot s;
        std::string error;
        EXPECT_TRUE(window_shot(import_path, display.name, window, folder.dir, &s, &error)) << error;
        return s;
    }

    // The pointer waits in the screen's corner, where no window opens: over
    // the timeline it shows the scrollbar whenever the recording holds the
    // machine's other processes beyond the build.
    void pointer_off_the_window()
    {
        ASSERT_EQ(xdotool({"mousemove", "1279", "799"}).exit_code, 0);
    }

    // The window once it rests: two screenshots a second apart agree (after
    // three seconds at least). A window that waited for input to draw the
    // rest rests on too little.
    Shot resting_shot()
    {
        Shot resting = shot();
        for (int waited = 0; waited < 20000; waited += 1000) {
            usleep(1000 * 1000);
            Shot again = shot();
            bool same = again.rgb == resting.rgb;
            resting = again;
            if (same && waited >= 2000) break;
        }
        return resting;
    }

    // Screenshots until `done` holds, for up to `timeout_ms`; the last one.
    Shot wait_for(const std::function<bool(const Shot &)> &done, int timeout_ms, bool *held)
    {
        for (int waited = 0;; waited += 200) {
            Shot s = shot();
            if (s.width > 0 && done(s)) {
                *held = true;
                return s;
            }
            if (waited >= timeout_ms) {
                *held = false;
                return s;
            }
            usleep(200 * 1000);
        }
    }

    void keep(const Shot &s, const std::string &name)
    {
        if (shots_dir.empty() || s.width == 0) return;
        std::string ppm = folder.at("keep.ppm");
        std::string header = "P6\n" + std::to_string(s.width) + " " + std::to_string(s.height) + "\n255\n";
        ASSERT_TRUE(write_file(ppm, header + std::string(s.rgb.begin(), s.rgb.end())));
        RunResult r = run_program(find_tool("convert"), {ppm, shots_dir + "/" + name + ".png"},
                                  folder.dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }

    void click(int x, int y, const std::string &button = "1", int repeat = 1)
    {
        RunResult r = xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y),
                               "click", "--repeat", std::to_string(repeat), "--delay", "60", button});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // The windows on the display besides the root and tarnwick's own.
    std::vector<std::string> other_windows()
    {
        std::vector<std::string> out;
        RunResult r = xdotool({"search", "--onlyvisible", "--name", ""});
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            if (end == std::string::npos) end = r.out.size();
            std::string id = r.out.substr(start, end - start);
            start = end + 1;
            if (id.empty() || id == window) continue;
            RunResult g = xdotool({"getwindowgeometry", id});
            if (g.out.find("Geometry: 1280x800") == std::string::npos) out.push_back(id);
        }
        return out;
    }

    // Ctrl+Q; the program's exit code, or -1 when it did not end in 30 seconds.
    int quit()
    {
        RunResult focus = xdotool({"windowfocus", window});
        EXPECT_EQ(focus.exit_code, 0) << focus.err;
        RunResult r = xdotool({"key", "ctrl+q"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        int status = 0;
        if (!program_exited_within(pid, 30000, &status)) return -1;
        RunResult ended = exited_program_result(pid, cwd, status);
        pid = -1;
        ended_err = ended.err;
        EXPECT_EQ(ended.exit_code, 0) << ended.err;
        return ended.exit_code;
    }

    // Records `command` with `tnw record` into `output`: its exit code.
    int record(const std::vector<std::string> &command, const std::string &dir,
               const std::string &output, const RunOptions &options)
    {
        std::vector<std::string> args = {"record", "-o", output, "--"};
        args.insert(args.end(), command.begin(), command.end());
        RunResult r = run_program(TNW_PATH, args, dir, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code;
    }
};

// The environment of a cargo build that stays inside the test's folder.
RunOptions cargo_options(const std::string &cargo, const TempFolder &folder)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    return RunOptions{{{"PATH", cargo.substr(0, cargo.rfind('/')) + ":" + path},
                       {"CARGO_HOME", folder.at("cargo-home")},
                       {"CARGO_TARGET_DIR", folder.at("target")},
                       {"CARGO_NET_OFFLINE", "true"},
                       {"CARGO_INCREMENTAL", "0"}},
                      false, ""};
}

// ---- Recordings opened from files ---------------------------------------------------------

TEST_F(WindowSession, RecordingsOfRealBuildsOpenAndClicksSelectZoomAndClear)
{
    struct Case {
        const char *name;
        const char *tool; // needed on the machine
        std::vector<std::string> command;
        void (*write_project)(const std::string &);
        bool panel_for_rustc; // the compiler clicked is a rustc
    } cases[] = {
        {"c-build", "gcc", {"make", "-j2"}, write_c_project, false},
        {"cargo-build", "cargo", {"cargo", "build", "--offline"}, write_cargo_project, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string tool = find_tool(k.tool);
        if (tool.empty() || find_tool(k.command[0]).empty()) {
            std::printf("%s is not installed: the %s case is skipped\n", k.tool, k.name);
            continue;
        }
        std::string project = folder.at(k.name);
        ASSERT_NO_FATAL_FAILURE(k.write_project(project));
        RunOptions options = std::string(k.tool) == "cargo" ? cargo_options(tool, folder)
                                                           : RunOptions{{{"SHELL", "/bin/sh"}}, false, ""};
        std::string recording = folder.at(std::string(k.name) + ".tnw");
        int recorded = record(k.command, project, recording, options);
        if (recorded == 2) GTEST_SKIP() << "recording needs the tracer's privilege (run as root)";
        ASSERT_EQ(recorded, 0);

        ASSERT_NO_FATAL_FAILURE(open_window({recording}, project));
        bool held = false;
        Shot timeline = wait_for(
            [](const Shot &s) { return !colour_runs(s, kOtherBar, 100, kTracksTop, strip_top(s)).empty(); },
            60000, &held);
        ASSERT_TRUE(held) << "no bars were drawn";
        keep(timeline, std::string(k.name) + "-timeline");
        int top = strip_top(timeline);
        EXPECT_EQ(timeline.count(kSelectedBar, 0, timeline.height), 0) << "selected before a click";
        EXPECT_EQ(timeline.count(kStripGrey, top, top + 100), 0) << "the details strip is open";

        // A compiler: a rustc, or else the widest bar of the lowest row. The
        // recording holds whatever else ran on the machine too.
        PixelRun bar;
        ASSERT_TRUE(k.panel_for_rustc ? collapsed_bar(timeline, kOtherBar, top, &bar)
                                      : lowest_wide_bar(timeline, kOtherBar, top, &bar));
        int click_y = bar.y;
        ASSERT_NO_FATAL_FAILURE(click(bar.middle(), click_y));
        Shot selected = wait_for(
            [&](const Shot &s) {
                return same_colour(s.at(bar.middle(), click_y), kSelectedBar) &&
                       s.count(kStripGrey, top, top + 100) > 1000;
            },
            30000, &held);
        ASSERT_TRUE(held) << "the click selected nothing, or the details did not open";
        keep(selected, std::string(k.name) + "-selected");
        // The bar clicked is the one selected, and only it.
        std::vector<PixelRun> yellow = colour_runs(selected, kSelectedBar, 20, click_y, click_y + 1);
        ASSERT_EQ(yellow.size(), 1u);
        EXPECT_NEAR(yellow[0].x0, bar.x0, 4);
        EXPECT_NEAR(yellow[0].x1, bar.x1, 4);
        // Beside the details stands the files panel of a recording that has
        // files (the BPF tracer records them), and for a rustc the timing
        // panel.
        Capture saved = {};
        ASSERT_EQ(recording_read(text(recording), &saved), 0);
        bool has_files = false;
        for (Process *p = saved.first_root; p && !has_files; p = process_next_in_tree(p, nullptr)) {
            has_files = p->reads || p->writes;
        }
        capture_release(&saved);
        EXPECT_EQ(panel_beside_details(selected, top), k.panel_for_rustc || has_files);

        // One notch of the wheel scrolls the details by 20 pixels, as four
        // units of 5 pixels.
        int strip_mid = (top + selected.height) / 2;
        ASSERT_EQ(xdotool({"mousemove", "--window", window, "300", std::to_string(strip_mid)}).exit_code, 0);
        usleep(300 * 1000);
        Shot before_scroll = shot();
        ASSERT_NO_FATAL_FAILURE(click(300, strip_mid, "5", 1));
        Shot scrolled = wait_for([&](const Shot &s) { return s.rgb != before_scroll.rgb; }, 30000, &held);
        EXPECT_TRUE(held) << "the wheel did not scroll the details";
        EXPECT_EQ(vertical_shift(before_scroll, scrolled, top + 30, selected.height - 30, 40), 20);

        // Wheel down over the bar zooms in about the mouse by 1 / 0.8 a notch
        // (the bar widens 1.2 times, 1 − (−20) / 100) and stays under it.
        ASSERT_NO_FATAL_FAILURE(click(bar.middle(), click_y, "5", 1));
        Shot zoomed = wait_for(
            [&](const Shot &s) {
                std::vector<PixelRun> r = colour_runs(s, kSelectedBar, 20, click_y, click_y + 1);
                return r.size() == 1 && r[0].width() > yellow[0].width() + 2;
            },
            30000, &held);
        EXPECT_TRUE(held) << "the wheel did not zoom in";
        keep(zoomed, std::string(k.name) + "-zoomed");
        std::vector<PixelRun> wider = colour_runs(zoomed, kSelectedBar, 20, click_y, click_y + 1);
        if (wider.size() == 1 && wider[0].x0 > 2 && wider[0].x1 < zoomed.width - 20) {
            EXPECT_NEAR((double)wider[0].width() / yellow[0].width(), 1.2, 0.02 + 3.0 / yellow[0].width());
            EXPECT_LT(wider[0].x0, bar.middle());
            EXPECT_GT(wider[0].x1, bar.middle());
        }

        // Another click on the selected bar clears the selection.
        ASSERT_NO_FATAL_FAILURE(click(bar.middle(), click_y));
        wait_for([](const Shot &s) { return s.count(kSelectedBar, 0, s.height) == 0; }, 30000, &held);
        EXPECT_TRUE(held) << "the selection stayed";

        // Opened from a file, nothing is unsaved: Ctrl+Q closes at once.
        EXPECT_EQ(quit(), 0);
    }
}

// ---- A build recorded in the window --------------------------------------------------------

TEST_F(WindowSession, ACargoBuildRecordedInTheWindowShowsRustcTimingWhenSelected)
{
    std::string cargo = find_tool("cargo");
    if (cargo.empty()) GTEST_SKIP() << "cargo is not installed (PATH, $HOME/.cargo/bin)";
    std::string project = folder.at("crate");
    ASSERT_NO_FATAL_FAILURE(write_cargo_project(project));

    ASSERT_NO_FATAL_FAILURE(
        open_window({"cargo", "build", "--offline"}, project, cargo_options(cargo, folder).env));
    // The build ends, and the recording is saved in the project's folder.
    std::string saved;
    for (int waited = 0; saved.empty() && waited < 300000; waited += 200) {
        for (const std::string &name : list_folder(project)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tnw") == 0) saved = name;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            RunResult died = exited_program_result(pid, project, status);
            pid = -1;
            if (died.err.find("privilege") != std::string::npos) GTEST_SKIP() << died.err;
            FAIL() << "tarnwick ended during the build: " << died.err;
        }
        usleep(200 * 1000);
    }
    ASSERT_FALSE(saved.empty()) << "the build's recording was not saved";

    bool held = false;
    Shot timeline = wait_for(
        [](const Shot &s) { return !colour_runs(s, kOtherBar, 100, kTracksTop, strip_top(s)).empty(); },
        60000, &held);
    ASSERT_TRUE(held) << "no bars were drawn";
    int top = strip_top(timeline);
    PixelRun bar;
    ASSERT_TRUE(collapsed_bar(timeline, kOtherBar, top, &bar)) << "no rustc bar";
    ASSERT_NO_FATAL_FAILURE(click(bar.middle(), bar.y));
    // The run folder still holds the rustc's self-profile: once the loader
    // has read it, its timing tables stand beside the details.
    Shot timing = wait_for([&](const Shot &s) { return panel_beside_details(s, top); }, 60000, &held);
    ASSERT_TRUE(held) << "no timing panel beside the details";
    EXPECT_TRUE(same_colour(timing.at(bar.middle(), bar.y), kSelectedBar));
    keep(timing, "rustc-timing");
    EXPECT_EQ(quit(), 0);
}

// ---- Idle, scale and a damaged argument ------------------------------------------------------

// A recording of make running `count` compilers, eight at a time.
bool write_wide_recording(const std::string &path, U64 count)
{
    Capture c;
    capture_init(&c);
    auto id = [&](const char *t) {
        return (U32)string_set_intern(&c.strings, &c.arena, S8{(const U8 *)t, (I64)strlen(t)}) + 1;
    };
    U32 make = id("/usr/bin/make"), command = id("make -j8"), cwd = id("/src"), cc = id("/usr/bin/cc");
    const I64 t0 = 1700000000000000000ll;
    CaptureEvent e = {};
    e.type = CaptureEventType_Spawn;
    e.pid = 1;
    e.time = t0;
    e.spawn.executable = make;
    e.spawn.command_line = command;
    e.spawn.working_directory = cwd;
    capture_ingest(&c, &e);
    for (U64 i = 0; i < count; i += 1) {
        I64 t = t0 + 1000 + (I64)(i / 8) * 1000000;
        e = CaptureEvent{};
        e.type = CaptureEventType_Fork;
        e.pid = 100 + i;
        e.time = t;
        e.fork.parent_pid = 1;
        capture_ingest(&c, &e);
        e.type = CaptureEventType_Exec;
        e.exec.executable = cc;
        e.exec.working_directory = cwd;
        capture_ingest(&c, &e);
        e = CaptureEvent{};
        e.type = CaptureEventType_Exit;
        e.pid = 100 + i;
        e.time = t + 900000;
        capture_ingest(&c, &e);
    }
    e = CaptureEvent{};
    e.type = CaptureEventType_Exit;
    e.pid = 1;
    e.time = t0 + (I64)(count / 8 + 2) * 1000000;
    capture_ingest(&c, &e);
    capture_layout(&c);
    bool written = recording_write(S8{(const U8 *)path.c_str(), (I64)path.size()}, &c) == 0;
    capture_release(&c);
    return written;
}

// The processor time a process has used so far, from /proc, in seconds.
double processor_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the command's name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return -1;
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

TEST_F(WindowSession, AnIdleWindowOnALargeRecordingUsesNextToNoProcessor)
{
    std::string recording = folder.at("wide.tnw");
    ASSERT_TRUE(write_wide_recording(recording, 100000));
    ASSERT_NO_FATAL_FAILURE(open_window({recording}, folder.dir));
    bool held = false;
    // Its compilers are too short to draw one by one at this zoom; make's bar
    // and their grey clusters stand where the start screen was.
    auto drawn = [](const Shot &s) {
        long coloured = 0;
        for (int y = kTracksTop; y < s.height / 2; y += 1) {
            for (int x = 0; x < s.width; x += 1) {
                Rgb c = s.at(x, y);
                coloured += std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 30;
            }
        }
        return s.count(kStartButton, 0, s.height) == 0 && coloured > 2000;
    };
    Shot opened = wait_for(drawn, 120000, &held);
    ASSERT_TRUE(held) << "the recording was not drawn";
    keep(opened, "idle-100000");
    sleep(2); // the window settles after opening
    double start = processor_seconds(pid);
    ASSERT_GE(start, 0);
    sleep(30);
    double used = processor_seconds(pid) - start;
    std::printf("idle window, 100,000 processes: %.2f s of processor in 30 s (%.2f %% of a core)\n", used,
                used / 30 * 100);
    EXPECT_LE(used / 30, 0.01);

    // Input still draws at once: a notch of the wheel zooms.
    Shot before = shot();
    ASSERT_NO_FATAL_FAILURE(click(600, kTracksTop + 40, "5", 1));
    wait_for([&](const Shot &s) { return s.rgb != before.rgb; }, 10000, &held);
    EXPECT_TRUE(held) << "the window did not draw the zoom";
    EXPECT_EQ(quit(), 0);
}

// How sharp the drawing's edges are: the mean brightness step between
// neighbouring pixels of the rows, over the steps of at least 24 levels.
// Text drawn anew at a larger size keeps its steps; a picture blown up
// spreads each step over two pixels and so halves it.
double edge_sharpness(const Shot &s)
{
    double total = 0;
    long steps = 0;
    for (int y = 0; y < s.height; y += 1) {
        for (int x = 1; x < s.width; x += 1) {
            Rgb a = s.at(x - 1, y), b = s.at(x, y);
            int step = abs((a.r + a.g + a.b) - (b.r + b.g + b.b)) / 3;
            if (step >= 24) {
                total += step;
                steps += 1;
            }
        }
    }
    return steps ? total / (double)steps : 0;
}

// `s` blown up to twice its size with bilinear filtering.
Shot blown_up(const Shot &s)
{
    Shot out;
    out.width = 2 * s.width;
    out.height = 2 * s.height;
    out.rgb.resize((size_t)out.width * out.height * 3);
    for (int y = 0; y < out.height; y += 1) {
        double sy = std::clamp((y + 0.5) / 2 - 0.5, 0.0, (double)s.height - 1);
        int y0 = (int)sy, y1 = std::min(y0 + 1, s.height - 1);
        double fy = sy - y0;
        for (int x = 0; x < out.width; x += 1) {
            double sx = std::clamp((x + 0.5) / 2 - 0.5, 0.0, (double)s.width - 1);
            int x0 = (int)sx, x1 = std::min(x0 + 1, s.width - 1);
            double fx = sx - x0;
            for (int c = 0; c < 3; c += 1) {
                auto v = [&](int px, int py) { return (double)s.rgb[((size_t)py * s.width + px) * 3 + c]; };
                double top = v(x0, y0) * (1 - fx) + v(x1, y0) * fx;
                double bottom = v(x0, y1) * (1 - fx) + v(x1, y1) * fx;
                out.rgb[((size_t)y * out.width + x) * 3 + c] = (unsigned char)(top * (1 - fy) + bottom * fy + 0.5);
            }
        }
    }
    return out;
}

// Near-black pixels: the start screen's text.
long dark_pixels(const Shot &s)
{
    long n = 0;
    for (int y = 0; y < s.height; y += 1) {
        for (int x = 0; x < s.width; x += 1) {
            Rgb c = s.at(x, y);
            n += std::max({c.r, c.g, c.b}) < 90;
        }
    }
    return n;
}

TEST_F(WindowSession, TheDesktopsXftDpiOf192DoublesTheWindowAndDrawsItsTextTwiceAsLarge)
{
    std::string xrdb = find_tool("xrdb");
    if (xrdb.empty()) GTEST_SKIP() << "xrdb is needed (x11-xserver-utils, which ./run installs)";
    // A screen large enough for the doubled window.
    display.stop();
    ASSERT_TRUE(display.start("2600x1600x24")) << display.error;
    struct Look {
        Shot shot;
        PixelRun button;
        int button_height = 0;
    } looks[2];
    const int dpis[2] = {96, 192};
    for (int i = 0; i < 2; i += 1) {
        SCOPED_TRACE(dpis[i]);
        ASSERT_TRUE(write_file(folder.at("resources"), "Xft.dpi: " + std::to_string(dpis[i]) + "\n"));
        RunResult loaded = run_program(xrdb, {"-merge", folder.at("resources")}, folder.dir,
                                       RunOptions{{{"DISPLAY", display.name}}, false, ""});
        ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
        ASSERT_NO_FATAL_FAILURE(open_window({}, folder.dir));
        bool held = false;
        Shot s = wait_for([](const Shot &x) { return x.count(kStartButton, 0, x.height) > 500; }, 60000, &held);
        ASSERT_TRUE(held) << "no start screen";
        // Nothing hovered: the pointer away from the button.
        ASSERT_EQ(xdotool({"mousemove", "--window", window, "5", std::to_string(s.height - 5)}).exit_code, 0);
        usleep(500 * 1000);
        s = shot();
        keep(s, "scale-" + std::to_string(dpis[i]));
        std::vector<PixelRun> button = colour_runs(s, kStartButton, 20, 0, s.height);
        ASSERT_FALSE(button.empty());
        looks[i].button = button.front();
        looks[i].button_height = button.back().y - button.front().y + 1;
        looks[i].shot = s;
        EXPECT_EQ(quit(), 0);
    }
    EXPECT_EQ(looks[0].shot.width, 1200);
    EXPECT_EQ(looks[0].shot.height, 700);
    EXPECT_EQ(looks[1].shot.width, 2400);
    EXPECT_EQ(looks[1].shot.height, 1400);
    EXPECT_NEAR(looks[1].button.width(), 2 * looks[0].button.width(), 4);
    EXPECT_NEAR(looks[1].button_height, 2 * looks[0].button_height, 4);
    // The text covers four times the area...
    double area = (double)dark_pixels(looks[1].shot) / (double)dark_pixels(looks[0].shot);
    // ...and is as sharp as at scale 1, where the small picture blown up is not.
    double sharp1 = edge_sharpness(looks[0].shot);
    double sharp2 = edge_sharpness(looks[1].shot);
    double blurred = edge_sharpness(blown_up(looks[0].shot));
    std::printf("text area x%.2f; edge steps %.1f at scale 1, %.1f at scale 2, %.1f blown up\n", area,
                sharp1, sharp2, blurred);
    EXPECT_NEAR(area, 4.0, 0.8);
    EXPECT_GT(sharp2, 0.9 * sharp1);
    EXPECT_LT(blurred, 0.9 * sharp1); // the measure tells the two apart
}

TEST_F(WindowSession, ADamagedRecordingAsTheArgumentIsReportedOverTheDrawnStartScreen)
{
    std::string broken = folder.at("broken.tnw");
    ASSERT_TRUE(write_file(broken, "TNWB but nothing after"));
    ASSERT_NO_FATAL_FAILURE(open_window({broken}, folder.dir));
    std::vector<std::string> boxes;
    for (int waited = 0; boxes.empty() && waited < 30000; waited += 200) {
        usleep(200 * 1000);
        boxes = other_windows();
    }
    ASSERT_EQ(boxes.size(), 1u) << "no message box";
    usleep(500 * 1000);
    // Behind the box the window has drawn: its light background, not black.
    Shot behind = shot();
    keep(behind, "damaged-argument");
    long light = behind.count(Rgb{250, 250, 250}, 0, behind.height) + behind.count(kCardWhite, 0, behind.height);
    EXPECT_GT(light, (long)behind.width * behind.height / 3) << "the window was not drawn";
    ASSERT_EQ(xdotool({"windowfocus", boxes[0]}).exit_code, 0);
    ASSERT_EQ(xdotool({"key", "Return"}).exit_code, 0);
    bool held = false;
    wait_for([](const Shot &s) { return s.count(kStartButton, 0, s.height) > 500; }, 30000, &held);
    EXPECT_TRUE(held) << "no start screen after the message";
    EXPECT_EQ(quit(), 0);
}

// ---- Without the tracer's privilege ------------------------------------------------------

TEST_F(WindowSession, StartRecordingWithoutTheTracersPrivilegeSaysWhyInAMessageBox)
{
    if (geteuid() != 0) GTEST_SKIP() << "dropping the privilege needs root";
    ASSERT_NO_FATAL_FAILURE(open_window({}, folder.dir, {}, true));
    bool held = false;
    Shot start = wait_for([](const Shot &s) { return s.count(kStartButton, 0, s.height) > 500; },
                          60000, &held);
    ASSERT_TRUE(held) << "no start screen";
    std::vector<PixelRun> button = colour_runs(start, kStartButton, 40, 0, start.height);
    ASSERT_FALSE(button.empty());
    ASSERT_TRUE(other_windows().empty());
    ASSERT_NO_FATAL_FAILURE(click(button.front().middle(), (button.front().y + button.back().y) / 2));

    // The box stands in front until it is answered; the recording did not start.
    std::vector<std::string> boxes;
    for (int waited = 0; boxes.empty() && waited < 30000; waited += 200) {
        usleep(200 * 1000);
        boxes = other_windows();
    }
    ASSERT_EQ(boxes.size(), 1u) << "no message box";
    ASSERT_EQ(xdotool({"windowfocus", boxes[0]}).exit_code, 0);
    usleep(500 * 1000);
    ASSERT_EQ(xdotool({"key", "Return"}).exit_code, 0);
    for (int waited = 0; !other_windows().empty() && waited < 30000; waited += 200) {
        usleep(200 * 1000);
    }
    EXPECT_TRUE(other_windows().empty()) << "the box stayed";
    // Away from the button, which is darker while hovered.
    ASSERT_EQ(xdotool({"mousemove", "--window", window, "10", "600"}).exit_code, 0);
    Shot after = wait_for([](const Shot &s) { return s.count(kStartButton, 0, s.height) > 500; },
                          30000, &held);
    EXPECT_TRUE(held) << "the start screen did not come back";
    keep(after, "after-message-box");

    EXPECT_EQ(quit(), 0);
    // The message went to the box, not to standard error in its place.
    EXPECT_EQ(ended_err.find(str(record_error_message(2))), std::string::npos) << ended_err;
}

// A recording the window could not save by itself is saved once at most:
// one message box says where and why. Interrupt, termination and hang-up
// end the window, also while that box stands, and what was unsaved is
// written to the recovery folder first; the build they interrupt is killed.
TEST_F(WindowSession, SignalsEndTheWindowAndWhatWasUnsavedIsRecovered)
{
    std::string data = folder.at("data");
    std::string recovered = data + "/tarnwick/recovered";
    auto ended_by = [&](int signal_number, std::string *err) {
        int status = 0;
        bool ended = program_exited_within(pid, 20000, &status);
        EXPECT_TRUE(ended) << "the window did not end on signal " << signal_number;
        if (!ended) return;
        *err = exited_program_result(pid, cwd, status).err;
        pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    };
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n += 1;
        return n;
    };

    // No file can be made in /proc: the finished recording cannot be saved there.
    ASSERT_NO_FATAL_FAILURE(open_window({"true"}, "/proc", {{"XDG_DATA_HOME", data}}, false, folder.dir));
    std::vector<std::string> boxes;
    for (int waited = 0; boxes.empty() && waited < 30000; waited += 200) {
        usleep(200 * 1000);
        boxes = other_windows();
    }
    ASSERT_EQ(boxes.size(), 1u) << "no message box about the failed save";
    usleep(1000 * 1000);
    EXPECT_EQ(other_windows().size(), 1u) << "the save was tried again";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::string err;
    ended_by(SIGTERM, &err);
    EXPECT_EQ(count(err, "Couldn't save the recording in '/proc'"), 1u) << err;
    std::string path = recovered + "/proc true.tnw";
    EXPECT_TRUE(contains(err, "the unsaved recording was saved to '" + path + "'")) << err;
    Capture c = {};
    EXPECT_EQ(recording_read(text(path), &c), 0);
    capture_release(&c);

    // A build still running: the next frame takes the signal.
    for (int signal_number : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::string marker = "sleep 30." + std::to_string(signal_number);
        ASSERT_NO_FATAL_FAILURE(open_window({"echo $$ > build.pid; " + marker}, folder.dir,
                                            {{"XDG_DATA_HOME", data}}));
        std::vector<pid_t> build;
        for (int waited = 0; waited < 20000 && read_file(folder.at("build.pid")).empty(); waited += 100) {
            usleep(100 * 1000);
        }
        pid_t shell = (pid_t)atoi(read_file(folder.at("build.pid")).c_str());
        unlink(folder.at("build.pid").c_str());
        ASSERT_GT(shell, 0) << "the build never started";
        usleep(500 * 1000);
        ASSERT_EQ(kill(pid, signal_number), 0);
        ended_by(signal_number, &err);
        EXPECT_TRUE(contains(err, "the unsaved recording was saved to '" + recovered + "/")) << err;
        for (int waited = 0; waited < 5000 && !process_gone(shell); waited += 50) usleep(50 * 1000);
        EXPECT_TRUE(process_gone(shell)) << "the build outlived the window";
    }
    EXPECT_EQ(list_folder(recovered).size(), 3u);

    // Killed outright, the window cannot save: the recording it wrote as it
    // grew is there, with the build's shell, and opens as cut short.
    std::vector<std::string> before = list_folder(recovered);
    ASSERT_NO_FATAL_FAILURE(open_window({"echo $$ > build.pid; sleep 30.9"}, folder.dir, {{"XDG_DATA_HOME", data}}));
    for (int waited = 0; waited < 20000 && read_file(folder.at("build.pid")).empty(); waited += 100) {
        usleep(100 * 1000);
    }
    pid_t shell = (pid_t)atoi(read_file(folder.at("build.pid")).c_str());
    ASSERT_GT(shell, 0) << "the build never started";
    usleep(1500 * 1000); // a flush comes at least once a second
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    EXPECT_TRUE(program_exited_within(pid, 20000, &status));
    pid = -1;
    kill(shell, SIGKILL);
    std::vector<std::string> after = list_folder(recovered);
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string journal;
    for (const std::string &name : after) {
        if (std::find(before.begin(), before.end(), name) == before.end()) journal = name;
    }
    Capture cut = {};
    ASSERT_EQ(recording_read(text(recovered + "/" + journal), &cut), 0) << journal;
    EXPECT_EQ(cut.cut_short, 1);
    EXPECT_NE(find_pid(&cut, (U64)shell), nullptr) << "the build's shell is not in " << journal;
    capture_release(&cut);
}

// An idle window draws a recording it opened whole, labels and ruler
// included, without waiting for input: what it shows once it rests is what
// it shows after the mouse moves over an empty spot.
TEST_F(WindowSession, AnOpenedRecordingIsDrawnWholeBeforeTheWindowRests)
{
    std::string recording = folder.at("rest.tnw");
    int recorded = record({"sh", "-c", "sleep 0.2; sleep 0.1"}, folder.dir, recording,
                          RunOptions{{{"SHELL", "/bin/sh"}}, false, ""});
    if (recorded == 2) GTEST_SKIP() << "recording needs the tracer's privilege (run as root)";
    ASSERT_EQ(recorded, 0);
    ASSERT_NO_FATAL_FAILURE(pointer_off_the_window());
    ASSERT_NO_FATAL_FAILURE(open_window({recording}, folder.dir));
    Shot resting = resting_shot();
    // The toolbar's empty middle: nothing there reacts to the mouse.
    ASSERT_EQ(xdotool({"mousemove", "--window", window, "400", "20"}).exit_code, 0);
    usleep(1000 * 1000);
    Shot moved = shot();
    ASSERT_GT(resting.width, 0);
    keep(resting, "resting");
    keep(moved, "moved");
    EXPECT_EQ(shot_difference(resting, moved), "") << "the window drew more once the mouse moved";
    EXPECT_EQ(quit(), 0);
}

// A build run in the window: once it has ended and its recording is saved,
// the window rests on what it then is (the recording stopped, no "Stop"
// button), without waiting for input to draw it.
TEST_F(WindowSession, AWindowThatRecordedABuildRestsOnTheFinishedRecording)
{
    ASSERT_NO_FATAL_FAILURE(pointer_off_the_window());
    ASSERT_NO_FATAL_FAILURE(open_window({"sh", "-c", "sleep 1"}, folder.dir));
    bool saved = false;
    for (int waited = 0; !saved && waited < 60000; waited += 100) {
        for (const std::string &name : list_folder(folder.dir)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tnw") == 0) saved = true;
        }
        int status = 0;
        if (!saved && waitpid(pid, &status, WNOHANG) == pid) {
            RunResult died = exited_program_result(pid, folder.dir, status);
            pid = -1;
            if (died.err.find("privilege") != std::string::npos) GTEST_SKIP() << died.err;
            FAIL() << "tarnwick ended during the build: " << died.err;
        }
        usleep(100 * 1000);
    }
    ASSERT_TRUE(saved) << "the build's recording was not saved";
    Shot resting = resting_shot();
    ASSERT_EQ(xdotool({"mousemove", "--window", window, "400", "20"}).exit_code, 0);
    usleep(1000 * 1000);
    Shot moved = shot();
    keep(resting, "finished-resting");
    keep(moved, "finished-moved");
    ASSERT_GT(resting.width, 0);
    EXPECT_EQ(shot_difference(resting, moved), "") << "the window drew more once the mouse moved";
    EXPECT_EQ(quit(), 0);
}

} // namespace
