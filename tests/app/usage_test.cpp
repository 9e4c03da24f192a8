// The programs' command lines as users meet them: --help and --version, each
// tnw command's own help, one line and the usage for a bad invocation, and manual pages that cover every
// way to call the programs, every command of the README and every
// environment variable and capability it names. A command added to tnw's
// table shows up in `tnw --help`, and these tests then ask for it in the
// manual page and the README.
#include "run_program.h"

#include <set>
#include <sstream>

#include "app/program_version.h"

using namespace app_test;

namespace {

const std::string kManDir = TNW_MAN_DIR;
const std::string kReadme = std::string(TNW_SOURCE_DIR) + "/README.md";

// Runs of white space as one space, so that texts compare across line
// breaks and the manual's indentation.
std::string squeeze(const std::string &text)
{
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

// The synopsis lines a --help output starts with: "usage: prog ..." and the
// lines below it up to the first empty one, without "usage:".
std::vector<std::string> synopsis_lines(const std::string &help)
{
    std::vector<std::string> lines;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
        if (lines.empty() && line.rfind("usage: ", 0) != 0) break;
        size_t start = line.find_first_not_of(' ', lines.empty() ? 6 : 0);
        lines.push_back(line.substr(start));
    }
    return lines;
}

// The manual page rendered as `man` shows it, with `man`'s warnings.
struct Rendered {
    int exit_code = -1;
    std::string text;
    std::string warnings;
};

Rendered render(const std::string &page, const std::string &cwd)
{
    RunResult r = run_program(find_tool("man"), {"--warnings", "-l", page}, cwd,
                              RunOptions{{{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}}, false, ""});
    return Rendered{r.exit_code, r.out, r.err};
}

struct Usage : ::testing::Test {
    TempFolder folder;
    void SetUp() override
    {
        folder.make();
        if (find_tool("man").empty()) GTEST_SKIP() << "man is not installed";
    }
    void TearDown() override { folder.remove(); }
};

// ---- --help and --version ----------------------------------------------------------------

TEST_F(Usage, HelpAndVersionAnswerOnStandardOutput)
{
    std::string version = std::string(" ") + g_program_version + "\n";
    for (const char *program : {TNW_PATH, TARNWICK_PATH}) {
        std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        SCOPED_TRACE(name);
        RunResult help = run_program(program, {"--help"}, folder.dir);
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_EQ(help.err, "");
        std::vector<std::string> synopsis = synopsis_lines(help.out);
        ASSERT_GE(synopsis.size(), 2u) << help.out;
        for (const std::string &line : synopsis) EXPECT_EQ(line.rfind(name + " ", 0), 0u) << line;

        RunResult v = run_program(program, {"--version"}, folder.dir);
        EXPECT_EQ(v.exit_code, 0) << v.err;
        EXPECT_EQ(v.out, name + version + "source revision " + g_source_revision + "\n");
        EXPECT_EQ(std::string(g_source_revision).size(), 40u);
    }
}

// `tnw <command> --help`: the command's usage lines as `tnw --help` gives
// them, what it does, and a line for every option of its synopsis; nothing
// is run or written. --help after other arguments asks for it too, except
// for record, whose build command may take it.
TEST_F(Usage, EveryCommandsHelpExplainsEachOptionOfItsSynopsis)
{
    std::string help = run_program(TNW_PATH, {"--help"}, folder.dir).out;
    std::vector<std::string> synopsis = synopsis_lines(help);
    std::set<std::string> commands;
    for (const std::string &line : synopsis) {
        std::string command = line.substr(4, line.find(' ', 4) - 4);
        if (command[0] != '-') commands.insert(command);
    }
    ASSERT_GE(commands.size(), 7u);
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        RunResult r = run_program(TNW_PATH, {command, "--help"}, folder.dir);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> own;
        std::string usage;
        for (const std::string &line : synopsis) {
            if (line.rfind("tnw " + command + " ", 0) == 0) {
                own.push_back(line);
                usage += (usage.empty() ? "usage: " : "       ") + line + "\n";
            }
        }
        EXPECT_EQ(synopsis_lines(r.out), own);
        EXPECT_EQ(r.out.rfind(usage + "\n", 0), 0u) << r.out;
        // What it does, as the list of commands says it.
        size_t listed = help.find("\n  " + command + " ");
        ASSERT_NE(listed, std::string::npos);
        std::string summary = help.substr(listed + 17, help.find('\n', listed + 1) - listed - 17);
        summary.erase(0, summary.find_first_not_of(' '));
        EXPECT_TRUE(contains(r.out, summary.substr(1) + ".\n")) << summary << "\n" << r.out;
        // Each option of the synopsis starts a line of the options.
        std::istringstream words(usage);
        for (std::string word; words >> word;) {
            while (!word.empty() && word[0] == '[') word.erase(0, 1);
            while (!word.empty() && word.back() == ']') word.pop_back();
            if (word.size() < 2 || word[0] != '-') continue;
            EXPECT_TRUE(contains(r.out, "\n  " + word + " ") || contains(r.out, "\n  " + word + "\n"))
                << word << " is not explained:\n" << r.out;
        }
        if (command != "record") {
            RunResult later = run_program(TNW_PATH, {command, "x.tnw", "--help"}, folder.dir);
            EXPECT_EQ(later.exit_code, 0) << later.err;
            EXPECT_EQ(later.out, r.out);
        }
    }
    EXPECT_EQ(list_folder(folder.dir), std::vector<std::string>{"runtime"});
    EXPECT_TRUE(list_folder(folder.base_folder()).empty());
}

