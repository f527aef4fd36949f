// SPDX-License-Identifier: GPL-3.0-or-later
// The RGB and RGBA kernels in the host's access pattern, each against
// memcpy of the same rows, measured side by side in one run; prints the
// ratios. The host hands the filter one 64 x 64 tile at a time, just copied
// in from the image (so in cache), and the filter writes it row by row into
// a separate shadow tile that has not been touched for a while (cold).
#include "color_table.h"
#include "pixel_pass.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KERNEL_BENCH_STEPS 1
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int tiles = 2930, tile_side = 64;

struct Image {
    int bpp;
    size_t tile_bytes;
    std::vector<uint8_t> source, tile, shadow;

    explicit Image(int bpp_)
        : bpp(bpp_), tile_bytes(size_t(tile_side) * tile_side * bpp_),
          source(tiles * tile_bytes), tile(tile_bytes), shadow(tiles * tile_bytes, 0)
    {
        uint32_t seed = 1;
        for (uint8_t &byte : source)
            byte = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    }
};

Image &image(int bpp)
{
    static Image rgb(3), rgba(4);
    return bpp == 3 ? rgb : rgba;
}

// Times only the 64 row calls of each tile, not the copy that brings the
// tile in.
// With `hot`, every tile goes to the same shadow tile, which then stays in
// cache: the kernel's own cost, without the memory traffic.
template <typename Row>
void over_tiles(benchmark::State &state, int bpp, bool hot, Row row)
{
    Image &im = image(bpp);
    const size_t row_bytes = size_t(tile_side) * bpp;
    for (auto _ : state) {
        std::chrono::steady_clock::duration spent{};
        for (int t = 0; t < tiles; ++t) {
            std::memcpy(im.tile.data(), im.source.data() + t * im.tile_bytes, im.tile_bytes);
            uint8_t *shadow = im.shadow.data() + (hot ? 0 : t * im.tile_bytes);
            const auto start = std::chrono::steady_clock::now();
            for (int y = 0; y < tile_side; ++y)
                row(im.tile.data() + y * row_bytes, shadow + y * row_bytes, row_bytes);
            spent += std::chrono::steady_clock::now() - start;
        }
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * tiles * int64_t(im.tile_bytes));
}

void memcpy_rows(benchmark::State &state, int bpp, bool hot)
{
    over_tiles(state, bpp, hot, [](const uint8_t *src, uint8_t *dest, size_t bytes) {
        std::memcpy(dest, src, bytes);
    });
}

void kernel_rows(benchmark::State &state, int bpp, bool hot, const char *kernel)
{
    const PixelConverter convert = pixel_converter(kernel);
    over_tiles(state, bpp, hot, [bpp, convert](const uint8_t *src, uint8_t *dest, size_t) {
        convert(src, dest, tile_side, bpp, bpp == 4);
    });
}

// convert_pixels itself: the kernel chosen at run time, as the host gets it.
void dispatched_rows(benchmark::State &state, int bpp, bool hot)
{
    over_tiles(state, bpp, hot, [bpp](const uint8_t *src, uint8_t *dest, size_t) {
        convert_pixels(src, dest, tile_side, bpp, bpp == 4);
    });
}

#ifdef KERNEL_BENCH_STEPS
// The avx2 kernel's steps on their own, in the same pattern, to show where
// its time goes: each one adds a step to the one before, and none but
// "stores" writes the shadow tile. What is computed is folded into one value
// handed to DoNotOptimize, so that nothing is optimised away.
#define STEPS_AVX2 __attribute__((target("avx2")))

enum class Step { sums, moves, lookups, stores };

// The sums of 8 pixels in two halves, as the kernel forms them: RGB in one
// 256-bit register, RGBA in two of 128 bits.
struct StepSums {
    __m128i low, high;
};

STEPS_AVX2 StepSums step_sums(const uint8_t *src, int bpp)
{
    if (bpp == 4) {
        const __m128i weights = _mm_set1_epi32(0x00010101), ones = _mm_set1_epi16(1);
        return {_mm_madd_epi16(_mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)),
                                                 weights), ones),
                _mm_madd_epi16(_mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16)),
                                                 weights), ones)};
    }
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8));
    const __m256i sums = _mm256_madd_epi16(
        _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1),
                                                 spread),
                             _mm256_set1_epi32(0x00010101)),
        _mm256_set1_epi16(1));
    return {_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)};
}

