#include "model/arg_parse.h"

// ---- Option tables ----------------------------------------------------------------

// Options of the clang/gcc drivers whose value is the next argument.
static const S8 clang_value_options[] = {
    s8("--analyzer-output"),
    s8("-arcmt-migrate-report-output"),
    s8("-arch"),
    s8("-B"),
    s8("-b"),
    s8("-cxx-isystem"),
    s8("-D"),
    s8("-darwin-target-variant"),
    s8("-darwin-target-variant-triple"),
    s8("-dependency-dot"),
    s8("-dependency-file"),
    s8("-dsym-dir"),
    s8("-dumpdir"),
    s8("-F"),
    s8("-ferror-limit"),
    s8("-fexperimental-openacc-macro-override"),
    s8("-fmodules-embed-all-files"),
    s8("-fmodules-user-build-path"),
    s8("-fno-digraphs"),
    s8("-framework"),
    s8("-ftime-trace-verbose"),
    s8("-G"),
    s8("-hlsl-entry"),
    s8("-I"),
    s8("-iapinotes-modules"),
    s8("-idirafter"),
    s8("-iframework"),
    s8("-iframeworkwithsysroot"),
    s8("-imacros"),
    s8("-include"),
    s8("-internal-iframework"),
    s8("-ivfsstatcache"),
    s8("-include-pch"),
    s8("-internal-isystem"),
    s8("-internal-externc-isystem"),
    s8("-iprefix"),
    s8("-iquote"),
    s8("-isysroot"),
    s8("-isystem"),
    s8("-isystem-after"),
    s8("-ivfsoverlay"),
    s8("-iwithprefix"),
    s8("-iwithprefixbefore"),
    s8("-iwithsysroot"),
    s8("-L"),
    s8("-main-file-name"),
    s8("-meabi"),
    s8("-mextern-sdata"),
    s8("-mrelocation-model"),
    s8("-MF"),
    s8("-MJ"),
    s8("-mllvm"),
    s8("-mmlir"),
    s8("-module-dependency-dir"),
    s8("-MQ"),
    s8("-MT"),
    s8("-mthread-model"),
    s8("-o"),
    s8("-pic-level"),
    s8("-R"),
    s8("-resource-dir"),
    s8("-serialize-diagnostics"),
    s8("-serialize-diagnostic-file"),
    s8("-stack-protector"),
    s8("-stack-protector-buffer-size"),
    s8("-stdlib++-isystem"),
    s8("-T"),
    s8("-target"),
    s8("-target-cpu"),
    s8("-target-linker-version"),
    s8("-target-abi"),
    s8("-triple"),
    s8("-tune-cpu"),
    s8("-U"),
    s8("-vfsoverlay"),
    s8("-Wl,-allow-undefined-file"),
    s8("-working-directory"),
    s8("-x"),
    s8("-Xanalyzer"),
    s8("-Xarch_device"),
    s8("-Xarch_host"),
    s8("-Xassembler"),
    s8("-Xclang"),
    s8("-Xcuda-fatbinary"),
    s8("-Xcuda-ptxas"),
    s8("-Xlinker"),
    s8("-Xopenmp-target"),
    s8("-Xpreprocessor"),
    s8("-z"),
};
static_assert(ArrayCount(clang_value_options) == 89);

// Options of rustc whose value is the next argument.
static const S8 rustc_value_options[] = {
    s8("--allow"),   s8("--cap-lints"), s8("--cfg"),        s8("--codegen"), s8("--crate-name"),
    s8("--crate-type"), s8("--deny"),   s8("--edition"),    s8("--emit"),    s8("--explain"),
    s8("--extern"),  s8("--forbid"),    s8("--force-warn"), s8("--out-dir"), s8("--print"),
    s8("--target"),  s8("--warn"),      s8("-A"),           s8("-C"),        s8("-D"),
    s8("-F"),        s8("-l"),          s8("-L"),           s8("-o"),        s8("-W"),
};
static_assert(ArrayCount(rustc_value_options) == 25);

// Options of MSVC's cl whose value is the next argument, without the leading
// "/" or "-" (either may be used).
static const S8 msvc_value_options[] = {
    s8("AI"),          s8("D"),           s8("EH"),    s8("external:I"),        s8("external:env"),
    s8("external:W"),  s8("FU"),          s8("I"),     s8("arch"),              s8("diagnostics"),
    s8("errorReport"), s8("execution-charset"), s8("favor"), s8("source-charset"), s8("std"),
    s8("U"),           s8("Yc"),          s8("Yu"),    s8("Zm"),
};
static_assert(ArrayCount(msvc_value_options) == 19);

