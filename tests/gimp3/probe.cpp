// SPDX-License-Identifier: GPL-3.0-or-later
// A plug-in for the GIMP 3 tests only (never installed): what Script-Fu 3
// can't do exactly. It reads and writes a drawable's pixels as raw bytes in
// any babl format, the drawable's own by default, so that 16-bit and float
// data and masks are compared whole; and it writes what the procedure
// database says about a procedure, which Script-Fu 3 no longer can ask.
//
//   (lumitone-probe-read DRAWABLE FORMAT PATH)   "W H BPP FORMAT\n" and the bytes
//   (lumitone-probe-write DRAWABLE FORMAT PATH)  bytes in FORMAT ("": the drawable's own),
//                                                converted by babl into the drawable
//   (lumitone-probe-expect DRAWABLE PATH)        what the conversion must make of the
//                                                drawable, in its own format, from the
//                                                rule (tests/support's models)
//   (lumitone-probe-describe NAME PATH)          "key value" lines about procedure NAME
//   (lumitone-probe-save DRAWABLE PATH)          for the shared host tests: the drawable
//                                                as the 8-bit plug-ins of GIMP 2.10 see it,
//                                                as a GIMP pattern (PATH ends in .pat) or,
//                                                indexed, raw bytes and PATH.pal
#include "babl_model.h"
#include "color_table.h"
#include "reference_model.h"

#include <libgimp/gimp.h>

#include <cstring>

#include <cstdio>
#include <string>
#include <vector>

