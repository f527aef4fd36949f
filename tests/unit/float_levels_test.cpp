#include "float_levels.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

float from_bits(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t bits_of(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Every level k / 255 and the rounding boundaries (k + 0.5) / 255, each with
// its neighbours a few ulps away on both sides.
std::vector<float> near_levels_and_boundaries()
{
    std::vector<float> values;
    for (int k = 0; k <= 255; ++k)
        for (const double at : {k / 255.0, (k + 0.5) / 255.0}) {
            const uint32_t centre = bits_of(float(at));
            for (int d = -3; d <= 3; ++d)
                if (int64_t(centre) + d >= 0)
                    values.push_back(from_bits(uint32_t(int64_t(centre) + d)));
        }
    return values;
}

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(FloatLevels, EveryLevelAndBoundaryRoundsAsTheModel)
{
    const std::vector<float> values = near_levels_and_boundaries();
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
    const uint32_t one = bits_of(1.0f);
    std::vector<float> values;
    for (uint32_t bits = 0; bits <= one; bits += 97)
        values.push_back(from_bits(bits));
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
        EXPECT_EQ(bits_of(v), bits_of(row.clamped)) << row.value;
        uint8_t byte;
        unit_floats_to_bytes(&row.value, &byte, 1);
        EXPECT_EQ(byte, row.byte) << row.value;
        EXPECT_EQ(model_float_byte(row.value), row.byte) << row.value;
    }
}

} // namespace
