// SPDX-License-Identifier: GPL-3.0-or-later
// The operation's per-buffer work on deep formats (half, float, double, u16
// and u32 components) against the per-pixel model of babl_model.h: every
// 8-bit level and every rounding boundary between two levels (a few ulps
// either side, in the perceptual encoding and, through babl, in the linear
// one), floats across all of [0, 1], and NaN, infinities, huge values and
// values just outside [0, 1], which must give the bytes of the value
// clamped; every u16 value; u32 values at and around every boundary. Whole
// buffers at once and one pixel at a time, since babl picks its paths by the
// pixel count.
//
// For perceptual data the result must also be what babl's own direct path
// to 8 bits gives (for the clamped values): the deep rule settles babl's
// rounding once, it does not replace it with another. For linear data that path differs from process to
// process at the rounding boundaries (babl chooses among its paths by timing
// them, and a busy machine times them differently), so there the model's
// rounding of babl's float transfer curve alone decides.
#include "babl_model.h"
#include "color_table.h"
#include "float_values.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Every level and rounding boundary in the encoding of `unit` (a float
// format of the colour model of the format under test), each with its
// neighbours three ulps either side; then every 40009th float of [0, 1] and
// the values babl's paths disagree about.
std::vector<float> values_for(const Babl *unit)
{
    const std::vector<float> perceptual = levels_and_boundaries();
    std::vector<float> converted(perceptual.size());
    const Babl *gray = babl_format_with_space("Y' float", babl_format_get_space(unit));
    const Babl *target = babl_format_with_space("Y float", babl_format_get_space(unit));
    // In a linear model the boundaries lie where babl's curve puts them.
    const bool linear = std::strchr(babl_get_name(babl_format_get_model(unit)), '\'') == nullptr;
    if (linear)
        babl_process(babl_fish(gray, target), perceptual.data(), converted.data(),
                     long(perceptual.size()));
    else
        converted = perceptual;
    std::vector<float> in = with_neighbours(converted, 3);
    for (uint32_t bits = 0; bits <= bits_of_float(1.0f); bits += 40009)
        in.push_back(float_from_bits(bits));
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float v : {nan, -nan, inf, -inf, 1e30f, -1e30f, std::nextafter(1.0f, 2.0f), 1.5f,
                          -0.5f, -std::numeric_limits<float>::denorm_min(), -1e-6f, 1.000001f})
        in.push_back(v);
    return in;
}

int failures = 0;

