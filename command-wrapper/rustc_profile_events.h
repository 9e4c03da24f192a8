// The self-profile events the compiler wrapper asks rustc for: only those the
// timing analysis reads. Activities and query runs give the sections and the
// costliest queries by name. Query keys name each query's item as well, but
// formatting and writing them cost a clean build about a tenth of its time and
// most of the profile's bytes, so they come only when TNW_COMPILER_TIMING is
// "keys". Every other kind (result hashing, cache loads, blocked waits,
// artifact sizes, function arguments) only made the compilation slower and
// its profile larger.
#pragma once

#define TNW_RUSTC_PROFILE_EVENTS "generic-activity,query-provider"
#define TNW_RUSTC_PROFILE_EVENTS_KEYS TNW_RUSTC_PROFILE_EVENTS ",query-keys"
// The value of TNW_COMPILER_TIMING that asks for query keys (any case).
#define TNW_COMPILER_TIMING_KEYS "keys"
