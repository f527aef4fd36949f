# SPDX-License-Identifier: GPL-3.0-or-later
"""The operation through the gegl command, as the README shows it:
    gegl in.png -o out.png -- lumitone:mean-hue-remap
on 8-bit PNG files of every kind, every pixel of the output compared with the
colour table. gegl saves PNG at 16 bits per channel, so each output sample
must be an 8-bit value times 257."""
import os
import subprocess
import tempfile
import time
import unittest

import images
import lumitone_session
import reference

GEGL = os.environ.get("LUMITONE_GEGL", "gegl")
OP = os.environ["LUMITONE_GEGL_OP"]


class GeglCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumitone-gegl-")
        ops = os.path.join(self.dir, "data", "gegl-0.4", "plug-ins")
        os.makedirs(ops)
        os.symlink(os.path.abspath(OP), os.path.join(ops, os.path.basename(OP)))
        # GEGL's folder for a user's operations; GEGL_PATH would replace
        # GEGL's own operations as well.
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"))
        preload = os.environ.get("LUMITONE_GEGL_PRELOAD")
        if preload:
            # A sanitized operation in an unsanitized gegl; a finding aborts
            # gegl, and so fails the test. gegl's own leaks are not ours.
            self.env.update(LD_PRELOAD=preload,
                            ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def gegl(self, *args):
        done = subprocess.run([GEGL, *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))

    def test_every_pixel_of_every_kind_of_png(self):
        # Gray ramps and noise: every level, every channel sum.
        for channels, name in ((4, "RGBA"), (3, "RGB"), (2, "gray with alpha"), (1, "gray")):
            with self.subTest(name):
                width, height = 64, 40
                data = bytearray(images.pattern(width, height, channels, seed=channels))
                for x in range(width):  # the first rows: a ramp over all 256 levels
                    for y in range(4):
                        level = (y * width + x) % 256
                        at = (y * width + x) * channels
                        data[at:at + channels] = bytes(
                            [level] * (channels - (channels % 2 == 0))
                            + ([0 if x % 2 else 255] if channels % 2 == 0 else []))
                image = images.Image(width, height, channels, bytes(data))
                source = os.path.join(self.dir, "in-%d.png" % channels)
                out = os.path.join(self.dir, "out-%d.png" % channels)
                images.write_png(source, image)
                self.gegl(source, "-o", out, "--", lumitone_session.identity.OPERATION)
                w, h, c, depth, samples = images.read_png_samples(out)
                self.assertEqual((w, h, c), (width, height, channels))
                if depth == 16:
                    self.assertEqual([s for s in samples if s % 257], [],
                                     "16-bit samples that are no 8-bit value")
                    samples = [s // 257 for s in samples]
                expected = reference.converted(image).data
                self.assertEqual(bytes(samples), expected)


@unittest.skipUnless(os.environ.get("LUMITONE_GIMP2_LOADS"), "GIMP 2.10 is not installed")
class Gimp2Loads(unittest.TestCase):
    """GIMP 2.10 loads GEGL's user operations at start-up too (its GEGL tool
    lists them): the operation must be mapped into the running GIMP."""

    def test_operation_loaded_by_gimp_2_10(self):
        session = lumitone_session.Session(lumitone_session.find_host("gimp2"), gegl_ops=[OP])
        with session, open(session.file("log"), "w") as log:
            # A batch command that keeps GIMP busy for a few seconds.
            gimp = session.popen(["(let loop ((i 0)) (if (< i 3000000) (loop (+ i 1))))"],
                                 stdout=log, stderr=subprocess.STDOUT)
            deadline, loaded = time.monotonic() + 60, False
            try:
                while not loaded and gimp.poll() is None and time.monotonic() < deadline:
                    try:
                        with open("/proc/%d/maps" % gimp.pid) as maps:
                            loaded = os.path.basename(OP) in maps.read()
                    except OSError:
                        pass
                    time.sleep(0.05)
            finally:
                lumitone_session.stop(gimp)
            self.assertTrue(loaded, "gimp-console-2.10 never mapped %s (within 60 s or before "
                            "it ended)" % OP)


if __name__ == "__main__":
    unittest.main()
