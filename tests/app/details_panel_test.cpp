// The details strip: duration texts, joined commands, splitter widths, the
// rows shown for Linux and Windows recordings, and the status lines.
#include "app/details_panel.h"

#include <functional>

#include "window_fixture.h"

namespace {

using namespace window_test;

// Every event in these tests is placed at an offset from this one base, in nanoseconds, so an
// expected duration can be worked out from the offsets alone.
const I64 T0 = 1700000000000000000ll;
const I64 MS = 1000000;

// ---- Texts ------------------------------------------------------------------------------------

struct DetailsTextTest : ::testing::Test {
    UiHarness h;
};

// A larger unit is used only once the value is above the limit, not at it: 1000 stays in
// nanoseconds while 1001 becomes 1.00 microseconds, and 1000000 is still 1000.00 microseconds. A
// negative value is above no limit, so -5 stays in nanoseconds.
TEST_F(DetailsTextTest, DurationTextPicksTheUnitByStrictComparisons)
{
    struct Case {
        I64 ns;
        bool exact;
        const char *text;
    } cases[] = {
        {0, false, "0 nanoseconds"},
        {1000, false, "1000 nanoseconds"},
        {1000, true, "1000 nanoseconds"}, // no exact form for nanoseconds
        {1001, false, "1.00 microseconds"},
        {1000000, false, "1000.00 microseconds"},
        {1000000000, false, "1000.00 milliseconds"},
        {1000000000, true, "1000.00 milliseconds (1000000000 ns)"},
        {1500000001, false, "1.50 seconds"},
        {90000000000, true, "1.50 minutes (90000000000 ns)"},
        {9000000000000, false, "2.50 hours"},
        {-5, false, "-5 nanoseconds"},
    };
    h.frame([&] {
        for (const Case &k : cases) {
            EXPECT_EQ(str(duration_text(k.ns, k.exact)), k.text) << k.ns;
        }
    });
}

// Empty arguments at the start, middle and end must leave no stray space behind. "a b.o" is joined
// without quotes, so the result is for reading and can't be split back into the same arguments. A
// list of only empty arguments, or a null list of length 0, gives an empty text.
TEST_F(DetailsTextTest, JoinedCommandsSkipEmptyArgumentsWithoutQuoting)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 args[] = {s8(""), s8("cc"), s8(""), s8("-o"), s8("a b.o"), s8("")};
    EXPECT_EQ(str(details_join_args(&arena, args, 6)), "cc -o a b.o");
    S8 empty[] = {s8(""), s8("")};
    EXPECT_EQ(details_join_args(&arena, empty, 2).count, 0);
    EXPECT_EQ(details_join_args(&arena, nullptr, 0).count, 0);
    arena_release(&arena);
}

// While dragged, the width is the row's right edge less the pointer and 4 more, held between 50
// and the row's width less 50. With the pointer at -300 that is 1296, cut to 950; at 999.5 it is
// -3.5, raised to 50. Without a drag the pointer is ignored, but the lower limit still applies to
// the stored width.
TEST_F(DetailsTextTest, SplitterWidthFollowsThePointerWithinTheRowAndNeverGoesBelow50)
{
    struct Case {
        I32 stored;
        bool dragging;
        F32 mouse_x;
        I32 width;
    } cases[] = {
        {400, false, 0, 400},     // not dragged: kept
        {20, false, 0, 50},       // below 50: raised before use
        {400, true, 700, 296},    // row right edge 1000: 1000 - 700 - 4
        {400, true, -300, 950},   // far left: the row's width less 50
        {400, true, 1200, 50},    // past the right edge
        {400, true, 999.5f, 50},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(details_splitter_width(k.stored, k.dragging, 1000, 1000, k.mouse_x), k.width)
            << k.mouse_x;
    }
}

// ---- The strip --------------------------------------------------------------------------------

struct DetailsTest : WindowFixture {
    F32 width = 1200;
    F32 height = 600;

