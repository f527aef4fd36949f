// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert.h"

#include "lumitone_identity.h"

#include <fcntl.h>
#include <gegl.h>
#include <gegl-metadatahash.h>
#include <gexiv2/gexiv2.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace gegl_engine {
namespace {

// GIMP's own zlib level for PNG, used where the user gave none.
constexpr int GIMP_PNG_COMPRESSION = 9;

// What the libraries said during the current file, each message once
// (a saver on a full disk says the same for every block).
std::string messages;

void keep(const std::string &text) {
    if (text.empty() || messages.find(text) != std::string::npos) return;
    if (!messages.empty()) messages += "; ";
    messages += text;
}

void keep_message(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer) {
    if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) keep(text);
    // Also in the worker's log, whose last lines lumitone-batch quotes when a
    // worker ends.
    std::fprintf(stderr, "%s: %s\n", domain ? domain : "worker", text);
}

void keep_printerr(const gchar *text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    keep(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

Outcome failure(std::string why, bool hand_back = false) {
    if (!messages.empty()) why += " (" + messages + ")";
    return Outcome{false, why, hand_back};
}

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// The models and component types whose bytes the filter takes as they are
// (or, for gray, made RGB as GIMP does); a loader that gives anything else
// has read a file this path was not proven on.
bool taken(const Babl *format, bool *alpha, int *depth) {
    const char *model = babl_get_name(babl_format_get_model(format));
    const char *type = babl_get_name(babl_format_get_type(format, 0));
    static const char *const models[] = {"R'G'B'", "R'G'B'A", "Y'", "Y'A"};
    bool known = false;
    for (const char *m : models) known = known || std::strcmp(model, m) == 0;
    if (!known) return false;
    if (std::strcmp(type, "u8") == 0) {
        *depth = 8;
    } else if (std::strcmp(type, "u16") == 0) {
        *depth = 16;
    } else {
        return false;
    }
    *alpha = babl_format_has_alpha(format);
    return true;
}

// Exiv2's warnings and errors join the file's messages: a metadata block
// it could not parse (XMP that is not XML) is read as none, and copying
// that would lose it without a word.
void keep_exiv2_message(GExiv2LogLevel level, const gchar *text) {
    if (level < GEXIV2_LOG_LEVEL_WARN) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    keep(line);
    std::fprintf(stderr, "exiv2: %s\n", line.c_str());
}

// The input's EXIF, XMP and IPTC, read before the filter: a file whose
// metadata exiv2 can't read whole is GIMP's to judge (GIMP 2.10, 3.0 and
// 3.2 report it as damaged), not one to convert without it.
Outcome read_metadata(const std::string &input, Owned<GExiv2Metadata> *metadata) {
    metadata->reset(gexiv2_metadata_new());
    GError *error = nullptr;
    if (!gexiv2_metadata_open_path(metadata->get(), input.c_str(), &error)) {
        std::string why = std::string("its metadata could not be read: ") + error->message;
        g_error_free(error);
        return Outcome{false, why, true};
    }
    if (!messages.empty()) return failure("its metadata could not be read whole", true);
    return Outcome{true, ""};
}

// The EXIF, XMP and IPTC read from the input into `output`. The comment is
// carried by gegl:png-save from what gegl:png-load read, as the text chunk
// GIMP writes.
Outcome copy_metadata(GExiv2Metadata *metadata, const std::string &output) {
    if (!gexiv2_metadata_has_exif(metadata) && !gexiv2_metadata_has_xmp(metadata) &&
        !gexiv2_metadata_has_iptc(metadata))
        return Outcome{true, ""};
    gexiv2_metadata_clear_comment(metadata);
    GError *error = nullptr;
    if (!gexiv2_metadata_save_file(metadata, output.c_str(), &error)) {
        std::string why = std::string("its metadata could not be written: ") + error->message;
        g_error_free(error);
        return Outcome{false, why};
    }
    return Outcome{true, ""};
}

// GIMP's PNG export writes a fully transparent pixel's colour as black
// (its "save colour values from transparent pixels" is off by default).
void clear_transparent(std::uint8_t *pixels, long count, int depth) {
    const int size = depth / 8, bpp = 4 * size;
    for (long i = 0; i < count; ++i) {
        std::uint8_t *pixel = pixels + i * bpp;
        bool clear = true;
        for (int b = 0; b < size; ++b) clear = clear && pixel[3 * size + b] == 0;
        if (clear) std::memset(pixel, 0, 3 * size);
    }
}

void clear_transparent(GeglBuffer *buffer, int depth) {
    GeglBufferIterator *it = gegl_buffer_iterator_new(
        buffer, nullptr, 0, gegl_buffer_get_format(buffer), GEGL_ACCESS_READWRITE,
        GEGL_ABYSS_NONE, 1);
    while (gegl_buffer_iterator_next(it))
        clear_transparent(static_cast<std::uint8_t *>(it->items[0].data), it->length, depth);
}

bool synced(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace

const std::string &reported() { return messages; }

Outcome load_operation(const std::string &module_dir) {
    g_log_set_default_handler(keep_message, nullptr);
    g_set_printerr_handler(keep_printerr);
    gexiv2_log_set_handler(keep_exiv2_message);
    if (!gegl_has_operation(LUMITONE_OPERATION) && !module_dir.empty())
        gegl_load_module_directory(module_dir.c_str());
    if (!gegl_has_operation(LUMITONE_OPERATION))
        return failure("GEGL has no operation " LUMITONE_OPERATION);
    static const char *const needed[] = {"gegl:png-load", "gegl:png-save", "gegl:buffer-sink",
                                         "gegl:buffer-source", "gegl:convert-format"};
    for (const char *name : needed)
        if (!gegl_has_operation(name)) return failure(std::string("GEGL has no operation ") + name);
    return Outcome{true, ""};
}

// lumitone-batch tells the errors of writing the output by how they begin
// (WRITING in batch/lumitone_batch/pool.py).
Outcome convert(const Request &request) {
    messages.clear();
    Owned<GeglNode> graph(gegl_node_new());
    Owned<GeglMetadataStore> store(gegl_metadata_hash_new());
    GeglNode *load = gegl_node_new_child(graph.get(), "operation", "gegl:png-load", "path",
                                         request.input.c_str(), "metadata", store.get(), nullptr);
    // The size from the header alone, before any pixel is read.
    GeglRectangle box = gegl_node_get_bounding_box(load);
    if (box.width <= 0 || box.height <= 0) return failure("GEGL could not load it", true);
    std::int64_t pixels = std::int64_t(box.width) * box.height;
    if (request.max_pixels && *request.max_pixels > 0 && pixels > *request.max_pixels)
        return Outcome{false, "it has " + std::to_string(box.width) + " x " +
                                  std::to_string(box.height) + " pixels, more than --max-pixels " +
                                  std::to_string(*request.max_pixels) +
                                  "; raise --max-pixels to convert it"};

    GeglBuffer *loaded = nullptr;
    GeglNode *sink = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-sink", "buffer",
                                         &loaded, nullptr);
    gegl_node_link(load, sink);
    gegl_node_process(sink);
    Owned<GeglBuffer> source(loaded);
    if (!source || !messages.empty()) return failure("GEGL could not load it whole", true);
    Owned<GExiv2Metadata> metadata;
    Outcome read = read_metadata(request.input, &metadata);
    if (!read.ok) return read;

    const Babl *format = gegl_buffer_get_format(source.get());
    bool alpha = false;
    int depth = 8;
    if (!taken(format, &alpha, &depth))
        return failure(std::string("GEGL read it as ") + babl_get_name(format) +
                       ", which this engine does not take",
                       true);
    std::string name = std::string(alpha ? "R'G'B'A " : "R'G'B' ") + (depth == 16 ? "u16" : "u8");
    const Babl *rgb = babl_format_with_space(name.c_str(), babl_format_get_space(format));

    // Gray made RGB first, by babl, as GIMP's conversion to RGB makes it.
    GeglBuffer *converted = nullptr;
    GeglNode *from = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-source", "buffer",
                                         source.get(), nullptr);
    GeglNode *made_rgb = gegl_node_new_child(graph.get(), "operation", "gegl:convert-format",
                                             "format", rgb, nullptr);
    GeglNode *filter = gegl_node_new_child(graph.get(), "operation", LUMITONE_OPERATION, nullptr);
    GeglNode *back = gegl_node_new_child(graph.get(), "operation", "gegl:convert-format",
                                         "format", rgb, nullptr);
    GeglNode *result = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-sink", "buffer",
                                           &converted, nullptr);
    gegl_node_link_many(from, made_rgb, filter, back, result, nullptr);
    gegl_node_process(result);
    Owned<GeglBuffer> output(converted);
    if (!output || !messages.empty()) return failure("the filter failed");
    if (alpha) clear_transparent(output.get(), depth);

    GeglNode *stored = gegl_node_new_child(graph.get(), "operation", "gegl:buffer-source",
                                           "buffer", output.get(), nullptr);
    GeglNode *save = gegl_node_new_child(
        graph.get(), "operation", "gegl:png-save", "path", request.output.c_str(), "compression",
        request.png_compression.value_or(GIMP_PNG_COMPRESSION), "bitdepth", depth, "metadata",
        store.get(), nullptr);
    gegl_node_link(stored, save);
    gegl_node_process(save);
    if (!messages.empty()) return failure("GEGL could not save it");

    Outcome copied = copy_metadata(metadata.get(), request.output);
    if (!copied.ok) return copied;
    if (!synced(request.output)) return failure("the output could not be written to disk");
    return Outcome{true, ""};
}

}  // namespace gegl_engine