// ---- Byte helpers -------------------------------------------------------------------

static bool table_contains(const S8 *table, I64 count, S8 arg)
{
    for (I64 i = 0; i < count; i += 1) {
        // s8_equal compares the lengths before any byte.
        if (s8_equal(table[i], arg)) {
            return true;
        }
    }
    return false;
}

static U8 ascii_lower(U8 c)
{
    return (c >= 'A' && c <= 'Z') ? (U8)(c + ('a' - 'A')) : c;
}

// `lower_suffix` must be written in lower case.
static bool ends_with_nocase(S8 s, S8 lower_suffix)
{
    if (s.count < lower_suffix.count) {
        return false;
    }
    const U8 *tail = s.ptr + s.count - lower_suffix.count;
    for (I64 i = 0; i < lower_suffix.count; i += 1) {
        if (ascii_lower(tail[i]) != lower_suffix.ptr[i]) {
            return false;
        }
    }
    return true;
}

static S8 s8_from(S8 s, I64 at)
{
    return at >= s.count ? S8{s.ptr ? s.ptr + s.count : nullptr, 0} : S8{s.ptr + at, s.count - at};
}

static bool is_option_byte(U8 c)
{
    return c == '/' || c == '-';
}



static S8 s8_copy_terminated(Arena *arena, S8 s)
{
    I64 count = s.count > 0 ? s.count : 0;
    U8 *copy = (U8 *)arena_push(arena, count + 1, 1);
    if (count > 0) {
        memcpy(copy, s.ptr, (size_t)count);
    }
    copy[count] = 0;
    return S8{copy, count};
}

// ---- Rules ----------------------------------------------------------------------------

struct LabelInput {
    Arena *temp;
    U8 separator;
    S8 name;       // executable file name as written
    S8 lower_name; // the same, lower-cased
    const S8 *argv;
    U32 argc;
};

static bool is_link_out_option(S8 arg)
{
    return arg.count >= 5 && is_option_byte(arg.ptr[0]) && ends_with_nocase(S8{arg.ptr + 1, 4}, s8("out:"));
}

static bool is_bare_link_out_option(S8 arg)
{
    return arg.count == 4 && is_option_byte(arg.ptr[0]) && ends_with_nocase(S8{arg.ptr + 1, 3}, s8("out"));
}

static S8 label_link(const LabelInput *in)
{
    S8 output = {};
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if (is_link_out_option(arg)) {
            output = s8_from(arg, 5);
        } else if (is_bare_link_out_option(arg) && i + 1 < in->argc) {
            output = in->argv[i + 1];
            i += 1;
        }
    }
    if (output.count > 0) {
        return s8_format(in->temp, "link %v", s8_path_last_component(output, '\\'));
    }
    return in->name;
}

// An MSVC option with a two-letter name takes its value attached ("/Foa.obj"),
// after a colon ("/Fo:a.obj") or as the next argument ("/Fo a.obj", "/Fo: a.obj").
struct MsvcValue {
    S8 value;
    bool present;
    bool took_next;
};

static MsvcValue msvc_option_value(const S8 *argv, U32 argc, U32 i)
{
    S8 arg = argv[i];
    Assert(arg.count >= 3);
    if (arg.count == 3 || (arg.count == 4 && arg.ptr[3] == ':')) {
        if (i + 1 < argc) {
            return MsvcValue{argv[i + 1], true, true};
        }
        return MsvcValue{};
    }
    if (arg.ptr[3] != ':') {
        return MsvcValue{s8_from(arg, 3), true, false};
    }
    return MsvcValue{s8_from(arg, 4), true, false};
}

static bool is_msvc_link_option(S8 arg)
{
    return arg.count == 5 && is_option_byte(arg.ptr[0]) && memcmp(arg.ptr + 1, "link", 4) == 0;
}

static bool msvc_name_starts(S8 arg, const char (&two)[3])
{
    return arg.count >= 3 && arg.ptr[1] == (U8)two[0] && arg.ptr[2] == (U8)two[1];
}

