# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch's two engines on the same inputs. For every kind of PNG
the GEGL engine takes, its output decodes to the pixels GIMP's gives, and
keeps the input's EXIF, XMP, comment, resolution and colour profile as
GIMP's does; files it must not take go to GIMP (--engine auto) or fail with
the reason (--engine gegl); its workers fail, stop and end as GIMP's do."""
import dataclasses
import io
import json
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib
from typing import NamedTuple, Sequence

import batch_case
import metadata
from images import (Image, pattern, png_chunk, read_png, read_png_samples, write_png,
                    write_png_samples, write_pnm)
from hosts import HOST
from processes import batch_processes
from lumitone_batch import engines, png, pool, request

BATCH = os.environ["LUMITONE_BATCH"]
WORKER = os.environ["LUMITONE_GEGL_WORKER"]
GEGL_DIR = os.environ.get("LUMITONE_GEGL_DIR", "")  # GEGL's own module folder
GRAY, RGB, INDEXED, GRAY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GRAY: 1, RGB: 3, INDEXED: 1, GRAY_ALPHA: 2, RGBA: 4}


def run_batch(*args, timeout=600, tmpdir=None, env=None):
    """lumitone-batch; `tmpdir`: where its run's temporary folder goes."""
    env = dict(os.environ if env is None else env)
    if tmpdir:
        env["TMPDIR"] = tmpdir
    return subprocess.run([BATCH, "--gimp", HOST.console, *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=env)


def samples(width, height, colour_type, depth, seed):
    """Every sample from a fixed random sequence; a seventh of the pixels
    fully transparent where there is alpha, as GIMP's export treats those
    apart."""
    rng = random.Random(seed)
    channels = CHANNELS[colour_type]
    values = [rng.randrange(1 << depth) for _ in range(width * height * channels)]
    if colour_type in (GRAY_ALPHA, RGBA):
        for i in range(channels - 1, len(values), channels * 7):
            values[i] = 0
    return values


def text(keyword, value):
    return (b"tEXt", keyword + b"\0" + value)


def phys(x, y):
    return (b"pHYs", struct.pack(">IIB", x, y, 1))


SRGB = [(b"sRGB", b"\0"), (b"gAMA", struct.pack(">I", 45455)),
        (b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))]
ICC = [(b"iCCP", b"lumitone\0\0" + zlib.compress(metadata.icc_profile()))]

class Kind(NamedTuple):
    colour_type: int
    depth: int
    chunks: Sequence = ()    # (type, body) before the pixels
    after: Sequence = ()     # and after them
    interlace: bool = False


def palette(depth, alphas=()):
    """PLTE of as many colours as `depth` bits index, and a tRNS of
    `alphas` for the first of them."""
    rng = random.Random(depth)
    chunks = [(b"PLTE", bytes(rng.randrange(256) for _ in range(3 * (1 << depth))))]
    return chunks + ([(b"tRNS", bytes(alphas))] if alphas else [])


def pcs_not_d50():
    """A v4 profile whose PCS illuminant's Z is one step off D50, as some
    real files have it (libpng calls it not D50)."""
    return metadata.icc_profile("not quite D50", version=b"\x04\x20",
                                illuminant_z=0xd32c / 65536)


def iccp(name, profile):
    return [(b"iCCP", name + b"\0\0" + zlib.compress(profile))]


