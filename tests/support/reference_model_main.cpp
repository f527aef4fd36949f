// SPDX-License-Identifier: GPL-3.0-or-later
// The reference model for tests that are not written in C++:
//
//   reference-model table              256 lines "red green blue luminance",
//                                      one per level 0..255
//   reference-model convert BPP ALPHA  packed pixels of BPP (1..4) bytes on
//                                      stdin, ALPHA 0 or 1; the same pixels
//                                      converted on stdout
//
// Exits 2 on a wrong call or input, with the reason on stderr.
#include "color_table.h"
#include "reference_model.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int usage(const char *why)
{
    std::fprintf(stderr,
                 "reference-model: %s\n"
                 "usage: reference-model table\n"
                 "       reference-model convert BPP ALPHA   (BPP 1..4, ALPHA 0 or 1)\n",
                 why);
    return 2;
}

void print_table()
{
    for (int level = 0; level < 256; ++level)
        std::printf("%d %d %d %d\n", color_matrix[level][0], color_matrix[level][1],
                    color_matrix[level][2], model_luminance(level));
}

int convert(const std::string &bpp_arg, const std::string &alpha_arg)
{
    if (bpp_arg.size() != 1 || bpp_arg[0] < '1' || bpp_arg[0] > '4')
        return usage("BPP must be 1, 2, 3 or 4");
    if (alpha_arg != "0" && alpha_arg != "1")
        return usage("ALPHA must be 0 or 1");
    const int bpp = bpp_arg[0] - '0';
    const bool has_alpha = alpha_arg == "1";
    build_color_table();

    std::vector<uint8_t> pixels;
    uint8_t buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
        pixels.insert(pixels.end(), buffer, buffer + n);
    if (std::ferror(stdin))
        return usage("could not read stdin");
    if (pixels.size() % bpp != 0)
        return usage("the input is not a whole number of pixels");

    std::vector<uint8_t> converted(pixels.size());
    model_pixels(pixels.data(), converted.data(), pixels.size() / bpp, bpp, has_alpha);
    if (std::fwrite(converted.data(), 1, converted.size(), stdout) != converted.size()
        || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "reference-model: could not write stdout\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "table") {
        build_color_table();
        print_table();
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (args.size() == 3 && args[0] == "convert")
        return convert(args[1], args[2]);
    return usage("unknown command");
}
