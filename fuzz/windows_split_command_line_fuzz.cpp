// Windows command-line splitting against a plain reference and a round trip.
//
// The input is the command line. The split must match a direct reading of the
// rules, keep within the input's size, and quoting the arguments back into a
// command line must split into the same arguments again.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "model/arg_parse.h"

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        log_print("windows_split_command_line_fuzz: %s\n", what);
        __builtin_trap();
    }
}

// The rules one byte at a time, with no shared buffer.
std::vector<std::string> reference_split(const std::string &line)
{
    std::vector<std::string> args;
    size_t i = 0;
    size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) {
            i += 1;
        }
        if (i >= n) {
            return args;
        }
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '"') {
                quoted = !quoted;
                i += 1;
            } else if (line[i] == '\\') {
                size_t run = 0;
                while (i < n && line[i] == '\\') {
                    run += 1;
                    i += 1;
                }
                if (i < n && line[i] == '"') {
                    arg.append(run / 2, '\\');
                    if (run % 2) {
                        arg.push_back('"');
                    } else {
                        quoted = !quoted;
                    }
                    i += 1;
                } else {
                    arg.append(run, '\\');
                }
            } else {
                arg.push_back(line[i]);
                i += 1;
            }
        }
        args.push_back(arg);
    }
}

// Quotes one argument so that the splitter gives it back unchanged.
std::string quote(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string out = "\"";
    size_t run = 0;
    for (char c : arg) {
        if (c == '\\') {
            run += 1;
            continue;
        }
        if (c == '"') {
            out.append(run * 2 + 1, '\\');
        } else {
            out.append(run, '\\');
        }
        run = 0;
        out.push_back(c);
    }
    out.append(run * 2, '\\');
    out.push_back('"');
    return out;
}

std::vector<std::string> split(Arena *arena, const std::string &line)
{
    CommandLineArgs args = windows_split_command_line(S8{(const U8 *)line.data(), (I64)line.size()}, arena);
    check(args.argc <= (line.size() + 1) / 2, "more arguments than the line can hold");
    std::vector<std::string> out;
    I64 total = 0;
    for (U32 i = 0; i < args.argc; i += 1) {
        check(args.argv[i].count >= 0 && (args.argv[i].count == 0 || args.argv[i].ptr), "bad argument");
        total += args.argv[i].count;
        out.push_back(std::string((const char *)args.argv[i].ptr, (size_t)args.argv[i].count));
    }
    check(total <= (I64)line.size(), "arguments longer than the line");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line((const char *)data, size);
    Arena arena = {};
    arena_setup(&arena);

    std::vector<std::string> args = split(&arena, line);
    check(args == reference_split(line), "split differs from the reference");

    std::string rebuilt;
    for (const std::string &arg : args) {
        if (!rebuilt.empty()) {
            rebuilt.push_back(' ');
        }
        rebuilt += quote(arg);
    }
    check(split(&arena, rebuilt) == args, "quoted arguments do not split back");

    arena_release(&arena);
    return 0;
}
