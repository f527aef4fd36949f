// SPDX-License-Identifier: GPL-3.0-or-later
#include "tiff_io.h"

#include <lcms2.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace gegl_engine {
namespace {

// What libtiff said during the current call: its handlers are global,
// and the worker reads one file at a time.
struct Heard {
    std::string errors, warnings;
};
Heard *heard = nullptr;

void add(std::string *to, const char *module, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (!to->empty()) *to += "; ";
    *to += (module ? std::string(module) + ": " : std::string()) + text;
}

void hear_error(const char *module, const char *format, va_list args) {
    if (heard) add(&heard->errors, module, format, args);
}

void hear_warning(const char *module, const char *format, va_list args) {
    if (heard) add(&heard->warnings, module, format, args);
}

// Listens to libtiff for as long as it lives.
struct Listening : Heard {
    TIFFErrorHandler old_error = TIFFSetErrorHandler(hear_error);
    TIFFErrorHandler old_warning = TIFFSetWarningHandler(hear_warning);
    Listening() { heard = this; }
    ~Listening() {
        TIFFSetErrorHandler(old_error);
        TIFFSetWarningHandler(old_warning);
        heard = nullptr;
    }
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;
};

struct Close {
    void operator()(TIFF *tif) const {
        if (tif) TIFFClose(tif);
    }
};
using Tiff = std::unique_ptr<TIFF, Close>;

// GIMP's limits on an image's resolution (libgimpbase's
// GIMP_MIN_RESOLUTION and GIMP_MAX_RESOLUTION); outside them its loader
// keeps its default.
constexpr double MIN_RESOLUTION = 5e-3, MAX_RESOLUTION = 1048576.0;
// GIMP's tile height: the rows in each strip its export writes.
constexpr std::uint32_t GIMP_ROWS_PER_STRIP = 128;

// The resolution as GIMP 2.10's loader keeps it: read as float, a
// centimetre's made inches in float, kept when both are there, in a unit
// it knows and in range; "" or why GIMP would read it otherwise (it says
// so in a message, or keeps its default where a tag is missing).
std::string read_resolution(TIFF *tif, TiffPicture *picture) {
    float x = 72.0f, y = 72.0f;
    int has_x = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x);
    int has_y = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y);
    if (!has_x && !has_y) return "";
    if (!has_x || !has_y) return "it has one resolution tag without the other";
    std::uint16_t unit = RESUNIT_INCH;
    if (!TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit))
        return "its resolution has no unit";
    if (unit == RESUNIT_CENTIMETER) {
        x = float(x * 2.54);
        y = float(y * 2.54);
    } else if (unit != RESUNIT_INCH) {
        return "its resolution unit is " + std::to_string(unit);
    }
    if (!std::isfinite(x) || !std::isfinite(y) || x < MIN_RESOLUTION || x > MAX_RESOLUTION ||
        y < MIN_RESOLUTION || y > MAX_RESOLUTION)
        return "its resolution is out of GIMP's range";
    picture->x_resolution = x;
    picture->y_resolution = y;
    picture->metric = unit == RESUNIT_CENTIMETER;
    picture->resolution_read = true;
    return "";
}

}  // namespace

bool tiff_size(const std::string &path, std::uint32_t *width, std::uint32_t *height) {
    Listening listening;
    Tiff tif(TIFFOpen(path.c_str(), "rm"));
    return tif && TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, width) &&
           TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
}

std::string read_tiff(const std::string &path, TiffPicture *picture,
                      const std::function<void(const std::string &)> &warn) {
    Listening listening;
    Tiff tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) return "libtiff could not open it (" + listening.errors + ")";
    std::uint16_t samples = 0, bits = 0, photometric = 0, planar = PLANARCONFIG_CONTIG,
                  format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &picture->width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &picture->height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return "it has no photometric interpretation";
    // lumitone-batch sent only what its header walk found to be one of
    // these; the checks here hold the worker to it on its own.
    const bool gray = photometric == PHOTOMETRIC_MINISBLACK;
    const std::uint16_t colours = gray ? 1 : 3;
    if ((photometric != PHOTOMETRIC_RGB && !gray) ||
        (samples != colours && samples != colours + 1) ||
        (bits != 8 && bits != 16) || planar != PLANARCONFIG_CONTIG ||
        format != SAMPLEFORMAT_UINT || TIFFIsTiled(tif.get()))
        return "it is not a TIFF of a kind this engine takes";
    if (samples == colours + 1) {
        std::uint16_t count = 0;
        std::uint16_t *kinds = nullptr;
        if (!TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &count, &kinds) || count != 1 ||
            kinds[0] != EXTRASAMPLE_UNASSALPHA)
            return "its last sample is not unassociated alpha";
    }
    // What GIMP would carry over as EXIF, XMP, IPTC or a comment, or read
    // as a layer's place: lumitone-batch sends none of these here.
    static const ttag_t carried[] = {TIFFTAG_EXIFIFD, TIFFTAG_XMLPACKET, TIFFTAG_RICHTIFFIPTC,
                                     TIFFTAG_PHOTOSHOP, TIFFTAG_IMAGEDESCRIPTION,
                                     TIFFTAG_GPSIFD, TIFFTAG_XPOSITION, TIFFTAG_YPOSITION};
    for (ttag_t tag : carried) {
        // Room for what each of these gives: a count and a pointer, a
        // 64-bit offset, a float or a string.
        std::uint64_t value[2] = {0, 0};
        void *data = nullptr;
        if (TIFFGetField(tif.get(), tag, &value[0], &data))
            return "it has metadata this engine does not carry (tag " + std::to_string(tag) + ")";
    }
    picture->depth = bits;
    picture->alpha = samples == colours + 1;
    picture->gray = gray;
    std::uint32_t icc_size = 0;
    void *icc = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc_size)
        picture->icc.assign(static_cast<const char *>(icc), icc_size);
    std::string resolution = read_resolution(tif.get(), picture);
    if (!resolution.empty()) return resolution;

    const tmsize_t row = TIFFScanlineSize(tif.get());
    if (row != tmsize_t(picture->width) * samples * (bits / 8))
        return "its rows are not the size its header says";
    picture->pixels.resize(std::size_t(row) * picture->height);
    for (std::uint32_t y = 0; y < picture->height; ++y)
        if (TIFFReadScanline(tif.get(), picture->pixels.data() + std::size_t(row) * y, y) < 0)
            return "libtiff could not read it whole (" + listening.errors + ")";
    if (TIFFReadDirectory(tif.get())) return "it has more than one page";
    if (!listening.errors.empty())
        return "libtiff could not read it whole (" + listening.errors + ")";
    if (!listening.warnings.empty()) {
        warn(listening.warnings);
        return "libtiff warned about it (" + listening.warnings + ")";
    }
    return "";
}