void check(const char *name, const char *space_name)
{
    const Babl *space = babl_space(space_name);
    const Babl *format = babl_format_with_space(name, space);
    remap_plan plan;
    remap_plan_for(&plan, format, space);
    if (!plan.deep) {
        std::printf("FAIL %s (%s): not planned as deep data\n", name, space_name);
        ++failures;
        return;
    }
    const int n = babl_format_get_n_components(format);
    const Babl *unit = babl_format_with_space(
        (std::string(babl_get_name(babl_format_get_model(format))) + " float").c_str(), space);
    const Babl *type = babl_format_get_type(format, 0);
    const bool u16 = type == babl_type("u16"), u32 = type == babl_type("u32");

    // The values of one component: for u16 every one of them; for u32 every
    // multiple of 65537 (what a u16 value becomes) and the stored values
    // nearest to each level and rounding boundary, two either side; for
    // floating-point components values_for().
    std::vector<float> values;
    std::vector<uint32_t> integers;
    if (u16) {
        for (uint32_t v = 0; v <= 65535; ++v)
            integers.push_back(v);
    } else if (u32) {
        for (uint32_t v = 0; v <= 65535; ++v)
            integers.push_back(v * 65537u);
        for (const float v : values_for(unit))
            if (v >= 0.0f && v <= 1.0f) {
                const double at = std::floor(double(v) * 4294967295.0 + 0.5);
                for (double d = -2; d <= 2; ++d)
                    if (at + d >= 0 && at + d <= 4294967295.0)
                        integers.push_back(uint32_t(at + d));
            }
    } else {
        values = values_for(unit);
    }
    const size_t distinct = u16 || u32 ? integers.size() : values.size();

    // Gray pixels (every colour component the value), then mixed ones (the
    // value and two others from further along the list); alpha varies too.
    const long count = long(distinct) * 2;
    std::vector<size_t> picks(size_t(count) * n);
    for (long p = 0; p < count; ++p)
        for (int c = 0; c < n; ++c) {
            const size_t at = size_t(p % long(distinct));
            const bool mixed = p >= long(distinct);
            picks[size_t(p) * n + c] = mixed ? (at + size_t(c) * 101) % distinct : at;
        }
    std::vector<uint8_t> in(size_t(count) * plan.bpp);
    std::vector<float> components(size_t(count) * n);
    for (size_t i = 0; i < picks.size(); ++i) {
        if (u16) {
            const uint16_t v = uint16_t(integers[picks[i]]);
            std::memcpy(&in[i * 2], &v, 2);
        } else if (u32) {
            std::memcpy(&in[i * 4], &integers[picks[i]], 4);
        }
        components[i] = u16 || u32 ? float(integers[picks[i]]) : values[picks[i]];
    }
    if (!u16 && !u32)
        babl_process(babl_fish(unit, format), components.data(), in.data(), count);
    std::vector<uint8_t> expected(in.size()), whole(in.size()), single(in.size());
    model_remap(&plan, in.data(), expected.data(), count);
    // u32 is left out: babl's direct paths from it to 8 bits include one
    // through u16 (within its tolerance, at a sixteenth of a level), which
    // rounds stored values within 2^-17 of a boundary the other way.
    if (std::strchr(babl_get_name(babl_format_get_model(format)), '\'') != nullptr && !u32) {
        std::vector<uint8_t> direct(in.size());
        model_remap(&plan, in.data(), direct.data(), count, true);
        for (long p = 0; p < count; ++p)
            if (std::memcmp(&direct[size_t(p) * plan.bpp], &expected[size_t(p) * plan.bpp],
                            size_t(plan.bpp)) != 0) {
                std::printf("FAIL %s (%s): pixel %ld (%a ...): the model's rounding differs from "
                            "babl's direct path\n",
                            name, space_name, p, double(components[size_t(p) * n]));
                ++failures;
                break;
            }
    }
    remap_buffer(&plan, in.data(), whole.data(), count);
    for (long p = 0; p < count; ++p)
        remap_buffer(&plan, &in[size_t(p) * plan.bpp], &single[size_t(p) * plan.bpp], 1);
    for (const std::vector<uint8_t> *got : {&whole, &single}) {
        for (long p = 0; p < count; ++p)
            if (std::memcmp(&(*got)[size_t(p) * plan.bpp], &expected[size_t(p) * plan.bpp],
                            size_t(plan.bpp)) != 0) {
                std::printf("FAIL %s (%s), %s: pixel %ld (", name, space_name,
                            got == &whole ? "whole buffer" : "one pixel at a time", p);
                for (int c = 0; c < n; ++c)
                    std::printf(" %a", double(components[size_t(p) * n + c]));
                std::printf(" ) differs from the model\n");
                ++failures;
                break;
            }
    }
    std::printf("checked %s (%s): %ld pixels\n", name, space_name, count);
}

} // namespace

int main()
{
    babl_init();
    remap_build_table();
    for (const char *space : {"sRGB", "ProPhoto"})
        for (const char *name : {"R'G'B'A float", "RGBA float", "R'G'B' float", "RGB float",
                                 "Y'A float", "YA float", "Y' float", "Y float", "RGBA half",
                                 "R'G'B'A half", "Y'A half", "RGBA double", "R'G'B'A double",
                                 "Y'A double", "Y double", "RGBA u16", "R'G'B'A u16", "R'G'B' u16",
                                 "YA u16", "Y'A u16", "Y u16", "RGBA u32", "R'G'B'A u32", "YA u32",
                                 "Y'A u32", "Y' u32"})
            check(name, space);
    return failures ? 1 : 0;
}
