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

} // namespace
