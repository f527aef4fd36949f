// SPDX-License-Identifier: GPL-3.0-or-later
// lumitone-gegl-worker: lumitone-batch's engine without GIMP. One GEGL start,
// then one file per request line on standard input, one reply line each on
// standard output (batch/lumitone_batch/request.py has the format). What the
// libraries print goes to standard error, the worker's log.
//
//   lumitone-gegl-worker [--module-dir DIR] [--threads N] [--cache-mib N]
//   lumitone-gegl-worker --tiff-export
//
// DIR holds the filter's operation module, loaded when GEGL does not find
// it by itself; N threads and a tile cache of N MiB for GEGL. --tiff-export
// prints whose TIFF export it writes (GIMP's major.minor, an empty line for
// none), without starting GEGL.
#include "convert.h"
#include "request.h"
#include "tiff_convert.h"

#include <gegl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

bool send(const std::string &line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fflush(stdout) == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: lumitone-gegl-worker [--module-dir DIR] [--threads N] [--cache-mib N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--tiff-export") {
        std::printf("%s\n", gegl_engine::tiff_export());
        return 0;
    }
    std::string module_dir;
    long threads = 1, cache_mib = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        char *end = nullptr;
        if (arg == "--module-dir") {
            module_dir = argv[++i];
        } else if (arg == "--threads") {
            threads = std::strtol(argv[++i], &end, 10);
            if (*end || threads < 1) return usage();
        } else if (arg == "--cache-mib") {
            cache_mib = std::strtol(argv[++i], &end, 10);
            if (*end || cache_mib < 0) return usage();
        } else {
            return usage();
        }
    }
    gegl_init(nullptr, nullptr);
    g_object_set(gegl_config(), "threads", static_cast<gint>(threads), nullptr);
    if (cache_mib > 0)
        g_object_set(gegl_config(), "tile-cache-size", static_cast<guint64>(cache_mib) << 20,
                     nullptr);
    gegl_engine::Outcome ready = gegl_engine::load_operation(module_dir);
    if (!ready.ok) {
        std::fprintf(stderr, "lumitone-gegl-worker: %s\n", ready.error.c_str());
        gegl_exit();
        return 1;
    }
    int status = 0;
    if (send("(ready)\n")) {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::optional<gegl_engine::Request> request = gegl_engine::parse_request(line);
            if (!request) {
                std::fprintf(stderr, "lumitone-gegl-worker: not a request: %.200s\n", line.c_str());
                status = 2;
                break;
            }
            gegl_engine::Outcome outcome = gegl_engine::convert(*request);
            if (!send(outcome.ok ? gegl_engine::ok_reply(request->id)
                                 : gegl_engine::error_reply(request->id, outcome.error,
                                                            outcome.hand_back)))
                break;  // lumitone-batch went away
        }
    }
    gegl_exit();
    return status;
}
