# SPDX-License-Identifier: GPL-3.0-or-later
"""The filter on every kind of drawable in the real host, each output compared
whole with the reference model: colour and gray layers, alpha, selections of
every shape and place, offsets, masks, channels, precisions, sizes around the
tile size, the refusal of indexed drawables, and layer groups. The same cases
run on every host (LUMITONE_HOST)."""
import math
import struct
import unittest

from harness import Case, check_conversions, run_program
import hosts  # after harness, which puts tests/support on the path
from images import Image, gray_ramp, indexed_noise, noise, with_alpha

# Alpha 0 among the values: the colour of a fully transparent pixel is
# replaced all the same, and its alpha stays 0.
MIXED_ALPHAS = [0, 255, 1, 128, 0, 254, 77, 0]

# A layer mask is stored linear. In an 8-bit image its linear bytes cannot
# hold every perceptual value the filter writes (about one pixel in seven
# reads back one level off), so masks are checked in a 16-bit image, where
# they can. A channel of an 8-bit image keeps the filter's bytes.
SIXTEEN_BIT = '(lumitone-to-precision img "u16-gamma") '


class RgbLayers(unittest.TestCase):
    def test_rgb_layers(self):
        check_conversions(self, [
            # 256 pixels, one per level: every pixel must become its table row.
            Case("ramp", gray_ramp(16, 16, 3)),
            # Colourful pixels: reduced by the plain mean, not the luminance.
            Case("rgb_noise", noise(37, 11, 3, 1)),
            Case("rgba", with_alpha(noise(19, 13, 4, 2), MIXED_ALPHAS)),
            Case("selection", noise(17, 9, 3, 3),
                 prepare="(lumitone-select-rectangle img 3 2 7 4) drw", converted=(3, 2, 7, 4)),
            # The mask bounds are in layer coordinates: the selection (1, 1)
            # to (6, 5) of the canvas meets the layer at (3, 2) in its first
            # 3 x 3 pixels.
            Case("offsets_selection", noise(8, 6, 4, 4),
                 prepare="(lumitone-resize img 14 12 3 2)"
                         " (lumitone-select-rectangle img 1 1 5 4) drw",
                 converted=(0, 0, 3, 3)),
            # Partly off the canvas and nothing selected: the whole layer.
            Case("offsets_whole", noise(8, 6, 3, 5), prepare="(lumitone-offsets drw -3 2) drw"),
        ])


class GrayLayers(unittest.TestCase):
    def test_gray_layers(self):
        check_conversions(self, [
            Case("gray_ramp", gray_ramp(16, 16, 1)),
            Case("gray_alpha", with_alpha(gray_ramp(16, 16, 2), MIXED_ALPHAS)),
            Case("gray_selection", noise(23, 15, 1, 6),
                 prepare="(lumitone-select-rectangle img 5 0 9 8) drw", converted=(5, 0, 9, 8)),
        ])


class Refusals(unittest.TestCase):
    def test_indexed_drawables_are_refused_and_kept(self):
        check_conversions(self, [
            Case("indexed", indexed_noise(12, 10, 16, 7), must_fail=True),
            Case("indexed_alpha", indexed_noise(12, 10, 16, 8),
                 prepare="(lumitone-add-alpha drw) drw", must_fail=True, loads_as_input=False),
        ])

    def test_layer_groups(self):
        # A group's pixels are its children's composite. Pixels a plug-in
        # writes can't stay in it (GIMP 2.10; GIMP 3 without the operation):
        # the call fails and every byte stays. GIMP 3's core filters the
        # composite itself, which then reads converted.
        check_conversions(self, [
            Case("layer_group", noise(12, 10, 4, 9), prepare="(lumitone-into-group img drw)",
                 must_fail=hosts.PLUGIN_CONVERTS, loads_as_input=False),
            Case("layer_in_group", noise(12, 10, 3, 10),
                 prepare="(lumitone-into-group img drw) drw"),
        ])


class MasksAndChannels(unittest.TestCase):
    def test_layer_masks_and_channels_convert_as_gray(self):
        check_conversions(self, [
            Case("mask", noise(29, 17, 3, 11), prepare=SIXTEEN_BIT + "(lumitone-add-mask drw)",
                 loads_as_input=False),
            Case("channel", noise(29, 17, 4, 12), prepare='(lumitone-add-channel img "green")',
                 loads_as_input=False),
            Case("channel_16_bit", noise(29, 17, 4, 14),
                 prepare=SIXTEEN_BIT + '(lumitone-add-channel img "blue")', loads_as_input=False),
            Case("mask_selection", noise(29, 17, 3, 13),
                 prepare=SIXTEEN_BIT + "(let ((mask (lumitone-add-mask drw)))"
                         " (lumitone-select-rectangle img 4 3 20 9) mask)",
                 converted=(4, 3, 20, 9), loads_as_input=False),
        ])


