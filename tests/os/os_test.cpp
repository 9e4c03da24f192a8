// OS file services: temporary files and replacement, whole files, folders,
// tree deletion, lock files, paths, listings and code points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/os.h"

namespace {

// The view borrows the string's bytes, so it holds only while that string lives unchanged. A
// temporary, as in text(at("x")), lasts to the end of the full expression, which covers one call
// but not a view kept for later. Embedded zero bytes are counted like any others.
S8 text(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

// Copies the bytes, so the result outlives the arena they came from. A count of zero or less gives
// the empty string instead of wrapping to a huge size_t.
std::string str(S8 s)
{
    return std::string((const char *)s.ptr, (size_t)(s.count > 0 ? s.count : 0));
}

// Each test works in a fresh folder of its own, removed afterwards.
struct OsFiles : ::testing::Test {
    // Holds no trailing separator; at() and the tests that append "/" or a suffix rely on that.
    std::string dir;
    Arena arena = {};

    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tnw-os-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        arena_setup(&arena);
    }
    void TearDown() override
    {
        // Views that the calls under test placed in the arena end here, so nothing may keep one
        // past its test.
        arena_release(&arena);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // Creates the file or truncates an existing one. The ASSERT leaves only this helper, not the
    // calling test, though it still marks that test as failed.
    void put(const std::string &name, const std::string &bytes) const
    {
        FILE *f = fopen(at(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // A file that can't be opened reads as "<missing>", which keeps it apart from an empty file,
    // read as "". Links are followed, so a link gives its target's bytes.
    std::string get(const std::string &name) const
    {
        std::string bytes;
        FILE *f = fopen(at(name).c_str(), "rb");
        if (!f) {
            return "<missing>";
        }
        // An int keeps the byte 0xFF, read as 255, distinct from EOF, which is negative.
        int c;
        while ((c = fgetc(f)) != EOF) {
            bytes.push_back((char)c);
        }
        fclose(f);
        return bytes;
    }
    // lstat looks at the name itself: a link counts as existing even when its target doesn't, and
    // a deleted link counts as gone even when its target remains.
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(at(name).c_str(), &st) == 0;
    }
    // Names in the folder, from the system's own listing.
    std::set<std::string> names() const
    {
        std::set<std::string> result;
        // With -A the dot files are listed too, leaving out only "." and "..", so a leftover
        // hidden file would show up in the comparisons.
        std::string command = "ls -A '" + dir + "'";
        FILE *p = popen(command.c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof(line), p)) {
            line[strcspn(line, "\n")] = 0;
            result.insert(line);
        }
        if (p) {
            pclose(p);
        }
        return result;
    }
};

// ---- Temporary files and replacement -----------------------------------------------------

TempFile write_temp(Arena *arena, const std::string &folder, const std::string &bytes)
{
    // The file is closed before returning, so the bytes are flushed to disk by the time
    // os_file_replace gets the path. If creation fails, the result goes back as it came, with a
    // null file.
    TempFile t = os_temp_file_create(arena, text(folder));
    if (t.file) {
        fwrite(bytes.data(), 1, bytes.size(), t.file);
        fclose(t.file);
        t.file = nullptr;
    }
    return t;
}

TEST_F(OsFiles, TemporaryFileIsNewAndNamedInTheFolder)
{
    for (std::string folder : {dir, dir + "/"}) {
        TempFile t = os_temp_file_create(&arena, text(folder));
        ASSERT_NE(t.file, nullptr);
        EXPECT_TRUE(fcntl(fileno(t.file), F_GETFD) & FD_CLOEXEC) << "kept from launched builds";
        fclose(t.file);
        // rfind with position 0 matches only at the start, so this is a prefix test. It also
        // catches a doubled separator when the folder was given as dir + "/".
        EXPECT_EQ(str(t.path).rfind(dir + "/TNW", 0), 0u) << str(t.path);
        // The terminator lies one past count, so the path can be handed to C calls directly.
        EXPECT_EQ(t.path.ptr[t.path.count], 0);
        int fd = open(str(t.path).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat st;
        fstat(fd, &st);
        close(fd);
        EXPECT_EQ(st.st_size, 0);
    }
    // Both files exist at the same time, so the second name has to differ from one already taken.
    TempFile a = write_temp(&arena, dir, "a");
    TempFile b = write_temp(&arena, dir, "b");
    EXPECT_NE(str(a.path), str(b.path));

    // The third folder is dir followed by a zero byte and "x". Cut at the zero it would name the
    // real folder and succeed, so the call must look at the whole count.
    for (std::string folder : {std::string(), dir + "/missing", dir + std::string("\0x", 2)}) {
        TempFile t = os_temp_file_create(&arena, text(folder));
        EXPECT_EQ(t.file, nullptr);
        EXPECT_EQ(t.path.count, 0);
    }
}

TEST_F(OsFiles, ReplaceMovesIntoPlaceOrReplacesWithoutABackup)
{
    TempFile first = write_temp(&arena, dir, "first");
    ASSERT_TRUE(os_file_replace(first.path, text(at("rec.tnw"))));
    EXPECT_EQ(get("rec.tnw"), "first");

    // Sets a mode explicitly, so the later check doesn't depend on the umask the tests run with.
    ASSERT_EQ(chmod(at("rec.tnw").c_str(), 0640), 0);
    TempFile second = write_temp(&arena, dir, "second, longer");
    ASSERT_TRUE(os_file_replace(second.path, text(at("rec.tnw"))));
    EXPECT_EQ(get("rec.tnw"), "second, longer");
    // One remaining name proves two things: the temporary file was moved, not copied, and no
    // backup of the old content was left.
    EXPECT_EQ(names(), std::set<std::string>{"rec.tnw"});
    struct stat st;
    ASSERT_EQ(stat(at("rec.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
}

TEST_F(OsFiles, NewFilesTakeTheUmaskAndReplacedOnesKeepTheirMode)
{
    // The umask belongs to the whole process, so it is put back before the first ASSERT that could
    // leave the test. That is why the result of the replacement is kept in a variable and checked
    // afterwards. Here 0666 with the bits of 027 cleared gives 0640.
    mode_t saved = umask(027);
    TempFile fresh = write_temp(&arena, dir, "fresh");
    bool replaced = os_file_replace(fresh.path, text(at("new.tnw")));
    EXPECT_EQ(os_file_create_new(text(at("claimed.tnw"))), OsCreateResult_Made);
    umask(saved);
    ASSERT_TRUE(replaced);
    struct stat st;
    ASSERT_EQ(stat(at("new.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "0666 less the umask, as an editor creates files";
    ASSERT_EQ(stat(at("claimed.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A claimed name is filled keeping the claim's mode.
    ASSERT_EQ(chmod(at("claimed.tnw").c_str(), 0604), 0);
    // The claim got 0640 and was then set to 0604, so a final 0604 can only have been taken from
    // the file already in place.
    TempFile filled = write_temp(&arena, dir, "filled");
    ASSERT_TRUE(os_file_replace(filled.path, text(at("claimed.tnw"))));
    ASSERT_EQ(stat(at("claimed.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// Restores an environment variable when the test ends.
struct EnvRestore {
    std::string name;
    // Must stay declared before value: members are initialised in declaration order and value's
    // initialiser reads this flag. It also tells a variable that was unset from one set to "".
    bool had;
    std::string value;
    // The value is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    explicit EnvRestore(const char *n) : name(n), had(getenv(n) != nullptr), value(had ? getenv(n) : "") {}
    ~EnvRestore()
    {
        if (had) {
            setenv(name.c_str(), value.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

TEST_F(OsFiles, UnderSudoNewFilesBelongToTheInvokingUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files away needs root";
    }
    // Both guards are made before the variables change, so an ASSERT that leaves early still
    // restores them.
    EnvRestore uid("SUDO_UID");
    EnvRestore gid("SUDO_GID");
    // User and group get different numbers, so swapping the two would fail the checks below.
    setenv("SUDO_UID", "4321", 1);
    setenv("SUDO_GID", "4322", 1);
    TempFile fresh = write_temp(&arena, dir, "fresh");
    ASSERT_TRUE(os_file_replace(fresh.path, text(at("new.tnw"))));
    ASSERT_EQ(os_file_create_new(text(at("claimed.tnw"))), OsCreateResult_Made);
    struct stat st;
    for (const char *name : {"new.tnw", "claimed.tnw"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(stat(at(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // Filling the claimed name keeps the user's ownership.
    TempFile filled = write_temp(&arena, dir, "filled");
    ASSERT_TRUE(os_file_replace(filled.path, text(at("claimed.tnw"))));
    ASSERT_EQ(stat(at("claimed.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(get("claimed.tnw"), "filled");

    // A file that root owns stays root's when replaced; without sudo's
    // variables new files stay root's too.
    put("root.tnw", "old");
    ASSERT_EQ(chown(at("root.tnw").c_str(), 0, 0), 0);
    TempFile over = write_temp(&arena, dir, "over");
    ASSERT_TRUE(os_file_replace(over.path, text(at("root.tnw"))));
    ASSERT_EQ(stat(at("root.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Only the user variable is removed while SUDO_GID stays set: without a user, the new file's
    // owner must remain root.
    unsetenv("SUDO_UID");
    TempFile plain = write_temp(&arena, dir, "plain");
    ASSERT_TRUE(os_file_replace(plain.path, text(at("plain.tnw"))));
    ASSERT_EQ(stat(at("plain.tnw").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// In a folder others may write to, another user can make the name first
// (or a link to a file of theirs): root's recording must not become theirs,
// nor take the permissions they chose.
TEST_F(OsFiles, AFileAnotherUserPutInThePlaceChoosesNoOwnerAndNoMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of other users need root to make";
    }
    EnvRestore uid("SUDO_UID");
    EnvRestore gid("SUDO_GID");
    // With 077 the expected mode is 0600, which differs from both the 0666 and the 0644 given to
    // the planted files, so a copied mode can't pass for the right one.
    mode_t saved = umask(077);
    struct Case {
        const char *sudo_uid; // null: not under sudo
        uid_t owner;
    };
    // The owner expected is whoever runs the program: 0 for plain root, 4321 under sudo. The
    // planter's 5555 is right in neither case.
    const Case cases[] = {{nullptr, 0}, {"4321", 4321}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sudo_uid ? "under sudo" : "root");
        if (c.sudo_uid) {
            setenv("SUDO_UID", c.sudo_uid, 1);
            setenv("SUDO_GID", c.sudo_uid, 1);
        } else {
            unsetenv("SUDO_UID");
            unsetenv("SUDO_GID");
        }
        put("planted.tnw", "theirs");
        ASSERT_EQ(chown(at("planted.tnw").c_str(), 5555, 5555), 0);
        ASSERT_EQ(chmod(at("planted.tnw").c_str(), 0666), 0);
        put("their-file", "theirs");
        ASSERT_EQ(chown(at("their-file").c_str(), 5555, 5555), 0);
        ASSERT_EQ(chmod(at("their-file").c_str(), 0644), 0);
        // Seen through this link the target is a regular file of user 5555, so code that looks
        // only at the target would take its owner and mode for those of the name.
        ASSERT_EQ(symlink(at("their-file").c_str(), at("linked.tnw").c_str()), 0);
        for (const char *name : {"planted.tnw", "linked.tnw"}) {
            SCOPED_TRACE(name);
            TempFile t = write_temp(&arena, dir, "recording");
            ASSERT_TRUE(os_file_replace(t.path, text(at(name))));
            struct stat st;
            // lstat describes the name itself, so S_ISREG below fails if the link is still there
            // and was merely written through.
            ASSERT_EQ(lstat(at(name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, c.owner);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "0666 less the umask";
            EXPECT_EQ(get(name), "recording");
        }
        // The new bytes must have replaced the link and not reached the file behind it.
        EXPECT_EQ(get("their-file"), "theirs");
        // The names are freed for the next round, where symlink would otherwise fail because
        // linked.tnw exists.
        for (const char *name : {"planted.tnw", "linked.tnw", "their-file"}) {
            unlink(at(name).c_str());
        }
    }
    umask(saved);
}

TEST_F(OsFiles, FailedReplaceLeavesBothFiles)
{
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    // One temporary file serves three of the four attempts, so each failure must leave it in place
    // for the next. They cover a folder as target, a missing parent folder, a missing source and
    // an empty target.
    TempFile t = write_temp(&arena, dir, "data");
    EXPECT_FALSE(os_file_replace(t.path, text(at("folder"))));
    EXPECT_FALSE(os_file_replace(t.path, text(at("missing/rec.tnw"))));
    EXPECT_FALSE(os_file_replace(text(at("no-temp")), text(at("folder"))));
    EXPECT_FALSE(os_file_replace(t.path, S8{}));
    struct stat st;
    EXPECT_EQ(stat(str(t.path).c_str(), &st), 0) << "the caller deletes the temporary file";
    EXPECT_TRUE(os_delete_file(t.path));
    EXPECT_EQ(names(), std::set<std::string>{"folder"});
}

// Saving "to /dev/null" as root must not put a file where the device was:
// only regular files (also through links) are replaced.
TEST_F(OsFiles, ReplaceRefusesDevicesPipesAndLinksToThem)
{
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("pipe").c_str(), at("to-pipe").c_str()), 0);
    ASSERT_EQ(symlink(at("folder").c_str(), at("to-folder").c_str()), 0);
    std::vector<std::string> targets = {"pipe", "to-pipe", "to-folder"};
    // A device node of its own, the same as /dev/null, where root may make one.
    if (mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        targets.push_back("null");
    }
    for (const std::string &name : targets) {
        SCOPED_TRACE(name);
        struct stat before;
        // The inode is recorded as well as the mode: a file put in place of the target would have
        // another inode even if its mode happened to match.
        ASSERT_EQ(lstat(at(name).c_str(), &before), 0);
        TempFile t = write_temp(&arena, dir, "data");
        EXPECT_FALSE(os_file_replace(t.path, text(at(name))));
        struct stat after;
        ASSERT_EQ(lstat(at(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "the target is left as it was";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(os_delete_file(t.path)) << "the temporary file is still there";
    }
    // A link to a regular file is replaced as before.
    put("rec.tnw", "old");
    ASSERT_EQ(symlink(at("rec.tnw").c_str(), at("latest.tnw").c_str()), 0);
    TempFile t = write_temp(&arena, dir, "new");
    EXPECT_TRUE(os_file_replace(t.path, text(at("latest.tnw"))));
    EXPECT_EQ(get("latest.tnw"), "new");
}

// ---- Whole files ---------------------------------------------------------------------------

TEST_F(OsFiles, ReadFileGivesTheBytesOrNothing)
{
    // The length is given explicitly because the literal holds a zero byte, where the plain
    // constructor would stop after "a".
    std::string binary("a\0b\xff\n", 5);
    put("binary", binary);
    put("empty", "");
    std::string big(200000, 'z');
    // A single odd byte deep inside the file exposes a block that was read twice, skipped or
    // stored at the wrong offset, which a uniform file would hide.
    big[123456] = 'y';
    put("big", big);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string expected; // empty: the empty result
    };
    // The result alone can't tell an empty file from a failure: both give count 0. The path with a
    // zero byte would name the existing file "binary" if cut at the zero, so it must be refused as
    // a whole.
    const Case cases[] = {
        {at("binary"), binary},
        {at("big"), big},
        {at("empty"), ""},
        {at("missing"), ""},
        {at("folder"), ""},
        {at("binary") + std::string("\0x", 2), ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        S8 bytes = os_read_file(&arena, text(c.path));
        EXPECT_EQ(str(bytes), c.expected);
    }
}

// Sums the full capacity of the regions before the current one and the position within the current
// one. An allocation that moves on to a new region therefore changes the result too, not just one
// that fits the current region.
U64 arena_used(const Arena *a)
{
    U64 bytes = 0;
    for (ArenaRegion *r = a->first; r && r != a->current; r = r->next) {
        bytes += r->capacity;
    }
    return bytes + (U64)a->memory_position;
}

TEST_F(OsFiles, ReadFileRefusesPipesDevicesAndHugeFilesAtOnce)
{
    ASSERT_EQ(mkfifo(at("pipe.tnw").c_str(), 0600), 0);
    // A sparse file of 2 GiB (and of 100 GiB) takes no disk space; reading it
    // must be refused before anything is allocated.
    for (const char *name : {"huge.tnw", "2g.tnw"}) {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The cast comes before the shift because 100 << 30 overflows an int. The other file is
        // exactly OS_READ_FILE_MAX bytes long, so the limit itself must already be refused.
        off_t size = std::string(name) == "huge.tnw" ? (off_t)100 << 30 : OS_READ_FILE_MAX;
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    // A read that blocked would hang the test: the child reports within the
    // alarm or is killed by it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGALRM's default action kills the child, so a blocked read makes WIFEXITED false in the
        // parent instead of hanging the whole run.
        alarm(10);
        Arena a = {};
        arena_setup(&a);
        U64 before = arena_used(&a);
        bool ok = true;
        for (std::string path : {at("pipe.tnw"), at("huge.tnw"), at("2g.tnw"), std::string("/dev/null"),
                                 std::string("/dev/zero"), dir}) {
            S8 bytes = os_read_file(&a, text(path));
            // The usage is compared with the same starting value after each path, so a refused
            // read may not leave even a small allocation behind.
            ok = ok && bytes.count == 0 && arena_used(&a) == before;
        }
        // _exit skips exit handlers and the output buffers copied from the parent, which would be
        // written twice. Returning would be worse: the child would go on to TearDown and delete
        // the folder the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "a read blocked or crashed (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a special or huge file gave bytes or took memory";

    // Just under the cap is still read (sparse: zeros).
    std::string under = at("under");
    int fd = open(under.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
    close(fd);
    EXPECT_EQ(os_read_file(&arena, text(under)).count, 3 << 20);
}

// Mapping has no size limit: a sparse file of 5 GiB (no disk space taken)
// maps whole, with its last bytes where they are on disk. What is no regular
// file is refused at once, without waiting on a pipe.
TEST_F(OsFiles, MapFileGivesAnySizeAndRefusesWhatIsNoFile)
{
    // 5 GiB doesn't fit in 32 bits: a size cut to that width would come out as 1 GiB, and the
    // count check below would fail.
    const off_t size = (off_t)5 << 30;
    std::string big = at("big.tnw");
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    // Writing the last four bytes stretches the file to its full size; what lies between head and
    // tail is a hole that reads as zeros.
    ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
    close(fd);
    OsMappedFile mapped = {};
    ASSERT_TRUE(os_map_file(text(big), &mapped));
    ASSERT_EQ(mapped.bytes.count, (I64)size);
    EXPECT_EQ(memcmp(mapped.bytes.ptr, "head", 4), 0);
    EXPECT_EQ(memcmp(mapped.bytes.ptr + size - 4, "tail", 4), 0);
    // 3 << 30 is 3221225472, inside the hole. The cast must come before the shift, which would
    // overflow an int.
    EXPECT_EQ(mapped.bytes.ptr[(I64)3 << 30], 0); // past 2^31 and 2^32 - 1 alike
    os_unmap_file(&mapped);
    EXPECT_EQ(mapped.bytes.count, 0);

    put("empty.tnw", "");
    // An empty regular file maps successfully with no bytes, so callers can tell it from a refusal
    // by the return value. The same struct is used again after being unmapped.
    ASSERT_TRUE(os_map_file(text(at("empty.tnw")), &mapped));
    EXPECT_EQ(mapped.bytes.count, 0);
    os_unmap_file(&mapped);

    ASSERT_EQ(mkfifo(at("pipe.tnw").c_str(), 0600), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        bool ok = true;
        // Opening a pipe for reading normally waits for a writer, and this one never gets any,
        // hence the child with its alarm.
        for (std::string path : {at("pipe.tnw"), std::string("/dev/zero"), dir, at("missing.tnw")}) {
            OsMappedFile m = {};
            // A refusal must also leave the struct without bytes. After the first failure the &&
            // skips the remaining paths.
            ok = ok && !os_map_file(text(path), &m) && m.bytes.count == 0;
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "a map blocked or crashed (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "something that is no regular file was mapped";
}

TEST_F(OsFiles, WriteFileCreatesOrTruncates)
{
    // The old content is longer than the new one, so a write without truncation would leave its
    // tail visible.
    put("old", "a much longer old content");
    EXPECT_TRUE(os_write_file(text(at("old")), s8("new")));
    EXPECT_EQ(get("old"), "new");
    EXPECT_TRUE(os_write_file(text(at("fresh")), s8("x\0y")));
    EXPECT_EQ(get("fresh"), std::string("x\0y", 3));
    // Empty content is valid and makes an empty file, while an empty path, tried below, is a
    // failure.
    EXPECT_TRUE(os_write_file(text(at("nothing")), S8{}));
    EXPECT_EQ(get("nothing"), "");

    EXPECT_FALSE(os_write_file(text(at("missing/file")), s8("x")));
    EXPECT_FALSE(os_write_file(S8{}, s8("x")));
    // A full device shows whether every byte is checked.
    if (access("/dev/full", W_OK) == 0) {
        // Writes to this device fail for lack of space. With so few bytes a buffered write can
        // seem to succeed and report the error only on flush or close, so those results count too.
        EXPECT_FALSE(os_write_file(s8("/dev/full"), s8("cannot fit")));
    }
}

TEST_F(OsFiles, DeleteFileDeletesOnlyFiles)
{
    put("f", "x");
    ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
    EXPECT_TRUE(os_delete_file(text(at("f"))));
    EXPECT_FALSE(exists("f"));
    // The same name a second time: deleting what is already gone reports failure.
    EXPECT_FALSE(os_delete_file(text(at("f"))));
    EXPECT_FALSE(os_delete_file(text(at("d"))));
    EXPECT_FALSE(os_delete_file(S8{}));
    EXPECT_TRUE(exists("d"));
}

TEST_F(OsFiles, CreateNewClaimsOnlyAFreeName)
{
    put("file", "keep");
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("target").c_str(), at("dangling").c_str()), 0);
    struct Case {
        std::string path;
        OsCreateResult expected;
    } cases[] = {
        {at("new"), OsCreateResult_Made},
        {at("new"), OsCreateResult_Exists}, // the one just made
        {at("file"), OsCreateResult_Exists},
        {at("folder"), OsCreateResult_Exists},
        // A link is never followed to make its target.
        {at("dangling"), OsCreateResult_Exists},
        {at("missing/new"), OsCreateResult_Failed},
        {"", OsCreateResult_Failed},
        {std::string("a\0b", 3), OsCreateResult_Failed},
    };
    // The rows run in order and depend on it: the first creates the file that the second finds
    // taken. The last path, cut at its zero byte, would create "a" in the working folder.
    for (const Case &c : cases) {
        EXPECT_EQ(os_file_create_new(text(c.path)), c.expected) << c.path;
    }
    // A claim makes an empty file, and a refused claim must not truncate the one it met.
    EXPECT_EQ(get("new"), "");
    EXPECT_EQ(get("file"), "keep");
    EXPECT_FALSE(exists("target"));
}

// ---- Folders -------------------------------------------------------------------------------

TEST_F(OsFiles, CreateDirectoryAcceptsOnlyAFolderInPlace)
{
    put("file", "x");
    // The target is relative, so it resolves from the link's own folder and not from the working
    // folder of the test.
    ASSERT_EQ(symlink("file", at("link-to-file").c_str()), 0);
    struct Case {
        std::string path;
        bool ok;
    };
    // Order matters here as well: the second row meets the folder made by the first. Only the last
    // part of a path is created, so a missing parent is a failure.
    const Case cases[] = {
        {at("new"), true},
        {at("new"), true}, // exists now
        {dir, true},
        {at("file"), false},
        {at("link-to-file"), false},
        {at("missing/child"), false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(os_create_directory(text(c.path)), c.ok);
    }
    struct stat st;
    ASSERT_EQ(stat(at("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(OsFiles, DeleteTreeRemovesEverythingBelowButNoLinkTarget)
{
    // Outside the tree: what links inside it point at.
    ASSERT_EQ(mkdir(at("outside").c_str(), 0700), 0);
    put("outside/keep", "keep");
    put("outside-file", "keep too");
    ASSERT_EQ(mkdir(at("tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("tree/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("tree/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("tree/empty").c_str(), 0700), 0);
    put("tree/top", "1");
    put("tree/a/b/deep", "2");
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/dir-link").c_str()), 0);
    ASSERT_EQ(symlink(at("outside-file").c_str(), at("tree/file-link").c_str()), 0);
    // A folder without write permission is still emptied (root or not, its
    // owner may change it).
    ASSERT_EQ(chmod(at("tree/a/b").c_str(), 0500), 0);
    chmod(at("tree/a/b").c_str(), 0700);

    EXPECT_TRUE(os_delete_tree(text(at("tree"))));
    EXPECT_FALSE(exists("tree"));
    // Both links inside the tree pointed at these, so deletion must have removed the links as
    // names, without descending into the folder or touching the file.
    EXPECT_EQ(get("outside/keep"), "keep");
    EXPECT_EQ(get("outside-file"), "keep too");

    EXPECT_FALSE(os_delete_tree(text(at("tree"))));
    EXPECT_FALSE(os_delete_tree(S8{}));
}

TEST_F(OsFiles, DeleteTreeOfALinkOrFileRemovesOnlyThatName)
{
    ASSERT_EQ(mkdir(at("target").c_str(), 0700), 0);
    put("target/keep", "keep");
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    put("single", "x");
    // With a trailing separator the system would resolve the link.
    EXPECT_TRUE(os_delete_tree(text(at("link") + "//")));
    EXPECT_FALSE(exists("link"));
    EXPECT_EQ(get("target/keep"), "keep");
    EXPECT_TRUE(os_delete_tree(text(at("single"))));
    EXPECT_EQ(names(), std::set<std::string>{"target"});
    // This really runs on the root folder, so the refusal has to come before anything is deleted.
    EXPECT_FALSE(os_delete_tree(s8("/")));
}

// ---- Lock files -------------------------------------------------------------------------------

TEST_F(OsFiles, LockFileIsExclusiveWhileHeldAndDeletable)
{
    // Kept in a variable because path borrows its bytes for the whole test; text(at("run.lock"))
    // would dangle after its own statement.
    std::string lock_path = at("run.lock");
    S8 path = text(lock_path);
    // Starts at a value no check expects, so the comparison with None shows that success writes
    // the error as well.
    U32 error = 99;
    OsHandle held = os_lock_file_open(path, OsLockDisposition_CreateNew, &error);
    ASSERT_TRUE(os_handle_valid(held));
    EXPECT_EQ(error, (U32)OsLockError_None);
    EXPECT_EQ(names(), std::set<std::string>{"run.lock"}) << "no staging file is left";
    // A lock that leaked into a launched build would outlive this program.
    EXPECT_TRUE(fcntl((int)held.value, F_GETFD) & FD_CLOEXEC);

    struct Case {
        U32 disposition;
        U32 error;
    };
    const Case refused[] = {
        {OsLockDisposition_CreateNew, OsLockError_Exists},
        {OsLockDisposition_OpenExisting, OsLockError_Busy},
    };
    for (const Case &c : refused) {
        // This second open comes from the same process that holds the lock. A lock owned per
        // process would let it through, so the exclusion has to work between two opens of one
        // program too.
        OsHandle other = os_lock_file_open(path, c.disposition, &error);
        EXPECT_FALSE(os_handle_valid(other));
        EXPECT_EQ(error, c.error);
    }

    // Closing frees the lock but leaves the file, which is why OpenExisting succeeds next.
    os_lock_file_close(held);
    OsHandle reopened = os_lock_file_open(path, OsLockDisposition_OpenExisting, &error);
    ASSERT_TRUE(os_handle_valid(reopened));
    EXPECT_TRUE(os_delete_file(path)) << "deletable while held";
    os_lock_file_close(reopened);

    OsHandle missing = os_lock_file_open(path, OsLockDisposition_OpenExisting, &error);
    EXPECT_FALSE(os_handle_valid(missing));
    EXPECT_EQ(error, (U32)OsLockError_Other);
    // The error pointer may be null when the caller doesn't want the reason.
    EXPECT_FALSE(os_handle_valid(os_lock_file_open(S8{}, OsLockDisposition_CreateNew, nullptr)));
    EXPECT_FALSE(os_handle_valid(os_lock_file_open(path, 2, nullptr)));
}

// ---- Paths ------------------------------------------------------------------------------------

struct TmpdirGuard {
    std::string saved;
    bool had;
    TmpdirGuard()
    {
        const char *v = getenv("TMPDIR");
        had = v != nullptr;
        // Copied before the tests change the variable, since the pointer from getenv may not
        // survive setenv.
        saved = v ? v : "";
    }
    ~TmpdirGuard()
    {
        if (had) {
            setenv("TMPDIR", saved.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
};

TEST(OsTempPath, EndsWithASeparatorAndIgnoresRelativeFolders)
{
    TmpdirGuard guard;
    struct Case {
        const char *tmpdir; // null: unset
        const char *expected;
    };
    // A relative folder is treated like an unset one, because its meaning would change with the
    // working folder. A separator already present must not be doubled.
    const Case cases[] = {
        {nullptr, "/tmp/"},
        {"", "/tmp/"},
        {"/var/tmp", "/var/tmp/"},
        {"/var/tmp/", "/var/tmp/"},
        {"relative/dir", "/tmp/"},
    };
    for (const Case &c : cases) {
        if (c.tmpdir) {
            setenv("TMPDIR", c.tmpdir, 1);
        } else {
            unsetenv("TMPDIR");
        }
        EXPECT_EQ(str(os_temp_path()), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
    // This path is absolute, so it isn't ignored like a relative one. At 5001 bytes it is too long
    // and must give the empty result, not a shortened path and not "/tmp/".
    setenv("TMPDIR", ("/" + std::string(5000, 'a')).c_str(), 1);
    EXPECT_EQ(os_temp_path().count, 0);
}

void temp_path_of_thread(void *arg)
{
    *(S8 *)arg = os_temp_path();
}

TEST(OsTempPath, EachThreadHasItsOwnBuffer)
{
    S8 mine = os_temp_path();
    S8 theirs = {};
    Thread t = thread_create(temp_path_of_thread, &theirs);
    // The other thread writes to theirs, so the variable may be read only after the join.
    ASSERT_TRUE(thread_join(t));
    EXPECT_NE(mine.ptr, theirs.ptr);
    EXPECT_EQ(str(mine), str(theirs));
}

// When run by the long-path test below, the expected path comes in the
// environment; either way the result must be the image that is running.
TEST(OsExecutablePath, NamesTheRunningImage)
{
    Arena arena = {};
    arena_setup(&arena);
    S8 path = os_executable_path(&arena);
    struct stat named, running;
    ASSERT_EQ(stat(str(path).c_str(), &named), 0) << str(path);
    ASSERT_EQ(stat("/proc/self/exe", &running), 0);
    // Inode and device together identify a file, so the check holds even if the path is spelled
    // differently.
    EXPECT_EQ(named.st_ino, running.st_ino);
    EXPECT_EQ(named.st_dev, running.st_dev);
    if (const char *expected = getenv("TNW_TEST_EXPECTED_EXE")) {
        EXPECT_EQ(str(path), expected);
    }
    arena_release(&arena);
}

TEST_F(OsFiles, ExecutablePathLongerThanTheFirstBuffer)
{
    std::string folder = dir;
    // Each step adds 38 characters to the 23 of dir, so 18 folders bring the path to 707. The
    // length is spread over many levels because a single name may have at most 255 bytes, and each
    // level is made before the next since mkdir creates no parents.
    while (folder.size() < 700) {
        folder += "/a-rather-long-folder-name-for-testing";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    std::string copy = folder + "/os_test_copy";
    // The process number is spelled out because /proc/self would mean cp itself in the command
    // that the shell runs.
    std::string command = "cp /proc/" + std::to_string(getpid()) + "/exe '" + copy + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so only the child and the copy it becomes see the variable; in the
        // parent's own run of that test the extra comparison is skipped.
        setenv("TNW_TEST_EXPECTED_EXE", copy.c_str(), 1);
        const char *argv[] = {copy.c_str(), "--gtest_filter=OsExecutablePath.NamesTheRunningImage",
                              nullptr};
        execv(copy.c_str(), (char **)argv);
        // Reached only if execv fails; the parent then sees a nonzero exit code.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(OsFiles, CurrentDirectoryIsTheFullWorkingFolderAtAnyLength)
{
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    std::string folder = dir;
    // Past the first buffer the path needs a longer one.
    while (folder.size() < 700) {
        folder += "/a-rather-long-folder-name-for-testing";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    // getcwd reports the path with links resolved, so if /tmp is a link, dir alone wouldn't match.
    // The resolved start is joined with the part of folder after dir, and realpath's buffer has to
    // be freed.
    char *resolved = realpath(dir.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    std::string expected = resolved + folder.substr(dir.size());
    free(resolved);
    // The root is the one path that ends with its separator, and the long folder checks that
    // nothing is cut off.
    for (const std::string &where : {std::string("/"), folder}) {
        ASSERT_EQ(chdir(where.c_str()), 0);
        S8 cwd = os_current_directory(&arena);
        EXPECT_EQ(str(cwd), where == "/" ? "/" : expected);
        ASSERT_NE(cwd.ptr, nullptr);
        EXPECT_EQ(cwd.ptr[cwd.count], 0);
    }
    // The working folder is shared by the whole process, so later tests would otherwise start in a
    // folder that TearDown has removed.
    ASSERT_EQ(chdir(old_cwd), 0);
}

// ---- Folder listing -------------------------------------------------------------------------

std::set<std::pair<std::string, bool>> list_all(Arena *arena, const std::string &folder)
{
    std::set<std::pair<std::string, bool>> seen;
    DirIter it;
    os_dir_iter_begin(&it, arena, text(folder));
    // Left without values on purpose of the check below: when a folder has no entries, the first
    // call that returns false must already clear it.
    DirEntry entry;
    while (os_dir_iter_next(arena, &it, &entry)) {
        // The path is copied into a string, so what is collected doesn't depend on how long the
        // iterator keeps its storage.
        seen.insert({str(entry.path), entry.is_directory != 0});
    }
    EXPECT_EQ(entry.path.count, 0) << "a finished listing clears the entry";
    EXPECT_EQ(entry.is_directory, 0);
    // Asking again after the end must keep returning false.
    EXPECT_FALSE(os_dir_iter_next(arena, &it, &entry));
    os_dir_iter_end(&it);
    return seen;
}

TEST_F(OsFiles, ListingGivesEveryEntryButDots)
{
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    put("a.lock", "");
    put("sub/inner", "");
    ASSERT_EQ(symlink(at("sub").c_str(), at("link").c_str()), 0);
    // sub/inner is absent because a listing doesn't descend, and the link to a folder is reported
    // as no folder, so a caller that recurses on the flag won't follow it.
    std::set<std::pair<std::string, bool>> expected = {
        {at("a.lock"), false},
        {at("sub"), true},
        {at("link"), false},
    };
    EXPECT_EQ(list_all(&arena, dir), expected);
    EXPECT_EQ(list_all(&arena, dir + "/"), expected);
}

TEST_F(OsFiles, ListingOfNothingGivesNoEntry)
{
    ASSERT_EQ(mkdir(at("empty").c_str(), 0700), 0);
    put("file", "x");
    // Beginning a listing returns no error, so a missing folder, a plain file and an empty name
    // all look like an empty folder.
    for (std::string folder : {at("empty"), at("missing"), at("file"), std::string()}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(list_all(&arena, folder).empty());
    }
}

TEST_F(OsFiles, EndingAListingEarlyClosesIt)
{
    put("one", "");
    put("two", "");
    DirIter it;
    os_dir_iter_begin(&it, &arena, text(dir));
    // The prefix already ends in the separator, ready for entry names to be appended.
    EXPECT_EQ(str(it.prefix), dir + "/");
    DirEntry entry;
    ASSERT_TRUE(os_dir_iter_next(&arena, &it, &entry));
    EXPECT_NE(it.handle, nullptr);
    os_dir_iter_end(&it);
    EXPECT_EQ(it.handle, nullptr);
    EXPECT_EQ(it.prefix.count, 0);
    // Ending clears the handle and the prefix, and a later call on the iterator must cope with
    // that and report no entry.
    EXPECT_FALSE(os_dir_iter_next(&arena, &it, &entry));
}

// ---- Code points ---------------------------------------------------------------------------

TEST(OsCodePoints, Utf16DecodeJoinsOnlyWholeSurrogatePairs)
{
    struct Case {
        U16 units[2];
        // Units left to read, counting the current one. With 1 the second unit must not be used,
        // even if it would complete a pair.
        I64 remaining;
        U32 advance;
        U32 codepoint;
    };
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Half a pair comes back as
    // its own value with an advance of 1, so a decoding loop still moves forward.
    const Case cases[] = {
        {{0x0041, 0x0042}, 2, 1, 0x41},
        {{0xD83D, 0xDE00}, 2, 2, 0x1F600},
        {{0xDBFF, 0xDFFF}, 2, 2, 0x10FFFF},
        {{0xD800, 0xDC00}, 1, 1, 0xD800}, // the low half is not there
        {{0xD800, 0x0041}, 2, 1, 0xD800}, // not followed by a low half
        {{0xDC00, 0xD800}, 2, 1, 0xDC00}, // low before high
    };
    for (const Case &c : cases) {
        Utf16Decode d = utf16_decode(c.units, c.remaining);
        EXPECT_EQ(d.advance, c.advance) << std::hex << c.units[0];
        EXPECT_EQ(d.codepoint, c.codepoint) << std::hex << c.units[0];
    }
}

TEST(OsCodePoints, Utf8EncodeWritesOneToFourBytes)
{
    struct Case {
        U32 codepoint;
        std::string bytes;
    };
    // The rows sit on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
    // two and 0x800 three, 0xFFFF three and 0x10000 four. Anything above 0x10FFFF becomes a single
    // "?".
    const Case cases[] = {
        {0x00, std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "?"},
        {0xFFFFFFFF, "?"},
    };
    for (const Case &c : cases) {
        U8 buffer[4] = {};
        U32 n = utf8_encode(buffer, c.codepoint);
        // The buffer has room for four bytes and no terminator, so the string is built from the
        // returned length; this also keeps the zero byte of code point 0.
        EXPECT_EQ(std::string((const char *)buffer, n), c.bytes) << std::hex << c.codepoint;
    }
}

} // namespace
