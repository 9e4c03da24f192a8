// A recording made by a user who is not root, with the capabilities the
// programs can be granted, holds that user's processes and nothing of other
// users': `tnw record` runs as "nobody" with CAP_BPF, CAP_PERFMON and
// CAP_NET_ADMIN while root runs a process with a secret in its arguments and
// file names, and the user's build runs a set-user-id root program that reads
// a file named after the secret in a folder only root may read. The same
// scenario recorded by root (the two users swapped) shows the secret: root
// sees the whole machine, and the test sees that the secret was there to find.
#include "app/run_program.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <random>
#include <set>

#include "model/save_open.h"

using namespace app_test;

namespace {

const char *const SETPRIV = "/usr/bin/setpriv";

struct Scenario {
    const char *name;
    const char *tracer; // TNW_TRACER
    bool by_user;       // recorded by "nobody" with capabilities; else by root
};

const Scenario g_scenarios[] = {
    {"UserBpf", "bpf", true},
    {"UserConnector", "connector", true},
    {"RootBpf", "bpf", false},
    {"RootConnector", "connector", false},
};

std::string random_token(const char *prefix)
{
    std::random_device random;
    char hex[17];
    snprintf(hex, sizeof(hex), "%08x%08x", random(), random());
    return std::string(prefix) + hex;
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    std::string bytes = read_file(from);
    return !bytes.empty() && write_file(to, bytes, mode) && chmod(to.c_str(), mode) == 0;
}

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// `argv` as root (this process's user) or as "nobody"; with `capabilities`
// nobody keeps the recording ones across exec (ambient, as setcap's file
// capabilities would give them to the program).
Command command_as(bool nobody, bool capabilities, const std::vector<std::string> &argv)
{
    if (!nobody) {
        return {argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())};
    }
    Command c = {SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups"}};
    if (capabilities) {
        c.args.push_back("--inh-caps=+bpf,+perfmon,+net_admin");
        c.args.push_back("--ambient-caps=+bpf,+perfmon,+net_admin");
    }
    c.args.insert(c.args.end(), argv.begin(), argv.end());
    return c;
}

std::set<std::string> file_set(Capture *c, FileRef *list)
{
    std::set<std::string> out;
    for (FileRef *ref = list; ref; ref = ref->next) {
        out.insert(str(string_set_get(&c->strings, (I32)ref->file)));
    }
    return out;
}

// A process one of whose programs had `needle` in an argument.
Process *process_with_argument(Capture *c, const std::string &needle)
{
    Process *found = nullptr;
    for_each_process(c->first_root, [&](Process *p) {
        for (ProcessExec *e = p->first_exec.next; e; e = e->next) {
            for (const std::string &arg : args_of(e)) {
                found = contains(arg, needle) ? p : found;
            }
        }
    });
    return found;
}

bool some_process_has_file(Capture *c, const std::string &path, bool write)
{
    bool found = false;
    for_each_process(c->first_root,
                     [&](Process *p) { found = found || file_set(c, write ? p->writes : p->reads).count(path); });
    return found;
}

struct UserFilter : ::testing::TestWithParam<Scenario> {
    OpenFolder folder; // so that nobody may enter it and run the program there
    void SetUp() override { folder.make("/tmp/tnw-user-filter-XXXXXX"); }
    void TearDown() override { folder.remove(); }
    std::string at(const std::string &name) const { return folder.at(name); }
};

TEST_P(UserFilter, AUserWithCapabilitiesRecordsOnlyTheirOwnProcesses)
{
    const Scenario &s = GetParam();
    bool bpf = std::string(s.tracer) == "bpf";
    if (geteuid() != 0) {
        GTEST_SKIP() << "recording as another user with capabilities kept needs root";
    }
    if (access(SETPRIV, X_OK) != 0) {
        GTEST_SKIP() << SETPRIV << " (util-linux) is missing";
    }
    struct statvfs fs;
    ASSERT_EQ(statvfs(folder.dir.c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) {
        GTEST_SKIP() << folder.dir << " is on a file system that ignores set-user-id programs";
    }
    std::string secret = random_token("othersecret");
    std::string own = random_token("owntoken");
    std::string own_outside = random_token("ownoutside");

    // The program where nobody may run it, a folder for the recording that
    // both users may write, a folder only root may read, and a set-user-id
    // root grep that reads it on the user's behalf.
    ASSERT_TRUE(copy_file(TNW_PATH, at("tnw"), 0755));
    ASSERT_EQ(mkdir(at("out").c_str(), 0777), 0);
    ASSERT_EQ(chmod(at("out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at("vault").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(at("vault/" + secret + ".txt"), "zzz\n"));
    std::string grep = find_tool("grep");
    ASSERT_FALSE(grep.empty());
    ASSERT_TRUE(copy_file(grep, at("sgrep"), 04755));

    // The build says it runs, waits for the other processes, then runs the
    // set-user-id program in a child whose pid it notes.
    std::string build = "echo own > out/own-" + own + "; while [ ! -e out/go ]; do sleep 0.1; done; " +
                        "./sgrep -rl zzz vault > out/found & echo $! > out/sgrep.pid; wait";
    std::string recording = at("out/build.tnw");
    RunOptions options;
    options.env = {{"TNW_TRACER", s.tracer}, {"HOME", at("out")}, {"TMPDIR", at("out")},
                   {"XDG_RUNTIME_DIR", at("out")}};
    options.output_dir = at("out");
    Command recorder = command_as(s.by_user, true, {at("tnw"), "record", "--machine", "-o", recording, "--", build});
    pid_t tnw = spawn_program(recorder.program, recorder.args, folder.dir, options);
    ASSERT_GT(tnw, 0);
    int status = 0;
    bool ended = false;
    for (int waited = 0; !exists(at("out/own-" + own)) && waited < 60000 && !ended; waited += 20) {
        ended = program_exited_within(tnw, 20, &status);
    }
    if (ended) {
        FAIL() << "tnw record ended before its build ran: " << exited_program_result(tnw, at("out"), status).err;
    }
    ASSERT_TRUE(exists(at("out/own-" + own))) << "the build did not start";

    // The other user's process carries the secret in its arguments and in
    // the name of a file it writes; the recording's user runs one besides
    // the build.
    Command other = command_as(!s.by_user, false,
                               {"/bin/sh", "-c", "echo x > out/other-" + secret + "; sleep 1; : " + secret});
    EXPECT_EQ(run_program(other.program, other.args, folder.dir, options).exit_code, 0);
    Command outside = command_as(s.by_user, false, {"/bin/sh", "-c", "sleep 1; : " + own_outside});
    EXPECT_EQ(run_program(outside.program, outside.args, folder.dir, options).exit_code, 0);
    ASSERT_TRUE(write_file(at("out/go"), ""));

    ASSERT_TRUE(program_exited_within(tnw, 120000, &status)) << "tnw record still runs";
    RunResult result = exited_program_result(tnw, at("out"), status);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The set-user-id program could read what the user cannot.
    ASSERT_TRUE(contains(read_file(at("out/found")), secret)) << "sgrep did not run as root";

    // Nowhere in the file (texts are stored as they are), in no program,
    // argument or file, unless root recorded.
    std::string bytes = read_file(recording);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(contains(bytes, secret), !s.by_user);
    Capture capture = {};
    ASSERT_EQ(recording_read(text(recording), &capture), 0);
    std::string tree;
    for (Process *p = capture.first_root; p; p = p->next_sibling) {
        tree += describe(&capture, p);
    }
    SCOPED_TRACE(tree);
    EXPECT_EQ(process_with_argument(&capture, secret) != nullptr, !s.by_user);

    // The user's own processes are complete: the build, its files, and a
    // process it did not start (which root started and which became the
    // user before it ran its program: the recording keeps its program for
    // its children, as for a process older than the recording).
    EXPECT_NE(process_with_argument(&capture, own), nullptr);
    EXPECT_TRUE(contains(bytes, own_outside));
    if (bpf) {
        EXPECT_TRUE(some_process_has_file(&capture, at("out/own-" + own), true));
        EXPECT_EQ(some_process_has_file(&capture, at("vault/" + secret + ".txt"), false), !s.by_user);
        EXPECT_EQ(some_process_has_file(&capture, at("out/other-" + secret), true), !s.by_user);
    }

    // The process that ran the set-user-id program ends in the recording,
    // and the BPF tracer still shows the program the user ran.
    U64 sgrep_pid = strtoull(read_file(at("out/sgrep.pid")).c_str(), nullptr, 10);
    ASSERT_NE(sgrep_pid, 0u);
    Process *sgrep = find_pid(&capture, sgrep_pid);
    ASSERT_NE(sgrep, nullptr);
    EXPECT_NE(sgrep->exit_kind, (U8)ExitKind_None);
    if (bpf) {
        std::vector<std::string> programs = programs_of(&capture, sgrep);
        EXPECT_NE(std::find(programs.begin(), programs.end(), at("sgrep")), programs.end());
    }
    capture_release(&capture);
}

INSTANTIATE_TEST_SUITE_P(Recorders, UserFilter, ::testing::ValuesIn(g_scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

} // namespace
