// SPDX-License-Identifier: GPL-3.0-or-later
#include "literal_table.h"
#include "luminance_level.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace {

TEST(LuminanceLevel, MatchesExtendedPrecisionOnEveryTriple)
{
    if (LDBL_MANT_DIG != 64)
        GTEST_SKIP() << "long double has a " << LDBL_MANT_DIG << "-bit significand here";
    int64_t mismatches = 0;
    for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green)
            for (int blue = 0; blue < 256; ++blue)
                if (luminance_level(red, green, blue) != long_double_level(red, green, blue)
                    && ++mismatches <= 5)
                    ADD_FAILURE() << red << ", " << green << ", " << blue;
    EXPECT_EQ(mismatches, 0);
}

// Exact rational arithmetic puts 11,130 triples on another level, always one
// higher, and only where the weighted sum is a multiple of 100.
TEST(LuminanceLevel, DiffersFromExactArithmeticOnlyBelowWholeNumbers)
{
    int64_t lower = 0;
    for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green)
            for (int blue = 0; blue < 256; ++blue) {
                const int w = 30 * red + 59 * green + 11 * blue;
                const int level = luminance_level(red, green, blue);
                if (level == w / 100)
                    continue;
                ++lower;
                if (level != w / 100 - 1 || w % 100 != 0)
                    ADD_FAILURE() << red << ", " << green << ", " << blue << " -> " << level;
            }
    EXPECT_EQ(lower, 11130);
}

TEST(LuminanceLevel, KnownTriples)
{
    EXPECT_EQ(luminance_level(0, 0, 0), 0);
    EXPECT_EQ(luminance_level(255, 255, 255), 255);
    // 0.3 + 0.59 + 0.11 is 1 exactly; a 53-bit double would make it 0.
    EXPECT_EQ(luminance_level(1, 1, 1), 1);
    EXPECT_EQ(luminance_level(255, 0, 0), 76);
}

TEST(RoundToExtended, KeepsRepresentableValuesAndRoundsOthersToTheGrid)
{
    // Quarters are dyadic: exact, no correction.
    for (int n : {25, 50, 100, 200, 12800, 25500})
        EXPECT_EQ(round_to_extended(n, 0), 0) << n;
    // 0.3 rounded to 64 bits lies within half a spacing of 0.3.
    const int64_t d = round_to_extended(30, 0);
    EXPECT_NE(d, 0);
    EXPECT_LE(2 * (d < 0 ? -d : d), extended_spacing(30, d));
    // Rounding is idempotent: an already rounded value stays put.
    EXPECT_EQ(round_to_extended(30, d), d);
}

} // namespace
