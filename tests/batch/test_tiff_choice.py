# SPDX-License-Identifier: GPL-3.0-or-later
"""Which TIFFs the GEGL engine takes, from the first directory's tags alone,
without GIMP or GEGL; and docs/batch-engines.md's TIFF routing table quotes exactly
the reasons the choice and the worker give."""
import os
import re
import struct
import tempfile
import unittest

from lumitone_batch import engines, tiff
from lumitone_batch.plan import FORMATS, Job
from tiffs import write_tiff
import test_engine_choice

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ICC = (34675, 7, list(b"\0" * 16 + b"RGB " + b"\0" * 108))
CMYK_ICC = (34675, 7, list(b"\0" * 16 + b"CMYK" + b"\0" * 108))
SOFTWARE = (305, 2, list(b"scanner\0"))


def routing_table():
    """The reasons quoted in the `gegl` column of docs/batch-engines.md's TIFF
    table."""
    return test_engine_choice.routing_table(
        "| the TIFF | `auto` | `gegl` (the reason it fails with) |")


def worker_reasons():
    """The literal reasons the worker hands a TIFF back with."""
    found = set()
    folder = os.path.join(SOURCE, "batch", "gegl_engine")
    with open(os.path.join(folder, "tiff_convert.cpp")) as f:
        found |= set(re.findall(r'refused\("([^"]+)"\)', f.read()))
    with open(os.path.join(folder, "tiff_io.cpp")) as f:
        code = f.read()
    reading = code[code.index("std::string read_resolution"):code.index("std::string gimp_builtin")]
    found |= set(re.findall(r'return "([^"]+)";', reading))
    return found


