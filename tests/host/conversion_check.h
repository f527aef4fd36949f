// Conversion cases against the real host: each case is a fixture, a bit of
// Script-Fu that sets the scene, and the rectangle the filter must convert.
// All cases given to one check_conversions() call share one GIMP session.
#pragma once

#include "pixels.h"

#include <optional>
#include <string>
#include <vector>

struct Rect {
    int x, y, width, height;
};

struct ConversionCase {
    // A plain word: it also names the case's files.
    std::string name;
    // Written by write_fixture() and loaded as an image of one layer.
    Pixels input;
    // Script-Fu run after loading, with `img` and `drw` (its layer) bound;
    // its last expression is the drawable to convert and read back.
    std::string prepare = "drw";
    // The pixels of that drawable (in its own coordinates) that the filter
    // must convert; all others must keep their bytes. None: all pixels.
    std::optional<Rect> converted = std::nullopt;
    // The filter must refuse the drawable and leave every byte as it was.
    bool must_fail = false;
    // `prepare` leaves the drawable's bytes as loaded from `input`, so they
    // must equal `input` before the filter runs: the fixture reached the host.
    bool loads_as_input = true;
    // The selection is not a plain rectangle (an ellipse, antialiased), and
    // the host merges the result through it: the selection is read back as
    // well, and inside `converted` (its bounds, which must be given) a fully
    // selected pixel must be converted, an unselected one keep its bytes, and
    // one at the edge lie, byte by byte, between the two; outside, nothing
    // changes. The drawable must be a layer without offsets.
    bool through_selection = false;
};

// What the filter must make of `before`: inside `converted`, a colour pixel
// (bpp 3 or 4) becomes the table row of the plain mean of its colour bytes, a
// gray pixel (bpp 1 or 2) the weighted luminance of its level's row; alpha
// and every pixel outside `converted` keep their bytes.
Pixels expected_conversion(const Pixels &before, const std::optional<Rect> &converted);

// Runs every case in one headless GIMP and checks each drawable, whole,
// against expected_conversion() of its bytes before the filter (or against
// those bytes unchanged, for a case that must fail).
void check_conversions(const std::vector<ConversionCase> &cases);
