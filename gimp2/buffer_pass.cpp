// SPDX-License-Identifier: GPL-3.0-or-later
#include "buffer_pass.h"

#include "pixel_pass.h"
#include "remap_buffer.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

// 8-bit linear data (the masks and channels of 8-bit images, 8-bit linear
// images): each colour byte to its perceptual byte and back. babl's own
// paths from some of these formats first time its lookup tables, which took
// 350 MB here (docs/gimp2.md); made from babl's values in double one level
// at a time, these tables give the bytes those paths gave on every level.
struct linear_levels {
    uint8_t to_perceptual[3][256];
    uint8_t to_linear[3][256];
    int colours;
    int bpp;
    bool has_alpha;
};

uint8_t nearest_byte(double v)
{
    const double level = std::floor(v * 255.0 + 0.5);
    return uint8_t(level < 0 ? 0 : level > 255 ? 255 : level);
}

void levels_for(linear_levels *levels, const Babl *format)
{
    const Babl *space = babl_format_get_space(format);
    const bool gray = babl_get_model_flags(babl_format_get_model(format)) & BABL_MODEL_FLAG_GRAY;
    levels->colours = gray ? 1 : 3;
    levels->bpp = babl_format_get_bytes_per_pixel(format);
    levels->has_alpha = babl_format_has_alpha(format);
    const Babl *linear = babl_format_with_space(gray ? "Y double" : "RGB double", space);
    const Babl *perceptual = babl_format_with_space(gray ? "Y' double" : "R'G'B' double", space);
    const Babl *forward = babl_fish(linear, perceptual);
    const Babl *back = babl_fish(perceptual, linear);
    for (int v = 0; v < 256; ++v) {
        const double in[3] = {v / 255.0, v / 255.0, v / 255.0};
        double ahead[3], behind[3];
        babl_process(forward, in, ahead, 1);
        babl_process(back, in, behind, 1);
        for (int c = 0; c < levels->colours; ++c) {
            levels->to_perceptual[c][v] = nearest_byte(ahead[c]);
            levels->to_linear[c][v] = nearest_byte(behind[c]);
        }
    }
}

// `count` pixels from `in` into `out`, through their perceptual bytes.
void remap_linear_bytes(const linear_levels *levels, const uint8_t *in, uint8_t *out, int count)
{
    const long bytes = long(count) * levels->bpp;
    for (long i = 0; i < bytes; ++i) {
        const int c = int(i % levels->bpp);
        out[i] = c < levels->colours ? levels->to_perceptual[c][in[i]] : in[i];
    }
    convert_pixels(out, out, count, levels->bpp, levels->has_alpha);
    for (long i = 0; i < bytes; ++i) {
        const int c = int(i % levels->bpp);
        if (c < levels->colours)
            out[i] = levels->to_linear[c][out[i]];
    }
}

} // namespace

bool stored_as_bytes(gint32 drawable_id)
{
    gimp_plugin_enable_precision();
    // libgimp's gimp_drawable_get_format() would start babl for the name.
    gint n = 0;
    GimpParam *values = gimp_run_procedure("gimp-drawable-get-format", &n, GIMP_PDB_DRAWABLE,
                                           drawable_id, GIMP_PDB_END);
    // No answer: the pixel regions, as they always were.
    bool bytes = n < 2 || values[0].data.d_status != GIMP_PDB_SUCCESS;
    for (const char *format : {"R'G'B' u8", "R'G'B'A u8", "Y' u8", "Y'A u8"})
        bytes = bytes || std::strcmp(values[1].data.d_string, format) == 0;
    gimp_destroy_params(values, n);
    return bytes;
}

void walk_buffers(GimpDrawable *drawable)
{
    const gint32 id = drawable->drawable_id;
    // Paths from babl's own measurements in this process, not from its
    // shared cache (see stored_as_bytes). An explicit setting stays.
    g_setenv("BABL_INHIBIT_CACHE", "1", FALSE);
    // Buffers and iterators only: none of GEGL's operation modules, whose
    // loading took 20 MB here and left allocations that the modules, closed
    // again, never free (the sanitizer build's leak check failed on them).
    g_setenv("GEGL_PATH", "", TRUE);
    gegl_init(nullptr, nullptr);
    const Babl *format = gimp_drawable_get_format(id);
    gint x1, y1, x2, y2;
    gimp_drawable_mask_bounds(id, &x1, &y1, &x2, &y2);
    const GeglRectangle area = {x1, y1, x2 - x1, y2 - y1};

    // GEGL keeps the tiles it has fetched until its cache is full, and its
    // default cache is far larger than a layer. The walk reads each tile
    // once, and libgimp's tile cache (two rows) already holds the shadow's
    // tiles until they go to GIMP: a few tiles are enough here.
    const guint64 tile = guint64(gimp_tile_width()) * gimp_tile_height()
                         * babl_format_get_bytes_per_pixel(format);
    g_object_set(gegl_config(), "tile-cache-size", 8 * tile, nullptr);

    // Deep components, integer or float: the GEGL operation's plan, through
    // its own tables to and from the 8-bit perceptual bytes. Not babl's
    // 8-bit view of integer data, as pixel regions lend it: babl's paths
    // from 8-bit RGB back to 16 bits first time its lookup tables, which took
    // 350 MB here (docs/gimp2.md). 8-bit (linear) components: levels_for.
    // GIMP 2.10's formats (RGB, Y, with or without alpha) the plan takes as
    // they are, so either way the pixels are walked as the drawable stores
    // them.
    const bool bytes = babl_format_get_type(format, 0) == babl_type("u8");
    remap_plan plan;
    linear_levels levels;
    if (bytes)
        levels_for(&levels, format);
    else
        remap_plan_for(&plan, format, babl_format_get_space(format));
    const Babl *walked = bytes ? format : plan.format;

    // 64-bit: a layer may hold more than 2^31 pixels.
    gint64 progress = 0;
    const gint64 max_progress = gint64(area.width) * area.height;

    GeglBuffer *buffer = gimp_drawable_get_buffer(id);
    GeglBuffer *shadow = gimp_drawable_get_shadow_buffer(id);
    // A selection beside the drawable leaves an empty rectangle: nothing to
    // walk, but the merge and update still follow, as with pixel regions.
    if (area.width > 0 && area.height > 0) {
        GeglBufferIterator *it = gegl_buffer_iterator_new(buffer, &area, 0, walked,
                                                          GEGL_ACCESS_READ, GEGL_ABYSS_NONE, 2);
        gegl_buffer_iterator_add(it, shadow, &area, 0, walked, GEGL_ACCESS_WRITE,
                                 GEGL_ABYSS_NONE);
        while (gegl_buffer_iterator_next(it)) {
            if (bytes)
                remap_linear_bytes(&levels, static_cast<const uint8_t *>(it->items[0].data),
                                   static_cast<uint8_t *>(it->items[1].data), it->length);
            else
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
