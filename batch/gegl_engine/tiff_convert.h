// SPDX-License-Identifier: GPL-3.0-or-later
// One TIFF to one TIFF on GIMP 2.10's terms: read with libtiff, the filter's
// operation in GEGL, written as GIMP's export writes it (tiff_io.h).
#pragma once

#include "convert.h"

namespace gegl_engine {

bool is_tiff_path(const std::string &path);

Outcome convert_tiff(const Request &request);

}  // namespace gegl_engine
