// Pixel buffers that the host tests hand to GIMP as files and read back
// from what it saved.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Packed pixels, row after row, `bpp` bytes each: 1 gray (or an index into
// `palette`), 2 gray + alpha, 3 RGB, 4 RGBA. A non-empty `palette` (RGB
// triples) makes the picture indexed.
struct Pixels {
    int width = 0;
    int height = 0;
    int bpp = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> palette;

    uint8_t *at(int x, int y) { return &bytes[(size_t(y) * width + x) * bpp]; }
    const uint8_t *at(int x, int y) const { return &bytes[(size_t(y) * width + x) * bpp]; }
};

Pixels blank_pixels(int width, int height, int bpp);

// Pixel n (in reading order) has level n % 256 in every colour byte and
// opaque alpha: a 256-pixel ramp holds every level once.
Pixels gray_ramp(int width, int height, int bpp);

// Every byte, alpha included, drawn from a fixed pseudo-random sequence.
Pixels noise(int width, int height, int bpp, uint32_t seed);

// Gives pixel n the alpha alphas[n % size]; `pixels` must have alpha.
Pixels with_alpha(Pixels pixels, const std::vector<uint8_t> &alphas);

// Pseudo-random indices into a palette of `colors` pseudo-random entries.
Pixels indexed_noise(int width, int height, int colors, uint32_t seed);

// Writes `pixels` where GIMP loads them exactly and fast: BASE.pat, a GIMP
// pattern (one header, 8-bit pixels), which the host itself reads in
// milliseconds; or, for an indexed picture, which a pattern cannot hold,
// BASE.png. Returns the path written.
std::string write_fixture(const std::string &base, const Pixels &pixels);

// What harness.scm's lumitone-save-drawable wrote to `path`: a pattern, or
// raw bytes of the given geometry (with the colormap in PATH.pal).
Pixels read_saved(const std::string &path, int width, int height, int bpp);

// Whole buffers compared; a difference is named by its first pixel and the
// number of pixels that differ.
::testing::AssertionResult same_pixels(const Pixels &actual, const Pixels &expected);
