// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert.h"

#include "color_table.h"
#include "jpeg_convert.h"
#include "lumitone_identity.h"
#include "pixel_pass.h"
#include "png_write.h"
#include "tiff_convert.h"

#include <gegl.h>
#include <gexiv2/gexiv2.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace gegl_engine {
namespace {

int deflate_threads = 1;

// GIMP's own zlib level for PNG, used where the user gave none.
constexpr int GIMP_PNG_COMPRESSION = 9;
// The resolution of a new image in GIMP's default template, in dpi, and
// what GIMP exports for a PNG whose resolution it did not read.
constexpr double GIMP_RESOLUTION = 300.0;
#ifndef LUMITONE_GIMP_UNREAD_RESOLUTION
#define LUMITONE_GIMP_UNREAD_RESOLUTION 300.0
#endif
constexpr double GIMP_UNREAD_RESOLUTION = LUMITONE_GIMP_UNREAD_RESOLUTION;
// The GIMP whose export this engine writes as (2 for 2.10, 3 for 3.0 and
// 3.2), set by the build.
#ifndef LUMITONE_GIMP_HOST
#define LUMITONE_GIMP_HOST 3
#endif
constexpr bool GIMP_2 = LUMITONE_GIMP_HOST == 2;
// White in a 16-bit bKGD: GIMP 2.10 writes its 8-bit value as it is, GIMP 3
// the 16-bit one.
constexpr std::uint16_t GIMP_WHITE_16 = GIMP_2 ? 255 : 65535;
// GIMP 3 exports the comment of its default image template where a picture
// has none.
constexpr const char *GIMP_DEFAULT_COMMENT = GIMP_2 ? "" : "Created with GIMP";

// What the libraries said during the current file, each message once
// (a saver on a full disk says the same for every block).
std::string messages;

void keep(const std::string &text) {
    if (text.empty() || messages.find(text) != std::string::npos) return;
    if (!messages.empty()) messages += "; ";
    messages += text;
}

void keep_message(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer) {
    if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) keep(text);
    // Also in the worker's log, whose last lines lumitone-batch quotes when a
    // worker ends.
    std::fprintf(stderr, "%s: %s\n", domain ? domain : "worker", text);
}

