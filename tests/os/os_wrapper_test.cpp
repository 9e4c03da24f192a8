// Compiler wrapper installation: the private base folder, run folders and
// their locks, the start-up cleanup with several instances, and the build
// environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/wrapper_image.h"
#include "os/os_wrapper.h"

namespace {

S8 text(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

std::string str(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)(s.count > 0 ? s.count : 0));
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_all(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
            bytes.append(buffer, n);
        }
        fclose(f);
    }
    return bytes;
}

void put(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void restore_env(const char *name, bool had, const std::string &value)
{
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// A process id that belonged to a process that has ended.
U64 dead_pid()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return (U64)child;
}

// Each test gets its own temporary folder (TMPDIR) and no runtime folder, so
// the base folder is "<dir>/tnw-<uid>"; the globals are reset afterwards.
struct WrapperDirs : ::testing::Test {
    std::string dir;
    std::string base;
    Arena arena = {};
    bool had_tmpdir = false, had_runtime = false, had_cache = false;
    std::string saved_tmpdir, saved_runtime, saved_cache;

    void SetUp() override
    {
        const char *t = getenv("TMPDIR");
        const char *r = getenv("XDG_RUNTIME_DIR");
        const char *c = getenv("XDG_CACHE_HOME");
        had_tmpdir = t != nullptr;
        had_runtime = r != nullptr;
        had_cache = c != nullptr;
        saved_tmpdir = t ? t : "";
        saved_runtime = r ? r : "";
        saved_cache = c ? c : "";
        char name[] = "/tmp/tnw-wrapper-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        setenv("TMPDIR", dir.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        // The last candidate, in the cache folder, is a file's child here:
        // it never serves unless a test names another cache folder.
        put(dir + "/no-cache", "");
        setenv("XDG_CACHE_HOME", (dir + "/no-cache").c_str(), 1);
        base = dir + "/tnw-" + std::to_string(geteuid());
        arena_setup(&arena);
    }
    void TearDown() override
    {
        wrapper_dir_remove(S8{});
        g_wrapper_dir = S8{};
        arena_release(&arena);
        restore_env("TMPDIR", had_tmpdir, saved_tmpdir);
        restore_env("XDG_RUNTIME_DIR", had_runtime, saved_runtime);
        restore_env("XDG_CACHE_HOME", had_cache, saved_cache);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string base_dir()
    {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        std::string result = str(wrapper_base_dir(scratch.arena, nullptr));
        scratch_end(scratch);
        return result;
    }
    std::string create(const std::string &image)
    {
        return str(wrapper_dir_create(&arena, text(image)));
    }
    // A run folder and lock file as a run leaves them: the lock not held.
    void leave_run(const std::string &run, bool with_folder)
    {
        ASSERT_EQ(mkdir(base.c_str(), 0700) == 0 || errno == EEXIST, true);
        put(run + ".lock", "");
        if (with_folder) {
            ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
            put(run + "/rustc", "old");
        }
    }
};

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---- Base folder ----------------------------------------------------------------------

TEST_F(WrapperDirs, BaseFolderIsPrivateOrRefused)
{
    std::string runtime = dir + "/runtime";
    std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::string expected; // empty: refused
    };
    bool root = geteuid() == 0;
    std::vector<Case> cases = {
        {"temporary folder, made", [] {}, base},
        {"runtime folder wins", [&] { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); },
         runtime + "/tnw"},
        {"runtime folder with a trailing slash",
         [&] { setenv("XDG_RUNTIME_DIR", (runtime + "/").c_str(), 1); }, runtime + "/tnw"},
        {"relative runtime folder ignored", [] { setenv("XDG_RUNTIME_DIR", "run", 1); }, base},
        {"empty runtime folder ignored", [] { setenv("XDG_RUNTIME_DIR", "", 1); }, base},
        {"own folder readable by others is closed",
         [&] { ASSERT_EQ(mkdir(base.c_str(), 0755), 0); }, base},
        {"folder writable by others", [&] { ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
                                            ASSERT_EQ(chmod(base.c_str(), 0777), 0); },
         ""},
        {"symbolic link to an own folder",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), base.c_str()), 0); }, ""},
        {"a file in its place", [&] { put(base, "x"); }, ""},
    };
    if (root) {
        cases.push_back({"folder owned by another user",
                         [&] {
                             ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
                             ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
                         },
                         ""});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsetenv("XDG_RUNTIME_DIR");
        std::string rm = "rm -rf '" + base + "' '" + runtime + "/tnw'";
        ASSERT_EQ(system(rm.c_str()), 0);
        c.setup();
        std::string got = base_dir();
        EXPECT_EQ(got, c.expected);
        if (!c.expected.empty()) {
            EXPECT_EQ(mode_of(got), 0700u);
            struct stat st;
            EXPECT_TRUE(lstat(got.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        } else {
            // Nothing is installed through a refused base folder.
            EXPECT_EQ(create("image"), "");
            EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
        }
    }
    // The link's target got nothing.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + elsewhere + "')\"").c_str()), 0);
}

// Each candidate in turn: one on a file system that cannot run programs,
// one too small for profiles, one that belongs to another user, and the
// cache folder last. The first that serves is taken; each refusal says why.
TEST_F(WrapperDirs, BaseFolderMustRunProgramsAndHoldProfilesElseEachRefusalIsTold)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the test's file systems needs root";
    }
    std::string noexec = dir + "/noexec", tiny = dir + "/tiny", foreign = dir + "/foreign";
    std::string cache = dir + "/cache";
    for (const std::string &d : {noexec, tiny, foreign, cache}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    }
    ASSERT_EQ(system(("mount -t tmpfs -o noexec,size=64m tmpfs '" + noexec + "'").c_str()), 0);
    ASSERT_EQ(system(("mount -t tmpfs -o size=80k tmpfs '" + tiny + "'").c_str()), 0);
    ASSERT_EQ(mkdir((foreign + "/tnw").c_str(), 0700), 0);
    ASSERT_EQ(chown((foreign + "/tnw").c_str(), 65534, 65534), 0);
    struct Case {
        const char *what;
        std::string runtime, tmpdir, cache;
        std::string expected;                 // empty: none serves
        std::vector<std::string> refusals;    // a piece of each refusal, in order
    };
    std::string uid = std::to_string(geteuid());
    const Case cases[] = {
        {"noexec runtime folder, tiny temporary folder: the cache folder serves", noexec, tiny,
         cache, cache + "/tnw", {noexec + "/tnw: its file system does not allow running programs",
                                 tiny + "/tnw-" + uid + ": has 0 MiB free"}},
        {"a runtime folder of another user (after su)", foreign, dir, cache, base,
         {foreign + "/tnw: belongs to user 65534"}},
        {"none serves", noexec, tiny, dir + "/no-cache", "",
         {"noexec", "MiB free", dir + "/no-cache/tnw: cannot be made"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
        ArenaTemp scratch = scratch_begin(NULL, 0);
        S8List refusals = {};
        std::string got = str(wrapper_base_dir(scratch.arena, &refusals));
        EXPECT_EQ(got, c.expected);
        std::vector<std::string> told;
        for (S8Node *node = refusals.first; node; node = node->next) {
            told.push_back(str(node->string));
        }
        ASSERT_EQ(told.size(), c.refusals.size());
        for (size_t i = 0; i < told.size(); i += 1) {
            EXPECT_NE(told[i].find(c.refusals[i]), std::string::npos) << told[i];
        }
        scratch_end(scratch);
        // A run is made where the base folder serves, and nowhere when none does.
        std::string run = create("image");
        EXPECT_EQ(run.empty(), c.expected.empty()) << run;
        if (!run.empty()) {
            EXPECT_EQ(run.rfind(c.expected + "/", 0), 0u) << run;
        }
        wrapper_dir_remove(text(run));
    }
    EXPECT_EQ(system(("umount '" + noexec + "' '" + tiny + "'").c_str()), 0);
}

// ---- Creating and removing ------------------------------------------------------------

TEST_F(WrapperDirs, CreateInstallsBothCopiesUnderAHeldLockAndRemoveTakesAll)
{
    std::string image(g_wrapper_image, g_wrapper_image + g_wrapper_image_size);
    std::string run = create(image);
    ASSERT_EQ(run, base + "/" + std::to_string(getpid()) + "-0");
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(run), 0700u);
    EXPECT_TRUE(exists(run + ".lock"));
    for (const char *name : {"rustc", "rustc-wrapper"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(run + "/" + name), 0700u);
        EXPECT_TRUE(read_all(run + "/" + name) == image);
    }
    // The copy is the real wrapper program: without a compiler to run it
    // says so and fails with its own exit code.
    std::string command = "'" + run + "/rustc-wrapper' 2>/dev/null";
    int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);

    // The lock is held: nobody else can take it, and a second folder is refused.
    ASSERT_TRUE(os_handle_valid(g_wrapper_lock));
    U32 error = OsLockError_None;
    OsHandle other = os_lock_file_open(text(run + ".lock"), OsLockDisposition_OpenExisting, &error);
    EXPECT_FALSE(os_handle_valid(other));
    EXPECT_EQ(error, (U32)OsLockError_Busy);
    EXPECT_EQ(create(image), "");

    wrapper_dir_remove(text(run));
    EXPECT_FALSE(exists(run));
    EXPECT_FALSE(exists(run + ".lock"));
    EXPECT_FALSE(os_handle_valid(g_wrapper_lock));

    // A second launch of the same run gets a new folder again.
    std::string again = create("x");
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(read_all(again + "/rustc"), "x");
}

