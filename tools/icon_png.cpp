// Writes the program's icon (app_icon_image, the window icon's own drawing)
// as PNG files in an icon theme's layout:
//   tnw-icon-png <theme folder> <name> <side>...
// makes <theme folder>/<side>x<side>/apps/<name>.png for each side.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <stb_image_write.h>

#include "platform/app_platform.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: tnw-icon-png THEME-FOLDER NAME SIDE...\n");
        return 2;
    }
    for (int i = 3; i < argc; i += 1) {
        int side = atoi(argv[i]);
        if (side < 8 || side > 1024) {
            fprintf(stderr, "tnw-icon-png: '%s' is no icon size\n", argv[i]);
            return 2;
        }
        char folder[4096];
        snprintf(folder, sizeof(folder), "%s/%dx%d", argv[1], side, side);
        mkdir(argv[1], 0755);
        mkdir(folder, 0755);
        strncat(folder, "/apps", sizeof(folder) - strlen(folder) - 1);
        mkdir(folder, 0755);
        char path[4200];
        snprintf(path, sizeof(path), "%s/%s.png", folder, argv[2]);
        U8 *pixels = (U8 *)malloc((size_t)side * (size_t)side * 4);
        AppIconImage icon = app_icon_image(side, pixels);
        if (!stbi_write_png(path, icon.width, icon.height, 4, icon.pixels, icon.width * 4)) {
            fprintf(stderr, "tnw-icon-png: couldn't write '%s'\n", path);
            free(pixels);
            return 1;
        }
        free(pixels);
    }
    return 0;
}