namespace {

GimpValueArray *failed(GimpProcedure *procedure, const std::string &why)
{
    return gimp_procedure_new_return_values(
        procedure, GIMP_PDB_EXECUTION_ERROR,
        g_error_new_literal(GIMP_PLUG_IN_ERROR, 0, why.c_str()));
}

// The result of a procedure whose last step wrote the file `path`.
GimpValueArray *written(GimpProcedure *procedure, bool ok, const std::string &path)
{
    if (!ok)
        return failed(procedure, "could not write " + path);
    return gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
}

const Babl *format_of(GimpDrawable *drawable, const gchar *name)
{
    const Babl *own = gimp_drawable_get_format(drawable);
    if (!name || !*name)
        return own;
    return babl_format_with_space(name, own);
}

bool write_file(const char *path, int width, int height, const Babl *format,
                const std::vector<char> &data)
{
    FILE *out = std::fopen(path, "wb");
    if (!out)
        return false;
    std::fprintf(out, "%d %d %d %s\n", width, height, babl_format_get_bytes_per_pixel(format),
                 babl_format_get_encoding(format));
    bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
    return std::fclose(out) == 0 && ok;
}

// The drawable's pixels as the conversion must leave them. 8-bit data: its
// 8-bit perceptual bytes (babl's conversion of what it stores) converted by
// the rule and stored back through babl in its own format. Deeper data: the
// per-pixel model of babl_model.h on what it stores, a fixed rule rather
// than babl's direct paths to and from 8 bits, which differ from one
// process to the next. Every alpha component stays exactly as it was.
GimpValueArray *expect(GimpProcedure *procedure, GimpProcedureConfig *config)
{
    GimpDrawable *drawable = nullptr;
    gchar *path = nullptr;
    g_object_get(config, "drawable", &drawable, "path", &path, nullptr);
    build_color_table();
    const Babl *own = gimp_drawable_get_format(drawable);
    const bool rgb = gimp_drawable_is_rgb(drawable), alpha = gimp_drawable_has_alpha(drawable);
    const Babl *bytes = babl_format_with_space(
        rgb ? (alpha ? "R'G'B'A u8" : "R'G'B' u8") : (alpha ? "Y'A u8" : "Y' u8"), own);
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle extent = *gegl_buffer_get_extent(buffer);
    const size_t n = size_t(extent.width) * extent.height;
    const int bpp = babl_format_get_bytes_per_pixel(own);
    const int bytes_bpp = babl_format_get_bytes_per_pixel(bytes);
    const bool deep = babl_format_get_type(own, 0) != babl_type("u8");
    std::vector<char> original(n * bpp), expected(n * bpp);
    std::vector<unsigned char> eight(n * bytes_bpp);
    gegl_buffer_get(buffer, &extent, 1.0, own, original.data(), GEGL_AUTO_ROWSTRIDE,
                    GEGL_ABYSS_NONE);
    if (!deep)
        gegl_buffer_get(buffer, &extent, 1.0, bytes, eight.data(), GEGL_AUTO_ROWSTRIDE,
                        GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    if (deep) {
        model_remap_format(own, reinterpret_cast<const uint8_t *>(original.data()),
                           reinterpret_cast<uint8_t *>(expected.data()), long(n));
    } else {
        for (size_t i = 0; i < n; ++i)
            model_pixel(&eight[i * bytes_bpp], &eight[i * bytes_bpp], bytes_bpp, alpha);
        babl_process(babl_fish(bytes, own), eight.data(), expected.data(), long(n));
        if (alpha) {
            const int size = bpp / babl_format_get_n_components(own);
            for (size_t i = 0; i < n; ++i)
                std::memcpy(&expected[i * bpp + bpp - size], &original[i * bpp + bpp - size],
                            size);
        }
    }
    const bool ok = write_file(path, extent.width, extent.height, own, expected);
    std::string where = path;
    g_free(path);
    g_clear_object(&drawable);
    return written(procedure, ok, where);
}

GimpValueArray *read_pixels(GimpProcedure *procedure, GimpProcedureConfig *config)
{
    GimpDrawable *drawable = nullptr;
    gchar *format_name = nullptr, *path = nullptr;
    g_object_get(config, "drawable", &drawable, "format", &format_name, "path", &path, nullptr);
    const Babl *format = format_of(drawable, format_name);
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle extent = *gegl_buffer_get_extent(buffer);
    const int bpp = babl_format_get_bytes_per_pixel(format);
    std::vector<char> data(size_t(extent.width) * extent.height * bpp);
    gegl_buffer_get(buffer, &extent, 1.0, format, data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    g_object_unref(buffer);

    const bool ok = write_file(path, extent.width, extent.height, format, data);
    std::string where = path;
    g_free(format_name);
    g_free(path);
    g_clear_object(&drawable);
    return written(procedure, ok, where);
}

GimpValueArray *write_pixels(GimpProcedure *procedure, GimpProcedureConfig *config)
{
    GimpDrawable *drawable = nullptr;
    gchar *format_name = nullptr, *path = nullptr;
    g_object_get(config, "drawable", &drawable, "format", &format_name, "path", &path, nullptr);
    const Babl *format = format_of(drawable, format_name);
    g_free(format_name);
    gchar *data = nullptr;
    gsize size = 0;
    const bool loaded = g_file_get_contents(path, &data, &size, nullptr);
    std::string where = path;
    g_free(path);
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle extent = *gegl_buffer_get_extent(buffer);
    const gsize wanted = gsize(extent.width) * extent.height * babl_format_get_bytes_per_pixel(format);
    GimpValueArray *result;
    if (!loaded || size != wanted) {
        result = failed(procedure, where + " does not hold " + std::to_string(wanted) + " bytes");
    } else {
        gegl_buffer_set(buffer, &extent, 0, format, data, GEGL_AUTO_ROWSTRIDE);
        gegl_buffer_flush(buffer);
        gimp_drawable_update(drawable, 0, 0, extent.width, extent.height);
        result = gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
    }
    g_object_unref(buffer);
    g_free(data);
    g_clear_object(&drawable);
    return result;
}

GimpValueArray *describe(GimpProcedure *procedure, GimpProcedureConfig *config)
{
    gchar *name = nullptr, *path = nullptr;
    g_object_get(config, "name", &name, "path", &path, nullptr);
    GimpProcedure *described = gimp_pdb_lookup_procedure(gimp_get_pdb(), name);
    std::string text;
    auto line = [&text](const char *key, const gchar *value) {
        text += std::string(key) + " " + (value ? value : "") + "\n";
    };
    line("exists", described ? "1" : "0");
    if (described) {
        line("blurb", gimp_procedure_get_blurb(described));
        line("help", gimp_procedure_get_help(described));
        line("authors", gimp_procedure_get_authors(described));
        line("copyright", gimp_procedure_get_copyright(described));
        line("date", gimp_procedure_get_date(described));
        line("menu-label", gimp_procedure_get_menu_label(described));
        for (GList *p = gimp_procedure_get_menu_paths(described); p; p = p->next)
            line("menu-path", static_cast<const gchar *>(p->data));
        line("image-types", gimp_procedure_get_image_types(described));
        line("sensitivity", std::to_string(gimp_procedure_get_sensitivity_mask(described)).c_str());
        gint n = 0;
        GParamSpec **args = gimp_procedure_get_arguments(described, &n);
        for (gint i = 0; i < n; ++i)
            line("argument", (std::string(args[i]->name) + " "
                              + g_type_name(G_PARAM_SPEC_VALUE_TYPE(args[i]))).c_str());
    }
    const bool ok = g_file_set_contents(path, text.c_str(), -1, nullptr);
    std::string where = path;
    g_free(name);
    g_free(path);
    return written(procedure, ok, where);
}

void put_u32(std::string &out, guint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xFF);
}

GimpValueArray *save(GimpProcedure *procedure, GimpProcedureConfig *config)
{
    GimpDrawable *drawable = nullptr;
    gchar *path = nullptr;
    g_object_get(config, "drawable", &drawable, "path", &path, nullptr);
    const Babl *own = gimp_drawable_get_format(drawable);
    const bool indexed = gimp_drawable_is_indexed(drawable);
    const bool rgb = gimp_drawable_is_rgb(drawable), alpha = gimp_drawable_has_alpha(drawable);
    // Indexed: the stored indices (and alpha) themselves.
    const Babl *format = indexed ? own
                                 : babl_format_with_space(rgb ? (alpha ? "R'G'B'A u8" : "R'G'B' u8")
                                                              : (alpha ? "Y'A u8" : "Y' u8"),
                                                          own);
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle extent = *gegl_buffer_get_extent(buffer);
    const int bpp = babl_format_get_bytes_per_pixel(format);
    std::string out;
    if (!indexed) {
        const char name[] = "lumitone";
        put_u32(out, 24 + sizeof name);
        put_u32(out, 1);
        put_u32(out, guint32(extent.width));
        put_u32(out, guint32(extent.height));
        put_u32(out, guint32(bpp));
        out += "GPAT";
        out.append(name, sizeof name);
    }
    const size_t header = out.size();
    out.resize(header + size_t(extent.width) * extent.height * bpp);
    gegl_buffer_get(buffer, &extent, 1.0, format, &out[header], GEGL_AUTO_ROWSTRIDE,
                    GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    bool ok = g_file_set_contents(path, out.data(), gssize(out.size()), nullptr);
    if (ok && indexed) {
        GimpImage *image = gimp_item_get_image(GIMP_ITEM(drawable));
        gsize size = 0;
        guchar *colormap = gimp_palette_get_colormap(gimp_image_get_palette(image),
                                                     babl_format("R'G'B' u8"), nullptr, &size);
        const std::string pal = std::string(path) + ".pal";
        ok = g_file_set_contents(pal.c_str(), reinterpret_cast<const gchar *>(colormap),
                                 gssize(size), nullptr);
        g_free(colormap);
    }
    std::string where = path;
    g_free(path);
    g_clear_object(&drawable);
    return written(procedure, ok, where);
}

GimpValueArray *run(GimpProcedure *procedure, GimpProcedureConfig *config, gpointer)
{
    const std::string name = gimp_procedure_get_name(procedure);
    if (name == "lumitone-probe-read")
        return read_pixels(procedure, config);
    if (name == "lumitone-probe-write")
        return write_pixels(procedure, config);
    if (name == "lumitone-probe-expect")
        return expect(procedure, config);
    if (name == "lumitone-probe-save")
        return save(procedure, config);
    return describe(procedure, config);
}

} // namespace

struct _LumitoneProbe {
    GimpPlugIn parent_instance;
};

G_DECLARE_FINAL_TYPE(LumitoneProbe, lumitone_probe, LUMITONE, PROBE, GimpPlugIn)
G_DEFINE_TYPE(LumitoneProbe, lumitone_probe, GIMP_TYPE_PLUG_IN)

static GList *lumitone_probe_query_procedures(GimpPlugIn *)
{
    GList *names = nullptr;
    for (const char *name : {"lumitone-probe-read", "lumitone-probe-write", "lumitone-probe-expect",
                             "lumitone-probe-save", "lumitone-probe-describe"})
        names = g_list_append(names, g_strdup(name));
    return names;
}

static GimpProcedure *lumitone_probe_create_procedure(GimpPlugIn *plug_in, const gchar *name)
{
    GimpProcedure *procedure =
        gimp_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN, run, nullptr, nullptr);
    const std::string n = name;
    const auto flags = G_PARAM_READWRITE;
    if (n == "lumitone-probe-describe") {
        // Not "procedure": a procedure's config has a property of that name.
        gimp_procedure_add_string_argument(procedure, "name", "Name", nullptr, "", flags);
    } else {
        gimp_procedure_add_drawable_argument(procedure, "drawable", "Drawable", nullptr, FALSE,
                                             flags);
        if (n != "lumitone-probe-expect" && n != "lumitone-probe-save")
            gimp_procedure_add_string_argument(procedure, "format", "Format", nullptr, "", flags);
    }
    gimp_procedure_add_string_argument(procedure, "path", "Path", nullptr, "", flags);
    return procedure;
}

static void lumitone_probe_class_init(LumitoneProbeClass *klass)
{
    GimpPlugInClass *plug_in_class = GIMP_PLUG_IN_CLASS(klass);
    plug_in_class->query_procedures = lumitone_probe_query_procedures;
    plug_in_class->create_procedure = lumitone_probe_create_procedure;
    plug_in_class->set_i18n = nullptr;
}

static void lumitone_probe_init(LumitoneProbe *) {}

GIMP_MAIN(lumitone_probe_get_type())
