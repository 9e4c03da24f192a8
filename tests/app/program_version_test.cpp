// tools/program_version.cmake, which every build runs: the revision of a git
// checkout, of a tree exported with `git archive`, and none for a tree
// without either, even inside another repository; the source is rewritten
// only when its text changes.
#include "run_program.h"

#include <sys/stat.h>

using namespace app_test;

namespace {

const std::string kSource = TNW_SOURCE_DIR;
const std::string kZeros(40, '0');

struct ProgramVersion : ::testing::Test {
    TempFolder folder;
    std::string git;
    std::string head; // the checkout's commit

    void SetUp() override
    {
        folder.make();
        git = find_tool("git");
        if (git.empty()) GTEST_SKIP() << "git is not installed";
        RunResult top = run_program(git, {"-C", kSource, "rev-parse", "--show-toplevel", "HEAD"}, folder.dir);
        if (top.exit_code != 0) GTEST_SKIP() << "the source tree is not a git checkout";
        head = top.out.substr(top.out.find('\n') + 1, 40);
    }
    void TearDown() override { folder.remove(); }

    // The revision the script writes for the tree at `source`.
    std::string revision(const std::string &source, const std::string &output,
                         const std::string &version = "1.2.3")
    {
        RunResult r = run_program(TNW_CMAKE,
                                  {"-DSOURCE_DIR=" + source, "-DVERSION=" + version, "-DOUTPUT=" + output,
                                   "-P", kSource + "/tools/program_version.cmake"},
                                  folder.dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string text = read_file(output);
        EXPECT_TRUE(contains(text, "g_program_version = \"" + version + "\";")) << text;
        std::string key = "g_source_revision = \"";
        size_t at = text.find(key);
        return at == std::string::npos ? "" : text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
    }
};

TEST_F(ProgramVersion, RevisionFromTheCheckoutFromAnExportedTreeOrNone)
{
    EXPECT_EQ(revision(kSource, folder.at("checkout.cpp")), head);

    // git writes the commit into tools/archive_revision when it exports.
    std::string exported = folder.at("exported");
    ASSERT_EQ(mkdir(exported.c_str(), 0755), 0);
    std::string archive = folder.at("tools.tar");
    RunResult a = run_program(git, {"-C", kSource, "archive", "-o", archive, "HEAD", "tools"}, folder.dir);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(run_program(find_tool("tar"), {"-xf", archive, "-C", exported}, folder.dir).exit_code, 0);
    EXPECT_EQ(revision(exported, folder.at("exported.cpp")), head);

    // A copy without git's help, unpacked inside another repository: the
    // other repository's commit is not this tree's.
    std::string outer = folder.at("outer");
    ASSERT_EQ(mkdir(outer.c_str(), 0755), 0);
    RunOptions identity{{{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
                         {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"}},
                        false, ""};
    ASSERT_EQ(run_program(git, {"init", "-q", outer}, folder.dir).exit_code, 0);
    ASSERT_EQ(run_program(git, {"-C", outer, "commit", "-q", "--allow-empty", "-m", "x"}, folder.dir, identity).exit_code, 0);
    std::string copied = outer + "/copied";
    ASSERT_EQ(mkdir(copied.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((copied + "/tools").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(copied + "/tools/archive_revision", read_file(kSource + "/tools/archive_revision")));
    EXPECT_EQ(revision(copied, folder.at("copied.cpp")), kZeros);
}

TEST_F(ProgramVersion, TheSourceIsRewrittenOnlyWhenItsTextChanges)
{
    std::string output = folder.at("version.cpp");
    revision(kSource, output);
    struct stat before, after;
    ASSERT_EQ(stat(output.c_str(), &before), 0);
    usleep(20 * 1000);
    revision(kSource, output);
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "rewritten with the same text";
    revision(kSource, output, "1.2.4");
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    EXPECT_NE(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "a new version was not written";
}

} // namespace
