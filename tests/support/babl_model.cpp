// SPDX-License-Identifier: GPL-3.0-or-later
#include "babl_model.h"

#include "reference_model.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

float clamped(float v)
{
    // NaN needs its own test: it compares false with everything, so it would otherwise pass both
    // range checks and come back unchanged.
    if (v != v || v > 1.0f)
        return 1.0f;
    return v < 0.0f ? 0.0f : v;
}

// Keeps the colour model of `model_of` and changes only the component type: model "R'G'B'A" with
// type "float" asks babl for "R'G'B'A float" in `space`.
const Babl *with_type(const Babl *model_of, const Babl *space, const char *type)
{
    return babl_format_with_space(
        (std::string(babl_get_name(babl_format_get_model(model_of))) + " " + type).c_str(), space);
}

} // namespace

void model_remap(const remap_plan *plan, const uint8_t *in, uint8_t *out, long count,
                 bool babl_bytes)
{
    // `babl_bytes` has no effect here, as 8-bit pixels are already the bytes that model_pixel
    // takes.
    if (!plan->deep) {
        for (long i = 0; i < count; ++i)
            model_pixel(in + i * plan->bpp, out + i * plan->bpp, plan->bpp, plan->has_alpha);
        return;
    }
    model_remap_format(plan->format, in, out, count, babl_bytes);
}

void model_remap_format(const Babl *format, const uint8_t *in, uint8_t *out, long count,
                        bool babl_bytes)
{
    const Babl *space = babl_format_get_space(format);
    const bool has_alpha = babl_format_has_alpha(format) != 0;
    const int n = babl_format_get_n_components(format);
    const int colours = n - (has_alpha ? 1 : 0);
    const int bpp = babl_format_get_bytes_per_pixel(format), size = bpp / n;
    // Has the same number of components and the same space as `format`, so component c means the
    // same channel in `values`, `pixel` and `levels`.
    const Babl *bytes = babl_format_with_space(
        colours >= 3 ? (has_alpha ? "R'G'B'A u8" : "R'G'B' u8") : (has_alpha ? "Y'A u8" : "Y' u8"),
        space);
    // Only the first component is asked, so all must share one type; `size` = bpp / n relies on
    // that too.
    const Babl *type = babl_format_get_type(format, 0);
    const bool u16 = type == babl_type("u16"), u32 = type == babl_type("u32");
    const bool f32 = type == babl_type("float"), f64 = type == babl_type("double");
    const double max = u16 ? 65535.0 : 4294967295.0;
    const Babl *unit = with_type(format, space, "float");
    const Babl *unit_double = with_type(format, space, "double");
    const Babl *perceptual = with_type(bytes, space, "float");
    const Babl *to_unit = babl_fish(format, unit);
    const Babl *unit_to_bytes = babl_fish(unit, bytes);
    const Babl *unit_to_perceptual = babl_fish(unit, perceptual);
    // The way back stays in double because a float's 24-bit significand cannot hold every u32
    // value.
    const Babl *from_perceptual_double = babl_fish(with_type(bytes, space, "double"), unit_double);
    const Babl *from_unit_double = babl_fish(unit_double, format);
    const Babl *to_bytes = babl_fish(format, bytes);
    for (long i = 0; i < count; ++i) {
        const uint8_t *s = in + i * bpp;
        uint8_t *d = out + i * bpp;
        uint8_t pixel[4];
        float values[4];
        for (int c = 0; c < n; ++c) {
            if (u16) {
                uint16_t v;
                std::memcpy(&v, s + c * 2, 2);
                values[c] = float(v / max);
            } else if (u32) {
                uint32_t v;
                std::memcpy(&v, s + c * 4, 4);
                values[c] = float(v / max);
            } else if (f64) {
                double v;
                std::memcpy(&v, s + c * 8, 8);
                values[c] = float(v);
            }
        }
        // Half and float only; the loop above has already filled `values` for the other types.
        if (!u16 && !u32 && !f64)
            babl_process(to_unit, s, values, 1);
        for (int c = 0; c < n; ++c)
            values[c] = clamped(values[c]);
        // Integer pixels go to babl from the source itself, so `values` plays no part in their
        // bytes.
        if (babl_bytes && (u16 || u32)) {
            babl_process(to_bytes, s, pixel, 1);
        } else if (babl_bytes) {
            babl_process(unit_to_bytes, values, pixel, 1);
        } else {
            babl_process(unit_to_perceptual, values, values, 1);
            for (int c = 0; c < n; ++c)
                pixel[c] = model_float_byte(values[c]);
        }
        model_pixel(pixel, pixel, n, has_alpha);
        double levels[4];
        // Alpha is filled in as well, since babl reads whole pixels.
        for (int c = 0; c < n; ++c)
            levels[c] = pixel[c] / 255.0;
        babl_process(from_perceptual_double, levels, levels, 1);
        if (u16 || u32) {
            for (int c = 0; c < colours; ++c) {
                // For a perceptual u16 format, byte 128 gives 128 / 255 * 65535 = 32896. The clamp
                // below matters because converting an out-of-range double to an unsigned integer
                // is undefined.
                const double v = std::floor(levels[c] * max + 0.5);
                const double stored = v < 0.0 ? 0.0 : v > max ? max : v;
                if (u16) {
                    const uint16_t w = uint16_t(stored);
                    std::memcpy(d + c * 2, &w, 2);
                } else {
                    const uint32_t w = uint32_t(stored);
                    std::memcpy(d + c * 4, &w, 4);
                }
            }
        } else if (f32 || f64) {
            for (int c = 0; c < colours; ++c) {
                const float single = float(levels[c]);
                std::memcpy(d + c * size, f32 ? static_cast<const void *>(&single)
                                              : static_cast<const void *>(&levels[c]),
                            size_t(size));
            }
        } else {
            // Half: babl writes the whole pixel, including an alpha that went through a byte.
            babl_process(from_unit_double, levels, d, 1);
        }
        // Must come last, to replace that alpha with the source's bits. With RGBA u16, bpp is 8
        // and size 2, so bytes 6 and 7 are copied. For half data with alpha, `in` and `out` must
        // not overlap, or the source alpha is already gone.
        if (has_alpha)
            std::memcpy(d + bpp - size, s + bpp - size, size_t(size));
    }
}

// babl keeps the fishes and formats it makes for the life of the process
// (and has no way to free them short of babl_exit): not leaks of ours, in
// any test that links this model.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its unmangled name, hence extern "C", and drops leaks whose
    // allocation stack has a frame in the named library.
    return "leak:libbabl-0.1.so\n";
}
