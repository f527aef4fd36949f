// SPDX-License-Identifier: GPL-3.0-or-later
#include "luminance_level.h"

namespace {

// 2^k mod 25 for k = 0..64 (2 has order 20 modulo 25). round_to_extended
// asks for k = 64 - e, and e is 0 for the smallest term, blue 1 (11 hundredths).
struct Pow2Mod25 {
    int32_t value[65];
    constexpr Pow2Mod25() : value{}
    {
        int32_t p = 1;
        for (int k = 0; k < 65; ++k, p = p * 2 % 25)
            value[k] = p;
    }
};
constexpr Pow2Mod25 pow2_mod25;

// floor(log2(v)) for 1 <= v < 2^16.
int floor_log2(uint32_t v)
{
    int e = 0;
    if (v >= 1u << 8) { v >>= 8; e += 8; }
    if (v >= 1u << 4) { v >>= 4; e += 4; }
    if (v >= 1u << 2) { v >>= 2; e += 2; }
    return e + (v >= 2 ? 1 : 0);
}

// The e of the binade 2^(e-4) <= x < 2^(e-3), in which 64-bit numbers are
// G = 100 * 2^e units apart. Only an exact power of two in hundredths can be
// pulled into the binade below, by a negative correction.
int binade(int32_t hundredths, int64_t correction)
{
    const uint32_t sixteenths = uint32_t(hundredths) * 16;
    const int e = floor_log2(sixteenths / 100);
    return (uint32_t(100) << e) == sixteenths && correction < 0 ? e - 1 : e;
}

} // namespace

int64_t extended_spacing(int32_t hundredths, int64_t correction)
{
    return int64_t(100) << binade(hundredths, correction);
}

int64_t round_to_extended(int32_t hundredths, int64_t correction)
{
    if (hundredths == 0)
        return correction;

    const int e = binade(hundredths, correction);
    const int64_t spacing = int64_t(100) << e;
    const int64_t two_spacings = 2 * spacing; // = 25 * 2^(e+3)

    // (N * 2^67 + D) mod 2G, without forming N * 2^67:
    // N * 2^67 mod 25 * 2^(e+3) = 2^(e+3) * (N * 2^(64-e) mod 25),
    // and |D| < 2G needs one step at most.
    int64_t rem = (int64_t(hundredths % 25 * pow2_mod25.value[64 - e] % 25) << (e + 3))
                  + correction;
    rem += rem < 0 ? two_spacings : 0;
    rem -= rem >= two_spacings ? two_spacings : 0;

    // rem / G is the parity of the significand just below x, and rem mod G
    // is how far above it x lies. Written without branches: the direction
    // is a coin toss, and the table build calls this 65,536 times.
    const bool odd = rem >= spacing;
    const int64_t above = odd ? rem - spacing : rem;
    const bool up = 2 * above > spacing || (2 * above == spacing && odd);
    return correction - above + (up ? spacing : 0);
}

int luminance_level(int red, int green, int blue)
{
    const int32_t r = 30 * red, g = 59 * green, b = 11 * blue;
    const int64_t sum_rg = round_to_extended(r + g, round_to_extended(r, 0) + round_to_extended(g, 0));
    const int64_t total = round_to_extended(r + g + b, sum_rg + round_to_extended(b, 0));
    // A whole-number luminance just below its exact value truncates to the
    // level beneath; anywhere else the exact hundredths decide.
    const int32_t w = r + g + b;
    return w / 100 - (w % 100 == 0 && total < 0 ? 1 : 0);
}