    // Sizes are pinned after the base setup so that layout starts from known values; the height of
    // 300 is the one the status line test expects back from the laid out strip.
    void SetUp() override
    {
        WindowFixture::SetUp();
        state->files_panel_width = 400;
        state->timing_panel_width = 400;
        state->details_height = 300;
    }
    // Builds the strip anew from the current state and capture. The helpers below read the boxes
    // of the last frame, so a test has to call this after each change and before it looks at
    // texts.
    void frame()
    {
        h.frame([&] {
            ui_test_root(width, height);
            details_panel_build(state);
        });
    }
    UI_Box *strip() { return h.ui.root->first; }

    // Walks depth first: a box's own text, then its children by recursion, then its next sibling
    // by the loop. A box without text adds nothing, but its children are still visited. The walk
    // ends at the nil box, not at a null pointer.
    static void collect(UI_Box *b, std::vector<std::string> &out)
    {
        for (; !ui_box_is_nil(b); b = b->next) {
            if (b->text.count > 0) {
                out.push_back(str(b->text));
            }
            collect(b->first, out);
        }
    }
    // Every text of the strip in drawing order.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        collect(strip()->first, out);
        return out;
    }
    // Each text is closed by a bar, the last one too, so one string comparison checks the number,
    // order and content of all texts.
    static std::string joined(const std::vector<std::string> &v)
    {
        std::string out;
        for (const std::string &s : v) {
            out += s + "|";
        }
        return out;
    }
    // The texts after `label` up to the next row label or section title.
    std::string row(const std::string &label, int nth = 0)
    {
        // Returns just the one text that follows the label, with nth counted from 0.
        std::vector<std::string> t = texts();
        for (size_t i = 0; i < t.size(); i += 1) {
            // The && lowers nth only on a matching label, so row("Command", 2) passes over two
            // Command labels and stops at the third.
            if (t[i] == label && nth-- == 0) {
                return i + 1 < t.size() ? t[i + 1] : "";
            }
        }
        return "<none>";
    }
    // Compares whole texts, so counting "Exec" does not pick up "Executable" or "Time To First
    // Exec".
    int count(const std::string &text)
    {
        int n = 0;
        for (const std::string &s : texts()) {
            n += s == text;
        }
        return n;
    }
};

TEST_F(DetailsTest, WithoutAProcessTheStripShowsStatusLines)
{
    fork(1, 0, T0);
    frame();
    EXPECT_EQ(joined(texts()), "Select or hover a process for details  \xC2\xB7  1 process in the recording|");
    // The short process flag replaces the opening prompt, while the other two each append a part
    // after the process count.
    state->short_process_selected = 1;
    cap->events_dropped = 1;
    cap->cut_short = 1;
    frame();
    EXPECT_EQ(joined(texts()),
              "Short process in this range, Zoom in to see it  \xC2\xB7  1 process in the recording  \xC2\xB7  "
              "Events were dropped  \xC2\xB7  Cut short: the recorder stopped before it finished|");
    EXPECT_EQ(strip()->final_size.y, 300); // fixed height once the capture has a process
}

