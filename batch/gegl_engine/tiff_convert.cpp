// SPDX-License-Identifier: GPL-3.0-or-later
#include "tiff_convert.h"

#include "lumitone_identity.h"
#ifdef LUMITONE_TIFF_GIMP
#include "tiff_io.h"
#endif

#include <fcntl.h>
#include <gegl.h>
#include <gexiv2/gexiv2.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace gegl_engine {
namespace {

// The last member is true here and false in failed(). convert_tiff returns this one only before
// the filter runs and before anything is written to the output path.
Outcome refused(const std::string &why) { return Outcome{false, why, true}; }

#ifdef LUMITONE_TIFF_GIMP
Outcome failed(std::string why) {
    // Whatever reported() holds is added in parentheses, so the reply carries the underlying
    // message along with the step that failed.
    if (!reported().empty()) why += " (" + reported() + ")";
    return Outcome{false, why, false};
}

// What the GIMP this worker serves puts into every TIFF it exports from an
// image without a comment and without a resolution of its own (GIMP 3
// exports its default comment; 3.2's default resolution is 72 dpi).
#if LUMITONE_TIFF_GIMP >= 300
const char *const DEFAULT_COMMENT = "Created with GIMP";
#else
const char *const DEFAULT_COMMENT = "";
#endif
#if LUMITONE_TIFF_GIMP >= 302
// Pixels per inch: it is used only when the file has no resolution tags, and then `metric` is
// still false.
constexpr double DEFAULT_RESOLUTION = 72.0;
#else
constexpr double DEFAULT_RESOLUTION = 300.0;
#endif

// gexiv2 0.16 renamed the setters that report errors.
bool set_string(GExiv2Metadata *metadata, const char *tag, const char *value, GError **error) {
#if GEXIV2_CHECK_VERSION(0, 16, 0)
    return gexiv2_metadata_set_tag_string(metadata, tag, value, error);
#else
    return gexiv2_metadata_try_set_tag_string(metadata, tag, value, error);
#endif
}

bool set_long(GExiv2Metadata *metadata, const char *tag, glong value, GError **error) {
#if GEXIV2_CHECK_VERSION(0, 16, 0)
    return gexiv2_metadata_set_tag_long(metadata, tag, value, error);
#else
    return gexiv2_metadata_try_set_tag_long(metadata, tag, value, error);
#endif
}

// The EXIF GIMP's export writes with exiv2 after libtiff's file: for an
// image without a profile of its own the colour space sRGB (its built-in
// profile's); GIMP 3.2 writes, always, the comment again as the user
// comment (of no named character set) and the time zone of the export.
Outcome write_exif(const std::string &path, bool srgb) {
    const bool always = LUMITONE_TIFF_GIMP >= 302;
    // With nothing to add, libtiff's file is left as written and exiv2 never opens it.
    if (!srgb && !always) return Outcome{true, ""};
    Owned<GExiv2Metadata> exif(gexiv2_metadata_new());
    GError *error = nullptr;
    bool ok = gexiv2_metadata_open_path(exif.get(), path.c_str(), &error);
    if (ok && always) {
        GDateTime *now = g_date_time_new_now_local();
        gchar *zone = g_date_time_format(now, "%:z");
        g_date_time_unref(now);
        // Each step runs only if the one before it succeeded. GLib wants `error` still null when
        // it is passed on, and the first failure is the one reported.
        ok = set_string(exif.get(), "Exif.Photo.OffsetTime", zone, &error) &&
             set_string(exif.get(), "Exif.Photo.UserComment", DEFAULT_COMMENT, &error);
        g_free(zone);
    }
    if (ok && srgb)
        ok = set_long(exif.get(), "Exif.Photo.ColorSpace", 1, &error);
    // This changes the finished file at `path`, so it has to come after write_tiff has closed it
    // and before synced() flushes it.
    ok = ok && gexiv2_metadata_save_file(exif.get(), path.c_str(), &error);
    if (ok) return Outcome{true, ""};
    std::string why = std::string("its metadata could not be written: ") +
                      (error ? error->message : "exiv2 failed");
    if (error) g_error_free(error);
    return Outcome{false, why, false};
}

// fsync flushes the file's data whichever descriptor wrote it, so a fresh read-only one will do.
// close runs even after a failed fsync, so the descriptor isn't leaked.
bool synced(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}
#endif

}  // namespace

bool is_tiff_path(const std::string &path) {
    std::size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "scans.tif/photo" is not a
    // TIFF path, while "photo.TIFF" is.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    const char *suffix = path.c_str() + dot;
    return strcasecmp(suffix, ".tif") == 0 || strcasecmp(suffix, ".tiff") == 0;
}

#ifndef LUMITONE_TIFF_GIMP
const char *tiff_export() { return ""; }

