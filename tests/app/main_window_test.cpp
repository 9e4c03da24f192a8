// Whole main-window frames without a screen (the GPU layer's null backend and
// the real text layer): start screen and cards, the
// unsaved-recording prompt with its three actions, open and save through the
// file chooser, selection and the details strip's height, collapsing, the
// details splitter and stopping a recording.
#include "app/main_window.h"

#include <fstream>
#include <functional>
#include <iterator>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/details_panel.h"
#include "app/timeline.h"
#include "draw/draw.h"
#include "draw/gfx.h"
#include "draw/text.h"
#include "model/recording_fixture.h"
#include "model/save_open.h"
#include "os/fake_chooser.h"
#include "os/os_wrapper.h"
#include "window_fixture.h"

namespace {

using namespace window_test;

const I64 T0 = 1700000000000000000ll;
const I64 MS = 1000000;

struct MainWindowTest : WindowFixture {
    F32 width = 1000;
    F32 height = 700;
    fixture::TempDir dir;

    void SetUp() override
    {
        WindowFixture::SetUp();
        // The frame draws its tree: on the GPU layer's null backend here.
        GfxDesc gfx = {};
        gfx.backend = GfxBackend_Null;
        ASSERT_TRUE(gfx_setup(&gfx));
        ASSERT_TRUE(draw_init());
        text_init(); // and texts are measured as the window measures them
        ASSERT_TRUE(text_ready());
        h.ui.measure_text = text_measure;
        snoop_queue_init(); // the window's init sets the queue up
        state->files_panel_width = 400;
        state->timing_panel_width = 400;
    }
    void TearDown() override
    {
        g_recording = false;
        snoop_queue_destroy();
        text_shutdown();
        draw_shutdown();
        gfx_shutdown();
        WindowFixture::TearDown();
    }
    void frame()
    {
        draw_begin_frame();
        main_window_frame(state, ui_vec2(width, height));
        EXPECT_EQ(g_draw.scissor_top, 0); // every clip pushed was popped
    }
    UI_Box *root() { return h.ui.root; }

    UI_Box *find(const std::string &text, UI_Box *from = nullptr)
    {
        UI_Box *found = UI_NIL;
        std::function<void(UI_Box *)> walk = [&](UI_Box *b) {
            for (; !ui_box_is_nil(b); b = b->next) {
                if (ui_box_is_nil(found) && b->text.count > 0 && str(b->text) == text) {
                    found = b;
                }
                walk(b->first);
            }
        };
        walk(from ? from : root());
        return found;
    }
    bool shows(const std::string &text) { return !ui_box_is_nil(find(text)); }
    // The first box whose text starts with `prefix`.
    UI_Box *find_starting(const std::string &prefix)
    {
        UI_Box *found = UI_NIL;
        std::function<void(UI_Box *)> walk = [&](UI_Box *b) {
            for (; !ui_box_is_nil(b); b = b->next) {
                if (ui_box_is_nil(found) && str(b->text).rfind(prefix, 0) == 0 && b->text.count > 0) {
                    found = b;
                }
                walk(b->first);
            }
        };
        walk(root());
        return found;
    }
    // Presses and releases on the box showing `text`; the next frame sees it.
    void click_text(const std::string &text)
    {
        UI_Box *b = find(text);
        ASSERT_FALSE(ui_box_is_nil(b)) << text;
        click(b->position.x + b->final_size.x / 2, b->position.y + b->final_size.y / 2);
    }
    void click(F32 x, F32 y)
    {
        h.press(x, y);
        h.release(x, y);
        frame();
    }
    // A small build: make (1) runs cc (2) and ld (3).
    void build()
    {
        fork(1, 0, T0);
        exec_args(1, T0, "/usr/bin/make", "/home/u/proj", {"make"});
        child(2, 1, T0 + 10 * MS, T0 + 400 * MS, "/usr/bin/cc");
        child(3, 1, T0 + 500 * MS, T0 + 900 * MS, "/usr/bin/ld");
        exit(1, T0 + 1000 * MS, 0);
        capture_layout(cap);
        timeline_fit_all(state, width);
    }
    // Rows are relative to the parent's first child row.
    F32 bar_y(Process *p)
    {
        I64 track = p->row;
        for (Process *a = p->parent; a; a = a->parent) {
            track += a->row + 1;
        }
        return (F32)(track * 25 + 5 + 12) + canvas_top();
    }
    // The track area starts below the ruler (the content area's first child),
    // the parallelism strip and a one-pixel divider.
    F32 canvas_top()
    {
        UI_Box *ruler = root()->first->next->next->first;
        return ruler->position.y + TIMELINE_RULER_HEIGHT + TIMELINE_PARALLEL_HEIGHT + 1;
    }
    F32 bar_x(Process *p, I64 offset = 0)
    {
        return (F32)timeline_x_from_time(state, capture_origin(cap), process_start_time(p) + offset);
    }
};

TEST_F(MainWindowTest, SaveNameComesFromTheFirstProgramsFolderAndName)
{
    Arena arena = {};
    arena_setup(&arena);
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "untitled.tnw");
    fork(1, 0, T0);
    exec_args(1, T0, "/usr/bin/cargo", "/home/u/my crate", {"cargo", "build"});
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "my crate cargo.tnw");
    exec_args(1, T0 + 1, "/usr/bin/make", "", {"make"});
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "untitled make.tnw");
    arena_release(&arena);
    arena_setup(&arena);
    cap->platform = Platform_Windows;
    spawn_in(3, 0, T0 - 10, "C:\\tools\\ninja.exe", "ninja", "C:\\src\\game");
    spawn_in(5, 3, T0 - 9, "C:\\tools\\cl.exe", "cl", "C:\\src\\game"); // the most descendants
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "game ninja.exe.tnw");
    spawn_in(4, 0, T0 - 20, "", "", "C:\\src\\game");
    spawn_in(6, 4, T0 - 19, "", "", "C:\\src\\game");
    spawn_in(7, 6, T0 - 18, "", "", "C:\\src\\game");
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "game.tnw");
    arena_release(&arena);
}

