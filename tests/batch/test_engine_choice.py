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


def routing_table():
    """The reasons quoted in the `gegl` column of docs/batch.md's table of
    which engine takes which file."""
    with open(os.path.join(SOURCE, "docs", "batch.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index("| the file | `auto` | `gegl` (the reason it fails with) | why GIMP's "
                        "result differs |")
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

    def test_reasons(self):
        for name, job, expected in self.reason_cases():
            with self.subTest(name):
                self.assertEqual(engines.gegl_refusal(job), expected)

    def test_the_routing_table_in_the_docs_is_what_the_code_does(self):
        """Every reason the choice and the worker's hand-backs give is quoted
        in docs/batch.md's routing table, and the table quotes no other."""
        with open(os.path.join(SOURCE, "batch", "gegl_engine", "convert.cpp")) as f:
            worker = set(re.findall(r'failure\("([^"]+)", true\)', f.read()))
        chosen = {expected for _, _, expected in self.reason_cases() if expected}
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
            ("JPEG output", self.job(self.png(), target="out.jpg"),
             "its output is not a PNG (the GEGL engine writes PNG)"),
            ("compression 0", self.job(self.png(), png_compression=0), None),
            ("not a PNG", self.job(b"\xff\xd8\xff\xe0 a JPEG"),
             "it is not a PNG file (the GEGL engine reads PNG)"),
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
        ]
        return cases

    def test_choice_by_engine(self):
        takes, refuses = self.job(self.png()), self.job(self.png(), target="out.jpg")
        cut = self.job(self.png()[:45])
        why = ("the GEGL engine can't convert it exactly as GIMP would: its output is not a "
               "PNG (the GEGL engine writes PNG)")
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
