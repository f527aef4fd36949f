// SPDX-License-Identifier: GPL-3.0-or-later
#include "color_table.h"

#include "luminance_level.h"

#include <algorithm>
#include <cstring>

int32_t color_matrix[256][3];
int32_t color_matrix_rgb_count[256][3];
uint8_t color_matrix_luminance[256];
uint32_t color_matrix_by_sum[766];
uint64_t color_matrix_by_sum_at_byte3[766];
uint64_t color_matrix_by_sum_at_byte4[766];
uint8_t color_matrix_by_channel[3][256];

namespace {

// Largest weighted red + green: 30 * 255 + 59 * 255.
constexpr int max_weight_rg = 22695;

// Per-level tallies of a set of triples: count and channel sums.
struct Tally {
    int64_t count[256];
    int64_t sum[256][3];
};

// Prefix sums over the weight w = 30 r + 59 g of the (r, g) pairs: entry
// w + 1 holds the pairs with weight <= w, and the sums of their r and g.
int32_t pairs_upto[max_weight_rg + 2];
int32_t red_upto[max_weight_rg + 2];
int32_t green_upto[max_weight_rg + 2];

// Tallies every triple at its exact level floor((30 r + 59 g + 11 b) / 100).
// For a fixed blue, the pairs on level L are those with a weight in one
// window of 100, so a level costs three prefix differences, not a visit per
// triple.
void tally_exact_levels(Tally &exact)
{
    std::memset(pairs_upto, 0, sizeof pairs_upto);
    std::memset(red_upto, 0, sizeof red_upto);
    std::memset(green_upto, 0, sizeof green_upto);
    for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green) {
            const int w = 30 * red + 59 * green;
            ++pairs_upto[w + 1];
            red_upto[w + 1] += red;
            green_upto[w + 1] += green;
        }
    for (int i = 1; i <= max_weight_rg + 1; ++i) {
        pairs_upto[i] += pairs_upto[i - 1];
        red_upto[i] += red_upto[i - 1];
        green_upto[i] += green_upto[i - 1];
    }

    for (int blue = 0; blue < 256; ++blue) {
        const int offset = 11 * blue;
        for (int level = offset / 100; level <= (max_weight_rg + offset) / 100; ++level) {
            const int lo = std::max(0, 100 * level - offset);
            const int hi = std::min(max_weight_rg, 100 * level + 99 - offset) + 1;
            const int32_t pairs = pairs_upto[hi] - pairs_upto[lo];
            exact.count[level] += pairs;
            exact.sum[level][0] += red_upto[hi] - red_upto[lo];
            exact.sum[level][1] += green_upto[hi] - green_upto[lo];
            exact.sum[level][2] += int64_t(blue) * pairs;
        }
    }
}

// Tallies, at their exact level n, the triples that extended precision puts
// on n - 1. Only a whole-number luminance can fall short, i.e. a weight that
// is a multiple of 100, and for a given (r, g) that fixes b modulo 100
// (11 * 91 = 1 mod 100).
//
// There the sum before the last rounding is n + D (in the units of
// round_to_extended), and n, a small whole number, has a significand ending
// in zeros: the sum rounds below n exactly when D < -G/2 for the spacing G
// just below n. A tie goes to n, the even one.
void tally_levels_rounded_down(Tally &dropped)
{
    int64_t red_error[256], green_error[256], blue_error[256], drops_below[256];
    for (int v = 0; v < 256; ++v) {
        red_error[v] = round_to_extended(30 * v, 0);
        green_error[v] = round_to_extended(59 * v, 0);
        blue_error[v] = round_to_extended(11 * v, 0);
        drops_below[v] = v == 0 ? 0 : -extended_spacing(100 * v, -1) / 2;
    }
    for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green) {
            const int w = 30 * red + 59 * green;
            const int64_t rg_error = round_to_extended(w, red_error[red] + green_error[green]);
            for (int blue = (100 - w % 100) * 91 % 100; blue < 256; blue += 100) {
                const int level = (w + 11 * blue) / 100;
                if (rg_error + blue_error[blue] < drops_below[level]) {
                    ++dropped.count[level];
                    dropped.sum[level][0] += red;
                    dropped.sum[level][1] += green;
                    dropped.sum[level][2] += blue;
                }
            }
        }
}

Tally exact, dropped;

} // namespace

void build_color_table()
{
    std::memset(&exact, 0, sizeof exact);
    std::memset(&dropped, 0, sizeof dropped);
    tally_exact_levels(exact);
    tally_levels_rounded_down(dropped);

    for (int level = 0; level < 256; ++level) {
        const int above = level + 1;
        const int64_t count = exact.count[level] - dropped.count[level]
                              + (above < 256 ? dropped.count[above] : 0);
        for (int c = 0; c < 3; ++c) {
            const int64_t sum = exact.sum[level][c] - dropped.sum[level][c]
                                + (above < 256 ? dropped.sum[above][c] : 0);
            color_matrix_rgb_count[level][c] = int32_t(count);
            color_matrix[level][c] = int32_t(sum / count);
        }
        const int32_t *rgb = color_matrix[level];
        color_matrix_luminance[level] =
            static_cast<uint8_t>((30 * rgb[0] + 59 * rgb[1] + 11 * rgb[2]) / 100);
        for (int c = 0; c < 3; ++c)
            color_matrix_by_channel[c][level] = static_cast<uint8_t>(rgb[c]);
    }
    for (int sum = 0; sum < 766; ++sum) {
        const int32_t *rgb = color_matrix[sum / 3];
        color_matrix_by_sum[sum] = uint32_t(rgb[0]) | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]) << 16;
        color_matrix_by_sum_at_byte3[sum] = uint64_t(color_matrix_by_sum[sum]) << 24;
        color_matrix_by_sum_at_byte4[sum] = uint64_t(color_matrix_by_sum[sum]) << 32;
    }
}
