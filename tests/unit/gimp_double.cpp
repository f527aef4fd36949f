// SPDX-License-Identifier: GPL-3.0-or-later
#include "gimp_double.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace gimp_double {
namespace {

// The one object behind the whole double: the C functions below take their answers from it and log
// themselves in its `calls`. host() hands out a reference to it, so a changed setting takes effect
// at the next call.
Host the_host;
GimpDrawable the_drawable;

// State of the one pixel-region iteration the double supports at a time.
struct Iteration {
    // Both regions belong to the caller and must outlive the iteration, because start_chunk()
    // rewrites their fields for each chunk.
    GimpPixelRgn *src = nullptr;
    GimpPixelRgn *dest = nullptr;
    std::vector<Chunk> plan;
    // Index of the chunk to lay next; while one is in use, `current` is a copy of plan[next - 1].
    size_t next = 0;
    // Exactly sized per chunk, so that a read or write past the last pixel
    // of the last row lands outside the allocation.
    std::unique_ptr<uint8_t[]> src_buf, dest_buf;
    std::vector<uint8_t> src_laid; // what src_buf held when handed out
    Chunk current{};
    int rowstride = 0;
} iteration;
// Only its address matters: it is the non-null handle that gimp_pixel_rgns_register returns and
// gimp_pixel_rgns_process expects back.
int iteration_token;

void record(const char *name, std::vector<double> args = {}, std::string text = {})
{
    the_host.calls.push_back(Call{name, std::move(text), std::move(args)});
}

// Replaces a buffer with zeros only when its size doesn't fit the drawable, so pixels filled in
// beforehand at the right size survive, as does shadow output already written.
void ensure_buffers()
{
    const size_t size = size_t(the_host.width) * the_host.height * the_host.bpp;
    if (the_host.pixels.size() != size)
        the_host.pixels.assign(size, 0);
    if (the_host.shadow.size() != size)
        the_host.shadow.assign(size, 0);
}

// Cuts the region along a grid anchored at the drawable's origin, not at the region's corner, row
// of tiles by row of tiles. With 64-pixel tiles, x = 10 and w = 100 give one chunk of 54 pixels
// from 10 and one of 46 from 64. The tile width must not be zero, since it divides.
std::vector<Chunk> tile_plan(const GimpPixelRgn &rgn)
{
    std::vector<Chunk> plan;
    if (rgn.w <= 0 || rgn.h <= 0)
        return plan; // an empty region yields no chunk, not empty slivers
    const int t = int(the_host.tile_width);
    for (int ty = rgn.y / t * t; ty < rgn.y + rgn.h; ty += t) {
        for (int tx = rgn.x / t * t; tx < rgn.x + rgn.w; tx += t) {
            const int x = std::max(tx, rgn.x), y = std::max(ty, rgn.y);
            const int x2 = std::min(tx + t, rgn.x + rgn.w), y2 = std::min(ty + t, rgn.y + rgn.h);
            plan.push_back(Chunk{x, y, x2 - x, y2 - y});
        }
    }
    return plan;
}

// Byte position in the packed drawable, whose rows have no padding, unlike those of a chunk. The
// cast comes first so that the product is formed in size_t.
size_t offset(int x, int y)
{
    return (size_t(y) * the_host.width + x) * the_host.bpp;
}

// Lays the next chunk into fresh buffers; false when the plan is done.
bool start_chunk()
{
    Iteration &it = iteration;
    if (it.next >= it.plan.size())
        return false;
    const Chunk c = it.current = it.plan[it.next++];
    const int bpp = int(the_host.bpp);
    it.rowstride = c.w * bpp + c.padding;
    // The last row carries no padding. For w = 3, h = 2, bpp = 4 and padding = 5 the stride is 17
    // and the size 17 + 12 = 29.
    const size_t size = c.h > 0 ? size_t(it.rowstride) * (c.h - 1) + size_t(c.w) * bpp : 0;
    it.src_buf.reset(new uint8_t[size]);
    it.dest_buf.reset(new uint8_t[size]);
    // The marker also fills the source's padding, and in the destination it lets finish_chunk()
    // tell touched padding from untouched. Pixels the caller leaves out reach the shadow as this
    // marker.
    std::memset(it.src_buf.get(), unwritten, size);
    std::memset(it.dest_buf.get(), unwritten, size);
    for (int row = 0; row < c.h; ++row)
        std::memcpy(it.src_buf.get() + size_t(row) * it.rowstride,
                    the_host.pixels.data() + offset(c.x, c.y + row), size_t(c.w) * bpp);
    it.src_laid.assign(it.src_buf.get(), it.src_buf.get() + size);
    // The regions only borrow the buffers. The next start_chunk() or a reset() frees them, so a
    // `data` pointer kept from an earlier chunk is dead.
    for (GimpPixelRgn *rgn : {it.src, it.dest}) {
        rgn->data = rgn == it.src ? it.src_buf.get() : it.dest_buf.get();
        rgn->x = c.x;
        rgn->y = c.y;
        rgn->w = c.w;
        rgn->h = c.h;
        rgn->rowstride = it.rowstride;
    }
    return true;
}

// Judges and commits the chunk the caller has just worked on: a changed source byte or a write
// into destination padding counts as stray, and the pixel rows go to the shadow. It needs
// `current` and the buffers as start_chunk() left them, so it must run before the next chunk is
// laid.
void finish_chunk()
{
    const Iteration &it = iteration;
    const Chunk &c = it.current;
    const size_t row_bytes = size_t(c.w) * the_host.bpp;
    for (size_t i = 0; i < it.src_laid.size(); ++i) {
        the_host.stray_writes += it.src_buf[i] != it.src_laid[i];
        // The remainder is the byte's column. With a stride of 17 and 12 pixel bytes, byte 13 is
        // padding, while byte 17 is column 0 of the next row.
        if (i % size_t(it.rowstride) >= row_bytes)
            the_host.stray_writes += it.dest_buf[i] != unwritten;
    }
    // Only the shadow changes; `pixels` keeps the input, so later chunks still read unconverted
    // data.
    for (int row = 0; row < c.h; ++row)
        std::memcpy(the_host.shadow.data() + offset(c.x, c.y + row),
                    it.dest_buf.get() + size_t(row) * it.rowstride, row_bytes);
}

} // namespace

