// SPDX-License-Identifier: GPL-3.0-or-later
// The gray level of an RGB triple, as the colour table defines it.
#pragma once

#include <cstdint>

// trunc(((30 r) / 100 + (59 g) / 100) + (11 b) / 100), evaluated with a
// 64-bit significand and round-to-nearest-even after every division and
// addition: the arithmetic of the x87 extended format. Computed in integers,
// so the result is the same on every platform, whatever long double is.
int luminance_level(int red, int green, int blue);

// The building block of luminance_level, exposed for the fast table build.
//
// A value x >= 0 is held as hundredths N plus a tiny correction D, in units
// of 1 / (100 * 2^67):  x = N / 100 + D / (100 * 2^67).
// Every intermediate of the level computation has that form with a small D:
// the exact part is a whole number of hundredths, and every number with a
// 64-bit significand in [1/16, 256) is a whole multiple of 2^-67.
//
// Returns the D' for which  N / 100 + D' / (100 * 2^67)  is x rounded to a
// 64-bit significand, ties to even. N is 0 (then D must be 0) or 7..25500,
// and |D| is less than twice the spacing of 64-bit numbers near x, as it is
// for every sum of already rounded terms in the level computation.
int64_t round_to_extended(int32_t hundredths, int64_t correction);

// That spacing, in the same units: the gap between consecutive numbers with
// a 64-bit significand in x's binade (N as above, but not 0).
int64_t extended_spacing(int32_t hundredths, int64_t correction);
