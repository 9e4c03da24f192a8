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

static S8 build_script_package(S8 path_in_folder, U8 separator);

// Cargo compiles every build script as the crate "build_script_build" into
// the package's own folder ("--out-dir target/debug/build/<package>-<hash>"),
// so the folder tells which package's script it is.
static S8 label_crate(const LabelInput *in, S8 crate)
{
    if (s8_equal(crate, s8("build_script_build"))) {
        for (U32 i = 1; i < in->argc; i += 1) {
            S8 arg = in->argv[i];
            S8 out_dir = {};
            if (s8_equal(arg, s8("--out-dir")) && i + 1 < in->argc) {
                out_dir = in->argv[i + 1];
            } else if (s8_starts_with(arg, s8("--out-dir="))) {
                out_dir = s8_from(arg, 10);
            } else {
                continue;
            }
            // The folder's name, as if a file were in it.
            S8 in_folder = s8_format(in->temp, "%v%cx", out_dir, in->separator);
            S8 package = build_script_package(in_folder, in->separator);
            if (package.count > 0) {
                return s8_format(in->temp, "%v build script crate", package);
            }
        }
    }
    return s8_format(in->temp, "%v crate", crate);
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
            return label_crate(in, in->argv[i + 1]);
        }
        if (s8_starts_with(arg, s8("--crate-name="))) {
            return label_crate(in, s8_from(arg, 13));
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

// ---- gcc's own programs, linkers and cargo ------------------------------------------

// "a<middle>b" without the formatter: these labels are made for most
// processes of a C build.
static S8 label_join(Arena *arena, S8 a, S8 middle, S8 b)
{
    S8 parts[] = {a, middle, b};
    return s8_concat(arena, ArrayCount(parts), parts);
}

// A file name the gcc driver gave one of its temporary files: "cc", six
// random letters or digits and an ending ("/tmp/ccGtJ9x5.s"). It names
// nothing the user wrote, so a label never shows it.
static bool is_gcc_temporary(S8 file)
{
    if (file.count < 10 || file.ptr[0] != 'c' || file.ptr[1] != 'c' || file.ptr[8] != '.') {
        return false;
    }
    for (I64 i = 2; i < 8; i += 1) {
        U8 c = file.ptr[i];
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) {
            return false;
        }
    }
    return true;
}

// Cargo names its outputs and folders "<name>-<16 hex digits>"; the name
// without that hash, or the text as it is when it has none.
static S8 without_cargo_hash(S8 name)
{
    S8 head = s8_before_last(name, '-');
    if (head.count == name.count || name.count - head.count != 17) {
        return name;
    }
    for (I64 i = head.count + 1; i < name.count; i += 1) {
        U8 c = name.ptr[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return name;
        }
    }
    return head;
}

// The last component of the folder a path names a file in ("" for none).
static S8 parent_folder_name(S8 path, U8 separator)
{
    S8 last = s8_path_last_component(path, separator);
    if (last.count >= path.count) {
        return S8{};
    }
    S8 folder = S8{path.ptr, path.count - last.count - 1};
    return s8_path_last_component(folder, separator);
}

// A build script's package, from the folder cargo builds and runs it in
// ("target/debug/build/<package>-<hash>"); empty when the folder has no hash.
static S8 build_script_package(S8 path_in_folder, U8 separator)
{
    S8 folder = parent_folder_name(path_in_folder, separator);
    S8 package = without_cargo_hash(folder);
    return package.count < folder.count ? package : S8{};
}

// The compilers proper that the gcc driver runs on each source.
static bool is_gcc_compiler_proper(S8 lower_name)
{
    static const S8 names[] = {s8("cc1"), s8("cc1plus"), s8("cc1obj"), s8("cc1objplus"), s8("f951")};
    return table_contains(names, ArrayCount(names), lower_name);
}

