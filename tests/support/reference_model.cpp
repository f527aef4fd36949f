// SPDX-License-Identifier: GPL-3.0-or-later
#include "reference_model.h"

#include "color_table.h"

uint8_t model_luminance(int level)
{
    const int32_t *rgb = color_matrix[level];
    return uint8_t((30 * rgb[0] + 59 * rgb[1] + 11 * rgb[2]) / 100);
}

void model_pixel(const uint8_t *s, uint8_t *d, int bpp, bool has_alpha)
{
    for (int i = 0; i < bpp; ++i)
        d[i] = s[i];
    const int colour_bytes = bpp - (has_alpha ? 1 : 0);
    if (colour_bytes >= 3) {
        const int level = (s[0] + s[1] + s[2]) / 3;
        for (int c = 0; c < 3; ++c)
            d[c] = uint8_t(color_matrix[level][c]);
    } else if (colour_bytes >= 1) {
        d[0] = model_luminance(s[0]);
    }
}

void model_pixels(const uint8_t *src, uint8_t *dest, size_t count, int bpp, bool has_alpha)
{
    for (size_t i = 0; i < count; ++i)
        model_pixel(src + i * bpp, dest + i * bpp, bpp, has_alpha);
}

uint8_t model_float_byte(float v)
{
    if (v != v || v >= 1.0f)
        return 255;
    if (v <= 0.0f)
        return 0;
    // v has 24 significant bits and 255 eight: the product is exact in a
    // double, and so is the sum of its float rounding and 0.5 whenever that
    // rounding is 2^-29 or more (below, the sum rounds to 0.5 either way).
    const float product = float(double(v) * 255.0);
    const float sum = float(double(product) + 0.5);
    return uint8_t(sum);
}
