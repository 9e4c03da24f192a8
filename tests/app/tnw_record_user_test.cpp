// `tnw record --user NAME` and `tarnwick --user NAME` run as built, as root:
// the build runs with the user's ids, groups, HOME, USER and LOGNAME and finds
// the compiler wrappers in a folder of that user's; an unknown user and a
// caller without the privilege are refused before the build runs; root under
// sudo is told once that the build runs as root.
#include "app_fixture.h"
#include "run_program.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "model/save_open.h"

using namespace app_test;

namespace {

// What the password and group databases say of a user, as the test expects
// the build to see it.
struct ExpectedUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::set<gid_t> groups; // the supplementary groups and the primary one
    std::string home;
};

bool expected_user(struct passwd *entry, ExpectedUser *out)
{
    if (!entry) return false;
    out->name = entry->pw_name;
    out->uid = entry->pw_uid;
    out->gid = entry->pw_gid;
    out->home = entry->pw_dir ? entry->pw_dir : "";
    int count = 256;
    std::vector<gid_t> groups((size_t)count);
    if (getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) return false;
    out->groups = std::set<gid_t>(groups.begin(), groups.begin() + count);
    out->groups.insert(entry->pw_gid);
    return true;
}

// A user other than root who belongs to a group besides their primary one,
// so that the groups the build gets are more than its primary group.
bool user_with_supplementary_groups(ExpectedUser *out)
{
    bool found = false;
    setpwent();
    while (struct passwd *entry = getpwent()) {
        ExpectedUser candidate;
        if (entry->pw_uid != 0 && expected_user(entry, &candidate) && candidate.groups.size() >= 2) {
            *out = candidate;
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

std::set<gid_t> groups_from_text(const std::string &line)
{
    std::set<gid_t> groups;
    std::istringstream words(line);
    for (unsigned long id; words >> id;) groups.insert((gid_t)id);
    return groups;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        count += 1;
    }
    return count;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// Root only: the test folder is open to every user, and the build's working
// folder and the recorder's temporary folder are writable by every user, so
// another user's build can work in them.
struct UserRun : ::testing::Test {
    TempFolder folder;
    std::string work; // the build's working folder
    std::string tmp;  // the recorder's TMPDIR, where the user's wrapper base folder goes

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "running a build as another user needs root";
        folder.make();
        ASSERT_EQ(chmod(folder.dir.c_str(), 0755), 0);
        work = folder.at("work");
        tmp = folder.at("tmp");
        ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
        ASSERT_EQ(chmod(work.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
        ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    }
    void TearDown() override { folder.remove(); }

    // A copy of `program` every user may run: the build tree may be closed to them.
    std::string runnable_copy(const char *program)
    {
        std::string bin = folder.at("bin");
        mkdir(bin.c_str(), 0755);
        std::string copy = bin + "/" + base_name(program);
        EXPECT_TRUE(write_file(copy, read_file(program), 0755)) << copy;
        chmod(copy.c_str(), 0755);
        return copy;
    }
};

#define SKIP_IF_UNPRIVILEGED(r)                                                               \
    if ((r).exit_code == 2 && has_record_error_message((r).err)) {                            \
        GTEST_SKIP() << "recording needs the tracer's privilege: " << (r).err;                 \
    }

// ---- The build as the user ------------------------------------------------------------------

TEST_F(UserRun, TheBuildRunsWithTheUsersIdsGroupsAndEnvironmentAndFindsTheWrappers)
{
    ExpectedUser nobody;
    ASSERT_TRUE(expected_user(getpwnam("nobody"), &nobody)) << "no user nobody";
    ExpectedUser grouped;
    bool have_grouped = user_with_supplementary_groups(&grouped);
    struct Case {
        const char *program;
        const ExpectedUser *user;
        const char *tracer; // empty: the tracer the program chooses
    } cases[] = {
        {TNW_PATH, &nobody, ""},
        {TNW_PATH, &nobody, "ptrace"},
        {TNW_PATH, have_grouped ? &grouped : nullptr, ""},
        {TARNWICK_PATH, &nobody, ""},
    };
    // What the build saw, into files of its working folder; the wrapper in
    // RUSTC_WRAPPER's mode makes its profile folder in the run folder and
    // then runs echo with the profile option.
    const std::string build =
        "id -u > ids; id -g >> ids; id -G >> ids; echo \"$HOME|$USER|$LOGNAME\" >> ids; touch touched; "
        "run=${PATH%%:*}; echo \"$run\" > run; command -v rustc >> run; "
        "\"$RUSTC_WRAPPER\" /bin/echo > echoed; stat -c '%u %a' \"$run\" \"$run\"/pid-* > owners";
    int round = 0;
    for (const Case &c : cases) {
        if (!c.user) {
            std::printf("no user on this machine has a supplementary group: that case is skipped\n");
            continue;
        }
        std::string tracer = c.tracer;
        SCOPED_TRACE(base_name(c.program) + " --user " + c.user->name + " " + tracer);
        for (const char *name : {"ids", "touched", "run", "echoed", "owners"}) unlink((work + "/" + name).c_str());
        std::string output = folder.at("user-" + std::to_string(round++) + ".tnw");
        std::vector<std::string> args = {"--user", c.user->name, "--", build};
        if (std::string(c.program) == TNW_PATH) args.insert(args.begin(), {"record", "-o", output});
        RunOptions options;
        options.env = {{"TMPDIR", tmp}, {"SHELL", "/bin/sh"}};
        if (!tracer.empty()) options.env.push_back({"TNW_TRACER", tracer});
        options.output_dir = folder.dir;
        RunResult r = run_program(c.program, args, work, options);
        SKIP_IF_UNPRIVILEGED(r);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (std::string(c.program) == TARNWICK_PATH) {
            // Recorded headless: the saved path is the last line.
            std::vector<std::string> out = lines_of(r.out);
            ASSERT_FALSE(out.empty());
            output = out.back();
        }

        std::vector<std::string> ids = lines_of(read_file(work + "/ids"));
        ASSERT_EQ(ids.size(), 4u) << read_file(work + "/ids") << r.err;
        EXPECT_EQ(ids[0], std::to_string(c.user->uid));
        EXPECT_EQ(ids[1], std::to_string(c.user->gid));
        EXPECT_EQ(groups_from_text(ids[2]), c.user->groups) << "id -G said " << ids[2];
        EXPECT_EQ(ids[3], c.user->home + "|" + c.user->name + "|" + c.user->name);
        struct stat st;
        ASSERT_EQ(lstat((work + "/touched").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.user->uid);
        EXPECT_EQ(st.st_gid, c.user->gid);

        // The wrappers: a run folder of the user's, private to them, first on
        // PATH, in the base folder the user would have in the temporary folder.
        std::vector<std::string> run = lines_of(read_file(work + "/run"));
        ASSERT_EQ(run.size(), 2u) << read_file(work + "/run");
        std::string base = tmp + "/tnw-" + std::to_string(c.user->uid);
        EXPECT_EQ(run[0].rfind(base + "/", 0), 0u) << run[0];
        EXPECT_EQ(run[1], run[0] + "/rustc");
        EXPECT_TRUE(contains(read_file(work + "/echoed"), "-Zself-profile=" + run[0] + "/pid-"))
            << read_file(work + "/echoed");
        std::vector<std::string> owners = lines_of(read_file(work + "/owners"));
        ASSERT_EQ(owners.size(), 2u) << "the run folder and the wrapper's profile folder: "
                                     << read_file(work + "/owners");
        EXPECT_EQ(owners[0], std::to_string(c.user->uid) + " 700");
        EXPECT_EQ(owners[1].substr(0, owners[1].find(' ')), std::to_string(c.user->uid));
        EXPECT_TRUE(list_folder(base).empty()) << "the run folder outlived the program";

        // The recording holds the build: the shell it launched and the id it ran.
        Capture capture = {};
        ASSERT_EQ(recording_read(text(output), &capture), 0) << output;
        Process *shell = capture_launched_process(&capture);
        ASSERT_NE(shell, nullptr);
        ASSERT_NE(shell->first_exec.next, nullptr);
        EXPECT_EQ(args_of(shell->first_exec.next), (std::vector<std::string>{"/bin/sh", "-c", build}));
        bool ran_id = false;
        std::function<void(Process *)> walk = [&](Process *p) {
            for (const std::string &program : programs_of(&capture, p)) ran_id = ran_id || base_name(program) == "id";
            for (Process *child = p->first_child; child; child = child->next_sibling) walk(child);
        };
        walk(shell);
        EXPECT_TRUE(ran_id) << describe(&capture, shell);
        capture_release(&capture);
    }
}

// ---- Refused before the build ---------------------------------------------------------------

TEST_F(UserRun, AnUnknownUserOrACallerWithoutThePrivilegeIsRefusedBeforeTheBuildRuns)
{
    std::string tnw = runnable_copy(TNW_PATH);
    std::string tarnwick = runnable_copy(TARNWICK_PATH);
    std::string marker = work + "/ran";
    std::string touch = "touch '" + marker + "'";
    const std::string as_nobody[] = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string not_permitted =
        "--user needs root (or CAP_SETUID and CAP_SETGID) to run the build as another user";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool drop_capabilities;
        std::string problem; // the first line of standard error
        std::string usage;   // the line after it
    } cases[] = {
        {tnw, {"record", "--user", "tnw-no-such-user", "--", touch}, false,
         "tnw record: --user: no user 'tnw-no-such-user'", "usage: tnw record [-o FILE] [--summary] [--machine] [--user NAME] [--no-compiler-timing] [--] BUILD COMMAND..."},
        {tarnwick, {"--user", "tnw-no-such-user", touch}, false, "tarnwick: --user: no user 'tnw-no-such-user'",
         "usage: tarnwick [FILE.tnw]"},
        // Root without its capabilities cannot change ids either.
        {tnw, {"record", "--user", "daemon", "--", touch}, true, "tnw record: " + not_permitted,
         "usage: tnw record [-o FILE] [--summary] [--machine] [--user NAME] [--no-compiler-timing] [--] BUILD COMMAND..."},
        {"/usr/bin/setpriv", {as_nobody[0], as_nobody[1], as_nobody[2], tnw, "record", "--user", "daemon", "--", touch},
         false, "tnw record: " + not_permitted, "usage: tnw record [-o FILE] [--summary] [--machine] [--user NAME] [--no-compiler-timing] [--] BUILD COMMAND..."},
        {"/usr/bin/setpriv", {as_nobody[0], as_nobody[1], as_nobody[2], tarnwick, "--user", "daemon", touch}, false,
         "tarnwick: " + not_permitted, "usage: tarnwick [FILE.tnw]"},
        {tnw, {"record", "--user"}, false, "tnw record: --user needs a user name",
         "usage: tnw record [-o FILE] [--summary] [--machine] [--user NAME] [--no-compiler-timing] [--] BUILD COMMAND..."},
        {tarnwick, {"--user", "nobody"}, false, "tarnwick: --user needs a build command to run as that user",
         "usage: tarnwick [FILE.tnw]"},
    };
    if (access("/usr/bin/setpriv", X_OK) != 0) std::printf("setpriv is missing: its cases are skipped\n");
    for (const Case &c : cases) {
        if (c.program == "/usr/bin/setpriv" && access("/usr/bin/setpriv", X_OK) != 0) continue;
        SCOPED_TRACE(c.problem);
        RunOptions options;
        options.drop_capabilities = c.drop_capabilities;
        options.output_dir = folder.dir;
        RunResult r = run_program(c.program, c.args, work, options);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(first_line(r.err), c.problem) << r.err;
        size_t second = r.err.find('\n') + 1;
        EXPECT_EQ(r.err.substr(second, r.err.find('\n', second) - second), c.usage) << r.err;
    }
    usleep(100 * 1000);
    EXPECT_FALSE(exists(marker)) << "a refused build ran";
}

// ---- Under sudo -------------------------------------------------------------------------------

TEST_F(UserRun, RootUnderSudoIsToldOnceThatTheBuildRunsAsRootUnlessAUserIsGiven)
{
    const std::string note = "The build runs as root under sudo; recording needs no sudo any more (or use "
                             "--user someone to run the build as someone)\n";
    struct Case {
        const char *program;
        std::vector<std::string> args;
        bool sudo;
        size_t notes;
    } cases[] = {
        {TNW_PATH, {"record", "-o", folder.at("a.tnw"), "--", "true"}, true, 1},
        {TNW_PATH, {"record", "--user", "nobody", "-o", folder.at("b.tnw"), "true"}, true, 0},
        {TNW_PATH, {"record", "-o", folder.at("c.tnw"), "true"}, false, 0},
        {TARNWICK_PATH, {"true"}, true, 1},
        {TARNWICK_PATH, {"--user", "nobody", "true"}, true, 0},
    };
    for (const Case &c : cases) {
        std::string call = base_name(c.program) + (c.sudo ? " under sudo" : "");
        for (const std::string &arg : c.args) call += " " + arg;
        SCOPED_TRACE(call);
        RunOptions options;
        options.env = {{"TMPDIR", tmp}};
        if (c.sudo) options.env.push_back({"SUDO_USER", "someone"});
        options.output_dir = folder.dir;
        RunResult r = run_program(c.program, c.args, work, options);
        SKIP_IF_UNPRIVILEGED(r);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(count_of(r.err, note), c.notes) << r.err;
        EXPECT_EQ(count_of(r.err, "under sudo"), c.notes) << r.err;
    }
}

} // namespace