// Options the gcc driver passes its compilers proper with the value as the
// next argument.
static const S8 gcc_proper_value_options[] = {
    s8("--param"),  s8("-A"),           s8("-D"),         s8("-I"),           s8("-MD"),
    s8("-MF"),      s8("-MMD"),         s8("-MQ"),        s8("-MT"),          s8("-U"),
    s8("-auxbase"), s8("-auxbase-strip"), s8("-dumpbase"), s8("-dumpbase-ext"), s8("-dumpdir"),
    s8("-idirafter"), s8("-imacros"),   s8("-imultiarch"), s8("-imultilib"),  s8("-include"),
    s8("-iprefix"), s8("-iquote"),      s8("-isysroot"),  s8("-isystem"),     s8("-iwithprefix"),
    s8("-iwithprefixbefore"), s8("-o"),
};
static_assert(ArrayCount(gcc_proper_value_options) == 27);

// "cc1 in parse.c": the source it compiles, or the name the driver gave its
// outputs when it reads standard input.
static S8 label_gcc_compiler_proper(const LabelInput *in)
{
    S8 source = {};
    S8 dumpbase = {};
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if (arg.count <= 0) {
            continue;
        }
        if (arg.ptr[0] == '-' && arg.count > 1) {
            // Most options are flags ("-quiet", "-O2", "-fPIC"); the table's
            // start with one of these letters.
            bool may_take_value = memchr("-ADIMUadio", arg.ptr[1], 10) != nullptr;
            if (may_take_value &&
                table_contains(gcc_proper_value_options, ArrayCount(gcc_proper_value_options), arg) &&
                i + 1 < in->argc) {
                if (s8_equal(arg, s8("-dumpbase"))) {
                    dumpbase = in->argv[i + 1];
                }
                i += 1;
            }
            continue;
        }
        if (source.count == 0 && !s8_equal(arg, s8("-"))) {
            source = s8_path_last_component(arg, in->separator);
        }
    }
    S8 what = source.count > 0 ? source : s8_path_last_component(dumpbase, in->separator);
    return what.count > 0 ? label_join(in->temp, in->name, s8(" in "), what) : in->name;
}

static bool ends_with_word(S8 lower_name, S8 word)
{
    return s8_equal(lower_name, word) ||
           (s8_ends_with(lower_name, word) && lower_name.count > word.count &&
            lower_name.ptr[lower_name.count - word.count - 1] == '-');
}

// GNU as, and as a cross toolchain names it ("x86_64-w64-mingw32-as").
static bool is_assembler(S8 lower_name)
{
    return ends_with_word(lower_name, s8("as"));
}

// The linkers, gcc's collect2 that runs them, and their target-prefixed
// names ("x86_64-linux-gnu-ld", "rust-lld", "wasm-ld").
static bool is_linker(S8 lower_name)
{
    static const S8 names[] = {s8("ld"),   s8("ld.bfd"), s8("ld.gold"), s8("ld.lld"),  s8("ld64.lld"),
                               s8("lld"),  s8("gold"),   s8("mold"),    s8("collect2")};
    for (const S8 &name : names) {
        if (ends_with_word(lower_name, name)) {
            return true;
        }
    }
    return false;
}

// The file an assembler or linker writes: "-o FILE", "--output FILE" or
// "--output=FILE"; the last one counts, as for the programs themselves.
static S8 output_argument(const LabelInput *in)
{
    S8 output = {};
    for (U32 i = 1; i < in->argc; i += 1) {
        S8 arg = in->argv[i];
        if ((s8_equal(arg, s8("-o")) || s8_equal(arg, s8("--output"))) && i + 1 < in->argc) {
            output = in->argv[i + 1];
            i += 1;
        } else if (s8_starts_with(arg, s8("--output="))) {
            output = s8_from(arg, 9);
        }
    }
    return output;
}

// "as → parse.o", "ld → app": what the program writes, unless that is one of
// gcc's temporary files. Cargo's hashes are left out of the name, and a build
// script's executable is named by its package.
static S8 label_writer(const LabelInput *in)
{
    S8 output = output_argument(in);
    S8 file = s8_path_last_component(output, in->separator);
    if (file.count == 0 || is_gcc_temporary(file)) {
        return in->name;
    }
    S8 name = without_cargo_hash(file);
    if (name.count < file.count && s8_equal(name, s8("build_script_build"))) {
        S8 package = build_script_package(output, in->separator);
        if (package.count > 0) {
            return s8_format(in->temp, "%v \xE2\x86\x92 %v build script", in->name, package);
        }
    }
    return label_join(in->temp, in->name, s8(" \xE2\x86\x92 "), name);
}

