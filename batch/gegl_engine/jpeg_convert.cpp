// SPDX-License-Identifier: GPL-3.0-or-later
#include "jpeg_convert.h"

#include "gimp_srgb.h"
#include "jpeg_io.h"
#include "lumitone_identity.h"
#include "png_write.h"

#include <fcntl.h>
#include <gegl.h>
#include <gexiv2/gexiv2.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

// The GIMP whose files these are (batch/gegl_engine/CMakeLists.txt).
#ifndef LUMITONE_GIMP_HOST
#define LUMITONE_GIMP_HOST 3
#endif

namespace gegl_engine {
namespace {

// The resolution of a new image in GIMP's default template, in dpi.
constexpr double GIMP_RESOLUTION = 300.0;
constexpr int GIMP_PNG_COMPRESSION = 9;

Outcome failure(std::string why, bool hand_back = false) {
    if (!reported().empty()) why += " (" + reported() + ")";
    return Outcome{false, why, hand_back};
}

bool ends_with(const std::string &text, const char *suffix) {
    std::size_t n = std::strlen(suffix);
    return text.size() >= n && g_ascii_strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::optional<std::string> tag_text(GExiv2Metadata *metadata, const char *tag, bool interpret) {
    if (!has_tag(metadata, tag)) return std::nullopt;
#if GEXIV2_CHECK_VERSION(0, 15, 0)
    gchar *value = interpret ? gexiv2_metadata_get_tag_interpreted_string(metadata, tag, nullptr)
                             : gexiv2_metadata_get_tag_string(metadata, tag, nullptr);
#else
    gchar *value = interpret
                       ? gexiv2_metadata_try_get_tag_interpreted_string(metadata, tag, nullptr)
                       : gexiv2_metadata_try_get_tag_string(metadata, tag, nullptr);
#endif
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    return text;
}

#if LUMITONE_GIMP_HOST == 2
int orientation_of(GExiv2Metadata *metadata) {
#if GEXIV2_CHECK_VERSION(0, 15, 0)
    return int(gexiv2_metadata_get_orientation(metadata, nullptr));
#else
    return int(gexiv2_metadata_try_get_orientation(metadata, nullptr));
#endif
}

void set_orientation_normal(GExiv2Metadata *metadata) {
#if GEXIV2_CHECK_VERSION(0, 15, 0)
    gexiv2_metadata_set_orientation(metadata, GEXIV2_ORIENTATION_NORMAL, nullptr);
#else
    gexiv2_metadata_try_set_orientation(metadata, GEXIV2_ORIENTATION_NORMAL, nullptr);
#endif
}
#endif

// GIMP's loader replaces the bytes of a comment that is not UTF-8, from the
// first invalid one on, that are not printable ASCII by '?'.
std::string sanitized(std::string comment) {
    const gchar *start = nullptr;
    if (g_utf8_validate(comment.c_str(), -1, &start)) return comment;
    for (std::size_t i = std::size_t(start - comment.c_str()); i < comment.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(comment[i]);
        if (c == 0) break;
        if (c > 126 || (c < 32 && c != '\t' && c != '\n' && c != '\r')) comment[i] = '?';
    }
    return comment;
}

// The comment GIMP exports: the EXIF's (UserComment, then
// ImageDescription), which its metadata loader puts over the file's own,
// else the JPEG's COM markers joined. Read up to a NUL, as GIMP keeps it.
std::string exported_comment(GExiv2Metadata *metadata, const JpegPicture &picture) {
    std::optional<std::string> user = tag_text(metadata, "Exif.Photo.UserComment", true);
    // exiv2 prefixes an ASCII UserComment with its charset (0.27.3 on).
    const std::string ascii = "charset=Ascii ";
    if (user && user->compare(0, ascii.size(), ascii) == 0) {
        *user = user->substr(ascii.size());
        if (user->empty() || *user == "binary comment") user.reset();
    }
    if (!user) user = tag_text(metadata, "Exif.Image.ImageDescription", true);
    std::string comment = user ? *user : picture.has_comment ? sanitized(picture.comment) : "";
    comment = comment.c_str();
    // GIMP 3 gives an image with no comment its default one.
    if (comment.empty() && LUMITONE_GIMP_HOST != 2) comment = "Created with GIMP";
    return comment;
}

// The EXIF tags from which GIMP takes a colour space when the file has no
// profile; all but an explicit sRGB may make it Adobe RGB.
bool colour_space_in_exif(GExiv2Metadata *metadata) {
    std::optional<std::string> space = tag_text(metadata, "Exif.Photo.ColorSpace", false);
    if (space && *space == "1") return false;
    return space || has_tag(metadata, "Exif.Iop.InteroperabilityIndex") ||
           has_tag(metadata, "Exif.Nikon3.ColorSpace") ||
           has_tag(metadata, "Exif.Canon.ColorSpace");
}

#if LUMITONE_GIMP_HOST == 2
// The picture turned as GIMP turns it for its EXIF orientation (rotations
// clockwise, then a flip): pixel (x, y) of the result comes from the
// source at the place this gives.
void turned(JpegPicture *picture, int orientation) {
    const std::uint32_t w = picture->width, h = picture->height;
    const int n = picture->components;
    const bool swap = orientation >= 5;
    const std::uint32_t out_w = swap ? h : w, out_h = swap ? w : h;
    std::vector<std::uint8_t> out(picture->pixels.size());
    for (std::uint32_t y = 0; y < out_h; ++y) {
        for (std::uint32_t x = 0; x < out_w; ++x) {
            std::uint32_t sx = 0, sy = 0;
            switch (orientation) {
            case 2: sx = w - 1 - x; sy = y; break;                  // flip
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;          // 180
            case 4: sx = x; sy = h - 1 - y; break;                  // vertical flip
            case 5: sx = y; sy = x; break;                          // 90, flip
            case 6: sx = y; sy = h - 1 - x; break;                  // 90
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;          // 90, vertical flip
            case 8: sx = w - 1 - y; sy = x; break;                  // 270
            default: sx = x; sy = y; break;
            }
            std::memcpy(&out[(std::size_t(y) * out_w + x) * n],
                        &picture->pixels[(std::size_t(sy) * w + sx) * n], std::size_t(n));
        }
    }
    picture->pixels.swap(out);
    picture->width = out_w;
    picture->height = out_h;
}
#endif

// GIMP's resolution for the picture, in its own units: dpi, and whether
// the image's unit is millimetres (JFIF dots per cm).
struct Resolution {
    double x = GIMP_RESOLUTION, y = GIMP_RESOLUTION;
    bool metric = false;
};

Resolution resolution_of(const JpegPicture &picture) {
    Resolution r;
    if (!picture.jfif) return r;
    double x = picture.x_density, y = picture.y_density;
    if (picture.density_unit == 0) {
        r.x = GIMP_RESOLUTION * (x / y);
    } else if (picture.density_unit == 2) {
        r.x = x * 2.54;
        r.y = y * 2.54;
        r.metric = true;
    } else {
        r.x = x;
        r.y = y;
    }
    return r;
}

bool synced(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// GIMP's built-in sRGB profile; its date, a stamp of when a GIMP made it,
// stays that of the GIMP it was taken from, so that a file comes out the
// same from every run.
std::string gimp_srgb_profile() {
    return std::string(reinterpret_cast<const char *>(GIMP_SRGB_ICC), GIMP_SRGB_ICC_SIZE);
}

// GIMP writes a PNG's Comment as tEXt where Latin-1 holds it, else as
// iTXt; over 200 bytes, compressed.
std::optional<PngText> png_comment(const std::string &comment) {
    if (comment.empty()) return std::nullopt;
    PngText text;
    text.keyword = "Comment";
    gsize written = 0;
    gchar *latin1 = g_convert(comment.c_str(), -1, "ISO-8859-1", "UTF-8", nullptr, &written,
                              nullptr);
    if (latin1 && *latin1) {
        text.text = latin1;
    } else {
        text.text = comment;
        text.international = true;
    }
    g_free(latin1);
    text.compressed = text.text.size() > 200;
    return text;
}

// The input's EXIF, XMP and IPTC into the file written at `path`; its own
// comment stays the output's.
Outcome save_metadata(GExiv2Metadata *metadata, const std::string &path) {
    gexiv2_metadata_clear_comment(metadata);
    GError *error = nullptr;
    if (!gexiv2_metadata_save_file(metadata, path.c_str(), &error)) {
        std::string why = std::string("its metadata could not be written: ") + error->message;
        g_error_free(error);
        unlink(path.c_str());
        return Outcome{false, why};
    }
    return Outcome{true, ""};
}

}  // namespace

bool writes_jpeg(const std::string &path) {
    return ends_with(path, ".jpg") || ends_with(path, ".jpeg") || ends_with(path, ".jpe");
}

bool reads_jpeg(const Request &request) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(
        std::fopen(request.input.c_str(), "rb"), std::fclose);
    unsigned char head[3] = {0, 0, 0};
    return file && std::fread(head, 1, 3, file.get()) == 3 && head[0] == 0xFF &&
           head[1] == 0xD8 && head[2] == 0xFF;
}

// GIMP's export hands every JPEG to exiv2 after writing it, which puts the
// EXIF and XMP after JFIF and the comment before the frame, with a NUL. The
// comment is GIMP's own here, so exiv2 is given none.
static Outcome finish_jpeg(const Request &request, std::uint32_t width, std::uint32_t height,
                           const Resolution &res, const std::string &icc,
                           const std::string &comment,
                           GExiv2Metadata *metadata, const JpegRows &rows) {
    JpegMarkers markers;
    // A double given to JFIF's 16-bit field, as GIMP's export gives it.
    markers.density_unit = res.metric ? 2 : 1;
    markers.x_density = std::uint16_t(res.metric ? res.x / 2.54 : res.x);
    markers.y_density = std::uint16_t(res.metric ? res.y / 2.54 : res.y);
    markers.icc = icc.empty() ? gimp_srgb_profile() : icc;
    std::string written = write_jpeg(request.output, width, height, JpegSettings{}, markers, rows);
    if (!written.empty()) return failure("the output could not be written: " + written);
    if (!reported().empty()) return failure("GEGL could not save it");
    if (gexiv2_metadata_has_exif(metadata) || gexiv2_metadata_has_xmp(metadata) ||
        gexiv2_metadata_has_iptc(metadata)) {
        Outcome saved = save_metadata(metadata, request.output);
        if (!saved.ok) return saved;
    }
    if (!comment.empty()) {
        std::string put = insert_comment(request.output, comment);
        if (!put.empty()) {
            unlink(request.output.c_str());
            return failure("the output could not be written: its comment: " + put);
        }
    }
    if (!synced(request.output)) return failure("the output could not be written to disk");
    return Outcome{true, ""};
}

Outcome finish_png_as_jpeg(const Request &request, std::uint32_t width, std::uint32_t height,
                           double xres, double yres, bool metric, const std::string &icc,
                           const std::string &comment, GExiv2Metadata *metadata,
                           const JpegRows &rows) {
    Resolution res;
    res.x = xres;
    res.y = yres;
    res.metric = metric;
    return finish_jpeg(request, width, height, res, icc, comment, metadata, rows);
}

Outcome convert_jpeg(const Request &request) {
    if (!writes_jpeg(request.output) && !ends_with(request.output, ".png"))
        return failure("its output is neither a PNG nor a JPEG (the GEGL engine writes those)",
                       true);
    JpegPicture picture;
    std::string read = read_jpeg(request.input, &picture, request.max_pixels.value_or(0));
    if (picture.too_large)
        return Outcome{false, "it has " + std::to_string(picture.width) + " x " +
                                  std::to_string(picture.height) +
                                  " pixels, more than --max-pixels " +
                                  std::to_string(*request.max_pixels) +
                                  "; raise --max-pixels to convert it"};
    if (!read.empty()) return failure("libjpeg could not read it whole: " + read, true);

    Owned<GExiv2Metadata> metadata(gexiv2_metadata_new());
    GError *error = nullptr;
    if (!gexiv2_metadata_open_path(metadata.get(), request.input.c_str(), &error)) {
        std::string why = std::string("its metadata could not be read: ") + error->message;
        g_error_free(error);
        return Outcome{false, why, true};
    }
    if (!reported().empty()) return failure("its metadata could not be read whole", true);
    // What GIMP takes from the EXIF in its own ways is GIMP's to do.
    if (!picture.jfif && (has_tag(metadata.get(), "Exif.Image.XResolution") ||
                          has_tag(metadata.get(), "Exif.Image.YResolution")))
        return failure("its resolution is in its EXIF only", true);
    if (picture.jfif && picture.density_unit > 2)
        return failure("its JFIF resolution has an unknown unit", true);
    if (picture.icc.empty() && colour_space_in_exif(metadata.get()))
        return failure("its colour space is in its EXIF only", true);
    if (has_tag(metadata.get(), "Exif.Thumbnail.ImageLength"))
        return failure("its EXIF holds a thumbnail, which GIMP makes anew", true);

    Resolution res = resolution_of(picture);
#if LUMITONE_GIMP_HOST == 2
    // GIMP 2.10's loader, run non-interactively, turns the picture upright
    // and drops the orientation; GIMP 3's leaves both as they are.
    int orientation = orientation_of(metadata.get());
    if (orientation >= 2 && orientation <= 8) {
        turned(&picture, orientation);
        if (orientation >= 5) std::swap(res.x, res.y);
    }
    if (has_tag(metadata.get(), "Exif.Image.Orientation") ||
        has_tag(metadata.get(), "Xmp.tiff.Orientation"))
        set_orientation_normal(metadata.get());
#endif

    const Babl *space = nullptr;
    if (!picture.icc.empty()) {
        if (picture.components != 3) return failure("it is gray with a colour profile", true);
        const char *why = nullptr;
        space = babl_space_from_icc(picture.icc.data(), int(picture.icc.size()),
                                    BABL_ICC_INTENT_RELATIVE_COLORIMETRIC, &why);
        if (!space) return failure(std::string("babl does not read its profile: ") +
                                       (why ? why : "unknown"), true);
    }
    const Babl *input_format =
        babl_format_with_space(picture.components == 1 ? "Y' u8" : "R'G'B' u8", space);
    const Babl *rgb = babl_format_with_space("R'G'B' u8", space);
    GeglRectangle box = {0, 0, int(picture.width), int(picture.height)};
    Owned<GeglBuffer> source(gegl_buffer_new(&box, input_format));
    gegl_buffer_set(source.get(), &box, 0, input_format, picture.pixels.data(),
                    GEGL_AUTO_ROWSTRIDE);
    std::vector<std::uint8_t>().swap(picture.pixels);

    Owned<GeglBuffer> output = remapped(source.get(), rgb);
    if (!output || !reported().empty()) return failure("the filter failed");

    GeglBuffer *pixels_out = output.get();
    auto rows = [pixels_out, rgb, &box](std::uint32_t first, std::uint32_t count,
                                        std::uint8_t *into) {
        GeglRectangle strip = {0, int(first), box.width, int(count)};
        gegl_buffer_get(pixels_out, &strip, 1.0, rgb, into, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        return true;
    };
    const std::string comment = exported_comment(metadata.get(), picture);
    if (writes_jpeg(request.output))
        return finish_jpeg(request, picture.width, picture.height, res, picture.icc, comment,
                           metadata.get(), rows);
    PngChunks chunks;
    chunks.width = picture.width;
    chunks.height = picture.height;
    chunks.depth = 8;
    chunks.background_red = chunks.background_green = chunks.background_blue = 255;
    chunks.phys_x = std::uint32_t(std::rint(res.x / 0.0254));
    chunks.phys_y = std::uint32_t(std::rint(res.y / 0.0254));
    // GIMP's PNG export names a profile read from a JPEG as one of its
    // own, and writes its built-in one where the JPEG had none.
    chunks.icc_name = "ICC profile";
    chunks.icc = picture.icc.empty() ? gimp_srgb_profile() : picture.icc;
    if (std::optional<PngText> text = png_comment(comment)) chunks.texts.push_back(*text);
    PngOptions options;
    options.compression_level = request.png_compression.value_or(GIMP_PNG_COMPRESSION);
    std::string written = write_png(request.output, chunks, options, rows,
                                    [](const std::string &warning) {
                                        std::fprintf(stderr, "libpng: %s\n", warning.c_str());
                                    });
    if (!written.empty()) return failure("the output could not be written: " + written);
    if (!reported().empty()) return failure("GEGL could not save it");
    if (gexiv2_metadata_has_exif(metadata.get()) || gexiv2_metadata_has_xmp(metadata.get()) ||
        gexiv2_metadata_has_iptc(metadata.get())) {
        Outcome saved = save_metadata(metadata.get(), request.output);
        if (!saved.ok) return saved;
    }
    if (!synced(request.output)) return failure("the output could not be written to disk");
    return Outcome{true, ""};
}

}  // namespace gegl_engine
