# SPDX-License-Identifier: GPL-3.0-or-later
"""TIFF through lumitone-batch's two engines, the same table on GIMP 2.10,
3.0 and 3.2: every kind the GEGL engine takes decodes to GIMP's pixels and
carries GIMP's tags, EXIF, profile bytes and resolution, but for the stamps
docs/batch-engines.md lists; every other kind goes to GIMP with `auto` and is
refused with the reason under `--engine gegl`."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import metadata
from test_engines import EngineTest, run_batch
from tiffs import directory, write_tiff

TIFFCP = shutil.which("tiffcp")
# The tags GIMP stamps its export with and the GEGL engine does not write
# (docs/batch-engines.md): Software, DateTime, and the XMP packet of its save.
STAMPS = {305, 306, 700}
# Where the strips and the EXIF directory are: the layouts differ (GIMP's
# metadata step rewrites the file), the pixels and the EXIF are compared
# read.
LAYOUT = {273, 279, 34665}
# Where an ICC profile's header says when it was made: GIMP's built-in sRGB
# profile is made at each export.
PROFILE_DATE = slice(24, 36)
def decoded(path):
    """A TIFF's samples, uncompressed by libtiff, in little-endian order."""
    with tempfile.TemporaryDirectory() as folder:
        plain = os.path.join(folder, "plain.tif")
        subprocess.run([TIFFCP, "-L", "-c", "none", "-r", "1000000", path, plain], check=True,
                       timeout=60)
        tags = directory(plain)
        with open(plain, "rb") as f:
            raw = f.read()
        return b"".join(raw[o:o + n] for o, n in zip(tags[273], tags[279]))


def without_date(icc):
    return icc[:PROFILE_DATE.start] + b"\0" * 12 + icc[PROFILE_DATE.stop:]


def undated(path):
    """The file's bytes, its profile's date zeroed."""
    with open(path, "rb") as f:
        raw = f.read()
    profile = directory(path)[34675]
    return raw.replace(profile, without_date(profile))


def files(folder):
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


ICC = (34675, 7, list(metadata.icc_profile()))


def resolution(x, y, unit):
    return [(282, 5, [(x, 1)]), (283, 5, [(y, 1)]), (296, 3, [unit])]


XMP = (700, 7, list(b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta '
                    b'xmlns:x="adobe:ns:meta/"/><?xpacket end="w"?>'))

# name: (samples, depth, extra samples, tags, big-endian, tiffcp options
# or None, what the GEGL engine says: None for taken, else the reason).
KINDS = {
    "rgb8": (3, 8, None, [ICC], False, None, None),
    "rgba8-cm": (4, 8, 2, [ICC] + resolution(100, 40, 3), False, None, None),
    "rgb16-big-endian": (3, 16, None, [ICC], True, None, None),
    "rgba16-inch": (4, 16, 2, [ICC] + resolution(150, 75, 2), False, None, None),
    "rgb8-lzw-predictor": (3, 8, None, [ICC], False, ["-c", "lzw:2"], None),
    "rgba16-deflate": (4, 16, 2, [ICC], False, ["-c", "zip"], None),
    "rgb16-packbits": (3, 16, None, [ICC], True, ["-c", "packbits"], None),
    "rgba8-lzw-big-endian": (4, 8, 2, [ICC], False, ["-B", "-c", "lzw"], None),
    "rgba8-sample-format-each": (4, 8, 2, [(339, 3, [1, 1, 1, 1])], True, None, None),
    "float": (3, 16, None, [(339, 3, [3, 3, 3])], False, None,
              "its samples are not unsigned integers"),
    "rgb8-no-profile": (3, 8, None, [], False, None, None),
    "rgba16-no-profile-lzw": (4, 16, 2, [], False, ["-c", "lzw"], None),
    "gray8": (1, 8, None, [], False, None, None),
    "gray16-big-endian-deflate": (1, 16, None, [], True, ["-c", "zip:2"], None),
    "gray-alpha8": (2, 8, 2, resolution(200, 200, 2), False, None, None),
    "gray16-profile": (1, 16, None, [ICC], False, None, "it is gray with a colour profile"),
    "associated-alpha": (4, 8, 1, [ICC], False, None,
                         "its last sample is not unassociated alpha"),
    "tiled": (3, 8, None, [ICC], False, ["-t", "-w", "64", "-l", "64"], "it is a tiled TIFF"),
    "separate-planes": (3, 8, None, [ICC], False, ["-p", "separate"],
                        "its samples are in separate planes"),
    "xmp": (3, 8, None, [ICC, XMP], False, None,
            "it has TIFF tags the GEGL engine does not take (700)"),
    "software": (3, 8, None, [ICC, (305, 2, list(b"scanner 1.0\0"))], False, None,
                 "it has TIFF tags the GEGL engine does not take (305)"),
}
MULTI_PAGE = "it is a TIFF of more than one page"
# Real TIFFs that Debian packages install (scripts/packages-test.txt and the
# roots' lists): (path, package, what the GEGL engine says).
REAL = [
    # RGBA, LZW with the predictor, 299.99 dpi, a sample format for each
    # sample, no profile, big-endian.
    ("/usr/lib/R/site-library/tiff/img/Rlogo.tiff", "r-cran-tiff", None),
]


