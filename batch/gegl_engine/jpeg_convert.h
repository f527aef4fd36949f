// SPDX-License-Identifier: GPL-3.0-or-later
// A JPEG to a JPEG or a PNG, decoded as GIMP's loader decodes it, through
// the filter's operation, and written as GIMP's export writes it.
#pragma once

#include "convert.h"
#include "request.h"

namespace gegl_engine {

// Whether `request` reads a JPEG (by its first bytes); those go here.
bool reads_jpeg(const Request &request);

// convert() for such a request; `messages` is what GLib said so far.
Outcome convert_jpeg(const Request &request);

}  // namespace gegl_engine
