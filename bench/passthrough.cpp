// SPDX-License-Identifier: GPL-3.0-or-later
// A plug-in that does everything "mean_hue_remap" does with the host except
// the conversion: the same registration, tile cache and walk over the pixel
// regions (the filter's own code), but the bytes are copied unchanged. Its
// time is the floor that the host's tile traffic sets for any such filter,
// which is what the host benchmark measures the real filter against.
#include "drawable_pass.h"

#include <cstring>

namespace {

void query()
{
    install_drawable_procedure("lumitone_passthrough", "lumitone benchmark floor",
                               "Copies the drawable through its shadow tiles unchanged", "2024",
                               nullptr, "RGB*, GRAY*");
}

void copy_row(const uint8_t *src, uint8_t *dest, int width, int bpp, bool /*has_alpha*/)
{
    std::memcpy(dest, src, size_t(width) * bpp);
}

void run(const gchar *, gint, const GimpParam *param, gint *nreturn_vals,
         GimpParam **return_vals)
{
    static GimpParam values[1];
    GimpDrawable *drawable = gimp_drawable_get(param[2].data.d_drawable);

    prepare_pass(drawable);
    walk_drawable(drawable, copy_row);

    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_SUCCESS;
    gimp_drawable_detach(drawable);
}

} // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
