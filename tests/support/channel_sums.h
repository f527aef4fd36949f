// SPDX-License-Identifier: GPL-3.0-or-later
// The pixels that reach every row of the colour table through every path a
// kernel may take: each channel sum 0..765, spread over the channels in
// several ways, for every test of the RGB and RGBA layouts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// Every channel sum 0..765 in order, each as six pixels: filled channel by
// channel (one channel full before the next takes any) and that rotated
// twice, so that the fullest byte stands in each channel; spread evenly; and
// two pseudo-random splits (the same on every run). With `bpp` 4 a fourth
// byte follows, running through every value (0 included) from pixel to
// pixel, so a kernel that touches alpha is caught.
inline std::vector<uint8_t> every_channel_sum(int bpp)
{
    std::vector<uint8_t> pixels;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    int n = 0;
    auto add = [&](int r, int g, int b) {
        pixels.insert(pixels.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
        if (bpp == 4)
            pixels.push_back(uint8_t(n * 89)); // 89 is odd: all 256 alphas
        ++n;
    };
    for (int sum = 0; sum <= 765; ++sum) {
        const int r = std::min(sum, 255), g = std::min(sum - r, 255), b = sum - r - g;
        add(r, g, b);
        add(g, b, r);
        add(b, r, g);
        const int third = sum / 3, rest = sum - 2 * third;
        add(third, rest, third);
        for (int k = 0; k < 2; ++k) {
            const int lo = std::max(0, sum - 510), hi = std::min(255, sum);
            const int x = lo + int(next() % uint32_t(hi - lo + 1));
            const int lo2 = std::max(0, sum - x - 255), hi2 = std::min(255, sum - x);
            const int y = lo2 + int(next() % uint32_t(hi2 - lo2 + 1));
            add(x, y, sum - x - y);
        }
    }
    return pixels;
}
