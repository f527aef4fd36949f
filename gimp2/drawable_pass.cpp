// SPDX-License-Identifier: GPL-3.0-or-later
#include "drawable_pass.h"

#include "lumitone_identity.h"

namespace {

// One value for author and copyright: the project, without a person or an
// address that nobody answers.
const gchar MAKER[] = LUMITONE_ATTRIBUTION;

} // namespace

void install_drawable_procedure(const gchar *name, const gchar *blurb, const gchar *help,
                                const gchar *date, const gchar *menu_label,
                                const gchar *image_types)
{
    static const GimpParamDef args[] = {
        {GIMP_PDB_INT32, const_cast<gchar *>("run_mode"),
         const_cast<gchar *>("Interactive, non-interactive")},
        {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar *>("drawable"),
         const_cast<gchar *>("Input drawable")},
    };

    gimp_install_procedure(name, blurb, help, MAKER, MAKER, date, menu_label, image_types,
                           GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
}

void prepare_pass(GimpDrawable *drawable)
{
    gimp_progress_init("Starting conversion ...");
    // Two rows of tiles across the drawable: one for the source region and
    // one for the shadow region that walk the same rows.
    gimp_tile_cache_ntiles(2 * (drawable->width / gimp_tile_width() + 1));
}

void walk_drawable(GimpDrawable *drawable, RowStep step)
{
    gint x1, y1, x2, y2;
    gimp_drawable_mask_bounds(drawable->drawable_id, &x1, &y1, &x2, &y2);
    const gboolean has_alpha = gimp_drawable_has_alpha(drawable->drawable_id);

    // 64-bit: a layer may hold more than 2^31 pixels.
    gint64 progress = 0;
    const gint64 max_progress = gint64(x2 - x1) * (y2 - y1);

    GimpPixelRgn src_rgn, dest_rgn;
    gimp_pixel_rgn_init(&src_rgn, drawable, x1, y1, x2 - x1, y2 - y1, FALSE, FALSE);
    gimp_pixel_rgn_init(&dest_rgn, drawable, x1, y1, x2 - x1, y2 - y1, TRUE, TRUE);

    for (gpointer pr = gimp_pixel_rgns_register(2, &src_rgn, &dest_rgn); pr != nullptr;
         pr = gimp_pixel_rgns_process(pr)) {
        const guchar *src_row = src_rgn.data;
        guchar *dest_row = dest_rgn.data;
        for (gint y = 0; y < src_rgn.h; ++y) {
            step(src_row, dest_row, src_rgn.w, src_rgn.bpp, has_alpha != FALSE);
            src_row += src_rgn.rowstride;
            dest_row += dest_rgn.rowstride;
        }

        progress += gint64(src_rgn.w) * src_rgn.h;
        gimp_progress_update(double(progress) / double(max_progress));
    }

    gimp_drawable_flush(drawable);
    gimp_drawable_merge_shadow(drawable->drawable_id, TRUE);
    gimp_drawable_update(drawable->drawable_id, x1, y1, x2 - x1, y2 - y1);
}
