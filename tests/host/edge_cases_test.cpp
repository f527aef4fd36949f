// The edges of the host's drawables and selections, each output compared
// whole: kinds of drawable, precisions, sizes around the tile size,
// selections of every shape and place, layer offsets.
#include "conversion_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::vector<uint8_t> mixed_alphas = {0, 255, 1, 128, 0, 254, 77, 0};

// A layer mask is stored linear. In an 8-bit image its linear bytes cannot
// hold every perceptual value the plug-in writes (about one pixel in seven
// reads back one level off), so masks are checked in a 16-bit image, where
// they can. A channel of an 8-bit image keeps the plug-in's bytes.
const std::string sixteen_bit = "(gimp-image-convert-precision img PRECISION-U16-GAMMA) ";

TEST(HostEdges, LayerMasksAndChannelsConvertAsGray)
{
    check_conversions({
        {"mask", noise(29, 17, 3, 11),
         sixteen_bit
             + "(let ((mask (car (gimp-layer-create-mask drw ADD-MASK-COPY))))"
               " (gimp-layer-add-mask drw mask) mask)",
         std::nullopt, false, false},
        {"channel", noise(29, 17, 4, 12),
         "(let ((channel (car (gimp-channel-new-from-component img CHANNEL-GREEN"
         " \"green\")))) (gimp-image-insert-channel img channel 0 0) channel)",
         std::nullopt, false, false},
        {"channel_16_bit", noise(29, 17, 4, 14),
         sixteen_bit
             + "(let ((channel (car (gimp-channel-new-from-component img CHANNEL-BLUE"
               " \"blue\")))) (gimp-image-insert-channel img channel 0 0) channel)",
         std::nullopt, false, false},
        {"mask_selection", noise(29, 17, 3, 13),
         sixteen_bit
             + "(let ((mask (car (gimp-layer-create-mask drw ADD-MASK-COPY))))"
               " (gimp-layer-add-mask drw mask)"
               " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 4 3 20 9) mask)",
         Rect{4, 3, 20, 9}, false, false},
    });
}

TEST(HostEdges, IndexedWithAlphaIsRefusedAndKept)
{
    check_conversions({
        {"indexed_alpha", indexed_noise(12, 10, 16, 8), "(gimp-layer-add-alpha drw) drw",
         std::nullopt, true, false},
    });
}

// The plug-in sees every precision as 8-bit pixels; what it writes goes back
// at the image's precision and reads back as the 8-bit conversion.
TEST(HostEdges, HighPrecisionImagesGiveTheEightBitResult)
{
    std::vector<ConversionCase> cases;
    for (const char *precision : {"U16-GAMMA", "U16-LINEAR", "FLOAT-GAMMA", "FLOAT-LINEAR"}) {
        std::string name = precision;
        for (char &c : name)
            c = c == '-' ? '_' : char(std::tolower(c));
        const std::string prepare =
            std::string("(gimp-image-convert-precision img PRECISION-") + precision + ") drw";
        cases.push_back({"rgba_" + name, with_alpha(noise(23, 9, 4, 20), mixed_alphas), prepare});
        cases.push_back({"rgb_" + name, noise(23, 9, 3, 21), prepare});
        cases.push_back({"gray_alpha_" + name, with_alpha(noise(23, 9, 2, 22), mixed_alphas),
                         prepare});
    }
    check_conversions(cases);
}

// 64 x 64 tiles: one pixel, a row, a column, widths just under, at and over
// one and two tiles, and heights across a tile row.
TEST(HostEdges, SizesAroundTheTileSize)
{
    check_conversions({
        {"one_pixel", noise(1, 1, 3, 30)},
        {"one_row", noise(300, 1, 4, 31)},
        {"one_column", noise(1, 300, 3, 32)},
        {"width_63", noise(63, 5, 3, 33)},
        {"width_64", noise(64, 66, 4, 34)},
        {"width_65", noise(65, 64, 3, 35)},
        {"width_129", noise(129, 70, 4, 36)},
        {"gray_width_129", noise(129, 65, 1, 37)},
    });
}

// Canvas coordinates in the selections, layer coordinates in the rectangles.
TEST(HostEdges, Selections)
{
    check_conversions({
        // Antialiased: the merge blends the edge, and nothing outside the
        // bounding rectangle (2, 1) + 21 x 13 may change.
        {"ellipse", noise(27, 17, 3, 40),
         "(gimp-context-set-antialias TRUE)"
         " (gimp-image-select-ellipse img CHANNEL-OP-REPLACE 2 1 21 13) drw",
         Rect{2, 1, 21, 13}, false, true, true},
        {"gray_ellipse", noise(27, 17, 1, 41),
         "(gimp-context-set-antialias TRUE)"
         " (gimp-image-select-ellipse img CHANNEL-OP-REPLACE 5 3 17 11) drw",
         Rect{5, 3, 17, 11}, false, true, true},
        // Over the layer's right and bottom edges: only the overlap.
        {"partly_outside", noise(20, 12, 4, 42),
         "(gimp-image-resize img 30 20 0 0)"
         " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 15 8 10 10) drw",
         Rect{15, 8, 5, 4}},
        // Beside the layer: the call succeeds and no byte changes.
        {"missing_the_layer", noise(20, 12, 3, 43),
         "(gimp-image-resize img 40 30 0 0)"
         " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 25 15 10 10) drw",
         Rect{0, 0, 0, 0}},
        {"missing_above", noise(20, 12, 3, 44),
         "(gimp-image-resize img 40 30 10 15)"
         " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 12 2 10 10) drw",
         Rect{0, 0, 0, 0}},
    });
}

TEST(HostEdges, LayerOffsets)
{
    check_conversions({
        {"positive_offsets", noise(21, 13, 4, 50), "(gimp-layer-set-offsets drw 7 4) drw"},
        {"negative_offsets", noise(21, 13, 3, 51), "(gimp-layer-set-offsets drw -6 -5) drw"},
        // The canvas point (0, 0) is the layer's (6, 5).
        {"negative_offsets_selection", noise(21, 13, 3, 52),
         "(gimp-layer-set-offsets drw -6 -5)"
         " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 0 8 5) drw",
         Rect{6, 5, 8, 5}},
        {"positive_offsets_selection", noise(21, 13, 2, 53),
         "(gimp-image-resize img 40 30 0 0) (gimp-layer-set-offsets drw 7 4)"
         " (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 10 6 30 30) drw",
         Rect{3, 2, 18, 11}},
    });
}

} // namespace
