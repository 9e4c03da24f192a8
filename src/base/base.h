// The foundation layer: everything above includes this one header.
#pragma once

#include "base/base_core.h"
#include "base/base_allocator.h"
#include "base/base_string.h"
#include "base/base_system.h"
#include "base/base_seg_array.h"
#include "base/hash_map.h"
#include "base/stable_hash_map.h"
#include "base/string_set.h"
