// SPDX-License-Identifier: GPL-3.0-or-later
#include "color_table.h"
#include "literal_table.h"
#include "luminance_level.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

namespace {

// Reports each differing cell with EXPECT_EQ and carries on, so one run shows the full extent of a
// mismatch. It only reads the global tables: the caller must run build_color_table() first.
void expect_table_equals(const LiteralTable &literal)
{
    for (int level = 0; level < 256; ++level)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(color_matrix[level][c], literal.rgb[level][c]) << level << "/" << c;
            EXPECT_EQ(color_matrix_rgb_count[level][c], literal.count[level][c]) << level;
        }
}

TEST(ColorTable, EqualsTheLiteralLoopOverAllTriples)
{
    static LiteralTable literal;
    // The reference tallies with the same luminance_level, so this test checks the tallying and
    // averaging. The level arithmetic gets its own check from long_double_level below.
    build_literal_table(literal, luminance_level);
    build_color_table();
    expect_table_equals(literal);
}

TEST(ColorTable, EqualsTheLiteralExtendedPrecisionLoop)
{
    // With a narrower significand a sum that should land on a whole number can fall just below it
    // and truncate to the level beneath, so the reference itself would be wrong there.
    if (LDBL_MANT_DIG != 64)
        GTEST_SKIP() << "long double has a " << LDBL_MANT_DIG << "-bit significand here";
    static LiteralTable literal;
    build_literal_table(literal, long_double_level);
    build_color_table();
    expect_table_equals(literal);
}

TEST(ColorTable, HoldsTheKnownRows)
{
    // Level 0 can be checked by hand: 27 triples have 30r + 59g + 11b below 100, their blues add
    // up to 78, and 78 / 27 truncates to 2.
    struct Row {
        int level, triples, red, green, blue;
    };
    // Levels 3, 145, 239 and 241 are the ones that rational or 53-bit
    // arithmetic would get wrong.
    const Row rows[] = {
        {0, 27, 0, 0, 2},           {1, 103, 1, 0, 5},          {3, 412, 4, 1, 11},
        {20, 11321, 22, 11, 63},    {64, 73595, 86, 43, 115},   {85, 101843, 117, 62, 121},
        {127, 111074, 127, 127, 127}, {128, 110975, 127, 129, 127}, {136, 111089, 127, 142, 127},
        {145, 111078, 127, 158, 127}, {200, 59191, 184, 219, 142}, {239, 6581, 237, 246, 207},
        {241, 5037, 239, 247, 212}, {254, 27, 254, 254, 252},   {255, 1, 255, 255, 255},
    };
    build_color_table();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.level);
        EXPECT_EQ(color_matrix_rgb_count[row.level][0], row.triples);
        EXPECT_EQ(color_matrix[row.level][0], row.red);
        EXPECT_EQ(color_matrix[row.level][1], row.green);
        EXPECT_EQ(color_matrix[row.level][2], row.blue);
    }
}

TEST(ColorTable, IsAnOrderedPartitionOfAllTriples)
{
    build_color_table();
    int64_t total = 0;
    for (int level = 0; level < 256; ++level) {
        SCOPED_TRACE(level);
        const int32_t *count = color_matrix_rgb_count[level];
        // A level without triples would have no mean to take, as the average divides by this
        // count.
        EXPECT_GT(count[0], 0);
        EXPECT_EQ(count[1], count[0]);
        EXPECT_EQ(count[2], count[0]);
        total += count[0];
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(color_matrix[level][c], 0);
            EXPECT_LE(color_matrix[level][c], 255);
            if (level > 0) {
                EXPECT_GE(color_matrix[level][c], color_matrix[level - 1][c]) << "channel " << c;
            }
        }
        // Red and blue together add at most 104.55 to the level and green up to 150.45, so in this
        // middle band green can make up for nearly every red and blue pair. Their mean stays close
        // to 127.5 and truncates to 127.
        if (level >= 100 && level <= 154) {
            EXPECT_EQ(color_matrix[level][0], 127);
            EXPECT_EQ(color_matrix[level][2], 127);
        }
        const int32_t *rgb = color_matrix[level];
        EXPECT_EQ(color_matrix_luminance[level], (30 * rgb[0] + 59 * rgb[1] + 11 * rgb[2]) / 100);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(color_matrix_by_channel[c][level], rgb[c]) << "channel " << c;
    }
    // 256 * 256 * 256 triples: none lost, none counted under two levels.
    EXPECT_EQ(total, int64_t(1) << 24);
}

TEST(ColorTable, RebuildingGivesTheSameTable)
{
    build_color_table();
    int32_t first[256][3], first_count[256][3];
    std::memcpy(first, color_matrix, sizeof first);
    std::memcpy(first_count, color_matrix_rgb_count, sizeof first_count);

    color_matrix[17][1] = 9999; // a stale value must not survive
    color_matrix_rgb_count[200][2] = -3;
    build_color_table();
    // This second build starts from a finished table instead of a damaged one; sums carried over
    // would show in the counts.
    build_color_table();
    EXPECT_EQ(std::memcmp(first, color_matrix, sizeof first), 0);
    EXPECT_EQ(std::memcmp(first_count, color_matrix_rgb_count, sizeof first_count), 0);
}

} // namespace
