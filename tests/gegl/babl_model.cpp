/*
 * Computes the expected output one pixel at a time: source format to 8-bit perceptual bytes,
 * model_pixel on those bytes, then back to the source format with the original alpha bytes
 * restored. The plan's to_unit flag selects the route through clamped floats and doubles, to_bytes
 * alone the direct one, and with neither set the pixels go straight to model_pixel.
 */
#include "babl_model.h"

#include "reference_model.h"

#include <cstring>
#include <string>

namespace {

float clamped(float v)
{
    // Only NaN differs from itself. Without this test it would fail both comparisons and be
    // returned unchanged.
    if (v != v || v > 1.0f)
        return 1.0f;
    return v < 0.0f ? 0.0f : v;
}

} // namespace

void model_remap(const remap_plan *plan, const uint8_t *in, uint8_t *out, long count,
                 bool babl_bytes)
{
    if (!plan->to_bytes && !plan->to_unit) {
        for (long i = 0; i < count; ++i)
            model_pixel(in + i * plan->bpp, out + i * plan->bpp, plan->bpp, plan->has_alpha);
        return;
    }
    const Babl *space = babl_format_get_space(plan->format);
    // The colour components, alpha not counted, choose RGB or gray: "YA float" has 2 - 1 = 1 and
    // becomes "Y'A u8".
    const Babl *bytes = babl_format_with_space(
        babl_format_get_n_components(plan->format) - plan->has_alpha >= 3
            ? (plan->has_alpha ? "R'G'B'A u8" : "R'G'B' u8")
            : (plan->has_alpha ? "Y'A u8" : "Y' u8"),
        space);
    // Keeps the source's own model, so "RGBA half" is clamped as linear "RGBA float", before any
    // transfer curve is applied.
    const Babl *unit = babl_format_with_space(
        (std::string(babl_get_name(babl_format_get_model(plan->format))) + " float").c_str(),
        space);
    const Babl *perceptual = babl_format_with_space(
        (std::string(babl_get_name(babl_format_get_model(bytes))) + " float").c_str(), space);
    const Babl *to_unit = babl_fish(plan->format, unit);
    const Babl *unit_to_bytes = babl_fish(unit, bytes);
    const Babl *unit_to_perceptual = babl_fish(unit, perceptual);
    const Babl *perceptual_double = babl_format_with_space(
        (std::string(babl_get_name(babl_format_get_model(bytes))) + " double").c_str(), space);
    const Babl *unit_double = babl_format_with_space(
        (std::string(babl_get_name(babl_format_get_model(plan->format))) + " double").c_str(),
        space);
    const Babl *from_perceptual_double = babl_fish(perceptual_double, unit_double);
    const Babl *from_unit_double = babl_fish(unit_double, plan->format);
    const Babl *to_bytes = babl_fish(plan->format, bytes);
    const Babl *from_bytes = babl_fish(bytes, plan->format);
    for (long i = 0; i < count; ++i) {
        const uint8_t *s = in + i * plan->bpp;
        uint8_t *d = out + i * plan->bpp;
        uint8_t pixel[4];
        if (plan->to_unit) {
            float values[4];
            babl_process(to_unit, s, values, 1);
            // The 8-bit format has one byte per component, so bytes_bpp also counts the
            // components, alpha included.
            for (int c = 0; c < plan->bytes_bpp; ++c)
                values[c] = clamped(values[c]);
            if (babl_bytes) {
                babl_process(unit_to_bytes, values, pixel, 1);
            } else {
                babl_process(unit_to_perceptual, values, values, 1);
                for (int c = 0; c < plan->bytes_bpp; ++c)
                    pixel[c] = model_float_byte(values[c]);
            }
        } else {
            babl_process(to_bytes, s, pixel, 1);
        }
        model_pixel(pixel, pixel, plan->bytes_bpp, plan->has_alpha);
        uint8_t alpha[8];
        // Saved before anything is written to d, so the alpha survives even when in and out are
        // the same buffer.
        if (plan->has_alpha)
            std::memcpy(alpha, s + plan->alpha_offset, size_t(plan->alpha_size));
        if (plan->to_unit) {
            double values[4];
            // Byte 51, for example, becomes 0.2, a perceptual value that babl then takes to the
            // source's model in double.
            for (int c = 0; c < plan->bytes_bpp; ++c)
                values[c] = pixel[c] / 255.0;
            babl_process(from_perceptual_double, values, values, 1);
            babl_process(from_unit_double, values, d, 1);
        } else {
            babl_process(from_bytes, pixel, d, 1);
        }
        // Going through 8 bits would change deep alpha: a u16 value of 1000 rounds to byte 4,
        // which comes back as 1028.
        if (plan->has_alpha)
            std::memcpy(d + plan->alpha_offset, alpha, size_t(plan->alpha_size));
    }
}

// babl keeps the fishes and formats it makes for the life of the process
// (and has no way to free them short of babl_exit): not leaks of ours, in
// any test that links this model.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libbabl-0.1.so\n";
}
