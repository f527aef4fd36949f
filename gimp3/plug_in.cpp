// SPDX-License-Identifier: GPL-3.0-or-later
// The GIMP 3 face: the procedure "mean-hue-remap" and its menu entry, in
// front of the GEGL operation lumitone:mean-hue-remap, which GIMP's core
// applies itself (on all its threads, no pixels sent to this process). Where
// the core has no such operation, this process converts the pixels itself
// through the same per-buffer work, so that the plug-in alone still works.
#include "remap_buffer.h"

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

// A drawable and the rectangle of it that the selection reaches.
struct Target {
    GimpDrawable *drawable;
    GeglRectangle area;
};

// The conversion made in this process, through the drawable's shadow: one
// undo step, blended through the selection by the merge as GIMP's core
// blends a merged filter. The formats are the operation's for the same
// source, so that the pixels are the same as the operation's.
void convert_here(const Target &target, double done, double share)
{
    const Babl *own = gimp_drawable_get_format(target.drawable);
    remap_plan plan;
    remap_plan_for(&plan, own, babl_format_get_space(own));
    GeglBuffer *source = gimp_drawable_get_buffer(target.drawable);
    GeglBuffer *shadow = gimp_drawable_get_shadow_buffer(target.drawable);
    GeglBufferIterator *it = gegl_buffer_iterator_new(source, &target.area, 0, plan.format,
                                                      GEGL_ACCESS_READ, GEGL_ABYSS_NONE, 2);
    gegl_buffer_iterator_add(it, shadow, &target.area, 0, plan.format, GEGL_ACCESS_WRITE,
                             GEGL_ABYSS_NONE);
    const double pixels = double(target.area.width) * target.area.height;
    double converted = 0, shown = 0;
    while (gegl_buffer_iterator_next(it)) {
        remap_buffer(&plan, it->items[0].data, it->items[1].data, it->length);
        converted += it->length;
        // A percent at a time: every update is a round trip to GIMP.
        if (converted - shown >= pixels / 100) {
            shown = converted;
            gimp_progress_update(done + share * converted / pixels);
        }
    }
    g_object_unref(source);
    gegl_buffer_flush(shadow);
    g_object_unref(shadow);
    gimp_drawable_merge_shadow(target.drawable, TRUE);
    gimp_drawable_update(target.drawable, target.area.x, target.area.y, target.area.width,
                         target.area.height);
}

// Where GIMP's core has the operation: one filter per target, made before
// anything changes, or none with why not. Asking is a call that may fail, so
// GIMP is told that this plug-in handles the error: otherwise GIMP shows its
// own "Calling error" text for it. `missing` says that the core has no such
// operation, which this process can make up for.
std::vector<GimpDrawableFilter *> make_filters(GimpProcedure *procedure,
                                               const std::vector<Target> &targets,
                                               bool &missing, std::string &failure)
{
    GimpPlugIn *plug_in = gimp_procedure_get_plug_in(procedure);
    const GimpPDBErrorHandler handler = gimp_plug_in_get_pdb_error_handler(plug_in);
    gimp_plug_in_set_pdb_error_handler(plug_in, GIMP_PDB_ERROR_HANDLER_PLUGIN);
    std::vector<GimpDrawableFilter *> filters;
    missing = false;
    for (const Target &target : targets) {
        GimpDrawableFilter *filter = gimp_drawable_filter_new(target.drawable, OPERATION, TITLE);
        if (!filter) {
            const std::string why = last_pdb_error();
            missing = why.find("not installed") != std::string::npos || why.empty();
            if (!missing)
                failure = "Mean Hue Remap could not be applied to \""
                          + drawable_name(target.drawable) + "\": " + why;
            break;
        }
        filters.push_back(filter);
    }
    gimp_plug_in_set_pdb_error_handler(plug_in, handler);
    if (missing || !failure.empty()) {
        for (GimpDrawableFilter *filter : filters)
            gimp_drawable_filter_delete(filter);
        filters.clear();
    }
    return filters;
}

// From the menu a layer gets the filter as a non-destructive effect, as
// GIMP 3's own filters do; masks and channels can't hold effects, and a
// script expects the pixels converted, as on GIMP 2.10: those merge.
bool gets_effect(GimpDrawable *drawable, bool interactive)
{
    return interactive && GIMP_IS_LAYER(drawable) && !GIMP_IS_LAYER_MASK(drawable);
}

// A gray image's levels become the luminance of their colours, nearly the
// levels themselves: from the menu that looks like nothing happened.
bool gray_layer_among(GimpImage *image, const std::vector<GimpDrawable *> &drawables)
{
    if (gimp_image_get_base_type(image) != GIMP_GRAY)
        return false;
    for (GimpDrawable *drawable : drawables)
        if (GIMP_IS_LAYER(drawable) && !GIMP_IS_LAYER_MASK(drawable))
            return true;
    return false;
}

