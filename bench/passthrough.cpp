// A plug-in that does everything "mean_hue_remap" does with the host except
// the conversion: same tile cache, same two pixel regions walked the same
// way, same shadow merge and update, but the bytes are copied unchanged. Its
// time is the floor that the host's tile traffic sets for any such filter,
// which is what the host benchmark measures the real filter against.
#include <libgimp/gimp.h>

#include <cstring>

namespace {

const gchar PROCEDURE_NAME[] = "lumitone_passthrough";

void query()
{
    static const GimpParamDef args[] = {
        {GIMP_PDB_INT32, const_cast<gchar *>("run_mode"),
         const_cast<gchar *>("Interactive, non-interactive")},
        {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar *>("drawable"),
         const_cast<gchar *>("Input drawable")},
    };
    gimp_install_procedure(PROCEDURE_NAME, "lumitone benchmark floor",
                           "Copies the drawable through its shadow tiles unchanged",
                           "lumitone contributors", "lumitone contributors", "2024", nullptr,
                           "RGB*, GRAY*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
}

void copy_drawable(GimpDrawable *drawable)
{
    gint x1, y1, x2, y2;
    gimp_drawable_mask_bounds(drawable->drawable_id, &x1, &y1, &x2, &y2);
    gimp_drawable_has_alpha(drawable->drawable_id);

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
            std::memcpy(dest_row, src_row, size_t(src_rgn.w) * src_rgn.bpp);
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

void run(const gchar *, gint, const GimpParam *param, gint *nreturn_vals,
         GimpParam **return_vals)
{
    static GimpParam values[1];
    GimpDrawable *drawable = gimp_drawable_get(param[2].data.d_drawable);

    gimp_progress_init("Starting conversion ...");
    gimp_tile_cache_ntiles(2 * (drawable->width / gimp_tile_width() + 1));
    copy_drawable(drawable);

    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_SUCCESS;
    gimp_drawable_detach(drawable);
}

} // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