// The name is the build's, not that of whatever the machine ran first: the
// launched build's command as tnw record names it, else the top-level
// process with the most descendants.
TEST_F(MainWindowTest, SaveNameComesFromTheBuildInFocus)
{
    Arena arena = {};
    arena_setup(&arena);
    fork(9, 0, T0); // a screenshot taken while the build starts
    exec_args(9, T0, "/usr/bin/import", "/home/u/Pictures", {"import", "-window", "root", "shot.png"});
    fork(1, 0, T0 + 1 * MS);
    exec_args(1, T0 + 1 * MS, "/usr/bin/make", "/home/u/proj", {"make", "-j8"});
    child(2, 1, T0 + 2 * MS, T0 + 3 * MS, "/usr/bin/cc");
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "proj make.tnw");
    // A launched shell given the build's command line.
    fork(20, 0, T0 + 4 * MS);
    exec_args(20, T0 + 4 * MS, "/bin/sh", "/home/u/crate", {"/bin/sh", "-c", "  cargo build --release"});
    capture_set_launched(cap, 20);
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "crate cargo.tnw");
    // The shell ran make in its own process: still the command's name.
    exec_args(20, T0 + 5 * MS, "/usr/bin/make", "/home/u/crate", {"make"});
    EXPECT_EQ(str(main_window_save_name(&arena, cap)), "crate cargo.tnw");
    arena_release(&arena);
}

TEST_F(MainWindowTest, CardsAtA500PixelWindow)
{
    width = 500;
    frame();
    frame();
    UI_Box *start = find("Start recording and then start your build")->parent;
    EXPECT_EQ(start->final_size.x, 468);
    EXPECT_TRUE(shows("Start recording from the terminal with:"));
    EXPECT_TRUE(shows("Click the command to copy it."));
    // The build's version and source revision, bottom left.
    std::string revision = g_source_revision;
    EXPECT_EQ(revision.size(), 40u);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    UI_Box *label = find(revision);
    ASSERT_FALSE(ui_box_is_nil(label));
    EXPECT_EQ(label->position.x, 5);
    EXPECT_EQ(label->position.y + label->final_size.y, 700 - 5); // 5 px above the bottom
    EXPECT_EQ(str(find(revision)->parent->first->text).substr(0, 8), "Version ");

    g_recording = true; // as while a recording runs
    frame();
    UI_Box *card = find("Waiting for a process to start")->parent;
    EXPECT_EQ(card->final_size.x, 460);
    EXPECT_TRUE(shows("Stop Recording"));
    g_recording = false;

    state->save_prompt = WindowAction_New;
    frame();
    UI_Box *prompt = find("Do you want to save the recording?")->parent;
    EXPECT_EQ(prompt->final_size.x, 420);
}

TEST_F(MainWindowTest, PromptCancelKeepsEverythingAndDontSaveStartsAnew)
{
    build();
    ASSERT_TRUE(capture_has_unsaved_changes(cap));
    frame();
    click(20, 20); // the menu button
    EXPECT_EQ(state->menu_open, 1);
    click_text("New");
    EXPECT_EQ(state->menu_open, 0);
    EXPECT_EQ(state->save_prompt, WindowAction_New);
    U64 events = cap->event_count;

    click_text("Cancel");
    EXPECT_EQ(state->save_prompt, 0);
    EXPECT_EQ(cap->event_count, events);

    state->save_prompt = WindowAction_New;
    frame();
    state->selected_process = proc(2);
    click_text("Don't Save");
    EXPECT_EQ(state->save_prompt, 0);
    EXPECT_EQ(cap->event_count, 0u);
    EXPECT_EQ(cap->first_root, nullptr);
    EXPECT_EQ(state->selected_process, nullptr); // nothing points into the old recording
    frame();
    EXPECT_TRUE(shows("Start Recording"));

    // Quitting without saving.
    build();
    state->save_prompt = WindowAction_Quit;
    frame();
    click_text("Don't Save");
    EXPECT_EQ(state->quit_confirmed, 1);
    EXPECT_TRUE(app_take_quit_request());
}