GimpValueArray *run(GimpProcedure *procedure, GimpRunMode run_mode, GimpImage *image,
                    GimpDrawable **drawables, GimpProcedureConfig * /*config*/,
                    gpointer /*run_data*/)
{
    std::vector<GimpDrawable *> chosen;
    for (GimpDrawable **d = drawables; d && *d; ++d)
        chosen.push_back(*d);
    if (chosen.empty()) {
        GError *error = g_error_new_literal(GIMP_PLUG_IN_ERROR, 0,
                                            "Mean Hue Remap needs a layer, mask or channel to work on.");
        return gimp_procedure_new_return_values(procedure, GIMP_PDB_CALLING_ERROR, error);
    }

    // Every drawable is checked before any is touched, so that a refusal
    // leaves the whole image as it was.
    for (GimpDrawable *drawable : chosen)
        if (gimp_drawable_is_indexed(drawable))
            return fail(procedure,
                        "Mean Hue Remap can't work on the indexed layer \"" + drawable_name(drawable)
                            + "\": an indexed image holds only its palette's colours. Convert the "
                              "image to RGB first (Image > Mode > RGB), then apply the filter.");

    const bool interactive = run_mode != GIMP_RUN_NONINTERACTIVE;
    std::vector<std::string> notices;
    if (interactive && gray_layer_among(image, chosen))
        notices.push_back("Mean Hue Remap changes a grayscale image very little: each gray level "
                          "becomes the luminance of its colour, which is nearly the level itself. "
                          "To see the colours, convert the image to RGB first (Image > Mode > "
                          "RGB), then apply the filter.");

    // A selection that misses a drawable leaves nothing of it to convert.
    // GIMP 3.0 would still merge a filter, and grow the layer towards the
    // selection in doing so.
    std::vector<Target> targets;
    for (GimpDrawable *drawable : chosen) {
        Target target = {drawable, {0, 0, 0, 0}};
        if (gimp_drawable_mask_intersect(drawable, &target.area.x, &target.area.y,
                                         &target.area.width, &target.area.height))
            targets.push_back(target);
    }

    bool missing = false;
    std::string failure;
    const std::vector<GimpDrawableFilter *> filters =
        targets.empty() ? std::vector<GimpDrawableFilter *>()
                        : make_filters(procedure, targets, missing, failure);
    if (!failure.empty())
        return fail(procedure, failure);
    // A group's pixels are its children's composite, which GIMP's core
    // makes again and again: only a filter in the core can change them,
    // pixels written from here would not stay.
    if (missing)
        for (const Target &target : targets)
            if (gimp_item_is_group(GIMP_ITEM(target.drawable)))
                return fail(procedure, "Mean Hue Remap can't convert the layer group \""
                                           + drawable_name(target.drawable)
                                           + "\" without its GEGL operation: apply it to the "
                                             "layers inside the group instead. "
                                           + operation_missing_message());
    // Only a layer that would have got an effect is told: a mask or a
    // channel is converted at once with the operation too, so there
    // installing it would change nothing.
    bool effect_lost = false;
    for (const Target &target : targets)
        effect_lost = effect_lost || gets_effect(target.drawable, interactive);
    if (missing && effect_lost)
        notices.push_back(std::string("Mean Hue Remap changed the pixels themselves, not as an "
                                      "effect that can be edited or taken off later. ")
                          + operation_missing_message()
                          + "\n\nAn XCF file saved with this filter as an effect, in a GIMP "
                            "that has the operation, loses the effect when it is opened in a GIMP "
                            "without the operation, such as this one: GIMP's XCF warning says "
                            "that the filter ("
                          + OPERATION + ") was discarded (a file given on GIMP's command line "
                            "gets no warning), and saving the file there loses the effect for "
                            "good. Merge the effect before the file goes to such a GIMP (the fx "
                            "icon in the Layers dialog), or install the operation where the file "
                            "goes.");

    // Nothing to convert makes no undo step at all.
    if (!targets.empty()) {
        gimp_image_undo_group_start(image);
        if (missing) {
            remap_build_table();
            gimp_progress_init(TITLE);
            for (size_t i = 0; i < targets.size(); ++i)
                convert_here(targets[i], double(i) / targets.size(), 1.0 / targets.size());
            gimp_progress_update(1.0);
        } else {
            for (size_t i = 0; i < targets.size(); ++i) {
                GimpDrawable *drawable = targets[i].drawable;
                if (gets_effect(drawable, interactive))
                    gimp_drawable_append_filter(drawable, filters[i]);
                else
                    gimp_drawable_merge_filter(drawable, filters[i]);
            }
        }
        gimp_image_undo_group_end(image);
    }

    if (!notices.empty()) {
        std::string text;
        for (const std::string &notice : notices)
            text += (text.empty() ? "" : "\n\n") + notice;
        gimp_message(text.c_str());
    }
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
