# SPDX-License-Identifier: GPL-3.0-or-later
"""The GIMP 3 face in a real headless GIMP 3: the plug-in in a throwaway
profile, the operation where GIMP's core looks for a user's GEGL operations
(XDG_DATA_HOME/gegl-0.4/plug-ins), and lumitone-probe, a test plug-in, for
exact pixels in any format. Every case's drawable is read whole, in its own
format, before and after the call, and compared with what the probe computes
from the rule on its 8-bit perceptual bytes (itself checked against the
reference model where the drawable stores those bytes).

The table that every host runs is tests/host's; these cases are GIMP 3's
own (precisions, several drawables, run modes, effects), so their Case
builds a scene rather than loading a fixture file. Reading the reports and
comparing pixels is shared with tests/host: tests/support/reports.py."""
import dataclasses
import math
import os
import random
import re
import struct
import tempfile
import unittest
from typing import List, Optional, Sequence

import hosts
import reference
import reports
from hosts import scheme_string

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "harness.scm")
PLUGIN = os.environ["LUMITONE_PLUGIN"]
PROBE = os.environ["LUMITONE_PROBE"]
OP_FILE = "lumitone-mean-hue-remap.so"

COMPONENT_SIZE = {"U8": 1, "U16": 2, "HALF": 2, "U32": 4, "FLOAT": 4, "DOUBLE": 8}
TYPE_CHANNELS = {"RGB-IMAGE": 3, "RGBA-IMAGE": 4, "GRAY-IMAGE": 1, "GRAYA-IMAGE": 2}


def read_raw(path):
    """(width, height, bpp, encoding, bytes) of a file the probe wrote."""
    with open(path, "rb") as f:
        header = f.readline().decode().rstrip("\n").split(" ", 3)
        return int(header[0]), int(header[1]), int(header[2]), header[3], f.read()