void keep_printerr(const gchar *text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    keep(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

Outcome failure(std::string why, bool hand_back = false) {
    if (!messages.empty()) why += " (" + messages + ")";
    return Outcome{false, why, hand_back};
}

// The models and component types whose bytes the filter takes as they are
// (or, for gray, made RGB as GIMP does); a loader that gives anything else
// has read a file this path was not proven on.
bool taken(const Babl *format, bool *alpha, int *depth) {
    const char *model = babl_get_name(babl_format_get_model(format));
    const char *type = babl_get_name(babl_format_get_type(format, 0));
    static const char *const models[] = {"R'G'B'", "R'G'B'A", "Y'", "Y'A"};
    bool known = false;
    for (const char *m : models) known = known || std::strcmp(model, m) == 0;
    if (!known) return false;
    if (std::strcmp(type, "u8") == 0) {
        *depth = 8;
    } else if (std::strcmp(type, "u16") == 0) {
        *depth = 16;
    } else {
        return false;
    }
    *alpha = babl_format_has_alpha(format);
    return true;
}

// Exiv2's warnings and errors join the file's messages: a metadata block
// it could not parse (XMP that is not XML) is read as none, and copying
// that would lose it without a word.
void keep_exiv2_message(GExiv2LogLevel level, const gchar *text) {
    if (level < GEXIV2_LOG_LEVEL_WARN) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    keep(line);
    std::fprintf(stderr, "exiv2: %s\n", line.c_str());
}

// The input's EXIF, XMP and IPTC, read before the filter: a file whose
// metadata exiv2 can't read whole is GIMP's to judge (GIMP 2.10, 3.0 and
// 3.2 report it as damaged), not one to convert without it.
Outcome read_metadata(const std::string &input, Owned<GExiv2Metadata> *metadata) {
    metadata->reset(gexiv2_metadata_new());
    GError *error = nullptr;
    if (!gexiv2_metadata_open_path(metadata->get(), input.c_str(), &error)) {
        std::string why = std::string("its metadata could not be read: ") + error->message;
        g_error_free(error);
        return Outcome{false, why, true};
    }
    if (!messages.empty()) return failure("its metadata could not be read whole", true);
    return Outcome{true, ""};
}

// The EXIF, XMP and IPTC read from the input into `output`. The comment is
// the writer's, as the text chunk GIMP writes; exiv2's own (a Description
// text) GIMP's path drops alike.
Outcome copy_metadata(GExiv2Metadata *metadata, const std::string &output) {
    if (!gexiv2_metadata_has_exif(metadata) && !gexiv2_metadata_has_xmp(metadata) &&
        !gexiv2_metadata_has_iptc(metadata))
        return Outcome{true, ""};
    gexiv2_metadata_clear_comment(metadata);
    GError *error = nullptr;
    if (!gexiv2_metadata_save_file(metadata, output.c_str(), &error)) {
        std::string why = std::string("its metadata could not be written: ") + error->message;
        g_error_free(error);
        return Outcome{false, why};
    }
    return Outcome{true, ""};
}

// GIMP's PNG export writes a fully transparent pixel's colour as black
// (its "save colour values from transparent pixels" is off by default).
void clear_transparent(std::uint8_t *pixels, long count, int depth) {
    const int size = depth / 8, bpp = 4 * size;
    for (long i = 0; i < count; ++i) {
        std::uint8_t *pixel = pixels + i * bpp;
        bool clear = true;
        for (int b = 0; b < size; ++b) clear = clear && pixel[3 * size + b] == 0;
        if (clear) std::memset(pixel, 0, 3 * size);
    }
}

void clear_transparent(GeglBuffer *buffer, int depth) {
    GeglBufferIterator *it = gegl_buffer_iterator_new(
        buffer, nullptr, 0, gegl_buffer_get_format(buffer), GEGL_ACCESS_READWRITE,
        GEGL_ABYSS_NONE, 1);
    while (gegl_buffer_iterator_next(it))
        clear_transparent(static_cast<std::uint8_t *>(it->items[0].data), it->length, depth);
}

gchar *interpreted(GExiv2Metadata *metadata, const char *tag) {
#if GEXIV2_CHECK_VERSION(0, 15, 0)
    return gexiv2_metadata_get_tag_interpreted_string(metadata, tag, nullptr);
#else
    return gexiv2_metadata_try_get_tag_interpreted_string(metadata, tag, nullptr);
#endif
}

// What GIMP's PNG loader keeps of an input besides its pixels, read from
// its chunks as libpng hands them to GIMP.
struct InputChunks {
    std::optional<std::string> icc_name;  // the iCCP's name, as stored
    std::string icc;                      // the profile, inflated
    std::optional<std::string> comment;   // UTF-8
    bool phys = false;
    std::uint32_t phys_x = 0, phys_y = 0;
    int phys_unit = 0;
};

bool inflated(const std::string &compressed, std::string *out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out->append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

std::uint32_t big_endian(const unsigned char *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Latin-1 to UTF-8, as GLib's g_convert does it for the names and texts.
std::string utf8_of_latin1(const std::string &latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to Latin-1; nothing where a character has no Latin-1 byte or the
// bytes are not UTF-8 (g_convert fails alike).
std::optional<std::string> latin1_of_utf8(const std::string &utf8) {
    if (!g_utf8_validate(utf8.data(), gssize(utf8.size()), nullptr)) return std::nullopt;
    std::string out;
    for (const gchar *p = utf8.data(); p < utf8.data() + utf8.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c > 0xFF) return std::nullopt;
        out += char(c);
    }
    return out;
}

// The chunks are known to walk to IEND (lumitone-batch checked before it
// sent the file); a chunk that libpng would refuse GEGL's loader refuses too.
bool read_chunks(const std::string &path, InputChunks *found) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                          std::fclose);
    if (!file) return false;
    long pos = 8;
    for (;;) {
        unsigned char head[8];
        if (std::fseek(file.get(), pos, SEEK_SET) != 0 ||
            std::fread(head, 1, 8, file.get()) != 8)
            return false;
        std::uint32_t length = big_endian(head);
        std::string kind(reinterpret_cast<char *>(head + 4), 4);
        if (kind == "IEND") return true;
        if (kind == "iCCP" || kind == "tEXt" || kind == "zTXt" || kind == "iTXt" ||
            kind == "pHYs") {
            std::string body(length, '\0');
            if (length && std::fread(&body[0], 1, length, file.get()) != length) return false;
            std::size_t nul = body.find('\0');
            std::string keyword = body.substr(0, nul);
            if (kind == "pHYs" && length == 9 && !found->phys) {
                const unsigned char *b = reinterpret_cast<const unsigned char *>(body.data());
                found->phys = true;
                found->phys_x = big_endian(b);
                found->phys_y = big_endian(b + 4);
                found->phys_unit = b[8];
            } else if (kind == "iCCP" && !found->icc_name && nul != std::string::npos &&
                       nul + 2 <= body.size()) {
                std::string profile;
                if (inflated(body.substr(nul + 2), &profile)) {
                    found->icc_name = keyword;
                    found->icc = profile;
                }
            } else if (keyword == "Comment" && !found->comment && nul != std::string::npos) {
                std::string text;
                if (kind == "tEXt") {
                    found->comment = utf8_of_latin1(body.substr(nul + 1));
                } else if (kind == "zTXt" && nul + 2 <= body.size() &&
                           inflated(body.substr(nul + 2), &text)) {
                    found->comment = utf8_of_latin1(text);
                } else if (kind == "iTXt" && nul + 3 <= body.size()) {
                    // keyword, flag, method, language, translated keyword, text
                    bool compressed = body[nul + 1] != 0;
                    std::size_t language = body.find('\0', nul + 3);
                    std::size_t translated =
                        language == std::string::npos ? language : body.find('\0', language + 1);
                    if (translated != std::string::npos) {
                        std::string raw = body.substr(translated + 1);
                        if (!compressed) text = raw;
                        if ((!compressed || inflated(raw, &text)) &&
                            g_utf8_validate(text.data(), gssize(text.size()), nullptr))
                            found->comment = text;
                    }
                }
            }
        }
        pos += 12 + long(length);
    }
}

// The comment GIMP exports: the EXIF's (UserComment, then
// ImageDescription) where there is one, which its metadata loader puts over
// the PNG's, else the PNG's first Comment text.
std::optional<std::string> exported_comment(GExiv2Metadata *metadata,
                                            const std::optional<std::string> &png) {
    static const char *const tags[] = {"Exif.Photo.UserComment", "Exif.Image.ImageDescription"};
    for (const char *tag : tags) {
        if (!has_tag(metadata, tag)) continue;
        gchar *value = interpreted(metadata, tag);
        if (!value) continue;
        std::string text(value);
        g_free(value);
        // exiv2 prefixes an ASCII UserComment with its charset (0.27.3 on).
        const std::string ascii = "charset=Ascii ";
        if (text.compare(0, ascii.size(), ascii) == 0) {
            text = text.substr(ascii.size());
            if (text.empty() || text == "binary comment") continue;
        }
        return text;
    }
    if (png && !png->empty()) return png;
    if (*GIMP_DEFAULT_COMMENT) return std::string(GIMP_DEFAULT_COMMENT);
    return png;
}

// GIMP's PNG export writes its Comment as tEXt where Latin-1 holds it,
// else as iTXt; over 200 bytes, compressed.
std::optional<PngText> comment_text(const std::optional<std::string> &comment) {
    if (!comment || comment->empty()) return std::nullopt;
    PngText text;
    text.keyword = "Comment";
    // GIMP reads what g_convert gives it up to its first NUL.
    std::optional<std::string> latin1 = latin1_of_utf8(*comment);
    if (latin1 && std::strlen(latin1->c_str()) > 0) {
        text.text = latin1->c_str();
    } else {
        text.text = comment->c_str();
        text.international = true;
    }
    if (text.text.empty()) return std::nullopt;
    text.compressed = text.text.size() > 200;
    return text;
}

// The resolution GIMP writes: the input's in pixels per metre, or GIMP's
// default for a new image (300 dpi) with an input's aspect ratio alone where
// its unit is unknown, or what GIMP gives a picture whose resolution it did
// not read; in dpi.
void resolution_dpi(const InputChunks &input, double *x, double *y) {
    double xres = GIMP_UNREAD_RESOLUTION, yres = GIMP_UNREAD_RESOLUTION;
    if (input.phys && input.phys_x > 0 && input.phys_y > 0 && input.phys_unit == 0) {
        xres = yres = GIMP_RESOLUTION;
        if (input.phys_x > input.phys_y)
            xres = yres * double(input.phys_x) / double(input.phys_y);
        else
            yres = xres * double(input.phys_y) / double(input.phys_x);
    } else if (input.phys && input.phys_x > 0 && input.phys_y > 0 && input.phys_unit == 1) {
        xres = double(input.phys_x) * 0.0254;
        yres = double(input.phys_y) * 0.0254;
    }
    *x = xres;
    *y = yres;
}

void resolution(const InputChunks &input, std::uint32_t *x, std::uint32_t *y) {
    double xres = GIMP_UNREAD_RESOLUTION, yres = GIMP_UNREAD_RESOLUTION;
    resolution_dpi(input, &xres, &yres);
    *x = std::uint32_t(std::rint(xres / 0.0254));
    *y = std::uint32_t(std::rint(yres / 0.0254));
}

// The description of GIMP's own sRGB profile, as ASCII (ICC v2 desc) or
// UTF-16 (v4 mluc).
void quiet_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_png_warning(png_structp, png_const_charp) {}

// Whether libpng, reading the file as GIMP's loader does, keeps its colour
// profile: it drops one whose header or tags it finds malformed, with a
// warning, and GIMP then writes its own built-in profile in its place. The
// chunk walk above takes the profile's bytes as they stand.
bool libpng_keeps_profile(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_png_error, quiet_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool kept = false;
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_read_info(png, info);
        kept = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
    }
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return kept;
}

// An 8-bit RGB or RGBA PNG read straight by libpng. On such bytes the
// filter's operation runs the conversion's own kernel on them as they are
// stored (the PNG's space changes nothing), and GEGL's loader hands them
// over untouched; so for these the worker decodes and converts them itself,
// without GEGL's loader, buffers and graph (an eighth of a small file's time
// in the worker), in one copy of the picture where GEGL's path holds two.
// Any other kind, any file libpng says a word about, and a picture too large
// for the memory at hand go through GEGL as before.
class PlainPng {
  public:
    // Whether the file is such a PNG; its size is then known.
    bool open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return false;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_ || setjmp(png_jmpbuf(png_))) return false;
        png_init_io(png_, file_);
        png_read_info(png_, info_);
        const int type = png_get_color_type(png_, info_);
        alpha = type == PNG_COLOR_TYPE_RGB_ALPHA;
        width = png_get_image_width(png_, info_);
        height = png_get_image_height(png_, info_);
        return !said_ && png_get_bit_depth(png_, info_) == 8 &&
               (type == PNG_COLOR_TYPE_RGB || alpha) && !png_get_valid(png_, info_, PNG_INFO_tRNS);
    }

    // All its rows into `pixels`; false where libpng failed or warned, or
    // the picture does not fit in memory.
    bool decode(std::vector<std::uint8_t> *pixels) {
        const std::size_t stride = std::size_t(width) * (alpha ? 4 : 3);
        std::vector<png_bytep> rows;
        try {
            pixels->resize(stride * height);
            rows.resize(height);
        } catch (const std::bad_alloc &) {
            return false;
        }
        for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels->data() + y * stride;
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        png_read_image(png_, rows.data());
        png_read_end(png_, nullptr);
        return !said_;
    }

    ~PlainPng() {
        if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        if (file_) std::fclose(file_);
    }

    std::uint32_t width = 0, height = 0;
    bool alpha = false;

  private:
    static void on_error(png_structp png, png_const_charp) {
        static_cast<PlainPng *>(png_get_error_ptr(png))->said_ = true;
        png_longjmp(png, 1);
    }
    static void on_warning(png_structp png, png_const_charp) {
        static_cast<PlainPng *>(png_get_error_ptr(png))->said_ = true;
    }

    std::FILE *file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool said_ = false;
};

