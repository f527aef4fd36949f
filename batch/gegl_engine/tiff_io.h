// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF read and written with libtiff as GIMP's file-tiff plug-in (2.10,
// 3.0, 3.2) reads and exports the kinds lumitone-batch sends here (one page
// of 8- or 16-bit RGB or gray, with or without unassociated alpha, in
// strips): GEGL's own TIFF saver writes other tags, another strip size and
// its own profile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gegl_engine {

struct TiffPicture {
    std::uint32_t width = 0, height = 0;
    int depth = 8;     // bits a sample: 8 or 16
    bool alpha = false;
    bool gray = false;  // as read; what is written is always RGB
    // Packed rows (Y', Y'A, R'G'B' or R'G'B'A), 16-bit samples in the
    // machine's order.
    std::vector<std::uint8_t> pixels;
    std::string icc;   // the file's own profile bytes, "" for none
    // As GIMP's image holds it after the load: pixels per inch, and
    // whether its unit is metric (a file in centimetres).
    double x_resolution = 300.0, y_resolution = 300.0;
    bool metric = false;
    bool resolution_read = false;  // false: the file gives none
    std::string description;       // ImageDescription to write, "" for none
};

// The file's size from its first directory, without its pixels; false for
// a file libtiff can't open.
bool tiff_size(const std::string &path, std::uint32_t *width, std::uint32_t *height);

// Reads `path` into `picture`; "" or why this path does not take it.
// `warn` hears libtiff's warnings, which GIMP's loader shows as messages.
std::string read_tiff(const std::string &path, TiffPicture *picture,
                      const std::function<void(const std::string &)> &warn);

// Fills `count` rows from row `first` into `into`, packed as `picture`'s.
using TiffRows = std::function<bool(std::uint32_t first, std::uint32_t count, std::uint8_t *into)>;

// GIMP 2.10's built-in sRGB profile, made as libgimpcolor makes it with
// lcms2 (whose header then says when: the one byte GIMP's differs in).
std::string gimp_builtin_srgb();

// Writes `path` with the tags, strips and alpha GIMP's export gives a
// picture like `picture` (its pixels come from `rows`); "" or what went
// wrong. A file that failed is removed.
std::string write_tiff(const std::string &path, const TiffPicture &picture, const TiffRows &rows);

}  // namespace gegl_engine
