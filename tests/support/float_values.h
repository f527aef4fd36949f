// SPDX-License-Identifier: GPL-3.0-or-later
// Float values the tests of the float-to-byte step feed it: the 8-bit
// levels, the rounding boundaries between them, and their neighbours.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline float float_from_bits(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline uint32_t bits_of_float(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Every level k / 255 and every rounding boundary (k + 0.5) / 255, as floats.
inline std::vector<float> levels_and_boundaries()
{
    std::vector<float> values;
    for (int k = 0; k <= 255; ++k)
        for (const double at : {k / 255.0, (k + 0.5) / 255.0})
            values.push_back(float(at));
    return values;
}

// Each of `centres` (none negative) with its neighbours up to `ulps` floats
// away on both sides.
inline std::vector<float> with_neighbours(const std::vector<float> &centres, int ulps)
{
    std::vector<float> values;
    for (const float v : centres) {
        const int64_t centre = bits_of_float(v);
        for (int d = -ulps; d <= ulps; ++d)
            if (centre + d >= 0)
                values.push_back(float_from_bits(uint32_t(centre + d)));
    }
    return values;
}