bool gimp_builtin(const std::string &icc) {
    static const std::string name = "GIMP built-in sRGB";
    std::string wide;
    for (char c : name) {
        wide += '\0';
        wide += c;
    }
    return icc.find(name) != std::string::npos || icc.find(wide) != std::string::npos;
}

bool gimp_reads_resolution(const InputChunks &input) {
    return input.phys && input.phys_x > 0 && input.phys_y > 0 &&
           (input.phys_unit == 0 || input.phys_unit == 1);
}


}  // namespace

// gexiv2 0.16 gave the names of its try_ functions back to them.
bool has_tag(GExiv2Metadata *metadata, const char *tag) {
#if GEXIV2_CHECK_VERSION(0, 15, 0)
    return gexiv2_metadata_has_tag(metadata, tag, nullptr);
#else
    return gexiv2_metadata_try_has_tag(metadata, tag, nullptr);
#endif
}

Owned<GeglBuffer> remapped(GeglBuffer *source, const Babl *rgb) {
    Owned<GeglNode> graph(gegl_node_new());
    GeglBuffer *converted = nullptr;
    GeglNode *from = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-source", "buffer",
                                         source, nullptr);
    GeglNode *made_rgb = gegl_node_new_child(graph.get(), "operation", "gegl:convert-format",
                                             "format", rgb, nullptr);
    GeglNode *filter = gegl_node_new_child(graph.get(), "operation", LUMITONE_OPERATION, nullptr);
    GeglNode *back = gegl_node_new_child(graph.get(), "operation", "gegl:convert-format",
                                         "format", rgb, nullptr);
    GeglNode *result = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-sink", "buffer",
                                           &converted, nullptr);
    gegl_node_link_many(from, made_rgb, filter, back, result, nullptr);
    gegl_node_process(result);
    return Owned<GeglBuffer>(converted);
}

