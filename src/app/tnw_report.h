// The tnw commands that report on a recording for people and other tools.
#pragma once

// tnw summary FILE [--json] [--pid N]; `argv` starts after "summary".
int tnw_summary_command(int argc, char **argv);
// tnw export FILE [-o OUT.json]; `argv` starts after "export".
int tnw_export_command(int argc, char **argv);
