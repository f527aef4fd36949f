// SPDX-License-Identifier: GPL-3.0-or-later
// Every kernel of the RGB and RGBA layouts against the per-pixel rule and
// against the portable kernel, over every channel sum, every run length up
// to past two vector steps, every alignment, in place and out of place.
#include "channel_sums.h"
#include "color_table.h"
#include "pixel_pass.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every kernel any build may have; the ones this build or CPU lacks skip.
const char *const all_kernels[] = {"portable", "avx2", "avx512vbmi"};

bool built(const std::string &name)
{
    for (const char *kernel : pixel_kernels_built())
        if (name == kernel)
            return true;
    return false;
}

// The rule itself, from the reference model: the row of the plain mean,
// alpha copied.
Bytes expected_for(const Bytes &src, int bpp)
{
    Bytes out(src.size());
    model_pixels(src.data(), out.data(), src.size() / size_t(bpp), bpp, bpp == 4);
    return out;
}

class Kernel : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite() { build_color_table(); }

    void SetUp() override
    {
        if (!built(GetParam()))
            GTEST_SKIP() << "kernel " << GetParam() << " is not built for this architecture";
        if (!pixel_kernel_runs_here(GetParam()))
            GTEST_SKIP() << "kernel " << GetParam() << " cannot run on this CPU";
    }

    // Converts `count` pixels at `offset` bytes into a buffer with guard
    // bytes all around, out of place or in place; fails on a changed guard
    // or, out of place, a changed source. Out of place, the source is a heap
    // block of exactly the run, so that the sanitizer builds catch a read
    // past either end.
    Bytes run(const char *kernel, const uint8_t *pixels, int count, int bpp, size_t offset,
              bool in_place)
    {
        const size_t guard = 80, size = size_t(unsigned(count)) * unsigned(bpp);
        Bytes dest(offset + size + guard + guard, 0xA5);
        uint8_t *at = dest.data() + guard + offset;
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
        std::copy(pixels, pixels + size, in_place ? at : exact.get());
        const PixelConverter convert = pixel_converter(kernel);
        EXPECT_TRUE(convert) << kernel;
        if (convert)
            convert(in_place ? at : exact.get(), at, count, bpp, bpp == 4);
        for (size_t i = 0; i < guard + offset; ++i)
            if (dest[i] != 0xA5) {
                ADD_FAILURE() << "byte written " << guard + offset - i << " before the run";
                break;
            }
        for (size_t i = guard + offset + size; i < dest.size(); ++i)
            if (dest[i] != 0xA5) {
                ADD_FAILURE() << "byte written " << i - (guard + offset + size) << " after the run";
                break;
            }
        if (!in_place) {
            EXPECT_TRUE(std::equal(pixels, pixels + size, exact.get())) << "source changed";
        }
        return Bytes(at, at + size);
    }
};

TEST_P(Kernel, EveryChannelSumTakesTheRowOfItsMean)
{
    for (const int bpp : {3, 4}) {
        SCOPED_TRACE(bpp);
        const Bytes pixels = every_channel_sum(bpp);
        const int count = int(pixels.size()) / bpp;
        const Bytes expected = expected_for(pixels, bpp);
        const Bytes portable = run("portable", pixels.data(), count, bpp, 0, false);
        ASSERT_EQ(portable, expected);
        for (const bool in_place : {false, true})
            EXPECT_EQ(run(GetParam(), pixels.data(), count, bpp, 0, in_place), portable)
                << (in_place ? "in place" : "out of place");
    }
}