// The count is of what the timeline shows: the launched build's processes
// while it is shown alone, counted again when the recording grows.
TEST_F(DetailsTest, TheStatusLineCountsTheProcessesShown)
{
    const std::string prompt = "Select or hover a process for details  \xC2\xB7  ";
    fork(1, 0, T0 + 1 * MS);
    child(2, 1, T0 + 2 * MS, T0 + 3 * MS, "/usr/bin/cc");
    child(3, 1, T0 + 4 * MS, T0 + 5 * MS, "/usr/bin/ld");
    capture_set_launched(cap, 1);
    // The steps build on each other and must stay in this order. Process 9 has no parent in the
    // build, so it raises only the recording's count (3 of 4); process 4 is a child of 1 and
    // raises both (4 of 5).
    struct Step {
        std::function<void()> change;
        std::string count;
    } steps[] = {
        {[] {}, "3 processes in this build"}, // the build is all the recording holds
        {[&] { fork(9, 0, T0 + 6 * MS); }, "3 processes in this build (4 in the recording)"},
        {[&] { child(4, 1, T0 + 6 * MS, T0 + 7 * MS, "/usr/bin/ld"); },
         "4 processes in this build (5 in the recording)"},
        {[&] { state->build_view.only_build_choice = 2; }, "5 processes in the recording"}, // turned off
    };
    for (const Step &step : steps) {
        step.change();
        // Has to run between the change and the frame, since the status line is expected to show
        // counts that already include the change.
        build_view_update(&state->build_view, cap, false);
        frame();
        EXPECT_EQ(joined(texts()), prompt + step.count + "|");
    }
}

TEST_F(DetailsTest, LinuxProcessShowsItsExecsNewestFirstAndItsFork)
{
    fork(1, 0, T0);
    exec_args(1, T0 + 10 * MS, "/bin/sh", "/src", {"sh", "-c", "make"});
    fork(2, 1, T0 + 20 * MS);
    // The empty argument is there to be dropped: the Command row is expected to read "make -j2"
    // with a single space.
    exec_args(2, T0 + 30 * MS, "/usr/bin/make", "/src", {"make", "", "-j2"});
    exec_args(2, T0 + 70 * MS, "/usr/bin/env", "/src/sub", {"env", "cc"});
    exec_args(2, T0 + 75 * MS, "/usr/bin/cc", "/src/sub", {"cc", "-c", "a.c"});
    // A Linux wait status holds the exit code in its second byte, so 1 << 8 shows as 1. From the
    // fork at 20 ms to this exit is 2055 ms, shown as 2.06 seconds.
    exit(2, T0 + 2075 * MS, 1 << 8);
    state->selected_process = proc(2);
    frame();
    std::vector<std::string> t = texts();
    EXPECT_EQ(count("Exec"), 3);
    EXPECT_EQ(row("Process Lifetime"), "2.06 seconds");
    EXPECT_EQ(row("Exit Status"), "1");
    // Newest first: cc (2 s to the exit), env (5 ms), make (40 ms, to env's exec).
    EXPECT_EQ(row("Command", 0), "cc -c a.c");
    EXPECT_EQ(row("Duration", 0), "2.00 seconds");
    EXPECT_EQ(row("Command", 1), "env cc");
    EXPECT_EQ(row("Duration", 1), "5.00 milliseconds");
    EXPECT_EQ(row("Command", 2), "make -j2");
    EXPECT_EQ(row("Duration", 2), "40.00 milliseconds");
    EXPECT_EQ(row("Working Directory", 0), "/src/sub");
    EXPECT_EQ(row("Executable", 2), "/usr/bin/make");
    // Measured from the process's own fork at 20 ms to its first exec at 30 ms; the later execs do
    // not count.
    EXPECT_EQ(row("Time To First Exec"), "10.00 milliseconds");
    // Process 1 had run /bin/sh at 10 ms, before it forked process 2 at 20 ms.
    EXPECT_EQ(row("Forking Executable"), "/bin/sh");
    EXPECT_EQ(row("Process ID"), "2");
    EXPECT_EQ(count("Fork"), 1);
    EXPECT_EQ(count("Process Start"), 0);
    EXPECT_EQ(count("(command truncated)"), 0);
}

TEST_F(DetailsTest, AForkWithoutExecHasNoExecSectionAndAnUnknownForker)
{
    fork(1, 0, T0);
    state->selected_process = proc(1);
    // A process without an exit is measured up to the capture's end time, here 3000 ns after the
    // fork.
    cap->end_time = T0 + 3000;
    frame();
    EXPECT_EQ(count("Exec"), 0);
    EXPECT_EQ(count("Time To First Exec"), 0);
    EXPECT_EQ(row("Forking Executable"), "unknown");
    EXPECT_EQ(row("Exit Status"), "Has Not Exited");
    EXPECT_EQ(row("Process Lifetime"), "3.00 microseconds");
    cap->end_time = T0 + 9000; // the lifetime grows with the recording
    frame();
    EXPECT_EQ(row("Process Lifetime"), "9.00 microseconds");
}

