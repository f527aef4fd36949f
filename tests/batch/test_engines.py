# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch's two engines on the same inputs. For every kind of PNG
the GEGL engine takes, its output decodes to the pixels GIMP's gives, and
keeps the input's EXIF, XMP, comment, resolution and colour profile as
GIMP's does; files it must not take go to GIMP (--engine auto) or fail with
the reason (--engine gegl); its workers fail, stop and end as GIMP's do."""
import io
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import metadata
from images import (Image, pattern, png_chunk, read_png_rows, read_png_samples, write_png,
                    write_png_samples, write_pnm)
from hosts import HOST
from processes import batch_processes
from lumitone_batch import png

BATCH = os.environ["LUMITONE_BATCH"]
WORKER = os.environ["LUMITONE_GEGL_WORKER"]
GRAY, RGB, GRAY_ALPHA, RGBA = 0, 2, 4, 6
CHANNELS = {GRAY: 1, RGB: 3, GRAY_ALPHA: 2, RGBA: 4}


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

# name: (colour type, depth, chunks before the pixels). 300 x 200 pixels:
# more than one of GEGL's tiles each way.
KINDS = {
    "rgb8": (RGB, 8, []),
    "rgba8": (RGBA, 8, []),
    "gray8": (GRAY, 8, []),
    "graya8": (GRAY_ALPHA, 8, []),
    "rgb16": (RGB, 16, []),
    "gray16": (GRAY, 16, []),
    "srgb-chunks": (RGB, 8, SRGB),
    "profile-comment-resolution": (RGBA, 8, ICC + [text(b"Comment", metadata.COMMENT.encode()),
                                                   phys(2835, 2835)]),
    "gray-srgb-chunks": (GRAY, 8, SRGB),
    "exif-chunk": (RGB, 8, [(b"eXIf", metadata.exif_block())]),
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


class EngineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumitone-engines-test-")
        self.root = self.tmp.name
        self.addCleanup(self.tmp.cleanup)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def kinds(self, folder, names=None):
        os.makedirs(folder, exist_ok=True)
        paths = []
        for seed, (name, (colour_type, depth, chunks)) in enumerate(KINDS.items()):
            if names is None or name in names:
                path = os.path.join(folder, name + ".png")
                write_png_samples(path, 300, 200, colour_type, depth,
                                  samples(300, 200, colour_type, depth, seed), chunks)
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
        for level in ("6", None):
            with self.subTest(png_compression=level):
                level_args = ["--png-compression", level] if level else []
                outputs = {}
                for engine in ("gimp", "gegl"):
                    out = self.path("out-%s-%s" % (engine, level))
                    result = run_batch("--engine", engine, *level_args, *inputs, "--output", out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    outputs[engine] = out
                for source in inputs:
                    name = os.path.basename(source)
                    with self.subTest(name):
                        gimp, gegl = (os.path.join(outputs[e], name) for e in ("gimp", "gegl"))
                        self.assertEqual(read_png_samples(gegl), read_png_samples(gimp))
                        self.assertEqual(metadata.kept(gegl), metadata.kept(gimp))
                        if metadata.read(source)["icc"]:
                            self.assertEqual(metadata.read(gegl)["icc"],
                                             metadata.read(gimp)["icc"])
                        if resolution(source):
                            self.assertEqual(resolution(gegl), resolution(gimp))
                        self.assertEqual(read_png_rows(gegl)[2], read_png_rows(gimp)[2])
        self.assertEqual(metadata.kept(self.path("out-gegl-6", "tagged.png")),
                         metadata.kept(self.path("in", "tagged.png")))


class Choice(EngineTest):
    def test_files_the_gegl_engine_does_not_take_go_to_gimp_or_fail(self):
        folder = self.path("in")
        os.makedirs(folder)
        image = Image(12, 9, 3, pattern(12, 9, seed=3))
        write_pnm(os.path.join(folder, "plain.ppm"), image)
        write_png(os.path.join(folder, "ok.png"), image)
        write_png_samples(os.path.join(folder, "deep-alpha.png"), 12, 9, RGBA, 16,
                          samples(12, 9, RGBA, 16, 4))
        names = ["plain.ppm", "ok.png", "deep-alpha.png"]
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
                                   "deep-alpha.png": "gimp"})

        result = run_batch("--engine", "gegl", *files, "--output", self.path("gegl"))
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = result.stderr.decode()
        self.assertIn("plain.ppm: the GEGL engine can't convert it exactly as GIMP would: its "
                      "output is not a PNG", errors)
        self.assertIn("deep-alpha.png: the GEGL engine can't convert it exactly as GIMP "
                      "would: it is a 16-bit PNG with alpha", errors)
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
                self.assertIn("FAILED %s: its output is not a PNG (the GEGL engine writes PNG)%s"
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


if __name__ == "__main__":
    unittest.main()
