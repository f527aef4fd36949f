// SPDX-License-Identifier: GPL-3.0-or-later
// One PNG to one PNG through GEGL alone: gegl:png-load, the filter's
// operation, our own PNG writer (png_write.h), and the input's EXIF, XMP and
// IPTC copied with gexiv2; an 8-bit RGB or RGBA PNG is read by libpng and
// converted by the operation's own kernel, the bytes GEGL's path gives it.
// What lumitone-batch sends here is what it has found this path gives
// exactly as GIMP's does (batch/lumitone_batch/engines.py).
#pragma once

#include "request.h"

#include <gegl.h>
#include <gexiv2/gexiv2.h>

#include <memory>
#include <string>
#include <vector>

namespace gegl_engine {

struct Outcome {
    bool ok = false;
    std::string error;  // why not, in words a person can act on
    // Not a file this engine converts exactly as GIMP would (damaged, or
    // of a kind GEGL reads otherwise): GIMP may take it instead.
    bool hand_back = false;
};

// How GEGL is to be started (start_gegl).
struct GeglSetup {
    // The filter's operation module, loaded if GEGL does not find it by
    // itself ("" for none).
    std::string module_dir;
    // GEGL's own module folder, loaded whole where GEGL was started on
    // fewer modules than hold the operations the worker uses ("" for none).
    std::string gegl_dir;
    int threads = 1;
    long cache_mib = 0;  // GEGL's tile cache; 0 leaves GEGL's own
};

// Once per process, before the first file: what every file needs (the
// colour table of the kernel, the handlers that collect what the libraries
// say), and `setup` kept for start_gegl. GEGL itself is not started.
void prepare(const GeglSetup &setup);

// GEGL started by the first file that needs it, once: its start (babl's
// tables, GEGL's modules) is about 50 ms of CPU, most of a worker's own,
// and an 8-bit RGB or RGBA PNG converted without GEGL's loader needs none
// of it. Then whether the filter's operation is there, and GEGL's own
// operations that the worker uses; later calls give the first outcome.
Outcome start_gegl();

// GEGL ended, where it was started.
void stop_gegl();

// Writes request.output; on failure nothing worth keeping is left there.
// The output is not yet flushed to disk: flush_to_disk() does that, which
// the worker runs beside the next file's conversion.
Outcome convert(const Request &request);

// Threads that deflate one PNG's strips side by side (1 at first).
void set_deflate_threads(int threads);

// The error of a failed flush_to_disk (lumitone-batch tells it as one of
// writing the output, by how it begins).
inline const char *const NOT_ON_DISK = "the output could not be written to disk";

// A GObject of ours, unref'd when it goes.
struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// `source` through the filter: made `rgb` first (gray made RGB by babl, as
// GIMP's conversion to RGB makes it), the operation, then `rgb` again. A
// new buffer, or none where GEGL failed (reported() says what it said).
Owned<GeglBuffer> remapped(GeglBuffer *source, const Babl *rgb);

// Whether the metadata holds `tag`, in either gexiv2's names for it.
bool has_tag(GExiv2Metadata *metadata, const char *tag);

// What GLib was told (warnings, criticals, printerr) during the last call.
const std::string &reported();

}  // namespace gegl_engine
