// The program's version (the project's, from CMakeLists.txt) and the commit
// it was built from, both fixed when the program is built (see
// tools/program_version.cmake).
#pragma once

// "major.minor.patch".
extern const char *const g_program_version;
// 40 hexadecimal digits; all zeros when the build did not know it.
extern const char *const g_source_revision;

// Prints "<program> <version>" and the source revision on standard output,
// as --version does; false when the output could not be written.
bool program_version_print(const char *program);
