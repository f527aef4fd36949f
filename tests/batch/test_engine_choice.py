# SPDX-License-Identifier: GPL-3.0-or-later
"""Which engine lumitone-batch gives a file, from its name and its PNG
chunks alone, without GIMP or GEGL."""
import os
import re
import struct
import tempfile
import unittest

from images import png_chunk, write_png_samples
from lumitone_batch import engines
from lumitone_batch.plan import FORMATS, Job

RGB, GRAY, RGBA, INDEXED = 2, 0, 6, 3
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def routing_table(header="| the file | `auto` | `gegl` (the reason it fails with) | why GIMP's "
                         "result differs |"):
    """The reasons quoted in the `gegl` column of the table of
    docs/batch-engines.md that begins with `header`: which engine takes
    which file."""
    with open(os.path.join(SOURCE, "docs", "batch-engines.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(header)
    reasons = set()
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        reasons |= set(re.findall(r'"([^"]+)"', line.split(" | ")[2]))
    return reasons


class GeglRefusal(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def job(self, data, target="out.png", keep_mode=False, png_compression=None):
        source = os.path.join(self.tmp.name, "in-%d" % len(os.listdir(self.tmp.name)))
        with open(source, "wb") as f:
            f.write(data)
        return Job(0, source, source, os.path.join(self.tmp.name, target),
                   FORMATS.get(os.path.splitext(target)[1], FORMATS[".png"]), keep_mode,
                   png_compression)

    def png(self, colour_type=RGB, depth=8, chunks=(), interlace=0):
        path = os.path.join(self.tmp.name, "made.png")
        channels = {GRAY: 1, RGB: 3, RGBA: 4, INDEXED: 1}[colour_type]
        write_png_samples(path, 2, 2, colour_type, depth, [0] * 4 * channels, chunks)
        with open(path, "rb") as f:
            data = f.read()
        if interlace:
            ihdr = data[16:29 - 1] + b"\1"
            data = data[:8] + png_chunk(b"IHDR", ihdr) + data[33:]
        return data

    def jpeg(self, frame=0xC0, precision=8, components=3, cut=0):
        """A JPEG's markers up to its first scan: JFIF, one frame header."""
        def segment(marker, body):
            return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
        frame_body = struct.pack(">BHHB", precision, 2, 2, components) + b"\1\x11\0" * components
        data = (b"\xff\xd8" + segment(0xE0, b"JFIF\0\1\1\0\0\1\0\1\0\0") +
                segment(frame, frame_body) + segment(0xDA, b"\1\1\0\0\x3f\0") + b"\0" * 8)
        return data[:len(data) - cut] if cut else data

    def test_reasons(self):
        for name, job, expected in self.reason_cases():
            with self.subTest(name):
                self.assertEqual(engines.gegl_refusal(job), expected)

    # The run's GIMP, whose exports the worker writes, and what the choice
    # says of a PNG and of a JPEG that it would otherwise take.
    UPGRADED = ("3.2.6", "3.0", "the GEGL engine writes GIMP 3.0's files, not GIMP 3.2.6's")

    def test_the_worker_writes_as_the_runs_gimp(self):
        host, export, refused = self.UPGRADED
        cases = [
            (host, export, refused),
            ("3.0.4", "3.0", None),
            ("2.10.34", "2.10", None),
            ("2.10.34", "3.0", "the GEGL engine writes GIMP 3.0's files, not GIMP 2.10.34's"),
            # A dry run, or no GIMP found: nothing to compare with.
            (None, "3.0", None),
            # Not asked (the choice made without the worker).
            (host, None, None),
        ]
        for source, target in ((self.png(), "out.png"), (self.jpeg(), "out.jpg")):
            for version, writes, expected in cases:
                with self.subTest(target=target, host=version, export=writes):
                    job = self.job(source, target=target)
                    self.assertEqual(engines.gegl_refusal(job, version, None, writes), expected)

    def test_the_routing_table_in_the_docs_is_what_the_code_does(self):
        """Every reason the choice and the worker's hand-backs give is quoted
        in docs/batch-engines.md's routing table, and the table quotes no other."""
        worker = set()
        for name in ("convert.cpp", "jpeg_convert.cpp"):
            with open(os.path.join(SOURCE, "batch", "gegl_engine", name)) as f:
                worker |= set(re.findall(r'failure\("([^"]+)",\s*true\)', f.read()))
        chosen = {expected for _, _, expected in self.reason_cases() if expected}
        chosen.add(self.UPGRADED[2])
        self.assertEqual(routing_table(), chosen | worker)

    def reason_cases(self):
        gamma = (b"gAMA", struct.pack(">I", 45455))
        cases = [
            ("plain RGB", self.job(self.png()), None),
            ("gray", self.job(self.png(GRAY)), None),
            ("16-bit RGB", self.job(self.png(depth=16)), None),
            ("profile, texts, resolution", self.job(self.png(chunks=[
                (b"iCCP", b"p\0\0x"), (b"tEXt", b"Comment\0hi"),
                (b"pHYs", struct.pack(">IIB", 2835, 2835, 1))])), None),
            ("gamma beside sRGB", self.job(self.png(chunks=[(b"sRGB", b"\0"), gamma])), None),
            ("JPEG output", self.job(self.png(), target="out.jpg"), None),
            ("JPEG output, gray", self.job(self.png(GRAY), target="out.jpg"), None),
            ("JPEG output of 16 bits", self.job(self.png(depth=16), target="out.jpg"),
             "it is a PNG with alpha, a palette or other than 8 bits, to a JPEG"),
            ("JPEG output of alpha", self.job(self.png(RGBA), target="out.jpeg"),
             "it is a PNG with alpha, a palette or other than 8 bits, to a JPEG"),
            ("TIFF output", self.job(self.png(), target="out.tif"),
             "it is a conversion between TIFF and another format"),
            ("WebP output", self.job(self.png(), target="out.webp"),
             "its output is neither a PNG nor a JPEG (the GEGL engine writes those)"),
            ("compression 0", self.job(self.png(), png_compression=0), None),
            ("not a PNG", self.job(b"GIF89a a GIF"),
             "it is not a PNG file (the GEGL engine reads PNG and JPEG)"),
            ("JPEG cut in its first segment", self.job(b"\xff\xd8\xff\xe0 a JPEG"),
             "GEGL could not load it whole (it ends inside a marker segment at byte 2)"),
            ("cut after a chunk", self.job(self.png()[:40]),
             "GEGL could not load it whole (it ends after its IHDR chunk, before IEND)"),
            ("cut inside its pixels", self.job(self.png()[:45]),
             "GEGL could not load it whole (it ends inside its IDAT chunk at byte 33, before "
             "IEND)"),
            ("cut, and of a kind not taken", self.job(self.png(GRAY)[:45], keep_mode=True),
             "it is gray and --keep-mode keeps it gray"),
            ("indexed", self.job(self.png(INDEXED, chunks=[(b"PLTE", bytes(6))])), None),
            ("indexed, 1 bit", self.job(self.png(INDEXED, 1, chunks=[(b"PLTE", bytes(6))])),
             None),
            ("gray, 2 bits", self.job(self.png(GRAY, 2)), None),
            ("16-bit alpha", self.job(self.png(RGBA, 16)), None),
            ("interlaced", self.job(self.png(interlace=1)), None),
            ("transparency, significant bits", self.job(self.png(chunks=[
                (b"tRNS", bytes(6)), (b"sBIT", bytes([8, 8, 8]))])), None),
            ("indexed kept indexed", self.job(self.png(INDEXED, chunks=[(b"PLTE", bytes(6))]),
                                              keep_mode=True),
             "it is indexed and --keep-mode keeps it indexed"),
            ("indexed with a profile", self.job(self.png(INDEXED, chunks=[
                (b"PLTE", bytes(6)), (b"iCCP", b"p\0\0x")])), "it is indexed with a colour profile"),
            ("gray kept gray", self.job(self.png(GRAY), keep_mode=True),
             "it is gray and --keep-mode keeps it gray"),
            ("no colour type of PNG's", self.job(self.png()[:25] + b"\5" + self.png()[26:]),
             "it has colour type 5, which PNG does not have"),
            ("gray with a profile", self.job(self.png(GRAY, chunks=[(b"iCCP", b"p\0\0x")])),
             "it is gray with a colour profile"),
            ("other chunks", self.job(self.png(chunks=[(b"oFFs", bytes(9)), (b"vpAg", bytes(9))])),
             "it has PNG chunks the GEGL engine does not take (oFFs, vpAg)"),
            ("gamma alone", self.job(self.png(chunks=[gamma])),
             "it has a gamma or chromaticities but no colour profile"),
            ("JPEG", self.job(self.jpeg(), target="out.jpg"), None),
            ("JPEG to PNG", self.job(self.jpeg(), target="out.png"), None),
            ("progressive gray JPEG", self.job(self.jpeg(0xC2, components=1), target="o.jpeg"),
             None),
            ("JPEG to TIFF", self.job(self.jpeg(), target="out.tif"),
             "it is a conversion between TIFF and another format"),
            ("CMYK JPEG", self.job(self.jpeg(components=4), target="out.jpg"),
             "it is a CMYK JPEG"),
            ("12-bit JPEG", self.job(self.jpeg(precision=12), target="out.jpg"),
             "it has 12 bits a sample"),
            ("arithmetic-coded JPEG", self.job(self.jpeg(0xC9), target="out.jpg"),
             "it is an arithmetic-coded JPEG"),
            ("lossless JPEG", self.job(self.jpeg(0xC3), target="out.jpg"),
             "it is a lossless JPEG"),
            ("hierarchical JPEG", self.job(self.jpeg(0xC5), target="out.jpg"),
             "it is a hierarchical JPEG"),
            ("two components", self.job(self.jpeg(components=2), target="out.jpg"),
             "it has 2 colour components"),
            ("gray JPEG kept gray", self.job(self.jpeg(components=1), target="out.jpg",
                                             keep_mode=True),
             "it is gray and --keep-mode keeps it gray"),
            ("JPEG cut before its frame", self.job(self.jpeg()[:24], target="out.jpg"),
             "GEGL could not load it whole (it ends inside a marker segment at byte 20)"),
            ("JPEG cut before its scan", self.job(self.jpeg()[:40], target="out.jpg"),
             "GEGL could not load it whole (its markers end at byte 39, before its pixels)"),
        ]
        return cases

    def test_choice_by_engine(self):
        takes, refuses = self.job(self.png()), self.job(self.png(), target="out.webp")
        cut = self.job(self.png()[:45])
        why = ("the GEGL engine can't convert it exactly as GIMP would: its output is neither "
               "a PNG nor a JPEG (the GEGL engine writes those)")
        cases = [
            ("auto", takes, None, ("gegl", None)),
            ("auto", refuses, None, ("gimp", None)),
            ("auto", cut, None, ("gimp", None)),
            ("auto", takes, "not built", ("gimp", None)),
            ("gegl", takes, None, ("gegl", None)),
            ("gegl", refuses, None, ("", why)),
            ("gegl", cut, None, ("", "GEGL could not load it whole (it ends inside its IDAT "
                                     "chunk at byte 33, before IEND)")),
            ("gimp", takes, None, ("gimp", None)),
        ]
        for engine, job, missing, expected in cases:
            with self.subTest(engine=engine, target=job.target, missing=missing):
                self.assertEqual(engines.choose(job, engine, missing), expected)


if __name__ == "__main__":
    unittest.main()
