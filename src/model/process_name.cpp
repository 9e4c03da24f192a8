/*
 * Derives what is shown for a process and how its program is classed, from executable paths and
 * command lines. Classification cuts the path down to a file name and looks that up in fixed
 * tables. Labels are built in scratch memory and then interned in the capture's strings, so equal
 * labels share one address that stays valid as long as the capture. Exec and early process records
 * keep their label after the first request, and fork labels build on the parent's label through a
 * small cache keyed by its address.
 */
#include "model/process_name.h"

#include "model/arg_parse.h"

// ---- Paths ------------------------------------------------------------------------------

U8 os_path_separator(U8 platform)
{
    // The separator doubles as the Windows flag: the functions below test for '\\' and are not
    // given the platform.
    switch (platform) {
    case Platform_Windows:
        return '\\';
    case Platform_MacOS:
    case Platform_Linux:
    case Platform_Other:
        return '/';
    default:
        InvalidPath();
    }
}

// Folds only A to Z, and only in `s`, so `lower` must already be lower case. Other bytes, such as
// those of UTF-8 letters, must match exactly.
static bool equals_nocase(S8 s, S8 lower)
{
    if (s.count != lower.count) {
        return false;
    }
    for (I64 i = 0; i < s.count; i += 1) {
        U8 c = s.ptr[i];
        if (c >= 'A' && c <= 'Z') {
            c = (U8)(c + ('a' - 'A'));
        }
        if (c != lower.ptr[i]) {
            return false;
        }
    }
    return true;
}

// The result is a shorter view of the same bytes: "CL.EXE" (count 6) becomes "CL" (count 2), with
// no zero byte after it. Callers must go by the count.
static S8 drop_exe_suffix(S8 name)
{
    if (name.count > 3 && equals_nocase(S8{name.ptr + name.count - 4, 4}, s8(".exe"))) {
        name.count -= 4;
    }
    return name;
}

// ---- Tool classes ---------------------------------------------------------------------

static const S8 build_driver_names[] = {
    s8("make"), s8("cmake"), s8("gmake"), s8("ninja"), s8("xcodebuild"), s8("mesen"), s8("cargo"),
};

// Names here must be lower case and complete, since a lookup compares whole lowered names:
// "python3" needs its own entry beside "python", and "python3.11" matches neither.
static const S8 interpreter_names[] = {
    s8("bash"), s8("sh"),  s8("ksh"),    s8("zsh"),     s8("bun"),  s8("lua"),
    s8("node"), s8("perl"), s8("python"), s8("python3"), s8("ruby"), s8("php"),
};

static const S8 utility_names[] = {
    s8("bzip2"),     s8("bat"),   s8("cat"),   s8("chdir"),   s8("chgrp"), s8("chmod"), s8("chown"),
    s8("cp"),        s8("defaults"), s8("ditto"), s8("echo"), s8("env"),   s8("file"),  s8("gunzip"),
    s8("grep"),      s8("gzip"),  s8("hdiutil"), s8("head"),  s8("kill"),  s8("launchctl"), s8("less"),
    s8("ln"),        s8("ls"),    s8("mkdir"), s8("more"),    s8("mv"),    s8("open"),  s8("print"),
    s8("printf"),    s8("pwd"),   s8("rg"),    s8("rm"),      s8("rmdir"), s8("sed"),   s8("spctl"),
    s8("stat"),      s8("tail"),  s8("tar"),   s8("touch"),   s8("umask"), s8("xz"),
};
// Adding or removing a name means changing its table's count here as well.
static_assert(ArrayCount(build_driver_names) == 7 && ArrayCount(interpreter_names) == 12 &&
              ArrayCount(utility_names) == 41);

static bool name_in(const S8 *table, I64 count, S8 name)
{
    for (I64 i = 0; i < count; i += 1) {
        if (s8_equal(table[i], name)) {
            return true;
        }
    }
    return false;
}

// The tables are searched in order and the first hit decides, so a name put in two of them would
// take the earlier class.
ToolClass tool_class_from_name(S8 file_name)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 lower = s8_lower(scratch.arena, file_name);
    ToolClass result = ToolClass_Other;
    if (name_in(build_driver_names, ArrayCount(build_driver_names), lower)) {
        result = ToolClass_BuildDriver;
    } else if (name_in(interpreter_names, ArrayCount(interpreter_names), lower)) {
        result = ToolClass_Interpreter;
    } else if (name_in(utility_names, ArrayCount(utility_names), lower)) {
        result = ToolClass_Utility;
    }
    scratch_end(scratch);
    return result;
}

ToolClass tool_class_from_executable(S8 executable, U8 separator)
{
    S8 name = s8_path_last_component(executable, separator);
    // Windows programs carry ".exe"; without dropping it none of them would
    // ever match the table.
    if (separator == '\\') {
        // `C:\bin\Ninja.EXE` gives "Ninja.EXE", then "Ninja", which is lowered to "ninja" and
        // found among the build drivers.
        name = drop_exe_suffix(name);
    }
    return tool_class_from_name(name);
}

// ---- Collapsing -----------------------------------------------------------------------

