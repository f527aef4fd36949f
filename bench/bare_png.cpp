// SPDX-License-Identifier: GPL-3.0-or-later
// The least a program can do for lumitone's job on an 8-bit RGB PNG: libpng
// decodes it, each pixel becomes the colour table's entry for the sum of its
// three bytes (the plain mean, as lumitone takes it), libpng encodes it. No
// metadata, no checks beyond libpng's own, no flush to disk: the floor that
// speed-bench holds lumitone-batch's GEGL engine against.
//
//   bare_png [--level N] [--filter none|adaptive | --own STRIPS] [--times] OUT_DIR IN...
//   bare_png --compare A B [A B ...]
//   bare_png --lut PATH
//
// Each IN is written to OUT_DIR under its own base name. --times prints the
// seconds spent decoding, in the table and encoding, summed over the files.
// --own: row filter none without libpng, by libdeflate in one piece
// (STRIPS 0) or by zlib in STRIPS strips side by side.
// --compare: whether two PNGs decode to the same format, size and samples
// (exit status 0), saying where they first differ otherwise. --lut writes
// the colour table as a 766 x 1 RGB PNG indexed by the sum of a pixel's
// bytes, for other programs to do the same job with (vips maplut).
#include "color_table.h"

#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// Row filter none, deflated without libpng: by libdeflate in one piece
// (strips 0), or by zlib in `strips` pieces on as many threads, each ended
// on a byte boundary by a sync flush and joined into one zlib stream with
// the adler32 of the whole (as pigz does).
void put_chunk(std::string *out, const char *kind, const std::string &body) {
    auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out->push_back(char((v >> shift) & 0xFF));
    };
    be32(std::uint32_t(body.size()));
    std::string typed = std::string(kind, 4) + body;
    out->append(typed);
    be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(typed.data()), typed.size())));
}

std::string deflate_strip(const png_byte *data, std::size_t size, int level, bool last) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, size) + 16, '\0');
    z.next_in = const_cast<png_byte *>(data);
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

bool encode_own(const char *path, const Picture &picture, int level, int strips) {
    const std::size_t row = std::size_t(picture.width) * 3 + 1;
    std::vector<png_byte> raw(row * picture.height);
    for (png_uint_32 y = 0; y < picture.height; ++y) {
        raw[y * row] = 0;
        std::memcpy(&raw[y * row + 1], &picture.rgb[y * (row - 1)], row - 1);
    }
    std::string idat;
    if (strips == 0) {
#ifdef HAVE_LIBDEFLATE
        libdeflate_compressor *c = libdeflate_alloc_compressor(level);
        idat.resize(libdeflate_zlib_compress_bound(c, raw.size()));
        idat.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), &idat[0], idat.size()));
        libdeflate_free_compressor(c);
#else
        std::fprintf(stderr, "bare_png: built without libdeflate\n");
        return false;
#endif
    } else {
        std::vector<std::string> parts(strips);
        std::vector<std::thread> threads;
        png_uint_32 per = (picture.height + strips - 1) / strips;
        for (int s = 0; s < strips; ++s)
            threads.emplace_back([&, s] {
                png_uint_32 first = std::min(picture.height, s * per);
                png_uint_32 end = std::min(picture.height, first + per);
                parts[s] = deflate_strip(&raw[first * row], (end - first) * row, level,
                                         s == strips - 1);
            });
        for (std::thread &t : threads) t.join();
        idat = "\x78\x9c";
        for (const std::string &part : parts) idat += part;
        std::uint32_t adler = std::uint32_t(adler32(1, raw.data(), uInt(raw.size())));
        for (int shift = 24; shift >= 0; shift -= 8) idat.push_back(char((adler >> shift) & 0xFF));
    }
    std::string out("\x89PNG\r\n\x1a\n", 8), header;
    for (std::uint32_t v : {picture.width, picture.height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(char((v >> shift) & 0xFF));
    header += std::string("\x08\x02\x00\x00\x00", 5);
    put_chunk(&out, "IHDR", header);
    put_chunk(&out, "IDAT", idat);
    put_chunk(&out, "IEND", "");
    FILE *file = std::fopen(path, "wb");
    if (!file) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && ok;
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
    int level = 6, filters = PNG_ALL_FILTERS, strips = -1;
    bool times = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string arg = argv[i];
        if (arg == "--times") {
            times = true;
        } else if (arg == "--own" && i + 1 < argc) {
            strips = std::atoi(argv[++i]);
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
        if (!(strips < 0 ? encode(output.c_str(), picture, level, filters)
                         : encode_own(output.c_str(), picture, level, strips)))
            return 1;
        encoding += since(start);
    }
    if (times) std::printf("decode %.4f table %.4f encode %.4f\n", decoding, remapping, encoding);
    return 0;
}