// Cargo runs a package's build script as
// "target/<profile>/build/<package>-<hash>/build-script-build".
static bool is_build_script(S8 lower_name)
{
    return s8_starts_with(lower_name, s8("build-script-"));
}

static S8 label_build_script(const LabelInput *in, S8 executable)
{
    S8 package = build_script_package(executable, in->separator);
    return package.count > 0 ? s8_format(in->temp, "%v build script", package) : in->name;
}

// ---- Scripts -----------------------------------------------------------------------------

// How an interpreter reads its command line up to the script: which option
// letters mean the program comes from the command line or standard input
// instead of a file, which take a value (the rest of the option, or the next
// argument), which long options take the next argument, and whether "-m"
// names a module to run instead (Python).
struct InterpreterRules {
    const char *inline_letters;
    const char *value_letters;
    const S8 *long_value_options;
    U32 long_value_option_count;
    bool plus_options; // "+x" is an option too (shells)
    bool module_option;
};

static const S8 shell_long_values[] = {s8("--rcfile"), s8("--init-file")};
static const S8 python_long_values[] = {s8("--check-hash-based-pycs")};
static const S8 node_long_values[] = {s8("--require"), s8("--import"), s8("--loader")};

static const InterpreterRules shell_rules = {"cs", "oO", shell_long_values, ArrayCount(shell_long_values), true, false};
static const InterpreterRules python_rules = {"c", "WX", python_long_values, ArrayCount(python_long_values), false, true};
static const InterpreterRules perl_rules = {"eE", "0CdDiIlmMx", nullptr, 0, false, false};
static const InterpreterRules ruby_rules = {"e", "0CEFIiKrTWx", nullptr, 0, false, false};
static const InterpreterRules node_rules = {"ep", "r", node_long_values, ArrayCount(node_long_values), false, false};
static const InterpreterRules lua_rules = {"e", "l", nullptr, 0, false, false};
static const InterpreterRules php_rules = {"rBRE", "dcz", nullptr, 0, false, false};

// `name` is `prefix`, or `prefix` and a version ("python3.11", "perl5.36.0").
static bool is_versioned(S8 name, S8 prefix)
{
    if (!s8_starts_with(name, prefix)) {
        return false;
    }
    for (I64 i = prefix.count; i < name.count; i += 1) {
        if (!((name.ptr[i] >= '0' && name.ptr[i] <= '9') || name.ptr[i] == '.')) {
            return false;
        }
    }
    return true;
}

static const InterpreterRules *interpreter_rules(S8 lower_name)
{
    static const S8 shells[] = {s8("sh"),  s8("bash"), s8("dash"), s8("zsh"),
                                s8("ksh"), s8("mksh"), s8("ash"),  s8("yash")};
    if (table_contains(shells, ArrayCount(shells), lower_name)) {
        return &shell_rules;
    }
    if (is_versioned(lower_name, s8("python")) || is_versioned(lower_name, s8("pypy"))) {
        return &python_rules;
    }
    if (is_versioned(lower_name, s8("perl"))) {
        return &perl_rules;
    }
    if (is_versioned(lower_name, s8("ruby"))) {
        return &ruby_rules;
    }
    if (s8_equal(lower_name, s8("node")) || s8_equal(lower_name, s8("nodejs"))) {
        return &node_rules;
    }
    if (is_versioned(lower_name, s8("lua")) || s8_equal(lower_name, s8("luajit"))) {
        return &lua_rules;
    }
    if (is_versioned(lower_name, s8("php"))) {
        return &php_rules;
    }
    return nullptr;
}

// Where the script's name starts in an interpreter's arguments (argument
// `script`, from byte `offset`: "-mvenv"); `script` is argc when the program
// is not in a file.
struct ScriptAt {
    U32 script;
    I64 offset;
    bool module;
};

