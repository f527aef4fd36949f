// SPDX-License-Identifier: GPL-3.0-or-later
#include "remap_buffer.h"

#include "color_table.h"
#include "float_levels.h"
#include "pixel_pass.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Pixels per round trip through the 8-bit bytes of a deep source: small
// enough for the stack of any of GEGL's worker threads.
constexpr long chunk_pixels = 256;

bool all_components_are(const Babl *format, const Babl *type)
{
    const int n = babl_format_get_n_components(format);
    for (int i = 0; i < n; ++i)
        if (babl_format_get_type(format, i) != type)
            return false;
    return true;
}

// A source the operation can take as it is: RGB or gray, with or without
// alpha after the colour, unassociated, one component type throughout, and
// that type one whose values the deep rule below knows. Then the alpha
// component is never converted at all.
bool takes_as_is(const Babl *source, bool gray, bool alpha)
{
    const Babl *model = babl_format_get_model(source);
    const BablModelFlag flags = babl_get_model_flags(model);
    if (flags & (BABL_MODEL_FLAG_ASSOCIATED | BABL_MODEL_FLAG_INVERTED | BABL_MODEL_FLAG_CMYK
                 | BABL_MODEL_FLAG_CIE))
        return false;
    if (!(flags & (BABL_MODEL_FLAG_RGB | BABL_MODEL_FLAG_GRAY)))
        return false;
    const int n = babl_format_get_n_components(source);
    if (n != (gray ? 1 : 3) + (alpha ? 1 : 0))
        return false;
    const Babl *type = babl_format_get_type(source, 0);
    if (!all_components_are(source, type))
        return false;
    bool known = false;
    for (const char *name : {"u16", "u32", "half", "float", "double"})
        known = known || type == babl_type(name);
    if (!known)
        return false;
    // Alpha last, as in every model with the flags above ("RGBA", "R'G'B'A",
    // "Y'A", "R~G~B~A", ...).
    const char *name = babl_get_name(model);
    return !alpha || name[std::strlen(name) - 1] == 'A';
}

// Writes `n` pixels of plan->format from their converted level bytes, each
// colour component from the plan's table; the alpha component comes from
// `src`, and stays where it is when `src` is `dest`. Of a fixed component
// size, so that each copy is one load and one store.
template <int Size>
void store_levels(const remap_plan *plan, const uint8_t *bytes, const uint8_t *src, uint8_t *dest,
                  long n)
{
    const int bpp = plan->bpp, components = plan->bytes_bpp;
    const int colours = components - plan->has_alpha;
    const bool copy_alpha = plan->has_alpha && src != dest;
    for (long i = 0; i < n; ++i) {
        uint8_t *pixel = dest + i * bpp;
        for (int c = 0; c < colours; ++c)
            std::memcpy(pixel + c * Size, plan->stored_levels[c][bytes[i * components + c]], Size);
        if (copy_alpha)
            std::memcpy(pixel + plan->alpha_offset, src + i * bpp + plan->alpha_offset, Size);
    }
}

} // namespace

extern "C" void remap_build_table(void)
{
    build_color_table();
}