// An explicit format wins over the flags. Otherwise RGB with alpha gives "R'G'B'A u8" and gray
// without alpha "Y' u8".
std::string format_name()
{
    if (!the_host.format.empty())
        return the_host.format;
    return std::string(the_host.is_rgb ? "R'G'B'" : "Y'") + (the_host.has_alpha ? "A" : "") + " u8";
}

Host &host()
{
    return the_host;
}

// Also frees the current chunk's buffers and the call log, which ends the life of region data and
// of pointers from calls_named().
void reset()
{
    the_host = Host{};
    iteration = Iteration{};
}

std::vector<std::string> call_names()
{
    std::vector<std::string> names;
    for (const Call &c : the_host.calls)
        names.push_back(c.name);
    return names;
}

// The pointers lead into the_host.calls. Recording another call may move that vector, so use them
// before calling the double again.
std::vector<const Call *> calls_named(const std::string &name)
{
    std::vector<const Call *> found;
    for (const Call &c : the_host.calls)
        if (c.name == name)
            found.push_back(&c);
    return found;
}

} // namespace gimp_double

using gimp_double::record;
using gimp_double::the_host;

extern "C" {

void gimp_install_procedure(const gchar *name, const gchar *blurb, const gchar *help,
                            const gchar *author, const gchar *copyright, const gchar *date,
                            const gchar *menu_label, const gchar *image_types,
                            GimpPDBProcType type, gint n_params, gint n_return_vals,
                            const GimpParamDef *params, const GimpParamDef *return_vals)
{
    std::string text;
    // All eight strings must be non-null, as each is turned into a std::string. They are joined
    // with "|" in this order, and the trailing separator is dropped below.
    for (const gchar *s : {name, blurb, help, author, copyright, date, menu_label, image_types})
        text += std::string(s) + "|";
    text.pop_back();
    // The last number tells only whether a return_vals array was passed, not what it held.
    record("gimp_install_procedure",
           {double(type), double(n_params), double(n_return_vals), return_vals ? 1.0 : 0.0}, text);
    the_host.installed_params.assign(params, params + n_params);
}

gboolean gimp_plugin_menu_register(const gchar *procedure_name, const gchar *menu_path)
{
    record("gimp_plugin_menu_register", {}, std::string(procedure_name) + "|" + menu_path);
    return TRUE;
}

// The call is logged even when the drawable is missing and null comes back. Every successful call
// refills the same static object, so an earlier result changes along with it.
GimpDrawable *gimp_drawable_get(gint32 drawable_ID)
{
    record("gimp_drawable_get", {double(drawable_ID)});
    if (!the_host.drawable_exists)
        return nullptr;
    gimp_double::ensure_buffers();
    gimp_double::the_drawable = GimpDrawable{};
    gimp_double::the_drawable.drawable_id = drawable_ID;
    gimp_double::the_drawable.width = the_host.width;
    gimp_double::the_drawable.height = the_host.height;
    gimp_double::the_drawable.bpp = the_host.bpp;
    return &gimp_double::the_drawable;
}

void gimp_drawable_detach(GimpDrawable *drawable)
{
    record("gimp_drawable_detach", {double(drawable->drawable_id)});
}

gboolean gimp_drawable_is_rgb(gint32 drawable_ID)
{
    record("gimp_drawable_is_rgb", {double(drawable_ID)});
    return the_host.is_rgb;
}

gboolean gimp_drawable_is_gray(gint32 drawable_ID)
{
    record("gimp_drawable_is_gray", {double(drawable_ID)});
    return the_host.is_gray;
}

gboolean gimp_item_is_group(gint32 item_ID)
{
    record("gimp_item_is_group", {double(item_ID)});
    return the_host.is_group;
}

gboolean gimp_drawable_has_alpha(gint32 drawable_ID)
{
    record("gimp_drawable_has_alpha", {double(drawable_ID)});
    return the_host.has_alpha;
}

gboolean gimp_drawable_mask_bounds(gint32 drawable_ID, gint *x1, gint *y1, gint *x2, gint *y2)
{
    record("gimp_drawable_mask_bounds", {double(drawable_ID)});
    *x1 = the_host.mask_x1;
    *y1 = the_host.mask_y1;
    *x2 = the_host.mask_x2;
    *y2 = the_host.mask_y2;
    return TRUE;
}

guint gimp_tile_width(void)
{
    record("gimp_tile_width");
    return the_host.tile_width;
}

void gimp_tile_cache_ntiles(gulong ntiles)
{
    record("gimp_tile_cache_ntiles", {double(ntiles)});
}

gboolean gimp_progress_init(const gchar *message)
{
    record("gimp_progress_init", {}, message);
    return TRUE;
}

gboolean gimp_progress_update(gdouble percentage)
{
    record("gimp_progress_update", {percentage});
    return TRUE;
}

gboolean gimp_displays_flush(void)
{
    record("gimp_displays_flush");
    return TRUE;
}

// Leaves `data` null: there are no pixels to reach until gimp_pixel_rgns_register lays the first
// chunk, which also replaces the position, size and stride set here.
void gimp_pixel_rgn_init(GimpPixelRgn *pr, GimpDrawable *drawable, gint x, gint y, gint width,
                         gint height, gint dirty, gint shadow)
{
    record("gimp_pixel_rgn_init",
           {double(x), double(y), double(width), double(height), double(dirty), double(shadow)});
    *pr = GimpPixelRgn{};
    pr->drawable = drawable;
    pr->bpp = gint(drawable->bpp);
    pr->rowstride = gint(drawable->bpp) * width;
    pr->x = x;
    pr->y = y;
    pr->w = width;
    pr->h = height;
    pr->dirty = dirty;
    pr->shadow = shadow;
}

// Reads exactly two region pointers whatever nrgns says, source first and destination second.
gpointer gimp_pixel_rgns_register(gint nrgns, ...)
{
    record("gimp_pixel_rgns_register", {double(nrgns)});
    va_list ap;
    va_start(ap, nrgns);
    gimp_double::Iteration &it = gimp_double::iteration;
    it = gimp_double::Iteration{};
    it.src = va_arg(ap, GimpPixelRgn *);
    it.dest = va_arg(ap, GimpPixelRgn *);
    va_end(ap);
    // Chunks set on the host replace the tiling, which lets a test choose odd shapes and row
    // padding.
    it.plan = the_host.chunks.empty() ? gimp_double::tile_plan(*it.src) : the_host.chunks;
    // An empty plan returns null, so a loop over the handle doesn't run at all.
    return gimp_double::start_chunk() ? &gimp_double::iteration_token : nullptr;
}

// Commits the finished chunk before laying the next, because start_chunk() frees its buffers. The
// last chunk therefore reaches the shadow only if the caller makes this call after it too, the one
// that returns null.
gpointer gimp_pixel_rgns_process(gpointer pri_ptr)
{
    record("gimp_pixel_rgns_process");
    if (pri_ptr != &gimp_double::iteration_token)
        return nullptr;
    gimp_double::finish_chunk();
    return gimp_double::start_chunk() ? pri_ptr : nullptr;
}

guint gimp_tile_height(void)
{
    record("gimp_tile_height");
    return the_host.tile_height;
}

// Only "gimp-drawable-get-format", answered with the drawable's format.
GimpParam *gimp_run_procedure(const gchar *name, gint *n_return_vals, ...)
{
    record("gimp_run_procedure", {}, name);
    // Static, so the result outlives the call without being allocated; the next call overwrites
    // it. gimp_destroy_params accordingly frees nothing.
    static std::string format;
    static GimpParam values[2];
    format = gimp_double::format_name();
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_SUCCESS;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = &format[0];
    *n_return_vals = 2;
    return values;
}

void gimp_destroy_params(GimpParam * /*params*/, gint n_params)
{
    record("gimp_destroy_params", {double(n_params)});
}

gboolean gimp_plugin_enable_precision(void)
{
    record("gimp_plugin_enable_precision");
    return TRUE;
}

const Babl *gimp_drawable_get_format(gint32 drawable_ID)
{
    record("gimp_drawable_get_format", {double(drawable_ID)});
    return babl_format(gimp_double::format_name().c_str());
}

// A GEGL buffer over the double's own bytes, so that what the pass writes
// lands in `shadow` and what it reads comes from `pixels`.
static GeglBuffer *buffer_over(std::vector<uint8_t> &bytes)
{
    // Must come before bytes.data(): resizing the vector would leave the GEGL buffer on freed
    // memory. The buffer works on these bytes directly, so the vector must keep its size while the
    // buffer is in use.
    gimp_double::ensure_buffers();
    const GeglRectangle extent = {0, 0, gint(the_host.width), gint(the_host.height)};
    return gegl_buffer_linear_new_from_data(bytes.data(), babl_format(gimp_double::format_name().c_str()),
                                            &extent, gint(the_host.width * the_host.bpp),
                                            nullptr, nullptr);
}

GeglBuffer *gimp_drawable_get_buffer(gint32 drawable_ID)
{
    record("gimp_drawable_get_buffer", {double(drawable_ID)});
    return buffer_over(the_host.pixels);
}

GeglBuffer *gimp_drawable_get_shadow_buffer(gint32 drawable_ID)
{
    record("gimp_drawable_get_shadow_buffer", {double(drawable_ID)});
    return buffer_over(the_host.shadow);
}

void gimp_drawable_flush(GimpDrawable *drawable)
{
    record("gimp_drawable_flush", {double(drawable->drawable_id)});
}

// Only logs the request. The shadow is not copied into `pixels`, so afterwards the input and the
// output can still be compared.
gboolean gimp_drawable_merge_shadow(gint32 drawable_ID, gboolean undo)
{
    record("gimp_drawable_merge_shadow", {double(drawable_ID), double(undo)});
    return TRUE;
}

gboolean gimp_drawable_update(gint32 drawable_ID, gint x, gint y, gint width, gint height)
{
    record("gimp_drawable_update",
           {double(drawable_ID), double(x), double(y), double(width), double(height)});
    return TRUE;
}

} // extern "C"
