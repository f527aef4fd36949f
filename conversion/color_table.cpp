#include "color_table.h"

#include <cstring>

int32_t color_matrix[256][3];
int32_t color_matrix_rgb_count[256][3];
uint8_t color_matrix_luminance[256];

void build_color_table()
{
    std::memset(color_matrix, 0, sizeof color_matrix);
    std::memset(color_matrix_rgb_count, 0, sizeof color_matrix_rgb_count);

    // Extended precision (64-bit significand), each step rounded in this
    // order, then truncated: the exact rounding decides which level the
    // triples with a whole-number luminance land on.
    for (int red = 0; red < 256; ++red) {
        for (int green = 0; green < 256; ++green) {
            for (int blue = 0; blue < 256; ++blue) {
                const long double value = (red * 30) / 100.0L + (green * 59) / 100.0L
                                          + (blue * 11) / 100.0L;
                const int gray_scale_value = static_cast<int>(value);
                int32_t *sum = color_matrix[gray_scale_value];
                int32_t *count = color_matrix_rgb_count[gray_scale_value];
                sum[0] += red;
                sum[1] += green;
                sum[2] += blue;
                ++count[0];
                ++count[1];
                ++count[2];
            }
        }
    }

    for (int level = 0; level < 256; ++level) {
        for (int c = 0; c < 3; ++c)
            color_matrix[level][c] /= color_matrix_rgb_count[level][c];
        const int32_t *rgb = color_matrix[level];
        color_matrix_luminance[level] =
            static_cast<uint8_t>((30 * rgb[0] + 59 * rgb[1] + 11 * rgb[2]) / 100);
    }
}
