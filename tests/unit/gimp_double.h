// SPDX-License-Identifier: GPL-3.0-or-later
// A recording stand-in for the libgimp calls the plug-in makes, compiled
// against libgimp's own headers and linked into unit tests in its place. It
// shows what the real host can't: the order of calls, their arguments
// (progress values, the undo flag) and exactly which bytes the pass writes.
#pragma once

#include <libgimp/gimp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gimp_double {

struct Call {
    std::string name;
    std::string text;         // string arguments, joined by '|'
    std::vector<double> args; // numeric arguments in order
};

// A rectangle in drawable coordinates that the pixel-region iterator hands
// out as one chunk, with `padding` extra bytes at the end of each row.
struct Chunk {
    int x, y, w, h;
    int padding = 0;
};

struct Host {
    gint32 drawable_id = 7;
    bool drawable_exists = true; // false: gimp_drawable_get returns null, as for ID -1
    guint width = 300;
    guint height = 200;
    guint bpp = 3;
    bool is_rgb = true;
    bool is_gray = false;
    bool is_group = false; // a layer group, reported RGB or gray all the same
    bool has_alpha = false;
    gint mask_x1 = 0, mask_y1 = 0, mask_x2 = 300, mask_y2 = 200;
    guint tile_width = 64;
    guint tile_height = 64;

    // The drawable's own babl format; empty: the 8-bit perceptual one of its
    // kind. `pixels` and `shadow` hold its bytes (set `bpp` to its bytes per
    // pixel), and the GEGL buffers handed out lie over them.
    std::string format;

    // Chunks to hand out, in order. Empty: square tiles of `tile_width` on
    // the drawable's grid, cut to the region, row by row.
    std::vector<Chunk> chunks;

    // The drawable's bytes (width * height * bpp, rows packed) and its shadow,
    // which starts zeroed as the host's does. Empty pixels are made zero.
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> shadow;

    // Bytes the pass changed that it must leave alone: any byte of a source
    // chunk, and the row padding of a destination chunk (in the real host
    // that padding is the rest of the tile, pixels outside the region).
    size_t stray_writes = 0;

    std::vector<Call> calls;
    std::vector<GimpParamDef> installed_params; // copied from gimp_install_procedure
};

// The one host the stand-in functions talk to. reset() puts back the defaults.
Host &host();
void reset();

// The babl name of the drawable's format (Host::format or its default).
std::string format_name();

std::vector<std::string> call_names();
std::vector<const Call *> calls_named(const std::string &name);

// Byte value the double fills each destination chunk with before handing it
// out, so that a byte the pass fails to write shows up in the shadow.
constexpr uint8_t unwritten = 0xA5;

} // namespace gimp_double
