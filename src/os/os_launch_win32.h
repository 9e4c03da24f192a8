// The Windows launch's pieces that tests look at on their own.
#pragma once

#include "os/os_launch.h"

// The shell for a build started from a program with the file name
// `parent_name`: "pwsh.exe" for pwsh.exe, "powershell.exe" for powershell.exe
// and powershell_ise.exe, else "cmd.exe" (names compared ignoring ASCII case).
S8 os_shell_from_parent(S8 parent_name);
// The shell's command line that runs `command`: "cmd.exe /d /c <command>", or
// for PowerShell "<shell> -NoProfile -EncodedCommand <base64 of UTF-16LE>" of
// the command followed by OS_POWERSHELL_EXIT_CODE.
S8 os_shell_command_line(Arena *arena, S8 shell, S8 command);
// What follows the build's command for PowerShell, which by itself ends an
// encoded command with 0 or 1: the exit code of the last program the command
// ran, else 1 when its last statement failed, else 0.
#define OS_POWERSHELL_EXIT_CODE                                                                          \
    "\n$tnwSucceeded = $?; if ($LASTEXITCODE) { exit $LASTEXITCODE }; if (-not $tnwSucceeded) { exit 1 }; exit 0"
// The environment block of `env`: "name=value" texts in UTF-16, each ended by
// a zero unit, sorted by name ignoring case (stable), then one more zero unit.
S16 os_environment_block(Arena *arena, EnvList env);