extern "C" void remap_plan_for(remap_plan *plan, const Babl *source, const Babl *space)
{
    const bool gray =
        source && (babl_get_model_flags(babl_format_get_model(source)) & BABL_MODEL_FLAG_GRAY);
    const bool alpha = source ? babl_format_has_alpha(source) != 0 : true;
    const Babl *bytes = babl_format_with_space(
        gray ? (alpha ? "Y'A u8" : "Y' u8") : (alpha ? "R'G'B'A u8" : "R'G'B' u8"), space);

    std::memset(plan, 0, sizeof *plan);
    plan->has_alpha = alpha;
    plan->bytes_bpp = babl_format_get_bytes_per_pixel(bytes);

    // 8-bit sources, linear ones too, are converted in their perceptual
    // bytes, as GIMP 2.10 hands them to a plug-in: on perceptual data GEGL
    // then passes the drawable's own bytes through untouched.
    if (!source || all_components_are(source, babl_type("u8"))) {
        plan->format = bytes;
        plan->bpp = plan->bytes_bpp;
        return;
    }

    const Babl *perceptual = babl_format_with_space(
        gray ? (alpha ? "Y'A float" : "Y' float") : (alpha ? "R'G'B'A float" : "R'G'B' float"),
        space);
    plan->format = takes_as_is(source, gray, alpha) ? source : perceptual;
    const Babl *type = babl_format_get_type(plan->format, 0);
    // A model's name is the same in every space ("RGBA", "Y'A", ...).
    const std::string unit_name = babl_get_name(babl_format_get_model(plan->format));
    const Babl *unit = babl_format_with_space((unit_name + " float").c_str(), space);
    const Babl *unit_double = babl_format_with_space((unit_name + " double").c_str(), space);
    plan->deep = type == babl_type("u16")    ? deep_u16
                 : type == babl_type("u32")  ? deep_u32
                 : type == babl_type("half") ? deep_half
                 : type == babl_type("float") ? deep_float
                                              : deep_double;
    plan->to_perceptual = unit == perceptual ? nullptr : babl_fish(unit, perceptual);
    plan->bpp = babl_format_get_bytes_per_pixel(plan->format);
    const int components = babl_format_get_n_components(plan->format);
    plan->component_size = plan->bpp / components;
    if (alpha)
        plan->alpha_offset = plan->bpp - plan->component_size;

    // Every level through babl on its own: babl's paths for more pixels at
    // once may end a bit or two differently (see the plan's comment).
    const Babl *levels_to_unit = babl_fish(
        babl_format_with_space(gray ? (alpha ? "Y'A double" : "Y' double")
                                    : (alpha ? "R'G'B'A double" : "R'G'B' double"),
                               space),
        unit_double);
    const Babl *unit_to_half =
        plan->deep == deep_half ? babl_fish(unit_double, plan->format) : nullptr;
    const int colours = components - (alpha ? 1 : 0);
    for (int k = 0; k < 256; ++k) {
        double level[4], value[4];
        for (int c = 0; c < components; ++c)
            level[c] = k / 255.0;
        babl_process(levels_to_unit, level, value, 1);
        uint8_t half_pixel[4 * 2];
        if (unit_to_half)
            babl_process(unit_to_half, value, half_pixel, 1);
        for (int c = 0; c < colours; ++c) {
            uint8_t *stored = plan->stored_levels[c][k];
            if (plan->deep == deep_u16) {
                const uint16_t v = uint16_t(unit_to_integer(value[c], 65535u));
                std::memcpy(stored, &v, 2);
            } else if (plan->deep == deep_u32) {
                const uint32_t v = unit_to_integer(value[c], 4294967295u);
                std::memcpy(stored, &v, 4);
            } else if (plan->deep == deep_float) {
                const float v = float(value[c]);
                std::memcpy(stored, &v, 4);
            } else if (plan->deep == deep_double) {
                std::memcpy(stored, &value[c], 8);
            } else {
                std::memcpy(stored, half_pixel + c * 2, 2);
            }
        }
    }
}

extern "C" void remap_buffer(const remap_plan *plan, const void *in, void *out, long count)
{
    const uint8_t *src = static_cast<const uint8_t *>(in);
    uint8_t *dest = static_cast<uint8_t *>(out);

    if (!plan->deep) {
        // convert_pixels takes an int count; GEGL's chunks are far smaller,
        // but a caller's buffer need not be.
        constexpr long most = 1L << 30;
        for (; count > 0; count -= most, src += most * plan->bpp, dest += most * plan->bpp)
            convert_pixels(src, dest, int(count < most ? count : most), plan->bpp,
                           plan->has_alpha != 0);
        return;
    }

    // A deep source: to the 8-bit bytes, converted there, and back through
    // the plan's table; the alpha component stays exactly as it came.
    uint8_t bytes[chunk_pixels * 4];
    float unit[chunk_pixels * 4], perceptual[chunk_pixels * 4];
    const int bpp = plan->bpp, size = plan->component_size;
    while (count > 0) {
        const long n = count < chunk_pixels ? count : chunk_pixels;
        // Clamped in the source's own encoding, so that babl's transfer
        // curve only ever meets [0, 1], and once more after it, since the
        // curve's 1 may come out a hair above.
        deep_to_floats(src, deep_component(plan->deep), unit, n * plan->bytes_bpp);
        clamp_to_unit(unit, n * plan->bytes_bpp);
        if (plan->to_perceptual)
            babl_process(plan->to_perceptual, unit, perceptual, n);
        unit_floats_to_bytes(plan->to_perceptual ? perceptual : unit, bytes, n * plan->bytes_bpp);
        convert_pixels(bytes, bytes, int(n), plan->bytes_bpp, plan->has_alpha != 0);
        switch (size) {
        case 2: store_levels<2>(plan, bytes, src, dest, n); break;
        case 4: store_levels<4>(plan, bytes, src, dest, n); break;
        default: store_levels<8>(plan, bytes, src, dest, n); break;
        }
        count -= n;
        src += n * bpp;
        dest += n * bpp;
    }
}
