"""lumitone-batch against a real headless GIMP: names, failures, safety of the
inputs and outputs, modes and layers. Every converted output is compared
pixel by pixel with the colour table."""
import os
import signal
import subprocess
import tempfile
import unittest

from images import Image, pattern, read_png, read_pnm, write_png, write_pnm
from hosts import gimp_session_run as gimp_session, scheme_string
from reference import remapped

BATCH = os.environ["LUMITONE_BATCH"]


def run_batch(*args, timeout=600):
    return subprocess.run([BATCH, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


class BatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumitone-batch-test-")
        self.root = self.tmp.name
        self.addCleanup(self.tmp.cleanup)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def assert_converted(self, source, output):
        """`output` (PNM or PNG) is exactly the filter applied to `source`."""
        got = read_png(output)[1] if output.endswith(".png") else read_pnm(output)
        self.assertEqual(got.rgb(), remapped(source), output)

    def assert_only_files(self, folder, names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))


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

        result = subprocess.run([BATCH, "--jobs", "3", *files, "--output", out],
                                cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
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

    def test_an_interrupted_run_leaves_only_complete_files(self):
        folder, out = self.path("in"), self.path("out")
        os.makedirs(folder)
        image = Image(300, 200, 3, pattern(300, 200))
        names = ["f%02d.png" % i for i in range(24)]
        for name in names:
            write_png(os.path.join(folder, name), image)
        env = dict(os.environ, TMPDIR=self.root)
        process = subprocess.Popen([BATCH, "--jobs", "3", *[os.path.join(folder, n) for n in names],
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
                 (group (car (gimp-layer-group-new image)))
                 (inner (car (gimp-file-load-layer RUN-NONINTERACTIVE image %s)))
                 (hidden (car (gimp-file-load-layer RUN-NONINTERACTIVE image %s))))
            (gimp-image-insert-layer image base 0 0)
            (gimp-image-insert-layer image group 0 0)
            (gimp-image-insert-layer image inner group 0)
            (gimp-layer-set-offsets inner 4 2)
            (gimp-image-insert-layer image hidden 0 0)
            (gimp-item-set-visible hidden FALSE)
            (gimp-item-set-name base "base") (gimp-item-set-name inner "inner")
            (gimp-item-set-name hidden "hidden")
            (gimp-xcf-save 0 image base %s %s))
        """ % (s(self.path("base.ppm")), s(self.path("inner.ppm")), s(self.path("hidden.ppm")),
               s(self.xcf), s(self.xcf)))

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
            (let* ((w (car (gimp-drawable-width layer))) (h (car (gimp-drawable-height layer)))
                   (bytes '()))
              (do ((y 0 (+ y 1))) ((= y h))
                (do ((x 0 (+ x 1))) ((= x w))
                  (set! bytes (append bytes (vector->list
                                             (cadr (gimp-drawable-get-pixel layer x y)))))))
              (gimp-message (string-append "layer " (car (gimp-item-get-name layer)) " "
                (number->string (car (gimp-drawable-offsets layer))) " "
                (number->string (cadr (gimp-drawable-offsets layer))) " "
                (number->string w) " " (number->string h) " "
                (number->string (car (gimp-item-get-visible layer))) " "
                (unbreakupstr (map number->string bytes) " ")))))
          (define (walk items)
            (for-each (lambda (item)
                        (if (= (car (gimp-item-is-group item)) TRUE)
                            (walk (vector->list (cadr (gimp-item-get-children item))))
                            (dump item)))
                      items))
          (let ((image (car (gimp-file-load RUN-NONINTERACTIVE %s %s))))
            (walk (vector->list (cadr (gimp-image-get-layers image)))))
        """ % (output, output))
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


if __name__ == "__main__":
    unittest.main()
