// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the pixel-region pass: the input picks a pixel layout,
// a drawable, mask bounds and the way the host cuts the region into chunks
// (any partition into row bands of differently wide chunks, every chunk with
// its own row padding and its own exactly sized buffer), and the shadow the
// pass leaves must equal the reference model byte for byte. Reads or
// writes outside a chunk are AddressSanitizer's to catch.
#include "gimp_double.h"
#include "plugin.h"
#include "reference_model.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using gimp_double::Chunk;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "pass_fuzzer: %s\n", what);
    std::abort();
}

// Row bands of random height, each cut into chunks of random width, with
// random padding after every row of a chunk.
std::vector<Chunk> chunk_plan(FuzzedDataProvider &in, int x1, int y1, int x2, int y2)
{
    std::vector<Chunk> plan;
    for (int y = y1; y < y2;) {
        const int h = in.ConsumeIntegralInRange(1, y2 - y);
        for (int x = x1; x < x2;) {
            const int w = in.ConsumeIntegralInRange(1, x2 - x);
            plan.push_back(Chunk{x, y, w, h, in.ConsumeIntegralInRange(0, 9)});
            x += w;
        }
        y += h;
    }
    return plan;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    gimp_double::reset();
    gimp_double::Host &h = gimp_double::host();

    h.bpp = in.ConsumeIntegralInRange(1, 4);
    h.has_alpha = in.ConsumeBool();
    h.width = in.ConsumeIntegralInRange(1, 96);
    h.height = in.ConsumeIntegralInRange(1, 96);
    const int w = int(h.width), ht = int(h.height);
    h.mask_x1 = in.ConsumeIntegralInRange(0, w);
    h.mask_x2 = in.ConsumeIntegralInRange(h.mask_x1, w);
    h.mask_y1 = in.ConsumeIntegralInRange(0, ht);
    h.mask_y2 = in.ConsumeIntegralInRange(h.mask_y1, ht);
    h.chunks = chunk_plan(in, h.mask_x1, h.mask_y1, h.mask_x2, h.mask_y2);

    // The rest of the input is the picture, repeated to fill the drawable.
    const std::vector<uint8_t> picture = in.ConsumeRemainingBytes<uint8_t>();
    h.pixels.resize(size_t(w) * ht * h.bpp);
    for (size_t i = 0; i < h.pixels.size(); ++i)
        h.pixels[i] = picture.empty() ? uint8_t(i * 37) : picture[i % picture.size()];

    convert_drawable(gimp_drawable_get(h.drawable_id));

    std::vector<uint8_t> expected(h.pixels.size(), 0); // shadow tiles start zeroed
    for (int y = h.mask_y1; y < h.mask_y2; ++y)
        for (int x = h.mask_x1; x < h.mask_x2; ++x) {
            const size_t at = (size_t(y) * w + x) * h.bpp;
            model_pixel(&h.pixels[at], &expected[at], int(h.bpp), h.has_alpha);
        }
    if (h.shadow != expected)
        fail("shadow differs from the per-pixel model");
    if (h.stray_writes != 0)
        fail("wrote into a source chunk or a destination row's padding");

    const auto updates = gimp_double::calls_named("gimp_progress_update");
    if (updates.size() != h.chunks.size())
        fail("not one progress update per chunk");
    for (size_t i = 1; i < updates.size(); ++i)
        if (!(updates[i]->args[0] > updates[i - 1]->args[0]))
            fail("progress did not rise");
    if (!updates.empty() && updates.back()->args[0] != 1.0)
        fail("progress did not end at exactly 1.0");

    const double rect[] = {double(h.mask_x1), double(h.mask_y1), double(h.mask_x2 - h.mask_x1),
                           double(h.mask_y2 - h.mask_y1)};
    const auto inits = gimp_double::calls_named("gimp_pixel_rgn_init");
    const auto update = gimp_double::calls_named("gimp_drawable_update");
    const auto merge = gimp_double::calls_named("gimp_drawable_merge_shadow");
    if (inits.size() != 2 || update.size() != 1 || merge.size() != 1)
        fail("regions, merge or update not called as expected");
    for (int i = 0; i < 4; ++i)
        if (inits[0]->args[i] != rect[i] || inits[1]->args[i] != rect[i]
            || update[0]->args[1 + i] != rect[i])
            fail("a region or the update is not the mask bounds");
    if (merge[0]->args[1] != 1.0)
        fail("shadow merged without undo");
    return 0;
}
