// SPDX-License-Identifier: GPL-3.0-or-later
#include "buffer_pass.h"

#include "remap_buffer.h"

#include <cstring>
#include <initializer_list>

namespace {

bool is_float(const Babl *type)
{
    return type == babl_type("half") || type == babl_type("float") || type == babl_type("double");
}

} // namespace

const Babl *own_format(gint32 drawable_id)
{
    // libgimp names the format through babl, which must be set up first.
    babl_init();
    gimp_plugin_enable_precision();
    return gimp_drawable_get_format(drawable_id);
}

bool stored_as_bytes(const Babl *format)
{
    if (babl_format_get_type(format, 0) != babl_type("u8"))
        return false;
    const char *model = babl_get_name(babl_format_get_model(format));
    for (const char *perceptual : {"R'G'B'", "R'G'B'A", "Y'", "Y'A"})
        if (std::strcmp(model, perceptual) == 0)
            return true;
    return false;
}

void walk_buffers(GimpDrawable *drawable, const Babl *format)
{
    const gint32 id = drawable->drawable_id;
    gint x1, y1, x2, y2;
    gimp_drawable_mask_bounds(id, &x1, &y1, &x2, &y2);
    const GeglRectangle area = {x1, y1, x2 - x1, y2 - y1};

    gegl_init(nullptr, nullptr);
    // GEGL keeps the tiles it has fetched until its cache is full, and its
    // default cache is far larger than a layer row: two rows of tiles, as
    // libgimp's own tile cache holds, keep the process small on any layer.
    const guint64 tile_row = guint64(drawable->width / gimp_tile_width() + 1) * gimp_tile_width()
                             * gimp_tile_height() * babl_format_get_bytes_per_pixel(format);
    g_object_set(gegl_config(), "tile-cache-size", 2 * tile_row, nullptr);

    // Integer data keeps the 8-bit view pixel regions gave it: babl's
    // conversion to the perceptual bytes and back (the plan of an 8-bit
    // source). Floating-point data takes the rule that settles NaN and the
    // values outside [0, 1].
    const Babl *space = babl_format_get_space(format);
    const bool gray = babl_get_model_flags(babl_format_get_model(format)) & BABL_MODEL_FLAG_GRAY;
    const bool alpha = babl_format_has_alpha(format);
    const Babl *source = is_float(babl_format_get_type(format, 0))
                             ? format
                             : babl_format_with_space(gray ? (alpha ? "Y'A u8" : "Y' u8")
                                                           : (alpha ? "R'G'B'A u8" : "R'G'B' u8"),
                                                      space);
    remap_plan plan;
    remap_plan_for(&plan, source, space);

    // 64-bit: a layer may hold more than 2^31 pixels.
    gint64 progress = 0;
    const gint64 max_progress = gint64(area.width) * area.height;

    GeglBuffer *buffer = gimp_drawable_get_buffer(id);
    GeglBuffer *shadow = gimp_drawable_get_shadow_buffer(id);
    // A selection beside the drawable leaves an empty rectangle: nothing to
    // walk, but the merge and update still follow, as with pixel regions.
    if (area.width > 0 && area.height > 0) {
        GeglBufferIterator *it = gegl_buffer_iterator_new(buffer, &area, 0, plan.format,
                                                          GEGL_ACCESS_READ, GEGL_ABYSS_NONE, 2);
        gegl_buffer_iterator_add(it, shadow, &area, 0, plan.format, GEGL_ACCESS_WRITE,
                                 GEGL_ABYSS_NONE);
        while (gegl_buffer_iterator_next(it)) {
            remap_buffer(&plan, it->items[0].data, it->items[1].data, it->length);
            progress += it->length;
            gimp_progress_update(double(progress) / double(max_progress));
        }
    }
    g_object_unref(buffer);
    gegl_buffer_flush(shadow);
    g_object_unref(shadow);

    gimp_drawable_merge_shadow(id, TRUE);
    gimp_drawable_update(id, x1, y1, x2 - x1, y2 - y1);
}
