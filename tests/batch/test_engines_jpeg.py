# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch's two engines on JPEG: for every kind of JPEG the GEGL
engine takes, made here or shipped by Debian, its JPEG has GIMP's tables,
frame, Huffman codes and scans byte for byte (so decodes to GIMP's samples
with any decoder), GIMP's JFIF density, profile and comment, and keeps the
input's EXIF, XMP and IPTC as GIMP's does; its PNG decodes to GIMP's
pixels. The kinds it must not take go to GIMP (--engine auto) or fail with
the reason (--engine gegl)."""
import glob
import json
import os
import struct
import subprocess
import unittest

import metadata
from images import read_png_rows, read_png_samples
from hosts import HOST
from test_engines import KINDS as PNG_KINDS, Equality, EngineTest, run_batch

FIXTURE = os.environ["LUMITONE_JPEG_FIXTURE"]
# What GIMP's loader and export do alike on every host, compared below;
# the rest of GIMP's file is its stamps (docs/batch-engines.md, "What the GEGL
# engine does not write").
STAMP_TAGS = ("Exif.Image.DateTime", "Exif.Image.Software")
# The real JPEGs every host's GIMP ships (gimp-data), photographs and
# textures from outside this project.
CORPUS = sorted(glob.glob("/usr/share/gimp/*/scripts/images/*.jpg"))


def segment(marker, body):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body


def exif_with_orientation(orientation):
    """An APP1 EXIF body with Artist, Copyright and the orientation."""
    def ascii(text):
        return text.encode("ascii") + b"\0"
    artist, copyright = ascii(metadata.ARTIST), ascii(metadata.COPYRIGHT)
    data = 8 + 2 + 3 * 12 + 4
    entries = struct.pack(">HHII", 274, 3, 1, orientation << 16)
    entries += struct.pack(">HHII", 315, 2, len(artist), data)
    entries += struct.pack(">HHII", 33432, 2, len(copyright), data + len(artist))
    return (b"Exif\0\0MM\0*" + struct.pack(">IH", 8, 3) + entries + b"\0" * 4 + artist +
            copyright)


def exif_adobe_colour_space():
    """An APP1 EXIF body whose Exif IFD says ColorSpace 2 (Adobe RGB), from
    which GIMP takes a profile where the file has none."""
    ifd0 = struct.pack(">H", 1) + struct.pack(">HHII", 34665, 4, 1, 8 + 18) + b"\0" * 4
    exif = struct.pack(">H", 1) + struct.pack(">HHII", 0xA001, 3, 1, 2 << 16) + b"\0" * 4
    return b"Exif\0\0MM\0*" + struct.pack(">I", 8) + ifd0 + exif


def iptc_block():
    """Photoshop's APP13 with an IPTC caption (2:120)."""
    caption = metadata.COMMENT.encode("ascii")
    iptc = b"\x1c\x02\x78" + struct.pack(">H", len(caption)) + caption
    if len(iptc) % 2:
        iptc += b"\0"
    return (b"Photoshop 3.0\0" + b"8BIM" + struct.pack(">H", 0x0404) + b"\0\0" +
            struct.pack(">I", len(iptc)) + iptc)


XMP = segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + metadata.xmp_packet())
ICC = segment(0xE2, b"ICC_PROFILE\0\x01\x01" + metadata.icc_profile())
COMMENT = segment(0xFE, metadata.COMMENT.encode("ascii"))

# name: (kind, luma sampling, progressive, restart rows, segments added
# after JFIF). 70 x 45 pixels: partial blocks and MCUs both ways.
KINDS = {
    "rgb-420": ("rgb", (2, 2), 0, 0, b""),
    "rgb-422": ("rgb", (2, 1), 0, 0, b""),
    "rgb-444": ("rgb", (1, 1), 0, 0, b""),
    "gray": ("gray", (1, 1), 0, 0, b""),
    "progressive": ("rgb", (2, 2), 1, 0, b""),
    "restarts": ("rgb", (2, 2), 0, 1, b""),
    "xmp": ("rgb", (2, 2), 0, 0, XMP),
    "iptc": ("rgb", (2, 2), 0, 0, segment(0xED, iptc_block())),
    "icc": ("rgb", (2, 2), 0, 0, ICC),
    "comment": ("rgb", (2, 2), 0, 0, COMMENT),
    "everything": ("rgb", (2, 2), 1, 0,
                   segment(0xE1, b"Exif\0\0" + metadata.exif_block()) + XMP + ICC + COMMENT),
}
for _orientation in range(2, 9):
    KINDS["orientation-%d" % _orientation] = (
        "rgb", (2, 2), 0, 0, segment(0xE1, exif_with_orientation(_orientation)))


