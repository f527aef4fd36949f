// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the GEGL operation's per-buffer work: the input picks
// one of the source formats the operation meets (8-bit and deeper, RGB and
// gray, with and without alpha, linear and perceptual, odd models it only
// takes through float, other colour spaces), a pixel count, whether GEGL
// hands it one buffer or two, and the pixels. The result must equal, byte
// for byte, the model of babl_model.h, built pixel by pixel from the rule
// and babl's own conversions, with alpha exactly as it came. Every buffer is
// sized exactly, so a read or write past a pixel run is AddressSanitizer's
// to catch.
#include "babl_model.h"
#include "color_table.h"
#include "remap_buffer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const char *format)
{
    std::fprintf(stderr, "op_fuzzer: %s (source format %s)\n", what, format);
    std::abort();
}

const char *const SOURCES[] = {
    "R'G'B'A u8", "R'G'B' u8", "Y'A u8", "Y' u8", "RGBA u8", "RGB u8", "Y u8", "YA u8",
    "R'G'B'A u16", "RGBA u16", "R'G'B' u16", "Y'A u16", "Y u16", "RGBA half", "Y'A half",
    "R'G'B'A float", "RGB float", "YA float", "Y float", "RGBA u32", "Y'A double",
    "R'G'B'A double", "R~G~B~A float", "RaGaBaA float", "R'aG'aB'aA u16", "CIE Lab alpha float",
};
const char *const SPACES[] = {"sRGB", "ProPhoto", "Apple", "Adobish"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    babl_init();
    remap_build_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const char *name = in.PickValueInArray(SOURCES);
    const Babl *space = babl_space(in.PickValueInArray(SPACES));
    const Babl *source = babl_format_with_space(name, space);
    const bool unknown_source = in.ConsumeIntegralInRange(0, 15) == 0; // GEGL may not know it
    const bool in_place = in.ConsumeBool();
    const long count = in.ConsumeIntegralInRange<long>(0, 700);

    remap_plan plan;
    remap_plan_for(&plan, unknown_source ? nullptr : source, space);
    if (plan.bpp != babl_format_get_bytes_per_pixel(plan.format))
        fail("plan's pixel size is not its format's", name);

    const size_t bytes = size_t(count) * size_t(plan.bpp);
    std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(bytes);
    input.resize(bytes, 0x5a);

    // What each pixel must become, pixel by pixel: NaN, infinities and
    // values outside [0, 1] included, which the model clamps.
    std::vector<uint8_t> expected(input.size());
    model_remap(&plan, input.data(), expected.data(), count);

    // Exactly sized heap buffers (none at all for no pixels).
    uint8_t *src = bytes ? new uint8_t[bytes] : nullptr;
    if (bytes)
        std::memcpy(src, input.data(), bytes);
    uint8_t *dest = in_place ? src : bytes ? new uint8_t[bytes] : nullptr;
    remap_buffer(&plan, src, dest, count);
    const bool same = bytes == 0 || std::memcmp(dest, expected.data(), bytes) == 0;
    const bool source_kept = in_place || bytes == 0 || std::memcmp(src, input.data(), bytes) == 0;
    if (dest != src)
        delete[] dest;
    delete[] src;
    if (!same)
        fail("result differs from the per-pixel model", name);
    if (!source_kept)
        fail("wrote into the source buffer", name);
    return 0;
}
