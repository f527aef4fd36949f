// SPDX-License-Identifier: GPL-3.0-or-later
// Drawables whose own components are not the 8-bit perceptual bytes that
// pixel regions hand over. GIMP's core makes those bytes for a plug-in with
// babl, and its float-to-8-bit conversion gives NaN 255 or 0 depending on
// the pixel's place in the run it converts, so equal float pixels of one
// picture came out different. Floating-point drawables (half, float,
// double) are therefore read and written at their own precision.
#pragma once

#include <libgimp/gimp.h>

// The drawable's own format. From this call on, GIMP hands this process
// every drawable's own components, also through pixel regions.
const Babl *own_format(gint32 drawable_id);

// Whether pixel regions carry the conversion's bytes as they are stored:
// 8-bit perceptual RGB or gray.
bool stored_as_bytes(const Babl *format);

// Converts the selection's bounding rectangle of a drawable stored in
// `format` (not stored_as_bytes) through GEGL buffers into its shadow, then
// merges the shadow as one undo step and updates that rectangle. Floating
// point components go through the same rule as in the GEGL operation; other
// ones (8-bit linear, 16- and 32-bit integer) through babl to and from the
// 8-bit perceptual bytes, as GIMP's core converts them for pixel regions.
// The colour table must be built. The caller keeps ownership of `drawable`.
void walk_buffers(GimpDrawable *drawable, const Babl *format);
