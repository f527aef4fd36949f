// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the JPEG test fixtures that no other tool here makes: any chroma
// sampling, progressive or not, restart markers, gray, CMYK.
//
//   jpeg-fixture OUT WIDTH HEIGHT rgb|gray|cmyk H V QUALITY PROGRESSIVE RESTART_ROWS SEED
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

int main(int argc, char **argv) {
    if (argc != 11) {
        std::fprintf(stderr, "usage: jpeg-fixture OUT WIDTH HEIGHT rgb|gray|cmyk H V QUALITY "
                             "PROGRESSIVE RESTART_ROWS SEED\n");
        return 2;
    }
    const unsigned width = unsigned(std::atoi(argv[2])), height = unsigned(std::atoi(argv[3]));
    const std::string kind = argv[4];
    const int components = kind == "gray" ? 1 : kind == "cmyk" ? 4 : 3;
    std::FILE *out = std::fopen(argv[1], "wb");
    if (!out) return 1;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::atoi(argv[7]), TRUE);
    if (components == 3) {
        cinfo.comp_info[0].h_samp_factor = std::atoi(argv[5]);
        cinfo.comp_info[0].v_samp_factor = std::atoi(argv[6]);
    }
    if (std::atoi(argv[8])) jpeg_simple_progression(&cinfo);
    cinfo.restart_in_rows = std::atoi(argv[9]);
    jpeg_start_compress(&cinfo, TRUE);
    // Smooth gradients with noise: every hue and level, and detail enough
    // that the DCT's rounding shows.
    std::mt19937 random(unsigned(std::atoi(argv[10])));
    std::vector<JSAMPLE> row(std::size_t(width) * components);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                row[std::size_t(x) * components + c] =
                    JSAMPLE((x * (c + 1) * 255 / width + y * (3 - c % 3) * 255 / height +
                             random() % 24) & 0xFF);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(out) == 0 ? 0 : 1;
}