class Precisions(unittest.TestCase):
    # The filter sees every precision as 8-bit pixels; what it writes goes
    # back at the image's precision and reads back as the 8-bit conversion.
    def test_high_precision_images_give_the_eight_bit_result(self):
        cases = []
        for precision in ["u16-gamma", "u16-linear", "u32-linear", "half-gamma", "float-gamma",
                          "float-linear", "double-linear"]:
            prepare = '(lumitone-to-precision img "%s") drw' % precision
            name = precision.replace("-", "_")
            cases += [
                Case("rgba_" + name, with_alpha(noise(23, 9, 4, 20), MIXED_ALPHAS),
                     prepare=prepare),
                Case("rgb_" + name, noise(23, 9, 3, 21), prepare=prepare),
                Case("gray_alpha_" + name, with_alpha(noise(23, 9, 2, 22), MIXED_ALPHAS),
                     prepare=prepare),
            ]
        check_conversions(self, cases)

    @hosts.GIMP2_ONLY
    def test_sixteen_bit_alpha_stays_bit_for_bit_on_gimp2(self):
        # The 2.10 face reads a 16-bit layer at its own precision, not
        # through 8-bit pixel regions, which would round a 16-bit alpha to
        # the nearest multiple of 257 (1040 to 1028). GIMP 3: tests/gimp3,
        # Precision.
        alphas = [1040, 1, 65535, 32896, 40000, 0]
        pixels = " ".join(
            "(gimp-drawable-set-pixel layer %d 0 8 #(32 78 32 78 32 78 %d %d))" % (
                x, a & 255, a >> 8) for x, a in enumerate(alphas))
        program = (
            "(let* ((img (car (gimp-image-new %d 1 RGB)))"
            "       (layer (car (gimp-layer-new img %d 1 RGBA-IMAGE \"l\" 100"
            "                                   LAYER-MODE-NORMAL))))"
            "  (gimp-image-insert-layer img layer 0 0)"
            "  (gimp-image-convert-precision img PRECISION-U16-GAMMA)"
            "  (let ((layer (car (gimp-image-get-active-drawable img))))"
            "    %s"
            "    (mean-hue-remap RUN-NONINTERACTIVE img layer)"
            "    (let loop ((x 0))"
            "      (if (< x %d)"
            "          (let ((p (cadr (gimp-drawable-get-pixel layer x 0))))"
            "            (lumitone-say \"alpha\" (lumitone->string"
            "                                    (+ (vector-ref p 6) (* 256 (vector-ref p 7)))))"
            "            (loop (+ x 1)))))))") % (len(alphas), len(alphas), pixels, len(alphas))
        with hosts.session(name="lumitone-host-") as session:
            reports, log = run_program(self, session, program)
        self.assertEqual([int(v) for k, v in reports if k == "alpha"],
                         alphas, log)


NAN = math.nan


def float_case(name, precision, rows):
    """A float picture of `rows` (lists of pixels, each a tuple of component
    values) at `precision` ("float-gamma", "float-linear"), and the 8-bit
    pixels the filter must take it as: NaN and 1 and above as 255, 0 and
    below as 0. Linear pictures hold only those, perceptual ones also values
    whose byte is v * 255 + 0.5 truncated."""
    width, channels = len(rows[0]), len(rows[0][0])
    pixels = [v for row in rows for pixel in row for v in pixel]
    if precision == "float-linear":
        assert all(math.isnan(v) or v in (0, 1) for v in pixels), name
    taken = bytes(255 if math.isnan(v) or v >= 1 else 0 if v <= 0 else int(v * 255 + 0.5)
                  for v in pixels)
    return Case(name, noise(width, len(rows), channels, len(name)),
                prepare='(lumitone-to-precision img "%s") drw' % precision,
                stored=struct.pack("<%df" % len(pixels), *pixels),
                taken_as=Image(width, len(rows), channels, taken), loads_as_input=False)


