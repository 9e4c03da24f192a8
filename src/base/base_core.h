// Checked narrowing casts: each stops the program when the value does not fit.
// Crash reports quote the lines of these checks, so each keeps its place.
#pragma once

#include "base/base_types.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wtype-limits"

inline U16 u16_from_u64(U64 x)
{
    Assert(x <= ((U16)0xffff));
    return (U16)x;
}

inline U32
u32_from_u64(U64 x)
{
    Assert(x <= ((U32)0xffffffff));
    return (U32)x;
}

inline I32 i32_from_i64(I64 x)
{
    Assert(x <= ((I32)0x7fffffff));
    Assert(x >= ((I32)0x80000000));
    return (I32)x;
}

inline U64 u64_from_i64(I64 x)
{
    Assert(x >= 0);
    return (U64)x;
}

inline I64
i64_from_u64(U64 x)
{
    Assert(x <= ((I64)0x7fffffffffffffffll));
    return (I64)x;
}

#pragma GCC diagnostic pop

// Saturating arithmetic for recorded times (nanoseconds since 1970): a
// recording file can hold any 64-bit time, and the difference or sum of two
// of them must clamp to the range instead of overflowing.
inline I64 i64_sub_saturated(I64 a, I64 b)
{
    I64 result;
    if (__builtin_sub_overflow(a, b, &result)) {
        return b < 0 ? (I64)0x7fffffffffffffffll : (I64)(-0x7fffffffffffffffll - 1);
    }
    return result;
}

// A double (a time computed in floating point) as the nearest I64 within
// range; NaN gives 0. A plain cast of an out-of-range value is undefined.
inline I64 i64_from_f64_saturated(F64 x)
{
    if (!(x == x)) {
        return 0;
    }
    if (x >= 9223372036854775807.0) {
        return (I64)0x7fffffffffffffffll;
    }
    if (x <= -9223372036854775808.0) {
        return (I64)(-0x7fffffffffffffffll - 1);
    }
    return (I64)x;
}

inline I64 i64_add_saturated(I64 a, I64 b)
{
    I64 result;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? (I64)0x7fffffffffffffffll : (I64)(-0x7fffffffffffffffll - 1);
    }
    return result;
}
