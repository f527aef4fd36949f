// SPDX-License-Identifier: GPL-3.0-or-later
#include "pixel_kernels.h"

#include "color_table.h"

#include <cstring>

namespace {

inline void convert_rgb_pixel(const uint8_t *s, uint8_t *d)
{
    // The colour of level (s[0] + s[1] + s[2]) / 3, looked up by the sum itself:
    // no division per pixel.
    const uint32_t rgb = color_matrix_by_sum[s[0] + s[1] + s[2]];
    d[0] = static_cast<uint8_t>(rgb);
    d[1] = static_cast<uint8_t>(rgb >> 8);
    d[2] = static_cast<uint8_t>(rgb >> 16);
}

} // namespace

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// In whole words: per pixel, byte loads and stores cost more than the
// host's tile traffic leaves room for. Both read a block of pixels before
// writing it, so they also work in place.

namespace {

inline uint32_t load_word(const uint8_t *p)
{
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void store_word(uint8_t *p, uint32_t word) { std::memcpy(p, &word, sizeof word); }

inline uint32_t byte_sum(uint32_t word, int first)
{
    return ((word >> (8 * first)) & 0xFF) + ((word >> (8 * first + 8)) & 0xFF)
           + ((word >> (8 * first + 16)) & 0xFF);
}

} // namespace

// RGB: four pixels are three words, r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3.
void convert_rgb_portable(const uint8_t *src, uint8_t *dest, int count)
{
    const uint32_t *by_sum = color_matrix_by_sum;
    int x = 0;
    for (; x + 4 <= count; x += 4, src += 12, dest += 12) {
        const uint32_t a = load_word(src), b = load_word(src + 4), c = load_word(src + 8);
        const uint32_t p0 = by_sum[byte_sum(a, 0)];
        const uint32_t p1 = by_sum[(a >> 24) + (b & 0xFF) + ((b >> 8) & 0xFF)];
        const uint32_t p2 = by_sum[((b >> 16) & 0xFF) + (b >> 24) + (c & 0xFF)];
        const uint32_t p3 = by_sum[byte_sum(c, 1)];
        store_word(dest, p0 | p1 << 24);
        store_word(dest + 4, p1 >> 8 | p2 << 16);
        store_word(dest + 8, p2 >> 16 | p3 << 8);
    }
    for (; x < count; ++x, src += 3, dest += 3)
        convert_rgb_pixel(src, dest);
}

// RGBA: one word a pixel, the alpha byte kept.
void convert_rgba_portable(const uint8_t *src, uint8_t *dest, int count)
{
    for (int x = 0; x < count; ++x, src += 4, dest += 4) {
        const uint32_t pixel = load_word(src);
        store_word(dest, color_matrix_by_sum[byte_sum(pixel, 0)] | (pixel & 0xFF000000u));
    }
}
#else
void convert_rgb_portable(const uint8_t *src, uint8_t *dest, int count)
{
    for (int x = 0; x < count; ++x, src += 3, dest += 3)
        convert_rgb_pixel(src, dest);
}

void convert_rgba_portable(const uint8_t *src, uint8_t *dest, int count)
{
    for (int x = 0; x < count; ++x, src += 4, dest += 4) {
        const uint8_t alpha = src[3];
        convert_rgb_pixel(src, dest);
        dest[3] = alpha;
    }
}
#endif