class TiffChoice(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def tiff(self, samples=3, depth=8, extra=None, tags=(), big=False):
        path = os.path.join(self.tmp.name, "%d.tif" % len(os.listdir(self.tmp.name)))
        write_tiff(path, 2, 2, samples, depth, 0, extra, tags, big)
        return path

    def raw(self, data):
        path = os.path.join(self.tmp.name, "%d.tif" % len(os.listdir(self.tmp.name)))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def two_pages(self):
        path = self.tiff(tags=[ICC])
        with open(path, "r+b") as f:
            raw = f.read()
            (count,) = struct.unpack("<H", raw[8:10])
            f.seek(10 + 12 * count)
            f.write(struct.pack("<I", 8))
        return path

    def cases(self):
        """(name, path, --keep-mode, the reason)."""
        with open(self.tiff(tags=[ICC]), "rb") as f:
            plain = f.read()
        (entries,) = struct.unpack("<H", plain[8:10])
        return [
            ("RGB with a profile", self.tiff(tags=[ICC]), False, None),
            ("RGB without one", self.tiff(), False, None),
            ("gray", self.tiff(1), False, None),
            ("gray with alpha", self.tiff(2, extra=2), False, None),
            ("16-bit RGBA, big-endian", self.tiff(4, 16, 2, big=True), False, None),
            ("resolution in centimetres", self.tiff(tags=[
                (282, 5, [(10, 1)]), (283, 5, [(10, 1)]), (296, 3, [3])]), False, None),
            ("gray kept gray", self.tiff(1), True, "it is gray and --keep-mode keeps it gray"),
            ("gray with a profile", self.tiff(1, tags=[ICC]), False,
             "it is gray with a colour profile"),
            ("white is zero", self.tiff(1, tags=[(262, 3, [0])]), False,
             "it is a white-is-zero TIFF"),
            ("palette", self.tiff(1, tags=[(262, 3, [3])]), False, "it is a palette TIFF"),
            ("CMYK", self.tiff(4, tags=[(262, 3, [5])]), False, "it is a CMYK TIFF"),
            ("YCbCr", self.tiff(tags=[(262, 3, [6])]), False, "it is a YCbCr TIFF"),
            ("five samples", self.tiff(5, extra=2), False, "it has 5 samples a pixel"),
            ("1-bit", self.tiff(1, tags=[(258, 3, [1])]), False, "it has 1-bit samples"),
            ("float", self.tiff(3, 16, tags=[(339, 3, [3, 3, 3])]), False,
             "its samples are not unsigned integers"),
            ("separate planes", self.tiff(tags=[(284, 3, [2])]), False,
             "its samples are in separate planes"),
            ("associated alpha", self.tiff(4, extra=1), False,
             "its last sample is not unassociated alpha"),
            ("unspecified extra sample", self.tiff(4, extra=0), False,
             "its last sample is not unassociated alpha"),
            ("JPEG-compressed", self.tiff(tags=[(259, 3, [7])]), False,
             "it is compressed with scheme 7"),
            ("rotated", self.tiff(tags=[(274, 3, [6])]), False,
             "its orientation is not top-left"),
            ("a reduced image", self.tiff(tags=[(254, 4, [1])]), False,
             "it is a reduced or partial image"),
            ("floating-point predictor", self.tiff(tags=[(317, 3, [3])]), False,
             "it has a floating-point predictor"),
            ("one resolution tag", self.tiff(tags=[(282, 5, [(72, 1)])]), False,
             "it has one resolution tag without the other"),
            ("resolution in no unit", self.tiff(tags=[
                (282, 5, [(72, 1)]), (283, 5, [(72, 1)]), (296, 3, [1])]), False,
             "its resolution is in no unit GIMP reads as such"),
            ("CMYK profile", self.tiff(tags=[CMYK_ICC]), False,
             "its colour profile is not an RGB one"),
            ("Software", self.tiff(tags=[SOFTWARE]), False,
             "it has TIFF tags the GEGL engine does not take (305)"),
            ("tiled", self.tiff(tags=[(322, 3, [16]), (323, 3, [16])]), False,
             "it is a tiled TIFF"),
            ("two pages", self.two_pages(), False, "it is a TIFF of more than one page"),
            ("BigTIFF", self.raw(b"II+\0\x08\0\0\0" + bytes(16)), False, "it is a BigTIFF"),
            ("not a TIFF", self.raw(b"\x89PNG\r\n\x1a\n"), False, "it is not a TIFF file"),
            ("cut in its directory", self.raw(plain[:20]), False,
             "it ends inside its first directory"),
            ("directory past its end", self.raw(b"II*\0" + struct.pack("<I", 1 << 20)), False,
             "its first directory is past its end"),
            ("directory of too many entries", self.raw(b"II*\0\x08\0\0\0" + struct.pack(
                "<H", 2000)), False, "its first directory has 2000 entries"),
            ("cut after its directory", self.raw(plain[:8 + 2 + 12 * entries + 4]), False,
             "its tag 258 points past its end"),
        ]

    def job(self, path, target=".tif", keep_mode=False):
        return Job(0, path, path, os.path.splitext(path)[0] + "-out" + target,
                   FORMATS.get(target, FORMATS[".png"]), keep_mode, None)

    def test_reasons(self):
        for name, path, keep_mode, expected in self.cases():
            with self.subTest(name):
                self.assertEqual(tiff.refusal(path, keep_mode), expected)
                self.assertEqual(engines.gegl_refusal(self.job(path, keep_mode=keep_mode),
                                                      "2.10.34", "2.10"), expected)

    def host_cases(self):
        """(name, job, the GIMP of the run, the worker's export, the reason)."""
        path = self.tiff(tags=[ICC])
        return [
            ("GIMP 3.2 with a worker for it", self.job(path), "3.2.6", "3.2", None),
            ("another GIMP", self.job(path), "3.2.6", "3.0",
             "it is a TIFF, and the GEGL engine writes GIMP 3.0's TIFF export, not GIMP "
             "3.2.6's"),
            ("no GIMP asked", self.job(path), None, "2.10",
             "which GIMP's TIFF export to write is not known (a dry run asks no GIMP, and none "
             "was found otherwise)"),
            ("a worker without TIFF", self.job(path), "2.10.34", "",
             "this lumitone-gegl-worker was built without TIFF"),
            ("TIFF to PNG", self.job(path, ".png"), "2.10.34", "2.10",
             "it is a conversion between TIFF and another format"),
            ("PNG to TIFF", self.job(os.path.join(self.tmp.name, "a.png")), "2.10.34", "2.10",
             "it is a conversion between TIFF and another format"),
        ]

    def test_the_gimp_of_the_run_and_the_worker(self):
        for name, job, host, export, expected in self.host_cases():
            with self.subTest(name):
                self.assertEqual(engines.gegl_refusal(job, host, export), expected)

    def test_the_routing_table_in_the_docs_is_what_the_code_does(self):
        chosen = {c[-1] for c in self.cases() if c[-1]} | {
            c[-1] for c in self.host_cases() if c[-1]}
        self.assertEqual(routing_table(), chosen | worker_reasons())


if __name__ == "__main__":
    unittest.main()
