// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace gegl_engine {

extern const unsigned char GIMP_SRGB_ICC[];
extern const unsigned GIMP_SRGB_ICC_SIZE;

}  // namespace gegl_engine
