// The self-profile events the compiler wrapper asks rustc for: only those the
// timing analysis reads. Activities and query runs give the sections, query
// keys the table of the costliest keys. Every other kind (result hashing,
// cache loads, blocked waits, artifact sizes, function arguments) only made
// the compilation slower and its profile larger.
#pragma once

#define TNW_RUSTC_PROFILE_EVENTS "generic-activity,query-provider,query-keys"