template <Step S>
STEPS_AVX2 void step_row(const uint8_t *src, uint8_t *dest, int count, int bpp)
{
    const uint64_t *high = bpp == 3 ? color_matrix_by_sum_at_byte3 : color_matrix_by_sum_at_byte4;
    __m128i folded_vector = _mm_setzero_si128();
    uint64_t folded = 0;
    if constexpr (S == Step::stores)
        for (int offset = 0; offset < count * bpp; offset += 64)
            _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(dest) + 768 + offset),
                         _MM_HINT_T0);
    for (int x = 0; x + 8 <= count; x += 8, src += 8 * bpp, dest += 8 * bpp) {
        if constexpr (S == Step::stores) {
            // As the kernel stores: RGB's last word reaches into the next 8
            // pixels, so the run's last 8 end in 4 + 2 bytes.
            const int pair_bytes = 2 * bpp;
            for (int k = 0; k < 3; ++k)
                std::memcpy(dest + k * pair_bytes, &folded, sizeof folded);
            if (bpp == 4 || x + 16 <= count) {
                std::memcpy(dest + 3 * pair_bytes, &folded, sizeof folded);
            } else {
                std::memcpy(dest + 18, &folded, 4);
                std::memcpy(dest + 22, &folded, 2);
            }
            continue;
        }
        const StepSums sums = step_sums(src, bpp);
        if constexpr (S == Step::sums) {
            folded_vector = _mm_xor_si128(folded_vector, _mm_xor_si128(sums.low, sums.high));
            continue;
        }
        const uint64_t pairs[4] = {uint64_t(_mm_cvtsi128_si64(sums.low)), uint64_t(_mm_extract_epi64(sums.low, 1)),
                                   uint64_t(_mm_cvtsi128_si64(sums.high)),
                                   uint64_t(_mm_extract_epi64(sums.high, 1))};
        for (const uint64_t pair : pairs)
            if constexpr (S == Step::moves)
                folded ^= pair;
            else
                folded ^= color_matrix_by_sum[uint32_t(pair)] | high[pair >> 32];
    }
    uint64_t kept = folded ^ uint64_t(_mm_cvtsi128_si64(folded_vector));
    benchmark::DoNotOptimize(kept);
}

template <Step S>
void step_rows(benchmark::State &state, int bpp, bool hot)
{
    over_tiles(state, bpp, hot, [bpp](const uint8_t *src, uint8_t *dest, size_t) {
        step_row<S>(src, dest, tile_side, bpp);
    });
}

struct StepCase {
    const char *name;
    void (*run)(benchmark::State &, int, bool);
};

const StepCase steps[] = {
    {"step:sums", step_rows<Step::sums>},
    {"step:+moves", step_rows<Step::moves>},
    {"step:+lookups", step_rows<Step::lookups>},
    {"step:stores", step_rows<Step::stores>},
};
#endif

// On a shared machine other work only ever adds time: the fastest
// repetition is the best estimate of what a kernel costs.
double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}


std::string layout(int bpp) { return bpp == 3 ? "rgb" : "rgba"; }

} // namespace

int main(int argc, char **argv)
{
    build_color_table();
    // The names point into the library's kernel table, so they outlive the runs.
    std::vector<const char *> runnable;
    for (const char *name : pixel_kernels_built())
        if (pixel_kernel_runs_here(name))
            runnable.push_back(name);
        else
            std::cout << "kernel " << name << ": this CPU cannot run it, not measured\n";
    std::vector<std::string> kernels(runnable.begin(), runnable.end());
    kernels.push_back("convert_pixels");
#ifdef KERNEL_BENCH_STEPS
    const bool with_steps = pixel_kernel_runs_here("avx2");
    if (with_steps)
        for (const StepCase &step : steps)
            kernels.push_back(step.name);
#endif

    // "cold": the host's pattern, a fresh shadow tile each time (the target).
    // "hot": one shadow tile throughout, the floor each kernel can reach.
    for (const char *shadow : {"cold", "hot"}) {
        const bool hot = std::string(shadow) == "hot";
        for (const int bpp : {3, 4}) {
            const std::string suffix = "/" + layout(bpp) + "/" + shadow;
            benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), memcpy_rows, bpp, hot)
                ->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
            for (const char *kernel : runnable)
                benchmark::RegisterBenchmark((kernel + suffix).c_str(), kernel_rows, bpp, hot, kernel)
                    ->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
            benchmark::RegisterBenchmark(("convert_pixels" + suffix).c_str(), dispatched_rows, bpp, hot)
                ->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
#ifdef KERNEL_BENCH_STEPS
            if (with_steps)
                for (const StepCase &step : steps)
                    benchmark::RegisterBenchmark((step.name + suffix).c_str(), step.run, bpp, hot)
                        ->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
#endif
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout << "convert_pixels uses the " << pixel_kernel_in_use() << " kernel\n"
              << "time / memcpy of the same rows, shadow tile cold (the host's case) and hot:\n";
    for (const int bpp : {3, 4})
        for (const std::string &kernel : kernels) {
            std::cout << std::left << std::setw(16) << kernel << std::setw(5) << layout(bpp);
            for (const char *shadow : {"cold", "hot"}) {
                const std::string suffix = "/" + layout(bpp) + "/" + shadow;
                const double copy = reporter.seconds["memcpy" + suffix];
                const double time = reporter.seconds[kernel + suffix];
                if (copy > 0 && time > 0)
                    std::cout << "  " << shadow << " " << std::fixed << std::setprecision(2)
                              << time / copy << "x";
            }
            std::cout << "\n";
        }
    benchmark::Shutdown();
}