// A build run as another user gets a run folder of that user's, made with
// that user's rights alone: where the user may not make one, neither does
// the program, and everything made belongs to the user.
TEST_F(WrapperDirs, ARunFolderForAnotherUserIsTheirsAndMadeWithTheirRightsAlone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    LaunchUser nobody = {};
    S8 problem = {};
    ASSERT_TRUE(os_launch_user_lookup(&arena, s8("nobody"), &nobody, &problem)) << str(problem);
    std::string user_base = dir + "/tnw-" + std::to_string(nobody.uid);
    // The program's runtime folder is not the user's: it is no candidate.
    ASSERT_EQ(mkdir((dir + "/runtime").c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        S8 candidates[WRAPPER_BASE_CANDIDATES_MAX];
        I32 count = wrapper_base_candidates(scratch.arena, candidates, &nobody);
        std::vector<std::string> got;
        for (I32 i = 0; i < count; i += 1) {
            got.push_back(str(candidates[i]));
        }
        EXPECT_EQ(got, (std::vector<std::string>{user_base, str(nobody.home) + "/.cache/tnw"}));
        scratch_end(scratch);
    }

    struct Case {
        const char *what;
        mode_t temp_mode;     // of TMPDIR
        bool base_of_root;    // the user's base folder is there already, root's, open to all
        const char *refusal;  // empty: the folder is made
    } cases[] = {
        // Root could make it there; the user cannot.
        {"a temporary folder closed to the user", 0700, false, ": cannot be made (Permission denied)"},
        {"a base folder of another user", 01777, true, ": belongs to user 0, not to nobody ("},
        {"a temporary folder open to all", 01777, false, ""},
    };
    std::string image(g_wrapper_image, g_wrapper_image + g_wrapper_image_size);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rmdir(user_base.c_str());
        ASSERT_EQ(chmod(dir.c_str(), c.temp_mode), 0);
        if (c.base_of_root) {
            ASSERT_EQ(mkdir(user_base.c_str(), 0755), 0);
            ASSERT_EQ(chmod(user_base.c_str(), 0755), 0);
        }
        S8List refusals = {};
        std::string run = str(wrapper_dir_create(&arena, text(image), &refusals, &nobody));
        std::string refused;
        for (S8Node *node = refusals.first; node; node = node->next) {
            refused += str(node->string) + "\n";
        }
        if (c.refusal[0] != 0) {
            EXPECT_EQ(run, "");
            EXPECT_NE(refused.find(user_base + c.refusal), std::string::npos) << refused;
            EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
            continue;
        }
        ASSERT_EQ(run, user_base + "/" + std::to_string(getpid()) + "-0") << refused;
        for (const std::string &path : {user_base, run, run + ".lock", run + "/rustc", run + "/rustc-wrapper"}) {
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_uid, nobody.uid) << path;
            EXPECT_EQ(st.st_gid, nobody.gid) << path;
        }
        EXPECT_EQ(mode_of(user_base), 0700u);
        EXPECT_EQ(mode_of(run), 0700u);
        EXPECT_EQ(read_all(run + "/rustc"), image);
        // The thread is itself again: what it makes now is root's.
        put(dir + "/after", "");
        struct stat st;
        ASSERT_EQ(lstat((dir + "/after").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, getegid());

        wrapper_dir_remove(text(run));
        EXPECT_FALSE(exists(run));
        EXPECT_FALSE(exists(run + ".lock"));
        EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
    }
    chmod(dir.c_str(), 0700);
}

