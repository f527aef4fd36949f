# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch against a real headless GIMP: names, failures, safety of the
inputs and outputs, modes, layers, time limits and formats. Every converted
output is compared pixel by pixel with the colour table."""
import glob
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zlib

import metadata
from batch_case import BatchCase
from images import Image, pattern, read_png, read_png_samples, read_pnm, write_png, write_pnm
from hosts import HOST, gimp_session_run, scheme_string
from processes import batch_processes
from reference import remapped
import lumitone_batch
import lumitone_session
from lumitone_batch import environ, locks, png
from lumitone_session.proc import pids
from lumitone_session.session import shell_quote

BATCH = os.environ["LUMITONE_BATCH"]
TEST_LOADERS = os.environ["LUMITONE_TEST_LOADERS"]
HERE = os.path.dirname(os.path.abspath(__file__))


def gimp_session(root, code):
    """Script-Fu `code` in a session of the host, without the filter, after
    the host's dialect (lumitone-open, lumitone-save, lumitone-layers, ...),
    so that the Scheme of the tests reads the same on every host."""
    return gimp_session_run(root, code, plugins={})


def run_batch(*args, timeout=600, env=None, cwd=None):
    """lumitone-batch on the host under test, unless `args` name a --gimp."""
    gimp = [] if "--gimp" in args else ["--gimp", HOST.console]
    return subprocess.run([BATCH, *gimp, *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=env, cwd=cwd)


def fake_gimp(body):
    """A shell script for --gimp that asks the host's GIMP which it is, and
    otherwise does `body`."""
    return '#!/bin/sh\n[ "$1" = --version ] && exec %s --version\n%s' % (HOST.console, body)


def processes(binary, argument=None):
    """Live processes running `binary` (with `argument` among their arguments)."""
    found = []
    for pid in pids():
        try:
            if os.path.realpath("/proc/%d/exe" % pid) != binary:
                continue
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if argument is None or argument.encode() in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def zlib_level(path):
    """The compression level that a PNG's zlib stream declares: 0 (fastest)
    to 3 (smallest)."""
    for c in png.read(path)[0]:
        if c.kind == b"IDAT":
            return c.body[1] >> 6
    raise AssertionError("no IDAT in %s" % path)


class BatchTest(BatchCase):
    def assert_converted(self, source, output):
        """`output` (PNM or PNG) is exactly the filter applied to `source`."""
        got = read_png(output)[1] if output.endswith(".png") else read_pnm(output)
        self.assertEqual(got.rgb(), remapped(source), output)

    def assert_only_files(self, folder, names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))

    def read_report(self, path):
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def wait_for(self, what, condition, seconds):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                self.fail("%s: not within %g s" % (what, seconds))
            time.sleep(0.05)


class Names(BatchTest):
    # Each would break a command line, a Scheme string literal or a URI if the
    # name were handled as anything but a name.
    AWKWARD = [
        "plain.ppm", "with space.ppm", 'double"quote.ppm', "single'quote.ppm",
        "back\\slash\\.ppm", "paren (1)).ppm", "ünïcødé 日本語 🎨.ppm", "new\nline.ppm",
        '") (gimp-quit 0) (display ".ppm', "$(touch pwned) `touch pwned`;.ppm",
        "percent%20hash#query?.ppm", "-leading-dash.ppm", "file:colon.ppm",
    ]

    def test_awkward_names_reach_gimp_as_names(self):
        folder = self.path('in (src) "é" \\')
        out = self.path("out ' \" \\ ü")
        os.makedirs(folder)
        sources = {}
        for seed, name in enumerate(self.AWKWARD):
            image = Image(7, 5, 3, pattern(7, 5, seed=seed))
            write_pnm(os.path.join(folder, name), image)
            sources[name] = image
        # Not valid UTF-8, so not a text that GIMP could be given at all.
        raw_name = b"latin1-\xe9.ppm"
        write_pnm(os.path.join(os.fsencode(folder), raw_name), sources["plain.ppm"])
        files = [os.path.join(folder, name) for name in self.AWKWARD]
        files.append(os.fsdecode(os.path.join(os.fsencode(folder), raw_name)))

        result = run_batch("--jobs", "3", *files, "--output", out, cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        for name, image in sources.items():
            self.assert_converted(image, os.path.join(out, name))
        self.assert_converted(sources["plain.ppm"], os.fsdecode(
            os.path.join(os.fsencode(out), raw_name)))
        self.assertFalse(os.path.exists(self.path("pwned")))
        self.assert_only_files(out, self.AWKWARD + [os.fsdecode(raw_name)])

        # One progress line per file, each name on one line, then the total.
        lines = result.stdout.decode().splitlines()
        total = len(files)
        self.assertEqual(len(lines), total + 1, lines)
        self.assertEqual(sorted(int(l[1:l.index("/")]) for l in lines[:-1]),
                         list(range(1, total + 1)))
        self.assertTrue(any("new\\nline.ppm" in l for l in lines), lines)
        self.assertTrue(lines[-1].startswith("%d files: %d converted, 0 failed" % (total, total)),
                        lines[-1])


class Failures(BatchTest):
    def test_each_bad_file_is_named_with_its_reason_and_the_rest_convert(self):
        folder, out = self.path("in"), self.path("out")
        os.makedirs(folder)
        os.makedirs(out)
        good = Image(6, 4, 3, pattern(6, 4))
        write_pnm(os.path.join(folder, "good.ppm"), good)
        with open(os.path.join(folder, "text.png"), "w") as f:
            f.write("this is not an image\n")
        with open(os.path.join(folder, "truncated.ppm"), "wb") as f:
            f.write(b"P6\n40 30\n255\n" + pattern(40, 3))
        os.makedirs(os.path.join(folder, "folder.ppm"))
        os.mkfifo(os.path.join(folder, "pipe.ppm"))  # opening it to read would hang
        # A failed conversion must leave an earlier output as it was.
        with open(os.path.join(out, "truncated.ppm"), "wb") as f:
            f.write(b"output of an earlier run")
        expected = {
            "text.png": "File corrupted",
            "truncated.ppm": "Premature end of file",
            "missing.ppm": "No such file or directory",
            "folder.ppm": "folder",
            "pipe.ppm": "not a regular file",
        }
        if os.geteuid() != 0:  # root reads any file
            write_pnm(os.path.join(folder, "locked.ppm"), good)
            os.chmod(os.path.join(folder, "locked.ppm"), 0)
            expected["locked.ppm"] = "Permission denied"

        files = [os.path.join(folder, name) for name in ["good.ppm", *expected]]
        result = run_batch("--jobs", "2", *files, "--output", out)
        self.assertEqual(result.returncode, 1)
        errors = result.stderr.decode().splitlines()
        for name, reason in expected.items():
            line = [l for l in errors if os.path.join(folder, name) + ":" in l]
            self.assertEqual(len(line), 1, (name, errors))
            self.assertIn("FAILED", line[0])
            self.assertIn(reason, line[0])
        self.assert_converted(good, os.path.join(out, "good.ppm"))
        self.assert_only_files(out, ["good.ppm", "truncated.ppm"])
        with open(os.path.join(out, "truncated.ppm"), "rb") as f:
            self.assertEqual(f.read(), b"output of an earlier run")
        self.assertIn("%d files: 1 converted, %d failed" % (len(files), len(expected)),
                      result.stdout.decode())


class Safety(BatchTest):
    def test_inputs_are_never_replaced_unless_asked(self):
        folder = self.path("in")
        os.makedirs(os.path.join(folder, "sub"))
        image = Image(5, 3, 3, pattern(5, 3))
        for name in ["a.ppm", "sub/a.ppm", "b.ppm"]:
            write_pnm(os.path.join(folder, name), image)
        with open(os.path.join(folder, "a.ppm"), "rb") as f:
            original = f.read()

        # Output into the inputs' own folder: refused before GIMP starts.
        result = run_batch(os.path.join(folder, "a.ppm"), "--output", folder)
        self.assertEqual(result.returncode, 1)
        self.assertIn("would replace an input", result.stderr.decode())
        # Two inputs with one output name: the second is refused; and an
        # input that is another input's output is not replaced either.
        out = self.path("out")
        write_pnm(self.path("b.ppm"), image)
        result = run_batch(os.path.join(folder, "a.ppm"), os.path.join(folder, "sub", "a.ppm"),
                           self.path("b.ppm"), os.path.join(out, "b.ppm"), "--output", out)
        self.assertEqual(result.returncode, 1)
        stderr = result.stderr.decode()
        self.assertIn("is also the output of", stderr)
        self.assertIn("would replace an input", stderr)
        self.assert_only_files(out, ["a.ppm"])
        self.assert_converted(image, os.path.join(out, "a.ppm"))
        with open(os.path.join(folder, "a.ppm"), "rb") as f:
            self.assertEqual(f.read(), original)

        # In place, on request: converted, with its permissions kept.
        target = os.path.join(folder, "b.ppm")
        os.chmod(target, 0o640)
        result = run_batch("--in-place", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_converted(image, target)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
        self.assert_only_files(folder, ["a.ppm", "b.ppm", "sub"])

    def test_the_build_trees_command_compiles_its_modules_in_the_build_folder(self):
        # Once, not on every run, and never beside the sources: a checkout
        # stays as it was checked out.
        began = time.time() - 1
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        result = subprocess.run([BATCH, "--help"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        compiled = glob.glob(os.path.join(os.path.dirname(BATCH), "bytecode", "**",
                                          "lumitone_batch", "cli.*.pyc"), recursive=True)
        self.assertTrue(compiled, "no bytecode of lumitone_batch.cli in the build folder")
        for package in (lumitone_batch, lumitone_session):
            sources = os.path.dirname(package.__file__)
            beside = glob.glob(os.path.join(sources, "__pycache__", "*.pyc"))
            self.assertEqual([p for p in beside if os.stat(p).st_mtime >= began], [], sources)

    def test_a_file_named_twice_is_converted_once(self):
        image = Image(5, 3, 3, pattern(5, 3, seed=18))
        os.makedirs(self.path("in"))
        write_png(self.path("in", "a.png"), image)
        os.symlink("a.png", self.path("in", "link.png"))
        os.symlink("in", self.path("in-again"))
        a, link = self.path("in", "a.png"), self.path("in", "link.png")
        out = self.path("out")
        # (what, arguments, the name given again, the name converted, the
        # output): converted twice in place, the pixels would be remapped twice.
        cases = [
            ("the same name twice", [a, a, "--output", out], a, a, os.path.join(out, "a.png")),
            ("through a linked folder", [a, self.path("in-again", "a.png"), "--output", out],
             self.path("in-again", "a.png"), a, os.path.join(out, "a.png")),
            ("-r --in-place over a link to a file beside it", ["-r", "--in-place",
                                                               self.path("in")], link, a, a),
        ]
        for what, options, again, first, output in cases:
            with self.subTest(what):
                write_png(a, image)
                shutil.rmtree(out, ignore_errors=True)
                report = self.path("report.jsonl")
                result = run_batch(*options, "--report", report)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode(), "lumitone-batch: %s is the same file "
                                 "as %s: converted once\n" % (again, first))
                self.assertIn("1 file: 1 converted, 0 failed, 1 duplicate name (converted "
                              "once) in", result.stdout.decode())
                self.assert_converted(image, output)
                self.assertEqual(os.readlink(link), "a.png")
                lines = {(l["input"], l["status"], l["reason"]) for l in self.read_report(report)}
                expected = {(first, "converted", "")}
                if again != first:
                    expected.add((again, "skipped", "the same file as %s (converted once)" % first))
                self.assertEqual(lines, expected)

    def test_an_interrupted_run_leaves_only_complete_files(self):
        folder, out = self.path("in"), self.path("out")
        os.makedirs(folder)
        image = Image(300, 200, 3, pattern(300, 200))
        names = ["f%02d.png" % i for i in range(24)]
        for name in names:
            write_png(os.path.join(folder, name), image)
        env = dict(os.environ, TMPDIR=self.root)
        process = subprocess.Popen([BATCH, "--gimp", HOST.console, "--jobs", "3",
                                    *[os.path.join(folder, n) for n in names],
                                    "--output", out], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        first = process.stdout.readline()
        self.assertTrue(first.startswith(b"[ 1/24]"), first)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130, stderr)
        written = os.listdir(out)
        self.assertLess(len(written), len(names))
        for name in written:
            self.assertIn(name, names)  # no temporary name left behind
            self.assert_converted(image, os.path.join(out, name))
        # The workers' profiles and pipes are gone with them.
        self.assertEqual([n for n in os.listdir(self.root) if n.startswith("lumitone-batch-")],
                         [])


class Modes(BatchTest):
    def setUp(self):
        super().setUp()
        self.folder = self.path("in")
        os.makedirs(self.folder)
        self.gray = Image(16, 4, 1, bytes(range(0, 256, 4)))
        palette = [(0, 0, 0), (255, 0, 0), (10, 20, 30), (200, 200, 40), (255, 255, 255)]
        self.indexed = Image(5, 3, 1, bytes(i % 5 for i in range(15)), palette)
        write_png(os.path.join(self.folder, "gray.png"), self.gray)
        write_png(os.path.join(self.folder, "indexed.png"), self.indexed)
        self.files = [os.path.join(self.folder, n) for n in ["gray.png", "indexed.png"]]

    def test_gray_and_indexed_images_are_made_rgb(self):
        result = run_batch("--jobs", "2", *self.files, "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, source in [("gray.png", self.gray), ("indexed.png", self.indexed)]:
            colour_type, got = read_png(self.path("out", name))
            self.assertIn(colour_type, (2, 6), name)  # RGB
            rgb = Image(source.width, source.height, 3, b"".join(map(bytes, source.rgb())))
            self.assertEqual(got.rgb(), remapped(rgb), name)

    def test_keep_mode_keeps_gray_and_indexed(self):
        result = run_batch("--keep-mode", *self.files, "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        colour_type, got = read_png(self.path("out", "gray.png"))
        self.assertEqual(colour_type, 0)
        self.assertEqual([tuple(p) for p in got.pixels()], remapped(self.gray))
        colour_type, got = read_png(self.path("out", "indexed.png"))
        self.assertEqual(colour_type, 3)
        rgb = Image(5, 3, 3, b"".join(map(bytes, self.indexed.rgb())))
        self.assertEqual(got.rgb(), remapped(rgb))


class Layers(BatchTest):
    """A canvas of 12x8: an opaque base, a group holding a smaller layer at an
    offset, and a hidden layer on top."""

    LAYERS = {"base": (0, 0, 12, 8), "inner": (4, 2, 5, 3), "hidden": (0, 0, 12, 8)}

    def setUp(self):
        super().setUp()
        self.sources = {}
        for seed, (name, (_, _, w, h)) in enumerate(self.LAYERS.items()):
            self.sources[name] = Image(w, h, 3, pattern(w, h, seed=seed + 1))
            write_pnm(self.path(name + ".ppm"), self.sources[name])
        self.xcf = self.path("in", "layers.xcf")
        os.makedirs(self.path("in"))
        s = scheme_string
        gimp_session(self.root, """
          (let* ((image (car (gimp-image-new 12 8 RGB)))
                 (base (car (gimp-file-load-layer RUN-NONINTERACTIVE image %s)))
                 (group (lumitone-new-group image))
                 (inner (car (gimp-file-load-layer RUN-NONINTERACTIVE image %s)))
                 (hidden (car (gimp-file-load-layer RUN-NONINTERACTIVE image %s))))
            (gimp-image-insert-layer image base 0 0)
            (gimp-image-insert-layer image group 0 0)
            (gimp-image-insert-layer image inner group 0)
            (gimp-layer-set-offsets inner 4 2)
            (gimp-image-insert-layer image hidden 0 0)
            (gimp-item-set-visible hidden 0)
            (gimp-item-set-name base "base") (gimp-item-set-name inner "inner")
            (gimp-item-set-name hidden "hidden")
            (lumitone-save image %s #f))
        """ % (s(self.path("base.ppm")), s(self.path("inner.ppm")), s(self.path("hidden.ppm")),
               s(self.xcf)))

    def test_a_one_layer_format_gets_the_visible_layers_merged(self):
        result = run_batch("--format", "png", self.xcf, "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        _, got = read_png(self.path("out", "layers.png"))
        expected = remapped(self.sources["base"])
        x0, y0, w, h = self.LAYERS["inner"]
        inner = remapped(self.sources["inner"])
        for y in range(h):
            for x in range(w):
                expected[(y0 + y) * 12 + x0 + x] = inner[y * w + x]
        self.assertEqual([p[:3] for p in got.rgb()], expected)

    def test_a_layered_format_keeps_every_layer_converted(self):
        result = run_batch(self.xcf, "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        output = scheme_string(self.path("out", "layers.xcf"))
        out = gimp_session(self.root, """
          (define (dump layer)
            (let* ((w (car (lumitone-size layer))) (h (cadr (lumitone-size layer)))
                   (bytes '()))
              (do ((y 0 (+ y 1))) ((= y h))
                (do ((x 0 (+ x 1))) ((= x w))
                  (set! bytes (append bytes (lumitone-pixel layer x y)))))
              (gimp-message (string-append "layer " (car (gimp-item-get-name layer)) " "
                (unbreakupstr (map number->string
                                   (append (lumitone-get-offsets layer) (lumitone-size layer)
                                           (list (if (lumitone-visible? layer) 1 0)) bytes))
                              " ")))))
          (define (walk items)
            (for-each (lambda (item)
                        (if (lumitone-group? item) (walk (lumitone-children item)) (dump item)))
                      items))
          (walk (lumitone-layers (lumitone-open %s)))
        """ % output)
        layers = {}
        for line in out.splitlines():
            if line.startswith("script-fu-Warning: layer "):
                name, *numbers = line.split()[2:]
                layers[name] = list(map(int, numbers))
        self.assertEqual(sorted(layers), sorted(self.LAYERS))
        for name, (x, y, w, h) in self.LAYERS.items():
            got = layers[name]
            self.assertEqual(got[:5], [x, y, w, h, int(name != "hidden")], name)
            expected = [c for p in remapped(self.sources[name]) for c in p[:3]]
            # 8-bit RGB layers: three bytes a pixel, alpha if the format added one.
            channels = (len(got) - 5) // (w * h)
            pixels = [got[5 + i:5 + i + 3] for i in range(0, w * h * channels, channels)]
            self.assertEqual([c for p in pixels for c in p], expected, name)


class Limits(BatchTest):
    def write_script(self, name, script):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        return path

    def gimp_with_test_loaders(self):
        """A --gimp that gives every worker's GIMP the loaders of *.hang and
        *.fatal in its profile."""
        return self.write_script("gimp-with-test-loaders", fake_gimp("""
folder="$%s/plug-ins/lumitone-test-loaders"
mkdir -p "$folder" && ln -s %s "$folder/lumitone-test-loaders" || exit 1
exec %s "$@"
""" % (HOST.profile_variable, shell_quote(TEST_LOADERS), HOST.console)))

    def test_a_file_that_stops_its_gimp_fails_and_the_others_convert(self):
        cases = [
            ("stuck.hang", ["--timeout", "8"],
             "GIMP did not finish it within 8 s (its GIMP was stopped; see --timeout)"),
            ("crash.fatal", [], "GIMP ended while converting it (exit status -9)"),
        ]
        gimp = self.gimp_with_test_loaders()
        folder = self.path("in")
        os.makedirs(folder)
        images = {}
        for seed, name in enumerate(["a.ppm", "b.ppm", "c.png", "d.ppm"]):
            images[name] = Image(6, 5, 3, pattern(6, 5, seed=seed))
            (write_png if name.endswith(".png") else write_pnm)(
                os.path.join(folder, name), images[name])
        for bad, options, reason in cases:
            with self.subTest(bad):
                with open(os.path.join(folder, bad), "w") as f:
                    f.write("never read to the end\n")
                out = self.path("out-" + bad)
                # One worker: the files after the bad one need its replacement.
                # All through GIMP, in the order given.
                names = ["a.ppm", bad, "b.ppm", "c.png", "d.ppm"]
                result = run_batch("--jobs", "1", "--engine", "gimp", *options, "--gimp", gimp,
                                   *[os.path.join(folder, n) for n in names], "--output", out,
                                   timeout=300)
                self.assertEqual(result.returncode, 1, result.stderr)
                errors = result.stderr.decode().splitlines()
                failed = [l for l in errors if "FAILED" in l]
                self.assertEqual(len(failed), 1, errors)
                self.assertTrue(failed[0].startswith("[2/5] FAILED %s: %s" % (
                    os.path.join(folder, bad), reason)), errors)
                for name, image in images.items():
                    self.assert_converted(image, os.path.join(out, name))
                self.assert_only_files(out, list(images))
                self.assertIn("5 files: 4 converted, 1 failed", result.stdout.decode())
                # The stuck loader went with its GIMP.
                self.assertEqual(processes(os.path.realpath(TEST_LOADERS)), [])

    def test_a_gimp_that_does_not_start_fails_every_file_with_the_reason(self):
        # A sleep that no one else runs: it must not outlive the command.
        nap = "%d.25" % (600 + os.getpid() % 1000)
        sleeper = self.write_script("never-ready", fake_gimp(
            "echo started >> '%s'\nexec sleep %s\n" % (self.path("starts"), nap)))
        ends = self.write_script("ends-at-once", fake_gimp("echo 'no display here' >&2\nexit 3\n"))
        cases = [
            (sleeper, "GIMP did not start within 2 s (see --start-timeout)"),
            (ends, "GIMP ended before it was ready (exit status 3): no display here"),
        ]
        image = Image(4, 3, 3, pattern(4, 3))
        files = [self.path("in-%d.ppm" % i) for i in range(3)]
        for path in files:
            write_pnm(path, image)
        for gimp, reason in cases:
            with self.subTest(os.path.basename(gimp)):
                result = run_batch("--jobs", "2", "--start-timeout", "2", "--gimp", gimp,
                                   *files, "--output", self.path("out"), timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                errors = result.stderr.decode().splitlines()
                failed = sorted(l for l in errors if "FAILED" in l)
                self.assertEqual(len(failed), len(files), errors)
                for path in files:
                    self.assertTrue(any(("FAILED %s: GIMP could not be started: %s" % (
                        path, reason)) in l for l in failed), (path, errors))
                # It was tried again before giving up, and said so.
                self.assertIn("%s; starting another" % reason, result.stderr.decode())
                self.assertFalse(os.path.exists(self.path("out")) and
                                 os.listdir(self.path("out")))
        with open(self.path("starts")) as f:
            self.assertGreaterEqual(len(f.read().splitlines()), 3)
        self.assertEqual(processes(os.path.realpath(shutil.which("sleep")), nap), [])


class PluginEnvironment(BatchTest):
    LOSSLESS = ["png", "bmp", "tif", "psd", "xcf"]
    LOSSY = ["jpg", "webp", "gif"]

    def test_every_format_the_same_pixels_with_the_lean_plug_in_environment(self):
        # The workers' plug-ins run without babl's cache and GEGL's operation
        # modules; each format must load and save the same pixels as with
        # the environment GIMP gives them by itself.
        image = Image(9, 7, 3, pattern(9, 7, seed=5))
        write_pnm(self.path("a.ppm"), image)
        os.makedirs(self.path("in"))
        s = scheme_string
        saves = "".join('(lumitone-save image %s #f)' % s(self.path("in", "a." + ext))
                        for ext in self.LOSSLESS + ["jpg", "webp"])
        gimp_session(self.root, """
          (let ((image (lumitone-open %s)))
            %s
            (lumitone-to-indexed image 255)
            (lumitone-save image %s #f))
        """ % (s(self.path("a.ppm")), saves, s(self.path("in", "a.gif"))))
        inputs = [self.path("in", "a." + ext) for ext in self.LOSSLESS + self.LOSSY]
        for name, value in [("lean", "lean"), ("plain", "plain")]:
            env = dict(os.environ, LUMITONE_BATCH_PLUGIN_ENVIRON=value)
            result = run_batch("--jobs", "3", *inputs, "--output", self.path(name), env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
        # Every output back as PPM, through GIMP's own loaders.
        dumps = []
        for name in ["lean", "plain"]:
            for ext in self.LOSSLESS + self.LOSSY:
                output, dump = self.path(name, "a." + ext), self.path("%s-%s.ppm" % (name, ext))
                dumps.append("""
                  (let ((image (lumitone-open %s)))
                    (if (= (lumitone-mode image) INDEXED) (gimp-image-convert-rgb image))
                    (gimp-image-flatten image)
                    (lumitone-save image %s #f))
                """ % (s(output), s(dump)))
        gimp_session(self.root, "(begin %s)" % "".join(dumps))
        expected = remapped(image)
        for ext in self.LOSSLESS:
            for name in ["lean", "plain"]:
                self.assertEqual(read_pnm(self.path("%s-%s.ppm" % (name, ext))).rgb(), expected,
                                 (name, ext))
        for ext in self.LOSSY:
            self.assertEqual(read_pnm(self.path("lean-%s.ppm" % ext)).rgb(),
                             read_pnm(self.path("plain-%s.ppm" % ext)).rgb(), ext)

    def test_every_file_plug_in_that_runs_gegl_operations_keeps_them(self):
        # Found as lumitone_batch.environ found them: by the operation names
        # in the host's own file plug-ins. A GIMP that adds one fails here.
        folder = os.environ["LUMITONE_SYSTEM_PLUGIN_DIR"]
        found = set()
        for plugin in os.listdir(folder):
            if not plugin.startswith("file-"):
                continue
            for name in os.listdir(os.path.join(folder, plugin)):
                path = os.path.join(folder, plugin, name)
                if not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    if re.search(rb"gegl:[a-z]", f.read()):
                        found.add(plugin)
        self.assertEqual(found, set(HOST.needs_gegl_operations), folder)

    def test_a_format_whose_plug_in_runs_gegl_operations(self):
        # GIMP's Radiance HDR plug-in loads and saves through GEGL operations,
        # which the workers' plug-ins otherwise go without.
        image = Image(7, 5, 3, pattern(7, 5))
        write_pnm(self.path("a.ppm"), image)
        result = run_batch("--format", "hdr", self.path("a.ppm"), "--output", self.path("hdr"))
        self.assertEqual(result.returncode, 0, result.stderr)
        hdr = self.path("hdr", "a.hdr")
        with open(hdr, "rb") as f:
            self.assertTrue(f.read().startswith(b"#?RADIANCE"), hdr)
        # And back: loaded through GEGL, converted (again), saved as PNG.
        result = run_batch("--format", "png", hdr, "--output", self.path("png"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("png", "a.png"), "rb") as f:
            header = f.read(24)
        self.assertEqual(header[12:16], b"IHDR")
        self.assertEqual(struct.unpack(">II", header[16:24]), (7, 5))


class Formats(BatchTest):
    def test_png_compression_sets_the_zlib_level_not_the_pixels(self):
        image = Image(64, 48, 3, pattern(64, 48))
        source = self.path("a.png")
        write_png(source, image)
        # zlib declares 0 for levels 0-1, 1 for 2-5, 2 for 6, 3 for 7-9.
        for level, declared in [(None, 3), ("1", 0), ("6", 2), ("9", 3)]:
            with self.subTest(level=level):
                out = self.path("out-%s" % level)
                options = ["--png-compression", level] if level else []
                result = run_batch(*options, source, "--output", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                output = os.path.join(out, "a.png")
                self.assert_converted(image, output)
                self.assertEqual(zlib_level(output), declared)

    def test_a_16_bit_png_stays_16_bit_with_the_colours_of_its_levels(self):
        # Samples of v * 257 are exactly the 8-bit v, which the filter sees.
        image = Image(8, 6, 3, pattern(8, 6, seed=3))
        source = self.path("deep.png")
        write_png(source, image, depth=16)
        result = run_batch(source, "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        _, _, channels, depth, samples = read_png_samples(self.path("out", "deep.png"))
        self.assertEqual((channels, depth), (3, 16))
        self.assertEqual(samples, [c * 257 for pixel in remapped(image) for c in pixel])


class Archives(BatchTest):
    """Trees, resumed runs, reports and locks, as archives and clusters use them."""

    def test_a_tree_converted_resumed_and_reported(self):
        images = {}
        names = ["2019/IMG_0001.ppm", "2020/IMG_0001.ppm", "2020/deep/b c.ppm", "top.ppm"]
        for seed, name in enumerate(names):
            images[name] = Image(5, 4, 3, pattern(5, 4, seed=seed))
            os.makedirs(os.path.dirname(self.path("in", name)), exist_ok=True)
            write_pnm(self.path("in", name), images[name])
        raw = os.path.join(os.fsencode(self.path("in")), b"latin1-\xe9.ppm")
        write_pnm(raw, images["top.ppm"])
        for ignored in [".hidden.ppm", "2020/notes.txt"]:
            with open(self.path("in", ignored), "w") as f:
                f.write("not for GIMP\n")
        out = self.path("out")
        report = self.path("first.jsonl")
        # Nothing of the run, nor of its GIMPs, is left in the temporary folder.
        temporary = self.path("tmp")
        os.makedirs(temporary)
        result = run_batch("--jobs", "2", "--recursive", self.path("in"), "--output", out,
                           "--report", report, env=dict(os.environ, TMPDIR=temporary))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(temporary), [])
        self.assertIn("5 files: 5 converted, 0 failed, 2 ignored (hidden or not images)",
                      result.stdout.decode())
        for name, image in images.items():
            self.assert_converted(image, os.path.join(out, name))
        self.assert_converted(images["top.ppm"], os.fsdecode(
            os.path.join(os.fsencode(out), b"latin1-\xe9.ppm")))
        self.assertEqual(sorted(os.listdir(out)), ["2019", "2020", "latin1-\udce9.ppm",
                                                   "top.ppm"])
        lines = self.read_report(report)
        self.assertEqual(sorted(os.fsencode(l["input"]) for l in lines),
                         sorted([os.fsencode(self.path("in", n)) for n in names] + [raw]))
        for line in lines:
            self.assertEqual(set(line), {"input", "output", "status", "reason", "seconds",
                                         "host", "gimp", "engine"})
            self.assertEqual(line["engine"], "gimp")   # PNM: only GIMP reads it
            self.assertEqual(line["gimp"], os.path.basename(HOST.console))   # its name
            self.assertEqual((line["status"], line["reason"]), ("converted", ""))
            self.assertEqual(line["output"], line["input"].replace(self.path("in"), out))
            self.assertGreater(line["seconds"], 0)
        with open(report, "rb") as f:
            self.assertIn(b'/latin1-\\udce9.ppm"', f.read())   # the documented escape

        # Resumed, with a new file and a changed one: only the new converts.
        write_pnm(self.path("in", "2021.ppm"), images["top.ppm"])
        write_pnm(self.path("in", "top.ppm"), images["2019/IMG_0001.ppm"])
        report = self.path("second.jsonl")
        result = run_batch("-r", "--skip-existing", self.path("in"), "--output", out,
                           "--report", report)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("6 files: 1 converted, 0 failed, 5 skipped (outputs exist)",
                      result.stdout.decode())
        self.assert_converted(images["top.ppm"], os.path.join(out, "2021.ppm"))
        self.assert_converted(images["top.ppm"], os.path.join(out, "top.ppm"))
        self.assertEqual(sorted((l["status"], os.path.basename(l["input"]))
                                for l in self.read_report(report))[0], ("converted", "2021.ppm"))
        self.assertEqual(sum(l["status"] == "skipped" for l in self.read_report(report)), 5)
        # Without --skip-existing an output is replaced, and the total says so.
        result = run_batch(self.path("in", "2021.ppm"), "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 file: 1 converted, 0 failed, 1 replaced outputs that were there",
                      result.stdout.decode())

    def test_an_output_folder_inside_the_tree_is_left_out_of_the_walk(self):
        image = Image(4, 3, 3, pattern(4, 3, seed=16))
        for name in ["a.png", "sub/b.png"]:
            os.makedirs(os.path.dirname(self.path("tree", name)), exist_ok=True)
            write_png(self.path("tree", name), image)
        out = self.path("tree", "converted")
        # Again and again, as a cron job would: each run converts the same two.
        for run, replaced in [(1, ""), (2, ", 2 replaced outputs that were there")]:
            result = run_batch("-r", self.path("tree"), "--output", out)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("2 files: 2 converted, 0 failed%s in" % replaced,
                          result.stdout.decode())
        self.assert_only_files(out, ["a.png", "sub"])
        self.assert_only_files(os.path.join(out, "sub"), ["b.png"])
        self.assert_converted(image, os.path.join(out, "sub", "b.png"))
        result = run_batch("--dry-run", "-r", self.path("tree"), "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("leave out %s: it is the output folder, not walked\n" % out,
                      result.stdout.decode())
        self.assertIn("2 to convert", result.stdout.decode())

    def test_a_report_never_takes_the_place_of_another_file(self):
        image = Image(4, 3, 3, pattern(4, 3, seed=14))
        os.makedirs(self.path("in"))
        for name in ["1.png", "2.png"]:
            write_png(self.path("in", name), image)
        with open(self.path("notes.txt"), "w") as f:
            f.write("not a report\n")
        old = json.dumps({"input": "/elsewhere/x.png", "status": "failed"}) + "\n"
        with open(self.path("old.jsonl"), "w") as f:
            f.write(old)
        out = self.path("out")
        one, two = self.path("in", "1.png"), self.path("in", "2.png")
        # (what, arguments, the refusal): each before anything runs, in a dry
        # run too, with every file as it was.
        not_a_report = ("it is a file that is not a report of lumitone-batch; name a new file "
                        "(an earlier report is replaced)")
        cases = [
            ("the shell's --report in/*", ["--report", one, two], not_a_report),
            ("an input", ["--report", one, one], "it is one of the inputs"),
            ("an output not written yet", ["--report", os.path.join(out, "1.png"), one],
             "it is the output of %s" % one),
            ("another name's output, with --format", ["--format", "jsonl", "--report",
                                                      os.path.join(out, "2.jsonl"), one, two],
             "it is the output of %s" % two),
            ("a file that is not a report", ["--report", self.path("notes.txt"), one],
             not_a_report),
            ("a folder", ["--report", self.path("in"), one], "it is a folder"),
        ]
        before = {name: open(self.path(*name.split("/")), "rb").read()
                  for name in ["in/1.png", "in/2.png", "notes.txt", "old.jsonl"]}
        for what, options, said in cases:
            for dry in [[], ["--dry-run"]]:
                with self.subTest(what, dry_run=bool(dry)):
                    result = run_batch(*dry, *options, "--output", out)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr.decode(), "lumitone-batch: --report %s: %s\n"
                                     % (options[options.index("--report") + 1], said))
                    self.assertFalse(os.path.exists(out))
                    for name, data in before.items():
                        with open(self.path(*name.split("/")), "rb") as f:
                            self.assertEqual(f.read(), data, name)
        # An earlier report is replaced by this run's; a dry run leaves it.
        result = run_batch("--dry-run", "--report", self.path("old.jsonl"), one, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("old.jsonl")) as f:
            self.assertEqual(f.read(), old)
        result = run_batch("--report", self.path("old.jsonl"), one, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([(l["input"], l["status"]) for l in self.read_report(
            self.path("old.jsonl"))], [(one, "converted")])

    def test_on_a_terminal_one_status_line_is_redrawn(self):
        image = Image(4, 3, 3, pattern(4, 3))
        files = [self.path("in-%d.ppm" % i) for i in range(6)]
        for path in files:
            write_pnm(path, image)
        with open(self.path("bad.ppm"), "w") as f:
            f.write("not an image\n")
        try:
            leader, follower = pty.openpty()
        except OSError as e:   # a chroot without /dev/pts
            self.skipTest("no terminal can be opened here: %s" % e)
        process = subprocess.Popen(
            [BATCH, "--gimp", HOST.console, "--jobs", "2", *files, self.path("bad.ppm"),
             "--output", self.path("out")], stdin=subprocess.DEVNULL, stdout=follower,
            stderr=follower, env=dict(os.environ, TERM="xterm"))
        os.close(follower)
        said = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 300)
            self.assertTrue(ready, "lumitone-batch printed nothing for 300 s: %r" % said)
            try:
                chunk = os.read(leader, 65536)
            except OSError:   # the terminal's other end is closed: it ended
                break
            if not chunk:
                break
            said += chunk
        os.close(leader)
        self.assertEqual(process.wait(timeout=60), 1)
        text = said.decode()
        # No line a file; the status redrawn for each, the failure on a line
        # of its own, then the total.
        self.assertNotIn(" -> ", text)
        self.assertRegex(text, r"\r\[7/7\] \d+\.\d files/s, 1 failed\x1b\[K")
        self.assertRegex(text, r"\r\[[1-6]/7\] \d+\.\d files/s(, 1 failed)?, \d+ s left\x1b\[K")
        self.assertEqual(len(re.findall(r"FAILED %s: " % re.escape(self.path("bad.ppm")), text)), 1)
        self.assertIn("\r\x1b[K7 files: 6 converted, 1 failed in", text)

    def test_an_output_that_another_run_writes_is_refused(self):
        image = Image(4, 3, 3, pattern(4, 3))
        os.makedirs(self.path("in"))
        for name in ["a.ppm", "b.ppm", "c.ppm"]:
            write_pnm(self.path("in", name), image)
        out = self.path("out")
        os.makedirs(out)
        # A run on another host holds a.ppm; a run on this host that was
        # killed with SIGKILL left the lock of b.ppm, in the form of a file
        # system without symbolic links.
        dead = subprocess.Popen(["true"])
        dead.wait()
        write_lock(locks.lock_path(os.path.join(out, "a.ppm")), "node99-123-0badc0de", "link")
        write_lock(locks.lock_path(os.path.join(out, "b.ppm")),
                   "%s-%d-12345678" % (locks.host_name(), dead.pid), "file")
        report = self.path("report.jsonl")
        result = run_batch(*[self.path("in", n) for n in ["a.ppm", "b.ppm", "c.ppm"]],
                           "--output", out, "--report", report)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("FAILED %s: another run (node99-123-0badc0de) is writing its output %s; "
                      "if that run is gone, remove %s" % (
                          self.path("in", "a.ppm"), os.path.join(out, "a.ppm"),
                          locks.lock_path(os.path.join(out, "a.ppm"))), result.stderr.decode())
        self.assert_converted(image, os.path.join(out, "b.ppm"))
        self.assert_converted(image, os.path.join(out, "c.ppm"))
        # Only the other host's lock is left.
        self.assert_only_files(out, ["b.ppm", "c.ppm", os.path.basename(
            locks.lock_path(os.path.join(out, "a.ppm")))])
        self.assertEqual(sorted((os.path.basename(l["input"]), l["status"])
                                for l in self.read_report(report)),
                         [("a.ppm", "failed"), ("b.ppm", "converted"), ("c.ppm", "converted")])

    def test_the_lock_of_a_live_run_says_that_it_runs(self):
        image = Image(4, 3, 3, pattern(4, 3, seed=17))
        source = self.path("a.ppm")
        write_pnm(source, image)
        out = self.path("out")
        target, lock = os.path.join(out, "a.ppm"), locks.lock_path(os.path.join(out, "a.ppm"))
        # A run that holds the lock while its GIMP never gets ready.
        never_ready = self.path("never-ready")
        with open(never_ready, "w") as f:
            f.write(fake_gimp("exec sleep 300\n"))
        os.chmod(never_ready, 0o755)
        holder = subprocess.Popen([BATCH, "--gimp", never_ready, "--engine", "gimp", source,
                                   "--output", out], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_for("the lock of the first run", lambda: os.path.lexists(lock), 60)
            tag = os.readlink(lock)
            # A number of this host that went to another program (this test)
            # after its run was killed, and a run of another host; each lock
            # as a link and as a file, the lock of a file system without
            # symbolic links.
            reused = "%s-%d-12345678" % (locks.host_name(), os.getpid())
            cases = [
                (tag, "another run (%s) is writing its output %s: it is running on this host "
                 "(%s), as process %d" % (tag, target, locks.host_name(), holder.pid)),
                (reused, "another run (%s) left the lock of its output %s: its process %d on "
                 "this host is no longer a lumitone-batch, so that run is gone; remove %s" % (
                     reused, target, os.getpid(), lock)),
                ("node99-123-0badc0de", "another run (node99-123-0badc0de) is writing its "
                 "output %s; if that run is gone, remove %s" % (target, lock)),
            ]
            for form in ["link", "file"]:
                for written, said in cases:
                    with self.subTest(written=written, form=form):
                        write_lock(lock, written, form)
                        result = run_batch(source, "--output", out)
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertEqual(result.stderr.decode(),
                                         "[1/1] FAILED %s: %s\n" % (source, said))
                        self.assertTrue(os.path.lexists(lock))
        finally:
            holder.terminate()
            holder.wait(timeout=60)


def write_lock(path, holder, form):
    """A lock of `holder` at `path` as a run makes it: a symbolic link to
    the tag ("link"), or where links can't be made, a file of it ("file")."""
    if os.path.lexists(path):
        os.unlink(path)
    if form == "link":
        os.symlink(holder, path)
    else:
        with open(path, "w") as f:
            f.write(holder + "\n")


def quota_cgroup(cpus):
    """A new cgroup with a CPU quota of `cpus`, v2 where the cpu controller
    is enabled there, else v1; None where this process can't make one (not
    root, or no writable cgroup file system, as in a chroot)."""
    candidates = [("/sys/fs/cgroup", "cpu.max", ["%d 100000" % (cpus * 100000)])]
    with open("/proc/self/mountinfo") as f:
        for line in f:
            after = line.split(" - ", 1)[1].split()
            if after[0] == "cgroup" and "cpu" in after[2].split(","):
                candidates.append((line.split()[4], "cpu.cfs_quota_us", ["%d" % (cpus * 100000)]))
    for mount, control, values in candidates:
        if control == "cpu.max":
            try:
                with open(os.path.join(mount, "cgroup.subtree_control")) as f:
                    if "cpu" not in f.read().split():
                        continue
            except OSError:
                continue
        folder = os.path.join(mount, "lumitone-test-%d" % os.getpid())
        try:
            os.mkdir(folder)
        except OSError:
            continue
        try:
            if control == "cpu.cfs_quota_us":
                with open(os.path.join(folder, "cpu.cfs_period_us"), "w") as f:
                    f.write("100000")
            with open(os.path.join(folder, control), "w") as f:
                f.write(values[0])
            return folder
        except OSError:
            os.rmdir(folder)
    return None


class Quota(BatchTest):
    def test_a_cgroup_cpu_quota_of_2_starts_2_gimps(self):
        folder = quota_cgroup(2)
        if folder is None:
            self.skipTest("no cgroup with a CPU quota can be made here (needs root and a "
                          "writable cgroup file system)")
        self.addCleanup(os.rmdir, folder)
        starts = self.path("starts")
        gimp = self.path("counting-gimp")
        with open(gimp, "w") as f:
            f.write(fake_gimp("echo started >> '%s'\nexec %s \"$@\"\n" % (starts, HOST.console)))
        os.chmod(gimp, 0o755)
        image = Image(4, 3, 3, pattern(4, 3))
        files = [self.path("in-%d.ppm" % i) for i in range(6)]
        for path in files:
            write_pnm(path, image)
        # The shell joins the cgroup, then becomes the command.
        result = subprocess.run(
            ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', folder, BATCH, "--gimp",
             gimp, *files, "--output", self.path("out")], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        for path in files:
            self.assert_converted(image, self.path("out", os.path.basename(path)))
        with open(starts) as f:
            self.assertEqual(len(f.read().splitlines()), 2)


PAGE = 4096  # tmpfs counts its size in pages


class Faults(BatchTest):
    """Real faults, each caught for the file it hits, with nothing else lost:
    no output reported as converted unless it is whole, no input replaced by
    anything less."""

    def tmpfs(self, name, size):
        """A folder on a tmpfs of `size` bytes (rounded down to pages),
        unmounted at the end."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        folder = self.path(name)
        os.makedirs(folder)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (size // PAGE * PAGE),
                        "lumitone-test", folder], check=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], timeout=30)
        return folder

    def converted_size(self, source, ext, out):
        out = self.path(out)
        result = run_batch("--format", ext, source, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        [name] = os.listdir(out)
        return os.path.join(out, name), os.path.getsize(os.path.join(out, name))

    def test_a_full_disk_fails_the_file_and_keeps_the_original(self):
        # PNG, TIFF and BMP savers report success on a full disk and leave
        # the file cut short; the JPEG saver fails, with no reason given.
        image = Image(300, 200, 3, pattern(300, 200, seed=7))
        source = self.path("source.png")
        write_png(source, image)
        for ext in ["png", "tif", "bmp", "jpg"]:
            with self.subTest(ext):
                first, size = self.converted_size(source, ext, "sizes-" + ext)
                # One page short of the output.
                full = self.tmpfs("full-" + ext, size - 1)
                result = run_batch("--format", ext, source, "--output", full)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("[1/1] FAILED %s: could not write %s: No space left on device" % (
                    source, os.path.join(full, "source." + ext)), result.stderr.decode())
                self.assertIn("0 converted, 1 failed", result.stdout.decode())
                self.assert_only_files(full, [])

                # In place: the input fits, its replacement beside it does not.
                _, again = self.converted_size(first, ext, "sizes-again-" + ext)
                folder = self.tmpfs("in-place-" + ext, -(-size // PAGE) * PAGE + again - 1)
                original = os.path.join(folder, "picture." + ext)
                shutil.copyfile(first, original)
                with open(original, "rb") as f:
                    before = f.read()
                result = run_batch("--in-place", original)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("FAILED %s: could not write %s: No space left on device" % (
                    original, original), result.stderr.decode())
                self.assert_only_files(folder, ["picture." + ext])
                with open(original, "rb") as f:
                    self.assertEqual(f.read(), before)

    def png_and_jpeg(self, image, name):
        """The bytes of `image` as a PNG, and as the JPEG that GIMP saves."""
        write_png(self.path(name + ".png"), image)
        gimp_session(self.root, "(lumitone-save (lumitone-open %s) %s #f)" % (
            scheme_string(self.path(name + ".png")), scheme_string(self.path(name + ".jpg"))))
        with open(self.path(name + ".png"), "rb") as f:
            png = f.read()
        with open(self.path(name + ".jpg"), "rb") as f:
            return png, f.read()

    def test_a_damaged_input_fails_unless_accepted_and_is_never_replaced(self):
        image = Image(300, 200, 3, pattern(300, 200, seed=8))
        whole, jpeg = self.png_and_jpeg(image, "whole")
        # libpng warns of an ICC profile it can't use and drops it; the
        # pixels are whole.
        at = whole.index(b"IDAT") - 4
        profile = b"bad\0\0" + zlib.compress(bytes(200))
        iccp = png.chunk(b"iCCP", profile)
        # XMP that is not XML, which exiv2 reads as none: converted, the
        # file would lose it.
        xmp = b"XML:com.adobe.xmp\0\0\0\0\0x"
        junk_xmp = png.chunk(b"iTXt", xmp)
        cases = [
            ("cut.png", whole[:len(whole) // 3], r"Read Error|File corrupted"),
            ("cut.jpg", jpeg[:len(jpeg) // 2], r"Premature end of JPEG file"),
            ("odd-profile.png", whole[:at] + iccp + whole[at:], None),
            ("junk-xmp.png", whole[:at] + junk_xmp + whole[at:], r"XMP Toolkit error 201"),
        ]
        folder = self.path("in")
        os.makedirs(folder)
        for name, data, _ in cases:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        files = [os.path.join(folder, name) for name, _, _ in cases]
        result = run_batch("--jobs", "2", "--in-place", *files)
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = result.stderr.decode()
        for name, data, said in cases:
            path = os.path.join(folder, name)
            with self.subTest(name):
                if said is None:
                    self.assertNotIn(path + ":", errors)
                    self.assert_converted(image, path)
                    continue
                self.assertRegex(errors, r"FAILED %s: .*(%s)" % (re.escape(path), said))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assert_only_files(folder, [name for name, _, _ in cases])
        # Asked for, what the loader read is converted.
        result = run_batch("--accept-damaged", *files[1:2], "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_only_files(self.path("out"), ["cut.jpg"])

    def run_processes(self):
        return batch_processes(self.root)

    def start_run(self, names, out, engine="gimp"):
        folder = self.path("in")
        os.makedirs(folder, exist_ok=True)
        # One picture, copied: encoding it again for each of 1,500 names
        # took most of a test's time on two cores (18 ms a file here).
        first = os.path.join(folder, names[0])
        write_png(first, self.picture)
        for name in names[1:]:
            shutil.copyfile(first, os.path.join(folder, name))
        return subprocess.Popen(
            [BATCH, "--gimp", HOST.console, "--jobs", "3", "--engine", engine,
             *[os.path.join(folder, n) for n in names], "--output", out],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, TMPDIR=self.root))

    def assert_complete_outputs(self, out, names):
        written = os.listdir(out) if os.path.isdir(out) else []
        checked = set()  # outputs decoded and compared already, by their bytes
        for name in written:
            self.assertIn(name, names)  # no temporary file among them
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            if data not in checked:
                self.assert_converted(self.picture, os.path.join(out, name))
                checked.add(data)

    picture = Image(300, 200, 3, pattern(300, 200, seed=9))
    # Files for a run that is still going when its first file is done: the
    # GEGL engine's take milliseconds each.
    FILES = {"gimp": 24, "gegl": 1500}

    def test_however_the_command_ends_no_gimp_outlives_it(self):
        cases = [(engine, when, signals) for engine in self.FILES for when in ["start", "mid-run"]
                 for signals in [[signal.SIGKILL], [signal.SIGHUP], [signal.SIGINT, signal.SIGINT]]]
        for engine, when, signals in cases:
            names = ["f%04d.png" % i for i in range(self.FILES[engine])]
            label = "%s %s %s" % (engine, when, "+".join(signal.Signals(n).name for n in signals))
            with self.subTest(label):
                out = self.path("out-%s-%s-%s" % (engine, when, signals[0]))
                process = self.start_run(names, out, engine)
                try:
                    if when == "start":
                        self.wait_for("a worker of the run", self.run_processes, 60)
                    else:
                        first = process.stdout.readline()
                        self.assertTrue(first.startswith(b"[   1/" if engine == "gegl" else
                                                         b"[ 1/"), first)
                    for n, signum in enumerate(signals):
                        if n:
                            time.sleep(0.05)
                        process.send_signal(signum)
                    _, stderr = process.communicate(timeout=60)
                finally:
                    process.kill()
                self.wait_for("the end of every worker of the run (%s)" % label,
                              lambda: not self.run_processes(), 30)
                self.wait_for("the removal of the run's temporary folder (%s)" % label,
                              lambda: not [n for n in os.listdir(self.root)
                                           if n.startswith("lumitone-batch-")], 30)
                if signals != [signal.SIGKILL]:
                    self.assertEqual(process.returncode, 130, stderr)
                    self.assertIn(b"interrupted; files not reported as converted were not "
                                  b"written", stderr)
                    self.assertNotIn(b"Traceback", stderr)
                    self.assert_complete_outputs(out, names)
                    continue
                # What a killed run left half written, the next run in the
                # folder removes.
                os.makedirs(out, exist_ok=True)
                result = run_batch(os.path.join(self.path("in"), names[0]), "--output", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_complete_outputs(out, names)

    def test_a_stopped_run_reports_every_output_it_wrote(self):
        # "files not reported as converted were not written": the signal may
        # come between an output's rename and its report line, or while the
        # folders are flushed before the lines; a file written and reported
        # nowhere is one that a rerun with --skip-existing takes as an
        # earlier run's. GEGL's small files put many renames in the way.
        picture = Image(64, 48, 3, pattern(64, 48, seed=9))
        folder = self.path("in")
        os.makedirs(folder)
        names = ["f%04d.png" % i for i in range(800)]
        for name in names:
            write_png(os.path.join(folder, name), picture)
        for signum in [signal.SIGINT, signal.SIGTERM]:
            for delay in [0, 0.1, 0.2, 0.3, 0.4]:
                label = "%s %g s after the first file" % (signal.Signals(signum).name, delay)
                with self.subTest(label):
                    out = self.path("out-%d-%g" % (signum, delay))
                    report = out + ".jsonl"
                    process = subprocess.Popen(
                        [BATCH, "--engine", "gegl", "--jobs", "3", "--report", report,
                         *[os.path.join(folder, n) for n in names], "--output", out],
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.root))
                    try:
                        process.stdout.readline()
                        time.sleep(delay)
                        process.send_signal(signum)
                        _, stderr = process.communicate(timeout=60)
                    finally:
                        process.kill()
                    self.assertEqual(process.returncode, 130, stderr)
                    with open(report, encoding="utf-8") as f:
                        lines = [json.loads(line) for line in f]
                    converted = [os.path.basename(line["output"]) for line in lines
                                 if line["status"] == "converted"]
                    self.assertEqual(sorted(converted), sorted(os.listdir(out)), label)

    def test_a_closed_output_pipe_stops_the_run_keeping_the_finished_files(self):
        for engine in self.FILES:
            with self.subTest(engine):
                self.closed_output_pipe(engine)

    def closed_output_pipe(self, engine):
        names = ["f%04d.png" % i for i in range(self.FILES[engine] * 2)]
        out = self.path("out-" + engine)
        process = self.start_run(names, out, engine)
        try:
            lines = [process.stdout.readline() for _ in range(2)]
            process.stdout.close()  # | head -n 2
            stderr = process.stderr.read()
            process.wait(timeout=60)
        finally:
            process.kill()
        self.assertTrue(all(line.startswith(b"[") for line in lines), lines)
        self.assertEqual(process.returncode, 130, stderr)
        self.assertIn(b"the output was closed; files not reported as converted were not "
                      b"written", stderr)
        self.assertNotIn(b"Traceback", stderr)
        self.assert_complete_outputs(out, names)
        self.assertGreaterEqual(len(os.listdir(out)), 2)
        self.wait_for("the end of every worker of the run", lambda: not self.run_processes(), 30)

    def test_an_output_that_cannot_be_written_stops_the_run_in_one_line(self):
        # Long names fill a small disk in a few lines, and a listing of 400
        # more than a pipe holds.
        image = Image(6, 4, 3, pattern(6, 4, seed=15))
        names = ["f%03d-%s.png" % (i, "x" * 100) for i in range(400)]
        os.makedirs(self.path("in"))
        for name in names:
            write_png(self.path("in", name), image)
        stopped = "; files not reported as converted were not written"
        # (what, engines, where its standard output goes, the report, the line)
        cases = [
            ("--dry-run into a pipe closed after its first line", ["auto"], "pipe", None,
             "the output was closed; the listing is not complete"),
            ("standard output on /dev/full", self.FILES, "/dev/full", "report.jsonl",
             "could not write to the standard output: No space left on device; outputs "
             "already in place were kept, the rest not written"),
            ("--report /dev/full", self.FILES, "pipe", "/dev/full",
             "could not write the report /dev/full: No space left on device" + stopped),
        ]
        if os.geteuid() == 0:   # mounting a tmpfs needs root
            cases.append(("standard output on a disk that fills", self.FILES, "full disk",
                          "report.jsonl", "could not write to the standard output: No space "
                          "left on device; outputs already in place were kept, the rest not "
                          "written"))
        for number, (what, engines, stdout, report_to, said) in enumerate(cases):
            for engine in engines:
                with self.subTest(what, engine=engine):
                    out = self.path("out-%d-%s" % (number, engine))
                    report = out + ".jsonl" if report_to == "report.jsonl" else report_to
                    options = ["--dry-run", "-r", self.path("in")] if what.startswith(
                        "--dry-run") else [self.path("in", n) for n in names]
                    if report:
                        options += ["--report", report]
                    if stdout == "full disk":
                        log = open(os.path.join(self.tmpfs("log-" + engine, PAGE), "log"), "w")
                    elif stdout == "/dev/full":
                        log = open("/dev/full", "w")
                    else:
                        log = subprocess.PIPE
                    # Unbuffered, the first line is all that is read before
                    # the pipe is closed (a buffered reader takes up to
                    # 128 KiB at once from Python 3.14 on, the whole listing).
                    process = subprocess.Popen(
                        [BATCH, "--gimp", HOST.console, "--jobs", "3", "--engine", engine,
                         *options, "--output", out], stdin=subprocess.DEVNULL, stdout=log,
                        stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.root),
                        bufsize=0)
                    try:
                        printed = []
                        if log is subprocess.PIPE:
                            printed = [process.stdout.readline().decode()]
                            if what.startswith("--dry-run"):
                                process.stdout.close()
                            else:
                                printed += process.stdout.read().decode().splitlines()
                        else:
                            log.close()
                        stderr = process.stderr.read().decode()
                        process.wait(timeout=120)
                    finally:
                        process.kill()
                        for stream in (process.stdout, process.stderr):
                            if stream is not None:
                                stream.close()
                    self.assertEqual((process.returncode, stderr.splitlines()),
                                     (130, ["lumitone-batch: " + said]))
                    self.wait_for("the end of every worker of the run",
                                  lambda: not self.run_processes(), 30)
                    written = os.listdir(out) if os.path.isdir(out) else []
                    for name in written:
                        self.assertIn(name, names)
                        self.assert_converted(image, os.path.join(out, name))
                    if what.startswith("--dry-run"):
                        self.assertTrue(printed[0].startswith("convert "), printed)
                        self.assertEqual(written, [])
                        continue
                    self.assertLess(len(written), len(names))
                    # Each output in place is told, where it can be.
                    if report == "/dev/full":
                        told = [line for line in printed if " -> " in line]
                    else:
                        told = [line["output"] for line in self.read_report(report)
                                if line["status"] == "converted"]
                    self.assertEqual(len(told), len(written), (told, written))

    def test_in_place_through_a_link_converts_its_file_keeping_owner_and_mode(self):
        image = Image(30, 20, 3, pattern(30, 20, seed=10))
        real = self.path("photos", "private.png")
        os.makedirs(os.path.dirname(real))
        write_png(real, image)
        os.chmod(real, 0o600)
        owner = (os.getuid(), os.getgid())
        if os.geteuid() == 0:  # root can give it away
            owner = (1234, 5678)
            os.chown(real, *owner)
        link = self.path("link.png")
        os.symlink(os.path.relpath(real, self.root), link)
        result = run_batch("--in-place", link)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.readlink(link), os.path.relpath(real, self.root))
        self.assert_converted(image, real)
        st = os.stat(real)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o600, *owner))
        self.assert_only_files(os.path.dirname(real), ["private.png"])
        # Into a folder, the output is as private as its input.
        result = run_batch(link, "--output", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.stat(self.path("out", "link.png")).st_mode & 0o777, 0o600)

    def test_gimp_creates_every_file_for_its_owner_alone(self):
        # A temporary output, while a worker writes it or after a kill, is
        # never more readable than the most private input.
        # A few GIMPs live for seconds; GEGL workers take hundreds of small
        # files a second, so they are given many, and are looked at as soon
        # as they are there (one may end as it is read).
        for engine, count in (("gimp", self.FILES["gimp"] // 8), ("gegl", self.FILES["gegl"])):
            with self.subTest(engine):
                names = ["f%04d.png" % i for i in range(count)]
                process = self.start_run(names, self.path("out-" + engine), engine)
                masks = set()

                def looked():
                    for pid in self.run_processes():
                        try:
                            with open("/proc/%d/status" % pid) as f:
                                masks.update(l.split()[1] for l in f if l.startswith("Umask:"))
                        except OSError:
                            pass
                    return bool(masks)
                try:
                    self.wait_for("the umask of a worker of the run", looked, 60)
                    process.communicate(timeout=120)
                finally:
                    process.kill()
                self.assertEqual(masks, {"0077"})

    def test_an_image_over_the_pixel_limit_fails_before_gimp_loads_it(self):
        # 1 KB that claims 100000 x 100000 pixels: GIMP's loader would
        # allocate as it reads, for minutes.
        chunk = png.chunk
        rows = zlib.compress(bytes(3 * 100000 + 1) * 3)
        with open(self.path("bomb.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(
                ">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)) + chunk(b"IDAT", rows) +
                chunk(b"IEND", b""))
        image = Image(30, 20, 3, pattern(30, 20, seed=11))
        write_png(self.path("fine.png"), image)
        # A format whose header lumitone-batch does not read: GIMP's load
        # tells the size, before the filter.
        gimp_session(self.root, "(lumitone-save (lumitone-open %s) %s #f)" % (
            scheme_string(self.path("fine.png")), scheme_string(self.path("fine.sgi"))))
        cases = [
            ([], ["bomb.png", "fine.png"],
             {"bomb.png": "it claims 100000 x 100000 pixels, more than --max-pixels 268435456; "
                          "raise --max-pixels to convert it"}),
            (["--max-pixels", "500"], ["fine.sgi", "fine.png"],
             {"fine.sgi": "it has 30 x 20 pixels, more than --max-pixels 500; raise "
                          "--max-pixels to convert it",
              "fine.png": "it claims 30 x 20 pixels, more than --max-pixels 500"}),
        ]
        for options, names, failed in cases:
            with self.subTest(options):
                out = self.path("out-%d" % len(options))
                result = run_batch("--timeout", "60", *options,
                                   *[self.path(n) for n in names], "--output", out)
                self.assertEqual(result.returncode, 1, result.stderr)
                errors = result.stderr.decode()
                for name, reason in failed.items():
                    self.assertIn("FAILED %s: %s" % (self.path(name), reason), errors)
                for name in set(names) - set(failed):
                    self.assert_converted(image, os.path.join(out, name))

    # Kilobyte files that claim 65535 x 65535 pixels, as found in the wild:
    # GIMP 2.10's PCX and TGA loaders allocated 12-14 GiB in 25 s for them.
    @staticmethod
    def bombs():
        pcx = bytearray(128)
        pcx[0:4] = b"\x0a\x05\x01\x08"
        struct.pack_into("<HHHH", pcx, 4, 0, 0, 65533, 65534)
        pcx[65] = 3
        struct.pack_into("<HH", pcx, 66, 65534, 1)
        tga = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, 65535, 65535, 24, 0x20)
        row = bytes([2, 2, 0x7F, 0xFF]) + bytes([0x80 + 127, 7]) * 400
        return {
            "bomb.pcx": (bytes(pcx) + bytes([0xC1, 0x20]) * 600, (65534, 65535)),
            "bomb.tga": (tga + bytes([0xFF, 1, 2, 3]) * 300, (65535, 65535)),
            "bomb.hdr": (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 65535 +X 32767\n" + row,
                         (32767, 65535)),
        }

    def test_a_bomb_fails_in_its_header_or_within_the_plug_ins_memory(self):
        for name, (data, _) in self.bombs().items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        starts = self.path("starts")
        gimp = self.path("counting-gimp")
        with open(gimp, "w") as f:
            f.write(fake_gimp("echo started >> '%s'\nexec %s \"$@\"\n" % (starts, HOST.console)))
        os.chmod(gimp, 0o755)
        # Refused by their headers: no GIMP starts for them.
        result = run_batch("--gimp", gimp, *[self.path(n) for n in self.bombs()],
                           "--output", self.path("out"))
        self.assertEqual(result.returncode, 1, result.stderr)
        for name, (_, (w, h)) in self.bombs().items():
            self.assertIn("FAILED %s: it claims %d x %d pixels, more than --max-pixels "
                          "268435456; raise --max-pixels to convert it" % (self.path(name), w, h),
                          result.stderr.decode())
        self.assertFalse(os.path.exists(starts))
        # With no header check, the loaders meet the limit of their memory.
        # The command's own limit, far above theirs, keeps the machine safe
        # should theirs be missing.
        image = Image(30, 20, 3, pattern(30, 20, seed=14))
        write_png(self.path("fine.png"), image)
        plugin = ("GIMP's file-{0} needed more than the 2048 MiB of memory a file plug-in may "
                  "take \\([^)]+\\); raise --plugin-memory to convert it")
        # GIMP 3.0.4 loads no PCX from a script (its loader refuses its own
        # default palette argument).
        expected = {"bomb.pcx": plugin if HOST.series != "3.0" else "", "bomb.tga": plugin}
        names = ["bomb.pcx", "fine.png", "bomb.tga"]
        result = subprocess.run(
            [BATCH, "--gimp", HOST.console, "--jobs", "1", "--engine", "gimp", "--timeout",
             "120", "--max-pixels", "0", "--plugin-memory", "2048",
             *[self.path(n) for n in names], "--output", self.path("out")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=600, preexec_fn=lambda: resource.setrlimit(
                resource.RLIMIT_DATA, (5 << 30, 5 << 30)))
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = result.stderr.decode()
        for name, said in expected.items():
            self.assertRegex(errors, r"FAILED %s: %s" % (re.escape(self.path(name)),
                                                          said.format(name[-3:])))
        self.assert_converted(image, self.path("out", "fine.png"))
        self.assert_only_files(self.path("out"), ["fine.png"])

    def test_options_that_could_lose_files_are_usage_errors(self):
        image = Image(6, 4, 3, pattern(6, 4))
        write_png(self.path("a.png"), image)
        cases = [
            (["--plugin", "/nonexistent"], "--plugin /nonexistent: no such executable file"),
            (["--operation", "/nonexistent"], "--operation /nonexistent: no such readable file"),
            (["--format", "../../x.png"], "--format takes an extension such as png"),
            (["--format", "sub/png"], "--format takes an extension such as png"),
            (["--timeout", "inf"], "--timeout: must be a number of seconds, more than 0"),
            (["--timeout", "nan"], "--timeout: must be a number of seconds, more than 0"),
            # No cap, and one GIMP.
            (["--gimp-memory", "nan"], "--gimp-memory: must be a number of MiB, 0 (no cap) or "
                                       "more"),
            (["--gimp-memory", "inf"], "--gimp-memory: must be a number of MiB, 0 (no cap) or "
                                       "more"),
        ]
        for options, said in cases:
            with self.subTest(options):
                result = run_batch(*options, self.path("a.png"), "--output", self.path("out"))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr.decode())
                self.assert_only_files(self.root, ["a.png"])

    def test_an_output_folder_of_any_name_and_few_open_files(self):
        image = Image(6, 4, 3, pattern(6, 4, seed=12))
        names = ["a.png", "b.png", "c.png"]
        for name in names:
            write_png(self.path(name), image)
        # GIMP 3.0 needs more than 128 open files to start, GIMP 2.10 24.
        cases = [
            (40, 20, {"gimp2": "40 open files allowed (ulimit -n): running 4 GIMP instances, "
                               "not 20",
                      "gimp3": "40 open files allowed (ulimit -n), and GIMP needs about 256 "
                               "to start; raise the limit (ulimit -n 256)"}),
            (300, 60, "300 open files allowed (ulimit -n): running 47 GIMP instances, not 60"),
        ]
        for limit, jobs, said in cases:
            with self.subTest(limit=limit):
                said = said[HOST.name] if isinstance(said, dict) else said
                # Not UTF-8, so not a name GIMP can be given.
                out = os.fsdecode(os.path.join(os.fsencode(self.root),
                                               b"out-%d-\xff-\xe9" % limit))
                # The memory cap is another matter (--gimp-memory 0 lifts it).
                result = subprocess.run(
                    [BATCH, "--gimp", HOST.console, "--jobs", str(jobs), "--gimp-memory", "0",
                     *[self.path(n) for n in names], "--output", out],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=600, preexec_fn=lambda: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertIn(said.encode(), result.stderr)
                self.assertNotIn(b"Traceback", result.stderr)
                if "raise the limit" in said:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_only_files(out, names)
                for name in names:
                    self.assert_converted(image, os.path.join(out, name))

    # What each format keeps of a JPEG's EXIF, XMP, ICC profile and comment,
    # as GIMP 2.10 keeps them (and GIMP 3's interactive export with its
    # default preferences). GIMP 3's WebP export also keeps EXIF and XMP,
    # which GIMP 2.10's drops; neither writes a WebP comment.
    ALL_METADATA = {"exif artist, copyright", "exif date taken", "xmp title", "icc profile",
                    "comment"}
    METADATA = {
        "jpg": ALL_METADATA, "png": ALL_METADATA, "tif": ALL_METADATA,
        "webp": {"gimp2": {"icc profile"},
                 "gimp3": ALL_METADATA - {"comment"}},
    }

    def test_every_format_keeps_the_metadata_it_can_hold(self):
        _, plain = self.png_and_jpeg(Image(40, 30, 3, pattern(40, 30, seed=13)), "plain")
        source = self.path("tagged.jpg")
        with open(source, "wb") as f:
            f.write(metadata.with_metadata(plain))
        self.assertEqual(metadata.kept(source), self.ALL_METADATA)
        for ext, kept in self.METADATA.items():
            with self.subTest(ext):
                out = self.path("out-" + ext)
                result = run_batch("--format", ext, source, "--output", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = kept.get(HOST.name) if isinstance(kept, dict) else kept
                self.assertEqual(metadata.kept(os.path.join(out, "tagged." + ext)), expected)


if __name__ == "__main__":
    unittest.main()