const std::string &reported() { return messages; }

void set_deflate_threads(int threads) { deflate_threads = threads > 0 ? threads : 1; }

namespace {

GeglSetup gegl_setup;
bool gegl_running = false;

Outcome load_operations() {
    if (!gegl_has_operation(LUMITONE_OPERATION) && !gegl_setup.module_dir.empty())
        gegl_load_module_directory(gegl_setup.module_dir.c_str());
    if (!gegl_has_operation(LUMITONE_OPERATION))
        return failure("GEGL has no operation " LUMITONE_OPERATION, true);
    static const char *const needed[] = {"gegl:png-load", "gegl:buffer-sink",
                                         "gegl:buffer-source", "gegl:convert-format"};
    for (const char *name : needed)
        if (!gegl_has_operation(name) && !gegl_setup.gegl_dir.empty()) {
            gegl_load_module_directory(gegl_setup.gegl_dir.c_str());
            break;
        }
    for (const char *name : needed)
        if (!gegl_has_operation(name))
            return failure(std::string("GEGL has no operation ") + name, true);
    return Outcome{true, ""};
}

}  // namespace

void prepare(const GeglSetup &setup) {
    gegl_setup = setup;
    // For the PNGs converted without GEGL (PlainPng), with the kernel the
    // operation runs.
    build_color_table();
    g_log_set_default_handler(keep_message, nullptr);
    g_set_printerr_handler(keep_printerr);
    gexiv2_log_set_handler(keep_exiv2_message);
}

