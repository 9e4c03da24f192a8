// The portable part of launching: choosing the shell, joining the command
// line and base64.
#include "os/os_launch.h"

#include <stdlib.h>

bool os_launch_debug(void)
{
    const char *value = getenv("TNW_DEBUG");
    return value && value[0];
}

// ---- The build's user ---------------------------------------------------------------

static const LaunchUser *g_launch_user;

void os_launch_user_set(const LaunchUser *user)
{
    g_launch_user = user;
}

const LaunchUser *os_launch_user(void)
{
    return g_launch_user;
}

// ---- Shell choice -------------------------------------------------------------------

// Shells known to take "-c <command>"; a parent running one of them is the
// shell the user typed the command into.
static const S8 launch_known_shells[] = {
    s8("sh"), s8("bash"), s8("dash"), s8("zsh"), s8("ksh"), s8("mksh"), s8("fish"),
};

S8 os_shell_choose(S8 parent_program, S8 shell_env)
{
    S8 name = parent_program;
    for (I64 i = name.count - 1; i >= 0; i -= 1) {
        if (name.ptr[i] == '/') {
            s8_skip(&name, i + 1);
            break;
        }
    }
    // Only a full path is run: a bare name would be looked up on a PATH the
    // caller may have replaced.
    if (parent_program.count > 0 && parent_program.ptr[0] == '/') {
        for (I64 i = 0; i < ArrayCount(launch_known_shells); i += 1) {
            if (s8_equal(name, launch_known_shells[i])) {
                return parent_program;
            }
        }
    }
    if (shell_env.count > 0 && shell_env.ptr[0] == '/') {
        return shell_env;
    }
    return s8("/bin/sh");
}

// ---- Command line -------------------------------------------------------------------

OsShellKind os_shell_kind(S8 shell)
{
    S8 name = shell;
    for (I64 i = name.count - 1; i >= 0; i -= 1) {
        if (name.ptr[i] == '/' || name.ptr[i] == '\\') {
            s8_skip(&name, i + 1);
            break;
        }
    }
    auto is = [&](const char *known) {
        S8 k = s8_from_cstr(known, (I64)strlen(known));
        if (name.count != k.count) {
            return false;
        }
        for (I64 i = 0; i < k.count; i += 1) {
            U8 c = name.ptr[i] >= 'A' && name.ptr[i] <= 'Z' ? (U8)(name.ptr[i] + 32) : name.ptr[i];
            if (c != k.ptr[i]) {
                return false;
            }
        }
        return true;
    };
    if (is("fish")) {
        return OsShellKind_Fish;
    }
    if (is("cmd.exe")) {
        return OsShellKind_Cmd;
    }
    if (is("pwsh.exe") || is("powershell.exe")) {
        return OsShellKind_PowerShell;
    }
    return OsShellKind_Posix;
}

