// SPDX-License-Identifier: GPL-3.0-or-later
#include "pixel_pass.h"

#include "color_table.h"
#include "pixel_kernels.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Converts a run of pixels by table lookup, choosing the loop from the pixel layout and, for 3 and
// 4 byte colour pixels, the kernel from the CPU. A call to convert_pixels fetches the process-wide
// kernel and hands it to convert_with, which sorts the run into RGB, gray or plain copy. The
// kernel table is the one shared list: selection by name, the CPU check and the converters bound
// to a fixed kernel all go through it, and its order is the order of preference. The colour tables
// must be filled before the first conversion.
enum class Kind { rgb, gray, copy };

template <Kind K>
inline void convert_pixel(const uint8_t *s, uint8_t *d)
{
    if constexpr (K == Kind::rgb) {
        // The colour of level (s[0] + s[1] + s[2]) / 3, looked up by the sum itself:
        // no division per pixel.
        const uint32_t rgb = color_matrix_by_sum[s[0] + s[1] + s[2]];
        // The table word holds the first channel in its low byte, so shifts give the same byte
        // order on any host.
        d[0] = static_cast<uint8_t>(rgb);
        d[1] = static_cast<uint8_t>(rgb >> 8);
        d[2] = static_cast<uint8_t>(rgb >> 16);
    } else if constexpr (K == Kind::gray) {
        d[0] = color_matrix_luminance[s[0]];
    }
}

// Also the index of the first byte that convert_run copies unchanged; for copy it is 0, so the
// whole pixel is copied.
constexpr int converted_bytes(Kind k)
{
    return k == Kind::rgb ? 3 : k == Kind::gray ? 1 : 0;
}

// BPP == 0 means "not known at compile time"; gray and gray + alpha get a
// loop with a constant stride.
template <Kind K, int BPP>
void convert_run(const uint8_t *src, uint8_t *dest, int count, int bpp)
{
    // A constant here lets the compiler fix the stride and the length of the copy loop below.
    if constexpr (BPP != 0)
        bpp = BPP;
    for (int x = 0; x < count; ++x, src += bpp, dest += bpp) {
        convert_pixel<K>(src, dest);
        for (int i = converted_bytes(K); i < bpp; ++i)
            dest[i] = src[i];
    }
}

// Best first.
const PixelKernel kernels[] = {
#ifdef LUMITONE_X86_KERNELS
    {"avx512vbmi", convert_rgb_avx512vbmi, convert_rgba_avx512vbmi},
    {"avx2", convert_rgb_avx2, convert_rgba_avx2},
#endif
    {"portable", convert_rgb_portable, convert_rgba_portable},
};

// Kernels are recognised by their rgb function. One added to the table without a test here counts
// as not running and is never chosen.
bool runs_here(const PixelKernel &kernel)
{
#ifdef LUMITONE_X86_KERNELS
    if (kernel.rgb == convert_rgb_avx512vbmi)
        return cpu_runs_avx512vbmi();
    if (kernel.rgb == convert_rgb_avx2)
        return cpu_runs_avx2();
#endif
    return kernel.rgb == convert_rgb_portable;
}

const PixelKernel *find_kernel(const char *name)
{
    if (name)
        for (const PixelKernel &kernel : kernels)
            if (std::strcmp(kernel.name, name) == 0)
                return &kernel;
    return nullptr;
}

const PixelKernel &choose(const char *requested)
{
    const PixelKernel *wanted = find_kernel(requested);
    if (wanted && runs_here(*wanted))
        return *wanted;
    // The table is sorted best first, so the first kernel that runs is the best one.
    for (const PixelKernel &kernel : kernels)
        if (runs_here(kernel))
            return kernel;
    return kernels[sizeof kernels / sizeof kernels[0] - 1];
}

// Chosen on first use; a function-local static is initialised exactly once
// even when many threads convert at the same time, and is read-only after.
const PixelKernel &kernel_in_use()
{
    static const PixelKernel &kernel = [] () -> const PixelKernel & {
        const char *requested = std::getenv("LUMITONE_KERNEL");
        const PixelKernel &chosen = choose(requested);
        if (requested && *requested && std::strcmp(requested, chosen.name) != 0)
            std::fprintf(stderr,
                         "lumitone: LUMITONE_KERNEL=%s is %s; using the %s kernel\n",
                         requested, find_kernel(requested) ? "not supported by this CPU"
                                                           : "not a known kernel",
                         chosen.name);
        return chosen;
    }();
    return kernel;
}

void convert_with(const PixelKernel &kernel, const uint8_t *src, uint8_t *dest, int count,
                  int bpp, bool has_alpha)
{
    // Alpha does not count as colour: bpp 2 with alpha gives 1 and is gray, bpp 3 with alpha gives
    // 2 and is gray too, bpp 1 with alpha gives 0 and is only copied.
    const int color_bytes = bpp - (has_alpha ? 1 : 0);
    if (color_bytes >= 3) {
        switch (bpp) {
        case 3: return kernel.rgb(src, dest, count);
        // Four colour bytes without alpha also come here, since the fourth byte is copied either
        // way.
        case 4: return kernel.rgba(src, dest, count);
        default: return convert_run<Kind::rgb, 0>(src, dest, count, bpp);
        }
    }
    if (color_bytes >= 1) {
        switch (bpp) {
        case 1: return convert_run<Kind::gray, 1>(src, dest, count, bpp);
        case 2: return convert_run<Kind::gray, 2>(src, dest, count, bpp);
        default: return convert_run<Kind::gray, 0>(src, dest, count, bpp);
        }
    }
    convert_run<Kind::copy, 0>(src, dest, count, bpp);
}

} // namespace

void convert_pixels(const uint8_t *src, uint8_t *dest, int count, int bpp, bool has_alpha)
{
    convert_with(kernel_in_use(), src, dest, count, bpp, has_alpha);
}

std::vector<const char *> pixel_kernels_built()
{
    std::vector<const char *> names;
    for (const PixelKernel &kernel : kernels)
        names.push_back(kernel.name);
    return names;
}

bool pixel_kernel_runs_here(const char *name)
{
    const PixelKernel *kernel = find_kernel(name);
    return kernel && runs_here(*kernel);
}

const char *choose_pixel_kernel(const char *requested) { return choose(requested).name; }

const char *pixel_kernel_in_use() { return kernel_in_use().name; }

namespace {

// PixelConverter has no parameter for a kernel, so the index is built into the function, one
// instance per table entry.
template <size_t K>
void convert_pixels_through(const uint8_t *src, uint8_t *dest, int count, int bpp, bool has_alpha)
{
    convert_with(kernels[K], src, dest, count, bpp, has_alpha);
}

template <size_t... K>
constexpr std::array<PixelConverter, sizeof...(K)> converters(std::index_sequence<K...>)
{
    return {convert_pixels_through<K>...};
}

constexpr size_t kernel_count = sizeof kernels / sizeof kernels[0];

} // namespace

PixelConverter pixel_converter(const char *kernel)
{
    static constexpr std::array<PixelConverter, kernel_count> by_index =
        converters(std::make_index_sequence<kernel_count>());
    const PixelKernel *chosen = find_kernel(kernel);
    if (!chosen || !runs_here(*chosen))
        return nullptr;
    // The chosen pointer lies inside the kernel table, so the difference is its index, and
    // by_index follows the same order.
    return by_index[size_t(chosen - kernels)];
}