// ---- Bad invocations ----------------------------------------------------------------------

TEST_F(Usage, BadInvocationsSayWhatIsWrongInOneLineThenTheUsage)
{
    std::string touch = "touch '" + folder.at("ran") + "'";
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *problem; // the first line of standard error
        const char *usage;   // the line after it
    } cases[] = {
        {TNW_PATH, {"--frobnicate"}, "tnw: unknown option '--frobnicate'", "usage: tnw dump FILE"},
        {TNW_PATH, {"-x", "dump"}, "tnw: unknown option '-x'", "usage: tnw dump FILE"},
        {TNW_PATH, {"frobnicate"}, "tnw: unknown command 'frobnicate'", "usage: tnw dump FILE"},
        {TNW_PATH, {"summary", "--frobnicate", "x.tnw"}, "tnw summary: unknown option '--frobnicate'",
         "usage: tnw summary FILE [--json] [--pid N]"},
        {TNW_PATH, {"summary", "x.tnw", "--pid"}, "tnw summary: --pid takes one value",
         "usage: tnw summary FILE [--json] [--pid N]"},
        {TNW_PATH, {"summary", "x.tnw", "y.tnw"}, "tnw summary: unexpected argument 'y.tnw'",
         "usage: tnw summary FILE [--json] [--pid N]"},
        {TNW_PATH, {"export", "x.tnw", "--json"}, "tnw export: unknown option '--json'",
         "usage: tnw export FILE [-o OUT.json] [--force] [--pid N]"},
        {TNW_PATH, {"files", "x.tnw", "--who"}, "tnw files: --who takes one value",
         "usage: tnw files FILE [--pid N [--tree]] [--json]"},
        {TNW_PATH, {"dump"}, "tnw dump: no file given", "usage: tnw dump FILE"},
        {TNW_PATH, {"dump", "-v", "x.tnw"}, "tnw dump: unknown option '-v'", "usage: tnw dump FILE"},
        {TNW_PATH, {"rustc-timing", "a", "b"}, "tnw rustc-timing: unexpected argument 'b'",
         "usage: tnw rustc-timing FILE.mm_profdata"},
        {TNW_PATH, {"record", "--frobnicate", touch}, "tnw record: unknown option '--frobnicate'",
         "usage: tnw record [-o FILE] [--summary] [--machine] [--user NAME] [--no-compiler-timing] [--] BUILD "
         "COMMAND..."},
        {TARNWICK_PATH, {"--frobnicate", touch}, "tarnwick: unknown option '--frobnicate'",
         "usage: tarnwick [FILE.tnw]"},
        {TARNWICK_PATH, {"-c", touch}, "tarnwick: unknown option '-c'", "usage: tarnwick [FILE.tnw]"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.problem);
        RunResult r = run_program(k.program, k.args, folder.dir);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), k.problem) << r.err;
        size_t second = r.err.find('\n') + 1;
        EXPECT_EQ(r.err.substr(second, r.err.find('\n', second) - second), k.usage) << r.err;
    }
    usleep(100 * 1000);
    EXPECT_FALSE(exists(folder.at("ran")));
}

// ---- The manual pages -------------------------------------------------------------------------

