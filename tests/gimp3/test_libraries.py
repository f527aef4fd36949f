# SPDX-License-Identifier: GPL-3.0-or-later
"""The GIMP 3 plug-in and the GEGL operation need no library but those whose
ABI GIMP 3.x and GEGL 0.4 keep, so that one build starts in every GIMP 3:
what a build links in besides (GIMP 3.2 ships another libgexiv2 than 3.0,
say) would keep it from loading in the other GIMPs. Read from the binaries'
NEEDED entries (readelf)."""
import os
import re
import subprocess
import unittest

READELF = os.environ["LUMITONE_READELF"]
BINARIES = [os.environ["LUMITONE_PLUGIN"], os.environ["LUMITONE_GEGL_OP"]]

# GIMP's and GEGL's libraries, GLib's, and the C and C++ runtimes.
STABLE = re.compile(r"(libgimp(base|color|config|math)?-3\.0\.so\.0|libgegl-0\.4\.so\.0"
                    r"|libbabl-0\.1\.so\.0|lib(glib|gobject|gio|gmodule)-2\.0\.so\.0"
                    r"|libstdc\+\+\.so\.6|libgcc_s\.so\.1|lib(c|m)\.so\.6)")
# A sanitizer build links the shared ASan runtime, by design.
SANITIZER = re.compile(r"libclang_rt\.asan-[\w.-]+\.so")


def needed(path):
    out = subprocess.run([READELF, "--dynamic", path], check=True, stdout=subprocess.PIPE,
                         text=True, timeout=60).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


class StableAbi(unittest.TestCase):
    def test_only_libraries_of_a_stable_abi_are_needed(self):
        allowed = [STABLE] + ([SANITIZER] if os.environ.get("LUMITONE_SANITIZED") == "1" else [])
        for path in BINARIES:
            with self.subTest(os.path.basename(path)):
                names = needed(path)
                self.assertIn("libgegl-0.4.so.0", names, "readelf showed no NEEDED of GEGL")
                self.assertEqual(
                    [n for n in names if not any(a.fullmatch(n) for a in allowed)], [],
                    "%s needs libraries outside GIMP's and GEGL's stable ABI" % path)


if __name__ == "__main__":
    unittest.main()
