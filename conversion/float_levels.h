// SPDX-License-Identifier: GPL-3.0-or-later
// Deep colour (floating-point or 16- and 32-bit integer) on its way to and
// from the 8-bit bytes the conversion is defined on, with one answer for
// every value a float can hold. babl's own
// float-to-8-bit paths disagree about NaN, infinities and huge values (which
// path a process takes depends on its run-time benchmarks), so those values
// are settled here, before and after babl changes the encoding.
#pragma once

#include <cstdint>

// The stored type of a deep component.
enum deep_component { deep_u16 = 1, deep_u32, deep_half, deep_float, deep_double };

// Each of `count` components stored as `type` (native byte order), as a
// float: u16 and u32 divided by their largest value in double and rounded,
// half exactly, double rounded to nearest, float as it is. Every one of
// these is a single rounding, so the result cannot depend on how many
// components are converted at once, as babl's paths for them can (its path
// from linear gray double to float, in some processes, changes the last bit
// of a run of pixels but not of one pixel alone).
void deep_to_floats(const uint8_t *stored, deep_component type, float *values, long count);

// Puts each of `count` values into [0, 1]: below 0 (-inf too) becomes 0,
// above 1 (+inf too) becomes 1, NaN becomes 1 (the white end, where GIMP
// 2.10's core puts it). Values in [0, 1] are kept as they are. A transfer
// curve maps [0, 1] onto itself, so clamping before it and after it agree.
void clamp_to_unit(float *values, long count);

// The byte of each of `count` perceptual values: trunc(v * 255 + 0.5) in
// single precision, each step rounded to nearest, which is what babl gives
// for every float in [0, 1]; outside it as clamp_to_unit.
void unit_floats_to_bytes(const float *values, uint8_t *bytes, long count);

// The integer component, of largest value `max` (65535, 4294967295), that
// stores `v`: v * max + 0.5 truncated, in double precision, which is babl's
// own reference rounding; below 0 is 0 and above 1 (NaN too) is max.
uint32_t unit_to_integer(double v, uint32_t max);