// Run lengths 0 .. 2 * 64 + 1 cover the block loops and every tail of the
// widest kernel; byte offsets 0..63 every alignment of a 64-byte register.
TEST_P(Kernel, EveryLengthAndAlignmentConvertsExactlyItsRun)
{
    for (const int bpp : {3, 4}) {
        const Bytes pixels = every_channel_sum(bpp);
        const int available = int(pixels.size()) / bpp;
        for (int count = 0; count <= 2 * 64 + 1; ++count)
            for (size_t offset = 0; offset < 64; ++offset) {
                const int first = (count * 131 + int(offset) * 37) % (available - count);
                const uint8_t *from = pixels.data() + size_t(first) * bpp;
                const Bytes in(from, from + size_t(count) * bpp);
                const Bytes portable = run("portable", from, count, bpp, offset, false);
                ASSERT_EQ(portable, expected_for(in, bpp)) << bpp << " " << count << " " << offset;
                for (const bool in_place : {false, true})
                    ASSERT_EQ(run(GetParam(), from, count, bpp, offset, in_place), portable)
                        << "bpp " << bpp << ", " << count << " pixels at byte offset " << offset
                        << (in_place ? ", in place" : ", out of place");
            }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, Kernel, ::testing::ValuesIn(all_kernels),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

TEST(KernelChoice, PortableIsAlwaysThereAndLast)
{
    const std::vector<const char *> names = pixel_kernels_built();
    ASSERT_FALSE(names.empty());
    EXPECT_STREQ(names.back(), "portable");
    EXPECT_TRUE(pixel_kernel_runs_here("portable"));
    EXPECT_FALSE(pixel_kernel_runs_here("no-such-kernel"));
    EXPECT_FALSE(pixel_kernel_runs_here(nullptr));
}

TEST(KernelChoice, FallsBackToTheBestThisCpuRuns)
{
    std::string best;
    for (const char *name : pixel_kernels_built())
        if (best.empty() && pixel_kernel_runs_here(name))
            best = name;
    EXPECT_EQ(choose_pixel_kernel(nullptr), best);
    EXPECT_EQ(choose_pixel_kernel(""), best);
    EXPECT_EQ(choose_pixel_kernel("no-such-kernel"), best);
    EXPECT_EQ(choose_pixel_kernel("AVX2 "), best);
    for (const char *name : all_kernels)
        EXPECT_EQ(choose_pixel_kernel(name), pixel_kernel_runs_here(name) ? name : best) << name;
}

TEST(KernelChoice, OnlyKernelsThisCpuRunsCanBeCalled)
{
    EXPECT_EQ(pixel_converter("no-such-kernel"), nullptr);
    EXPECT_EQ(pixel_converter(nullptr), nullptr);
    for (const char *name : all_kernels)
        EXPECT_EQ(pixel_converter(name) != nullptr, pixel_kernel_runs_here(name)) << name;
}

// Also run by ctest with LUMITONE_KERNEL set to each name and to nonsense.
TEST(KernelChoice, FollowsTheEnvironment)
{
    const char *requested = std::getenv("LUMITONE_KERNEL");
    EXPECT_STREQ(pixel_kernel_in_use(), choose_pixel_kernel(requested))
        << "LUMITONE_KERNEL=" << (requested ? requested : "(unset)");
    if (requested && pixel_kernel_runs_here(requested)) {
        EXPECT_STREQ(pixel_kernel_in_use(), requested);
    }
}

// The first conversion of the process, from many threads at once: the
// choice is made once, and every thread gets its own run right.
TEST(KernelChoice, ManyThreadsConvertAtOnce)
{
    build_color_table();
    const Bytes pixels = every_channel_sum(4);
    const Bytes expected = expected_for(pixels, 4);
    std::vector<Bytes> outputs(8, Bytes(pixels.size()));
    std::vector<std::thread> threads;
    for (Bytes &out : outputs)
        threads.emplace_back([&pixels, &out] {
            for (int i = 0; i < 20; ++i)
                convert_pixels(pixels.data(), out.data(), int(pixels.size()) / 4, 4, true);
        });
    for (std::thread &thread : threads)
        thread.join();
    for (const Bytes &out : outputs)
        EXPECT_TRUE(out == expected);
}

} // namespace
