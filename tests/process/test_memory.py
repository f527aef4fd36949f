# SPDX-License-Identifier: GPL-3.0-or-later
"""Peak resident memory of the plug-in process on a 1000 x 1000 and an
8000 x 8000 layer (RGB and RGBA; 8-bit, and 8-bit linear, 16-bit and
float, whose pixels take GEGL buffers instead of pixel regions) in a headless GIMP: the profile's plug-in
runs under /usr/bin/time. The tile cache holds two rows of tiles, so the
figure must not grow with the layer: fails when a 64-megapixel run peaks at
64 MB or more. Run by scripts/memory.sh on the Release build."""
import os
import shutil
import tempfile
import unittest

from processes import wrapped_session

# The last: the image's precision (None: 8-bit, as made).
CASES = [(1000, 1000, "RGB", None), (8000, 8000, "RGB", None), (8000, 8000, "RGBA", None),
         (8000, 8000, "RGBA", "U8-LINEAR"), (8000, 8000, "RGBA", "U16-GAMMA"),
         (8000, 8000, "RGBA", "FLOAT-GAMMA")]
BOUND_KB = 64 * 1024


def to_precision(precision):
    return "(gimp-image-convert-precision image PRECISION-%s)" % precision if precision else ""


class Memory(unittest.TestCase):
    def test_peak_memory_does_not_grow_with_the_layer(self):
        # Kept, with the session's files in it, unless every check passes.
        root = tempfile.mkdtemp(prefix="lumitone-memory-")
        times = os.path.join(root, "time.log")
        runner = ["/usr/bin/time", "-a", "-o", times, "-f", "%M"]
        with wrapped_session(root, runner) as session:
            # Registration first, so that its own start is not among the
            # measured ones.
            session.run("(+ 1 2)", timeout=60)
            open(times, "w").close()
            session.run("(begin %s)" % " ".join("""
                (let* ((image (car (gimp-image-new %(w)d %(h)d RGB)))
                       (layer (car (gimp-layer-new image %(w)d %(h)d %(t)s-IMAGE "l" 100
                                                   LAYER-MODE-NORMAL))))
                  (gimp-image-insert-layer image layer 0 0)
                  %(p)s
                  (gimp-drawable-fill layer FILL-WHITE)
                  (mean-hue-remap RUN-NONINTERACTIVE image layer)
                  (gimp-image-delete image))""" % {"w": w, "h": h, "t": t, "p": to_precision(p)}
                for w, h, t, p in CASES), timeout=600)
            with open(times) as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), len(CASES),
                             "expected one figure per run, /usr/bin/time wrote %r" % lines)
            self.assertTrue(all(line.isdigit() for line in lines),
                            "/usr/bin/time wrote %r (did a run fail?)" % lines)
            over = []
            for (width, height, kind, precision), line in zip(CASES, lines):
                peak = int(line)
                layer = "%d x %d %s %s" % (width, height, kind, (precision or "u8-gamma").lower())
                print("memory: peak RSS of the plug-in on a %s layer: %.1f MB" % (layer, peak / 1024))
                if width * height >= 64000000 and peak >= BOUND_KB:
                    over.append("%s: %.1f MB" % (layer, peak / 1024))
            self.assertEqual(over, [], "over the 64 MB bound")
        shutil.rmtree(root, ignore_errors=True)

if __name__ == "__main__":
    unittest.main()
