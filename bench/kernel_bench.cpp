// The RGB and RGBA kernels in the host's access pattern, each against
// memcpy of the same rows, measured side by side in one run; prints the
// ratios. The host hands the filter one 64 x 64 tile at a time, just copied
// in from the image (so in cache), and the filter writes it row by row into
// a separate shadow tile that has not been touched for a while (cold).
#include "color_table.h"
#include "pixel_pass.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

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