TEST_F(MainWindowTest, SaveInThePromptRunsTheActionOnlyAfterASuccessfulSave)
{
    ChooserPath chooser(dir.path);
    ASSERT_TRUE(fake_chooser_install(dir.path, "zenity"));
    build();

    // A failed save (no such folder) keeps the recording and drops the action.
    setenv("FAKE_OUTPUT", (dir / "missing/x.tnw").c_str(), 1);
    state->save_prompt = WindowAction_New;
    frame();
    click_text("Save\xE2\x80\xA6");
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(fake_chooser_args(dir.path, "zenity"), "--file-selection\n--save\n--confirm-overwrite\n--filename=proj make.tnw\n");
    EXPECT_EQ(state->after_save, WindowAction_New);
    frame(); // the chosen path is written at the end of the next frame
    EXPECT_EQ(state->after_save, WindowAction_None);
    EXPECT_NE(cap->first_root, nullptr);
    EXPECT_TRUE(capture_has_unsaved_changes(cap));

    std::string path = dir / "saved.tnw";
    setenv("FAKE_OUTPUT", path.c_str(), 1);
    state->save_prompt = WindowAction_New;
    frame();
    click_text("Save\xE2\x80\xA6");
    ASSERT_TRUE(fake_chooser_wait());
    frame();
    EXPECT_EQ(cap->first_root, nullptr); // saved, then started anew
    Capture back;
    ASSERT_EQ(recording_read(S8{(const U8 *)path.c_str(), (I64)path.size()}, &back), 0);
    EXPECT_EQ(back.process_count, 3u);
    capture_release(&back);
}

// With "Only this build" on (the default for a recording that launched its
// build), Save writes the build alone: another process the tracer saw, and
// its texts, are not in the file; with it off, everything is.
TEST_F(MainWindowTest, SaveWritesOnlyTheBuildWhileOnlyThisBuildIsOn)
{
    fork(9, 0, T0 - 100 * MS);
    exec_args(9, T0 - 100 * MS, "/usr/bin/ssh", "/home/other", {"ssh", "--password=hunter2"});
    exit(9, T0 + 2000 * MS, 0);
    build();
    cap->launched_pid = 1;
    cap->launched_start = T0;
    capture_layout(cap);
    struct Case {
        U8 choice; // as the toolbar sets it: 0 the default, 2 off
        U64 processes;
        bool secret;
    };
    const Case cases[] = {{0, 3, false}, {2, 4, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.choice == 0 ? "only this build" : "everything");
        state->build_view.only_build_choice = c.choice;
        std::string path = dir / (c.choice == 0 ? "build.tnw" : "all.tnw");
        main_window_apply(state, ui_vec2(width, height), S8{}, S8{(const U8 *)path.c_str(), (I64)path.size()});
        Capture back;
        ASSERT_EQ(recording_read(S8{(const U8 *)path.c_str(), (I64)path.size()}, &back), 0);
        EXPECT_EQ(back.process_count, c.processes);
        capture_release(&back);
        std::ifstream file(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(bytes.find("hunter2") != std::string::npos, c.secret);
        EXPECT_FALSE(capture_has_unsaved_changes(cap));
    }
}

TEST_F(MainWindowTest, WithoutAChooserSaveWritesInTheWorkingFolderAndOpenSaysHowElse)
{
    ChooserPath chooser(dir.path); // neither zenity nor kdialog on PATH
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Another program of the machine started first; the build was launched
    // and is shown alone, so it alone is saved, under its own name.
    fork(9, 0, T0 - 100 * MS);
    exec_args(9, T0 - 100 * MS, "/usr/bin/ssh", "/home/other", {"ssh", "--password=hunter2"});
    exit(9, T0 + 2000 * MS, 0);
    build();
    capture_set_launched(cap, 1);
    // A file of the proposed name is there already: it is kept, and the
    // recording takes the next free name, as the terminal mode's saves do.
    std::ofstream(dir / "proj make.tnw") << "keep";
    frame();
    click(20, 20);
    testing::internal::CaptureStderr();
    click_text("Save\xE2\x80\xA6");
    std::string said = testing::internal::GetCapturedStderr();
    std::string saved = dir / "proj make 2.tnw";
    EXPECT_NE(said.find("saved in the working folder as '" + saved + "'"), std::string::npos) << said;
    Capture back;
    ASSERT_EQ(recording_read(S8{(const U8 *)saved.c_str(), (I64)saved.size()}, &back), 0);
    EXPECT_EQ(back.process_count, 3u);
    capture_release(&back);
    std::ifstream written(saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}).find("hunter2"), std::string::npos);
    EXPECT_FALSE(capture_has_unsaved_changes(cap));
    std::ifstream kept(dir / "proj make.tnw");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

    frame();
    click(20, 20);
    testing::internal::CaptureStderr();
    click_text("Open\xE2\x80\xA6");
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("passing its path as the program's only argument, or by dropping it on the window"),
              std::string::npos) << said;
    ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(MainWindowTest, OpenReplacesTheRecordingAndFitsTheView)
{
    ChooserPath chooser(dir.path);
    ASSERT_TRUE(fake_chooser_install(dir.path, "zenity"));
    build();
    std::string path = dir / "build.tnw";
    ASSERT_EQ(recording_write(S8{(const U8 *)path.c_str(), (I64)path.size()}, cap), 0);
    cap->saved_event_count = cap->event_count;
    state->selected_process = proc(2);
    state->details_height = 300;
    state->view_moved = 1;
    timeline_zoom(state, 8, 0);

    setenv("FAKE_OUTPUT", path.c_str(), 1);
    frame();
    click(20, 20);
    click_text("Open\xE2\x80\xA6");
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(fake_chooser_args(dir.path, "zenity"), "--file-selection\n--file-filter=tnw Files | *.tnw\n");
    frame();
    EXPECT_EQ(cap->process_count, 3u);
    EXPECT_EQ(state->selected_process, nullptr);
    EXPECT_EQ(state->details_height, 50);
    EXPECT_EQ(state->view_moved, 0);
    EXPECT_DOUBLE_EQ(state->px_per_ns, width / (F64)(1000 * MS));

    // A file that cannot be read leaves the recording as it was.
    setenv("FAKE_OUTPUT", (dir / "nothing.tnw").c_str(), 1);
    click(20, 20);
    click_text("Open\xE2\x80\xA6");
    ASSERT_TRUE(fake_chooser_wait());
    frame();
    EXPECT_EQ(cap->process_count, 3u);

    // With unsaved changes Open asks first.
    fork(9, 0, T0 + 5);
    click(20, 20);
    click_text("Open\xE2\x80\xA6");
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(state->save_prompt, WindowAction_Open);
}

