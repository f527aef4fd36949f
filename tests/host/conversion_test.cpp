#include "conversion_check.h"

#include <gtest/gtest.h>

namespace {

// Alpha 0 among the values: the colour of a fully transparent pixel is
// replaced all the same, and its alpha stays 0.
const std::vector<uint8_t> mixed_alphas = {0, 255, 1, 128, 0, 254, 77, 0};

TEST(HostConversion, RgbLayers)
{
    check_conversions({
        // 256 pixels, one per level: every pixel must become its table row.
        {"ramp", gray_ramp(16, 16, 3)},
        // Colourful pixels: reduced by the plain mean, not the luminance.
        {"rgb_noise", noise(37, 11, 3, 1)},
        {"rgba", with_alpha(noise(19, 13, 4, 2), mixed_alphas)},
        {"selection", noise(17, 9, 3, 3),
         "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 3 2 7 4) drw", Rect{3, 2, 7, 4}},
        // The mask bounds are in layer coordinates: the selection (1, 1)
        // to (6, 5) of the canvas meets the layer at (3, 2) in its first
        // 3 x 3 pixels.
        {"offsets_selection", noise(8, 6, 4, 4),
         "(gimp-image-resize img 14 12 3 2)"
         " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 1 1 5 4) drw",
         Rect{0, 0, 3, 3}},
        // Partly off the canvas and nothing selected: the whole layer.
        {"offsets_whole", noise(8, 6, 3, 5), "(gimp-layer-set-offsets drw -3 2) drw"},
    });
}

TEST(HostConversion, GrayLayers)
{
    check_conversions({
        {"gray_ramp", gray_ramp(16, 16, 1)},
        {"gray_alpha", with_alpha(gray_ramp(16, 16, 2), mixed_alphas)},
        {"gray_selection", noise(23, 15, 1, 6),
         "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 5 0 9 8) drw", Rect{5, 0, 9, 8}},
    });
}

TEST(HostConversion, IndexedLayerIsRefusedAndKept)
{
    check_conversions({
        {"indexed", indexed_noise(12, 10, 16, 7), "drw", std::nullopt, true},
    });
}

} // namespace
