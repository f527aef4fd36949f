// The conversion as the tests expect it, for the tests written in Python:
//   reference-model table             256 lines "red green blue luminance"
//   reference-model convert BPP ALPHA raw pixels of BPP bytes (ALPHA 0 or 1)
//                                     on stdin, converted on stdout
#include "color_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One pixel from the rule, not from the pass: three or more colour bytes are
// RGB, reduced to the plain mean; one or two are gray, whose byte becomes the
// weighted luminance of its level's colour; every other byte is copied.
void model_pixel(const unsigned char *s, unsigned char *d, int bpp, bool has_alpha)
{
    for (int i = 0; i < bpp; ++i)
        d[i] = s[i];
    const int colour_bytes = bpp - (has_alpha ? 1 : 0);
    if (colour_bytes >= 3) {
        const int level = (s[0] + s[1] + s[2]) / 3;
        for (int c = 0; c < 3; ++c)
            d[c] = (unsigned char)color_matrix[level][c];
    } else if (colour_bytes >= 1) {
        const int32_t *rgb = color_matrix[s[0]];
        d[0] = (unsigned char)((30 * rgb[0] + 59 * rgb[1] + 11 * rgb[2]) / 100);
    }
}

int usage()
{
    std::fprintf(stderr, "usage: reference-model table | convert BPP ALPHA\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    build_color_table();
    if (argc == 2 && std::strcmp(argv[1], "table") == 0) {
        for (int level = 0; level < 256; ++level)
            std::printf("%d %d %d %d\n", color_matrix[level][0], color_matrix[level][1],
                        color_matrix[level][2], color_matrix_luminance[level]);
        return 0;
    }
    if (argc != 4 || std::strcmp(argv[1], "convert") != 0)
        return usage();
    const int bpp = std::atoi(argv[2]);
    const bool has_alpha = std::atoi(argv[3]) != 0;
    if (bpp < 1 || bpp > 16)
        return usage();
    std::vector<unsigned char> in(static_cast<size_t>(bpp)), out(in.size());
    while (std::fread(in.data(), 1, in.size(), stdin) == in.size()) {
        model_pixel(in.data(), out.data(), bpp, has_alpha);
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return std::ferror(stdin) || std::fflush(stdout) != 0 ? 1 : 0;
}