static ScriptAt find_script(const InterpreterRules *rules, const S8 *argv, U32 argc)
{
    const ScriptAt none = {argc, 0, false};
    for (U32 i = 1; i < argc; i += 1) {
        S8 arg = argv[i];
        bool option = arg.count > 1 && (arg.ptr[0] == '-' || (rules->plus_options && arg.ptr[0] == '+'));
        if (!option) {
            // A lone "-" reads the program from standard input.
            return s8_equal(arg, s8("-")) ? none : ScriptAt{i, 0, false};
        }
        if (arg.ptr[1] == '-') {
            if (arg.count == 2) {
                return i + 1 < argc ? ScriptAt{i + 1, 0, false} : none;
            }
            if (s8_equal(arg, s8("--eval")) || s8_equal(arg, s8("--print")) || s8_equal(arg, s8("--command"))) {
                return none;
            }
            if (table_contains(rules->long_value_options, rules->long_value_option_count, arg)) {
                i += 1;
            }
            continue; // other long options are flags
        }
        for (I64 k = 1; k < arg.count; k += 1) {
            U8 letter = arg.ptr[k];
            if (letter && strchr(rules->inline_letters, letter)) {
                return none;
            }
            bool module = rules->module_option && letter == 'm';
            if (module || (letter && strchr(rules->value_letters, letter))) {
                // The value is the rest of the option, or the next argument.
                bool attached = k + 1 < arg.count;
                if (module) {
                    return attached ? ScriptAt{i, k + 1, true} : i + 1 < argc ? ScriptAt{i + 1, 0, true} : none;
                }
                i += attached ? 0 : 1;
                break;
            }
        }
    }
    return none;
}

// A script started through its "#!" line runs under the interpreter the line
// names, which comes first in its arguments; the executable is the script.
// Only a short first argument can name one, which spares most programs the
// lower-casing.
static const InterpreterRules *hashbang_interpreter(const LabelInput *in)
{
    S8 first = s8_path_last_component(in->argv[0], in->separator);
    if (first.count == 0 || first.count > 16 || s8_equal(first, in->name)) {
        return nullptr;
    }
    return interpreter_rules(in->separator == '\\' ? windows_program_name(in->temp, first)
                                                    : s8_lower(in->temp, first));
}

// Longest label a script's arguments are added to; the rest reads "…".
#define SCRIPT_LABEL_MAX 160

// GNU libtool's modes, each with the shortest abbreviation libtool takes for
// it as its first argument after the options.
struct LibtoolMode {
    S8 name;
    I64 shortest;
};
static const LibtoolMode libtool_modes[] = {
    {s8("clean"), 2},   {s8("compile"), 1}, {s8("execute"), 1}, {s8("finish"), 1},
    {s8("install"), 1}, {s8("link"), 1},    {s8("relink"), 6},  {s8("uninstall"), 1},
};

static S8 libtool_mode_from_word(S8 word, bool abbreviated)
{
    for (const LibtoolMode &mode : libtool_modes) {
        I64 shortest = abbreviated ? mode.shortest : mode.name.count;
        if (word.count >= shortest && word.count <= mode.name.count && s8_starts_with(mode.name, word)) {
            return mode.name;
        }
    }
    return S8{};
}