def fixture(width, height, channels, precision, seed):
    """Pixels in the layer's own format: every gray level in the first row,
    noise after it; alpha with 0 and full opacity among its values. Deep
    formats get values between the 8-bit levels too."""
    rng = random.Random(seed)
    component = precision.split("-")[1]
    values = []
    for y in range(height):
        for x in range(width):
            level = (x * 255 // max(1, width - 1)) / 255.0
            colour = channels - (channels % 2 == 0)
            for c in range(channels):
                if c == colour:  # alpha
                    v = rng.choice([0.0, 1.0, rng.random(), rng.random()])
                elif y == 0:
                    v = level
                else:
                    v = rng.random()
                values.append(v)
    if component == "U8":
        return bytes(round(v * 255) for v in values)
    if component == "U16":
        return struct.pack("<%dH" % len(values), *(round(v * 65535) for v in values))
    if component == "U32":
        return struct.pack("<%dI" % len(values), *(round(v * 4294967295) for v in values))
    code = {"HALF": "e", "FLOAT": "f", "DOUBLE": "d"}[component]
    return struct.pack("<%d%s" % (len(values), code), *values)


# Scenes (Case.prepare) that convert a mask or a channel of the layer.
ADD_MASK = ("(let ((mask (car (gimp-layer-create-mask layer ADD-MASK-COPY))))"
            " (gimp-layer-add-mask layer mask) (vector mask))")


def channel_from(component: str) -> str:
    """A channel made from the image's RED, GREEN or BLUE component."""
    return ("(let ((channel (car (gimp-channel-new-from-component img CHANNEL-%s \"%s\"))))"
            " (gimp-image-insert-channel img channel 0 0) (vector channel))"
            % (component, component.lower()))


@dataclasses.dataclass
class Case:
    name: str
    layer_type: str = "RGBA-IMAGE"
    precision: str = "PRECISION-U8-NON-LINEAR"
    size: Sequence[int] = (29, 17)
    image_size: Optional[Sequence[int]] = None  # default: the layer's
    offsets: Sequence[int] = (0, 0)
    # Script-Fu that sets the scene (img and layer are bound) and ends in a
    # vector of the drawables to convert.
    prepare: str = "(vector layer)"
    run_mode: str = "RUN-NONINTERACTIVE"
    seed: int = 1
    # The layer's bytes, in its own format; None: fixture() of the seed.
    data: Optional[bytes] = None

    @property
    def base(self):
        return "RGB" if self.layer_type.startswith("RGB") else "GRAY"


@dataclasses.dataclass
class Trace:
    """What a case's call left besides pixels: whether the image was dirty
    after it (it is marked clean just before), and what GIMP printed from
    the case's start to its report, the plug-in's messages among it."""
    dirty: str = ""
    log: str = ""


def run_cases(test, cases: List[Case], gegl_ops=None, extra=lambda folder: "", traces=None):
    """Runs every case in one GIMP session, then the Script-Fu that `extra`
    gives for the cases' folder (each case's fixture is NAME.fixture there);
    returns {name: (status, message, folder, filters)}, and fills `traces`
    (a dict) with {name: Trace}. Fails the test if GIMP itself fails."""
    folder = tempfile.mkdtemp(prefix="lumitone-gimp3-cases-")
    program = [hosts.load_harness(HARNESS)]
    for case in cases:
        width, height = case.size
        iw, ih = case.image_size or case.size
        channels = TYPE_CHANNELS[case.layer_type]
        data = case.data if case.data is not None else fixture(width, height, channels,
                                                               case.precision, case.seed)
        path = os.path.join(folder, case.name + ".fixture")
        with open(path, "wb") as f:
            f.write(data)
        program.append(
            "(lumitone-case %s %s (lumitone-new-layer %d %d %s %s %d %d %s %d %d \"\" %s)"
            " (lambda (img layer) %s) %s)" % (
                scheme_string(case.name), scheme_string(os.path.join(folder, case.name)),
                iw, ih, case.base, case.precision, width, height, case.layer_type,
                case.offsets[0], case.offsets[1], scheme_string(path), case.prepare,
                case.run_mode))
    program.append(extra(folder))
    kwargs = {} if gegl_ops is None else {"gegl_ops": gegl_ops}
    with hosts.session(plugins={"mean-hue-remap": PLUGIN, "lumitone-probe": PROBE},
                       **kwargs) as session:
        result = session.run("(begin %s)" % "\n".join(program), timeout=300)
    said = reports.said(result)
    filters = {}
    for key, value in said:
        if key == "filters":
            fields = value.split(";")
            filters.setdefault(fields[0], []).append(int(fields[2]))
    outcome = reports.outcomes(said)
    if traces is not None:
        # Each case's stretch of the log ends in its "case" report.
        marks = re.compile(r"^script-fu-Warning: lumitone (case|dirty) ([^;\n]*);(.*)$", re.M)
        start = 0
        for report in marks.finditer(result.log):
            trace = traces.setdefault(report.group(2), Trace())
            if report.group(1) == "dirty":
                trace.dirty = report.group(3)
            else:
                trace.log = result.log[start:report.start()]
                start = report.end()
    for case in cases:
        reports.assert_ran(test, case.name, outcome.get(case.name), result.log)
    return {name: (value.status, value.error, folder, filters.get(name, []))
            for name, value in outcome.items()}


def selection_at(folder, case, offsets):
    """The selection over drawable pixels (None when nothing is selected,
    which means everything)."""
    iw, ih, _, _, mask = read_raw(os.path.join(folder, case.name + ".selection"))
    if not any(mask):
        return None
    return lambda x, y: (mask[(y + offsets[1]) * iw + x + offsets[0]]
                         if 0 <= x + offsets[0] < iw and 0 <= y + offsets[1] < ih else 0)


class Base(unittest.TestCase):
    maxDiff = 2000

    def files(self, folder, case, i):
        def read(suffix):
            return read_raw(os.path.join(folder, "%s-%d.%s" % (case.name, i, suffix)))
        return read("before"), read("before8"), read("expected"), read("after")

    def assert_converted(self, case, folder, drawables=1, offsets=None):
        """Every pixel of each drawable: converted where the selection is
        full (or nothing is selected), kept where it is empty, in between
        on an antialiased edge."""
        for i in range(drawables):
            before, before8, expected, after = self.files(folder, case, i)
            width, height, bpp, encoding, _ = before
            self.assertEqual(after[:4], before[:4])
            if before[:4] == before8[:4]:
                # The drawable stores its 8-bit perceptual bytes: the probe's
                # model must agree with the project's reference model.
                reports.assert_same_pixels(
                    self, "%s: drawable %d, the probe's conversion against the reference "
                    "model" % (case.name, i), width, bpp, expected[4], reference.convert(
                        before[4], bpp, encoding.rstrip(" u8").endswith("A")))
            select = selection_at(folder, case, offsets or case.offsets)
            if select is None and encoding.endswith((" float", " double")):
                self.assert_close(case, i, encoding, after[4], expected[4])
                continue
            what = "%s: drawable %d (%s)" % (case.name, i, encoding)
            if select is None:
                reports.assert_same_pixels(self, what + " against the expected conversion",
                                           width, bpp, after[4], expected[4])
                continue
            self.assertEqual(bpp, len(encoding.split()[0].replace("'", "")), "8-bit only")
            seen = reports.assert_merged(self, what, width, height, bpp, after[4], before[4],
                                         expected[4], select)
            self.assertGreater(seen[255], 0, case.name)

    def assert_close(self, case, i, encoding, after, expected):
        """Float data: babl turns an 8-bit value into float along more than
        one path (a table once it has converted enough pixels), which can
        differ in the last bits; far less than a level's step, which the
        tolerance keeps. Alpha, copied, must be exact."""
        code = "f" if encoding.endswith("float") else "d"
        got = struct.unpack("<%d%s" % (len(after) // struct.calcsize(code), code), after)
        want = struct.unpack("<%d%s" % (len(expected) // struct.calcsize(code), code), expected)
        channels = len(encoding.split()[0].replace("'", "").replace("~", ""))
        alpha = encoding.split()[0].endswith("A")
        for k, (g, w) in enumerate(zip(got, want)):
            if alpha and k % channels == channels - 1:
                ok = struct.pack("<" + code, g) == struct.pack("<" + code, w)
            else:
                ok = abs(g - w) <= 1e-5
            if not ok:
                self.fail("%s: drawable %d pixel %d component %d is %r, expected %r" % (
                    case.name, i, k // channels, k % channels, g, w))

    def assert_unchanged(self, case, folder, drawables=1):
        for i in range(drawables):
            before, _, _, after = self.files(folder, case, i)
            # Not the encoding: a palette format's name holds an address.
            self.assertEqual(after[:3], before[:3])
            reports.assert_same_pixels(self, "%s: drawable %d changed" % (case.name, i),
                                       before[0], before[2], after[4], before[4])


class Registration(Base):
    def test_procedure_and_menu_entry(self):
        folder = tempfile.mkdtemp(prefix="lumitone-gimp3-reg-")
        path = os.path.join(folder, "describe")
        with hosts.session(plugins={"mean-hue-remap": PLUGIN, "lumitone-probe": PROBE}) as s:
            s.run("(begin %s (lumitone-describe \"mean-hue-remap\" %s))" % (
                hosts.load_harness(HARNESS), scheme_string(path)))
        with open(path) as f:
            lines = [line.partition(" ") for line in f.read().splitlines()]
        got = {}
        for key, _, value in lines:
            got.setdefault(key, []).append(value)
        self.assertEqual(got["exists"], ["1"])
        self.assertEqual(got["blurb"], ["lumitone"])
        self.assertEqual(got["help"], ["Help"])
        self.assertEqual(got["authors"], ["lumitone contributors <lumitone@example.org>"])
        self.assertEqual(got["copyright"], ["lumitone contributors <lumitone@example.org>"])
        self.assertEqual(got["date"], ["2000-2004"])
        self.assertEqual(got["menu-label"], ["Mean Hue Remap"])
        self.assertEqual(got["menu-path"], ["<Image>/Filters/Colors/lumitone"])
        self.assertEqual(got["image-types"], ["RGB*, GRAY*, INDEXED*"])
        self.assertEqual([a.split()[0] for a in got["argument"]], ["run-mode", "image", "drawables"])


class Conversions(Base):
    """8-bit perceptual drawables, whose bytes the filter must give exactly."""

    CASES = [
        Case("rgba_noise_alpha_0", seed=2),
        Case("rgb_noise", layer_type="RGB-IMAGE", seed=3),
        Case("gray", layer_type="GRAY-IMAGE", seed=4),
        Case("gray_alpha", layer_type="GRAYA-IMAGE", seed=5),
        Case("ramp_wide", layer_type="RGB-IMAGE", size=(256, 3), seed=6),
        Case("rectangle", seed=7,
             prepare="(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 3 2 7 4) (vector layer)"),
        Case("ellipse", layer_type="RGB-IMAGE", seed=8,
             prepare="(gimp-context-set-antialias TRUE)"
                     " (gimp-image-select-ellipse img CHANNEL-OP-REPLACE 2 1 21 13) (vector layer)"),
        Case("gray_ellipse", layer_type="GRAY-IMAGE", seed=9,
             prepare="(gimp-context-set-antialias TRUE)"
                     " (gimp-image-select-ellipse img CHANNEL-OP-REPLACE 5 3 17 11) (vector layer)"),
        # A layer off the image's origin, partly outside the image, with a
        # selection in image coordinates across its edge.
        Case("offsets", size=(20, 12), image_size=(30, 20), offsets=(14, 11), seed=10,
             prepare="(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 10 8 12 7) (vector layer)"),
    ]

    def test_cases(self):
        outcome = run_cases(self, self.CASES)
        for case in self.CASES:
            with self.subTest(case.name):
                status, message, folder, filters = outcome[case.name]
                self.assertEqual(status, "ok", message)
                self.assertEqual(filters, [0], "a merged call leaves no filter on the layer")
                self.assert_converted(case, folder)

    def test_several_drawables_each_converted(self):
        case = Case("two_layers", seed=11,
                    prepare="(let ((second (car (gimp-layer-copy layer))))"
                            " (gimp-image-insert-layer img second 0 0)"
                            " (lumitone-write second \"\" %s)"
                            " (vector layer second))" % scheme_string("/dev/null"))
        # The second layer gets other pixels: the copy is refilled from a
        # second fixture below.
        folder = tempfile.mkdtemp(prefix="lumitone-gimp3-two-")
        other = os.path.join(folder, "other")
        with open(other, "wb") as f:
            f.write(fixture(29, 17, 4, case.precision, 99))
        case.prepare = case.prepare.replace(scheme_string("/dev/null"), scheme_string(other))
        outcome = run_cases(self, [case])
        status, message, folder, _ = outcome[case.name]
        self.assertEqual(status, "ok", message)
        self.assert_converted(case, folder, drawables=2)
        first, _, _, _ = self.files(folder, case, 0)
        second, _, _, _ = self.files(folder, case, 1)
        self.assertNotEqual(first[4], second[4])


class Precision(Base):
    """Other precisions, masks and channels: the colour from the pixel's 8-bit
    perceptual bytes, stored back in the drawable's format; alpha exactly as
    it was, at its full precision."""

    CASES = [
        Case("u16_perceptual_rgba", precision="PRECISION-U16-NON-LINEAR", seed=20),
        Case("u16_linear_rgba", precision="PRECISION-U16-LINEAR", seed=21),
        Case("half_linear_rgba", precision="PRECISION-HALF-LINEAR", seed=22),
        Case("float_linear_rgba", precision="PRECISION-FLOAT-LINEAR", seed=23),
        Case("float_perceptual_gray_alpha", layer_type="GRAYA-IMAGE",
             precision="PRECISION-FLOAT-NON-LINEAR", seed=24),
        Case("u32_linear_rgba", precision="PRECISION-U32-LINEAR", seed=25),
        Case("double_linear_rgb", layer_type="RGB-IMAGE", precision="PRECISION-DOUBLE-LINEAR",
             seed=26),
        # 8-bit linear: converted in its perceptual bytes, as GIMP 2.10
        # hands them to a plug-in.
        Case("u8_linear_rgba", precision="PRECISION-U8-LINEAR", seed=27),
        Case("u8_linear_gray", layer_type="GRAY-IMAGE", precision="PRECISION-U8-LINEAR", seed=28),
        Case("u16_mask", precision="PRECISION-U16-NON-LINEAR", seed=29,
             prepare=ADD_MASK),
        Case("u8_mask", precision="PRECISION-U8-NON-LINEAR", seed=30,
             prepare=ADD_MASK),
        Case("u16_channel", precision="PRECISION-U16-NON-LINEAR", seed=31,
             prepare=channel_from("RED")),
    ]

    def test_cases(self):
        outcome = run_cases(self, self.CASES)
        for case in self.CASES:
            with self.subTest(case.name):
                status, message, folder, _ = outcome[case.name]
                self.assertEqual(status, "ok", message)
                self.assert_converted(case, folder)

    def test_non_finite_and_out_of_range_floats_give_one_answer(self):
        # NaN, infinities, huge values and values just outside [0, 1] are
        # clamped to [0, 1], NaN as 1, before the level is taken; babl's own
        # paths to 8 bits disagree about them from one process to the next,
        # so two sessions must give the same bytes, and the rule's colours.
        table = reference.table()
        cases = [Case("float_linear_rgba_specials", precision="PRECISION-FLOAT-LINEAR"),
                 Case("float_perceptual_gray_alpha_specials", layer_type="GRAYA-IMAGE",
                      precision="PRECISION-FLOAT-NON-LINEAR"),
                 Case("double_linear_rgb_specials", layer_type="RGB-IMAGE",
                      precision="PRECISION-DOUBLE-LINEAR")]
        pixels = {}
        for case in cases:
            code = "d" if "DOUBLE" in case.precision else "f"
            channels = TYPE_CHANNELS[case.layer_type]
            colours = channels - (channels % 2 == 0)
            tiny = 5e-324 if code == "d" else 1e-45
            specials = [math.nan, -math.nan, math.inf, -math.inf, 1e30, -1e30, 1 + 2 ** -23,
                        -tiny, 1.5, -0.5, 1.000001, -1e-6]
            rows = [[s] * colours for s in specials]
            if colours == 3:
                rows += [[s, 1.0, 0.0] for s in specials] + [[0.0, s, 1.0] for s in specials]
                rows += [[1.0, 1.0, s] for s in specials]
            alphas = [1.0, 0.0, 0.5, 0.25]
            pixels[case.name] = [row + [alphas[i % 4]] * (channels - colours)
                                 for i, row in enumerate(rows)]
            flat = [v for p in pixels[case.name] for v in p]
            case.size = (len(rows), 1)
            case.data = struct.pack("<%d%s" % (len(flat), code), *flat)
        first = run_cases(self, cases)
        second = run_cases(self, cases)
        for case in cases:
            with self.subTest(case.name):
                code = "d" if "DOUBLE" in case.precision else "f"
                linear = "-LINEAR" in case.precision
                results = []
                for outcome in (first, second):
                    status, message, folder, _ = outcome[case.name]
                    self.assertEqual(status, "ok", message)
                    results.append(self.files(folder, case, 0)[3][4])
                self.assertEqual(results[0], results[1], "two sessions differ")
                got = struct.unpack("<%d%s" % (len(results[0]) // struct.calcsize(code), code),
                                    results[0])
                channels = TYPE_CHANNELS[case.layer_type]
                colours = channels - (channels % 2 == 0)
                for n, pixel in enumerate(pixels[case.name]):
                    levels = [255 if math.isnan(v) or v >= 1 else 0 if v <= 0 else None
                              for v in pixel[:colours]]
                    self.assertNotIn(None, levels)
                    if colours == 3:
                        want = table[sum(levels) // 3][:3]
                    else:
                        want = [table[levels[0]][3]]
                    for c, byte in enumerate(want):
                        v = byte / 255
                        if linear:
                            v = v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
                        self.assertLess(abs(got[n * channels + c] - v), 1e-5,
                                        "pixel %d %r component %d" % (n, pixel, c))
                    if channels > colours:
                        self.assertEqual(struct.pack("<" + code, got[n * channels + colours]),
                                         struct.pack("<" + code, pixel[colours]),
                                         "alpha of pixel %d" % n)

    def test_alpha_kept_bit_for_bit(self):
        # 16-bit alpha values that no 8-bit value reaches.
        case = Case("u16_alpha", precision="PRECISION-U16-NON-LINEAR", seed=40)
        outcome = run_cases(self, [case])
        status, message, folder, _ = outcome[case.name]
        self.assertEqual(status, "ok", message)
        before, _, _, after = self.files(folder, case, 0)
        alpha = lambda data: [data[i:i + 2] for i in range(6, len(data), 8)]
        self.assertEqual(alpha(after[4]), alpha(before[4]))
        self.assertTrue(any(int.from_bytes(a, "little") % 257 for a in alpha(before[4])))


class Refusals(Base):
    def test_indexed_refused_with_what_to_do_and_nothing_changed(self):
        case = Case("indexed", layer_type="RGB-IMAGE", seed=50,
                    prepare="(gimp-image-convert-indexed img CONVERT-DITHER-NONE"
                            " CONVERT-PALETTE-GENERATE 16 FALSE FALSE \"\")"
                            " (vector (vector-ref (car (gimp-image-get-selected-layers img)) 0))")
        traces = {}
        outcome = run_cases(self, [case], traces=traces)
        status, message, folder, _ = outcome[case.name]
        self.assertEqual(status, "failed")
        self.assertIn("indexed", message)
        self.assertIn("Convert the image to RGB", message)
        self.assertIn("Image > Mode > RGB", message)
        self.assert_unchanged(case, folder)
        self.assertEqual(traces[case.name].dirty, "0", "the refusal left an undo step")


# The plug-in's message where GIMP's core has no operation, and on a
# grayscale image from the menu; GIMP's own text for a failed call.
FALLBACK_NOTICE = "not as an effect that can be edited or taken off later"
GRAY_NOTICE = "changes a grayscale image very little"
RAW_ERRORS = ("Calling error", "Execution error")


class WithoutOperation(Base):
    """GIMP's core without lumitone:mean-hue-remap (a Flatpak's extension,
    an AppImage): the plug-in converts the pixels itself, with the same
    result, as one undo step, and from the menu says once why the layer got
    no effect, where the operation belongs and what an XCF file with the
    effect needs before it goes to a GIMP without it; a mask or a channel,
    converted at once with the operation too, is told nothing. GIMP's own
    error text for the question whether the core has it never shows. (The tables of
    Conversions, Precision and the shared host tests run without the
    operation too: the gimp3.fallback.* tests.)"""

    def test_pixels_converted_and_from_the_menu_told_why_once(self):
        cases = [Case("menu", run_mode="RUN-INTERACTIVE", seed=51),
                 Case("menu_selection", layer_type="RGB-IMAGE", run_mode="RUN-INTERACTIVE",
                      seed=52, prepare="(gimp-image-select-rectangle img CHANNEL-OP-REPLACE"
                                       " 3 2 7 4) (vector layer)"),
                 Case("script", seed=53),
                 Case("script_u16_gray", layer_type="GRAYA-IMAGE",
                      precision="PRECISION-U16-LINEAR", seed=54),
                 # Nothing of the layer selected: nothing to convert, nothing
                 # to undo and nothing to say.
                 Case("menu_selection_beside", size=(20, 12), image_size=(40, 30),
                      run_mode="RUN-INTERACTIVE", seed=55,
                      prepare="(gimp-image-select-rectangle img CHANNEL-OP-REPLACE"
                              " 25 15 10 10) (vector layer)"),
                 # Masks and channels are converted at once with the
                 # operation too: installing it would change nothing there.
                 Case("menu_mask", run_mode="RUN-INTERACTIVE", seed=56,
                      prepare=ADD_MASK),
                 Case("menu_channel", run_mode="RUN-INTERACTIVE", seed=57,
                      prepare=channel_from("GREEN"))]
        # The layers from the menu, which would have got an effect.
        told = {"menu", "menu_selection"}
        traces = {}
        outcome = run_cases(self, cases, gegl_ops=[], traces=traces)
        for case in cases:
            with self.subTest(case.name):
                status, message, folder, filters = outcome[case.name]
                trace = traces[case.name]
                self.assertEqual(status, "ok", message)
                self.assertEqual(filters, [0], "an effect without an operation")
                for text in RAW_ERRORS:
                    self.assertNotIn(text, trace.log)
                if case.name == "menu_selection_beside":
                    self.assert_unchanged(case, folder)
                    self.assertEqual(trace.dirty, "0", "an empty undo step")
                    self.assertNotIn(FALLBACK_NOTICE, trace.log)
                    continue
                self.assert_converted(case, folder)
                self.assertEqual(trace.dirty, "1")
                if case.name not in told:
                    self.assertNotIn(FALLBACK_NOTICE, trace.log)
                    continue
                self.assertEqual(trace.log.count(FALLBACK_NOTICE), 1, trace.log)
                notice = trace.log[trace.log.index(FALLBACK_NOTICE):]
                self.assertIn(OP_FILE, notice)
                self.assertIn("lumitone:mean-hue-remap", notice)
                self.assertIn("/gegl-0.4/plug-ins/ (for you)", notice)
                self.assertIn("/gegl-0.4/ (for everyone)", notice)
                # An XCF with the effect loses it where the operation is
                # missing: what to do before the file goes there.
                for text in ("An XCF file", "(lumitone:mean-hue-remap) was discarded",
                             "Merge the effect", "install the operation where the file goes"):
                    self.assertIn(text, notice)


class GrayNotice(Base):
    """A grayscale image barely changes (each level becomes the luminance of
    its colour): from the menu the plug-in says so once, with the way to the
    colours; a script is told nothing."""

    def test_said_once_from_the_menu_on_a_grayscale_image_only(self):
        cases = [Case("gray_menu", layer_type="GRAY-IMAGE", run_mode="RUN-INTERACTIVE", seed=80),
                 Case("gray_alpha_repeat", layer_type="GRAYA-IMAGE",
                      run_mode="RUN-WITH-LAST-VALS", seed=81),
                 Case("gray_script", layer_type="GRAY-IMAGE", seed=82),
                 Case("rgb_menu", layer_type="RGB-IMAGE", run_mode="RUN-INTERACTIVE", seed=83),
                 # A mask of an RGB image is gray, but Image > Mode > RGB
                 # is no way to colours there.
                 Case("rgb_mask_menu", run_mode="RUN-INTERACTIVE", seed=84,
                      prepare=ADD_MASK)]
        traces = {}
        outcome = run_cases(self, cases, traces=traces)
        for case in cases:
            with self.subTest(case.name):
                status, message, _, _ = outcome[case.name]
                self.assertEqual(status, "ok", message)
                log = traces[case.name].log
                said = log.count(GRAY_NOTICE)
                if case.name.startswith("gray") and case.run_mode != "RUN-NONINTERACTIVE":
                    self.assertEqual(said, 1, log)
                    self.assertIn("Image > Mode > RGB", log[log.index(GRAY_NOTICE):])
                else:
                    self.assertEqual(said, 0, log)


class Forms(Base):
    """From the menu (an interactive call) a layer gets the filter as a
    non-destructive effect: its pixels stay until the effect is merged, and
    then they are the conversion's."""

    def test_interactive_call_appends_an_effect_to_a_layer_and_converts_a_mask(self):
        cases = [Case("interactive", run_mode="RUN-INTERACTIVE", seed=60),
                 # Filters > Repeat: the same as from the menu.
                 Case("last_values", run_mode="RUN-WITH-LAST-VALS", seed=63),
                 Case("interactive_mask", run_mode="RUN-INTERACTIVE", seed=61,
                      precision="PRECISION-U16-NON-LINEAR",
                      prepare=ADD_MASK)]
        outcome = run_cases(self, cases)
        for case in cases[:2]:
            status, message, folder, filters = outcome[case.name]
            self.assertEqual(status, "ok", message)
            self.assertEqual(filters, [1], "the effect is on the layer")
            self.assert_unchanged(case, folder)
        status, message, folder, filters = outcome["interactive_mask"]
        self.assertEqual(status, "ok", message)
        # A mask can't hold effects: it is converted at once.
        self.assert_converted(cases[2], folder)

    def test_effect_merged_equals_the_conversion(self):
        case = Case("merged_effect", run_mode="RUN-INTERACTIVE", seed=62,
                    prepare="(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 3 2 17 9)"
                            " (vector layer)")
        # The case leaves the effect on the layer; the extra code merges it,
        # and applies the operation as a script would, through
        # gimp-drawable-append-new-filter, to the same pixels in a second
        # image with the same selection, and merges that too.
        def extra(folder):
            return ("(let* ((img (car (gimp-item-get-image lumitone-last-layer)))"
                    "       (layer lumitone-last-layer)"
                    "       (other (lumitone-new-layer 29 17 RGB PRECISION-U8-NON-LINEAR 29 17"
                    "               RGBA-IMAGE 0 0 \"\" %s))"
                    "       (other-img (car (gimp-item-get-image other))))"
                    "  (gimp-drawable-merge-filters layer)"
                    "  (lumitone-read layer \"\" %s)"
                    "  (gimp-image-select-rectangle other-img CHANNEL-OP-REPLACE 3 2 17 9)"
                    "  (gimp-drawable-append-new-filter other \"lumitone:mean-hue-remap\""
                    "   \"Mean Hue Remap\" LAYER-MODE-REPLACE 1.0)"
                    "  (lumitone-read other \"\" %s)"
                    "  (gimp-drawable-merge-filters other)"
                    "  (lumitone-read other \"\" %s))") % tuple(
                        scheme_string(os.path.join(folder, name))
                        for name in ("merged_effect.fixture", "merged", "direct_unmerged",
                                     "direct"))
        outcome = run_cases(self, [case], extra=extra)
        status, message, cases_folder, filters = outcome[case.name]
        self.assertEqual(status, "ok", message)
        self.assertEqual(filters, [1])
        self.assert_unchanged(case, cases_folder)
        before, _, expected, _ = self.files(cases_folder, case, 0)
        self.assertEqual(read_raw(os.path.join(cases_folder, "direct_unmerged"))[4], before[4])
        for name in ("merged", "direct"):
            with self.subTest(name):
                result = read_raw(os.path.join(cases_folder, name))
                # Only the selection's rectangle converted, all of it exactly.
                width, bpp = result[0], result[2]
                want = bytearray(before[4])
                for y in range(2, 11):
                    start, end = (y * width + 3) * bpp, (y * width + 20) * bpp
                    want[start:end] = expected[4][start:end]
                self.assertEqual(result[4], bytes(want))


if __name__ == "__main__":
    unittest.main()
