// Keys whose start slot a test chooses: the hash undoes the table's mix, so
// key (id << 16) | slot starts probing at `slot` of any table that large.
#pragma once

#include <string.h>

#include "base/base.h"

// Inverse of an odd number modulo 2^64.
inline U64 inverse_odd(U64 a)
{
    U64 x = a; // correct to 3 bits; each Newton step doubles that
    for (int i = 0; i < 5; i += 1) {
        x *= 2 - a * x;
    }
    return x;
}

// Inverse of hm_mix (x ^= x >> 33 is its own inverse on 64 bits).
inline U64 unmix(U64 x)
{
    x ^= x >> 33;
    x *= inverse_odd(0xc4ceb9fe1a85ec53ull);
    x ^= x >> 33;
    x *= inverse_odd(0xff51afd7ed558ccdull);
    x ^= x >> 33;
    return x;
}

// Every placed key in the same start slot also has the same control byte, so
// probes compare keys all the way.
inline U64 placed_hash(const void *key)
{
    U64 k;
    memcpy(&k, key, 8);
    return unmix(k & 0xffff);
}

inline U64 placed(U64 id, U64 slot)
{
    return (id << 16) | slot;
}
