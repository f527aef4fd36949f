// SPDX-License-Identifier: GPL-3.0-or-later
// What the conversion must make of a pixel, written from the rule rather
// than from the pass, for the tests to compare the product against. Reads the
// colour table of color_table.h, which must have been built.
#pragma once

#include <cstddef>
#include <cstdint>

// The byte a gray pixel of `level` becomes: the weighted luminance
// (30 r + 59 g + 11 b) / 100 of that level's colour.
uint8_t model_luminance(int level);

// One pixel of `bpp` bytes: three or more colour bytes are RGB, reduced to
// the plain mean of the first three, which take that level's colour; one or
// two are gray, whose byte becomes model_luminance of its level; every other
// byte, alpha included, is copied.
void model_pixel(const uint8_t *s, uint8_t *d, int bpp, bool has_alpha);

// model_pixel over `count` packed pixels.
void model_pixels(const uint8_t *src, uint8_t *dest, size_t count, int bpp, bool has_alpha);

// The byte of one perceptual float component: NaN and everything from 1 up
// is 255, everything from 0 down 0; in between, v * 255 rounded to the
// nearest float, plus one half rounded to the nearest float, truncated.
// Computed from exact double-precision intermediates, each rounded to
// single precision once by a cast.
uint8_t model_float_byte(float v);