# name: Kind. 300 x 200 pixels: more than one of GEGL's tiles each way.
KINDS = {
    "rgb8": Kind(RGB, 8),
    "rgba8": Kind(RGBA, 8),
    "gray8": Kind(GRAY, 8),
    "graya8": Kind(GRAY_ALPHA, 8),
    "rgb16": Kind(RGB, 16),
    "gray16": Kind(GRAY, 16),
    "rgba16": Kind(RGBA, 16),
    "graya16": Kind(GRAY_ALPHA, 16),
    "gray1": Kind(GRAY, 1),
    "gray2": Kind(GRAY, 2),
    "gray4": Kind(GRAY, 4),
    "indexed1": Kind(INDEXED, 1, palette(1)),
    "indexed2": Kind(INDEXED, 2, palette(2)),
    "indexed4": Kind(INDEXED, 4, palette(4)),
    "indexed8": Kind(INDEXED, 8, palette(8)),
    "indexed8-transparent": Kind(INDEXED, 8, palette(8, [0, 128, 255, 7])),
    "gray-transparent": Kind(GRAY, 8, [(b"tRNS", struct.pack(">H", 17))]),
    "rgb-transparent": Kind(RGB, 8, [(b"tRNS", struct.pack(">3H", 1, 2, 3))]),
    "rgb16-transparent": Kind(RGB, 16, [(b"tRNS", struct.pack(">3H", 100, 200, 300))]),
    "interlaced-rgb8": Kind(RGB, 8, interlace=True),
    "interlaced-rgba16": Kind(RGBA, 16, interlace=True),
    "interlaced-indexed4": Kind(INDEXED, 4, palette(4), interlace=True),
    "significant-bits": Kind(RGBA, 8, [(b"sBIT", bytes([5, 6, 5, 1]))]),
    "srgb-chunks": Kind(RGB, 8, SRGB),
    "profile-comment-resolution": Kind(RGBA, 8, ICC + [text(b"Comment", metadata.COMMENT.encode()),
                                                       phys(2835, 2835)]),
    # Two profiles that differ only in their date, one after the other in
    # one worker: each keeps its own bytes.
    "profile-of-2021": Kind(RGB, 8, iccp(b"dated", metadata.icc_profile(created=(2021, 1, 1)))),
    "profile-of-2022": Kind(RGB, 8, iccp(b"dated", metadata.icc_profile(created=(2022, 2, 2)))),
    "srgb-profile": Kind(RGB, 8, iccp(b"sRGB IEC61966-2.1", metadata.icc_profile(
        "sRGB IEC61966-2.1", metadata.SRGB_PRIMARIES, metadata.SRGB_CURVE))),
    "v4-profile-not-d50": Kind(RGBA, 8, iccp(b"v4", pcs_not_d50())),
    "gray-srgb-chunks": Kind(GRAY, 8, SRGB),
    "exif-chunk": Kind(RGB, 8, [(b"eXIf", metadata.exif_block())]),
    # XMP from another toolkit, whose name exiv2 puts its own over in both.
    "xmp-of-another-toolkit": Kind(RGB, 8, [(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" +
                                            metadata.xmp_packet().replace(
                                                b'xmlns:x="adobe:ns:meta/"',
                                                b'xmlns:x="adobe:ns:meta/" '
                                                b'x:xmptk="Adobe XMP Core 5.6-c140"'))]),
    # Texts after the pixels, the comment among them; a long comment.
    "texts-after": Kind(RGB, 8, [text(b"Title", b"before")],
                        [text(b"Comment", b"after the pixels"), text(b"Author", b"someone"),
                         (b"zTXt", b"Source\0\0" + zlib.compress(b"a zTXt after"))]),
    "long-comment": Kind(GRAY, 8, [(b"zTXt", b"Comment\0\0" + zlib.compress(b"long " * 60))]),
    "unicode-comment": Kind(RGB, 8, [(b"iTXt", b"Comment\0\0\0\0\0" + "über →".encode())]),
    # pHYs as GIMP reads each: no unit (square, and not), zero, metres.
    "resolution-72-no-unit": Kind(RGB, 8, [(b"pHYs", struct.pack(">IIB", 72, 72, 0))]),
    "resolution-3-2-no-unit": Kind(RGB, 8, [(b"pHYs", struct.pack(">IIB", 3, 2, 0))]),
    "resolution-0-1": Kind(RGB, 8, [(b"pHYs", struct.pack(">IIB", 0, 1, 0))]),
    "resolution-odd-metres": Kind(RGB, 8, [phys(2835, 1000)]),
    "resolution-other-unit": Kind(RGB, 8, [(b"pHYs", struct.pack(">IIB", 2835, 2835, 2))]),
}


def resolution(path):
    """A PNG's pHYs body, b"" if none."""
    return next((c.body for c in png.read(path)[0] if c.kind == b"pHYs"), b"")


def with_pixels_cut(data, keep):
    """the PNG `data` with its pixel data cut to `keep` bytes."""
    out = data[:8]
    for kind, _, _, body, _ in png.walk(io.BytesIO(data), len(data), bodies=True)[0]:
        out += png_chunk(kind, body[:keep] if kind == b"IDAT" else body)
    return out