TEST_F(WrapperDirs, CreateStepsOverNamesLeftByEarlierRuns)
{
    std::string prefix = base + "/" + std::to_string(getpid()) + "-";
    leave_run(prefix + "0", true);   // folder and lock of a dead run with our id
    leave_run(prefix + "1", false);  // a lock alone
    ASSERT_EQ(mkdir((prefix + "2").c_str(), 0700), 0); // a folder alone
    std::string run = create("image");
    EXPECT_EQ(run, prefix + "3");
    // What was there before is untouched.
    EXPECT_EQ(read_all(prefix + "0/rustc"), "old");
    EXPECT_TRUE(exists(prefix + "1.lock"));
    EXPECT_FALSE(exists(prefix + "1"));
}

TEST_F(WrapperDirs, RemoveOfNothingOnlyReleasesTheLock)
{
    std::string run = create("image");
    ASSERT_FALSE(run.empty());
    wrapper_dir_remove(S8{});
    EXPECT_FALSE(os_handle_valid(g_wrapper_lock));
    EXPECT_TRUE(exists(run + "/rustc"));
    EXPECT_TRUE(exists(run + ".lock"));
    // The lock is free now, so the folder counts as left behind.
    wrapper_dirs_cleanup();
    EXPECT_TRUE(exists(run)) << "the folder of a live process stays";
}