TEST_F(Usage, ManualPagesRenderWithoutWarningsAndShowEveryWayToCallThePrograms)
{
    for (const char *program : {TNW_PATH, TARNWICK_PATH}) {
        std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        SCOPED_TRACE(name);
        Rendered page = render(kManDir + "/" + name + ".1", folder.dir);
        EXPECT_EQ(page.exit_code, 0);
        EXPECT_EQ(page.warnings, "");
        std::string shown = squeeze(page.text);
        EXPECT_NE(shown.find("Tarnwick " + std::string(g_program_version)), std::string::npos)
            << "the page's version";
        size_t from = shown.find(" SYNOPSIS ");
        std::string synopsis = shown.substr(from, shown.find(" DESCRIPTION ") + 1 - from);
        for (const std::string &line : synopsis_lines(run_program(program, {"--help"}, folder.dir).out)) {
            EXPECT_NE(synopsis.find(" " + squeeze(line) + " "), std::string::npos)
                << "missing from the manual page's synopsis: " << line;
        }
    }
}

// tnw's commands: those of --help, of the manual page's sections
// (".SS tnw <name>") and of the README's list are the same.
TEST_F(Usage, TnwsCommandsAreTheSameInHelpManualPageAndReadme)
{
    std::set<std::string> in_help;
    for (const std::string &line : synopsis_lines(run_program(TNW_PATH, {"--help"}, folder.dir).out)) {
        std::string command = line.substr(4, line.find(' ', 4) - 4);
        if (command[0] != '-') in_help.insert(command);
    }
    std::set<std::string> in_manual;
    std::istringstream page(read_file(kManDir + "/tnw.1"));
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SS tnw ", 0) != 0) continue;
        std::string command = line.substr(8);
        for (size_t dash; (dash = command.find("\\-")) != std::string::npos;) command.erase(dash, 1);
        in_manual.insert(command);
    }
    std::set<std::string> in_readme;
    std::istringstream readme(read_file(kReadme));
    for (std::string line; std::getline(readme, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at >= 4 && at != std::string::npos && line.compare(at, 10, "build/tnw ") == 0) {
            std::string command = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
            if (command[0] != '-') in_readme.insert(command);
        }
    }
    EXPECT_GE(in_help.size(), 6u);
    for (const char *c : {"dump", "summary", "export", "files", "record", "rustc-timing"}) {
        EXPECT_TRUE(in_help.count(c)) << c;
    }
    EXPECT_EQ(in_manual, in_help) << "tnw.1 has a section '.SS tnw <command>' for each command";
    EXPECT_EQ(in_readme, in_help) << "the README lists each command as 'build/tnw <command> ...'";
}

// Every option of the README's tnw commands, and every environment variable
// and capability the README's user sections name (`NAME`, `$NAME`,
// `${NAME...}`), is in a manual page.
TEST_F(Usage, ManualPagesNameEveryOptionVariableAndCapabilityOfTheReadme)
{
    std::string manual = squeeze(render(kManDir + "/tnw.1", folder.dir).text);
    std::string both = manual + squeeze(render(kManDir + "/tarnwick.1", folder.dir).text);
    std::string readme = read_file(kReadme);
    readme = readme.substr(0, readme.find("\n## Tests, benchmarks and fuzzers"));

    std::set<std::string> options;
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at < 4 || at == std::string::npos || line.compare(at, 10, "build/tnw ") != 0) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            while (!word.empty() && (word[0] == '[' || word[0] == '|')) word.erase(0, 1);
            while (!word.empty() && word.back() == ']') word.pop_back();
            if (word.size() >= 2 && word[0] == '-' && word != "--") options.insert(word);
        }
    }
    EXPECT_GE(options.size(), 5u);
    for (const std::string &option : options) {
        EXPECT_NE(manual.find(option), std::string::npos) << "tnw.1 does not mention " << option;
    }

    std::set<std::string> names;
    for (size_t at = readme.find('`'); at != std::string::npos; at = readme.find('`', at + 1)) {
        size_t start = at + 1;
        while (start < readme.size() && (readme[start] == '$' || readme[start] == '{')) start += 1;
        size_t end = start;
        while (end < readme.size() && (isupper((unsigned char)readme[end]) || isdigit((unsigned char)readme[end]) ||
                                       readme[end] == '_')) {
            end += 1;
        }
        if (end - start >= 3 && isupper((unsigned char)readme[start])) names.insert(readme.substr(start, end - start));
    }
    for (const char *n : {"TNW_TRACER", "XDG_RUNTIME_DIR", "CAP_BPF", "GDK_SCALE"}) {
        EXPECT_TRUE(names.count(n)) << n;
    }
    for (const std::string &name : names) {
        EXPECT_NE(both.find(name), std::string::npos) << "no manual page names " << name;
    }
}

} // namespace
