// SPDX-License-Identifier: GPL-3.0-or-later
// The colour table computed the obvious way, as a reference for the tests
// and the benchmark: every one of the 2^24 triples visited and tallied.
#pragma once

#include <cstdint>
#include <cstring>

struct LiteralTable {
    int32_t rgb[256][3];   // averaged channels
    int32_t count[256][3]; // triples per level, per channel
};

// The level in the platform's long double: the defining arithmetic only
// where long double has a 64-bit significand (LDBL_MANT_DIG == 64).
inline int long_double_level(int red, int green, int blue)
{
    const long double value = (red * 30) / 100.0L + (green * 59) / 100.0L + (blue * 11) / 100.0L;
    return static_cast<int>(value);
}

// Fills `table` from scratch, taking each triple's level from `level_of`.
// A template, so that the loop is compiled as a plain program would be.
template <class Level>
void build_literal_table(LiteralTable &table, Level level_of)
{
    std::memset(&table, 0, sizeof table);
    for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green)
            for (int blue = 0; blue < 256; ++blue) {
                const int level = level_of(red, green, blue);
                const int channel[3] = {red, green, blue};
                for (int c = 0; c < 3; ++c) {
                    table.rgb[level][c] += channel[c];
                    ++table.count[level][c];
                }
            }
    for (int level = 0; level < 256; ++level)
        for (int c = 0; c < 3; ++c)
            table.rgb[level][c] /= table.count[level][c];
}