// Bytes every POSIX shell and fish take literally in a bare word. "=" is left
// out at the start, where zsh would expand "=name" to a program's path.
static bool launch_bare_word(S8 arg)
{
    if (arg.count == 0 || arg.ptr[0] == '=') {
        return false;
    }
    for (I64 i = 0; i < arg.count; i += 1) {
        U8 c = arg.ptr[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || c == '.' || c == '/' || c == ',' || c == ':' ||
                     c == '+' || c == '@' || c == '=';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The C runtime's reading of a command line (CommandLineToArgvW): quoted when
// empty or holding a blank or a quote; inside, a quote is preceded by a
// backslash and every backslash run before a quote (or the closing one) is
// doubled.
static void launch_quote_windows_argument(S8List *out, Arena *arena, S8 arg)
{
    bool needs_quotes = arg.count == 0;
    for (I64 i = 0; i < arg.count && !needs_quotes; i += 1) {
        U8 c = arg.ptr[i];
        needs_quotes = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"';
    }
    if (!needs_quotes) {
        s8_list_push(out, arena, arg);
        return;
    }
    s8_list_push(out, arena, s8("\""));
    for (I64 i = 0; i < arg.count;) {
        I64 backslashes = 0;
        while (i < arg.count && arg.ptr[i] == '\\') {
            backslashes += 1;
            i += 1;
        }
        if (i == arg.count) {
            // Doubled, so the closing quote stays a quote.
            for (I64 k = 0; k < backslashes * 2; k += 1) {
                s8_list_push(out, arena, s8("\\"));
            }
        } else if (arg.ptr[i] == '"') {
            for (I64 k = 0; k < backslashes * 2 + 1; k += 1) {
                s8_list_push(out, arena, s8("\\"));
            }
            s8_list_push(out, arena, s8("\""));
            i += 1;
        } else {
            for (I64 k = 0; k < backslashes; k += 1) {
                s8_list_push(out, arena, s8("\\"));
            }
            s8_list_push(out, arena, S8{arg.ptr + i, 1});
            i += 1;
        }
    }
    s8_list_push(out, arena, s8("\""));
}

// Words that a shell reads as its own syntax in a command's place (POSIX,
// bash, zsh, ksh and fish keywords) unless they are quoted.
static bool launch_reserved_word(S8 word)
{
    static const char *const reserved[] = {
        "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in", "then", "until", "while",
        "function", "select", "time", "coproc", "foreach", "end", "repeat", "nocorrect", "noglob",
        "begin", "switch", "not", "and", "or",
    };
    for (const char *known : reserved) {
        if (s8_equal(word, s8_from_cstr(known, (I64)strlen(known)))) {
            return true;
        }
    }
    return false;
}

// `command_word`: the argument is the program, where "name=value" would be an
// assignment and a keyword would be syntax.
static S8 launch_quote(Arena *arena, OsShellKind shell, S8 arg, bool command_word)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    S8List parts = {};
    switch (shell) {
    case OsShellKind_Posix:
    case OsShellKind_Fish:
        if (launch_bare_word(arg) &&
            !(command_word && (s8_find(arg, 0, s8("=")) < arg.count || launch_reserved_word(arg)))) {
            s8_list_push(&parts, scratch.arena, arg);
            break;
        }
        s8_list_push(&parts, scratch.arena, s8("'"));
        for (I64 i = 0; i < arg.count; i += 1) {
            U8 c = arg.ptr[i];
            // POSIX single quotes take nothing but the closing quote, so a
            // quote closes, is escaped and reopens; fish's take \' and \\.
            if (c == '\'' && shell == OsShellKind_Posix) {
                s8_list_push(&parts, scratch.arena, s8("'\\''"));
            } else if ((c == '\'' || c == '\\') && shell == OsShellKind_Fish) {
                s8_list_push(&parts, scratch.arena, s8("\\"));
                s8_list_push(&parts, scratch.arena, S8{arg.ptr + i, 1});
            } else {
                s8_list_push(&parts, scratch.arena, S8{arg.ptr + i, 1});
            }
        }
        s8_list_push(&parts, scratch.arena, s8("'"));
        break;
    case OsShellKind_PowerShell:
        // Single quotes take everything literally but themselves, doubled;
        // PowerShell counts the typographic single quotes (U+2018 to U+201B)
        // as quotes too.
        s8_list_push(&parts, scratch.arena, s8("'"));
        for (I64 i = 0; i < arg.count; i += 1) {
            bool typographic = i + 2 < arg.count && arg.ptr[i] == 0xE2 && arg.ptr[i + 1] == 0x80 &&
                               arg.ptr[i + 2] >= 0x98 && arg.ptr[i + 2] <= 0x9B;
            I64 width = typographic ? 3 : 1;
            if (typographic || arg.ptr[i] == '\'') {
                s8_list_push(&parts, scratch.arena, S8{arg.ptr + i, width});
            }
            s8_list_push(&parts, scratch.arena, S8{arg.ptr + i, width});
            i += width - 1;
        }
        s8_list_push(&parts, scratch.arena, s8("'"));
        break;
    case OsShellKind_Cmd: {
        // The runtime's quoting first; then every character cmd acts on gets
        // a caret, quotes included, so cmd never enters its own quoted state
        // and takes the whole line literally. A caret before "%" breaks the
        // variable's name, which cmd then leaves as it is.
        S8List quoted = {};
        launch_quote_windows_argument(&quoted, scratch.arena, arg);
        S8 plain = s8_list_join(scratch.arena, quoted, S8Join{});
        for (I64 i = 0; i < plain.count; i += 1) {
            U8 c = plain.ptr[i];
            if (c == '(' || c == ')' || c == '%' || c == '!' || c == '^' || c == '"' || c == '<' ||
                c == '>' || c == '&' || c == '|') {
                s8_list_push(&parts, scratch.arena, s8("^"));
            }
            s8_list_push(&parts, scratch.arena, S8{plain.ptr + i, 1});
        }
        break;
    }
    }
    S8 result = s8_list_join(arena, parts, S8Join{});
    scratch_end(scratch);
    return result;
}

S8 os_shell_quote(Arena *arena, OsShellKind shell, S8 arg)
{
    return launch_quote(arena, shell, arg, false);
}

S8 os_command_line_from_args(Arena *arena, OsShellKind shell, I64 count, const char *const *args)
{
    ArenaTemp scratch = scratch_begin(&arena, 1);
    I64 given = 0;
    for (I64 i = 0; i < count; i += 1) {
        given += args[i] ? 1 : 0;
    }
    S8List parts = {};
    // PowerShell reads a quoted first word as a text, not a command: the call
    // operator runs it.
    if (given > 1 && shell == OsShellKind_PowerShell) {
        s8_list_push(&parts, scratch.arena, s8("&"));
    }
    for (I64 i = 0; i < count; i += 1) {
        if (!args[i]) {
            continue;
        }
        S8 arg = s8_from_cstr(args[i], (I64)strlen(args[i]));
        bool command_word = !parts.first || (shell == OsShellKind_PowerShell && !parts.first->next);
        if (parts.first) {
            s8_list_push(&parts, scratch.arena, s8(" "));
        }
        // One argument is a command line of the shell's own syntax.
        s8_list_push(&parts, scratch.arena, given == 1 ? arg : launch_quote(scratch.arena, shell, arg, command_word));
    }
    S8 joined = s8_list_join(scratch.arena, parts, S8Join{});
    U8 *buffer = arena_push_array<U8>(arena, joined.count + 1);
    if (joined.count > 0) {
        memcpy(buffer, joined.ptr, (size_t)joined.count);
    }
    buffer[joined.count] = 0;
    scratch_end(scratch);
    return S8{buffer, joined.count};
}

S8 os_program_from_args(I64 count, const char *const *args)
{
    I64 given = 0;
    const char *first = nullptr;
    for (I64 i = 0; i < count; i += 1) {
        if (args[i]) {
            first = given == 0 ? args[i] : first;
            given += 1;
        }
    }
    if (!first) {
        return S8{};
    }
    S8 word = s8_from_cstr(first, (I64)strlen(first));
    if (given > 1) {
        return word;
    }
    // A command line: its first word, up to the first blank.
    I64 start = 0;
    while (start < word.count && (word.ptr[start] == ' ' || word.ptr[start] == '\t' || word.ptr[start] == '\n')) {
        start += 1;
    }
    I64 end = start;
    while (end < word.count && word.ptr[end] != ' ' && word.ptr[end] != '\t' && word.ptr[end] != '\n') {
        end += 1;
    }
    return S8{word.ptr + start, end - start};
}

// ---- Base64 -------------------------------------------------------------------------

S8 base64_encode(Arena *arena, S8 bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (bytes.count <= 0) {
        return s8("");
    }
    I64 count = (bytes.count + 2) / 3 * 4;
    U8 *out = arena_push_array<U8>(arena, count + 1);
    I64 at = 0;
    I64 i = 0;
    for (; i + 3 <= bytes.count; i += 3) {
        U32 group = ((U32)bytes.ptr[i] << 16) | ((U32)bytes.ptr[i + 1] << 8) | bytes.ptr[i + 2];
        out[at++] = (U8)alphabet[(group >> 18) & 63];
        out[at++] = (U8)alphabet[(group >> 12) & 63];
        out[at++] = (U8)alphabet[(group >> 6) & 63];
        out[at++] = (U8)alphabet[group & 63];
    }
    I64 rest = bytes.count - i;
    if (rest > 0) {
        U32 group = (U32)bytes.ptr[i] << 16;
        if (rest == 2) {
            group |= (U32)bytes.ptr[i + 1] << 8;
        }
        out[at++] = (U8)alphabet[(group >> 18) & 63];
        out[at++] = (U8)alphabet[(group >> 12) & 63];
        out[at++] = rest == 2 ? (U8)alphabet[(group >> 6) & 63] : (U8)'=';
        out[at++] = '=';
    }
    Assert(at == count);
    out[at] = 0;
    return S8{out, count};
}