static bool is_msvc_source(S8 arg, bool all_files)
{
    if (all_files) {
        return !ends_with_nocase(arg, s8(".def")) && !ends_with_nocase(arg, s8(".lib")) &&
               !ends_with_nocase(arg, s8(".obj"));
    }
    return ends_with_nocase(arg, s8(".c")) || ends_with_nocase(arg, s8(".cxx")) ||
           ends_with_nocase(arg, s8(".cpp"));
}

static S8 label_msvc_compiler(const LabelInput *in)
{
    // "/TC" or "/TP" makes every positional argument a source file.
    bool all_files = false;
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if (arg.count == 3 && is_option_byte(arg.ptr[0]) && arg.ptr[1] == 'T' &&
            (arg.ptr[2] == 'C' || arg.ptr[2] == 'P')) {
            all_files = true;
            break;
        }
        if (is_msvc_link_option(arg)) {
            break;
        }
    }

    S8List inputs = {};
    I64 input_count = 0;
    S8 output = {};
    bool output_from_fo = false;
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if (arg.count <= 0) {
            continue;
        }
        S8 input = {};
        bool is_input = false;
        if (!is_option_byte(arg.ptr[0])) {
            if (arg.ptr[0] == '@' || !is_msvc_source(arg, all_files)) {
                continue;
            }
            input = arg;
            is_input = true;
        } else if (is_msvc_link_option(arg)) {
            break; // the rest belongs to the linker
        } else if (msvc_name_starts(arg, "Tc") || msvc_name_starts(arg, "Tp")) {
            MsvcValue v = msvc_option_value(in->argv, in->argc, i);
            i += v.took_next ? 1 : 0;
            input = v.value;
            is_input = v.present;
        } else if (msvc_name_starts(arg, "Fo")) {
            MsvcValue v = msvc_option_value(in->argv, in->argc, i);
            i += v.took_next ? 1 : 0;
            if (v.present && v.value.count > 0) {
                output = s8_path_last_component(v.value, '\\');
                output_from_fo = true;
            }
        } else if (msvc_name_starts(arg, "Fe")) {
            MsvcValue v = msvc_option_value(in->argv, in->argc, i);
            i += v.took_next ? 1 : 0;
            // The object name says more than the executable's, whichever came first.
            if (v.present && !output_from_fo) {
                output = s8_path_last_component(v.value, '\\');
            }
        } else if (arg.count >= 3 && arg.ptr[1] == 'F' && s8_from(arg, 3).count <= 1 &&
                   (arg.count == 3 || arg.ptr[3] == ':') && memchr("adiImpRrt", arg.ptr[2], 9)) {
            // "/Fd" and its kin take the next argument only in the spaced form.
            i += i + 1 < in->argc ? 1 : 0;
        } else if (table_contains(msvc_value_options, ArrayCount(msvc_value_options), s8_from(arg, 1))) {
            i += i + 1 < in->argc ? 1 : 0;
        }
        if (is_input) {
            if (inputs.total_size > 0) {
                s8_list_push(&inputs, in->temp, s8(" "));
            }
            s8_list_push(&inputs, in->temp, s8_path_last_component(input, '\\'));
            input_count += 1;
        }
    }

    S8 result = in->name;
    if (output.count > 0 && input_count >= 2) {
        result = s8_format(in->temp, "%v %i Files \xE2\x86\x92 %v", in->name, (int)input_count, output);
        Assert(result.ptr && result.count > 0);
        return result;
    }
    if (inputs.total_size > 0) {
        result = s8_list_join(in->temp, inputs, S8Join{});
        if (s8_equal(result, s8("null"))) {
            result = in->name;
        }
    }
    Assert(result.ptr && result.count > 0);
    return result;
}

static S8 label_rustc(const LabelInput *in, S8 first_word)
{
    S8List words = {};
    s8_list_push(&words, in->temp, first_word);
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if (arg.count <= 0) {
            continue;
        }
        if (s8_equal(arg, s8("--crate-name")) && i + 1 < in->argc) {
            return s8_format(in->temp, "%v crate", in->argv[i + 1]);
        }
        if (s8_starts_with(arg, s8("--crate-name="))) {
            return s8_format(in->temp, "%v crate", s8_from(arg, 13));
        }
        if (arg.ptr[0] == '-') {
            if (table_contains(rustc_value_options, ArrayCount(rustc_value_options), arg)) {
                i += 1;
            }
            continue;
        }
        S8 file = s8_path_last_component(arg, in->separator);
        s8_list_push(&words, in->temp, file);
    }
    return s8_list_join(in->temp, words, S8Join{S8{}, s8(" "), S8{}});
}

