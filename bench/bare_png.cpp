// SPDX-License-Identifier: GPL-3.0-or-later
// The least a program can do for lumitone's job on an 8-bit RGB PNG: libpng
// decodes it, each pixel becomes the colour table's entry for the sum of its
// three bytes (the plain mean, as lumitone takes it), libpng encodes it. No
// metadata, no checks beyond libpng's own, no flush to disk: the floor that
// speed-bench holds lumitone-batch's GEGL engine against.
//
//   bare_png [--level N] [--filter none|adaptive] [--times] OUT_DIR IN...
//   bare_png --compare A B [A B ...]
//   bare_png --lut PATH
//
// Each IN is written to OUT_DIR under its own base name. --times prints the
// seconds spent decoding, in the table and encoding, summed over the files.
// --compare: whether two PNGs decode to the same format, size and samples
// (exit status 0), saying where they first differ otherwise. --lut writes
// the colour table as a 766 x 1 RGB PNG indexed by the sum of a pixel's
// bytes, for other programs to do the same job with (vips maplut).
#include "color_table.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Picture {
    png_uint_32 width = 0, height = 0;
    std::vector<png_byte> rgb;  // rows of width * 3 bytes
};

// Any PNG, as libpng's simplified API reads it in its own format.
bool decode_any(const char *path, png_image *image, std::vector<png_byte> *samples) {
    std::memset(image, 0, sizeof *image);
    image->version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(image, path)) {
        std::fprintf(stderr, "bare_png: %s: %s\n", path, image->message);
        return false;
    }
    samples->resize(PNG_IMAGE_SIZE(*image));
    if (!png_image_finish_read(image, nullptr, samples->data(), 0, nullptr)) {
        std::fprintf(stderr, "bare_png: %s: %s\n", path, image->message);
        return false;
    }
    return true;
}

int compare(const char *a, const char *b) {
    png_image first, second;
    std::vector<png_byte> one, two;
    if (!decode_any(a, &first, &one) || !decode_any(b, &second, &two)) return 2;
    if (first.width != second.width || first.height != second.height ||
        first.format != second.format) {
        std::printf("%s is %ux%u format %u, %s is %ux%u format %u\n", a, first.width,
                    first.height, first.format, b, second.width, second.height, second.format);
        return 1;
    }
    for (std::size_t i = 0; i < one.size(); ++i)
        if (one[i] != two[i]) {
            std::printf("%s and %s differ at sample %zu: %u against %u\n", a, b, i, one[i],
                        two[i]);
            return 1;
        }
    return 0;
}

bool decode(const char *path, Picture *picture) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        std::fprintf(stderr, "bare_png: %s: %s\n", path, image.message);
        return false;
    }
    if (image.format != PNG_FORMAT_RGB) {
        std::fprintf(stderr, "bare_png: %s: not 8-bit RGB\n", path);
        png_image_free(&image);
        return false;
    }
    picture->width = image.width;
    picture->height = image.height;
    picture->rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr)) {
        std::fprintf(stderr, "bare_png: %s: %s\n", path, image.message);
        return false;
    }
    return true;
}

void remap(Picture *picture) {
    png_byte *p = picture->rgb.data();
    png_byte *end = p + picture->rgb.size();
    for (; p < end; p += 3) {
        std::uint32_t colour = color_matrix_by_sum[p[0] + p[1] + p[2]];
        p[0] = colour & 0xFF;
        p[1] = (colour >> 8) & 0xFF;
        p[2] = (colour >> 16) & 0xFF;
    }
}

bool encode(const char *path, const Picture &picture, int level, int filters) {
    FILE *file = std::fopen(path, "wb");
    if (!file) {
        std::perror(path);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const png_byte *row = picture.rgb.data();
    for (png_uint_32 y = 0; y < picture.height; ++y, row += picture.width * 3)
        png_write_row(png, row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

int write_lut(const char *path) {
    build_color_table();
    Picture lut;
    lut.width = 766;
    lut.height = 1;
    for (std::uint32_t colour : color_matrix_by_sum)
        for (int shift = 0; shift < 24; shift += 8) lut.rgb.push_back((colour >> shift) & 0xFF);
    return encode(path, lut, 6, PNG_FILTER_NONE) ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bare_png [--level N] [--filter none|adaptive] [--times] OUT_DIR IN...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && argc % 2 == 0 && std::strcmp(argv[1], "--compare") == 0) {
        int status = 0;
        for (int pair = 2; pair + 1 < argc; pair += 2)
            status = std::max(status, compare(argv[pair], argv[pair + 1]));
        return status;
    }
    if (argc == 3 && std::strcmp(argv[1], "--lut") == 0) return write_lut(argv[2]);
    int level = 6, filters = PNG_ALL_FILTERS;
    bool times = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string arg = argv[i];
        if (arg == "--times") {
            times = true;
        } else if (arg == "--level" && i + 1 < argc) {
            level = std::atoi(argv[++i]);
        } else if (arg == "--filter" && i + 1 < argc) {
            std::string name = argv[++i];
            if (name == "none")
                filters = PNG_FILTER_NONE;
            else if (name == "adaptive")
                filters = PNG_ALL_FILTERS;
            else
                return usage();
        } else {
            return usage();
        }
    }
    if (argc - i < 2) return usage();
    std::string out_dir = argv[i++];
    build_color_table();
    double decoding = 0, remapping = 0, encoding = 0;
    Picture picture;
    for (; i < argc; ++i) {
        const char *input = argv[i];
        const char *slash = std::strrchr(input, '/');
        std::string output = out_dir + "/" + (slash ? slash + 1 : input);
        Clock::time_point start = Clock::now();
        if (!decode(input, &picture)) return 1;
        decoding += since(start);
        start = Clock::now();
        remap(&picture);
        remapping += since(start);
        start = Clock::now();
        if (!encode(output.c_str(), picture, level, filters)) return 1;
        encoding += since(start);
    }
    if (times) std::printf("decode %.4f table %.4f encode %.4f\n", decoding, remapping, encoding);
    return 0;
}
