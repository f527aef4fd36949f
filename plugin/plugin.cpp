#include "plugin.h"

namespace {

const gchar PROCEDURE_NAME[] = "mean_hue_remap";
// One value for author and copyright: the project, without a person or an
// address that nobody answers.
const gchar MAKER[] = "lumitone contributors";

void query()
{
    static const GimpParamDef args[] = {
        {GIMP_PDB_INT32, const_cast<gchar *>("run_mode"),
         const_cast<gchar *>("Interactive, non-interactive")},
        {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar *>("drawable"),
         const_cast<gchar *>("Input drawable")},
    };

    gimp_install_procedure(PROCEDURE_NAME, "lumitone", "Help", MAKER, MAKER, "2000-2004",
                           "Mean Hue Remap", "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
                           G_N_ELEMENTS(args), 0, args, nullptr);
    gimp_plugin_menu_register(PROCEDURE_NAME, "<Image>/Filters/Colors/lumitone");
}

void run(const gchar * /*name*/, gint /*nparams*/, const GimpParam *param,
         gint *nreturn_vals, GimpParam **return_vals)
{
    // libgimp reads the result after run() has returned.
    static GimpParam values[1];

    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    const GimpRunMode run_mode = static_cast<GimpRunMode>(param[0].data.d_int32);

    GimpDrawable *drawable = gimp_drawable_get(param[2].data.d_drawable);

    // The host lets -1 ("no drawable") through to the plug-in, and libgimp
    // then hands back no handle at all: refuse the call like any other
    // drawable that can't be converted, with nothing to detach.
    if (drawable == nullptr) {
        status = GIMP_PDB_EXECUTION_ERROR;
    } else if (gimp_drawable_is_rgb(drawable->drawable_id)
               || gimp_drawable_is_gray(drawable->drawable_id)) {
        gimp_progress_init("Starting conversion ...");
        // Two rows of tiles across the drawable: one for the source region
        // and one for the shadow region that walk the same rows.
        gimp_tile_cache_ntiles(2 * (drawable->width / gimp_tile_width() + 1));

        convert_drawable(drawable);

        if (run_mode != GIMP_RUN_NONINTERACTIVE)
            gimp_displays_flush();
    } else {
        status = GIMP_PDB_EXECUTION_ERROR;
    }

    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = status;

    if (drawable != nullptr)
        gimp_drawable_detach(drawable);
}

} // namespace

const GimpPlugInInfo PLUG_IN_INFO = {
    nullptr, // init_proc
    nullptr, // quit_proc
    query,
    run,
};