// The profiles of the run that made a recording go with it: opening another
// recording or starting a new one removes the run folder, as starting a
// recording does, so no process of the next recording finds them by its pid.
TEST_F(MainWindowTest, OpenAndNewRemoveTheLastRunsWrapperFolder)
{
    build();
    std::string path = dir / "other.tnw";
    ASSERT_EQ(recording_write(S8{(const U8 *)path.c_str(), (I64)path.size()}, cap), 0);
    std::string runtime = dir / "runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const char *saved_runtime = getenv("XDG_RUNTIME_DIR");
    std::string saved = saved_runtime ? saved_runtime : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "new");
        arena_setup(&state->wrapper_arena);
        g_wrapper_dir = wrapper_dir_create(&state->wrapper_arena, s8("wrapper image"));
        ASSERT_GT(g_wrapper_dir.count, 0);
        std::string run = std::string((const char *)g_wrapper_dir.ptr, (size_t)g_wrapper_dir.count);
        ASSERT_EQ(access(run.c_str(), F_OK), 0);
        if (open) {
            main_window_apply(state, ui_vec2(width, height), S8{(const U8 *)path.c_str(), (I64)path.size()},
                              S8{});
            EXPECT_EQ(cap->process_count, 3u) << "the recording was not opened";
        } else {
            g_window_requests.new_recording = 1;
            main_window_apply(state, ui_vec2(width, height), S8{}, S8{});
            g_window_requests = WindowRequests{};
            EXPECT_EQ(cap->process_count, 0u);
        }
        EXPECT_EQ(g_wrapper_dir.count, 0);
        EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
        EXPECT_NE(access(run.c_str(), F_OK), 0) << run << " is still there";
        EXPECT_NE(access((run + ".lock").c_str(), F_OK), 0);
    }
    if (saved_runtime) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(MainWindowTest, ARecordingAsTheOnlyArgumentIsOpenedNotRun)
{
    build();
    std::string path = dir / "My Build.TNW";
    ASSERT_EQ(recording_write(S8{(const U8 *)path.c_str(), (I64)path.size()}, cap), 0);
    capture_release(cap);
    capture_init(cap);
    started.clear();

    std::string missing = dir / "missing.tnw";
    std::string folder_named_like_one = dir / "folder.tnw";
    ASSERT_EQ(mkdir(folder_named_like_one.c_str(), 0755), 0);
    // The desktop hands over files by their content too.
    std::string unnamed = dir / "My Build";
    {
        std::ifstream in(path, std::ios::binary);
        std::ofstream(unnamed, std::ios::binary) << in.rdbuf();
    }
    std::string script = dir / "build.sh";
    std::ofstream(script) << "make\n";
    std::string short_file = dir / "short";
    std::ofstream(short_file) << "TNW";
    std::string pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0); // must not wait for a writer
    struct Case {
        std::vector<const char *> args;
        bool opens;
    } cases[] = {
        {{path.c_str()}, true},
        {{"make", path.c_str()}, false}, // a build command that mentions a recording
        {{"cargo"}, false},
        {{".tnw"}, false},
        // Only an existing file: a recording still to be made, or a folder, is a command.
        {{missing.c_str()}, false},
        {{folder_named_like_one.c_str()}, false},
        {{unnamed.c_str()}, true},
        {{script.c_str()}, false},
        {{short_file.c_str()}, false},
        {{pipe.c_str()}, false},
    };
    for (const Case &k : cases) {
        g_program_args = ProgramArgs{(I64)k.args.size(), k.args.data()};
        EXPECT_EQ(program_args_recording().count > 0, k.opens) << k.args[0];
        state->terminal_state = TerminalState_Off;
        terminal_mode_arm(state);
        EXPECT_EQ(state->terminal_state, k.opens ? TerminalState_Off : TerminalState_Start);
        arena_release(&state->wrapper_arena);
    }
    const char *only[] = {path.c_str()};
    g_program_args = ProgramArgs{1, only};
    state->terminal_state = TerminalState_Off;
    main_window_open_argument();
    frame();
    EXPECT_EQ(cap->process_count, 3u);
    g_program_args = ProgramArgs{};
}

