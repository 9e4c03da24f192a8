// The Debian package as a user gets it: built by `cpack` in the Release tree
// (the CTest fixture before these tests), checked by lintian, its desktop
// entry by desktop-file-validate, its file type by shared-mime-info and
// xdg-mime, its manual pages by man; then unpacked into a scratch root, where
// the installed tnw records and summarises a small build and the installed
// tarnwick, started as the desktop entry starts it, opens the recording on a
// private X display.
#include "app/window_shot.h"

#include <set>
#include <sstream>

#include "draw/xvfb_display.h"

using namespace app_test;

namespace {

const std::string kPackage = TNW_PACKAGE_FILE;
const std::string kVersion = TNW_PROJECT_VERSION;
const std::string kFileType = "application/x-tarnwick-recording";
const int kIconSides[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string &text)
{
    size_t end = text.find_last_not_of(" \n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The package unpacked once for all tests, and one build recorded with the
// installed tnw.
struct Package : ::testing::Test {
    static TempFolder *scratch;
    static std::string root; // the package's files under it, as under /
    static RunResult recorded;
    static std::string recording; // empty when recording was not possible
    static std::string project;

    static RunResult run(const std::string &program, const std::vector<std::string> &args,
                         const RunOptions &options = {})
    {
        return run_program(program, args, scratch->dir, options);
    }

    static void SetUpTestSuite()
    {
        scratch = new TempFolder();
        scratch->make();
        root = scratch->at("root");
        RunResult x = run(find_tool("dpkg-deb"), {"-x", kPackage, root});
        if (x.exit_code != 0) {
            root.clear();
            return;
        }
        project = scratch->at("project");
        write_c_project(project);
        std::string saved = scratch->at("demo.tnw");
        recorded = run_program(root + "/usr/bin/tnw", {"record", "-o", saved, "--", "make", "-j2"}, project,
                               RunOptions{{{"SHELL", "/bin/sh"}}, false, ""});
        if (recorded.exit_code == 0) recording = saved;
    }
    static void TearDownTestSuite()
    {
        scratch->remove();
        delete scratch;
        scratch = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(root.empty()) << "dpkg-deb could not unpack " << kPackage; }
    void need_recording()
    {
        if (recorded.exit_code == 2 && has_record_error_message(recorded.err)) {
            GTEST_SKIP() << "recording needs the tracer's privilege (run as root)";
        }
        ASSERT_FALSE(recording.empty()) << recorded.err;
    }
};

TempFolder *Package::scratch;
std::string Package::root;
RunResult Package::recorded;
std::string Package::recording;
std::string Package::project;

// ---- What the package holds ------------------------------------------------------------------

TEST_F(Package, HoldsThePrograms_DesktopFiles_IconsAndPagesAndRunsNothingAtInstall)
{
    RunResult fields = run(find_tool("dpkg-deb"), {"-f", kPackage, "Package", "Version", "Depends", "Recommends"});
    ASSERT_EQ(fields.exit_code, 0) << fields.err;
    EXPECT_TRUE(contains(fields.out, "Package: tarnwick\n")) << fields.out;
    EXPECT_TRUE(contains(fields.out, "Version: " + kVersion + "\n")) << fields.out;
    // Computed from the programs' libraries, with the GL that SDL opens itself.
    for (const char *library : {"libc6", "libsdl2-2.0-0", "libbpf1", "libstdc++6", "libgl1"}) {
        EXPECT_TRUE(contains(fields.out, library)) << library << " in " << fields.out;
    }
    EXPECT_TRUE(contains(fields.out, "Recommends: zenity")) << fields.out;

    // No maintainer script: nothing runs at install time, so no capability
    // is granted there.
    RunResult control = run(find_tool("dpkg-deb"), {"--ctrl-tarfile", kPackage});
    std::string listing = scratch->at("control.tar");
    ASSERT_TRUE(write_file(listing, control.out));
    RunResult members = run(find_tool("tar"), {"-tf", listing});
    std::set<std::string> names;
    for (const std::string &line : lines_of(members.out)) {
        if (line != "./") names.insert(line);
    }
    EXPECT_EQ(names, (std::set<std::string>{"./control", "./md5sums"})) << members.out;

    std::vector<std::string> files = {"usr/bin/tarnwick",
                                      "usr/bin/tnw",
                                      "usr/share/applications/tarnwick.desktop",
                                      "usr/share/mime/packages/tarnwick.xml",
                                      "usr/share/man/man1/tnw.1.gz",
                                      "usr/share/man/man1/tarnwick.1.gz",
                                      "usr/share/doc/tarnwick/copyright",
                                      "usr/share/doc/tarnwick/changelog.gz"};
    for (const std::string &file : files) EXPECT_TRUE(exists(root + "/" + file)) << file;
    for (const char *program : {"tarnwick", "tnw"}) {
        struct stat st;
        ASSERT_EQ(stat((root + "/usr/bin/" + program).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << program;
    }
    // The icon at each size, as PNG images of that size (IHDR width and height).
    for (int side : kIconSides) {
        std::string size = std::to_string(side) + "x" + std::to_string(side);
        std::string png = read_file(root + "/usr/share/icons/hicolor/" + size + "/apps/tarnwick.png");
        ASSERT_GE(png.size(), 24u) << size;
        EXPECT_EQ(png.substr(1, 3), "PNG") << size;
        auto be32 = [&](size_t at) {
            return (int)((unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
                         (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3]);
        };
        EXPECT_EQ(be32(16), side) << size;
        EXPECT_EQ(be32(20), side) << size;
    }
    // The changelog's newest entry is this version.
    RunResult changelog = run(find_tool("gzip"), {"-dc", root + "/usr/share/doc/tarnwick/changelog.gz"});
    EXPECT_EQ(changelog.out.rfind("tarnwick (" + kVersion + ") ", 0), 0u) << changelog.out;
    // The installed programs say the same version.
    RunResult version = run(root + "/usr/bin/tnw", {"--version"});
    EXPECT_EQ(version.out.rfind("tnw " + kVersion + "\n", 0), 0u) << version.out;
}

// The files under a prefix of `cmake --install` and under /usr in the
// package are the same.
TEST_F(Package, CmakeInstallPutsTheSameFilesUnderThePrefix)
{
    std::string prefix = scratch->at("prefix");
    RunResult r = run(TNW_CMAKE, {"--install", TNW_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto files_under = [&](const std::string &top) {
        RunResult found = run(find_tool("find"), {top, "-type", "f"});
        std::set<std::string> files;
        for (const std::string &line : lines_of(found.out)) files.insert(line.substr(top.size()));
        return files;
    };
    std::set<std::string> installed = files_under(prefix);
    EXPECT_TRUE(installed.count("/bin/tarnwick") && installed.count("/bin/tnw"));
    EXPECT_EQ(installed, files_under(root + "/usr"));
}

// lintian's errors fail the package, and so do its warnings but those listed
// here with the reason they are kept (none at present). Informational tags
// are printed; the README says why those seen are kept.
TEST_F(Package, LintianReportsNoErrorsAndNoUnlistedWarnings)
{
    std::string lintian = find_tool("lintian");
    if (lintian.empty()) GTEST_SKIP() << "lintian is not installed";
    const std::set<std::string> kept_warnings = {};
    RunResult r = run(lintian, {"--display-info", "--no-tag-display-limit", kPackage});
    std::printf("%s", r.out.c_str());
    for (const std::string &line : lines_of(r.out)) {
        if (line.rfind("E: ", 0) == 0) ADD_FAILURE() << line;
        if (line.rfind("W: ", 0) == 0) {
            std::string tag = line.substr(line.find(": ", 3) + 2);
            tag = tag.substr(0, tag.find(' '));
            EXPECT_TRUE(kept_warnings.count(tag)) << line;
        }
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Package, DesktopEntryIsValidAndOpensRecordingsWithTheProgramsIcon)
{
    std::string validate = find_tool("desktop-file-validate");
    if (validate.empty()) GTEST_SKIP() << "desktop-file-utils are not installed";
    std::string entry = root + "/usr/share/applications/tarnwick.desktop";
    RunResult r = run(validate, {entry});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "") << "desktop-file-validate's hints and warnings";
    std::string text = read_file(entry);
    EXPECT_TRUE(contains(text, "\nExec=tarnwick %f\n")) << text;
    EXPECT_TRUE(contains(text, "\nMimeType=" + kFileType + ";\n")) << text;
    EXPECT_TRUE(contains(text, "\nIcon=tarnwick\n")) << text;
}

// The type is known by name and by the file's first bytes, and other files
// are not taken for it.
TEST_F(Package, TheFileTypeIsRecognisedByNameAndByContent)
{
    ASSERT_NO_FATAL_FAILURE(need_recording());
    std::string update = find_tool("update-mime-database");
    std::string xdg_mime = find_tool("xdg-mime");
    if (update.empty() || xdg_mime.empty()) GTEST_SKIP() << "shared-mime-info and xdg-utils are needed";
    std::string data = scratch->at("xdg-data");
    std::string packages = data + "/mime/packages";
    ASSERT_EQ(system(("mkdir -p '" + packages + "'").c_str()), 0);
    ASSERT_TRUE(write_file(packages + "/tarnwick.xml", read_file(root + "/usr/share/mime/packages/tarnwick.xml")));
    RunResult updated = run(update, {data + "/mime"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;

    std::string bytes = read_file(recording);
    ASSERT_TRUE(write_file(scratch->at("named.tnw"), bytes));
    ASSERT_TRUE(write_file(scratch->at("unnamed"), bytes));
    ASSERT_TRUE(write_file(scratch->at("notes"), "TNW notes, not a recording\n"));
    struct Case {
        const char *file;
        bool ours;
    } cases[] = {{"named.tnw", true}, {"unnamed", true}, {"notes", false}};
    // xdg-mime's generic path asks shared-mime-info's database (through
    // File::MimeInfo), here the scratch one first.
    RunOptions options{{{"XDG_DATA_HOME", data},
                        {"XDG_DATA_DIRS", data + ":/usr/share"},
                        {"XDG_CURRENT_DESKTOP", ""},
                        {"KDE_SESSION_VERSION", ""}},
                       false,
                       ""};
    for (const Case &k : cases) {
        RunResult type = run(xdg_mime, {"query", "filetype", scratch->at(k.file)}, options);
        EXPECT_EQ(type.exit_code, 0) << k.file << ": " << type.err;
        EXPECT_EQ(trimmed(type.out) == kFileType, k.ours) << k.file << ": " << type.out;
    }
}

TEST_F(Package, ManualPagesRenderWithoutWarnings)
{
    std::string man = find_tool("man");
    if (man.empty()) GTEST_SKIP() << "man is not installed";
    for (const char *page : {"tnw", "tarnwick"}) {
        RunResult r = run(man, {"--warnings", "-l", root + "/usr/share/man/man1/" + page + ".1.gz"},
                          RunOptions{{{"MANWIDTH", "80"}}, false, ""});
        EXPECT_EQ(r.exit_code, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_TRUE(contains(r.out, "Tarnwick " + kVersion)) << page;
    }
}

// ---- The installed programs ------------------------------------------------------------------

TEST_F(Package, InstalledTnwRecordsAndSummarisesABuild)
{
    ASSERT_NO_FATAL_FAILURE(need_recording());
    EXPECT_TRUE(exists(project + "/demo")) << "the build did not run: " << recorded.err;
    EXPECT_EQ(lines_of(recorded.out).back(), recording);
    RunResult summary = run(root + "/usr/bin/tnw", {"summary", recording});
    EXPECT_EQ(summary.exit_code, 0) << summary.err;
    // make, three compilations (cc1 and as each, named by their files) and
    // the link, named by what it wrote.
    for (const char *program : {"make", "cc1 in ", "as → ", "ld → demo", "Critical path"}) {
        EXPECT_TRUE(contains(summary.out, program)) << program << " in " << summary.out;
    }
}

TEST_F(Package, InstalledTarnwickOpensARecordingAsTheDesktopEntryStartsIt)
{
    ASSERT_NO_FATAL_FAILURE(need_recording());
    std::string xdotool = find_tool("xdotool");
    std::string import = find_tool("import");
    if (xdotool.empty() || import.empty()) GTEST_SKIP() << "xdotool and ImageMagick's import are needed";
    XvfbDisplay display;
    if (!display.start()) GTEST_SKIP() << display.error;

    // Exec=tarnwick %f, with a recording the desktop knows by its content.
    std::string opened = scratch->at("opened");
    ASSERT_TRUE(write_file(opened, read_file(recording)));
    pid_t pid = spawn_program(root + "/usr/bin/tarnwick", {opened}, scratch->dir,
                              RunOptions{{{"DISPLAY", display.name},
                                          {"SDL_VIDEODRIVER", "x11"},
                                          {"LIBGL_ALWAYS_SOFTWARE", "1"}},
                                         false,
                                         ""});
    ASSERT_GT(pid, 0);
    std::string window;
    for (int waited = 0; waited < 60000 && window.empty(); waited += 100) {
        window = window_find(xdotool, display.name, scratch->dir, "Tarnwick");
        if (window.empty()) usleep(100 * 1000);
    }
    bool drawn = false;
    Shot shot;
    std::string error;
    for (int waited = 0; !window.empty() && waited < 30000 && !drawn; waited += 200) {
        drawn = window_shot(import, display.name, window, scratch->dir, &shot, &error) &&
                !colour_runs(shot, kOtherBar, 20, kTracksTop, shot.height).empty() &&
                shot.count(kStartButton, 0, shot.height) == 0;
        if (!drawn) usleep(200 * 1000);
    }
    EXPECT_FALSE(window.empty()) << "no window within a minute";
    EXPECT_TRUE(drawn) << "the recording's bars were not drawn " << error;

    // Ctrl+Q ends it.
    RunOptions on_display{{{"DISPLAY", display.name}}, false, ""};
    if (!window.empty()) {
        run(xdotool, {"windowfocus", window}, on_display);
        run(xdotool, {"key", "ctrl+q"}, on_display);
    }
    int status = 0;
    if (!program_exited_within(pid, 30000, &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tarnwick did not end on Ctrl+Q";
    }
    RunResult ended = exited_program_result(pid, scratch->dir, status);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_FALSE(contains(ended.err, "Launching program")) << "the recording was run as a command";
}

} // namespace
