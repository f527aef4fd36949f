// SPDX-License-Identifier: GPL-3.0-or-later
// A plug-in for the GIMP 3 benchmark only (never installed): the floor that
// moving pixels through a plug-in sets. "lumitone-passthrough" reads the
// selection's rectangle of each drawable through a GeglBuffer, writes the
// same bytes to its shadow buffer and merges that as one undo step: the
// traffic of a GIMP 3 filter that does its work in the plug-in process.
#include <libgimp/gimp.h>

#include <cstring>

namespace {

void pass_through(GimpDrawable *drawable)
{
    gint x, y, width, height;
    if (!gimp_drawable_mask_intersect(drawable, &x, &y, &width, &height))
        return;
    GeglBuffer *source = gimp_drawable_get_buffer(drawable);
    GeglBuffer *shadow = gimp_drawable_get_shadow_buffer(drawable);
    const Babl *format = gimp_drawable_get_format(drawable);
    const int bpp = babl_format_get_bytes_per_pixel(format);
    const GeglRectangle rect = {x, y, width, height};
    GeglBufferIterator *it = gegl_buffer_iterator_new(source, &rect, 0, format, GEGL_ACCESS_READ,
                                                      GEGL_ABYSS_NONE, 2);
    gegl_buffer_iterator_add(it, shadow, &rect, 0, format, GEGL_ACCESS_WRITE, GEGL_ABYSS_NONE);
    while (gegl_buffer_iterator_next(it))
        std::memcpy(it->items[1].data, it->items[0].data, size_t(it->length) * bpp);
    g_object_unref(source);
    g_object_unref(shadow);
    gimp_drawable_merge_shadow(drawable, TRUE);
    gimp_drawable_update(drawable, x, y, width, height);
}

GimpValueArray *run(GimpProcedure *procedure, GimpRunMode, GimpImage *, GimpDrawable **drawables,
                    GimpProcedureConfig *, gpointer)
{
    for (GimpDrawable **d = drawables; d && *d; ++d)
        pass_through(*d);
    return gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
}

} // namespace

struct _LumitonePassthrough {
    GimpPlugIn parent_instance;
};

G_DECLARE_FINAL_TYPE(LumitonePassthrough, lumitone_passthrough, LUMITONE, PASSTHROUGH, GimpPlugIn)
G_DEFINE_TYPE(LumitonePassthrough, lumitone_passthrough, GIMP_TYPE_PLUG_IN)

static GList *lumitone_passthrough_query_procedures(GimpPlugIn *)
{
    return g_list_append(nullptr, g_strdup("lumitone-passthrough"));
}

static GimpProcedure *lumitone_passthrough_create_procedure(GimpPlugIn *plug_in, const gchar *name)
{
    GimpProcedure *procedure = gimp_image_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN,
                                                        run, nullptr, nullptr);
    gimp_procedure_set_image_types(procedure, "RGB*, GRAY*");
    gimp_procedure_set_sensitivity_mask(procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE
                                                       | GIMP_PROCEDURE_SENSITIVE_DRAWABLES);
    return procedure;
}

static void lumitone_passthrough_class_init(LumitonePassthroughClass *klass)
{
    GimpPlugInClass *plug_in_class = GIMP_PLUG_IN_CLASS(klass);
    plug_in_class->query_procedures = lumitone_passthrough_query_procedures;
    plug_in_class->create_procedure = lumitone_passthrough_create_procedure;
    plug_in_class->set_i18n = nullptr;
}

static void lumitone_passthrough_init(LumitonePassthrough *) {}

GIMP_MAIN(lumitone_passthrough_get_type())
