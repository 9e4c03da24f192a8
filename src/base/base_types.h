// Fixed-width type names, the assertion macro and its failure routine.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;
typedef uint64_t U64;
typedef int8_t I8;
typedef int16_t I16;
typedef int32_t I32;
typedef int64_t I64;
typedef float F32;
typedef double F64;
typedef uint8_t B8;
typedef uint32_t B32;

#define ArrayCount(a) ((I64)(sizeof(a) / sizeof((a)[0])))

// Prints "<path>:<line>: assert failed '<expression>'" to standard error and
// stops the program with an illegal-instruction trap.
[[noreturn]] void assert_failed(const char *expression, const char *file, int line);

// Assertions stay on in every build: they guard states that would otherwise
// corrupt a recording.
#define Assert(condition)                                       \
    do {                                                        \
        if (!(condition)) {                                     \
            assert_failed(#condition, __FILE__, __LINE__);      \
        }                                                       \
    } while (0)

// A failed check whose message is a sentence rather than the expression.
#define AssertMessage(condition, message)                       \
    do {                                                        \
        if (!(condition)) {                                     \
            assert_failed(message, __FILE__, __LINE__);         \
        }                                                       \
    } while (0)

// For switch cases and branches that cannot be reached.
#define InvalidPath() assert_failed("Unreachable!", __FILE__, __LINE__)
