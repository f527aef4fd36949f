// SPDX-License-Identifier: GPL-3.0-or-later
#include "jpeg_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>

namespace gegl_engine {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back here with the message kept.
struct Errors {
    // Must stay the first member: libjpeg hands the callbacks a pointer to this field, and they
    // cast it back to Errors.
    jpeg_error_mgr manager;
    std::jmp_buf back;
    // Set just before the jump and returned to the caller by the setjmp branch.
    std::string message;
    std::string warning;
};

// Formats the message into a local buffer and copies it out before jumping, since the buffer is
// gone once the jump leaves this frame.
void on_error(j_common_ptr common) {
    Errors *errors = reinterpret_cast<Errors *>(common->err);
    char text[JMSG_LENGTH_MAX];
    common->err->format_message(common, text);
    errors->message = text;
    std::longjmp(errors->back, 1);
}

// Level -1 is a warning about damaged data (a corrupt stream, a premature
// end), which libjpeg patches over; the trace levels are not.
void on_message(j_common_ptr common, int level) {
    if (level >= 0) return;
    Errors *errors = reinterpret_cast<Errors *>(common->err);
    // Only the first warning is kept; one damaged stream can raise many.
    if (!errors->warning.empty()) return;
    char text[JMSG_LENGTH_MAX];
    common->err->format_message(common, text);
    errors->warning = text;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

}  // namespace

// Decodes in one pass under a setjmp: header, size check, samples, then the saved markers. A
// warning doesn't stop decoding, so `picture` may be filled even when the result isn't "".
std::string read_jpeg(const std::string &path, JpegPicture *picture, std::int64_t max_pixels) {
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return "it could not be opened";
    jpeg_decompress_struct cinfo;
    Errors errors;
    // Fills in every default handler, so the two overrides have to come after it; it also precedes
    // jpeg_create_decompress, which can itself report an error.
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    errors.manager.emit_message = on_message;
    // Everything that needs cleaning up past the jump lives in `picture`
    // or in cinfo, which jpeg_destroy_decompress frees.
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&cinfo);
        return errors.message;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file.get());
    // The markers GIMP's loader keeps: comments, EXIF/XMP, the profile.
    jpeg_save_markers(&cinfo, JPEG_COM, 0xffff);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    // jpeg_read_icc_profile below finds only APP2 markers saved here, and the request has to
    // precede jpeg_read_header, which reads past them.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a signed 32-bit value
    // holds. Testing here, before decompression starts, avoids allocating the samples.
    if (max_pixels > 0 && std::int64_t(cinfo.image_width) * cinfo.image_height > max_pixels) {
        picture->width = cinfo.image_width;
        picture->height = cinfo.image_height;
        // The result is still "", so a caller must look at this flag before using the pixels,
        // which stay empty.
        picture->too_large = true;
        jpeg_destroy_decompress(&cinfo);
        return "";
    }
    // GIMP's loader decodes with the float DCT, libjpeg's defaults otherwise.
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_start_decompress(&cinfo);
    // Known only once decompression has started. A four-component CMYK file, for instance, ends
    // here.
    if (cinfo.output_components != 1 && cinfo.output_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        return "it has " + std::to_string(cinfo.output_components) + " colour components";
    }
    picture->width = cinfo.output_width;
    picture->height = cinfo.output_height;
    picture->components = cinfo.output_components;
    const std::size_t stride = std::size_t(cinfo.output_width) * cinfo.output_components;
    picture->pixels.assign(stride * cinfo.output_height, 0);
    // libjpeg advances output_scanline with each row read, so it serves as both the loop counter
    // and the row's offset.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = picture->pixels.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_COM) continue;
        std::string text(reinterpret_cast<const char *>(marker->data), marker->data_length);
        // Tests the flag, not the text, so an empty first comment still gets its separator: "a"
        // and "b" give "a\nb", "" and "b" give "\nb".
        if (picture->has_comment) picture->comment += '\n';
        picture->comment += text;
        picture->has_comment = true;
    }
    JOCTET *icc = nullptr;
    unsigned int icc_length = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_length) && icc) {
        picture->icc.assign(reinterpret_cast<const char *>(icc), icc_length);
        // The profile comes from libjpeg in a malloc'd buffer that the caller has to free.
        std::free(icc);
    }
    picture->jfif = cinfo.saw_JFIF_marker && cinfo.X_density != 0 && cinfo.Y_density != 0;
    picture->density_unit = cinfo.density_unit;
    picture->x_density = cinfo.X_density;
    picture->y_density = cinfo.Y_density;
    // Has to follow the marker and profile reads, because it releases the saved markers. It also
    // reads on to the end of the image and may warn, so the warning is tested after it.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (!errors.warning.empty()) return errors.warning;
    return "";
}

