/*
 * Converts a drawable's selected bounds chunk by chunk, reading the source tiles and writing the
 * shadow tiles, which replace the source only in the final merge.
 */
#include "plugin.h"

#include "color_table.h"
#include "pixel_pass.h"

void convert_drawable(GimpDrawable *drawable)
{
    build_color_table();

    gint x1, y1, x2, y2;
    gimp_drawable_mask_bounds(drawable->drawable_id, &x1, &y1, &x2, &y2);
    const gboolean has_alpha = gimp_drawable_has_alpha(drawable->drawable_id);

    // 64-bit: a layer may hold more than 2^31 pixels.
    gint64 progress = 0;
    // Widened before multiplying: 50000 x 50000 is 2500000000, past a 32-bit gint.
    const gint64 max_progress = gint64(x2 - x1) * (y2 - y1);

    GimpPixelRgn src_rgn, dest_rgn;
    gimp_pixel_rgn_init(&src_rgn, drawable, x1, y1, x2 - x1, y2 - y1, FALSE, FALSE);
    gimp_pixel_rgn_init(&dest_rgn, drawable, x1, y1, x2 - x1, y2 - y1, TRUE, TRUE);

    for (gpointer pr = gimp_pixel_rgns_register(2, &src_rgn, &dest_rgn); pr != nullptr;
         pr = gimp_pixel_rgns_process(pr)) {
        const guchar *src_row = src_rgn.data;
        guchar *dest_row = dest_rgn.data;
        for (gint y = 0; y < src_rgn.h; ++y) {
            convert_pixels(src_row, dest_row, src_rgn.w, src_rgn.bpp, has_alpha);
            // Each region advances by its own rowstride, which may exceed w * bpp when a chunk is
            // narrower than its tile.
            src_row += src_rgn.rowstride;
            dest_row += dest_rgn.rowstride;
        }

        progress += gint64(src_rgn.w) * src_rgn.h;
        gimp_progress_update(double(progress) / double(max_progress));
    }

    // Flushing first sends the written tiles to GIMP's core, which does the merge.
    gimp_drawable_flush(drawable);
    gimp_drawable_merge_shadow(drawable->drawable_id, TRUE);
    gimp_drawable_update(drawable->drawable_id, x1, y1, x2 - x1, y2 - y1);
}
