// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel_sums.h"
#include "color_table.h"
#include "pixel_pass.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class PixelPass : public ::testing::Test {
protected:
    // Needed before any test body, as expected bytes are read from color_matrix too.
    static void SetUpTestSuite() { build_color_table(); }
};

// Runs the kernel over `src` with guard bytes on both sides of the
// destination, and fails if a guard changed.
Bytes convert(const Bytes &src, int bpp, bool has_alpha)
{
    const size_t guard = 16;
    Bytes dest(src.size() + 2 * guard, 0xA5);
    // The division drops a partial pixel, so src must hold whole pixels or its last bytes come
    // back as 0xA5.
    convert_pixels(src.data(), dest.data() + guard, int(src.size()) / bpp, bpp, has_alpha);
    for (size_t i = 0; i < guard; ++i) {
        EXPECT_EQ(dest[i], 0xA5) << "written before the run";
        EXPECT_EQ(dest[dest.size() - 1 - i], 0xA5) << "written after the run";
    }
    return Bytes(dest.begin() + guard, dest.end() - guard);
}

TEST_F(PixelPass, ConvertsKnownPixels)
{
    struct Case {
        const char *what;
        int bpp;
        bool has_alpha;
        Bytes in, out;
    };
    // The colour and gray cases tie together: (255, 0, 0) has mean 85 and takes row 85, (117, 62,
    // 121), whose luminance 0.30 * 117 + 0.59 * 62 + 0.11 * 121 = 84.99 is cut to the 84 that gray
    // 85 becomes.
    const Case cases[] = {
        {"gray-looking pixel takes its row", 3, false, {128, 128, 128}, {127, 129, 127}},
        {"plain mean, not luminance", 3, false, {255, 0, 0}, {117, 62, 121}},
        {"mean of 10, 20, 30 is 20", 3, false, {10, 20, 30}, {22, 11, 63}},
        {"black", 3, false, {0, 0, 0}, {0, 0, 2}},
        {"white stays white", 3, false, {255, 255, 255}, {255, 255, 255}},
        {"a converted pixel is a fixed point", 3, false, {0, 0, 2}, {0, 0, 2}},
        {"alpha copied", 4, true, {10, 20, 30, 77}, {22, 11, 63, 77}},
        {"transparent colour still replaced", 4, true, {128, 128, 128, 0}, {127, 129, 127, 0}},
        {"gray: luminance of row 128", 1, false, {128}, {128}},
        {"gray: luminance of row 85", 1, false, {85}, {84}},
        {"gray: black and white", 1, false, {0, 255}, {0, 255}},
        {"gray with alpha", 2, true, {85, 9, 20, 0}, {84, 9, 20, 0}},
    };
    // The reference model the other tests compare against must know them too.
    for (const Case &c : cases) {
        EXPECT_EQ(convert(c.in, c.bpp, c.has_alpha), c.out) << c.what;
        Bytes modelled(c.in.size());
        model_pixels(c.in.data(), modelled.data(), c.in.size() / c.bpp, c.bpp, c.has_alpha);
        EXPECT_EQ(modelled, c.out) << c.what << ", reference model";
    }
}

TEST_F(PixelPass, EveryGrayLevelBecomesItsTableRow)
{
    Bytes ramp, expected;
    for (int v = 0; v < 256; ++v) {
        // The mean of three equal bytes is the byte itself, so each row is used once; alpha 255 -
        // v never equals v, so mixing up the two shows.
        ramp.insert(ramp.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(255 - v)});
        expected.insert(expected.end(), {uint8_t(color_matrix[v][0]), uint8_t(color_matrix[v][1]),
                                         uint8_t(color_matrix[v][2]), uint8_t(255 - v)});
    }
    EXPECT_EQ(convert(ramp, 4, true), expected);
}

// The RGB and RGBA layouts run in blocks of whole words: every channel sum,
// with the colour bytes spread differently, at every position in a block and
// with every tail length, out of place and in place.
TEST_F(PixelPass, EveryChannelSumTakesTheRowOfItsMean)
{
    for (const int bpp : {3, 4}) {
        const Bytes pixels = every_channel_sum(bpp);
        Bytes expected(pixels.size());
        model_pixels(pixels.data(), expected.data(), pixels.size() / size_t(bpp), bpp, bpp == 4);
        EXPECT_EQ(convert(pixels, bpp, bpp == 4), expected) << bpp;

        for (size_t start = 0; start < 4; ++start)
            for (size_t length = 0; length <= 9; ++length) {
                const auto from = pixels.begin() + start * bpp * 97;
                const Bytes run(from, from + length * bpp);
                const auto want = expected.begin() + start * bpp * 97;
                const Bytes wanted(want, want + length * bpp);
                EXPECT_EQ(convert(run, bpp, bpp == 4), wanted) << bpp << " " << length;
                Bytes in_place = run;
                convert_pixels(in_place.data(), in_place.data(), int(length), bpp, bpp == 4);
                EXPECT_EQ(in_place, wanted) << bpp << " " << length << " in place";
            }
    }
}

// Layouts no real drawable has still write every byte and stay in bounds.
TEST_F(PixelPass, OddLayoutsCopyWhatTheyDoNotConvert)
{
    EXPECT_EQ(convert({128, 128, 128, 42}, 4, false), (Bytes{127, 129, 127, 42}));
    EXPECT_EQ(convert({85, 42}, 2, false), (Bytes{84, 42}));
    // With alpha claimed and one byte per pixel, that byte is the alpha, so nothing is left to
    // convert.
    EXPECT_EQ(convert({42, 43}, 1, true), (Bytes{42, 43}));
    EXPECT_EQ(convert({}, 3, false), Bytes{});
}

TEST_F(PixelPass, WorksInPlace)
{
    Bytes pixels = {255, 0, 0, 10, 128, 128, 128, 20};
    convert_pixels(pixels.data(), pixels.data(), 2, 4, true);
    EXPECT_EQ(pixels, (Bytes{117, 62, 121, 10, 127, 129, 127, 20}));
}

} // namespace
