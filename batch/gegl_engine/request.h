// SPDX-License-Identifier: GPL-3.0-or-later
// The request lines that lumitone-batch sends its workers (described in
// batch/lumitone_batch/request.py), read without any Scheme: an association
// list of our own symbols, numbers, #t/#f, and names as Unicode code points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gegl_engine {

struct Request {
    long id = 0;
    std::string input;   // UTF-8
    std::string output;  // UTF-8
    bool flatten = false;
    std::optional<int> png_compression;
    std::optional<std::int64_t> max_pixels;
};

// The request on one line, or nothing for a line that is not one.
std::optional<Request> parse_request(const std::string &line);

// The reply lines: "(ID ok)", "(ID error CODE-POINT ...)", and for a file
// that GIMP may convert instead, "(ID hand-back CODE-POINT ...)".
std::string ok_reply(long id);
std::string error_reply(long id, const std::string &utf8_text, bool hand_back = false);

}  // namespace gegl_engine