static S8 label_zig(const LabelInput *in)
{
    for (U32 i = 1; i + 1 < in->argc; i += 1) {
        if (s8_equal(in->argv[i], s8("--name"))) {
            return s8_format(in->temp, "zig %v %v", in->argv[1], in->argv[i + 1]);
        }
    }
    return in->name;
}

static S8 label_libtool(const LabelInput *in)
{
    for (U32 i = 1; i + 1 < in->argc; i += 1) {
        if (s8_equal(in->argv[i], s8("-o"))) {
            return s8_format(in->temp, "Create Library %v", s8_path_last_component(in->argv[i + 1], in->separator));
        }
    }
    return in->name;
}

// A precompiled module's output is "<name>-<hash>.pcm", sometimes with a
// leading "_"; the label is the module's name.
static S8 module_name_from_pcm(S8 output)
{
    S8 name = s8_strip_suffix(output, s8(".pcm"));
    name = s8_strip_prefix(name, s8("_"));
    return s8_before_last(name, '-');
}

static S8 label_compiler_driver(const LabelInput *in)
{
    S8List positional = {};
    I64 positional_count = 0;
    S8 output = {};
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if (arg.count <= 0 || arg.ptr[0] == '+') {
            continue;
        }
        if (s8_equal(arg, s8("-o")) && i + 1 < in->argc) {
            output = s8_path_last_component(in->argv[i + 1], in->separator);
            i += 1;
            continue;
        }
        if (arg.ptr[0] == '-') {
            if (table_contains(clang_value_options, ArrayCount(clang_value_options), arg)) {
                i += 1;
            }
            continue;
        }
        // A module map names its module by its folder.
        if (arg.count > 24) {
            arg = s8_strip_suffix(arg, s8("/Modules/module.modulemap"));
        }
        if (arg.count > 16) {
            arg = s8_strip_suffix(arg, s8("/module.modulemap"));
        }
        if (arg.count > 9) {
            arg = s8_strip_suffix(arg, s8(".modulemap"));
        }
        if (positional.total_size > 0) {
            s8_list_push(&positional, in->temp, s8(" "));
        }
        s8_list_push(&positional, in->temp, s8_path_last_component(arg, in->separator));
        positional_count += 1;
    }

    if (output.count >= 4 && s8_ends_with(output, s8(".pcm"))) {
        // Outputs such as ".pcm" or "_-1A2B.pcm" leave no module name; the
        // rules below still give a label then.
        S8 module = module_name_from_pcm(output);
        if (module.count > 0) {
            return module;
        }
    }
    S8 result = in->name;
    if (output.count > 0 && positional_count >= 2) {
        result = s8_format(in->temp, "%v %i Files \xE2\x86\x92 %v", in->name, (int)positional_count, output);
        Assert(result.ptr && result.count > 0);
        return result;
    }
    if (positional.total_size > 0) {
        result = s8_list_join(in->temp, positional, S8Join{});
        if (s8_equal(result, s8("null"))) {
            result = in->name;
        }
    }
    Assert(result.ptr && result.count > 0);
    return result;
}

static bool is_compiler_driver(S8 lower_name)
{
    static const S8 drivers[] = {s8("clang"), s8("clang++"), s8("c++"), s8("gcc"),
                                 s8("cc"),    s8("emcc"),    s8("em++"), s8("g++")};
    return table_contains(drivers, ArrayCount(drivers), lower_name);
}

// Lower-cased file name without a Windows ".exe" ending.
static S8 windows_program_name(Arena *temp, S8 path)
{
    S8 lower = s8_lower(temp, s8_path_last_component(path, '\\'));
    if (lower.count > 3 && s8_ends_with(lower, s8(".exe"))) {
        lower.count -= 4;
    }
    return lower;
}

// ---- Entry points -------------------------------------------------------------------

