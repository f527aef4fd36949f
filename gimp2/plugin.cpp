// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin.h"

#include "drawable_pass.h"
#include "lumitone_identity.h"

namespace {

const gchar PROCEDURE_NAME[] = LUMITONE_PROCEDURE;

void query()
{
    install_drawable_procedure(PROCEDURE_NAME, "lumitone", "Help", LUMITONE_DATE, LUMITONE_MENU_LABEL,
                               "RGB*, GRAY*, INDEXED*");
    gimp_plugin_menu_register(PROCEDURE_NAME, LUMITONE_MENU_PATH);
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
    } else if ((gimp_drawable_is_rgb(drawable->drawable_id)
                || gimp_drawable_is_gray(drawable->drawable_id))
               // A layer group's pixels are its children's composite: the
               // host refuses the shadow merge, so the pass would run, report
               // success and change nothing.
               && !gimp_item_is_group(drawable->drawable_id)) {
        prepare_pass(drawable);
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
