// SPDX-License-Identifier: GPL-3.0-or-later
// Drawables whose own components are not the 8-bit perceptual bytes that
// pixel regions hand over. GIMP's core makes those bytes for a plug-in with
// babl, and its float-to-8-bit conversion gives NaN 255 or 0 depending on
// the pixel's place in the run it converts, so equal float pixels of one
// picture came out different. Floating-point drawables (half, float,
// double) are therefore read and written at their own precision.
#pragma once

#include <libgimp/gimp.h>

// Whether pixel regions carry the drawable's own components: 8-bit
// perceptual RGB or gray. Asks for the drawable's own precision: from this
// call on, GIMP hands this process every drawable's own components, through
// pixel regions too. Without babl: babl's start reads its cache of
// conversion paths, which every babl program of the user writes, and one
// entry there ("Y'A u8" to "R'G'B'A u8") made it take about 360 MB.
bool stored_as_bytes(gint32 drawable_id);

// Converts the selection's bounding rectangle of a drawable that is not
// stored_as_bytes through GEGL buffers into its shadow, then
// merges the shadow as one undo step and updates that rectangle, by the
// same rule and code as the GEGL operation: deep components (16- and 32-bit
// integer, half, float, double) keep their alpha bit for bit, 8-bit linear
// ones go to and from their 8-bit perceptual bytes as GIMP's core converts
// them for pixel regions.
// The colour table must be built. The caller keeps ownership of `drawable`.
void walk_buffers(GimpDrawable *drawable);