// ---- Start-up cleanup -----------------------------------------------------------------

TEST_F(WrapperDirs, CleanupRemovesOnlyWhatDeadRunsLeft)
{
    std::string dead = std::to_string(dead_pid());
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    put(outside + "/keep", "k");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);

    struct Case {
        std::string name;
        std::function<void(const std::string &)> leave;
        bool folder_stays;
        bool lock_stays;
    };
    std::vector<OsHandle> held;
    std::vector<Case> cases = {
        {dead + "-0", [&](const std::string &p) { leave_run(p, true); }, false, false},
        {dead + "-1", [&](const std::string &p) { leave_run(p, false); }, false, false},
        {dead + "-2",
         [&](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             OsHandle h = os_lock_file_open(text(p + ".lock"), OsLockDisposition_CreateNew, NULL);
             ASSERT_TRUE(os_handle_valid(h));
             held.push_back(h);
         },
         true, true},
        {std::to_string(getpid()) + "-7", [&](const std::string &p) { leave_run(p, true); }, true,
         true},
        {dead + "-3",
         [&](const std::string &p) {
             put(p + ".lock", "");
             ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
         },
         true, true},
        {dead + "-4",
         [&](const std::string &p) {
             put(p + ".lock", "");
             put(p, "a file");
         },
         true, true},
        {dead + "-5", [&](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, true,
         false},
    };
    for (const Case &c : cases) {
        c.leave(base + "/" + c.name);
    }
    ASSERT_EQ(mkdir((base + "/folder.lock").c_str(), 0700), 0);
    put(base + "/.lock", "");
    // Not a run folder's name: not ours to delete.
    put(base + "/notes.lock", "");
    ASSERT_EQ(mkdir((base + "/notes").c_str(), 0700), 0);

    wrapper_dirs_cleanup();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = base + "/" + c.name;
        EXPECT_EQ(exists(p), c.folder_stays);
        EXPECT_EQ(exists(p + ".lock"), c.lock_stays);
    }
    EXPECT_TRUE(exists(base + "/folder.lock"));
    EXPECT_TRUE(exists(base + "/.lock"));
    EXPECT_TRUE(exists(base + "/notes"));
    EXPECT_TRUE(exists(base + "/notes.lock"));
    EXPECT_EQ(read_all(outside + "/keep"), "k");
    for (OsHandle h : held) {
        os_lock_file_close(h);
    }
}

// Another instance in a child process: it creates its run folder, reports the
// path and waits until it is killed.
struct Instance {
    pid_t pid = -1;
    std::string run;
};

Instance instance_start()
{
    int fds[2];
    Instance result;
    if (pipe(fds) != 0) {
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Arena arena = {};
        arena_setup(&arena);
        S8 run = wrapper_dir_create(&arena, s8("child image"));
        if (write(fds[1], run.ptr, (size_t)run.count) < 0) {
            _exit(2);
        }
        close(fds[1]);
        for (;;) {
            pause();
        }
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        result.run.append(buffer, (size_t)n);
    }
    close(fds[0]);
    result.pid = child;
    return result;
}

void instance_kill(Instance *instance)
{
    if (instance->pid > 0) {
        kill(instance->pid, SIGKILL);
        int status = 0;
        waitpid(instance->pid, &status, 0);
        instance->pid = -1;
    }
}