TEST_F(DetailsTest, ExitStatusesAndTheOutlivedParentNote)
{
    fork(1, 0, T0);
    exec(1, T0, "/bin/sh");
    child(2, 1, T0 + 10, T0 + 500, "/usr/bin/sleep");
    fork(3, 1, T0 + 20);
    exec(3, T0 + 20, "/usr/bin/tail");
    child(4, 1, T0 + 30, T0 + 40, "/bin/true");
    fork(5, 1, T0 + 50);
    // This exit is what the note depends on: process 2 ends at 500, after it, and process 4 at 40,
    // before it.
    exit(1, T0 + 100, 0);
    exec(5, T0 + 150, "/usr/bin/cat"); // still running, with an event after its parent's exit
    struct Case {
        U64 pid;
        const char *status;
        bool note;
    } cases[] = {
        {2, "0", true},               // ran on after its parent
        {3, "Has Not Exited", false}, // still running: never noted
        {4, "0", false},
        {5, "Has Not Exited", false},
        {1, "0", false}, // no parent
    };
    for (const Case &k : cases) {
        state->selected_process = proc(k.pid);
        frame();
        EXPECT_EQ(row("Exit Status"), k.status) << k.pid;
        EXPECT_EQ(count("Outlived Parent Process"), k.note ? 1 : 0) << k.pid;
    }
    // Wait statuses that are not plain exits: a low byte of 9 is the signal that ended the
    // process, while a low byte of 0x7f means stopped, with the signal (19) in the second byte.
    struct Raw {
        I64 status;
        const char *text;
    } raws[] = {{9, "Terminated with signal: 9"}, {(19 << 8) | 0x7f, "Stopped with Signal 19"}};
    // Starts above the pids used earlier in this test and goes up each round, so each status
    // belongs to a process of its own.
    U64 pid = 10;
    for (const Raw &r : raws) {
        fork(pid, 0, T0 + 1000);
        exec(pid, T0 + 1000, "/bin/cat");
        exit(pid, T0 + 2000, r.status);
        state->selected_process = proc(pid);
        frame();
        EXPECT_EQ(row("Exit Status"), r.text);
        pid += 1;
    }
}

