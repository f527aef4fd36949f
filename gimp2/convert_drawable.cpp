// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin.h"

#include "color_table.h"
#include "drawable_pass.h"
#include "buffer_pass.h"
#include "pixel_pass.h"

void convert_drawable(GimpDrawable *drawable)
{
    // Comes before the branch since either walk needs the table; stored_as_bytes then switches
    // this process to native precision.
    build_color_table();
    if (stored_as_bytes(drawable->drawable_id))
        walk_drawable(drawable, convert_pixels);
    else
        walk_buffers(drawable);
}
