#include "conversion_check.h"

#include "color_table.h"
#include "host_run.h"

#include <map>

namespace {

struct Saved {
    int width = 0, height = 0, bpp = 0;
};

// "PATH;W;H;BPP", from the right: the path is ours but may hold anything.
void parse_saved(const std::string &value, std::map<std::string, Saved> &saved)
{
    std::string rest = value;
    int fields[3];
    for (int i = 2; i >= 0; --i) {
        const size_t semicolon = rest.rfind(';');
        if (semicolon == std::string::npos) {
            ADD_FAILURE() << "bad report: saved " << value;
            return;
        }
        fields[i] = std::stoi(rest.substr(semicolon + 1));
        rest.erase(semicolon);
    }
    saved[rest] = Saved{fields[0], fields[1], fields[2]};
}

struct Outcome {
    std::string status; // "ok", "failed" or "broken"
    std::string error;
};

// "NAME;STATUS" or "NAME;STATUS;ERROR"; names are plain words.
void parse_case(const std::string &value, std::map<std::string, Outcome> &outcomes)
{
    const size_t first = value.find(';');
    const size_t second = value.find(';', first + 1);
    Outcome &outcome = outcomes[value.substr(0, first)];
    outcome.status = value.substr(first + 1, second - first - 1);
    if (second != std::string::npos)
        outcome.error = value.substr(second + 1);
}

// The file harness.scm saved for BASE (BASE.pat or BASE.raw).
Pixels read_case_file(const std::map<std::string, Saved> &saved, const std::string &base)
{
    for (const char *extension : {".pat", ".raw"}) {
        const auto found = saved.find(base + extension);
        if (found != saved.end())
            return read_saved(found->first, found->second.width, found->second.height,
                              found->second.bpp);
    }
    ADD_FAILURE() << "the host saved nothing as " << base;
    return {};
}

bool inside(const std::optional<Rect> &rect, int x, int y)
{
    return !rect
           || (x >= rect->x && x < rect->x + rect->width && y >= rect->y
               && y < rect->y + rect->height);
}

} // namespace

Pixels expected_conversion(const Pixels &before, const std::optional<Rect> &converted)
{
    Pixels after = before;
    for (int y = 0; y < before.height; ++y)
        for (int x = 0; x < before.width; ++x) {
            if (!inside(converted, x, y))
                continue;
            const uint8_t *s = before.at(x, y);
            uint8_t *d = after.at(x, y);
            if (before.bpp >= 3) {
                const int32_t *row = color_matrix[(s[0] + s[1] + s[2]) / 3];
                d[0] = uint8_t(row[0]);
                d[1] = uint8_t(row[1]);
                d[2] = uint8_t(row[2]);
            } else {
                const int32_t *row = color_matrix[s[0]];
                d[0] = uint8_t((30 * row[0] + 59 * row[1] + 11 * row[2]) / 100);
            }
        }
    return after;
}

void check_conversions(const std::vector<ConversionCase> &cases)
{
    build_color_table();
    HostDir dir;

    std::string program;
    for (const ConversionCase &c : cases) {
        const std::string input = write_fixture(dir.file(c.name), c.input);
        program += "(lumitone-case " + scheme_string(c.name) + " " + scheme_string(input) + " "
                   + scheme_string(dir.file(c.name + "-before")) + " "
                   + scheme_string(dir.file(c.name + "-after")) + "\n  (lambda (img drw) "
                   + c.prepare + "))\n";
    }

    const HostRun run = run_host(dir, program);
    ASSERT_EQ(run.batch_succeeded, 1) << run.log;

    std::map<std::string, Saved> saved;
    std::map<std::string, Outcome> outcomes;
    for (const auto &[key, value] : run.reports) {
        if (key == "saved")
            parse_saved(value, saved);
        else if (key == "case")
            parse_case(value, outcomes);
    }

    for (const ConversionCase &c : cases) {
        SCOPED_TRACE("case " + c.name);
        const auto found = outcomes.find(c.name);
        if (found == outcomes.end()) {
            ADD_FAILURE() << "no outcome in:\n" << run.log;
            continue;
        }
        const Outcome &outcome = found->second;
        if (outcome.status == "broken") {
            ADD_FAILURE() << "the case's own Script-Fu failed: " << outcome.error;
            continue;
        }

        const Pixels before = read_case_file(saved, dir.file(c.name + "-before"));
        const Pixels after = read_case_file(saved, dir.file(c.name + "-after"));
        if (c.loads_as_input) {
            EXPECT_TRUE(same_pixels(before, c.input)) << "the fixture as the host loaded it";
        }

        if (c.must_fail) {
            EXPECT_EQ(outcome.status, "failed");
            EXPECT_NE(outcome.error.find("Procedure execution of mean-hue-remap failed"),
                      std::string::npos)
                << outcome.error;
            EXPECT_TRUE(same_pixels(after, before));
        } else {
            EXPECT_EQ(outcome.status, "ok") << outcome.error;
            EXPECT_TRUE(same_pixels(after, expected_conversion(before, c.converted)));
        }
    }
}
