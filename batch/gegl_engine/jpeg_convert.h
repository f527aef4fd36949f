// SPDX-License-Identifier: GPL-3.0-or-later
// A JPEG to a JPEG or a PNG, decoded as GIMP's loader decodes it, through
// the filter's operation, and written as GIMP's export writes it.
#pragma once

#include "convert.h"
#include "request.h"

#include <gexiv2/gexiv2.h>

#include <cstdint>
#include <functional>
#include <string>

namespace gegl_engine {

// Whether `request` reads a JPEG (by its first bytes); those go here.
bool reads_jpeg(const Request &request);
// Whether a file of this name is written as a JPEG.
bool writes_jpeg(const std::string &path);

// convert() for such a request; `messages` is what GLib said so far.
Outcome convert_jpeg(const Request &request);

// A PNG's filtered picture (packed 8-bit RGB rows) written to
// request.output as GIMP's JPEG export writes it: its resolution in dpi
// (`metric`: the image's unit is millimetres), its profile ("" for GIMP's
// sRGB), GIMP's comment, then the input's EXIF, XMP and IPTC.
Outcome finish_png_as_jpeg(const Request &request, std::uint32_t width, std::uint32_t height,
                           double xres, double yres, bool metric, const std::string &icc,
                           const std::string &comment, GExiv2Metadata *metadata,
                           const std::function<bool(std::uint32_t, std::uint32_t,
                                                    std::uint8_t *)> &rows);

}  // namespace gegl_engine
