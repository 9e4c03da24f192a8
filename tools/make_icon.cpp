// Writes the program's icon as a Windows .ico file for the resource
// "IDI_ICON": the icon the window platform draws (app_icon_image) at the
// sizes Windows picks from, each a 32-bit image with its alpha channel.
// Built and run on the build machine while the Windows program is built.
//   make_icon OUTPUT.ico
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "platform/app_platform.h"

namespace {

void put16(std::vector<U8> *out, U32 v)
{
    out->push_back((U8)v);
    out->push_back((U8)(v >> 8));
}

void put32(std::vector<U8> *out, U32 v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// A BITMAPINFOHEADER of twice the height (colour, then the mask), the
// colour rows in BGRA from the bottom, then the 1-bit mask rows (all
// drawn: the alpha channel decides).
std::vector<U8> icon_bitmap(I32 side)
{
    std::vector<U8> rgba((size_t)side * side * 4);
    AppIconImage image = app_icon_image(side, rgba.data());
    std::vector<U8> out;
    U32 mask_row = (U32)((side + 31) / 32 * 4);
    put32(&out, 40);
    put32(&out, (U32)side);
    put32(&out, (U32)side * 2);
    put16(&out, 1);
    put16(&out, 32);
    put32(&out, 0);
    put32(&out, (U32)side * (U32)side * 4 + mask_row * (U32)side);
    put32(&out, 0);
    put32(&out, 0);
    put32(&out, 0);
    put32(&out, 0);
    for (I32 y = side - 1; y >= 0; y -= 1) {
        for (I32 x = 0; x < side; x += 1) {
            const U8 *p = image.pixels + ((size_t)y * side + x) * 4;
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
            out.push_back(p[3]);
        }
    }
    out.insert(out.end(), (size_t)mask_row * side, 0);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
        return 2;
    }
    const I32 sides[] = {16, 20, 24, 32, 40, 48, 64, 256};
    const U32 count = sizeof(sides) / sizeof(sides[0]);
    std::vector<std::vector<U8>> images;
    for (I32 side : sides) {
        images.push_back(icon_bitmap(side));
    }
    std::vector<U8> out;
    put16(&out, 0);
    put16(&out, 1); // an icon
    put16(&out, count);
    U32 offset = 6 + 16 * count;
    for (U32 i = 0; i < count; i += 1) {
        out.push_back(sides[i] >= 256 ? 0 : (U8)sides[i]); // 0 stands for 256
        out.push_back(sides[i] >= 256 ? 0 : (U8)sides[i]);
        out.push_back(0); // no palette
        out.push_back(0);
        put16(&out, 1);  // planes
        put16(&out, 32); // bits per pixel
        put32(&out, (U32)images[i].size());
        put32(&out, offset);
        offset += (U32)images[i].size();
    }
    for (const std::vector<U8> &image : images) {
        out.insert(out.end(), image.begin(), image.end());
    }
    FILE *file = fopen(argv[1], "wb");
    if (!file || fwrite(out.data(), 1, out.size(), file) != out.size() || fclose(file) != 0) {
        fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