TEST_F(WrapperDirs, TwoInstancesKeepTheirOwnFoldersAndCleanUpDeadOnes)
{
    Instance other = instance_start();
    ASSERT_GT(other.pid, 0);
    ASSERT_FALSE(other.run.empty());
    std::string mine = create("my image");
    ASSERT_FALSE(mine.empty());
    EXPECT_NE(mine, other.run);
    EXPECT_EQ(read_all(other.run + "/rustc"), "child image");

    // Each start's cleanup leaves the running one alone.
    wrapper_dirs_cleanup();
    EXPECT_TRUE(exists(other.run + "/rustc-wrapper"));
    EXPECT_TRUE(exists(other.run + ".lock"));
    EXPECT_TRUE(exists(mine + "/rustc-wrapper"));

    // Killed, it leaves its folder behind; the next cleanup takes it and its
    // lock, and still not ours.
    instance_kill(&other);
    EXPECT_TRUE(exists(other.run));
    wrapper_dirs_cleanup();
    EXPECT_FALSE(exists(other.run));
    EXPECT_FALSE(exists(other.run + ".lock"));
    EXPECT_TRUE(exists(mine + "/rustc"));
    EXPECT_TRUE(exists(mine + ".lock"));
}

// ---- Build environment ----------------------------------------------------------------

TEST(WrapperEnvironment, RunFolderFirstOnPathAndTheWrapperNamed)
{
    using Vars = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *what;
        Vars given;
        Vars expected;
    };
    const std::string d = "/run/tnw/12-0";
    const Case cases[] = {
        {"path inherited",
         {{"HOME", "/root"}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}},
         {{"HOME", "/root"},
          {"LANG", "C"},
          {"PATH", d + ":/usr/bin:/bin"},
          {"TNW_WRAPPER_ORIGINAL_PATH", "/usr/bin:/bin"},
          {"RUSTC_WRAPPER", d + "/rustc-wrapper"}}},
        {"empty path",
         {{"PATH", ""}},
         {{"PATH", d}, {"TNW_WRAPPER_ORIGINAL_PATH", ""}, {"RUSTC_WRAPPER", d + "/rustc-wrapper"}}},
        {"no path",
         {{"HOME", "/root"}},
         {{"HOME", "/root"},
          {"PATH", d},
          {"TNW_WRAPPER_ORIGINAL_PATH", ""},
          {"RUSTC_WRAPPER", d + "/rustc-wrapper"}}},
        {"earlier wrapper settings replaced, the last PATH counts",
         {{"RUSTC_WRAPPER", "sccache"},
          {"PATH", "/a"},
          {"TNW_WRAPPER_ORIGINAL_PATH", "/old"},
          {"PATH", "/b"},
          {"Path", "/c"},
          {"rustc_wrapper", "x"}},
         {{"Path", "/c"},
          {"rustc_wrapper", "x"},
          {"PATH", d + ":/b"},
          {"TNW_WRAPPER_ORIGINAL_PATH", "/old"},
          {"RUSTC_WRAPPER", d + "/rustc-wrapper"}}},
        // A recording made inside another's build: the outer run folder
        // leaves PATH (what the build added stays), and the original path
        // stays the outer one's, so neither wrapper finds the other.
        {"inside another recording",
         {{"PATH", "/tool/bin:/run/tnw/7-0:/usr/bin"},
          {"TNW_WRAPPER_ORIGINAL_PATH", "/usr/bin"},
          {"RUSTC_WRAPPER", "/run/tnw/7-0/rustc-wrapper"}},
         {{"PATH", d + ":/tool/bin:/usr/bin"},
          {"TNW_WRAPPER_ORIGINAL_PATH", "/usr/bin"},
          {"RUSTC_WRAPPER", d + "/rustc-wrapper"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Arena arena = {};
        arena_setup(&arena);
        std::vector<EnvVar> vars;
        for (const auto &[name, value] : c.given) {
            vars.push_back(EnvVar{text(name), text(value)});
        }
        vars.push_back(EnvVar{});
        EnvList env = {vars.data(), (U32)c.given.size()};
        EnvList result = wrapper_environment(&arena, env, text(d));
        Vars got;
        for (U32 i = 0; i < result.count; i += 1) {
            got.emplace_back(str(result.vars[i].name), str(result.vars[i].value));
        }
        EXPECT_EQ(got, c.expected);
        // The list ends with a zeroed spare element.
        EXPECT_EQ(result.vars[result.count].name.count, 0);
        EXPECT_EQ(result.vars[result.count].name.ptr, nullptr);
        arena_release(&arena);
    }
}

TEST(WrapperEnvironment, NoListGivesTheThreeVariables)
{
    Arena arena = {};
    arena_setup(&arena);
    EnvList result = wrapper_environment(&arena, EnvList{}, s8("/r/1-0"));
    ASSERT_EQ(result.count, 3u);
    EXPECT_EQ(str(result.vars[0].value), "/r/1-0");
    EXPECT_EQ(str(result.vars[1].value), "");
    EXPECT_EQ(str(result.vars[2].value), "/r/1-0/rustc-wrapper");
    arena_release(&arena);
}

} // namespace
