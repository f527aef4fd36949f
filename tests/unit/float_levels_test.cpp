// SPDX-License-Identifier: GPL-3.0-or-later
#include "float_levels.h"
#include "float_values.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(FloatLevels, EveryLevelAndBoundaryRoundsAsTheModel)
{
    // Every level and rounding boundary, each with its neighbours three ulps
    // either side.
    const std::vector<float> values = with_neighbours(levels_and_boundaries(), 3);
    std::vector<uint8_t> bytes(values.size());
    unit_floats_to_bytes(values.data(), bytes.data(), long(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(bytes[i], model_float_byte(values[i])) << std::hexfloat << values[i];
    // Each level's own value gives that level.
    for (int k = 0; k <= 255; ++k) {
        const float v = float(k / 255.0);
        uint8_t byte;
        unit_floats_to_bytes(&v, &byte, 1);
        EXPECT_EQ(byte, k);
    }
}

// Every 97th float in [0, 1], about eleven million: the whole range's
// exponents and significands.
TEST(FloatLevels, FloatsAcrossTheUnitRangeRoundAsTheModel)
{
    const uint32_t one = bits_of_float(1.0f);
    std::vector<float> values;
    for (uint32_t bits = 0; bits <= one; bits += 97)
        values.push_back(float_from_bits(bits));
    values.push_back(1.0f);
    std::vector<uint8_t> bytes(values.size());
    unit_floats_to_bytes(values.data(), bytes.data(), long(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(bytes[i], model_float_byte(values[i])) << std::hexfloat << values[i];
}

TEST(FloatLevels, ValuesOutsideTheUnitRangeGoToItsEnds)
{
    struct Row {
        float value, clamped;
        uint8_t byte;
    };
    const Row rows[] = {
        {nan, 1.0f, 255},           {-nan, 1.0f, 255},
        {inf, 1.0f, 255},           {-inf, 0.0f, 0},
        {1e30f, 1.0f, 255},         {-1e30f, 0.0f, 0},
        {std::nextafter(1.0f, 2.0f), 1.0f, 255},
        {-std::numeric_limits<float>::denorm_min(), 0.0f, 0},
        {1.5f, 1.0f, 255},          {-0.5f, 0.0f, 0},
        {std::numeric_limits<float>::max(), 1.0f, 255},
        {-0.0f, -0.0f, 0},          {0.5f, 0.5f, 128},
    };
    for (const Row &row : rows) {
        float v = row.value;
        clamp_to_unit(&v, 1);
        EXPECT_EQ(bits_of_float(v), bits_of_float(row.clamped)) << row.value;
        uint8_t byte;
        unit_floats_to_bytes(&row.value, &byte, 1);
        EXPECT_EQ(byte, row.byte) << row.value;
        EXPECT_EQ(model_float_byte(row.value), row.byte) << row.value;
    }
}

// Every u16 and every half as the float it stands for: the u16 values by
// the division the reciprocal stands in for, the halves by their bits moved
// into a float's (exponent rebiased from 15 to 127), subnormal halves as
// multiples of 2^-24.
TEST(DeepComponents, EveryU16AndHalfValue)
{
    std::vector<uint16_t> stored(65536);
    for (uint32_t v = 0; v <= 65535; ++v)
        stored[v] = uint16_t(v);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(stored.data());
    std::vector<float> values(stored.size());
    deep_to_floats(bytes, deep_u16, values.data(), long(values.size()));
    for (uint32_t v = 0; v <= 65535; ++v)
        ASSERT_EQ(bits_of_float(values[v]), bits_of_float(float(v / 65535.0))) << v;

    deep_to_floats(bytes, deep_half, values.data(), long(values.size()));
    for (uint32_t h = 0; h <= 65535; ++h) {
        const uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1fu, m = h & 0x3ffu;
        if (exponent == 0x1f && m != 0) {
            ASSERT_TRUE(std::isnan(values[h])) << h;
            continue;
        }
        const float expected =
            exponent == 0x1f ? float_from_bits(sign | 0x7f800000u)
            : exponent == 0  ? (sign ? -1.0f : 1.0f) * float(m) / 16777216.0f
                             : float_from_bits(sign | (exponent + 112) << 23 | m << 13);
        ASSERT_EQ(bits_of_float(values[h]), bits_of_float(expected)) << h;
    }
}

} // namespace
