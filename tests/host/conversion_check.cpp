/*
 * Checks the filter's output against a conversion computed here. check_conversions() writes one
 * fixture per case, joins all cases into a single Script-Fu program and runs it in one session.
 * The session's reports fill two maps: saved files with their sizes, keyed by path, and outcomes,
 * keyed by case name. Each case then looks up its files and compares the bytes after the filter
 * with what expected_conversion() makes of the bytes before it. Those earlier bytes are read back
 * from the host, so a case may change its drawable first. The colour table must be built before
 * anything is expected of it.
 */
#include "conversion_check.h"

#include "color_table.h"
#include "host_run.h"

#include <algorithm>
#include <map>

namespace {

struct Saved {
    int width = 0, height = 0, bpp = 0;
};

// "PATH;W;H;BPP", from the right: the path is ours but may hold anything.
void parse_saved(const std::string &value, std::map<std::string, Saved> &saved)
{
    // For "/tmp/a;b.pat;16;8;3" the loop cuts 3, then 8, then 16 off the end, and "/tmp/a;b.pat"
    // is left whole although it holds a semicolon.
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
    // The key keeps its extension, which is why read_case_file() has to add one to its base. A
    // second report for the same path replaces the first.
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
    // Without an error, `second` is npos and the length becomes huge; substr() clamps it, so
    // "ramp;ok" gives "ok". With an error, the status ends before the second semicolon, and later
    // semicolons stay in the error text.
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
    // The failure is recorded without throwing, and the caller gets empty Pixels.
    ADD_FAILURE() << "the host saved nothing as " << base;
    return {};
}

bool inside(const std::optional<Rect> &rect, int x, int y)
{
    // The right and bottom edges are exclusive: Rect{3, 2, 7, 4} holds x 3 to 9 and y 2 to 5. A
    // rectangle of zero size holds no pixel, unlike a missing one, which holds them all.
    return !rect
           || (x >= rect->x && x < rect->x + rect->width && y >= rect->y
               && y < rect->y + rect->height);
}

// The selection value of (x, y) if its neighbours all share it, else -1.
// The selection reads back rounded to 8 bits: a pixel at the edge that reads
// 255 (or 0) may still be selected a little less (or more) than that.
int settled(const Pixels &selection, int x, int y)
{
    // Neighbours beyond the border are skipped, so a corner pixel is judged by at most four
    // values. The result is an int so that -1 stays apart from the byte values. An even area of
    // 128 returns 128, which blended() checks as a range but does not count as partial.
    const uint8_t m = *selection.at(x, y);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < selection.width && ny < selection.height
                && *selection.at(nx, ny) != m)
                return -1;
        }
    return m;
}

// What a merge through `selection` (one byte per pixel of the drawable)
// must leave: outside `rect` the bytes of `before`; inside it `converted`
// where the selection is settled full, `before` where it is settled empty,
// and elsewhere, per byte, a value from one to the other.
::testing::AssertionResult blended(const Pixels &after, const Pixels &before,
                                   const Pixels &converted, const Pixels &selection,
                                   const Rect &rect)
{
    // settled() looks up the selection with the drawable's coordinates, so both must have the same
    // size.
    if (selection.width != after.width || selection.height != after.height || selection.bpp != 1)
        return ::testing::AssertionFailure() << "the selection does not cover the drawable";
    int full = 0, partial = 0;
    for (int y = 0; y < after.height; ++y)
        for (int x = 0; x < after.width; ++x) {
            const bool in_rect = inside(rect, x, y);
            // Outside the rectangle the selection is not consulted: 0 demands unchanged bytes
            // there, and such pixels count neither as full nor as partial.
            const int m = in_rect ? settled(selection, x, y) : 0;
            full += m == 255;
            partial += m == -1;
            for (int i = 0; i < after.bpp; ++i) {
                const uint8_t a = after.at(x, y)[i], b = before.at(x, y)[i],
                              c = converted.at(x, y)[i];
                // With before 40 and converted 100, an edge pixel may hold 40 to 100; min and max
                // are needed because the conversion may also lower a byte. Where both are equal,
                // as for alpha, the range shrinks to that one value.
                const bool ok = m == 255 ? a == c
                                : m == 0 ? a == b
                                         : a >= std::min(b, c) && a <= std::max(b, c);
                if (!ok)
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") byte " << i << " is " << int(a)
                           << " with selection " << int(*selection.at(x, y))
                           << (in_rect ? "" : " outside the bounds") << ": before " << int(b)
                           << ", converted " << int(c);
            }
        }
    // A selection that is full everywhere has no partial pixel, and an empty one has no full
    // pixel. Either would leave a branch of the comparison untested, so it fails even when all
    // bytes matched.
    if (full == 0 || partial == 0)
        return ::testing::AssertionFailure()
               << "the selection should have full and partial pixels: " << full << " full, "
               << partial << " partial";
    return ::testing::AssertionSuccess();
}

} // namespace

