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

S8 os_command_line_from_args(Arena *arena, I64 count, const char *const *args)
{
    I64 total = 0;
    for (I64 i = 0; i < count; i += 1) {
        if (args[i] && args[i][0]) {
            total += (I64)strlen(args[i]) + 1;
        }
    }
    U8 *buffer = arena_push_array<U8>(arena, total + 1);
    I64 at = 0;
    for (I64 i = 0; i < count; i += 1) {
        if (!args[i] || !args[i][0]) {
            continue;
        }
        if (at > 0) {
            buffer[at++] = ' ';
        }
        I64 length = (I64)strlen(args[i]);
        memcpy(buffer + at, args[i], (size_t)length);
        at += length;
    }
    buffer[at] = 0;
    return S8{buffer, at};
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
