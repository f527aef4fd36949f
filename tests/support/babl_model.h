// SPDX-License-Identifier: GPL-3.0-or-later
// What the operation's per-buffer work must make of pixels, written from the
// rule, with babl's own conversions one pixel at a time where the rule takes
// babl's, for the tests of remap_buffer and for the GIMP 3 tests' probe.
//
// An 8-bit format is converted as the reference model says. A deeper format
// (RGB or gray, alpha last, one component type of u16, u32, half, float or
// double) is first turned into its own colour model in float, integer
// components by the division by their largest value, double ones rounded to
// nearest, half and float ones by babl; each component is clamped (NaN to 1,
// below 0 to 0, above 1 to 1), turned perceptual by babl (still float) and
// rounded to a byte by the reference model. The bytes are converted as the
// reference model says, each colour byte k goes back as k / 255 through babl
// in double precision to the format's own model, and from there integer
// components are rounded to nearest (halves up), float ones to the nearest
// float, double ones kept, half ones written by babl; the alpha component is
// put back as it came.
#pragma once

#include "remap_buffer.h"

#include <cstdint>

// Reads the colour table of color_table.h, which must have been built.
// `babl_bytes`: the level bytes come from babl's own direct path to 8 bits
// instead (of the clamped floats, for floating-point data), for the tests that
// hold the model's rounding against babl's where babl's is stable.
void model_remap(const remap_plan *plan, const uint8_t *in, uint8_t *out, long count,
                 bool babl_bytes = false);

// The same for `count` pixels of `format`, whatever plan the product makes
// for it; `format` must be one of those described above.
void model_remap_format(const Babl *format, const uint8_t *in, uint8_t *out, long count,
                        bool babl_bytes = false);