Outcome start_gegl() {
    static Outcome started;
    if (gegl_running) return started;
    // What GEGL says while it starts is in the worker's log, not the
    // messages of the file that happens to start it; a failure quotes it.
    std::string file_messages;
    file_messages.swap(messages);
    gegl_init(nullptr, nullptr);
    gegl_running = true;
    g_object_set(gegl_config(), "threads", static_cast<gint>(gegl_setup.threads), nullptr);
    if (gegl_setup.cache_mib > 0)
        g_object_set(gegl_config(), "tile-cache-size",
                     static_cast<guint64>(gegl_setup.cache_mib) << 20, nullptr);
    started = load_operations();
    if (!started.ok) {
        started.error = "GEGL could not be started: " + started.error;
        std::fprintf(stderr, "lumitone-gegl-worker: %s\n", started.error.c_str());
    }
    messages.swap(file_messages);
    return started;
}

void stop_gegl() {
    if (gegl_running) gegl_exit();
    gegl_running = false;
}

namespace {

// `plain`: the file opened as a PlainPng, to convert without GEGL's loader;
// nullptr: through GEGL.
Outcome convert_png(const Request &request, PlainPng *plain) {
    Owned<GeglNode> graph;
    GeglNode *load = nullptr;
    GeglRectangle box = {0, 0, 0, 0};
    if (plain) {
        box.width = int(plain->width);
        box.height = int(plain->height);
    } else {
        Outcome started = start_gegl();
        if (!started.ok) return started;
        graph.reset(gegl_node_new());
        load = gegl_node_new_child(graph.get(), "operation", "gegl:png-load", "path",
                                   request.input.c_str(), nullptr);
        // The size from the header alone, before any pixel is read.
        box = gegl_node_get_bounding_box(load);
    }
    if (box.width <= 0 || box.height <= 0) return failure("GEGL could not load it", true);
    std::int64_t count = std::int64_t(box.width) * box.height;
    if (request.max_pixels && *request.max_pixels > 0 && count > *request.max_pixels)
        return Outcome{false, "it has " + std::to_string(box.width) + " x " +
                                  std::to_string(box.height) + " pixels, more than --max-pixels " +
                                  std::to_string(*request.max_pixels) +
                                  "; raise --max-pixels to convert it"};

    std::vector<std::uint8_t> pixels;
    Owned<GeglBuffer> source;
    if (plain) {
        // A file libpng doubts is GEGL's loader's to judge, as before.
        if (!plain->decode(&pixels)) {
            std::vector<std::uint8_t>().swap(pixels);
            return convert_png(request, nullptr);
        }
    } else {
        GeglBuffer *loaded = nullptr;
        GeglNode *sink = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-sink",
                                             "buffer", &loaded, nullptr);
        gegl_node_link(load, sink);
        gegl_node_process(sink);
        source.reset(loaded);
        if (!source || !messages.empty()) return failure("GEGL could not load it whole", true);
    }
    Owned<GExiv2Metadata> metadata;
    Outcome read = read_metadata(request.input, &metadata);
    if (!read.ok) return read;
    InputChunks input;
    if (!read_chunks(request.input, &input)) return failure("GEGL could not load it whole", true);
    // GIMP takes a resolution or colour space from the EXIF where the PNG
    // gives none; those it reads its own way.
    if (!gimp_reads_resolution(input) &&
        (has_tag(metadata.get(), "Exif.Image.XResolution") ||
         has_tag(metadata.get(), "Exif.Image.YResolution")))
        return failure("its resolution is in its EXIF only", true);
    if (!input.icc_name && has_tag(metadata.get(), "Exif.Photo.ColorSpace"))
        return failure("its colour space is in its EXIF only", true);
    // GIMP takes a profile equal to its built-in sRGB one for none, and
    // writes its own, stamped with the time it made it.
    if (input.icc_name && gimp_builtin(input.icc))
        return failure("its profile is GIMP's built-in sRGB, which GIMP writes anew", true);
    if (input.icc_name && !libpng_keeps_profile(request.input))
        return failure("libpng drops its colour profile, which GIMP replaces with its own", true);