class EngineTest(batch_case.BatchCase):
    def assert_as_gimps(self, source, gegl, gimp):
        """`gegl` is the file GIMP wrote as `gimp` from `source`, but for
        GIMP's stamps (whole_file)."""
        gegl_chunks, gimp_chunks = png.read(gegl)[0], png.read(gimp)[0]
        self.assertEqual(gegl_chunks[0].body, gimp_chunks[0].body, "IHDR")
        # The samples, decoded where the compressed pixels differ.
        if ([c.body for c in gegl_chunks if c.kind == b"IDAT"] !=
                [c.body for c in gimp_chunks if c.kind == b"IDAT"]):
            self.assertEqual(read_png_samples(gegl), read_png_samples(gimp))
        has_profile = b"iCCP" in engines.png_chunks(source)[1]
        self.assertEqual(whole_file(gegl, has_profile), whole_file(gimp, has_profile))
        for before in (True, False):
            self.assertEqual(text_chunks(gegl_chunks, before), text_chunks(gimp_chunks, before))
        self.assertEqual(metadata.kept(gegl), metadata.kept(gimp))
        # exiv2 writes the XMP packet in both paths, its toolkit's name too.
        xmp = [metadata.read(p)["xmp"] for p in (gegl, gimp)]
        if all(xmp):
            self.assertEqual(*(re.findall(rb'x:xmptk="([^"]*)"', x) for x in xmp))

    def kinds(self, folder, names=None):
        os.makedirs(folder, exist_ok=True)
        paths = []
        for seed, (name, kind) in enumerate(KINDS.items()):
            if names is None or name in names:
                path = os.path.join(folder, name + ".png")
                write_png_samples(path, 300, 200, kind.colour_type, kind.depth,
                                  samples(300, 200, kind.colour_type, kind.depth, seed),
                                  kind.chunks, kind.interlace)
                if kind.after:
                    with open(path, "rb") as f:
                        data = f.read()
                    end = data.rindex(b"IEND") - 4
                    with open(path, "wb") as f:
                        f.write(data[:end] + b"".join(png_chunk(k, b) for k, b in kind.after) +
                                data[end:])
                paths.append(path)
        return paths


