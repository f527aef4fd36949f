// SPDX-License-Identifier: GPL-3.0-or-later
// The AVX-512 VBMI kernels built over a scalar model of their instructions
// (vbmi_model/immintrin.h), against the portable kernels: their permutes,
// masks, lane order and masked tails are checked on any x86-64, also where
// the CPU lacks the instructions and the real kernels' tests skip. The
// model's names stand in for the real kernels' in this executable only.
#include "channel_sums.h"
#include "color_table.h"
#include "pixel_kernels.h"

#include <gtest/gtest.h>

#include <vector>

void model_convert_rgb_avx512vbmi(const uint8_t *src, uint8_t *dest, int count);
void model_convert_rgba_avx512vbmi(const uint8_t *src, uint8_t *dest, int count);

namespace {

using Bytes = std::vector<uint8_t>;

struct Layout {
    int bpp;
    PixelRun portable, model;
};

const Layout layouts[] = {
    {3, convert_rgb_portable, model_convert_rgb_avx512vbmi},
    {4, convert_rgba_portable, model_convert_rgba_avx512vbmi},
};

// Every channel sum, then pseudo-random bytes (alpha among them).
Bytes sample(int bpp)
{
    Bytes pixels = every_channel_sum(bpp);
    uint32_t seed = 7;
    for (int i = 0; i < 400 * bpp; ++i)
        pixels.push_back(uint8_t((seed = seed * 1664525u + 1013904223u) >> 24));
    return pixels;
}

TEST(VbmiModel, MatchesPortableOnEverySumLengthAndInPlace)
{
    build_color_table();
    for (const Layout &layout : layouts) {
        const Bytes pixels = sample(layout.bpp);
        Bytes want(pixels.size()), got(pixels.size());
        layout.portable(pixels.data(), want.data(), int(pixels.size()) / layout.bpp);
        layout.model(pixels.data(), got.data(), int(pixels.size()) / layout.bpp);
        ASSERT_EQ(got, want) << "bpp " << layout.bpp << ", all pixels";
        for (int count = 0; count <= 2 * 64 + 1; ++count) {
            const uint8_t *from = pixels.data() + size_t(count * 5 % 97) * layout.bpp;
            const size_t size = size_t(count) * layout.bpp, guard = 64;
            Bytes want(size + 2 * guard, 0xA5), got(size + 2 * guard, 0xA5);
            layout.portable(from, want.data() + guard, count);
            layout.model(from, got.data() + guard, count);
            ASSERT_EQ(got, want) << "bpp " << layout.bpp << ", " << count << " pixels";
            Bytes in_place(from, from + size);
            layout.model(in_place.data(), in_place.data(), count);
            ASSERT_EQ(in_place, Bytes(want.begin() + guard, want.end() - guard))
                << "bpp " << layout.bpp << ", " << count << " pixels in place";
        }
    }
}

} // namespace
