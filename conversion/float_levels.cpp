// SPDX-License-Identifier: GPL-3.0-or-later
#include "float_levels.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A half's value: sign, 5 exponent bits (bias 15), 10 significand bits.
float half_value(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1f, significand = h & 0x3ff;
    float v;
    if (exponent == 0x1f)
        v = significand ? std::numeric_limits<float>::quiet_NaN()
                        : std::numeric_limits<float>::infinity();
    else if (exponent == 0)
        v = std::ldexp(float(significand), -24);
    else
        v = std::ldexp(float(significand | 0x400), exponent - 25);
    return h & 0x8000 ? -v : v;
}

template <typename Stored, typename Convert>
void convert_each(const uint8_t *stored, float *values, long count, Convert convert)
{
    for (long i = 0; i < count; ++i) {
        Stored v;
        std::memcpy(&v, stored + i * sizeof v, sizeof v);
        values[i] = convert(v);
    }
}

} // namespace

void deep_to_floats(const uint8_t *stored, deep_component type, float *values, long count)
{
    switch (type) {
    // Multiplied by the reciprocal: for every u16 and every u32 value that
    // rounds to the same float as the division (checked exhaustively).
    case deep_u16:
        convert_each<uint16_t>(stored, values, count,
                               [](uint16_t v) { return float(v * (1.0 / 65535.0)); });
        break;
    case deep_u32:
        convert_each<uint32_t>(stored, values, count,
                               [](uint32_t v) { return float(v * (1.0 / 4294967295.0)); });
        break;
    case deep_half:
        convert_each<uint16_t>(stored, values, count, half_value);
        break;
    case deep_float:
        std::memcpy(values, stored, size_t(count) * sizeof(float));
        break;
    case deep_double:
        convert_each<double>(stored, values, count, [](double v) { return float(v); });
        break;
    }
}

void clamp_to_unit(float *values, long count)
{
    for (long i = 0; i < count; ++i) {
        const float v = values[i];
        values[i] = v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : (v < 0.0f ? 0.0f : 1.0f);
    }
}

void unit_floats_to_bytes(const float *values, uint8_t *bytes, long count)
{
    for (long i = 0; i < count; ++i) {
        const float v = values[i];
        // Two roundings, the product's and the sum's: this file is built
        // without contraction, so no fused multiply-add makes them one.
        bytes[i] = v >= 0.0f ? (v <= 1.0f ? uint8_t(v * 255.0f + 0.5f) : 255) : (v < 0.0f ? 0 : 255);
    }
}

uint32_t unit_to_integer(double v, uint32_t max)
{
    if (v >= 0.0 && v <= 1.0)
        return uint32_t(v * max + 0.5);
    return v < 0.0 ? 0 : max;
}
