// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for lumitone-gegl-worker that converts nothing: each request's
// input is copied to its output as it is, and the reply sent at once, with
// no GEGL start and no flush. lumitone-batch run with it (through
// LUMITONE_GEGL_WORKER) measures the command alone: its start, its loop
// over the files and its own flushes, the most it can do whatever the
// worker does. Asked --gimp-export or --tiff-export, it answers as the real
// worker (REAL_WORKER) does, so that the command routes files the same.
#include "request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool copy(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = out >= 0;
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; ok && (got = read(in, buffer.data(), buffer.size())) != 0;)
        ok = got > 0 && write(out, buffer.data(), size_t(got)) == got;
    close(in);
    return out >= 0 && close(out) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::string(argv[1]) == "--gimp-export" ||
                      std::string(argv[1]) == "--tiff-export")) {
        execl(REAL_WORKER, REAL_WORKER, argv[1], static_cast<char *>(nullptr));
        return 127;
    }
    std::printf("(ready)\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::optional<gegl_engine::Request> request = gegl_engine::parse_request(line);
        if (!request) return 2;
        std::string reply = copy(request->input, request->output)
                                ? gegl_engine::ok_reply(request->id)
                                : gegl_engine::error_reply(request->id, "could not copy it");
        if (std::fwrite(reply.data(), 1, reply.size(), stdout) != reply.size() ||
            std::fflush(stdout) != 0)
            return 1;
    }
    return 0;
}