class FloatSpecialValues(unittest.TestCase):
    # GIMP 2.10's core turns NaN into 255 in most of a row and into 0 in its
    # last few components (all of them in a row of one pixel); equal pixels
    # must come out equal, NaN as white, wherever they stand.
    def test_nan_counts_as_white_wherever_it_stands(self):
        mixed = (NAN, 0.5, 0.5)
        check_conversions(self, [
            float_case("nan_column", "float-gamma",
                       [[mixed], [(NAN, NAN, NAN)], [(0.5, NAN, 0.25)], [mixed]]),
            float_case("nan_rows", "float-gamma",
                       [[(NAN, NAN, NAN, 1.0)] * 16, [mixed + (0.5,)] * 16,
                        [(NAN, 0.5, 0.5, 1.0), (0.25, 0.5, 0.75, 0.25)] * 8]),
            float_case("nan_gray_linear", "float-linear",
                       [[(NAN, 1.0)] * 16, [(NAN, 1.0), (0.0, 1.0), (1.0, 0.0), (NAN, 0.0)] * 4]),
        ])


class Sizes(unittest.TestCase):
    # 64 x 64 tiles: one pixel, a row, a column, widths just under, at and
    # over one and two tiles, and heights across a tile row.
    def test_sizes_around_the_tile_size(self):
        check_conversions(self, [
            Case("one_pixel", noise(1, 1, 3, 30)),
            Case("one_row", noise(300, 1, 4, 31)),
            Case("one_column", noise(1, 300, 3, 32)),
            Case("width_63", noise(63, 5, 3, 33)),
            Case("width_64", noise(64, 66, 4, 34)),
            Case("width_65", noise(65, 64, 3, 35)),
            Case("width_129", noise(129, 70, 4, 36)),
            Case("gray_width_129", noise(129, 65, 1, 37)),
        ])


class Selections(unittest.TestCase):
    # Canvas coordinates in the selections, layer coordinates in the rectangles.
    def test_selections(self):
        check_conversions(self, [
            # Antialiased: the merge blends the edge, and nothing outside the
            # bounding rectangle (2, 1) + 21 x 13 may change.
            Case("ellipse", noise(27, 17, 3, 40),
                 prepare="(lumitone-select-ellipse img 2 1 21 13) drw",
                 converted=(2, 1, 21, 13), through_selection=True),
            Case("gray_ellipse", noise(27, 17, 1, 41),
                 prepare="(lumitone-select-ellipse img 5 3 17 11) drw",
                 converted=(5, 3, 17, 11), through_selection=True),
            # Over the layer's right and bottom edges: only the overlap.
            Case("partly_outside", noise(20, 12, 4, 42),
                 prepare="(lumitone-resize img 30 20 0 0)"
                         " (lumitone-select-rectangle img 15 8 10 10) drw",
                 converted=(15, 8, 5, 4)),
            # Beside the layer: the call succeeds and no byte changes.
            Case("missing_the_layer", noise(20, 12, 3, 43),
                 prepare="(lumitone-resize img 40 30 0 0)"
                         " (lumitone-select-rectangle img 25 15 10 10) drw",
                 converted=(0, 0, 0, 0)),
            Case("missing_above", noise(20, 12, 3, 44),
                 prepare="(lumitone-resize img 40 30 10 15)"
                         " (lumitone-select-rectangle img 12 2 10 10) drw",
                 converted=(0, 0, 0, 0)),
        ])


class LayerOffsets(unittest.TestCase):
    def test_layer_offsets(self):
        check_conversions(self, [
            Case("positive_offsets", noise(21, 13, 4, 50),
                 prepare="(lumitone-offsets drw 7 4) drw"),
            Case("negative_offsets", noise(21, 13, 3, 51),
                 prepare="(lumitone-offsets drw -6 -5) drw"),
            # The canvas point (0, 0) is the layer's (6, 5).
            Case("negative_offsets_selection", noise(21, 13, 3, 52),
                 prepare="(lumitone-offsets drw -6 -5)"
                         " (lumitone-select-rectangle img 0 0 8 5) drw",
                 converted=(6, 5, 8, 5)),
            Case("positive_offsets_selection", noise(21, 13, 2, 53),
                 prepare="(lumitone-resize img 40 30 0 0) (lumitone-offsets drw 7 4)"
                         " (lumitone-select-rectangle img 10 6 30 30) drw",
                 converted=(3, 2, 18, 11)),
        ])


if __name__ == "__main__":
    unittest.main()
