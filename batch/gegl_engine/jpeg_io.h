// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG read and written with libjpeg as GIMP's own file-jpeg calls it: the
// decoder's settings of its loader, and the encoder's settings and markers
// of its export, so that the samples come out as GIMP's do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gegl_engine {

// What GIMP's loader takes from a JPEG: the decoded samples and the markers
// it reads.
struct JpegPicture {
    std::uint32_t width = 0, height = 0;
    int components = 0;               // 1 (gray) or 3 (RGB)
    std::vector<std::uint8_t> pixels;  // packed rows, as libjpeg gives them
    std::string icc;                  // the APP2 profile, chunks joined
    bool has_comment = false;
    std::string comment;  // COM markers joined by newlines
    bool jfif = false;    // a JFIF marker with a density
    int density_unit = 0;
    std::uint16_t x_density = 0, y_density = 0;
    bool too_large = false;  // more pixels than asked for: not decoded
};

// Reads `path` whole; "" or why not (libjpeg's message, or a warning it
// gave: a file it had to patch up is not read as GIMP would report it).
// Over `max_pixels` (0: no limit) only the size is read.
std::string read_jpeg(const std::string &path, JpegPicture *picture, std::int64_t max_pixels);

// GIMP's export settings (its file-jpeg's names in the comments).
struct JpegSettings {
    int quality = 90;          // quality (x100 in GIMP 2.10's PDB)
    bool optimize = true;      // optimize
    bool progressive = true;   // progressive
    bool baseline = true;      // baseline: force 8-bit quantisation tables
    int smoothing = 0;         // smoothing x100
    int restart_rows = 0;      // restart (MCU rows; 0: none)
    int h_sampling = 1, v_sampling = 1;  // the luma's factors (sub-sampling)
};

// The markers GIMP's export writes itself before the pixels; EXIF, XMP
// and IPTC are added afterwards by gexiv2, as GIMP adds them.
struct JpegMarkers {
    int density_unit = 1;  // 1: dpi, 2: dots per cm
    std::uint16_t x_density = 300, y_density = 300;
    std::string comment;   // "" for none
    std::string icc;       // "" for none
};

// Fills `count` rows of packed RGB from row `first` into `into`.
using JpegRows = std::function<bool(std::uint32_t first, std::uint32_t count, std::uint8_t *into)>;

// Writes an RGB JPEG to `path`; "" or what went wrong (the file removed).
std::string write_jpeg(const std::string &path, std::uint32_t width, std::uint32_t height,
                       const JpegSettings &settings, const JpegMarkers &markers,
                       const JpegRows &rows);

// Puts a comment (COM, its text and a NUL) into the JPEG at `path` right
// before its frame header, where exiv2 puts the comment of a file it
// writes, GIMP's included; "" or what went wrong.
std::string insert_comment(const std::string &path, const std::string &comment);

}  // namespace gegl_engine
