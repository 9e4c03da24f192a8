// The glyph rasteriser on Windows, where no stb library is installed: the
// implementation is compiled here from the same header the Linux build's
// library is made of.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>
