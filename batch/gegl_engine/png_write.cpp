// SPDX-License-Identifier: GPL-3.0-or-later
#include "png_write.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace gegl_engine {
namespace {

struct Failure {
    std::string message;
    const std::function<void(const std::string &)> *warn = nullptr;
};

void on_error(png_structp png, png_const_charp message) {
    static_cast<Failure *>(png_get_error_ptr(png))->message = message ? message : "libpng error";
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
    const Failure *failure = static_cast<Failure *>(png_get_error_ptr(png));
    if (failure->warn && *failure->warn) (*failure->warn)(message ? message : "");
}

// Rows handed to libpng a strip at a time, as GIMP hands its tiles' rows:
// the whole picture is never in memory twice.
constexpr std::uint32_t STRIP = 64;

// Everything libpng holds across its longjmp lives here, outside the
// function that calls setjmp.
struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE *file = nullptr;
    std::vector<std::uint8_t> strip;
    std::vector<png_bytep> pointers;
    std::vector<png_text> texts;
    ~Writer() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) std::fclose(file);
    }
};

bool write_all(Writer &w, const PngChunks &chunks, const PngOptions &options,
               const RowSource &rows, Failure &failure) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    // As GIMP's export: libpng's doubts about a profile (a v4 profile whose
    // illuminant is not exactly D50, a sRGB-like one) are warnings, and the
    // profile is written as it is.
    png_set_benign_errors(w.png, 1);
    png_set_option(w.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_init_io(w.png, w.file);
    const int colour = chunks.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(w.png, w.info, chunks.width, chunks.height, chunks.depth, colour,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_compression_level(w.png, options.compression_level);
    if (options.row_filter) png_set_filter(w.png, PNG_FILTER_TYPE_BASE, *options.row_filter);
    if (chunks.background_red) {
        png_color_16 background{};
        background.red = *chunks.background_red;
        background.green = chunks.background_green.value_or(0);
        background.blue = chunks.background_blue.value_or(0);
        png_set_bKGD(w.png, w.info, &background);
    }
    if (chunks.phys_x)
        png_set_pHYs(w.png, w.info, *chunks.phys_x, chunks.phys_y.value_or(*chunks.phys_x),
                     PNG_RESOLUTION_METER);
    if (chunks.icc_name)
        png_set_iCCP(w.png, w.info, chunks.icc_name->c_str(), 0,
                     reinterpret_cast<png_const_bytep>(chunks.icc.data()),
                     static_cast<png_uint_32>(chunks.icc.size()));
    else
        png_set_sRGB_gAMA_and_cHRM(w.png, w.info, PNG_sRGB_INTENT_PERCEPTUAL);
    for (const PngText &t : chunks.texts) {
        png_text text{};
        text.key = const_cast<png_charp>(t.keyword.c_str());
        text.text = const_cast<png_charp>(t.text.c_str());
        if (t.international) {
            text.compression = t.compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
            text.itxt_length = t.text.size();
        } else {
            text.compression = t.compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
            text.text_length = t.text.size();
        }
        w.texts.push_back(text);
    }
    if (!w.texts.empty()) png_set_text(w.png, w.info, w.texts.data(), int(w.texts.size()));
    png_write_info(w.png, w.info);
    const std::uint16_t one = 1;
    std::uint8_t first_byte;
    std::memcpy(&first_byte, &one, 1);
    if (chunks.depth == 16 && first_byte == 1) png_set_swap(w.png);

    const std::size_t stride =
        std::size_t(chunks.width) * (chunks.alpha ? 4 : 3) * (chunks.depth / 8);
    const std::uint32_t strip = chunks.height < STRIP ? chunks.height : STRIP;
    w.strip.resize(stride * strip);
    w.pointers.resize(strip);
    for (std::uint32_t i = 0; i < strip; ++i) w.pointers[i] = w.strip.data() + i * stride;
    for (std::uint32_t y = 0; y < chunks.height; y += strip) {
        std::uint32_t count = chunks.height - y < strip ? chunks.height - y : strip;
        if (!rows(y, count, w.strip.data())) {
            failure.message = "its pixels could not be read back";
            return false;
        }
        png_write_rows(w.png, w.pointers.data(), count);
    }
    png_write_end(w.png, w.info);
    return true;
}

}  // namespace

std::string write_png(const std::string &path, const PngChunks &chunks,
                      const PngOptions &options, const RowSource &rows,
                      const std::function<void(const std::string &)> &warn) {
    Failure failure;
    failure.warn = &warn;
    bool ok = false;
    {
        Writer w;
        w.file = std::fopen(path.c_str(), "wb");
        if (!w.file) return "could not open it for writing: " + std::string(std::strerror(errno));
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
        if (w.png) w.info = png_create_info_struct(w.png);
        if (!w.png || !w.info) {
            failure.message = "libpng could not start";
        } else {
            ok = write_all(w, chunks, options, rows, failure);
        }
        std::FILE *file = w.file;
        w.file = nullptr;
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            failure.message = std::strerror(errno);
        }
    }
    if (ok) return "";
    std::remove(path.c_str());
    return failure.message.empty() ? std::string("the write failed") : failure.message;
}

}  // namespace gegl_engine
