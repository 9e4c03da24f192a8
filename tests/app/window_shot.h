// Screenshots of tarnwick's window on a private X display (see
// draw/xvfb_display.h), and the colours and runs of pixels the window tests
// look for in them. Window ids come from xdotool, screenshots from
// ImageMagick's import.
#pragma once

#include <algorithm>

#include "run_program.h"

namespace app_test {

struct Rgb {
    int r, g, b;
};

inline bool same_colour(Rgb a, Rgb b, int tolerance = 3)
{
    return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance &&
           abs(a.b - b.b) <= tolerance;
}

// Colours the window draws with, in 8-bit sRGB.
const Rgb kOtherBar = {124, 223, 118};    // compilers and other programs
const Rgb kSelectedBar = {254, 227, 39};
const Rgb kStripGrey = {240, 240, 240}; // behind the details cards and panels
const Rgb kCardWhite = {255, 255, 255};
const Rgb kCollapsedLine = {128, 128, 128};
const Rgb kStartButton = {48, 110, 230};

// The track area's first row, below the toolbar (42 pixels), the ruler and the
// parallelism strip.
const int kTracksTop = 82;

// A screenshot of the window.
struct Shot {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    Rgb at(int x, int y) const
    {
        size_t i = ((size_t)y * (size_t)width + (size_t)x) * 3;
        return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    int count(Rgb colour, int y0, int y1) const
    {
        int n = 0;
        for (int y = y0; y < y1; y += 1) {
            for (int x = 0; x < width; x += 1) n += same_colour(at(x, y), colour);
        }
        return n;
    }
};

// Where two screenshots of one size differ, for a failure message: the number
// of differing pixels and the box around them; empty when they are the same.
inline std::string shot_difference(const Shot &a, const Shot &b)
{
    if (a.width != b.width || a.height != b.height) {
        return std::to_string(a.width) + "x" + std::to_string(a.height) + " against " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    }
    int n = 0, x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
    for (int y = 0; y < a.height; y += 1) {
        for (int x = 0; x < a.width; x += 1) {
            if (same_colour(a.at(x, y), b.at(x, y), 0)) continue;
            n += 1;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    if (n == 0) return "";
    return std::to_string(n) + " pixels differ, within x " + std::to_string(x0) + ".." +
           std::to_string(x1) + ", y " + std::to_string(y0) + ".." + std::to_string(y1);
}

// A binary PPM with 8-bit samples, as ImageMagick writes one.
inline bool parse_ppm(const std::string &bytes, Shot *out)
{
    int width = 0, height = 0, max = 0, consumed = 0;
    if (sscanf(bytes.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed) != 3 ||
        max != 255 || width <= 0 || height <= 0) {
        return false;
    }
    size_t start = (size_t)consumed + 1; // one whitespace byte ends the header
    size_t size = (size_t)width * (size_t)height * 3;
    if (bytes.size() < start + size) return false;
    out->width = width;
    out->height = height;
    out->rgb.assign(bytes.begin() + (long)start, bytes.begin() + (long)(start + size));
    return true;
}

// A horizontal run of one colour: pixels [x0, x1) of row y.
struct PixelRun {
    int x0, x1, y;
    int width() const { return x1 - x0; }
    int middle() const { return (x0 + x1) / 2; }
};

inline std::vector<PixelRun> colour_runs(const Shot &s, Rgb colour, int min_width, int y0, int y1)
{
    std::vector<PixelRun> runs;
    for (int y = y0; y < y1; y += 1) {
        int x = 0;
        while (x < s.width) {
            if (!same_colour(s.at(x, y), colour)) {
                x += 1;
                continue;
            }
            int start = x;
            while (x < s.width && same_colour(s.at(x, y), colour)) x += 1;
            if (x - start >= min_width) runs.push_back(PixelRun{start, x, y});
        }
    }
    return runs;
}

// The id of the window titled `title` on `display`, or empty when there is
// none (yet).
inline std::string window_find(const std::string &xdotool_path, const std::string &display,
                               const std::string &dir, const std::string &title)
{
    RunResult r = run_program(xdotool_path, {"search", "--name", "^" + title + "$"}, dir,
                              RunOptions{{{"DISPLAY", display}}, false, ""});
    if (r.exit_code != 0 || r.out.empty()) return "";
    return r.out.substr(0, r.out.find('\n'));
}

// A screenshot of `window`, made through a file in `dir`; false (with
// import's complaint in `error`) when there is none.
inline bool window_shot(const std::string &import_path, const std::string &display,
                        const std::string &window, const std::string &dir, Shot *out,
                        std::string *error)
{
    std::string path = dir + "/shot.ppm";
    RunResult r = run_program(import_path, {"-window", window, "-depth", "8", "ppm:" + path}, dir,
                              RunOptions{{{"DISPLAY", display}}, false, ""});
    *error = r.err;
    return r.exit_code == 0 && parse_ppm(read_file(path), out);
}

} // namespace app_test