S8 command_line_label(Arena *arena, U8 separator, S8 executable, const S8 *argv, U32 argc)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    LabelInput in = {};
    in.temp = scratch.arena;
    in.separator = separator;
    in.argv = argv;
    in.argc = argc;
    in.name = s8_path_last_component(executable, separator);
    in.lower_name = s8_lower(in.temp, in.name);
    if (separator == '\\' && in.lower_name.count > 3 && s8_ends_with(in.lower_name, s8(".exe"))) {
        in.lower_name.count -= 4;
        in.name.count -= 4;
    }

    // Windows reports the whole command line as one text.
    if (separator == '\\' && argc == 1) {
        CommandLineArgs split = windows_split_command_line(argv[0], in.temp);
        if (split.argc == 0) {
            in.argc = 0;
        } else if (s8_equal(windows_program_name(in.temp, split.argv[0]), in.lower_name)) {
            in.argv = split.argv;
            in.argc = split.argc;
        } else {
            // The command line does not start with the program; put it in front.
            S8 *with_program = arena_push_array<S8>(in.temp, (I64)split.argc + 1);
            with_program[0] = in.name;
            memcpy(with_program + 1, split.argv, sizeof(S8) * split.argc);
            in.argv = with_program;
            in.argc = split.argc + 1;
        }
    }

    S8 n = in.lower_name;
    S8 label = {};
    if (separator == '\\' && s8_equal(n, s8("link"))) {
        label = label_link(&in);
    } else if (separator == '\\' && s8_equal(n, s8("cl"))) {
        label = label_msvc_compiler(&in);
    } else if (s8_equal(n, s8("rustc"))) {
        label = label_rustc(&in, in.name);
    } else if (separator == '\\' && s8_equal(n, s8("rustc-wrapper"))) {
        // The wrapper's own name comes first; the real rustc follows it.
        if (in.argc >= 2) {
            in.argv += 1;
            in.argc -= 1;
        }
        label = label_rustc(&in, s8("rustc"));
    } else if (in.argc < 2) {
        label = in.name;
    } else if (s8_equal(n, s8("zig"))) {
        label = label_zig(&in);
    } else if (s8_equal(n, s8("libtool"))) {
        label = label_libtool(&in);
    } else if (is_compiler_driver(n)) {
        label = label_compiler_driver(&in);
    } else {
        label = in.name;
    }

    // The label may point into the arguments or the split buffer, so it is
    // copied out before the scratch memory goes back.
    S8 result = s8_copy_terminated(arena, label);
    scratch_end(scratch);
    return result;
}

// Walks the command line once; with null `buffer` and `args` it only counts.
static U64 windows_split_scan(S8 line, U8 *buffer, S8 *args)
{
    const U8 *p = line.ptr;
    I64 n = line.count > 0 ? line.count : 0;
    I64 at = 0;
    I64 out = 0;
    U64 count = 0;
    for (;;) {
        while (at < n && (p[at] == ' ' || p[at] == '\t')) {
            at += 1;
        }
        if (at >= n) {
            break;
        }
        I64 start = out;
        bool quoted = false;
        while (at < n) {
            U8 c = p[at];
            if ((c == ' ' || c == '\t') && !quoted) {
                break;
            }
            if (c == '"') {
                quoted = !quoted;
                at += 1;
                continue;
            }
            if (c == '\\') {
                I64 run = 0;
                while (at < n && p[at] == '\\') {
                    run += 1;
                    at += 1;
                }
                bool before_quote = at < n && p[at] == '"';
                // Backslashes pair up only in front of a quote; elsewhere they
                // are path separators and stay as written.
                I64 written = before_quote ? run / 2 : run;
                if (buffer) {
                    memset(buffer + out, '\\', (size_t)written);
                }
                out += written;
                if (before_quote) {
                    at += 1;
                    if (run & 1) {
                        if (buffer) {
                            buffer[out] = '"';
                        }
                        out += 1;
                    } else {
                        quoted = !quoted;
                    }
                }
                continue;
            }
            if (buffer) {
                buffer[out] = c;
            }
            out += 1;
            at += 1;
        }
        if (args) {
            args[count] = S8{buffer + start, out - start};
        }
        count += 1;
    }
    Assert(out <= n);
    return count;
}

CommandLineArgs windows_split_command_line(S8 command_line, Arena *arena)
{
    CommandLineArgs result = {};
    U32 count = u32_from_u64(windows_split_scan(command_line, nullptr, nullptr));
    if (count == 0) {
        return result;
    }
    // Unescaping never lengthens the text, so one block of the line's size holds every argument.
    U8 *buffer = (U8 *)arena_push(arena, command_line.count, 1);
    result.argv = arena_push_array<S8>(arena, count);
    result.argc = u32_from_u64(windows_split_scan(command_line, buffer, result.argv));
    Assert(result.argc == count);
    return result;
}
