// What the operation's per-buffer work must make of pixels, written from the
// rule and babl's own conversions one pixel at a time, for the tests of
// remap_buffer. An integer format goes through babl's direct path to the
// 8-bit perceptual bytes. A floating-point one is first clamped component
// by component (NaN to 1, below 0 to 0, above 1 to 1) in its own encoding,
// turned perceptual by babl (still float), and each component rounded to a
// byte by the reference model. The bytes are converted as the reference
// model says and turned back into the format by babl (a floating-point
// format from the bytes as perceptual doubles, through its own model in
// double), and the alpha component is put back as it came.
#pragma once

#include "remap_buffer.h"

#include <cstdint>

// Reads the colour table of color_table.h, which must have been built.
// `babl_bytes`: the clamped floats go to the bytes by babl's own direct path
// instead, which is what the operation gave before it clamped.
void model_remap(const remap_plan *plan, const uint8_t *in, uint8_t *out, long count,
                 bool babl_bytes = false);
