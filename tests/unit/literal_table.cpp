/*
 * Averages the red, green and blue of all triples that share a level, summing into the zeroed
 * table first and dividing by the counts last.
 */
#include "literal_table.h"

#include <cstring>

void build_literal_table(LiteralTable &table)
{
    std::memset(&table, 0, sizeof table);
    for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green)
            for (int blue = 0; blue < 256; ++blue) {
                const long double value = (red * 30) / 100.0L + (green * 59) / 100.0L
                                          + (blue * 11) / 100.0L;
                // The cast cuts the fraction: (255, 0, 0) gives 76.5 and lands on level 76.
                const int level = static_cast<int>(value);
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
