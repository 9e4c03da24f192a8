// Checked casts and the assertion line.
#include <gtest/gtest.h>

#include "base/base.h"

namespace {

TEST(CheckedCasts, ValuesInRangePassThrough)
{
    // Each argument is the largest or smallest value the target type can hold, so a check written
    // with < instead of <= would stop here.
    EXPECT_EQ(u16_from_u64(0xffff), 0xffff);
    EXPECT_EQ(u32_from_u64(0xffffffffull), 0xffffffffu);
    EXPECT_EQ(i32_from_i64(INT32_MAX), INT32_MAX);
    EXPECT_EQ(i32_from_i64(INT32_MIN), INT32_MIN);
    EXPECT_EQ(u64_from_i64(INT64_MAX), (U64)INT64_MAX);
    EXPECT_EQ(i64_from_u64((U64)INT64_MAX), INT64_MAX);
}

// The whole line is checked: crash reports are searched by path and line.
TEST(CheckedCastsDeath, OutOfRangeStopsWithTheComparison)
{
    EXPECT_DEATH(u16_from_u64(0x10000),
                 "src/base/base_core\\.h:13: assert failed 'x <= \\(\\(U16\\)0xffff\\)'");
    EXPECT_DEATH(u32_from_u64(0x100000000ull),
                 "src/base/base_core\\.h:20: assert failed 'x <= \\(\\(U32\\)0xffffffff\\)'");
    EXPECT_DEATH(i32_from_i64((I64)INT32_MAX + 1),
                 "src/base/base_core\\.h:26: assert failed 'x <= \\(\\(I32\\)0x7fffffff\\)'");
    // The I64 cast comes before the subtraction, because INT32_MIN - 1 in plain int arithmetic
    // would overflow before the checked cast saw it.
    EXPECT_DEATH(i32_from_i64((I64)INT32_MIN - 1),
                 "src/base/base_core\\.h:27: assert failed 'x >= \\(\\(I32\\)0x80000000\\)'");
    EXPECT_DEATH(u64_from_i64(-1), "src/base/base_core\\.h:33: assert failed 'x >= 0'");
    EXPECT_DEATH(i64_from_u64((U64)INT64_MAX + 1),
                 "src/base/base_core\\.h:40: assert failed "
                 "'x <= \\(\\(I64\\)0x7fffffffffffffffll\\)'");
}

TEST(AssertDeath, FailedAssertionPrintsOneLineAndTraps)
{
    // EXPECT_EXIT also pins the way the process ends: it must be killed by SIGILL after printing.
    // The pattern leaves the line number open but demands a newline right after the quoted
    // expression.
    EXPECT_EXIT(
        {
            int value = 3;
            Assert(value == 4);
        },
        ::testing::KilledBySignal(SIGILL), "core_test\\.cpp:[0-9]+: assert failed 'value == 4'\n");
    EXPECT_EXIT(InvalidPath(), ::testing::KilledBySignal(SIGILL), "assert failed 'Unreachable!'");
}

} // namespace
