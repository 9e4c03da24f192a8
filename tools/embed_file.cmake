# Turns a file into a C++ source defining it as a byte array:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -DHEADER=<include> -P embed_file.cmake
# The source defines `extern const unsigned char <name>[]` and
# `extern const unsigned long long <name>_size`.
foreach(var INPUT OUTPUT SYMBOL HEADER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
    endif()
endforeach()

file(SIZE "${INPUT}" size)
if(size EQUAL 0)
    message(FATAL_ERROR "embed_file.cmake: ${INPUT} is empty")
endif()
file(READ "${INPUT}" hex HEX)
# 32 bytes a line, each written as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include \"${HEADER}\"\n\n"
"extern const unsigned char ${SYMBOL}[] = {\n    ${bytes}\n};\n"
"extern const unsigned long long ${SYMBOL}_size = ${size}ull;\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
