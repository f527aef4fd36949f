# SPDX-License-Identifier: GPL-3.0-or-later
"""The sizes lumitone-batch reads from image headers, without GIMP: a small
hand-made file of every format it saves (and of those whose bombs were
found), each read back at a small size and at the largest its fields can
claim, which must be refused before any GIMP loads it."""
import bz2
import gzip
import lzma
import os
import struct
import tempfile
import unittest
import zlib

from lumitone_batch import header, verify
from lumitone_batch.cli import DEFAULT_MAX_PIXELS, oversized
from lumitone_batch.plan import FORMATS
from lumitone_session import formats


def png(w, h):
    body = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(body)) + b"IHDR" + body +
            struct.pack(">I", zlib.crc32(b"IHDR" + body)))


def jpeg(w, h):
    # An APP1 segment first, as cameras write EXIF before the frame.
    app1 = b"\xff\xe1" + struct.pack(">H", 2 + 40) + bytes(40)
    frame = b"\xff\xc2" + struct.pack(">HBHHB", 11, 8, h, w, 1) + b"\x01\x11\x00"
    return b"\xff\xd8" + app1 + frame + b"\xff\xd9"


def tiff(order, kind):
    def make(w, h):
        code = {"H": 3, "I": 4}[kind]
        entries = b"".join(struct.pack(order + "HHI", tag, code, 1) +
                           struct.pack(order + kind, value).ljust(4, b"\0")
                           for tag, value in [(256, w), (257, h)])
        magic = b"II*\0" if order == "<" else b"MM\0*"
        return magic + struct.pack(order + "I", 8) + struct.pack(order + "H", 2) + entries + bytes(4)
    return make


def bigtiff(w, h):
    entries = b"".join(struct.pack("<HHQQ", tag, 16, 1, value) for tag, value in [(256, w), (257, h)])
    return b"II+\0" + struct.pack("<HHQ", 8, 0, 16) + struct.pack("<Q", 2) + entries + bytes(8)


def bmp(w, h):
    # Rows stored top-down: a negative height.
    info = struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info), 0, 0, 14 + len(info)) + info


def bmp_core(w, h):
    return b"BM" + struct.pack("<IHHI", 26, 0, 0, 26) + struct.pack("<IHHHH", 12, w, h, 1, 24)


def gif(w, h):
    return b"GIF89a" + struct.pack("<HHBBB", w, h, 0, 0, 0) + b";"


def webp(kind):
    def make(w, h):
        if kind == b"VP8X":
            body = bytes(4) + (w - 1).to_bytes(3, "little") + (h - 1).to_bytes(3, "little")
        elif kind == b"VP8L":
            body = b"\x2f" + ((w - 1) | (h - 1) << 14).to_bytes(4, "little")
        else:
            body = b"\x10\x02\x00\x9d\x01\x2a" + struct.pack("<HH", w, h)
        body += bytes(10)   # the frame's first bytes
        chunk = kind + struct.pack("<I", len(body)) + body
        return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk
    return make


def psd(w, h):
    return b"8BPS" + struct.pack(">H6sHIIHH", 1, bytes(6), 3, h, w, 8, 3)


def xcf(w, h):
    return b"gimp xcf v011\0" + struct.pack(">III", w, h, 0) + bytes(16)


def packed(compress):
    return lambda w, h: compress(xcf(w, h))


def pnm(magic):
    return lambda w, h: b"%s\n# made by hand\n%d %d\n255\n" % (magic, w, h)


def hdr(orientation):
    def make(w, h):
        sizes = {b"X": b"%d" % w, b"Y": b"%d" % h}
        line = orientation.replace(b"X", b"X " + sizes[b"X"]).replace(b"Y", b"Y " + sizes[b"Y"])
        return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n" + line + b"\n" + bytes(8)
    return make


def pcx(w, h):
    head = bytearray(128)
    head[0:4] = b"\x0a\x05\x01\x08"
    # The corners of the picture, not at 0 where the fields leave room.
    x0, y0 = min(10, 65536 - w), min(20, 65536 - h)
    struct.pack_into("<HHHH", head, 4, x0, y0, x0 + w - 1, y0 + h - 1)
    head[65] = 3
    struct.pack_into("<H", head, 66, min(w + w % 2, 65534))
    return bytes(head)


def tga(w, h):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, w, h, 24, 0x20)


def tga_v2(w, h):
    return tga(w, h) + bytes(8) + b"TRUEVISION-XFILE.\0"