Outcome convert_tiff(const Request &) {
    return refused("this worker was built without TIFF (libtiff, lcms2 or a GIMP missing)");
}
#else
const char *tiff_export() { return LUMITONE_TIFF_EXPORT; }

Outcome convert_tiff(const Request &request) {
    std::uint32_t width = 0, height = 0;
    // Only the header is read here, so a picture over the limit is turned away before read_tiff
    // allocates its pixels.
    if (!tiff_size(request.input, &width, &height) || !width || !height)
        return refused("libtiff could not load it");
    // Widened before multiplying: 70000 x 70000 is 4900000000, which in 32 bits would wrap to
    // 605032704 and could slip under the limit.
    std::int64_t pixels = std::int64_t(width) * height;
    if (request.max_pixels && *request.max_pixels > 0 && pixels > *request.max_pixels)
        return Outcome{false, "it has " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels, more than --max-pixels " +
                                  std::to_string(*request.max_pixels) +
                                  "; raise --max-pixels to convert it"};
    TiffPicture picture;
    // When read_tiff passes on a warning it also returns a reason, so such a file is logged here
    // and then refused below.
    std::string why = read_tiff(request.input, &picture, [](const std::string &warning) {
        std::fprintf(stderr, "libtiff: %s\n", warning.c_str());
    });
    if (!why.empty()) return refused(why);
    // A gray TIFF has no profile here (lumitone-batch sends none with
    // one): GIMP makes it RGB in its built-in spaces.
    const Babl *space = babl_space("sRGB");
    // Taken now because picture.icc is filled in further down for files without a profile, and
    // write_exif still needs to know which case this was.
    const bool builtin = picture.icc.empty();
    if (!builtin) {
        const char *error = nullptr;
        space = babl_space_from_icc(picture.icc.data(), int(picture.icc.size()),
                                    BABL_ICC_INTENT_RELATIVE_COLORIMETRIC, &error);
        if (!space) {
            std::string what = error ? error : "unknown";
            return refused("babl does not take its colour profile: " + what);
        }
    }
    const std::string type = picture.depth == 16 ? "u16" : "u8";
    // The layout of the samples as read, in the file's own space: 16-bit gray with alpha is "Y'A
    // u16" here and "R'G'B'A u16" in `format` below.
    const Babl *read_as = babl_format_with_space(
        ((picture.gray ? (picture.alpha ? "Y'A " : "Y' ") : (picture.alpha ? "R'G'B'A " : "R'G'B' ")) +
         type).c_str(),
        space);
    // Always RGB, with alpha only if the source has it; this has to match the 3 or 4 samples a
    // pixel that write_tiff lays its rows out with.
    const Babl *format =
        babl_format_with_space(((picture.alpha ? "R'G'B'A " : "R'G'B' ") + type).c_str(), space);

    GeglRectangle box = {0, 0, int(width), int(height)};
    Owned<GeglBuffer> source(gegl_buffer_new(&box, read_as));
    // The automatic stride means rows without padding, which read_tiff made sure of by checking
    // the scanline size.
    gegl_buffer_set(source.get(), &box, 0, read_as, picture.pixels.data(), GEGL_AUTO_ROWSTRIDE);
    // The buffer has its own copy by now. Swapping with an empty vector gives the memory back
    // before the filter runs, where clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(picture.pixels);

    Owned<GeglBuffer> output = remapped(source.get(), format);
    // A buffer alone doesn't count as success: anything in reported() fails the conversion too.
    if (!output || !reported().empty()) return failed("the filter failed");

    picture.width = width;
    picture.height = height;
    if (!picture.resolution_read) picture.x_resolution = picture.y_resolution = DEFAULT_RESOLUTION;
    picture.description = DEFAULT_COMMENT;
    if (builtin) {
        // write_tiff embeds picture.icc, so an untagged file leaves with this profile, and a
        // tagged one keeps the bytes it came with.
        picture.icc = gimp_builtin_srgb();
        if (picture.icc.empty()) return failed("lcms2 could not make GIMP's sRGB profile");
    }
    GeglBuffer *out = output.get();
    std::string written = write_tiff(
        request.output, picture,
        [out, format, width](std::uint32_t first, std::uint32_t count, std::uint8_t *into) {
            // write_tiff asks for at most 128 rows at a time, from the top down: a height of 300
            // comes as 128, 128 and 44.
            GeglRectangle strip = {0, int(first), int(width), int(count)};
            gegl_buffer_get(out, &strip, 1.0, format, into, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
            return true;
        });
    // write_tiff has already removed its own failed file. When write_exif fails, a complete TIFF
    // is still there, so it is unlinked below.
    if (!written.empty()) return failed("GEGL could not save it: " + written);
    Outcome exif = write_exif(request.output, builtin);
    if (!exif.ok) {
        unlink(request.output.c_str());
        return exif;
    }
    if (!synced(request.output)) return failed("the output could not be written to disk");
    return Outcome{true, ""};
}
#endif

}  // namespace gegl_engine