Pixels expected_conversion(const Pixels &before, const std::optional<Rect> &converted)
{
    // Starting from a copy is what keeps alpha and the pixels outside the rectangle: the loop does
    // not write them.
    Pixels after = before;
    for (int y = 0; y < before.height; ++y)
        for (int x = 0; x < before.width; ++x) {
            if (!inside(converted, x, y))
                continue;
            const uint8_t *s = before.at(x, y);
            uint8_t *d = after.at(x, y);
            if (before.bpp >= 3) {
                // The sum is an int, so 765 does not wrap, and the division rounds down: (10, 20,
                // 40) gives 70 / 3 = 23, hence row 23. The index stays within 0 to 255.
                const int32_t *row = color_matrix[(s[0] + s[1] + s[2]) / 3];
                d[0] = uint8_t(row[0]);
                d[1] = uint8_t(row[1]);
                d[2] = uint8_t(row[2]);
            } else {
                const int32_t *row = color_matrix[s[0]];
                // The weights add up to 100, so a row of three equal values keeps that value. A
                // row of (100, 50, 200) gives 8150 / 100, rounded down to 81. For bpp 2 the second
                // byte is alpha and is left alone.
                d[0] = uint8_t((30 * row[0] + 59 * row[1] + 11 * row[2]) / 100);
            }
        }
    return after;
}

void check_conversions(const std::vector<ConversionCase> &cases)
{
    build_color_table();
    // Lives until the end of the function, since the saved files are read back after the session
    // and its destructor may delete them.
    HostDir dir;

    std::string program;
    for (const ConversionCase &c : cases) {
        const std::string input = write_fixture(dir.file(c.name), c.input);
        // The wrapper runs the case's own script first, saves the selection that script left, and
        // then returns the script's drawable as its own value. Saving any earlier would miss the
        // selection the script makes.
        const std::string prepare =
            c.through_selection
                ? "(let ((target (begin " + c.prepare
                      + "))) (lumitone-save-drawable (car (gimp-image-get-selection img)) "
                      + scheme_string(dir.file(c.name + "-selection")) + ") target)"
                : c.prepare;
        program += "(lumitone-case " + scheme_string(c.name) + " " + scheme_string(input) + " "
                   + scheme_string(dir.file(c.name + "-before")) + " "
                   + scheme_string(dir.file(c.name + "-after")) + "\n  (lambda (img drw) "
                   + prepare + "))\n";
    }

    const HostRun run = run_host(dir, program);
    // The whole program is one batch command, so one success means it ran to its end. A mismatch
    // returns from here, before any report is used.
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
        // Cases that turn this off, such as masks or changed precisions, have no fixture bytes to
        // compare with; their expectation rests on `before` alone.
        if (c.loads_as_input) {
            EXPECT_TRUE(same_pixels(before, c.input)) << "the fixture as the host loaded it";
        }

        if (c.must_fail) {
            EXPECT_EQ(outcome.status, "failed");
            // The error must name the filter's procedure, so that a failure of some other call in
            // the script does not pass for a refusal.
            EXPECT_NE(outcome.error.find("Procedure execution of mean-hue-remap failed"),
                      std::string::npos)
                << outcome.error;
            EXPECT_TRUE(same_pixels(after, before));
        } else if (c.through_selection) {
            EXPECT_EQ(outcome.status, "ok") << outcome.error;
            const Pixels selection = read_case_file(saved, dir.file(c.name + "-selection"));
            EXPECT_TRUE(blended(after, before, expected_conversion(before, c.converted), selection,
                                *c.converted));
        } else {
            EXPECT_EQ(outcome.status, "ok") << outcome.error;
            EXPECT_TRUE(same_pixels(after, expected_conversion(before, c.converted)));
        }
    }
}