// "libtool compile jv.lo", "libtool link jq", "libtool install libjq.la": the
// mode and what it makes (the "-o" output; for the other modes the first file
// the mode's command names). Empty when the arguments name no mode.
static S8 label_gnu_libtool(const LabelInput *in, const S8 *args, U32 count)
{
    S8 mode = {};
    U32 at = 0;
    for (; at < count && mode.count == 0; at += 1) {
        S8 arg = args[at];
        if (s8_starts_with(arg, s8("--mode="))) {
            mode = libtool_mode_from_word(s8_from(arg, 7), false);
        } else if (s8_equal(arg, s8("--mode")) && at + 1 < count) {
            mode = libtool_mode_from_word(args[++at], false);
        } else if ((s8_equal(arg, s8("--tag")) || s8_equal(arg, s8("-W")) || s8_equal(arg, s8("--warnings"))) &&
                   at + 1 < count) {
            at += 1;
        } else if (arg.count > 0 && arg.ptr[0] != '-') {
            mode = libtool_mode_from_word(arg, true);
            if (mode.count == 0) {
                return S8{};
            }
        }
    }
    if (mode.count == 0) {
        return S8{};
    }
    // The mode's own arguments: a command (the compiler, install, rm) and its
    // arguments; "finish" names folders only.
    bool has_command = !s8_equal(mode, s8("finish"));
    S8 output = {};
    for (U32 i = at; i + 1 < count; i += 1) {
        if (s8_equal(args[i], s8("-o"))) {
            output = args[++i];
        }
    }
    if (output.count > 0) {
        return s8_format(in->temp, "libtool %v %v", mode, s8_path_last_component(output, in->separator));
    }
    S8 first = {};
    S8 last = {};
    U32 positional = 0;
    for (U32 i = at; i < count; i += 1) {
        S8 arg = args[i];
        if (s8_equal(arg, s8("-o")) && i + 1 < count) {
            i += 1;
            continue;
        }
        if (arg.count == 0 || arg.ptr[0] == '-') {
            if (table_contains(clang_value_options, ArrayCount(clang_value_options), arg)) {
                i += 1;
            }
            continue;
        }
        positional += 1;
        if (has_command && positional == 1) {
            continue;
        }
        if (first.count == 0) {
            first = arg;
        }
        last = arg;
    }
    // A compile names its source last; the other commands their files first
    // (install's last one is where they go).
    S8 what = s8_path_last_component(s8_equal(mode, s8("compile")) ? last : first, in->separator);
    if (what.count == 0) {
        return s8_format(in->temp, "libtool %v", mode);
    }
    return s8_format(in->temp, "libtool %v %v", mode, what);
}

// A script run by an interpreter, named by the script and its arguments
// ("configure --prefix=/usr"; libtool by its mode). The interpreter's name
// when the program is not in a file ("sh -c ...", "python3 -c ...").
static S8 label_script(const LabelInput *in, const InterpreterRules *rules, S8 interpreter)
{
    ScriptAt at = find_script(rules, in->argv, in->argc);
    if (at.script >= in->argc) {
        return interpreter;
    }
    S8 script = s8_from(in->argv[at.script], at.offset);
    if (!at.module) {
        script = s8_path_last_component(script, in->separator);
    }
    if (script.count == 0) {
        return interpreter;
    }
    const S8 *args = in->argv + at.script + 1;
    U32 count = in->argc - at.script - 1;
    if (!at.module && s8_equal(script, s8("libtool"))) {
        S8 libtool = label_gnu_libtool(in, args, count);
        if (libtool.count > 0) {
            return libtool;
        }
    }
    S8List words = {};
    s8_list_push(&words, in->temp, script);
    for (U32 i = 0; i < count; i += 1) {
        if (words.total_size + 1 + args[i].count > SCRIPT_LABEL_MAX) {
            s8_list_push(&words, in->temp, s8(" \xE2\x80\xA6"));
            break;
        }
        s8_list_push(&words, in->temp, s8(" "));
        s8_list_push(&words, in->temp, args[i]);
    }
    return s8_list_join(in->temp, words, S8Join{});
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
    } else if (is_build_script(n)) {
        label = label_build_script(&in, executable);
    } else if (in.argc < 2) {
        label = in.name;
    } else if (const InterpreterRules *rules = interpreter_rules(n)) {
        label = label_script(&in, rules, in.name);
    } else if (const InterpreterRules *hashbang = hashbang_interpreter(&in)) {
        label = label_script(&in, hashbang, in.name);
    } else if (s8_equal(n, s8("zig"))) {
        label = label_zig(&in);
    } else if (s8_equal(n, s8("libtool"))) {
        label = label_libtool(&in);
    } else if (is_compiler_driver(n)) {
        label = label_compiler_driver(&in);
    } else if (is_gcc_compiler_proper(n)) {
        label = label_gcc_compiler_proper(&in);
    } else if (is_assembler(n) || is_linker(n)) {
        label = label_writer(&in);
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
