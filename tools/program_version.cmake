# Writes the program's version and source revision as a C++ source:
#   cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DOUTPUT=<source> -P program_version.cmake
# Run at every build, so a new commit shows without configuring again; the
# source is rewritten only when its text changes, so an unchanged revision
# compiles nothing.
#
# The revision is the commit the tree is checked out at. Outside a git
# checkout (a tree exported with `git archive`), tools/archive_revision
# holds it: git writes the commit into that file when it exports the tree.
# Otherwise it is unknown: 40 zeros.
foreach(var SOURCE_DIR VERSION OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "program_version.cmake: ${var} is not set")
    endif()
endforeach()

set(revision "")
find_program(git_program git)
if(git_program)
    # Only a checkout of this tree itself: a tree unpacked inside some other
    # repository must not take that repository's commit.
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
                    OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE result)
    if(result EQUAL 0)
        string(REPLACE "\n" ";" lines "${lines}")
        list(GET lines 0 top)
        list(GET lines 1 head)
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${SOURCE_DIR}" source)
        if(top STREQUAL source)
            set(revision "${head}")
        endif()
    endif()
endif()
if(NOT revision MATCHES "^[0-9a-f]+$" AND EXISTS ${SOURCE_DIR}/tools/archive_revision)
    file(STRINGS ${SOURCE_DIR}/tools/archive_revision revision LIMIT_COUNT 1)
endif()
if(NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "0000000000000000000000000000000000000000")
endif()

set(text "// Generated at build time by tools/program_version.cmake; do not edit.
#include \"app/program_version.h\"

extern const char *const g_program_version = \"${VERSION}\";
extern const char *const g_source_revision = \"${revision}\";
")
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT}.tmp "${text}")
    file(RENAME ${OUTPUT}.tmp ${OUTPUT})
endif()