// Recordings of either platform, opened from their files: a click on the
// child's bar shows the details rows of that platform.
TEST_F(MainWindowTest, OpenedRecordingsShowTheDetailsRowsOfTheirPlatform)
{
    struct Case {
        const char *name;
        U8 platform;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    } cases[] = {
        {"linux", Platform_Linux,
         {"Exec", "Fork", "Executable", "/usr/bin/cc", "/home/u/proj", "cc -c main.c"},
         {"Process Start"}},
        {"windows", Platform_Windows,
         {"Process Start", "C:\\VS\\cl.exe", "cl /c main.c", "C:\\src", "-1073741819"},
         {"Exec", "Fork"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        capture_release(cap);
        capture_init(cap);
        started.clear();
        cap->platform = k.platform;
        if (k.platform == Platform_Windows) {
            spawn_in(1, 0, T0, "C:\\Windows\\System32\\cmd.exe", "cmd /c build.bat", "C:\\src");
            spawn_in(2, 1, T0 + 10 * MS, "C:\\VS\\cl.exe", "cl /c main.c", "C:\\src");
            exit(2, T0 + 400 * MS, -1073741819); // an access violation
            exit(1, T0 + 1000 * MS, 0);
        } else {
            fork(1, 0, T0);
            exec_args(1, T0, "/usr/bin/make", "/home/u/proj", {"make"});
            fork(2, 1, T0 + 10 * MS);
            exec_args(2, T0 + 10 * MS, "/usr/bin/cc", "/home/u/proj", {"cc", "-c", "main.c"});
            exit(2, T0 + 400 * MS, 0);
            exit(1, T0 + 1000 * MS, 0);
        }
        std::string path = dir / (std::string(k.name) + ".tnw");
        ASSERT_EQ(recording_write(S8{(const U8 *)path.c_str(), (I64)path.size()}, cap), 0);
        capture_release(cap);
        capture_init(cap);
        started.clear();

        const char *only[] = {path.c_str()};
        g_program_args = ProgramArgs{1, only};
        main_window_open_argument();
        frame();
        g_program_args = ProgramArgs{};
        ASSERT_EQ(cap->process_count, 2u);
        ASSERT_EQ(cap->platform, k.platform);
        frame();
        Process *child = cap->first_root->first_child;
        ASSERT_NE(child, nullptr);
        click(bar_x(child, 50 * MS), bar_y(child));
        ASSERT_EQ(state->selected_process, child);
        frame();
        for (const std::string &text : k.shown) EXPECT_TRUE(shows(text)) << text;
        for (const std::string &text : k.absent) EXPECT_FALSE(shows(text)) << text;
    }
}

TEST_F(MainWindowTest, SelectingOpensTheDetailsStripAndCollapseHidesChildren)
{
    build();
    frame();
    frame();
    // Selecting with the strip at 50 px opens it to 200.
    click(bar_x(proc(1), 5 * MS), bar_y(proc(1)));
    EXPECT_EQ(state->selected_process, proc(1));
    EXPECT_EQ(state->details_height, 200);
    EXPECT_TRUE(shows("Collapse Process"));

    // A larger strip is kept when another process is selected.
    state->details_height = 320;
    frame();
    click(bar_x(proc(2), 100 * MS), bar_y(proc(2)));
    EXPECT_EQ(state->selected_process, proc(2));
    EXPECT_EQ(state->details_height, 320);
    // Clicking the selected bar again clears the selection.
    click(bar_x(proc(2), 100 * MS), bar_y(proc(2)));
    EXPECT_EQ(state->selected_process, nullptr);

    state->selected_process = proc(1);
    frame();
    ASSERT_EQ(proc(1)->subtree_rows, 3);
    click_text("Collapse Process");
    EXPECT_TRUE(proc(1)->flags & ProcessFlag_Collapsed);
    EXPECT_EQ(proc(1)->subtree_rows, 1);
    frame();
    click_text("Expand Process");
    EXPECT_FALSE(proc(1)->flags & ProcessFlag_Collapsed);
    EXPECT_EQ(proc(1)->subtree_rows, 3);
}

// A recording that launched make (1: cc 2 writes a.o, ld 3 reads it) while
// an unrelated program (9) ran: the timeline shows the build alone until
// "Only this build" is turned off; "Critical Path" outlines cc and ld, fades
// the rest and lists them in the details strip, where a click selects one;
// the strip under the ruler tells how many processes worked.
TEST_F(MainWindowTest, TheLaunchedBuildAloneItsCriticalPathAndItsParallelism)
{
    fork(9, 0, T0);
    exec_args(9, T0, "/usr/bin/top", "/", {"top"});
    fork(1, 0, T0 + 1 * MS);
    exec_args(1, T0 + 1 * MS, "/usr/bin/make", "/home/u/proj", {"make"});
    fork(2, 1, T0 + 10 * MS);
    exec(2, T0 + 10 * MS, "/usr/bin/cc");
    file(2, T0 + 300 * MS, "/home/u/proj/a.o", 0, 1);
    exit(2, T0 + 400 * MS, 0);
    fork(3, 1, T0 + 500 * MS);
    exec(3, T0 + 500 * MS, "/usr/bin/ld");
    file(3, T0 + 600 * MS, "/home/u/proj/a.o", 1, 0);
    exit(3, T0 + 900 * MS, 0);
    exit(1, T0 + 1000 * MS, 0);
    exit(9, T0 + 3000 * MS, 0);
    capture_set_launched(cap, 1);
    capture_layout(cap);
    frame();
    timeline_fit_all(state, width);
    frame();
    frame();
    // By default the build alone, fitted.
    EXPECT_TRUE(shows("make"));
    EXPECT_FALSE(shows("top"));
    EXPECT_NEAR(bar_x(proc(1)), 0, 1);
    EXPECT_NEAR(timeline_x_from_time(state, capture_origin(cap), T0 + 1000 * MS), width, 1);
    click_text("Only this build");
    frame();
    EXPECT_TRUE(shows("top"));
    click_text("Only this build");
    frame();
    EXPECT_FALSE(shows("top"));
    // Scrolling reaches as far as the build, not the unrelated program.
    F64 fitted_scroll = state->scroll_x;
    state->scroll_x = 1e9;
    frame();
    EXPECT_NEAR(state->scroll_x, (F64)(1000 * MS) * state->px_per_ns - 50, 1);
    // Nor back before the build's start, where the other program began.
    state->scroll_x = -1e9;
    frame();
    EXPECT_NEAR(state->scroll_x, (F64)(1 * MS) * state->px_per_ns + 50 - width, 1);
    state->scroll_x = fitted_scroll;
    frame();
    // The fitted build is all there is to scroll to: under the pointer the
    // timeline shows no horizontal scrollbar.
    UI_Box *tracks = root()->first->next->next->first;
    h.move(width / 2, tracks->position.y + tracks->final_size.y + 200);
    frame();
    frame();
    int horizontal_thumbs = 0;
    std::function<void(UI_Box *)> thumbs = [&](UI_Box *b) {
        for (; !ui_box_is_nil(b); b = b->next) {
            U32 floating = UI_BoxFlag_FloatingX | UI_BoxFlag_FloatingY | UI_BoxFlag_NoScroll;
            if ((b->flags & floating) == floating && b->corner_radius == 5 && b->final_size.y == 8) {
                horizontal_thumbs += 1;
            }
            thumbs(b->first);
        }
    };
    thumbs(root());
    EXPECT_EQ(horizontal_thumbs, 0);

    click_text("Critical Path");
    frame();
    std::vector<UI_Box *> outlined;
    std::function<void(UI_Box *)> walk = [&](UI_Box *b) {
        for (; !ui_box_is_nil(b); b = b->next) {
            if (b->border_thickness == 2) {
                outlined.push_back(b);
            }
            walk(b->first);
        }
    };
    walk(root());
    ASSERT_EQ(outlined.size(), 2u);
    EXPECT_NEAR(outlined[0]->position.x, bar_x(proc(2)), 2);
    EXPECT_NEAR(outlined[1]->position.x, bar_x(proc(3)), 2);
    // Steps in the details strip with their shares of the 999 ms wall time.
    UI_Box *cc_step = find(str(ui_format("%5.1f%%  %v  cc", 100.0 * 390 / 999, duration_text(390 * MS, false))));
    UI_Box *ld_step = find(str(ui_format("%5.1f%%  %v  ld", 100.0 * 400 / 999, duration_text(400 * MS, false))));
    ASSERT_FALSE(ui_box_is_nil(cc_step));
    ASSERT_FALSE(ui_box_is_nil(ld_step));
    click(ld_step->position.x + 10, ld_step->position.y + ld_step->final_size.y / 2);
    EXPECT_EQ(state->selected_process, proc(3));
    frame();
    EXPECT_TRUE(shows("ld  \xC2\xB7  pid 3"));

    // Over the strip: from 10 ms to 400 ms cc works, make waits.
    UI_Box *ruler = root()->first->next->next->first;
    F32 strip_y = ruler->position.y + TIMELINE_RULER_HEIGHT + TIMELINE_PARALLEL_HEIGHT / 2;
    h.move((F32)timeline_x_from_time(state, capture_origin(cap), T0 + 200 * MS), strip_y);
    frame();
    EXPECT_TRUE(shows("1 working"));
    EXPECT_FALSE(shows("2 working"));
}

TEST_F(MainWindowTest, DetailsSplitterKeepsBothSidesAtLeast50High)
{
    build();
    state->details_height = 200;
    frame();
    frame();
    UI_Box *strip = find_starting("Select or hover a process for details")->parent;
    UI_Box *splitter = strip->prev;
    F32 y = splitter->position.y + 2;
    F32 toolbar = root()->first->final_size.y;
    struct Case {
        F32 to;
        I32 height;
    } cases[] = {
        {400, (I32)(700 - 400 - 4)},
        {690, 50},                              // never below 50
        {10, (I32)(700 - toolbar - 5 - 50)},    // the timeline keeps 50
    };
    for (const Case &k : cases) {
        h.press(10, y);
        h.move(10, k.to);
        frame();
        EXPECT_EQ(state->details_height, k.height) << k.to;
        h.release(10, k.to);
        frame();
        y = k.to;
        frame();
        y = find_starting("Select or hover a process for details")->parent->prev->position.y + 2;
    }
}

// With nothing selected the strip is at its lowest (50 pixels): its status
// line, with every note it can carry, lies inside it at any width, measured
// with the window's font.
TEST_F(MainWindowTest, TheStatusLineFitsTheLowestStrip)
{
    build();
    cap->events_dropped = 1;
    cap->cut_short = 1;
    for (F32 w : {1400.0f, 1000.0f, 700.0f}) {
        SCOPED_TRACE(w);
        width = w;
        frame();
        frame();
        UI_Box *line = find_starting("Select or hover a process for details");
        ASSERT_FALSE(ui_box_is_nil(line));
        UI_Box *strip = line->parent;
        EXPECT_EQ(strip->final_size.y, 50);
        EXPECT_NE(str(line->text).find("Cut short"), std::string::npos) << str(line->text);
        EXPECT_GE(line->position.y, strip->position.y);
        EXPECT_LE(line->position.y + line->final_size.y, strip->position.y + strip->final_size.y);
        EXPECT_GE(line->position.x, strip->position.x);
        EXPECT_LE(line->position.x + line->final_size.x, strip->position.x + strip->final_size.x);
        // The text itself needs no more room than the line has.
        UI_Vec2 needed = text_measure(line->text, 1, line->final_size.x - 2 * line->padding);
        EXPECT_LE(needed.y + 2 * line->padding, line->final_size.y);
    }
}

TEST_F(MainWindowTest, StoppingKeepsAManualZoomAndOtherwiseFitsAll)
{
    build();
    for (int manual = 0; manual < 2; manual += 1) {
        g_recording = true;
        state->px_per_ns = 1e-3;
        state->scroll_x = 77;
        state->view_moved = (U8)manual;
        frame();
        click_text("Stop Recording");
        EXPECT_FALSE(g_recording);
        if (manual) {
            EXPECT_DOUBLE_EQ(state->px_per_ns, 1e-3);
            EXPECT_DOUBLE_EQ(state->scroll_x, 77);
        } else {
            EXPECT_DOUBLE_EQ(state->px_per_ns, width / (F64)(1000 * MS));
            EXPECT_DOUBLE_EQ(state->scroll_x, 0);
        }
    }
}

TEST_F(MainWindowTest, DroppedRecordingsOpenAfterThePromptWhenNeeded)
{
    build();
    std::string path = dir / "dropped.tnw";
    ASSERT_EQ(recording_write(S8{(const U8 *)path.c_str(), (I64)path.size()}, cap), 0);
    arena_setup(&state->window_arena);
    frame();

    main_window_drop_file(state, s8("/tmp/notes.txt")); // not a recording: nothing happens
    EXPECT_EQ(state->save_prompt, 0);
    fork(9, 0, T0 + 5); // unsaved changes: ask first
    main_window_drop_file(state, S8{(const U8 *)path.c_str(), (I64)path.size()});
    EXPECT_EQ(state->save_prompt, WindowAction_OpenDropped);
    frame();
    click_text("Don't Save");
    frame();
    EXPECT_EQ(cap->process_count, 3u); // the dropped file, without pid 9
    EXPECT_EQ(state->save_prompt, 0);

    // Without changes it opens straight away.
    cap->saved_event_count = cap->event_count;
    state->view_moved = 1;
    main_window_drop_file(state, S8{(const U8 *)path.c_str(), (I64)path.size()});
    frame();
    EXPECT_EQ(state->view_moved, 0);
    arena_release(&state->window_arena);
}

TEST_F(MainWindowTest, PerformanceOverlayShowsTheLastFramesFigures)
{
    GameFrameStats *st = &state->stats;
    F32 intervals[] = {10, 30, 16};
    F32 work[] = {2, 4, 99}; // the last is the frame in progress
    U8 moves[] = {0, 1, 5};
    for (int i = 0; i < 3; i += 1) {
        st->frame_interval_ms[i] = intervals[i];
        st->frame_work_ms[i] = work[i];
        st->mouse_moves[i] = moves[i];
    }
    st->frame_number = 3;
    st->starved_frames = 2;
    st->instance_count = 1234;
    st->buffer_grows = 3;
    frame();
    EXPECT_FALSE(shows("cpu  min 2.0  max 4.0 ms"));
    state->show_perf_overlay = 1;
    frame();
    EXPECT_TRUE(shows("min 10.0  avg 18.7  max 30.0 ms"));
    EXPECT_TRUE(shows("cpu  min 2.0  max 4.0 ms"));
    EXPECT_TRUE(shows("mouse  2.00 moves/frame   starved 2"));
    EXPECT_TRUE(shows("insts 1234   buffer grows 3   build 1"));
    UI_Box *graph = find("insts 1234   buffer grows 3   build 1")->next;
    ASSERT_EQ(graph->final_size.x, 240);
    std::vector<F32> heights;
    for (UI_Box *b = graph->first; !ui_box_is_nil(b); b = b->next) {
        heights.push_back(b->final_size.y);
    }
    ASSERT_EQ(heights.size(), 3u);
    EXPECT_NEAR(heights[0], 10 / 33.4f * 40, 0.01);
    EXPECT_NEAR(heights[1], 30 / 33.4f * 40, 0.01);
    EXPECT_EQ(graph->first->next->background.r, 1.0f); // over 20 ms: red
    UI_Box *marks = graph->next;
    EXPECT_EQ(marks->first->background.r, 1.0f);          // no mouse movement
    EXPECT_EQ(marks->first->next->background.r, 0.6f);    // one
    EXPECT_EQ(marks->first->next->next->background.b, 1.0f); // more
}

TEST_F(MainWindowTest, StartRecordingRecordsTheMachinesProcessesUntilStopped)
{
    trace_install(app_system_tracer());
    state->selected_process = nullptr;
    frame();
    click_text("Start Recording");
    if (!g_recording) {
        trace_install(nullptr);
        GTEST_SKIP() << "the tracer did not start (it needs root or CAP_NET_ADMIN and BPF)";
    }
    EXPECT_EQ(state->details_height, 50);
    // A process of our own, so there is at least one to see.
    ASSERT_EQ(system("/bin/sh -c 'exit 3'") >> 8, 3);
    bool seen = false;
    for (int i = 0; i < 500 && !seen; i += 1) {
        window_recording_update(state, width);
        frame();
        for (Process *p = cap->first_root; p && !seen; p = process_next_in_tree(p, nullptr)) {
            seen = p->exit_kind == ExitKind_Exited && p->exit_value == 3;
        }
        usleep(10000);
    }
    EXPECT_TRUE(seen);
    ASSERT_NE(cap->first_root, nullptr);
    frame();
    EXPECT_TRUE(shows("Stop Recording"));
    EXPECT_FALSE(shows("Waiting for a process to start")); // the timeline took its place
    click_text("Stop Recording");
    EXPECT_FALSE(g_recording);
    window_recording_update(state, width);
    frame();
    EXPECT_FALSE(shows("Stop Recording"));
    EXPECT_TRUE(shows("Collapse Process"));
    trace_install(nullptr);
}

} // namespace