def make_jpeg(path, kind, sampling, progressive, restarts, extra, seed, size=(70, 45)):
    subprocess.run([FIXTURE, path, str(size[0]), str(size[1]), kind, str(sampling[0]),
                    str(sampling[1]), "85", str(progressive), str(restarts), str(seed)],
                   check=True, timeout=60)
    if extra:
        with open(path, "rb") as f:
            data = f.read()
        jfif = 4 + struct.unpack(">H", data[4:6])[0]
        with open(path, "wb") as f:
            f.write(data[:jfif] + extra + data[jfif:])


def segments(path):
    """[(marker, body)] up to and with the first scan, then (0, the rest)."""
    with open(path, "rb") as f:
        data = f.read()
    found, pos = [], 2
    while True:
        marker = data[pos + 1]
        length, = struct.unpack(">H", data[pos + 2:pos + 4])
        found.append((marker, data[pos + 4:pos + 2 + length]))
        pos += 2 + length
        if marker == 0xDA:
            found.append((0, data[pos:]))
            return found


def picture_part(path):
    """Everything but the metadata segments (APP1-APP15 and the comment):
    JFIF, tables, frame, scans; equal bytes decode to equal samples."""
    return [(m, b) for m, b in segments(path) if not (0xE1 <= m <= 0xEF or m == 0xFE)]


def profile_without_date(path):
    """The ICC profile (of a JPEG or a PNG) with its creation date (bytes
    24-35) left out: GIMP dates its built-in sRGB profile when it makes it."""
    icc = metadata.read(path)["icc"]
    return icc[:24] + icc[36:]


def iptc_caption(path):
    """The IPTC caption (2:120) in a JPEG's APP13 segments, b"" if none."""
    for marker, body in segments(path):
        start = body.find(b"\x1c\x02\x78") if marker == 0xED else -1
        if start >= 0:
            length, = struct.unpack(">H", body[start + 3:start + 5])
            return body[start + 5:start + 5 + length]
    return b""


def orientation(path):
    """The EXIF orientation of a JPEG, None where it has none."""
    for marker, body in segments(path):
        if marker == 0xE1 and body.startswith(b"Exif\0\0"):
            tiff = body[6:]
            order = "<" if tiff[:2] == b"II" else ">"
            ifd, = struct.unpack(order + "I", tiff[4:8])
            count, = struct.unpack(order + "H", tiff[ifd:ifd + 2])
            for i in range(count):
                entry = tiff[ifd + 2 + 12 * i:ifd + 14 + 12 * i]
                tag, _, _ = struct.unpack(order + "HHI", entry[:8])
                if tag == 274:
                    return struct.unpack(order + "H", entry[8:10])[0]
    return None