# (name of the file, how it is made, the largest width and height its
# header can hold, or that GIMP's loader takes)
FIXTURES = [
    ("a.png", png, (2 ** 31 - 1, 2 ** 31 - 1)),
    ("a.jpg", jpeg, (65535, 65535)),
    ("a.tif", tiff("<", "H"), (65535, 65535)),
    ("a.tiff", tiff(">", "I"), (100000, 100000)),
    ("big.tif", bigtiff, (100000, 100000)),
    ("a.bmp", bmp, (100000, 100000)),
    ("core.bmp", bmp_core, (65535, 65535)),
    ("a.gif", gif, (65535, 65535)),
    ("a.webp", webp(b"VP8X"), (2 ** 24, 2 ** 24)),
    ("lossless.webp", webp(b"VP8L"), (16384, 16384)),
    ("lossy.webp", webp(b"VP8 "), (16383, 16383)),
    ("a.psd", psd, (300000, 300000)),
    ("a.xcf", xcf, (524288, 524288)),
    ("a.xcf.gz", packed(gzip.compress), (524288, 524288)),
    ("a.xcfgz", packed(gzip.compress), (524288, 524288)),
    ("a.xcf.bz2", packed(bz2.compress), (524288, 524288)),
    ("a.xcfbz2", packed(bz2.compress), (524288, 524288)),
    ("a.xcf.xz", packed(lzma.compress), (524288, 524288)),
    ("a.ppm", pnm(b"P6"), (100000, 100000)),
    ("a.pgm", pnm(b"P5"), (100000, 100000)),
    ("a.pnm", pnm(b"P4"), (100000, 100000)),
    ("a.pbm", pnm(b"P1"), (100000, 100000)),
    ("a.hdr", hdr(b"-Y +X"), (65535, 65535)),
    ("turned.hdr", hdr(b"+X -Y"), (65535, 65535)),
    ("a.pcx", pcx, (65535, 65535)),
    ("a.tga", tga, (65535, 65535)),
    ("v2 named otherwise.dat", tga_v2, (65535, 65535)),
]
for ext in (".jpeg", ".jpe"):
    FIXTURES.append(("a" + ext, jpeg, (65535, 65535)))


class Headers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumitone-header-test-")
        self.addCleanup(self.tmp.cleanup)

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_every_format_claims_its_size_and_a_bomb_is_refused(self):
        for name, make, largest in FIXTURES:
            with self.subTest(name):
                small = self.write(name, make(7, 5))
                self.assertEqual(header.size(small), (7, 5))
                self.assertIsNone(oversized(small, DEFAULT_MAX_PIXELS))
                bomb = self.write("bomb-" + name, make(*largest))
                self.assertLess(os.path.getsize(bomb), 2048)
                self.assertEqual(header.size(bomb), largest)
                w, h = largest
                expected = None if w * h <= DEFAULT_MAX_PIXELS else (
                    "it claims %d x %d pixels, more than --max-pixels %d; raise --max-pixels "
                    "to convert it" % (w, h, DEFAULT_MAX_PIXELS))
                self.assertEqual(oversized(bomb, DEFAULT_MAX_PIXELS), expected)
                self.assertIsNone(oversized(bomb, 0))

    def test_every_format_the_plan_knows_has_a_header_read(self):
        covered = {name[name.index("."):].lower() for name, _, _ in FIXTURES}
        self.assertEqual(set(FORMATS) - covered, set())

    def test_the_format_table_names_readers_and_checks_that_exist(self):
        for known in formats.TABLE:
            with self.subTest(known.extensions):
                if known.header is not None:
                    self.assertIn(known.header, header.READERS)
                if known.check is not None:
                    self.assertIn(known.check, {**verify.CHECKS, **verify.STREAMS})

    def test_what_is_no_image_header_claims_no_size(self):
        cases = [
            ("text.png", b"this is not an image\n"),
            ("empty.jpg", b""),
            ("cut.png", png(7, 5)[:20]),
            ("cut.jpg", jpeg(7, 5)[:30]),
            ("cut.tif", tiff("<", "H")(7, 5)[:14]),
            ("cut.xcf.gz", gzip.compress(xcf(7, 5))[:12]),
            ("text.gz", gzip.compress(b"plain words")),
            # A TGA has no magic: by its header alone, under another name,
            # it is not taken for one.
            ("a.dat", tga(7, 5)),
            ("no-size.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"),
            ("odd-axes.hdr", b"#?RADIANCE\n\n-Y 5 +Y 7\n"),
            ("not-pcx.pcx", b"\x0a\x07\x01\x08" + bytes(124)),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.assertIsNone(header.size(self.write(name, data)))
        self.assertIsNone(header.size(os.path.join(self.tmp.name, "missing.png")))


if __name__ == "__main__":
    unittest.main()
