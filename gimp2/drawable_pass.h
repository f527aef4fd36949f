// SPDX-License-Identifier: GPL-3.0-or-later
// What a procedure of this face that rewrites a drawable does with the host,
// apart from the bytes it writes: its registration, the progress bar and tile
// cache before the pass, and the walk over the pixel regions. The filter and
// the benchmark's pass-through both run on these, so the host sees the same
// calls in the same order from each, and the benchmark's floor is the filter's.
#pragma once

#include <libgimp/gimp.h>

#include <cstdint>

// Rewrites one row of `width` pixels of `bpp` bytes from `src` into `dest`
// (the shadow); every byte of the row in `dest` must be written. The
// signature is convert_pixels' (pixel_pass.h), so the filter hands that over
// as it is.
using RowStep = void (*)(const uint8_t *src, uint8_t *dest, int width, int bpp, bool has_alpha);

// Installs a procedure taking (run_mode, image, drawable) and returning only
// its status. `menu_label` may be null for a procedure without a menu entry.
void install_drawable_procedure(const gchar *name, const gchar *blurb, const gchar *help,
                                const gchar *date, const gchar *menu_label,
                                const gchar *image_types);

// Shows the progress bar and sizes the tile cache for a walk over `drawable`.
void prepare_pass(GimpDrawable *drawable);

// Runs `step` over every row of the selection's bounding rectangle, from the
// drawable's tiles into its shadow tiles, then merges the shadow as one undo
// step and updates that rectangle. The caller keeps ownership of `drawable`.
void walk_drawable(GimpDrawable *drawable, RowStep step);