class JpegEquality(EngineTest):
    tagged_png = Equality.tagged_png

    def inputs(self):
        folder = self.path("in")
        os.makedirs(folder)
        paths = []
        for seed, (name, (kind, sampling, progressive, restarts, extra)) in enumerate(
                KINDS.items()):
            path = os.path.join(folder, name + ".jpg")
            make_jpeg(path, kind, sampling, progressive, restarts, extra, seed)
            paths.append(path)
        for source in CORPUS:
            path = os.path.join(folder, "corpus-" + os.path.basename(source))
            with open(source, "rb") as f, open(path, "wb") as out:
                out.write(f.read())
            paths.append(path)
        return paths

    def convert(self, engine, inputs, folder, *args):
        out = self.path(folder)
        result = run_batch("--engine", engine, *args, *inputs, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def test_every_kind_of_jpeg_the_gegl_engine_takes_gives_what_gimp_gives(self):
        inputs = self.inputs()
        self.assertGreaterEqual(len(CORPUS), 5, "gimp-data's JPEGs are missing")
        plan = run_batch("--dry-run", *inputs, "--output", self.path("unused"))
        self.assertEqual(plan.stdout.decode().count("(GEGL)"), len(inputs), plan.stdout)
        gimp = self.convert("gimp", inputs, "gimp")
        gegl = self.convert("gegl", inputs, "gegl")
        again = self.convert("gegl", inputs, "gegl-again")
        for source in inputs:
            name = os.path.basename(source)
            with self.subTest(name):
                ours, theirs = os.path.join(gegl, name), os.path.join(gimp, name)
                self.assertEqual(picture_part(ours), picture_part(theirs))
                self.assertEqual(profile_without_date(ours), profile_without_date(theirs))
                self.assertEqual(metadata.read(ours)["comment"],
                                 metadata.read(theirs)["comment"])
                self.assertEqual(metadata.kept(ours), metadata.kept(theirs))
                self.assertEqual(metadata.kept(ours), metadata.kept(source) - {"icc profile"}
                                 if not metadata.read(source)["icc"] else metadata.kept(source))
                # GIMP 2.10 writes orientation 1 into every file, upright;
                # GIMP 3 keeps an input's and writes none where it had none.
                self.assertEqual(orientation(ours) or 1, orientation(theirs) or 1)
                self.assertEqual(iptc_caption(ours), iptc_caption(theirs))
                if name == "iptc.jpg":
                    self.assertEqual(iptc_caption(ours), metadata.COMMENT.encode())
                with open(ours, "rb") as a, open(os.path.join(again, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), "not the same bytes from two runs")

    def test_jpeg_to_png_gives_gimps_pixels_profile_and_resolution(self):
        inputs = self.inputs()
        gimp = self.convert("gimp", inputs, "gimp", "--format", "png")
        gegl = self.convert("gegl", inputs, "gegl", "--format", "png")
        for source in inputs:
            name = os.path.splitext(os.path.basename(source))[0] + ".png"
            with self.subTest(name):
                ours, theirs = os.path.join(gegl, name), os.path.join(gimp, name)
                self.assertEqual(read_png_samples(ours), read_png_samples(theirs))
                self.assertEqual(read_png_rows(ours)[2], read_png_rows(theirs)[2])
                self.assertEqual(profile_without_date(ours), profile_without_date(theirs))
                self.assertEqual(metadata.read(ours)["comment"],
                                 metadata.read(theirs)["comment"])
                self.assertEqual(metadata.kept(ours), metadata.kept(theirs))


    def test_png_to_jpeg_gives_what_gimp_gives(self):
        """The PNG kinds the GEGL engine takes to a JPEG: 8-bit, gray or
        RGB, without alpha or a transparency chunk."""
        names = [n for n, kind in PNG_KINDS.items()
                 if kind.depth == 8 and kind.colour_type in (0, 2) and
                 b"tRNS" not in [c for c, _ in kind.chunks]]
        inputs = self.kinds(self.path("in"), names) + [self.tagged_png()]
        plan = run_batch("--dry-run", "--format", "jpg", *inputs, "--output", self.path("x"))
        self.assertEqual(plan.stdout.decode().count("(GEGL)"), len(inputs), plan.stdout)
        gimp = self.convert("gimp", inputs, "gimp", "--format", "jpg")
        gegl = self.convert("gegl", inputs, "gegl", "--format", "jpg")
        for source in inputs:
            name = os.path.splitext(os.path.basename(source))[0] + ".jpg"
            with self.subTest(name):
                ours, theirs = os.path.join(gegl, name), os.path.join(gimp, name)
                self.assertEqual(picture_part(ours), picture_part(theirs))
                self.assertEqual(profile_without_date(ours), profile_without_date(theirs))
                self.assertEqual(metadata.read(ours)["comment"],
                                 metadata.read(theirs)["comment"])
                self.assertEqual(metadata.kept(ours), metadata.kept(theirs))


class JpegChoice(EngineTest):
    def test_jpegs_the_gegl_engine_does_not_take_go_to_gimp_or_fail(self):
        folder = self.path("in")
        os.makedirs(folder)
        make_jpeg(os.path.join(folder, "ok.jpg"), "rgb", (2, 2), 0, 0, b"", 1)
        make_jpeg(os.path.join(folder, "cmyk.jpg"), "cmyk", (1, 1), 0, 0, b"", 2)
        make_jpeg(os.path.join(folder, "gray.jpg"), "gray", (1, 1), 0, 0, b"", 3)
        # Frames that only their header tells apart: the header is all
        # the choice reads.
        with open(os.path.join(folder, "ok.jpg"), "rb") as f:
            plain = f.read()
        sof = plain.index(b"\xff\xc0")
        for name, data in (
                ("twelve-bit.jpg", plain[:sof + 4] + b"\x0c" + plain[sof + 5:]),
                ("arithmetic.jpg", plain[:sof + 1] + b"\xc9" + plain[sof + 2:]),
                ("lossless.jpg", plain[:sof + 1] + b"\xc3" + plain[sof + 2:]),
                ("cut.jpg", plain[:sof - 3])):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        reasons = {"cmyk.jpg": "it is a CMYK JPEG",
                   "twelve-bit.jpg": "it has 12 bits a sample",
                   "arithmetic.jpg": "it is an arithmetic-coded JPEG",
                   "lossless.jpg": "it is a lossless JPEG",
                   "cut.jpg": "GEGL could not load it whole"}
        files = [os.path.join(folder, n) for n in ["ok.jpg"] + sorted(reasons)]
        plan = run_batch("--dry-run", *files, "--output", self.path("out"))
        lines = plan.stdout.decode().splitlines()
        for f in files:
            engine = "GEGL" if f.endswith("ok.jpg") else "GIMP"
            self.assertIn("convert %s -> %s (%s)" % (
                f, self.path("out", os.path.basename(f)), engine), lines)
        gray = os.path.join(folder, "gray.jpg")
        plan = run_batch("--dry-run", "--keep-mode", gray, "--output", self.path("out"))
        self.assertIn("(GIMP)", plan.stdout.decode())

        result = run_batch("--engine", "gegl", *files, "--output", self.path("gegl"))
        self.assertNotEqual(result.returncode, 0)
        err = result.stderr.decode()
        for name, why in reasons.items():
            self.assertRegex(err, "FAILED .*%s: .*%s" % (name, why))
        self.assertNotRegex(err, "FAILED .*ok.jpg")

        # Chosen for GEGL by its markers, handed back by the worker, which
        # finds what GIMP reads in its own way: `auto` converts it by GIMP.
        adobe = os.path.join(folder, "adobe-in-exif.jpg")
        make_jpeg(adobe, "rgb", (2, 2), 0, 0, segment(0xE1, exif_adobe_colour_space()), 4)
        result = run_batch("--engine", "gegl", adobe, "--output", self.path("gegl-adobe"))
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr.decode(),
                         "FAILED .*adobe-in-exif.jpg: .*its colour space is in its EXIF only")

        # Cut inside its scan: the markers are whole, libjpeg's decoder
        # finds the end; the worker hands it back and GIMP's rules for a
        # damaged file hold, under auto as under --engine gimp.
        cut_scan = os.path.join(folder, "cut-scan.jpg")
        with open(cut_scan, "wb") as f:
            f.write(plain[:len(plain) * 2 // 3])
        result = run_batch("--engine", "gegl", cut_scan, "--output", self.path("gegl-cut"))
        self.assertRegex(result.stderr.decode(),
                         "FAILED .*cut-scan.jpg: libjpeg could not read it whole: .*")
        outcomes = {}
        for engine in ("auto", "gimp"):
            report = self.path("report-%s.json" % engine)
            result = run_batch("--engine", engine, cut_scan, "--output",
                               self.path("cut-" + engine), "--report", report)
            with open(report) as f:
                line = json.loads(f.readline())
            outcomes[engine] = (result.returncode, line["status"], line["reason"])
        self.assertEqual(outcomes["auto"], outcomes["gimp"])

        report = self.path("report.json")
        cmyk = os.path.join(folder, "cmyk.jpg")
        result = run_batch(files[0], cmyk, adobe, "--output", self.path("auto"),
                           "--report", report)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as f:
            engines = {os.path.basename(json.loads(l)["input"]): json.loads(l)["engine"]
                       for l in f}
        self.assertEqual(engines, {"ok.jpg": "gegl", "cmyk.jpg": "gimp",
                                   "adobe-in-exif.jpg": "gimp"})


if __name__ == "__main__":
    unittest.main()