TEST_F(DetailsTest, WindowsProcessShowsProcessStartAndTheTruncationNote)
{
    cap->platform = Platform_Windows;
    spawn_in(1, 0, T0, "C:\\Windows\\System32\\cmd.exe", "cmd /c build.bat", "C:\\src");
    // "cl.exe " is 7 characters, which makes the command exactly 1024 long. Process 3 gets the
    // same text one character shorter, so the two pin the length at which the note appears.
    std::string long_command = "cl.exe " + std::string(1024 - 7, 'x');
    spawn_in(2, 1, T0 + 5, "C:\\VS\\cl.exe", long_command, "C:\\src");
    spawn_in(3, 1, T0 + 6, "C:\\VS\\cl.exe", long_command.substr(0, 1023), "C:\\src");
    // A Windows status is shown as given, 2 as "2"; it is not taken apart as a Linux wait status
    // would be.
    exit(2, T0 + 10, 2);
    state->selected_process = proc(1);
    frame();
    EXPECT_EQ(count("Exec"), 0);
    EXPECT_EQ(count("Fork"), 0);
    EXPECT_EQ(count("Process Start"), 1);
    EXPECT_EQ(row("Executable"), "C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(row("Working Directory"), "C:\\src");
    EXPECT_EQ(row("Command"), "cmd /c build.bat");
    EXPECT_EQ(row("Exit Status"), "Has Not Exited");

    state->selected_process = proc(2);
    frame();
    EXPECT_EQ(row("Command").size(), 1024u);
    EXPECT_EQ(count("(command truncated)"), 1);
    EXPECT_EQ(row("Exit Status"), "2");
    state->selected_process = proc(3);
    frame();
    EXPECT_EQ(count("(command truncated)"), 0);
}

TEST_F(DetailsTest, HoveringADurationAddsTheExactCount)
{
    fork(1, 0, T0);
    exec(1, T0, "/bin/sh");
    exit(1, T0 + 1500000, 0);
    state->selected_process = proc(1);
    frame();
    frame();
    UI_Box *value = UI_NIL;
    // Held in a std::function so that the lambda can call itself. The exec is at the fork's time,
    // so the lifetime and the exec's duration both read 1.50 milliseconds; the nil check keeps the
    // first in drawing order, which the last line expects to be the lifetime.
    std::function<void(UI_Box *)> find = [&](UI_Box *b) {
        for (; !ui_box_is_nil(b); b = b->next) {
            if (str(b->text) == "1.50 milliseconds" && ui_box_is_nil(value)) {
                value = b;
            }
            find(b->first);
        }
    };
    find(strip());
    ASSERT_FALSE(ui_box_is_nil(value));
    // A few pixels in from the corner, so the pointer is over the text's box when the next frame
    // is built.
    h.move(value->position.x + 3, value->position.y + 3);
    frame();
    EXPECT_EQ(row("Process Lifetime"), "1.50 milliseconds (1500000 ns)");
}

// CPU time and peak memory show only for a process that reported them; the
// CPU share is of its lifetime and passes 100% on several cores.
TEST_F(DetailsTest, UsageRowsOnlyWhenRecorded)
{
    fork(1, 0, T0);
    exec(1, T0, "/usr/bin/make");
    child(2, 1, T0 + 10 * MS, T0 + 2010 * MS, "/bin/true");
    fork(3, 1, T0 + 20 * MS);
    exec(3, T0 + 20 * MS, "/usr/bin/cc");
    CaptureEvent used = {};
    used.type = CaptureEventType_Usage;
    used.pid = 3;
    used.time = T0 + 1020 * MS;
    // User and system time add up to 2750 ms over a lifetime of 1000 ms (20 to 1020), hence 275%.
    used.usage.cpu_user_ns = 2500 * MS;
    used.usage.cpu_system_ns = 250 * MS;
    // The shift by 20 makes the shown "MB" a unit of 1048576 bytes.
    used.usage.peak_memory = 412ull << 20;
    capture_ingest(cap, &used);
    exit(3, T0 + 1020 * MS, 0);
    const struct {
        U64 pid;
        const char *cpu;
        const char *memory;
    } cases[] = {
        {3, "2.75 seconds (user 2.50 s, system 0.25 s), 275% of its lifetime", "412 MB"},
        {2, nullptr, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.pid);
        state->selected_process = proc(k.pid);
        frame();
        EXPECT_EQ(count("CPU Time"), k.cpu ? 1 : 0);
        EXPECT_EQ(count("Peak Memory"), k.memory ? 1 : 0);
        if (k.cpu) {
            EXPECT_EQ(row("CPU Time"), k.cpu);
            EXPECT_EQ(row("Peak Memory"), k.memory);
        }
    }
}

TEST_F(DetailsTest, HoveredProcessIsShownWhenNothingIsSelected)
{
    fork(1, 0, T0);
    exec(1, T0, "/usr/bin/make");
    fork(2, 1, T0 + 5);
    g_hovered_process = proc(2);
    frame();
    EXPECT_EQ(row("Process ID"), "2");
    // The hover on process 2 is left in place, so this frame has both and shows which one takes
    // priority.
    state->selected_process = proc(1); // the selection wins
    frame();
    EXPECT_EQ(row("Process ID"), "1");
}

} // namespace
