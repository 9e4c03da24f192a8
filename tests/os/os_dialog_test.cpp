// File dialogs on Linux: the desktop's chooser runs with an argument vector
// (names reach it verbatim, never through a shell), its output is the chosen
// path, and a cancel calls nothing. The chooser here is a stand-in program
// on PATH that notes its arguments and answers as told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    EXPECT_EQ(args("zenity"), "--file-selection\n--file-filter=tnw Files | *.tnw\n");
    ASSERT_EQ(g_chosen.size(), 1u);
    EXPECT_EQ(g_chosen[0], "/home/u/my build $(x).tnw");
}

TEST_F(DialogTest, TheProposedNameReachesTheChooserVerbatim)
{
    install("zenity");
    setenv("FAKE_OUTPUT", "/tmp/out.tnw", 1);
    ASSERT_TRUE(os_save_file_dialog(s8("proj '; rm -rf ~; `make`.tnw"), note_choice));
    EXPECT_EQ(args("zenity"), "--file-selection\n--save\n--filename=proj '; rm -rf ~; `make`.tnw\n");
    EXPECT_EQ(g_chosen, std::vector<std::string>{"/tmp/out.tnw"});
}

TEST_F(DialogTest, CancellingCallsNothing)
{
    install("zenity");
    setenv("FAKE_STATUS", "1", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    ASSERT_TRUE(os_save_file_dialog(s8("a.tnw"), note_choice));
    setenv("FAKE_STATUS", "0", 1); // chosen, but no path written
    setenv("FAKE_OUTPUT", "", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    EXPECT_TRUE(g_chosen.empty());
}

TEST_F(DialogTest, KdialogStandsInWithoutZenityAndNoChooserShowsNothing)
{
    EXPECT_FALSE(os_open_file_dialog(s8("tnw"), note_choice));
    EXPECT_FALSE(os_save_file_dialog(s8("a.tnw"), note_choice));

    install("kdialog");
    setenv("FAKE_OUTPUT", "/x/y.tnw\n", 1);
    ASSERT_TRUE(os_open_file_dialog(s8("tnw"), note_choice));
    EXPECT_EQ(args("kdialog"), "--getopenfilename\n.\n*.tnw|tnw Files\n");
    ASSERT_TRUE(os_save_file_dialog(s8("-rf.tnw"), note_choice));
    EXPECT_EQ(args("kdialog"), "--getsavefilename\n./-rf.tnw\n"); // never read as an option
    EXPECT_EQ(g_chosen.size(), 2u);
}

} // namespace
