// SPDX-License-Identifier: GPL-3.0-or-later
// One PNG through the GEGL engine's steps, each timed alone, median of
// ROUNDS: loading (gegl:png-load), the filter between its two format
// conversions, the same conversions without it, and saving (gegl:png-save at
// LEVEL). What a conversion by GEGL is made of, and which part is the floor.
//
//   gegl_phases MODULE_DIR INPUT.png OUTPUT.png LEVEL ROUNDS
#include "lumitone_identity.h"

#include <gegl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Runs the step once and returns the elapsed wall time in seconds. The steady clock keeps a change
// of the system time out of the result, and whatever the step builds or frees counts as part of
// it.
double seconds_of(const std::function<void()> &step) {
    auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. `values` must not be empty. An
// even count gives the upper of the two middle values: with 4 entries, index 2, the third
// smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `source` through `operations` (NULL-separated names; none: a plain copy)
// into a new buffer in `format`.
GeglBuffer *through(GeglBuffer *source, const Babl *format, bool filter) {
    // Filled in through the sink's "buffer" property when the graph is processed; the caller then
    // owns the reference and must release it.
    GeglBuffer *result = nullptr;
    GeglNode *graph = gegl_node_new();
    GeglNode *from = gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer",
                                         source, nullptr);
    GeglNode *in = gegl_node_new_child(graph, "operation", "gegl:convert-format", "format",
                                       format, nullptr);
    // gegl:nop keeps the graph the same shape without the filter, so the two timings differ by the
    // operation itself.
    GeglNode *op = gegl_node_new_child(graph, "operation",
                                       filter ? LUMITONE_OPERATION : "gegl:nop", nullptr);
    GeglNode *out = gegl_node_new_child(graph, "operation", "gegl:convert-format", "format",
                                        format, nullptr);
    GeglNode *sink = gegl_node_new_child(graph, "operation", "gegl:buffer-sink", "buffer",
                                         &result, nullptr);
    gegl_node_link_many(from, in, op, out, sink, nullptr);
    // Linking computes nothing; the pixels are pulled through the chain here.
    gegl_node_process(sink);
    g_object_unref(graph);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: gegl_phases MODULE_DIR INPUT.png OUTPUT.png LEVEL ROUNDS\n");
        return 2;
    }
    const char *input = argv[2], *output = argv[3];
    // At least one round, so `median` never gets an empty list: "0" or a word counts as 1.
    int level = std::atoi(argv[4]), rounds = std::max(1, std::atoi(argv[5]));
    gegl_init(nullptr, nullptr);
    // One thread, so the figures measure work done and not how well it spreads over cores.
    g_object_set(gegl_config(), "threads", 1, nullptr);
    // The folder is loaded only if GEGL did not already find the operation at start; the second
    // check catches a folder that lacks it.
    if (!gegl_has_operation(LUMITONE_OPERATION)) gegl_load_module_directory(argv[1]);
    if (!gegl_has_operation(LUMITONE_OPERATION)) {
        std::fprintf(stderr, "gegl_phases: no operation %s in %s\n", LUMITONE_OPERATION, argv[1]);
        return 1;
    }
    std::vector<double> load, filter, copy, save;
    for (int r = 0; r < rounds; ++r) {
        GeglBuffer *source = nullptr;
        load.push_back(seconds_of([&] {
            GeglNode *graph = gegl_node_new();
            GeglNode *png = gegl_node_new_child(graph, "operation", "gegl:png-load", "path",
                                                input, nullptr);
            GeglNode *sink = gegl_node_new_child(graph, "operation", "gegl:buffer-sink",
                                                 "buffer", &source, nullptr);
            gegl_node_link(png, sink);
            gegl_node_process(sink);
            g_object_unref(graph);
        }));
        // The 8-bit format takes the source's own colour space, so the conversions change the
        // encoding but not the primaries.
        const Babl *format = babl_format_with_space(
            "R'G'B' u8", babl_format_get_space(gegl_buffer_get_format(source)));
        GeglBuffer *converted = nullptr;
        filter.push_back(seconds_of([&] { converted = through(source, format, true); }));
        // The copy is dropped at once, within the timed step; the filtered buffer outlives its
        // step because saving needs it.
        copy.push_back(seconds_of([&] { g_object_unref(through(source, format, false)); }));
        save.push_back(seconds_of([&] {
            GeglNode *graph = gegl_node_new();
            GeglNode *from = gegl_node_new_child(graph, "operation", "gegl:buffer-source",
                                                 "buffer", converted, nullptr);
            GeglNode *png = gegl_node_new_child(graph, "operation", "gegl:png-save", "path",
                                                output, "compression", level, "bitdepth", 8,
                                                nullptr);
            gegl_node_link(from, png);
            gegl_node_process(png);
            g_object_unref(graph);
        }));
        // Both buffers are made anew each round and released here, so memory does not grow with
        // ROUNDS.
        g_object_unref(converted);
        g_object_unref(source);
    }
    // Each median is taken on its own, so the four may come from different rounds. Filter less
    // copy estimates the operation alone: 0.050 s against 0.030 s leaves about 0.020 s.
    std::printf("load %.3f s, filter %.3f s (the same conversions without it %.3f s), "
                "save at level %d %.3f s\n",
                median(load), median(filter), median(copy), level, median(save));
    gegl_exit();
    return 0;
}
