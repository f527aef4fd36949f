// SPDX-License-Identifier: GPL-3.0-or-later
// A PNG written with libpng the way GIMP's own PNG export writes one (the
// same libpng calls in the same order, benign errors as warnings), from
// rows and a declared set of chunks. gegl:png-save decides its chunks by
// itself; GIMP's file has to be said chunk by chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gegl_engine {

struct PngText {
    std::string keyword;
    std::string text;      // Latin-1 for tEXt/zTXt, UTF-8 for iTXt
    bool international = false;  // iTXt
    bool compressed = false;     // zTXt, or a compressed iTXt
};

struct PngChunks {
    std::uint32_t width = 0, height = 0;
    int depth = 8;  // 8 or 16
    bool alpha = false;
    // iCCP: its name and the profile's own bytes; with none, the sRGB
    // chunk with gAMA and cHRM.
    std::optional<std::string> icc_name;
    std::string icc;
    // bKGD, as the samples of the file's depth.
    std::optional<std::uint16_t> background_red, background_green, background_blue;
    // pHYs in pixels per metre.
    std::optional<std::uint32_t> phys_x, phys_y;
    std::vector<PngText> texts;  // before the pixels
};

// How the pixels are packed; tuned for speed, never for what they say.
struct PngOptions {
    int compression_level = 9;
    // libpng's PNG_FILTER_* mask; nothing: libpng's own choice (GIMP's).
    // PNG_FILTER_NONE alone: the rows are deflated here instead of in
    // libpng, in strips on up to `threads` threads.
    std::optional<int> row_filter;
    int threads = 1;
    // With PNG_FILTER_NONE: libpng's own filters instead where they pack a
    // sample of a large picture's rows smaller.
    bool smallest = false;
};

// Fills `count` rows from row `first` into `into` (packed RGB or RGBA, 8-
// or 16-bit samples in the machine's byte order); false to give up.
using RowSource = std::function<bool(std::uint32_t first, std::uint32_t count, std::uint8_t *into)>;

// Writes `path`; "" or what went wrong. A file that failed is removed.
// `warn` hears libpng's warnings (a profile it finds odd but writes).
std::string write_png(const std::string &path, const PngChunks &chunks,
                      const PngOptions &options, const RowSource &rows,
                      const std::function<void(const std::string &)> &warn);

}  // namespace gegl_engine
