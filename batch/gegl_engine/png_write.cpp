// SPDX-License-Identifier: GPL-3.0-or-later
#include "png_write.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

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

struct Strip {
    std::vector<std::uint8_t> raw;   // filter bytes and samples
    std::string packed;              // its deflate stream
    std::string failure;
};

// Everything libpng holds across its longjmp lives here, outside the
// function that calls setjmp.
struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE *file = nullptr;
    std::vector<std::uint8_t> strip;
    std::vector<png_bytep> pointers;
    std::vector<png_text> texts;
    std::vector<Strip> batch;          // the strips deflated side by side
    std::vector<std::uint8_t> window;  // the bytes before them
    std::string idat;
    ~Writer() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) std::fclose(file);
    }
};

// With row filter none a row is its own bytes after a 0, so the strips of
// a picture can be deflated side by side (as pigz does): each strip is a
// raw deflate stream primed with the 32 KiB before it, ended on a byte
// boundary by a sync flush, the last one finished; joined behind one zlib
// header and followed by the adler32 of the whole, they are one zlib
// stream that any inflater reads as if one deflate had made it.
constexpr std::size_t WINDOW = 32768;

// Rows per strip: enough bytes that a strip's sync flush and its lost
// matches across the boundary (the window is primed, the match finder's
// state is not) cost nothing measurable.
std::uint32_t strip_rows(std::size_t stride) {
    return std::uint32_t(std::max<std::size_t>(64, (std::size_t(1) << 20) / (stride + 1)));
}

void pack(Strip &strip, const std::uint8_t *window, std::size_t window_size, int level,
          bool last) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        strip.failure = "zlib could not start";
        return;
    }
    if (window_size) deflateSetDictionary(&z, window, uInt(window_size));
    strip.packed.resize(deflateBound(&z, strip.raw.size()) + 16);
    z.next_in = strip.raw.data();
    z.avail_in = uInt(strip.raw.size());
    z.next_out = reinterpret_cast<Bytef *>(&strip.packed[0]);
    z.avail_out = uInt(strip.packed.size());
    int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A flush that filled the buffer to its end may not be complete.
    if (status != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0 || z.avail_out == 0)
        strip.failure = "zlib could not deflate the pixels";
    strip.packed.resize(strip.packed.size() - z.avail_out);
    deflateEnd(&z);
}

// The zlib header of a stream of `level` made with a 32 KiB window.
std::string zlib_header(int level) {
    const int cmf = 0x78;
    const int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    int flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    return std::string{char(cmf), char(flg)};
}

bool little_endian() {
    const std::uint16_t one = 1;
    std::uint8_t first_byte;
    std::memcpy(&first_byte, &one, 1);
    return first_byte == 1;
}

// Rows top.. top + height - 1 as PNG has them with filter none: a 0 before
// each row, 16-bit samples most significant byte first.
bool filtered_rows(const RowSource &rows, std::uint32_t top, std::uint32_t height,
                   std::size_t stride, bool swap, std::vector<std::uint8_t> *raw) {
    raw->resize(std::size_t(height) * (stride + 1));
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t *row = raw->data() + y * (stride + 1);
        row[0] = 0;
        if (!rows(top + y, 1, row + 1)) return false;
        if (swap)
            for (std::size_t i = 1; i < stride; i += 2) std::swap(row[i], row[i + 1]);
    }
    return true;
}

// The IDAT bytes libpng's own row filters (GIMP's export) make of `raw`'s
// rows, as a picture of their own; 0 if libpng fails.
struct Counter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::size_t bytes = 0;
    std::vector<png_bytep> pointers;
    ~Counter() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

void count_bytes(png_structp png, png_bytep, png_size_t size) {
    static_cast<Counter *>(png_get_io_ptr(png))->bytes += size;
}

bool count_all(Counter &c, const PngChunks &chunks, int level, std::vector<std::uint8_t> &raw,
               std::size_t stride, std::uint32_t height) {
    if (setjmp(png_jmpbuf(c.png))) return false;
    png_set_write_fn(c.png, &c, count_bytes, nullptr);
    png_set_IHDR(c.png, c.info, chunks.width, height, chunks.depth,
                 chunks.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_compression_level(c.png, level);
    png_write_info(c.png, c.info);
    const std::size_t header = c.bytes;
    c.pointers.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) c.pointers[y] = raw.data() + y * (stride + 1) + 1;
    png_write_rows(c.png, c.pointers.data(), height);
    png_write_end(c.png, c.info);
    c.bytes -= header + 12;  // IEND
    return true;
}

std::size_t adaptive_size(const PngChunks &chunks, int level, std::vector<std::uint8_t> &raw,
                          std::size_t stride, std::uint32_t height) {
    Counter c;
    c.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (c.png) c.info = png_create_info_struct(c.png);
    if (!c.png || !c.info || !count_all(c, chunks, level, raw, stride, height)) return 0;
    return c.bytes;
}

// Which filters a picture gets. One of more than SAMPLE bytes of rows is
// judged by SAMPLE bytes of them, packed both ways. A smaller one gets
// filter none unjudged: judging it packs all of it twice more, which
// doubled a small file's time, and on the real-file corpus filter none
// alone came to 0.4 % above the better of the two (docs/batch-speed.md).
constexpr std::size_t SAMPLE = 256 * 1024;
constexpr std::uint32_t BANDS = 4;

enum class Choice { none, libpng, unreadable };