std::string gimp_builtin_srgb() {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    // libgimpcolor's primaries, "pre-quantized" for the profile's fixed
    // point numbers.
    cmsCIExyYTRIPLE primaries = {{0.639998686, 0.330010138, 1.0},
                                 {0.300003784, 0.600003357, 1.0},
                                 {0.150002046, 0.059997204, 1.0}};
    cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    if (!profile) return "";
    const char *const texts[] = {"GIMP built-in sRGB", "GIMP", "sRGB", "Public Domain"};
    const cmsTagSignature signatures[] = {cmsSigProfileDescriptionTag, cmsSigDeviceMfgDescTag,
                                          cmsSigDeviceModelDescTag, cmsSigCopyrightTag};
    for (int i = 0; i < 4; ++i) {
        cmsMLU *text = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(text, "en", "US", texts[i]);
        cmsWriteTag(profile, signatures[i], text);
        cmsMLUfree(text);
    }
    cmsUInt32Number size = 0;
    std::string bytes;
    if (cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

std::string write_tiff(const std::string &path, const TiffPicture &picture, const TiffRows &rows) {
    Listening listening;
    Tiff tif(TIFFOpen(path.c_str(), "w"));
    if (!tif) return "libtiff could not create it (" + listening.errors + ")";
    const int samples = picture.alpha ? 4 : 3;
    // The fields GIMP's export sets, in its order (libtiff sorts the
    // directory, so the order shows in nothing but this code).
    if (!picture.description.empty())
        TIFFSetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, picture.description.c_str());
    TIFFSetField(tif.get(), TIFFTAG_PAGENAME, "Background");
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, picture.depth);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (picture.alpha) {
        // GIMP's non-interactive export saves the colour of transparent
        // pixels (2.10's file-tiff-save, 3's default), and so their alpha
        // unassociated.
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, GIMP_ROWS_PER_STRIP);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Divided back in double and handed to libtiff as GIMP hands them.
    double x = picture.x_resolution, y = picture.y_resolution;
    if (picture.metric) {
        x /= 2.54;
        y /= 2.54;
    }
    TIFFSetField(tif.get(), TIFFTAG_XRESOLUTION, x);
    TIFFSetField(tif.get(), TIFFTAG_YRESOLUTION, y);
    TIFFSetField(tif.get(), TIFFTAG_RESOLUTIONUNIT,
                 picture.metric ? RESUNIT_CENTIMETER : RESUNIT_INCH);
    if (!picture.icc.empty())
        TIFFSetField(tif.get(), TIFFTAG_ICCPROFILE, std::uint32_t(picture.icc.size()),
                     picture.icc.data());

    const std::size_t row = std::size_t(picture.width) * samples * (picture.depth / 8);
    std::vector<std::uint8_t> strip(row * GIMP_ROWS_PER_STRIP);
    bool ok = true;
    for (std::uint32_t first = 0; ok && first < picture.height; first += GIMP_ROWS_PER_STRIP) {
        std::uint32_t count = std::min(GIMP_ROWS_PER_STRIP, picture.height - first);
        ok = rows(first, count, strip.data());
        for (std::uint32_t i = 0; ok && i < count; ++i)
            ok = TIFFWriteScanline(tif.get(), strip.data() + row * i, first + i, 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(tif.get());
    TIFF *open = tif.release();
    TIFFClose(open);
    if (!ok || !listening.errors.empty()) {
        unlink(path.c_str());
        return listening.errors.empty() ? std::string("libtiff could not write it")
                                        : listening.errors;
    }
    return "";
}

}  // namespace gegl_engine