bool is_rustc_executable(S8 executable, U8 separator)
{
    S8 name = s8_path_last_component(executable, separator);
    if (separator != '\\') {
        return s8_equal(name, s8("rustc")) || s8_equal(name, s8("rustc-wrapper"));
    }
    name = drop_exe_suffix(name);
    return equals_nocase(name, s8("rustc")) || equals_nocase(name, s8("rustc-wrapper"));
}

bool exec_collapses_process(S8 executable, U8 separator)
{
    S8 name = s8_path_last_component(executable, separator);
    return s8_equal(name, s8("clang++")) || s8_equal(name, s8("ibtool")) || s8_equal(name, s8("actool")) ||
           is_rustc_executable(executable, separator);
}

// ---- Labels ---------------------------------------------------------------------------

static const S8 label_empty = s8("");

S8 process_label_intern(Capture *c, S8 text)
{
    if (text.count <= 0) {
        // Every empty text uses the one literal, so it needs no copy in the arena.
        text = label_empty;
    }
    HashMapInsert ins = hm_insert(&c->strings.map, &text);
    S8 *key = (S8 *)ins.key;
    // A text that is already in the set keeps its key and its index, so asking for a label never
    // takes a number away from an event's text.
    if (!ins.found) {
        if (text.count > 0) {
            // The caller's bytes may be scratch memory, so a new key is pointed at a copy in the
            // capture's arena. The extra byte holds a closing zero that the count leaves out.
            U8 *copy = (U8 *)arena_push(&c->arena, text.count + 1, 1);
            memcpy(copy, text.ptr, (size_t)text.count);
            copy[text.count] = 0;
            key->ptr = copy;
        }
        // In the set, but without an index until an event refers to it.
        I32 no_index = -1;
        memcpy(ins.value, &no_index, sizeof(no_index));
    }
    return *key;
}

S8 process_label(Capture *c, U32 executable, const S8 *argv, U32 argc)
{
    // Id 1 is index 0 of the string set, so id 5 reads index 4.
    S8 path = executable ? string_set_get(&c->strings, i32_from_i64((I64)executable - 1)) : label_empty;
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 label = command_line_label(scratch.arena, os_path_separator(c->platform), path, argv, argc);
    // Must come before scratch_end, because `label` may still lie in scratch memory.
    S8 result = process_label_intern(c, label);
    scratch_end(scratch);
    return result;
}

S8 process_exec_label(Capture *c, ProcessExec *exec)
{
    // A count of 0 means "not computed yet". A label that really is empty is therefore worked out
    // again on each call, with the same result.
    if (exec->name.count == 0) {
        exec->name = process_label(c, exec->executable, exec->argv, exec->argc);
    }
    return exec->name;
}

S8 process_exec_label(Capture *c, ProcessInfo *info)
{
    if (info->name.count == 0) {
        info->name = process_label(c, info->executable, info->argv, info->argc);
    }
    return info->name;
}

bool process_exec_label_is_program(Capture *c, ProcessExec *exec)
{
    S8 label = process_exec_label(c, exec);
    // Without an executable there is no file name to compare, so only an empty label says nothing
    // more.
    if (!exec->executable) {
        return label.count == 0;
    }
    U8 separator = os_path_separator(c->platform);
    S8 path = string_set_get(&c->strings, i32_from_i64((I64)exec->executable - 1));
    S8 name = s8_path_last_component(path, separator);
    if (separator == '\\') {
        name = drop_exe_suffix(name);
    }
    return s8_equal(label, name);
}

// Longest parent label a fork label is still built from.
#define FORK_LABEL_MAX 256

S8 process_fork_label(Capture *c, Process *parent, ProcessInfo *parent_info)
{
    S8 parent_label = s8("unknown");
    if (parent) {
        parent_label = process_exec_label(c, parent->last_exec);
    } else if (parent_info) {
        parent_label = process_exec_label(c, parent_info);
    }
    // Each level of forks without an exec adds "fork of ": a recording made
    // to harm could nest them until the labels alone fill the memory. Past a
    // length no one reads, a fork keeps its parent's label.
    if (parent_label.count > FORK_LABEL_MAX) {
        return parent_label;
    }
    // Interned labels are never freed, so one address is one text for the
    // capture's lifetime; the literal "unknown" is one address too.
    ForkLabelCache *cache = &c->fork_labels;
    // The multiplication spreads nearby addresses and the shift keeps the top 4 bits, a number
    // from 0 to 15, before the remainder picks the slot.
    U32 slot = (U32)(((uintptr_t)parent_label.ptr * 0x9e3779b97f4a7c15ull) >> 60) % FORK_LABEL_CACHE_SLOTS;
    // Comparing addresses is enough for interned labels. The null test keeps an unused slot from
    // matching a label without a pointer.
    if (cache->parent_label[slot] == parent_label.ptr && parent_label.ptr) {
        return cache->label[slot];
    }
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    S8 label = s8_format(scratch.arena, "fork of %v", parent_label);
    S8 result = process_label_intern(c, label);
    scratch_end(scratch);
    // Two parents that share a slot replace each other's entry. That costs another format and
    // lookup, never a wrong label.
    cache->parent_label[slot] = parent_label.ptr;
    cache->label[slot] = result;
    return result;
}