Choice choose_filters(const PngChunks &chunks, const PngOptions &options, const RowSource &rows) {
    const std::size_t stride =
        std::size_t(chunks.width) * (chunks.alpha ? 4 : 3) * (chunks.depth / 8);
    if (std::size_t(chunks.height) * (stride + 1) <= SAMPLE) return Choice::none;
    const bool swap = chunks.depth == 16 && little_endian();
    // Bands from BANDS places down the picture: its top alone is often sky
    // or a plain background.
    const std::uint32_t band = std::uint32_t(std::max<std::size_t>(
        1, std::min<std::size_t>(chunks.height / BANDS, SAMPLE / BANDS / (stride + 1))));
    Strip sample;
    std::vector<std::uint8_t> rows_of_band;
    std::uint32_t height = 0;
    for (std::uint32_t b = 0; b < BANDS; ++b) {
        const std::uint32_t top =
            std::uint32_t(std::uint64_t(chunks.height) * (2 * b + 1) / (2 * BANDS) - band / 2);
        if (!filtered_rows(rows, top, band, stride, swap, &rows_of_band)) return Choice::unreadable;
        sample.raw.insert(sample.raw.end(), rows_of_band.begin(), rows_of_band.end());
        height += band;
    }
    pack(sample, nullptr, 0, options.compression_level, true);
    if (!sample.failure.empty()) return Choice::unreadable;
    const std::size_t adaptive =
        adaptive_size(chunks, options.compression_level, sample.raw, stride, height);
    // The zlib header, the adler32 and one chunk's length, type and CRC.
    if (adaptive != 0 && sample.packed.size() + 2 + 4 + 12 > adaptive) return Choice::libpng;
    return Choice::none;
}

// Runs inside write_all's setjmp: whatever must outlive a longjmp from
// libpng (a failed write) is in the Writer.
bool write_strips(Writer &w, const PngChunks &chunks, const PngOptions &options,
                  const RowSource &rows, Failure &failure) {
    const int bytes = chunks.depth / 8;
    const std::size_t stride = std::size_t(chunks.width) * (chunks.alpha ? 4 : 3) * bytes;
    const std::uint32_t per_strip = strip_rows(stride);
    const std::uint32_t strips = (chunks.height + per_strip - 1) / per_strip;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(options.threads), strips));
    const bool swap = bytes == 2 && little_endian();
    uLong adler = adler32(0, nullptr, 0);
    w.idat = zlib_header(options.compression_level);
    w.batch.resize(threads);
    for (std::uint32_t first = 0; first < strips; first += std::uint32_t(threads)) {
        const std::size_t count = std::min<std::size_t>(threads, strips - first);
        for (std::size_t s = 0; s < count; ++s) {
            const std::uint32_t top = (first + std::uint32_t(s)) * per_strip;
            const std::uint32_t height = std::min(per_strip, chunks.height - top);
            Strip &strip = w.batch[s];
            if (!filtered_rows(rows, top, height, stride, swap, &strip.raw)) {
                failure.message = "its pixels could not be read back";
                return false;
            }
            adler = adler32(adler, strip.raw.data(), uInt(strip.raw.size()));
        }
        {
            std::vector<std::thread> helpers;
            for (std::size_t s = 0; s < count; ++s) {
                const std::uint8_t *before = w.window.data();
                std::size_t before_size = w.window.size();
                if (s > 0) {
                    const std::vector<std::uint8_t> &previous = w.batch[s - 1].raw;
                    before_size = std::min(WINDOW, previous.size());
                    before = previous.data() + previous.size() - before_size;
                }
                const bool last = first + s + 1 == strips;
                if (s + 1 == count)
                    pack(w.batch[s], before, before_size, options.compression_level, last);
                else
                    helpers.emplace_back(pack, std::ref(w.batch[s]), before, before_size,
                                         options.compression_level, last);
            }
            for (std::thread &helper : helpers) helper.join();
        }
        for (std::size_t s = 0; s < count; ++s) {
            if (!w.batch[s].failure.empty()) {
                failure.message = w.batch[s].failure;
                return false;
            }
            w.idat += w.batch[s].packed;
        }
        if (first + count == strips)
            for (int shift = 24; shift >= 0; shift -= 8) w.idat.push_back(char(adler >> shift));
        png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IDAT"),
                        reinterpret_cast<png_const_bytep>(w.idat.data()), w.idat.size());
        w.idat.clear();
        const std::vector<std::uint8_t> &tail = w.batch[count - 1].raw;
        const std::size_t keep = std::min(WINDOW, tail.size());
        w.window.assign(tail.end() - std::ptrdiff_t(keep), tail.end());
    }
    // png_write_end wants IDAT written by libpng itself; IEND is all it
    // would add here (the texts go before the pixels).
    png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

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
    if (options.row_filter == PNG_FILTER_NONE) return write_strips(w, chunks, options, rows, failure);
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
    PngOptions chosen = options;
    if (options.smallest && options.row_filter == PNG_FILTER_NONE) {
        Choice choice = choose_filters(chunks, options, rows);
        if (choice == Choice::unreadable) return "its pixels could not be read back";
        if (choice == Choice::libpng) chosen.row_filter.reset();
    }
    {
        Writer w;
        w.file = std::fopen(path.c_str(), "wb");
        if (!w.file) return "could not open it for writing: " + std::string(std::strerror(errno));
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
        if (w.png) w.info = png_create_info_struct(w.png);
        if (!w.png || !w.info) {
            failure.message = "libpng could not start";
        } else {
            ok = write_all(w, chunks, chosen, rows, failure);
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
