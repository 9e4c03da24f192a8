#pragma once

// The compiler wrapper program (command-wrapper/), built first and carried in
// the main program's read-only data; the run folder gets two copies of it.
extern const unsigned char g_wrapper_image[];
extern const unsigned long long g_wrapper_image_size;