    bool alpha = plain && plain->alpha;
    int depth = 8;
    const Babl *rgb = nullptr;
    Owned<GeglBuffer> output;
    if (plain) {
        const int bpp = alpha ? 4 : 3;
        constexpr std::int64_t RUN = 1 << 20;  // convert_pixels counts in an int
        for (std::int64_t first = 0; first < count; first += RUN) {
            std::uint8_t *run = pixels.data() + first * bpp;
            convert_pixels(run, run, int(std::min(RUN, count - first)), bpp, alpha);
        }
        if (alpha) clear_transparent(pixels.data(), long(count), depth);
    } else {
        const Babl *format = gegl_buffer_get_format(source.get());
        if (!taken(format, &alpha, &depth))
            return failure(std::string("GEGL read it as ") + babl_get_name(format) +
                               ", which this engine does not take",
                           true);
        std::string name =
            std::string(alpha ? "R'G'B'A " : "R'G'B' ") + (depth == 16 ? "u16" : "u8");
        rgb = babl_format_with_space(name.c_str(), babl_format_get_space(format));
        output = remapped(source.get(), rgb);
        if (!output || !messages.empty()) return failure("the filter failed");
        if (alpha) clear_transparent(output.get(), depth);
    }

    PngChunks chunks;
    chunks.width = std::uint32_t(box.width);
    chunks.height = std::uint32_t(box.height);
    chunks.depth = depth;
    chunks.alpha = alpha;
    // GIMP's export writes its context's background colour, white; GIMP 3
    // only where there is alpha.
    if (GIMP_2 || alpha) {
        const std::uint16_t white = depth == 16 ? GIMP_WHITE_16 : 255;
        chunks.background_red = chunks.background_green = chunks.background_blue = white;
    }
    std::uint32_t x = 0, y = 0;
    resolution(input, &x, &y);
    chunks.phys_x = x;
    chunks.phys_y = y;
    if (input.icc_name) {
        // GIMP keeps a name that reads as Latin-1 from UTF-8, and names the
        // rest as it names a profile of its own.
        chunks.icc_name = latin1_of_utf8(*input.icc_name) ? *input.icc_name : "ICC profile";
        chunks.icc = input.icc;
    }
    if (std::optional<PngText> comment =
            comment_text(exported_comment(metadata.get(), input.comment)))
        chunks.texts.push_back(*comment);
    PngOptions options;
    options.compression_level = request.png_compression.value_or(GIMP_PNG_COMPRESSION);
    // The filter's output has at most 256 colours, which deflate finds
    // again with no row filter: on photographs that was faster and smaller
    // than libpng's filters (docs/batch-speed.md); the writer keeps to
    // GIMP's filters where they pack a large picture's sample smaller.
    options.row_filter = PNG_FILTER_NONE;
    options.smallest = true;
    options.threads = deflate_threads;
    GeglBuffer *pixels_out = output.get();
    const std::size_t stride = std::size_t(box.width) * (alpha ? 4 : 3);
    RowSource rows = [plain, &pixels, stride, pixels_out, rgb, &box](
                         std::uint32_t first, std::uint32_t rows_wanted, std::uint8_t *into) {
        if (plain) {
            std::memcpy(into, pixels.data() + first * stride, rows_wanted * stride);
            return true;
        }
        GeglRectangle strip = {box.x, box.y + int(first), box.width, int(rows_wanted)};
        gegl_buffer_get(pixels_out, &strip, 1.0, rgb, into, GEGL_AUTO_ROWSTRIDE,
                        GEGL_ABYSS_NONE);
        return true;
    };
    if (writes_jpeg(request.output)) {
        if (alpha || depth != 8) return failure("a JPEG holds neither alpha nor 16 bits", true);
        double xres = GIMP_UNREAD_RESOLUTION, yres = GIMP_UNREAD_RESOLUTION;
        resolution_dpi(input, &xres, &yres);
        // GIMP's PNG loader makes a resolution in pixels per metre the
        // image's in millimetres, which its JPEG export writes per cm.
        const bool metric = gimp_reads_resolution(input) && input.phys_unit == 1;
        return finish_png_as_jpeg(request, chunks.width, chunks.height, xres, yres, metric,
                                  chunks.icc,
                                  exported_comment(metadata.get(), input.comment).value_or(""),
                                  metadata.get(), rows);
    }
    std::string written = write_png(request.output, chunks, options, rows,
                                    [](const std::string &warning) {
                                        std::fprintf(stderr, "libpng: %s\n", warning.c_str());
                                    });
    // lumitone-batch knows these as write errors by their beginning.
    if (!written.empty()) return failure("the output could not be written: " + written);
    if (!messages.empty()) return failure("GEGL could not save it");

    Outcome copied = copy_metadata(metadata.get(), request.output);
    if (!copied.ok) return copied;
    return Outcome{true, ""};
}

}  // namespace

// lumitone-batch tells the errors of writing the output by how they begin
// (WRITING in batch/lumitone_batch/pool.py).
Outcome convert(const Request &request) {
    messages.clear();
    const bool tiff = is_tiff_path(request.input);
    if (tiff || reads_jpeg(request)) {
        Outcome started = start_gegl();
        if (!started.ok) return started;
        return tiff ? convert_tiff(request) : convert_jpeg(request);
    }
    PlainPng plain;
    return convert_png(request, plain.open(request.input) ? &plain : nullptr);
}

}  // namespace gegl_engine
