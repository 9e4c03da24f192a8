// Compiler timing turned off for a recorded build, by the option of tnw record
// and tarnwick or by TNW_COMPILER_TIMING: the build then runs with its own
// PATH and RUSTC_WRAPPER, never through the compiler wrappers.
#include "app_fixture.h"
#include "run_program.h"

using namespace app_test;

namespace {

struct TimingSwitch : ::testing::Test {
    TempFolder folder;
    void SetUp() override { folder.make(); }
    void TearDown() override { folder.remove(); }
};

TEST_F(TimingSwitch, OffTheBuildRunsWithItsOwnPathAndRustcWrapper)
{
    const std::string path = "/usr/local/bin:/usr/bin:/bin";
    const std::string user_wrapper = "/opt/cache/rustc-cache";
    // The build writes down what it was given.
    const std::string build = "printf '%s\\n' \"$RUSTC_WRAPPER\" \"$PATH\" > seen";
    struct Case {
        const char *what;
        const char *program;
        std::vector<std::string> options;
        const char *timing; // TNW_COMPILER_TIMING, or null for none
        bool wrapped;
    };
    const Case cases[] = {
        {"tnw record", TNW_PATH, {"record", "-o", "r.tnw"}, nullptr, true},
        {"tnw record --no-compiler-timing", TNW_PATH, {"record", "--no-compiler-timing", "-o", "r.tnw"}, nullptr,
         false},
        {"TNW_COMPILER_TIMING=0", TNW_PATH, {"record", "-o", "r.tnw"}, "0", false},
        {"TNW_COMPILER_TIMING=Off", TNW_PATH, {"record", "-o", "r.tnw"}, "Off", false},
        {"TNW_COMPILER_TIMING=false", TNW_PATH, {"record", "-o", "r.tnw"}, "false", false},
        {"TNW_COMPILER_TIMING=1", TNW_PATH, {"record", "-o", "r.tnw"}, "1", true},
        {"TNW_COMPILER_TIMING empty", TNW_PATH, {"record", "-o", "r.tnw"}, "", true},
        {"tarnwick --no-compiler-timing", TARNWICK_PATH, {"--no-compiler-timing"}, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = {{"PATH", path}, {"RUSTC_WRAPPER", user_wrapper}};
        if (c.timing) options.env.emplace_back("TNW_COMPILER_TIMING", c.timing);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--", build});
        unlink(folder.at("seen").c_str());
        RunResult r = run_program(c.program, args, folder.dir, options);
        if (r.exit_code == 2 && has_record_error_message(r.err)) {
            GTEST_SKIP() << "recording needs the tracer's privilege (run as root): " << r.err;
        }
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string seen = read_file(folder.at("seen"));
        size_t line = seen.find('\n');
        ASSERT_NE(line, std::string::npos) << seen;
        std::string wrapper = seen.substr(0, line);
        std::string build_path = seen.substr(line + 1, seen.find('\n', line + 1) - line - 1);
        if (c.wrapped) {
            // The run folder's wrapper, and that folder first on PATH.
            std::string run = wrapper.substr(0, wrapper.rfind('/'));
            EXPECT_EQ(run.rfind(folder.base_folder() + "/", 0), 0u) << wrapper;
            EXPECT_EQ(wrapper, run + "/rustc-wrapper");
            EXPECT_EQ(build_path, run + ":" + path);
        } else {
            EXPECT_EQ(wrapper, user_wrapper);
            EXPECT_EQ(build_path, path);
        }
    }
}

} // namespace