class Equality(EngineTest):
    def tagged_png(self):
        """A PNG as GIMP writes one from a camera's JPEG: EXIF, XMP, an ICC
        profile and a comment, each in GIMP's own chunks."""
        plain = self.path("plain.ppm")
        write_pnm(plain, Image(40, 30, 3, pattern(40, 30, seed=13)))
        result = run_batch("--engine", "gimp", "--format", "jpg", plain, "--output",
                           self.path("jpeg"))
        self.assertEqual(result.returncode, 0, result.stderr)
        tagged = self.path("tagged.jpg")
        with open(self.path("jpeg", "plain.jpg"), "rb") as f:
            jpeg = f.read()
        with open(tagged, "wb") as f:
            f.write(metadata.with_metadata(jpeg))
        result = run_batch("--engine", "gimp", "--format", "png", tagged, "--output",
                           self.path("in"))
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path("in", "tagged.png")

    def test_every_kind_the_gegl_engine_takes_gives_what_gimp_gives(self):
        inputs = self.kinds(self.path("in")) + [self.tagged_png()]
        plan = run_batch("--dry-run", *inputs, "--output", self.path("unused"))
        self.assertEqual(plan.stdout.decode().count("(GEGL)"), len(inputs), plan.stdout)
        for level in ("0", "6", None):
            with self.subTest(png_compression=level):
                level_args = ["--png-compression", level] if level else []
                outputs = {}
                # GEGL in one worker, so that files with equal profiles meet
                # in it; then again on all of them, for the same bytes.
                for engine, jobs in (("gimp", []), ("gegl", ["--jobs", "1"]), ("again", [])):
                    out = self.path("out-%s-%s" % (engine, level))
                    result = run_batch("--engine", engine.replace("again", "gegl"), *jobs,
                                       *level_args, *inputs, "--output", out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    outputs[engine] = out
                for source in inputs:
                    name = os.path.basename(source)
                    with self.subTest(name):
                        gimp, gegl, again = (os.path.join(outputs[e], name)
                                             for e in ("gimp", "gegl", "again"))
                        self.assert_as_gimps(source, gegl, gimp)
                        with open(gegl, "rb") as a, open(again, "rb") as b:
                            self.assertEqual(a.read(), b.read(), "two GEGL runs differ")
        self.assertEqual(metadata.kept(self.path("out-gegl-6", "tagged.png")),
                         metadata.kept(self.path("in", "tagged.png")))
        # What differs by design (docs/batch-engines.md), each left out by
        # whole_file: GIMP's stamps are there in GIMP's file, not in GEGL's.
        gimp, gegl = (png.read(self.path("out-%s-None" % e, "rgb8.png"))[0]
                      for e in ("gimp", "gegl"))
        self.assertEqual([c.kind for c in gimp if c.kind == b"tIME"], [b"tIME"])
        self.assertNotIn(b"tIME", [c.kind for c in gegl])
        self.assertTrue(any(c.kind == b"iCCP" and c.body.startswith(b"ICC profile\0")
                            for c in gimp))
        self.assertEqual([c.kind for c in gegl if c.kind in (b"iCCP", b"sRGB")], [b"sRGB"])
        self.assertIn(b"GIMP", metadata.read(self.path("out-gimp-None", "rgb8.png"))["xmp"])
        self.assertEqual(metadata.read(self.path("out-gegl-None", "rgb8.png"))["xmp"], b"")


# Real PNGs from Debian's packages (installed by scripts/setup.sh's test list
# and in the GIMP 3 roots), none made here. Found at run time under these
# folders; a folder that is missing is reported, not failed.
CORPUS_ROOTS = ["/usr/share/icons/Tango", "/usr/share/icons/gnome", "/usr/share/icons/hicolor",
                "/usr/share/icons/Adwaita", "/usr/share/gimp", "/usr/share/pixmaps",
                "/usr/share/doc"]
# A few of each kind (colour type, depth, interlace, the set of other
# chunks), small ones first, and a bound on the whole, so that GIMP's path
# over all of them stays within a few minutes on two cores.
CORPUS_PER_KIND, CORPUS_MOST, CORPUS_LARGEST = 6, 240, 200 * 1024
# exiv2's own texts: the EXIF, XMP and IPTC, compared as values below.
EXIV2_TEXTS = (b"Raw profile type exif", b"Raw profile type APP1", b"Raw profile type iptc",
               b"Raw profile type xmp", b"XML:com.adobe.xmp")


def corpus(folder):
    """Copies of the chosen real PNGs in `folder` under names of their own,
    and the roots that were not there."""
    kinds, missing = {}, []
    for root in CORPUS_ROOTS:
        if not os.path.isdir(root):
            missing.append(root)
            continue
        for top, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                if not name.endswith(".png") or os.path.islink(path):
                    continue
                size = os.path.getsize(path)
                if size > CORPUS_LARGEST:
                    continue
                found = engines.png_chunks(path)
                if not found or found[2]:
                    continue
                ihdr, chunk_kinds, _ = found
                kind = (ihdr[9], ihdr[8], ihdr[12],
                        frozenset(chunk_kinds) - {b"IHDR", b"IDAT", b"IEND"})
                kinds.setdefault(kind, []).append((size, path))
    chosen = []
    for kind in sorted(kinds, key=lambda k: (k[:3], sorted(k[3]))):
        chosen += [path for _, path in sorted(kinds[kind])[:CORPUS_PER_KIND]]
    os.makedirs(folder)
    copies = []
    for i, path in enumerate(chosen[:CORPUS_MOST]):
        copy = os.path.join(folder, "%03d-%s" % (i, os.path.basename(path)))
        shutil.copyfile(path, copy)
        copies.append(copy)
    return copies, missing


def text_chunks(chunks, before):
    """The texts before (or after) the pixels, exiv2's own left out."""
    at = next(i for i, c in enumerate(chunks) if c.kind == b"IDAT")
    part = chunks[:at] if before else chunks[at:]
    return [(c.kind, c.body) for c in part if c.kind in (b"tEXt", b"zTXt", b"iTXt")
            and c.body.partition(b"\0")[0] not in EXIV2_TEXTS]


def whole_file(path, input_has_profile):
    """What of a PNG the two engines must write alike: every chunk but the
    pixels (compared by their samples) and GIMP's stamps: tIME, exiv2's
    texts and the eXIf chunk (the EXIF and XMP GIMP writes its own values
    into; compared as values elsewhere), and for an input without a profile, GIMP's built-in
    sRGB profile (stamped with the time GIMP made it) against the engine's
    sRGB chunk with its gAMA and cHRM."""
    chunks = png.read(path)[0]
    kept = []
    for c in chunks:
        keyword = c.body.partition(b"\0")[0]
        if c.kind in (b"IDAT", b"tIME", b"eXIf") or keyword in EXIV2_TEXTS:
            continue
        if not input_has_profile and c.kind in (b"iCCP", b"sRGB", b"gAMA", b"cHRM"):
            c = png.Chunk(b"sRGB", 0, 0, b"built-in sRGB", True)
        elif c.kind == b"iCCP":
            c = c._replace(body=keyword + b"\0" + zlib.decompress(c.body[len(keyword) + 2:]))
        if (c.kind, c.body) not in kept:
            kept.append((c.kind, c.body))
    return kept


class Corpus(EngineTest):
    def run_engine(self, engine, inputs, name):
        out, report = self.path(name), self.path(name + ".json")
        result = run_batch("--engine", engine, *inputs, "--output", out, "--report", report,
                           timeout=900)
        with open(report) as f:
            lines = [json.loads(l) for l in f]
        return result, out, {os.path.basename(l["input"]): l for l in lines}

    def test_real_pngs_the_gegl_engine_takes_come_out_as_gimps(self):
        inputs, missing = corpus(self.path("in"))
        if missing:
            print("corpus: not installed here: %s" % ", ".join(missing))
        if not inputs:
            self.skipTest("no real PNGs installed under %s" % ", ".join(CORPUS_ROOTS))
        _, gimp_out, gimp_report = self.run_engine("gimp", inputs, "gimp")
        first, auto_out, auto_report = self.run_engine("auto", inputs, "auto")
        taken = [n for n, l in auto_report.items() if l["engine"] == "gegl"]
        # The second run by GEGL alone: GIMP's share of auto is not run twice.
        _, again_out, _ = self.run_engine("gegl", [self.path("in", n) for n in taken], "again")
        print("corpus: %d real PNGs, %d converted by GEGL under auto" % (len(inputs), len(taken)))
        for name, line in auto_report.items():
            with self.subTest(name, engine=line["engine"]):
                # auto fails no file that GIMP converts.
                if gimp_report[name]["status"] == "converted":
                    self.assertEqual(line["status"], "converted", first.stderr.decode()[-2000:])
        for name in sorted(taken):
            source = self.path("in", name)
            gimp, gegl = os.path.join(gimp_out, name), os.path.join(auto_out, name)
            with self.subTest(name):
                with open(gegl, "rb") as a, open(os.path.join(again_out, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), "two runs of the GEGL engine differ")
                self.assert_as_gimps(source, gegl, gimp)
                # The EXIF and XMP: the input's own, where GIMP writes its
                # stamps into them.
                got, given = metadata.read(gegl), metadata.read(source)
                for key in ("exif", "xmp"):
                    self.assertEqual(bool(got[key]), bool(given[key]), key)


class Choice(EngineTest):
    def test_files_the_gegl_engine_does_not_take_go_to_gimp_or_fail(self):
        folder = self.path("in")
        os.makedirs(folder)
        image = Image(12, 9, 3, pattern(12, 9, seed=3))
        write_pnm(os.path.join(folder, "plain.ppm"), image)
        write_png(os.path.join(folder, "ok.png"), image)
        write_png_samples(os.path.join(folder, "gamma.png"), 12, 9, RGB, 8,
                          samples(12, 9, RGB, 8, 4), [SRGB[1]])
        names = ["plain.ppm", "ok.png", "gamma.png"]
        files = [os.path.join(folder, n) for n in names]
        plan = run_batch("--dry-run", *files, "--output", self.path("out"))
        self.assertEqual(plan.stdout.decode().splitlines()[:3], [
            "convert %s -> %s (%s)" % (f, self.path("out", n), engine)
            for f, n, engine in zip(files, names, ["GIMP", "GEGL", "GIMP"])])

        report = self.path("report.json")
        result = run_batch(*files, "--output", self.path("auto"), "--report", report)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as f:
            engines = {os.path.basename(json.loads(l)["input"]): json.loads(l)["engine"]
                       for l in f}
        self.assertEqual(engines, {"plain.ppm": "gimp", "ok.png": "gegl",
                                   "gamma.png": "gimp"})

        result = run_batch("--engine", "gegl", *files, "--output", self.path("gegl"))
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = result.stderr.decode()
        self.assertIn("plain.ppm: the GEGL engine can't convert it exactly as GIMP would: its "
                      "output is neither a PNG nor a JPEG", errors)
        self.assertIn("gamma.png: the GEGL engine can't convert it exactly as GIMP "
                      "would: it has a gamma or chromaticities but no colour profile", errors)
        self.assertEqual(os.listdir(self.path("gegl")), ["ok.png"])

    def damaged(self, folder):
        """Damaged PNGs beside a whole one: {name: (path, GEGL's words,
        GIMP's words)}, and the whole one."""
        good, = self.kinds(folder, ["rgb8"])
        with open(good, "rb") as f:
            whole = f.read()
        at = whole.index(b"IDAT") - 4
        # GIMP 2.10 reads part of a PNG cut short, GIMP 3 none.
        cut_short = "GIMP could (load only part of|not load) it"
        cases = {
            # The pixels cut short in a chunk of their own length and
            # checksum, so that the chunks still walk to the end.
            "short-pixels.png": (with_pixels_cut(whole, 2000), "GEGL could not load it whole",
                                 cut_short),
            # A file that ends inside its pixels, as a broken copy leaves it.
            "cut.png": (whole[:len(whole) // 2], r"GEGL could not load it whole \(it ends "
                        r"inside its IDAT chunk at byte 33, before IEND\)", cut_short),
            # One byte that is not XML where the XMP goes: exiv2 reads it as
            # no XMP, so a copy of what it read would lose it.
            "junk-xmp.png": (
                whole[:at] + png_chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0x") + whole[at:],
                r"its metadata could not be read whole \(XMP Toolkit error 201",
                r"GIMP could load only part of it: XMP Toolkit error 201"),
        }
        paths = {}
        for name, (data, gegl_said, gimp_said) in cases.items():
            paths[name] = (os.path.join(folder, name), gegl_said, gimp_said)
            with open(paths[name][0], "wb") as f:
                f.write(data)
        return paths, good

    def test_a_damaged_png_fails_in_gegl_and_gets_gimps_answer_in_auto(self):
        damaged, good = self.damaged(self.path("in"))
        files = [path for path, _, _ in damaged.values()] + [good]
        for engine in ("gegl", "auto", "gimp"):
            with self.subTest(engine):
                out = self.path("out-" + engine)
                result = run_batch("--engine", engine, *files, "--output", out)
                self.assertEqual(result.returncode, 1, result.stderr)
                for path, gegl_said, gimp_said in damaged.values():
                    self.assertRegex(result.stderr.decode(), "FAILED %s: %s" % (
                        re.escape(path), gegl_said if engine == "gegl" else gimp_said))
                self.assertEqual(os.listdir(out), ["rgb8.png"])

    def test_without_gimp_auto_converts_what_gegl_takes_and_fails_the_rest(self):
        damaged, good = self.damaged(self.path("in"))
        plain = self.path("in", "plain.ppm")
        write_pnm(plain, Image(12, 9, 3, pattern(12, 9, seed=3)))
        short = damaged["short-pixels.png"][0]
        empty = self.path("no-gimp")
        os.makedirs(empty)
        no_gimp = dict(os.environ, PATH=empty)
        missing = ", so it needs GIMP: no headless GIMP found (looked for "
        report = self.path("report.json")
        for engine, status in [("auto", 1), ("gimp", 2)]:
            with self.subTest(engine):
                out = self.path("out-" + engine)
                result = subprocess.run(
                    [BATCH, "--engine", engine, plain, short, good, "--output", out,
                     "--report", report], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=600, env=no_gimp)
                self.assertEqual(result.returncode, status, result.stderr)
                errors = result.stderr.decode()
                if status == 2:
                    self.assertIn("error: no headless GIMP found", errors)
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertIn("FAILED %s: its output is neither a PNG nor a JPEG (the GEGL engine writes those)%s"
                              % (plain, missing), errors)
                self.assertRegex(errors, "FAILED %s: GEGL could not load it whole .*%s" % (
                    re.escape(short), re.escape(missing)))
                self.assertEqual(os.listdir(out), ["rgb8.png"])
                with open(report) as f:
                    statuses = {os.path.basename(json.loads(l)["input"]): json.loads(l)["status"]
                                for l in f}
                self.assertEqual(statuses, {"plain.ppm": "failed", "short-pixels.png": "failed",
                                            "rgb8.png": "converted"})


class Workers(EngineTest):
    def test_a_worker_that_can_not_start_leaves_the_files_to_gimp_in_auto(self):
        source, = self.kinds(self.path("in"), ["rgb8"])
        broken = dict(os.environ, LUMITONE_GEGL_WORKER=shutil.which("false"))
        for engine, status, said in [
                ("auto", 0, "The GEGL worker ended before it was ready (exit status 1); GIMP "
                            "converts the files instead"),
                ("gegl", 1, "FAILED %s: GEGL could not be started: The GEGL worker ended "
                            "before it was ready (exit status 1)" % source)]:
            with self.subTest(engine):
                out = self.path("out-" + engine)
                result = run_batch("--engine", engine, source, "--output", out, env=broken)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr.decode())
                self.assertEqual(os.listdir(out), ["rgb8.png"] if status == 0 else [])

    def large_png(self, name, megapixels):
        """A large RGB PNG, quick to write: its rows differ little."""
        width = 4000
        height = megapixels * 1000000 // width
        row = b"\0" + bytes(range(256)) * (width * 3 // 256) + bytes(width * 3 % 256)
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            for kind, body in [(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)),
                               (b"IDAT", zlib.compress(row * height, 1)), (b"IEND", b"")]:
                f.write(struct.pack(">I", len(body)) + kind + body +
                        struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
        return path

    def test_a_file_over_its_time_stops_its_worker_and_the_others_convert(self):
        small, = self.kinds(self.path("in"), ["rgb8"])
        # Large enough that its load alone (one thread, whatever the cores)
        # takes longer than the limit.
        large = self.large_png("large.png", 64)
        out = self.path("out")
        result = run_batch("--engine", "gegl", "--jobs", "1", "--timeout", "0.5", large, small,
                           "--output", out, tmpdir=self.root)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("FAILED %s: The GEGL worker did not finish it within 0.5 s (its worker was "
                      "stopped; see --timeout)" % large, result.stderr.decode())
        self.assertEqual(os.listdir(out), ["rgb8.png"])
        self.assertEqual(batch_processes(self.root), [])

    def test_a_killed_command_leaves_no_worker(self):
        large = self.large_png("large.png", 24)
        out = self.path("out")
        process = subprocess.Popen([BATCH, "--engine", "gegl", large, "--output", out],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, TMPDIR=self.root))
        deadline = time.monotonic() + 60
        while not batch_processes(self.root):
            self.assertLess(time.monotonic(), deadline, "no GEGL worker started within 60 s")
            time.sleep(0.02)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=30)
        deadline = time.monotonic() + 30
        while batch_processes(self.root):
            self.assertLess(time.monotonic(), deadline, "a GEGL worker outlived its command")
            time.sleep(0.05)
        # At most the killed run's temporary output, which the next run removes.
        left = os.listdir(out) if os.path.isdir(out) else []
        self.assertEqual([n for n in left if not n.startswith(".lumitone-batch-")], [])

    def test_a_full_disk_fails_the_file_and_leaves_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        full = self.path("full")
        os.makedirs(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", full])
        source, = self.kinds(self.path("in"), ["rgb8"])
        result = run_batch("--engine", "gegl", source, "--output", full)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("FAILED %s: " % source, result.stderr.decode())
        self.assertEqual(os.listdir(full), [])


class Protocol(unittest.TestCase):
    """The worker by itself, as the pool talks to it."""

    def test_replies_to_bad_requests_and_unknown_files(self):
        with tempfile.TemporaryDirectory() as root:
            def codes(text):
                return " ".join(str(ord(c)) for c in text)
            missing = os.path.join(root, "missing ü.png")
            lines = "((id 3) (input %s) (output %s) (max-pixels #f))\n(not a request)\n" % (
                codes(missing), codes(os.path.join(root, "out.png")))
            result = subprocess.run(
                [WORKER, "--module-dir", os.path.dirname(os.environ["LUMITONE_GEGL_OP"])],
                input=lines.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                timeout=120)
            replies = result.stdout.decode().splitlines()
            self.assertEqual(replies[0], "(ready)")
            self.assertTrue(replies[1].startswith("(3 hand-back "), replies)
            self.assertEqual(len(replies), 2, replies)
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"not a request: (not a request)", result.stderr)

    def test_a_file_is_answered_while_no_other_is_done(self):
        # The worker flushes its outputs several at a time. A file must still
        # get its reply while no other request comes (the pipe left open), or
        # the pool and the worker would wait for each other; and while the
        # next file takes long (here its input is a FIFO that nobody writes,
        # so the worker waits in its open), or a reply would wait for it.
        for name, behind in [("alone", False), ("before a long file", True)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                source = os.path.join(root, "in.png")
                write_png(source, Image(8, 6, 3, pattern(8, 6)))
                requests = [request.Request(
                    id=1, input=source, output=os.path.join(root, "out.png"), keep_mode=False,
                    keep_layers=False, flatten=False, indexed="can")]
                if behind:
                    os.mkfifo(os.path.join(root, "slow.png"))
                    requests.append(dataclasses.replace(
                        requests[0], id=2, input=os.path.join(root, "slow.png"),
                        output=os.path.join(root, "slow-out.png")))
                worker = subprocess.Popen(
                    [WORKER, "--module-dir", os.path.dirname(os.environ["LUMITONE_GEGL_OP"])],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                for ending in (worker.stdout.close, worker.stdin.close, worker.wait, worker.kill):
                    self.addCleanup(ending)
                worker.stdin.write(b"".join(map(request.encode, requests)))
                worker.stdin.flush()
                said, deadline = b"", time.monotonic() + 60
                while said.count(b"\n") < 2:
                    left = deadline - time.monotonic()
                    readable, _, _ = select.select([worker.stdout], [], [], max(0.0, left))
                    self.assertTrue(readable, "no reply within 60 s: %r" % said)
                    chunk = os.read(worker.stdout.fileno(), 4096)
                    self.assertTrue(chunk, "the worker ended without a reply: %r" % said)
                    said += chunk
                self.assertEqual(said, b"(ready)\n(1 ok)\n")
                self.assertTrue(os.path.getsize(requests[0].output))
                if not behind:
                    worker.stdin.close()
                    self.assertEqual(worker.wait(timeout=60), 0)

    def test_outputs_on_two_file_systems_are_flushed_and_answered(self):
        # Outputs flushed together are written out once for each file system
        # they are on: each of the two must be flushed, and every reply come.
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no /dev/shm here")
        with tempfile.TemporaryDirectory() as root, \
                tempfile.TemporaryDirectory(dir="/dev/shm") as other:
            if os.stat(root).st_dev == os.stat(other).st_dev:
                self.skipTest("/dev/shm is on the file system of %s" % root)
            image = Image(8, 6, 3, pattern(8, 6))
            source = os.path.join(root, "in.png")
            write_png(source, image)
            requests = [request.Request(
                id=i, input=source, output=os.path.join((root, other)[i % 2], "out-%d.png" % i),
                keep_mode=False, keep_layers=False, flatten=False, indexed="can")
                for i in range(1, 17)]
            result = subprocess.run(
                [WORKER, "--module-dir", os.path.dirname(os.environ["LUMITONE_GEGL_OP"])],
                input=b"".join(map(request.encode, requests)), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.decode(),
                             "(ready)\n" + "".join("(%d ok)\n" % r.id for r in requests))
            read_png(requests[0].output)  # whole
            with open(requests[0].output, "rb") as f:
                expected = f.read()
            for r in requests:
                with open(r.output, "rb") as f:
                    self.assertEqual(f.read(), expected, r.output)

    def test_gegl_starts_for_the_first_file_that_needs_it_and_is_made_whole(self):
        # An 8-bit RGB PNG is converted without GEGL, which starts only for a
        # file that needs it (here a 16-bit one). The pool starts a worker on
        # a few of GEGL's modules; a GEGL that keeps those operations in
        # others must still give them, and one that can't says so for each
        # file that needs it, which GIMP may take instead.
        system = pool.gegl_modules(GEGL_DIR)
        self.assertTrue(system, "none of %s in %s" % (pool.GEGL_MODULES, GEGL_DIR))
        operation = os.path.dirname(os.environ["LUMITONE_GEGL_OP"])
        with tempfile.TemporaryDirectory() as root:
            plain = os.path.join(root, "plain.png")
            write_png(plain, Image(6, 4, 3, pattern(6, 4)))
            deep = os.path.join(root, "deep.png")
            write_png_samples(deep, 6, 4, 2, 16, [(i * 2741) % 65536 for i in range(6 * 4 * 3)])
            lean = dict(os.environ, GEGL_PATH=root)
            for extra, needs in [([], request.Reply(2, False, "GEGL could not be started: GEGL "
                                                    "has no operation gegl:png-load", True)),
                                 (["--gegl-dir", GEGL_DIR], request.Reply(2, True))]:
                with self.subTest(extra=extra):
                    out = tempfile.mkdtemp(dir=root)
                    asked = [request.Request(id=i, input=source, output=os.path.join(
                                 out, os.path.basename(source)), keep_mode=False,
                                 keep_layers=False, flatten=False, indexed="can")
                             for i, source in ((1, plain), (2, deep), (3, deep))]
                    result = subprocess.run([WORKER, "--module-dir", operation, *extra],
                                            input=b"".join(map(request.encode, asked)),
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=lean, timeout=120)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    replies = [request.decode(l) for l in result.stdout.decode().splitlines()]
                    self.assertEqual(replies, [request.READY, request.Reply(1, True), needs,
                                               dataclasses.replace(needs, id=3)])
                    read_png(asked[0].output)  # whole


if __name__ == "__main__":
    unittest.main()
