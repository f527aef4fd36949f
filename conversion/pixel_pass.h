// The per-pixel step of the conversion, a point filter over one run of
// pixels. Reads the tables of color_table.h, which must have been built.
#pragma once

#include <cstdint>

// Converts `count` pixels of `bpp` bytes each from `src` into `dest`.
//
// A pixel with three or more colour bytes (RGB) is reduced to the plain mean
// of its first three bytes, and those become that level's table colour. A
// pixel with one or two colour bytes (gray) gets its first byte replaced by
// the luminance of that level's colour. Every other byte, alpha included, is
// copied, so every byte of `dest` in the run is written and no byte outside
// `count * bpp` is touched. `src` and `dest` may be the same buffer.
void convert_pixels(const uint8_t *src, uint8_t *dest, int count, int bpp, bool has_alpha);
