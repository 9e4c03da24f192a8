// File dialogs on Linux: the desktop's chooser runs with an argument vector
// (names reach it verbatim, never through a shell), its output is the chosen
// path, and a cancel calls nothing. The chooser here is a stand-in program
// on PATH that notes its arguments and answers as told.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "draw/xvfb_display.h"
#include "model/recording_fixture.h"
#include "os/fake_chooser.h"
#include "os/os.h"

namespace {

std::vector<std::string> g_chosen;

void note_choice(S8 path)
{
    g_chosen.push_back(std::string((const char *)path.ptr, (size_t)path.count));
}

struct DialogTest : ::testing::Test {
    fixture::TempDir dir;
    ChooserPath path{dir.path};

    void SetUp() override { g_chosen.clear(); }
    void install(const std::string &name) { ASSERT_TRUE(fake_chooser_install(dir.path, name)); }
    std::string args(const std::string &name) { return fake_chooser_args(dir.path, name); }
};

TEST_F(DialogTest, ZenityOpensWithTheFilterAndHandsOverThePath)
{
    install("zenity");
    setenv("FAKE_OUTPUT", "/home/u/my build $(x).tnw\n", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(args("zenity"), "--file-selection\n--file-filter=tnw Files | *.tnw\n");
    ASSERT_EQ(g_chosen.size(), 1u);
    EXPECT_EQ(g_chosen[0], "/home/u/my build $(x).tnw");
}

TEST_F(DialogTest, TheProposedNameReachesTheChooserVerbatim)
{
    install("zenity");
    setenv("FAKE_OUTPUT", "/tmp/out.tnw", 1);
    ASSERT_TRUE(os_save_file_dialog(s8("proj '; rm -rf ~; `make`.tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(args("zenity"),
              "--file-selection\n--save\n--confirm-overwrite\n--filename=proj '; rm -rf ~; `make`.tnw\n");
    EXPECT_EQ(g_chosen, std::vector<std::string>{"/tmp/out.tnw"});
}

TEST_F(DialogTest, CancellingCallsNothing)
{
    install("zenity");
    setenv("FAKE_STATUS", "1", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    ASSERT_TRUE(os_save_file_dialog(s8("a.tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    setenv("FAKE_STATUS", "0", 1); // chosen, but no path written
    setenv("FAKE_OUTPUT", "", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_TRUE(g_chosen.empty());
}

TEST_F(DialogTest, KdialogStandsInWithoutZenityAndNoChooserShowsNothing)
{
    EXPECT_FALSE(os_open_file_dialog(s8("tnw"), note_choice));
    EXPECT_FALSE(os_save_file_dialog(s8("a.tnw"), note_choice));

    install("kdialog");
    setenv("FAKE_OUTPUT", "/x/y.tnw\n", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(args("kdialog"), "--getopenfilename\n.\n*.tnw|tnw Files\n");
    ASSERT_TRUE(os_save_file_dialog(s8("-rf.tnw"), note_choice));
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(args("kdialog"), "--getsavefilename\n./-rf.tnw\n"); // never read as an option
    EXPECT_EQ(g_chosen.size(), 2u);
}

TEST_F(DialogTest, TheChooserRunsBesideTheCallerAndAnswersThroughPolling)
{
    install("zenity");
    setenv("FAKE_SLEEP", "0.5", 1);
    setenv("FAKE_OUTPUT", "/x/first.tnw\n", 1);
    U64 start = os_now_microseconds();
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    EXPECT_LT(os_now_microseconds() - start, 400000u) << "the call waited for the chooser";
    EXPECT_TRUE(os_file_dialog_poll()); // still open
    // A second request while one is open shows nothing more.
    ASSERT_TRUE(os_save_file_dialog(s8("b.tnw"), note_choice));
    EXPECT_TRUE(g_chosen.empty());
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(g_chosen, std::vector<std::string>{"/x/first.tnw"});
    EXPECT_FALSE(os_file_dialog_poll());

    // The program ending closes an open chooser without an answer.
    setenv("FAKE_SLEEP", "30", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    start = os_now_microseconds();
    os_file_dialog_cancel();
    EXPECT_LT(os_now_microseconds() - start, 5000000u);
    EXPECT_FALSE(os_file_dialog_poll());
    EXPECT_EQ(g_chosen.size(), 1u);
}

// ---- The real zenity on a private display -----------------------------------------------------

struct RealZenity : ::testing::Test {
    fixture::TempDir dir;
    XvfbDisplay display;
    std::string old_display;

    void SetUp() override
    {
        g_chosen.clear();
        if (access("/usr/bin/zenity", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
            GTEST_SKIP() << "zenity and xdotool are needed (./run installs them)";
        }
        const char *d = getenv("DISPLAY");
        old_display = d ? d : "";
        if (!display.start()) GTEST_SKIP() << display.error;
    }
    void TearDown() override
    {
        os_file_dialog_cancel();
        display.stop();
        if (old_display.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", old_display.c_str(), 1);
    }
    static std::string run(const std::string &command)
    {
        std::string out;
        FILE *p = popen(command.c_str(), "r");
        if (!p) return out;
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), p)) out += buffer;
        pclose(p);
        return out;
    }
    // Visible windows of at least `min_width` pixels besides the screen's root.
    std::vector<std::string> windows(int min_width)
    {
        std::vector<std::string> out;
        std::string ids = run("xdotool search --onlyvisible --name '' 2>/dev/null");
        size_t start = 0;
        while (start < ids.size()) {
            size_t end = ids.find('\n', start);
            std::string id = ids.substr(start, end - start);
            start = end == std::string::npos ? ids.size() : end + 1;
            int w = 0, h = 0;
            std::string g = run("xdotool getwindowgeometry " + id);
            size_t at = g.find("Geometry: ");
            if (at == std::string::npos || sscanf(g.c_str() + at, "Geometry: %dx%d", &w, &h) != 2) continue;
            if (w >= min_width && !(w == 1280 && h == 800)) out.push_back(id);
        }
        return out;
    }
    // Polls the chooser (as the window's frames do) until a window of at
    // least `min_width` besides `known` shows; its id, or empty.
    std::string wait_window(int min_width, const std::vector<std::string> &known)
    {
        for (int waited = 0; waited < 30000; waited += 100) {
            EXPECT_TRUE(os_file_dialog_poll()) << "the chooser ended";
            for (const std::string &w : windows(min_width)) {
                if (std::find(known.begin(), known.end(), w) == known.end()) return w;
            }
            usleep(100 * 1000);
        }
        return "";
    }
    void keys(const std::string &window, const std::string &what)
    {
        ASSERT_EQ(system(("xdotool windowfocus --sync " + window + " " + what).c_str()), 0);
    }
};

TEST_F(RealZenity, ATypedNameIsChosenAndAnExistingFileIsReplacedOnlyAfterAsking)
{
    // A new name, typed into the save dialog, comes back as the choice.
    ASSERT_TRUE(os_save_file_dialog(s8("proposed.tnw"), note_choice));
    std::string chooser = wait_window(500, {});
    ASSERT_FALSE(chooser.empty()) << "no chooser window";
    std::string chosen = dir.path + "/chosen.tnw";
    ASSERT_NO_FATAL_FAILURE(keys(chooser, "key ctrl+a type --delay 20 '" + chosen + "'"));
    ASSERT_NO_FATAL_FAILURE(keys(chooser, "key Return"));
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(g_chosen, std::vector<std::string>{chosen});

    // An existing file proposed and accepted: the chooser asks first, and
    // only the answer "Replace" hands the path over.
    std::string existing = dir.path + "/existing.tnw";
    ASSERT_EQ(system(("echo old > '" + existing + "'").c_str()), 0);
    ASSERT_TRUE(os_save_file_dialog(fixture::s8_of(existing), note_choice));
    chooser = wait_window(500, {});
    ASSERT_FALSE(chooser.empty()) << "no chooser window";
    ASSERT_NO_FATAL_FAILURE(keys(chooser, "key Return"));
    std::string question = wait_window(200, {chooser});
    ASSERT_FALSE(question.empty()) << "replaced without asking";
    EXPECT_TRUE(os_file_dialog_poll());
    EXPECT_EQ(g_chosen.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(keys(question, "key Return")); // "Replace" is the default
    ASSERT_TRUE(fake_chooser_wait());
    EXPECT_EQ(g_chosen, (std::vector<std::string>{chosen, existing}));
}

} // namespace
