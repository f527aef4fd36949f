// SPDX-License-Identifier: GPL-3.0-or-later
// One TIFF to one TIFF on the terms of the GIMP this worker is built for:
// read with libtiff, the filter's operation in GEGL, written as that GIMP's
// export writes it (tiff_io.h).
#pragma once

#include "convert.h"

namespace gegl_engine {

bool is_tiff_path(const std::string &path);

// Whose TIFF export the worker writes: GIMP's major.minor ("2.10", "3.2"),
// "" for none.
const char *tiff_export();

Outcome convert_tiff(const Request &request);

}  // namespace gegl_engine
