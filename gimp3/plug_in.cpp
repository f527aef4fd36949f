// The GIMP 3 face: the procedure "mean-hue-remap" and its menu entry, in
// front of the GEGL operation lumitone:mean-hue-remap, which GIMP's core
// applies itself (on all its threads, no pixels sent to this process).
#include <libgimp/gimp.h>

#include "lumitone_identity.h"

#include <string>
#include <vector>

namespace {

const char PROCEDURE_NAME[] = LUMITONE_PROCEDURE_CANONICAL;
const char OPERATION[] = LUMITONE_OPERATION;
const char OPERATION_FILE[] = LUMITONE_OPERATION_FILE;
const char TITLE[] = LUMITONE_MENU_LABEL;
// The same attribution as the GIMP 2.10 face.
const char MAKER[] = LUMITONE_ATTRIBUTION;

GimpValueArray *fail(GimpProcedure *procedure, const std::string &message)
{
    GError *error = g_error_new_literal(GIMP_PLUG_IN_ERROR, 0, message.c_str());
    return gimp_procedure_new_return_values(procedure, GIMP_PDB_EXECUTION_ERROR, error);
}

std::string drawable_name(GimpDrawable *drawable)
{
    gchar *name = gimp_item_get_name(GIMP_ITEM(drawable));
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

// Where GIMP's core looks for a user's GEGL operations, and for everyone's.
std::string operation_missing_message()
{
    gchar *user = g_build_filename(g_get_user_data_dir(), "gegl-0.4", "plug-ins", nullptr);
    std::string message = std::string("The GEGL operation ") + OPERATION
                          + " is not installed: GIMP found no " + OPERATION_FILE + ". It belongs in "
                          + user + "/ (for you) or in " + LUMITONE_GEGL_OP_DIR
                          + "/ (for everyone); restart GIMP after putting it there.";
    g_free(user);
    return message;
}

std::string last_pdb_error()
{
    const gchar *text = gimp_pdb_get_last_error(gimp_get_pdb());
    return text ? text : "";
}

GimpValueArray *run(GimpProcedure *procedure, GimpRunMode run_mode, GimpImage *image,
                    GimpDrawable **drawables, GimpProcedureConfig * /*config*/,
                    gpointer /*run_data*/)
{
    std::vector<GimpDrawable *> targets;
    for (GimpDrawable **d = drawables; d && *d; ++d)
        targets.push_back(*d);
    if (targets.empty()) {
        GError *error = g_error_new_literal(GIMP_PLUG_IN_ERROR, 0,
                                            "Mean Hue Remap needs a layer, mask or channel to work on.");
        return gimp_procedure_new_return_values(procedure, GIMP_PDB_CALLING_ERROR, error);
    }

    // Every drawable is checked before any is touched, so that a refusal
    // leaves the whole image as it was.
    for (GimpDrawable *drawable : targets)
        if (gimp_drawable_is_indexed(drawable))
            return fail(procedure,
                        "Mean Hue Remap can't work on the indexed layer \"" + drawable_name(drawable)
                            + "\": an indexed image holds only its palette's colours. Convert the "
                              "image to RGB first (Image > Mode > RGB), then apply the filter.");

    // From the menu, a layer gets the filter as a non-destructive effect,
    // as GIMP 3's own filters do; masks and channels can't hold effects, and
    // a script expects the pixels converted, as on GIMP 2.10: those merge.
    const bool interactive = run_mode != GIMP_RUN_NONINTERACTIVE;

    gimp_image_undo_group_start(image);
    std::string failure;
    for (GimpDrawable *drawable : targets) {
        // A selection that misses the drawable leaves nothing to convert.
        // GIMP 3.0 would still merge the filter, and grow the layer towards
        // the selection in doing so.
        gint x, y, width, height;
        if (!gimp_drawable_mask_intersect(drawable, &x, &y, &width, &height))
            continue;
        GimpDrawableFilter *filter = gimp_drawable_filter_new(drawable, OPERATION, TITLE);
        if (!filter) {
            const std::string why = last_pdb_error();
            failure = why.find("not installed") != std::string::npos || why.empty()
                          ? operation_missing_message()
                          : "Mean Hue Remap could not be applied to \"" + drawable_name(drawable)
                                + "\": " + why;
            break;
        }
        if (interactive && GIMP_IS_LAYER(drawable) && !GIMP_IS_LAYER_MASK(drawable))
            gimp_drawable_append_filter(drawable, filter);
        else
            gimp_drawable_merge_filter(drawable, filter);
    }
    gimp_image_undo_group_end(image);

    if (!failure.empty())
        return fail(procedure, failure);
    if (interactive)
        gimp_displays_flush();
    return gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
}

} // namespace

struct _LumitoneRemap {
    GimpPlugIn parent_instance;
};

G_DECLARE_FINAL_TYPE(LumitoneRemap, lumitone_remap, LUMITONE, REMAP, GimpPlugIn)
G_DEFINE_TYPE(LumitoneRemap, lumitone_remap, GIMP_TYPE_PLUG_IN)

static GList *lumitone_remap_query_procedures(GimpPlugIn * /*plug_in*/)
{
    return g_list_append(nullptr, g_strdup(PROCEDURE_NAME));
}

static GimpProcedure *lumitone_remap_create_procedure(GimpPlugIn *plug_in, const gchar *name)
{
    if (g_strcmp0(name, PROCEDURE_NAME) != 0)
        return nullptr;
    GimpProcedure *procedure = gimp_image_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN,
                                                        run, nullptr, nullptr);
    // Indexed drawables are offered too, as on GIMP 2.10, so that choosing
    // the entry says what to do instead of showing it greyed out.
    gimp_procedure_set_image_types(procedure, "RGB*, GRAY*, INDEXED*");
    gimp_procedure_set_sensitivity_mask(procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE
                                                       | GIMP_PROCEDURE_SENSITIVE_DRAWABLES);
    gimp_procedure_set_menu_label(procedure, TITLE);
    gimp_procedure_add_menu_path(procedure, LUMITONE_MENU_PATH);
    gimp_procedure_set_documentation(procedure, "lumitone", "Help", name);
    gimp_procedure_set_attribution(procedure, MAKER, MAKER, LUMITONE_DATE);
    return procedure;
}

static void lumitone_remap_class_init(LumitoneRemapClass *klass)
{
    GimpPlugInClass *plug_in_class = GIMP_PLUG_IN_CLASS(klass);
    plug_in_class->query_procedures = lumitone_remap_query_procedures;
    plug_in_class->create_procedure = lumitone_remap_create_procedure;
    // No translations: without this GIMP logs "Localization disabled" on every call.
    plug_in_class->set_i18n = nullptr;
}

static void lumitone_remap_init(LumitoneRemap * /*self*/) {}

GIMP_MAIN(lumitone_remap_get_type())