std::string write_jpeg(const std::string &path, std::uint32_t width, std::uint32_t height,
                       const JpegSettings &settings, const JpegMarkers &markers,
                       const JpegRows &rows) {
    File file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return "it could not be created";
    jpeg_compress_struct cinfo;
    Errors errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    // Declared before setjmp though sized later, so a jump back leaves it alive and its destructor
    // still runs.
    std::vector<std::uint8_t> strip;
    if (setjmp(errors.back)) {
        jpeg_destroy_compress(&cinfo);
        file.reset();
        unlink(path.c_str());
        return errors.message;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file.get());
    // These four fields have to be set before jpeg_set_defaults, which picks the file's colour
    // space from in_color_space.
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The calls and their order are those of GIMP's export.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, settings.quality, settings.baseline ? TRUE : FALSE);
    cinfo.optimize_coding = settings.optimize ? TRUE : FALSE;
    // GIMP leaves smoothing unset for the 2x1 and 1x2 samplings.
    bool odd = (settings.h_sampling == 2) != (settings.v_sampling == 2);
    // True for exactly one factor of 2: 2x1 and 1x2 keep the default of 0, while 1x1 and 2x2 take
    // the setting.
    if (!odd) cinfo.smoothing_factor = settings.smoothing;
    if (settings.progressive) jpeg_simple_progression(&cinfo);
    // Component 0 is luma, as RGB input is stored as YCbCr by default. With 2x2 here and 1x1
    // below, chroma has half the resolution both ways.
    cinfo.comp_info[0].h_samp_factor = settings.h_sampling;
    cinfo.comp_info[0].v_samp_factor = settings.v_sampling;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_interval = 0;
    cinfo.restart_in_rows = settings.restart_rows;
    cinfo.dct_method = JDCT_ISLOW;
    // jpeg_start_compress writes the density into the JFIF header, so it has to be set by then.
    cinfo.density_unit = UINT8(markers.density_unit);
    cinfo.X_density = markers.x_density;
    cinfo.Y_density = markers.y_density;
    jpeg_start_compress(&cinfo, TRUE);
    // Extra markers may only be written between jpeg_start_compress and the first scanline.
    if (!markers.comment.empty())
        jpeg_write_marker(&cinfo, JPEG_COM,
                          reinterpret_cast<const JOCTET *>(markers.comment.data()),
                          unsigned(markers.comment.size()));
    if (!markers.icc.empty())
        jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET *>(markers.icc.data()),
                               unsigned(markers.icc.size()));
    const std::uint32_t strip_rows = 64;
    const std::size_t stride = std::size_t(width) * 3;
    strip.assign(stride * strip_rows, 0);
    while (cinfo.next_scanline < height) {
        std::uint32_t first = cinfo.next_scanline;
        // A height of 150 gives strips of 64, 64 and 22 rows.
        std::uint32_t count = std::min(strip_rows, height - first);
        // A failing callback returns normally instead of jumping, so the cleanup of the setjmp
        // branch is repeated here.
        if (!rows(first, count, strip.data())) {
            jpeg_destroy_compress(&cinfo);
            file.reset();
            unlink(path.c_str());
            return "its pixels could not be read";
        }
        for (std::uint32_t r = 0; r < count; ++r) {
            JSAMPROW row = strip.data() + stride * r;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
    // release() gives up ownership, so the file isn't closed a second time on return.
    bool closed = std::fclose(file.release()) == 0;
    if (!flushed || !closed) {
        unlink(path.c_str());
        return std::strerror(errno);
    }
    return "";
}

// Loads the whole file, walks its segments to the frame header, splices the comment in and
// rewrites the file. Until the rewrite, an error leaves the file untouched.
std::string insert_comment(const std::string &path, const std::string &comment) {
    // The 16-bit length counts its own two bytes and the NUL, which leaves 65532 bytes for the
    // text.
    if (comment.size() + 3 > 0xFFFF) return "its comment is longer than a JPEG marker holds";
    std::string data;
    {
        File file(std::fopen(path.c_str(), "rb"), std::fclose);
        if (!file) return "it could not be read back";
        char buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
            data.append(buffer, got);
        if (std::ferror(file.get())) return "it could not be read back";
    }
    // Skips the two-byte start-of-image marker, which has no length field.
    std::size_t pos = 2;
    for (;;) {
        if (pos + 4 > data.size() || static_cast<unsigned char>(data[pos]) != 0xFF)
            return "its markers could not be walked";
        unsigned char marker = static_cast<unsigned char>(data[pos + 1]);
        // C0 to CF are frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC)
            break;
        std::size_t length = std::size_t(static_cast<unsigned char>(data[pos + 2])) << 8 |
                             static_cast<unsigned char>(data[pos + 3]);
        // The length includes its own two bytes but not the marker's: bytes 00 10 at position 2
        // mean 16, so the next marker is at 20.
        pos += 2 + length;
    }
    // Text, NUL and the length field itself: "abc" gives 6, stored as 00 06.
    std::size_t length = comment.size() + 1 + 2;
    std::string segment = "\xFF\xFE";
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += comment;
    segment += '\0';
    data.insert(pos, segment);
    File file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return "it could not be rewritten";
    bool ok = std::fwrite(data.data(), 1, data.size(), file.get()) == data.size();
    // `ok` stands last so that the flush, and the close below, run even after a failed write.
    ok = std::fflush(file.get()) == 0 && ok;
    ok = std::fclose(file.release()) == 0 && ok;
    if (!ok) return std::string("it could not be rewritten: ") + std::strerror(errno);
    return "";
}

}  // namespace gegl_engine
