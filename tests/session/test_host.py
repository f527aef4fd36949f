# SPDX-License-Identifier: GPL-3.0-or-later
"""Finding a GIMP by what it is: programs on PATH that answer --version as
GIMP does, whatever their names. Each case is a PATH of small scripts that
print a GIMP's version line (as gimp-console --version does, without
starting GIMP); nothing else of GIMP is run."""
import os
import stat
import tempfile
import unittest

import lumitone_session
from lumitone_session import SessionError, find_host, identify_host

LINE = "GNU Image Manipulation Program version %s"


def fake_path(test, programs):
    """A folder with a script per program that answers --version with the
    line given (None: says nothing useful), set as the only PATH."""
    folder = tempfile.mkdtemp(prefix="lumitone-hosts-")
    test.addCleanup(lambda: __import__("shutil").rmtree(folder, ignore_errors=True))
    for name, version in programs.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho '%s'\n" % (LINE % version if version else "usage: ..."))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    old = os.environ["PATH"]
    os.environ["PATH"] = folder
    test.addCleanup(os.environ.__setitem__, "PATH", old)
    return folder


class Discovery(unittest.TestCase):
    # programs on PATH, family asked for, then what must be found:
    # (family, console's name, version, profile folder's last part)
    CASES = [
        ("Debian 12", {"gimp-console-2.10": "2.10.34", "gimp-console": "2.10.34"}, None,
         ("gimp2", "gimp-console-2.10", "2.10.34", "2.10")),
        ("Debian 13", {"gimp-console-3.0": "3.0.4", "gimp-console-3": "3.0.4",
                       "gimp-console": "3.0.4"}, None, ("gimp3", "gimp-console-3", "3.0.4", "3.0")),
        ("GIMP 3.2, no -3.0 program", {"gimp-console-3.2": "3.2.6", "gimp-console-3": "3.2.6",
                                       "gimp-console": "3.2.6"}, None,
         ("gimp3", "gimp-console-3", "3.2.6", "3.2")),
        ("only a versioned name", {"gimp-console-3.4": "3.4.0"}, None,
         ("gimp3", "gimp-console-3.4", "3.4.0", "3.4")),
        ("newest of several 3.x", {"gimp-console-3.2": "3.2.6", "gimp-console-3.10": "3.10.0"},
         None, ("gimp3", "gimp-console-3.10", "3.10.0", "3.10")),
        ("2.10 and 3.2: 3.2 by default", {"gimp-console-2.10": "2.10.34",
                                           "gimp-console-3": "3.2.6"}, None,
         ("gimp3", "gimp-console-3", "3.2.6", "3.2")),
        ("2.10 and 3.2: 2.10 asked for", {"gimp-console-2.10": "2.10.34",
                                           "gimp-console": "3.2.6"}, "gimp2",
         ("gimp2", "gimp-console-2.10", "2.10.34", "2.10")),
        ("a plain name that is GIMP 2.10", {"gimp-console": "2.10.38"}, None,
         ("gimp2", "gimp-console", "2.10.38", "2.10")),
    ]

    def test_found_by_their_answers(self):
        for name, programs, asked, (family, console, version, series) in self.CASES:
            with self.subTest(name):
                folder = fake_path(self, programs)
                host = find_host(asked)
                self.assertEqual((host.name, host.console, host.version, host.series),
                                 (family, os.path.join(folder, console), version, series))
                self.assertEqual(os.path.basename(host.user_profile()), series)
                self.assertEqual(host.gui, os.path.join(folder, console.replace("-console", "")))

    def test_a_program_under_two_names_is_asked_once(self):
        # Debian 12 ships gimp-console as a link to gimp-console-2.10.
        folder = fake_path(self, {})
        asked = os.path.join(folder, "asked")
        with open(os.path.join(folder, "gimp-console-2.10"), "w") as f:
            f.write("#!/bin/sh\necho >> '%s'\necho '%s'\n" % (asked, LINE % "2.10.34"))
        os.chmod(os.path.join(folder, "gimp-console-2.10"), 0o755)
        os.symlink("gimp-console-2.10", os.path.join(folder, "gimp-console"))
        host = find_host()
        self.assertEqual((host.name, host.console),
                         ("gimp2", os.path.join(folder, "gimp-console-2.10")))
        with open(asked) as f:
            self.assertEqual(f.read(), "\n")

    def test_refused_with_what_was_found(self):
        cases = [
            ("GIMP 4", {"gimp-console": "4.0.0", "gimp-console-4.0": "4.0.0"},
             "is GIMP 4.0.0; lumitone runs on GIMP 2.10 and GIMP 3"),
            ("GIMP 2.8", {"gimp-console": "2.8.22"}, "is GIMP 2.8.22"),
            ("no GIMP", {}, "no headless GIMP found"),
            ("not a GIMP", {"gimp-console": None}, "did not say which GIMP it is"),
        ]
        for name, programs, message in cases:
            with self.subTest(name):
                fake_path(self, programs)
                with self.assertRaises(SessionError) as caught:
                    find_host()
                self.assertIn(message, str(caught.exception))

    def test_a_given_program_is_asked_what_it_is(self):
        folder = fake_path(self, {"my-gimp": "3.2.6", "gimp4": "4.1.0"})
        host = identify_host(os.path.join(folder, "my-gimp"))
        self.assertEqual((host.name, host.series), ("gimp3", "3.2"))
        with self.assertRaises(SessionError) as caught:
            identify_host(os.path.join(folder, "gimp4"))
        self.assertIn("GIMP 4.1.0", str(caught.exception))

    def test_gimptool_of_the_same_version(self):
        folder = fake_path(self, {"gimp-console-3": "3.2.6"})
        for name, version in [("gimptool-3.0", "3.0.4"), ("gimptool-3.2", "3.2.6")]:
            with open(os.path.join(folder, name), "w") as f:
                f.write("#!/bin/sh\necho %s\n" % version)
            os.chmod(os.path.join(folder, name), 0o755)
        host = find_host()
        self.assertEqual(lumitone_session.gimptool(host), os.path.join(folder, "gimptool-3.2"))


if __name__ == "__main__":
    unittest.main()
