// SPDX-License-Identifier: GPL-3.0-or-later
// The host face of the filter: the record libgimp calls into, and the pass
// that walks a drawable through libgimp's pixel regions.
#pragma once

#include <libgimp/gimp.h>

// The four callbacks handed to gimp_main: no init, no quit, query, run.
extern const GimpPlugInInfo PLUG_IN_INFO;

// Rebuilds the colour table and rewrites the selection's bounding rectangle
// of `drawable` into its shadow tiles, then merges them as one undo step.
// The caller keeps ownership of `drawable`.
void convert_drawable(GimpDrawable *drawable);
