#include "pixel_pass.h"

#include "color_table.h"

namespace {

enum class Kind { rgb, gray, copy };

template <Kind K>
inline void convert_pixel(const uint8_t *s, uint8_t *d)
{
    if constexpr (K == Kind::rgb) {
        const int gray_scale_avg = (s[0] + s[1] + s[2]) / 3;
        const int32_t *rgb = color_matrix[gray_scale_avg];
        d[0] = static_cast<uint8_t>(rgb[0]);
        d[1] = static_cast<uint8_t>(rgb[1]);
        d[2] = static_cast<uint8_t>(rgb[2]);
    } else if constexpr (K == Kind::gray) {
        d[0] = color_matrix_luminance[s[0]];
    }
}

constexpr int converted_bytes(Kind k)
{
    return k == Kind::rgb ? 3 : k == Kind::gray ? 1 : 0;
}

// BPP == 0 means "not known at compile time"; the four real pixel layouts
// (gray, gray + alpha, RGB, RGBA) get a loop with a constant stride.
template <Kind K, int BPP>
void convert_run(const uint8_t *src, uint8_t *dest, int count, int bpp)
{
    if constexpr (BPP != 0)
        bpp = BPP;
    for (int x = 0; x < count; ++x, src += bpp, dest += bpp) {
        convert_pixel<K>(src, dest);
        for (int i = converted_bytes(K); i < bpp; ++i)
            dest[i] = src[i];
    }
}

} // namespace

void convert_pixels(const uint8_t *src, uint8_t *dest, int count, int bpp, bool has_alpha)
{
    const int color_bytes = bpp - (has_alpha ? 1 : 0);
    if (color_bytes >= 3) {
        switch (bpp) {
        case 3: return convert_run<Kind::rgb, 3>(src, dest, count, bpp);
        case 4: return convert_run<Kind::rgb, 4>(src, dest, count, bpp);
        default: return convert_run<Kind::rgb, 0>(src, dest, count, bpp);
        }
    }
    if (color_bytes >= 1) {
        switch (bpp) {
        case 1: return convert_run<Kind::gray, 1>(src, dest, count, bpp);
        case 2: return convert_run<Kind::gray, 2>(src, dest, count, bpp);
        default: return convert_run<Kind::gray, 0>(src, dest, count, bpp);
        }
    }
    convert_run<Kind::copy, 0>(src, dest, count, bpp);
}
