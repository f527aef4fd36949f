// SPDX-License-Identifier: GPL-3.0-or-later
#include "request.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

namespace gegl_engine {
namespace {

using Fields = std::map<std::string, std::vector<std::string>>;

// "((key value ...) ...)" into key -> values; nothing where the shape is
// anything else.
std::optional<Fields> fields_of(const std::string &line) {
    // Parentheses become tokens of their own even with no space beside them, so "((id 7) (flatten
    // #t))" splits into ten tokens: ( ( id 7 ) ( flatten #t ) ).
    std::vector<std::string> tokens;
    std::string word;
    for (char c : line) {
        if (c == '(' || c == ')' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (!word.empty()) tokens.push_back(word);
            word.clear();
            if (c == '(' || c == ')') tokens.emplace_back(1, c);
        } else {
            word += c;
        }
    }
    if (!word.empty()) tokens.push_back(word);
    // The outer pair is checked here, so the loop below starts at token 1 and has to stop on the
    // last one. "()" passes with no fields, and parse_request refuses it for want of an id.
    if (tokens.size() < 2 || tokens.front() != "(" || tokens.back() != ")") return std::nullopt;
    Fields fields;
    std::size_t i = 1;
    while (i + 1 < tokens.size()) {
        if (tokens[i] != "(" || tokens[i + 1] == "(" || tokens[i + 1] == ")") return std::nullopt;
        std::string key = tokens[i + 1];
        std::vector<std::string> values;
        i += 2;
        while (i < tokens.size() && tokens[i] != ")") {
            // Entries are flat: a list inside a value refuses the whole line.
            if (tokens[i] == "(") return std::nullopt;
            values.push_back(tokens[i++]);
        }
        if (i >= tokens.size()) return std::nullopt;
        // A key given twice keeps the values of its last entry.
        fields[key] = values;
        ++i;
    }
    // In "((id 7)" the entry itself takes the last parenthesis, leaving i at 5 where 4 is needed,
    // so the unclosed outer list is refused.
    if (i != tokens.size() - 1) return std::nullopt;
    return fields;
}

std::optional<std::int64_t> number(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so a value left from an
    // earlier call would refuse a good number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) return std::nullopt;
    return value;
}

// A name sent as code points, back to UTF-8; nothing for a code point that
// is not a character, or for NUL, which no path holds.
std::optional<std::string> text_of(const std::vector<std::string> &codes) {
    std::string text;
    for (const std::string &code : codes) {
        std::optional<std::int64_t> c = number(code);
        // The range is tested before the cast to the 32-bit gunichar: 4294967361 would otherwise
        // be cut to 65 and pass as "A". g_unichar_validate then drops the surrogates.
        if (!c || *c == 0 || *c > 0x10FFFF || !g_unichar_validate(static_cast<gunichar>(*c)))
            return std::nullopt;
        char bytes[6];
        // g_unichar_to_utf8 returns the length and adds no NUL, so exactly that many bytes are
        // appended: 233 gives two.
        text.append(bytes, g_unichar_to_utf8(static_cast<gunichar>(*c), bytes));
    }
    return text;
}

// The pointer leads into `fields` and is good only while that map lives.
const std::vector<std::string> *one(const Fields &fields, const char *key) {
    auto it = fields.find(key);
    return it == fields.end() || it->second.size() != 1 ? nullptr : &it->second;
}

}  // namespace

std::optional<Request> parse_request(const std::string &line) {
    std::optional<Fields> fields = fields_of(line);
    if (!fields) return std::nullopt;
    Request request;
    const std::vector<std::string> *id = one(*fields, "id");
    std::optional<std::int64_t> id_value = id ? number((*id)[0]) : std::nullopt;
    auto input = fields->find("input");
    auto output = fields->find("output");
    if (!id_value || input == fields->end() || output == fields->end()) return std::nullopt;
    request.id = static_cast<long>(*id_value);
    std::optional<std::string> input_text = text_of(input->second);
    std::optional<std::string> output_text = text_of(output->second);
    // An entry with no code points, "(input)", decodes to an empty name and is refused here.
    if (!input_text || !output_text || input_text->empty() || output_text->empty())
        return std::nullopt;
    request.input = *input_text;
    request.output = *output_text;
    if (const std::vector<std::string> *flatten = one(*fields, "flatten"))
        request.flatten = (*flatten)[0] == "#t";
    if (const std::vector<std::string> *level = one(*fields, "png-compression")) {
        if ((*level)[0] != "#f") {
            std::optional<std::int64_t> value = number((*level)[0]);
            // number() has already refused negatives, so what is left is 0 to 9.
            if (!value || *value > 9) return std::nullopt;
            request.png_compression = static_cast<int>(*value);
        }
    }
    if (const std::vector<std::string> *limit = one(*fields, "max-pixels")) {
        if ((*limit)[0] != "#f") {
            // 0 is accepted here; convert_tiff takes it as no limit.
            request.max_pixels = number((*limit)[0]);
            if (!request.max_pixels) return std::nullopt;
        }
    }
    return request;
}

std::string ok_reply(long id) { return "(" + std::to_string(id) + " ok)\n"; }

std::string error_reply(long id, const std::string &utf8_text, bool hand_back) {
    std::string reply = "(" + std::to_string(id) + (hand_back ? " hand-back" : " error");
    // Invalid bytes (a library's message about a file name) become U+FFFD.
    gchar *valid = g_utf8_make_valid(utf8_text.c_str(), static_cast<gssize>(utf8_text.size()));
    // Code points go out as decimal numbers, so spaces, parentheses or line breaks in the text
    // can't break the one-line reply: id 7 with "a b" gives "(7 error 97 32 98)".
    for (const gchar *p = valid; *p; p = g_utf8_next_char(p))
        reply += " " + std::to_string(g_utf8_get_char(p));
    g_free(valid);
    return reply + ")\n";
}

}  // namespace gegl_engine