@unittest.skipUnless(TIFFCP, "tiffcp (libtiff-tools) makes the compressed fixtures")
class TiffEquality(EngineTest):
    def fixtures(self):
        folder = self.path("in")
        os.makedirs(folder)
        expected = {}
        for seed, (name, (samples, depth, extra, tags, big, options, why)) in enumerate(
                KINDS.items()):
            path = os.path.join(folder, name + ".tif")
            plain = path if options is None else self.path(name + "-plain.tif")
            write_tiff(plain, 300, 200, samples, depth, seed, extra, tags, big)
            if options is not None:
                subprocess.run([TIFFCP, *options, plain, path], check=True, timeout=60)
            expected[name + ".tif"] = why
        pages = [self.path("page%d.tif" % i) for i in range(2)]
        for i, page in enumerate(pages):
            write_tiff(page, 40, 30, 3, 8, 100 + i, tags=[ICC])
        subprocess.run([TIFFCP, *pages, os.path.join(folder, "two-pages.tif")], check=True,
                       timeout=60)
        expected["two-pages.tif"] = MULTI_PAGE
        return folder, expected

    def converted(self, inputs, engine, out):
        report = out + ".json"
        result = run_batch("--engine", engine, *inputs, "--output", out, "--report", report)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as f:
            return {os.path.basename(json.loads(l)["input"]): json.loads(l)["engine"] for l in f}

    def assert_engines_agree(self, folder, expected):
        """Both engines on every file of `folder`: each goes where
        `expected` says (None: GEGL), and what GEGL converts is GIMP's file
        but for GIMP's stamps, the same from two runs."""
        engines = self.converted(files(folder), "auto", self.path("auto"))
        self.assertEqual(engines, {n: "gegl" if why is None else "gimp"
                                   for n, why in expected.items()})
        taken = [os.path.join(folder, n) for n, engine in sorted(engines.items())
                 if engine == "gegl"]
        gimp = self.path("gimp")
        self.assertEqual(set(self.converted(taken, "gimp", gimp).values()), {"gimp"})
        self.assertEqual(set(self.converted(taken, "auto", self.path("again")).values()),
                         {"gegl"})
        for name, engine in engines.items():
            if engine != "gegl":
                continue
            with self.subTest(name):
                ours, theirs = (os.path.join(d, name) for d in (self.path("auto"), gimp))
                self.assertEqual(decoded(ours), decoded(theirs))
                ours_tags, gimp_tags = directory(ours), directory(theirs)
                # What GIMP writes and the engine doesn't is exactly its stamps.
                self.assertEqual(set(gimp_tags) - set(ours_tags), STAMPS)
                profile = ours_tags.pop(34675)
                for tag in set(ours_tags) - LAYOUT:
                    self.assertEqual(ours_tags[tag], gimp_tags.get(tag), "tag %d" % tag)
                self.assertEqual(directory(ours, exif=True), directory(theirs, exif=True))
                own = directory(os.path.join(folder, name)).get(34675)
                if own:
                    self.assertEqual(profile, own)
                    self.assertEqual(gimp_tags[34675], profile)
                else:
                    # GIMP's built-in sRGB, but for the time it was made.
                    self.assertEqual(without_date(profile), without_date(gimp_tags[34675]))
                self.assertEqual(undated(ours), undated(self.path("again", name)), "two runs")

    def test_every_kind_of_tiff_and_real_ones_the_gegl_engine_takes_give_what_gimp_gives(self):
        folder, expected = self.fixtures()
        # And real TIFFs, from Debian packages.
        missing = [package for path, package, _ in REAL if not os.path.isfile(path)]
        self.assertFalse(missing, "install the test packages (scripts/setup.sh test): %s" %
                         ", ".join(missing))
        for path, package, why in REAL:
            name = "%s-%s" % (package, os.path.basename(path))
            shutil.copy(path, os.path.join(folder, name))
            expected[name] = why
        self.assert_engines_agree(folder, expected)

    def test_tiffs_the_gegl_engine_does_not_take_are_refused_with_the_reason(self):
        folder, expected = self.fixtures()
        result = run_batch("--engine", "gegl", *files(folder), "--output", self.path("gegl"))
        refused = {n: why for n, why in expected.items() if why is not None}
        self.assertEqual(result.returncode, 1 if refused else 0, result.stderr)
        errors = result.stderr.decode()
        for name, why in refused.items():
            self.assertIn("%s: the GEGL engine can't convert it exactly as GIMP would: %s" % (
                name, why), errors)
        made = os.listdir(self.path("gegl")) if os.path.isdir(self.path("gegl")) else []
        self.assertEqual(sorted(made), sorted(n for n, why in expected.items() if why is None))

    def test_a_tiff_cut_short_gets_gimps_verdict(self):
        folder = self.path("in")
        os.makedirs(folder)
        whole = self.path("whole.tif")
        write_tiff(whole, 300, 200, 3, 8, 7, tags=[ICC])
        with open(whole, "rb") as f:
            raw = f.read()
        cut = os.path.join(folder, "cut.tif")
        with open(cut, "wb") as f:
            f.write(raw[:len(raw) // 3])
        outcomes = {}
        for engine in ("gimp", "auto"):
            for damaged in ([], ["--accept-damaged"]):
                out = self.path("%s%s" % (engine, "-damaged" if damaged else ""))
                result = run_batch("--engine", engine, *damaged, cut, "--output", out)
                made = os.path.join(out, "cut.tif")
                failures = [line for line in result.stderr.decode().splitlines()
                            if "FAILED" in line]
                outcomes[engine, bool(damaged)] = (
                    result.returncode, failures, decoded(made) if os.path.exists(made) else None)
        # The worker hands it back: GIMP's failure, or with --accept-damaged
        # GIMP's file of what it could read.
        self.assertEqual(outcomes["auto", False], outcomes["gimp", False])
        self.assertEqual(outcomes["gimp", False][0], 1)
        self.assertEqual(outcomes["auto", True], outcomes["gimp", True])
        result = run_batch("--engine", "gegl", cut, "--output", self.path("gegl"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cut.tif: libtiff could not read it whole (", result.stderr.decode())

    def test_gray_with_keep_mode_goes_to_gimp(self):
        folder = self.path("in")
        os.makedirs(folder)
        write_tiff(os.path.join(folder, "gray.tif"), 30, 20, 1, 8, 1)
        result = run_batch("--engine", "gegl", "--keep-mode", *files(folder), "--output",
                           self.path("out"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("it is gray and --keep-mode keeps it gray", result.stderr.decode())

    def test_conversions_between_tiff_and_png_go_to_gimp(self):
        folder = self.path("in")
        os.makedirs(folder)
        write_tiff(os.path.join(folder, "rgb.tif"), 30, 20, 3, 8, 1, tags=[ICC])
        result = run_batch("--engine", "gegl", "--format", "png", *files(folder), "--output",
                           self.path("out"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("it is a conversion between TIFF and another format",
                      result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
