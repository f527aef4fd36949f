# SPDX-License-Identifier: GPL-3.0-or-later
"""Where scripts/install.sh puts the filter (--dry-run: it says where and
installs nothing): a Flathub GIMP's own folders when the user has one
(~/.var/app/org.gimp.GIMP), otherwise the profile of the GIMP installed
here, named by the version it reports, or on a machine with neither GIMP
nor python3 yet, of the GIMP apt would install. Runs on the real GIMP of
the machine or root, with a throwaway HOME."""
import os
import shutil
import subprocess
import tempfile
import unittest

import lumitone_session
from lumitone_session import identity

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "install.sh")
PLUGIN = "%s/%s" % (identity.PLUGIN_BINARY, identity.PLUGIN_BINARY)


class Folders(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lumitone-home-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def where(self, **env):
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "LUMITONE_GIMP")}
        environment.update(HOME=self.home, **env)
        result = subprocess.run(["bash", SCRIPT, "--dry-run"], env=environment,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout)
        return dict(line.split(": ", 1) for line in result.stdout.splitlines())

    def flatpak(self, *profiles):
        app = os.path.join(self.home, ".var", "app", "org.gimp.GIMP")
        for series in profiles:
            os.makedirs(os.path.join(app, "config", "GIMP", series))
        os.makedirs(app, exist_ok=True)
        return app

    def test_a_flatpak_gimp_gets_its_own_folders(self):
        app = self.flatpak("3.0", "3.2")
        said = self.where()
        self.assertEqual(said["plug-in"], os.path.join(app, "config/GIMP/3.2/plug-ins", PLUGIN))
        self.assertEqual(said["operation"], os.path.join(app, "data/gegl-0.4/plug-ins",
                                                         identity.OPERATION_FILE))
        self.assertIn("Flatpak", said["gimp"])

    def test_without_a_flatpak_the_gimp_installed_here(self):
        host = lumitone_session.find_host()
        said = self.where()
        self.assertEqual(said["plug-in"], os.path.join(self.home, ".config", "GIMP", host.series,
                                                       "plug-ins", PLUGIN))
        self.assertEqual(said["operation"], os.path.join(self.home, ".local/share/gegl-0.4",
                                                         "plug-ins", identity.OPERATION_FILE))
        self.assertEqual(said["gimp"], "GIMP %s (%s)" % (host.version, host.console))

    def test_a_machine_without_gimp_and_python_is_told_what_would_come(self):
        # Every program on PATH but python and GIMP's, as on a bare machine.
        bare = tempfile.mkdtemp(prefix="lumitone-bare-path-")
        self.addCleanup(shutil.rmtree, bare, ignore_errors=True)
        for folder in os.environ["PATH"].split(os.pathsep):
            for program in os.listdir(folder) if os.path.isdir(folder) else ():
                target = os.path.join(bare, program)
                if not program.startswith(("python", "gimp")) and not os.path.lexists(target):
                    os.symlink(os.path.join(folder, program), target)
        # The GIMP apt would install names the profile; a root whose apt
        # lists were emptied knows none yet.
        offered = subprocess.run(["apt-cache", "policy", "gimp"], stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
        candidate = (offered.split("Candidate:")[1].split() or ["(none)"])[0]
        if candidate == "(none)":
            series, family, told = "VERSION", lumitone_session.find_host().name, "no gimp yet"
        else:
            series = ".".join(candidate.split(":")[-1].split(".")[:2])
            family = "gimp2" if series == "2.10" else "gimp3"
            told = "not installed yet (apt's gimp %s)" % candidate
        said = self.where(PATH=bare, LUMITONE_GIMP=family)
        self.assertEqual(said["plug-in"], os.path.join(self.home, ".config", "GIMP", series,
                                                       "plug-ins", PLUGIN))
        self.assertIn(told, said["gimp"])
        # setup.sh's account of the packages, and nothing done.
        self.assertIn("setup", said)
        self.assertEqual(os.listdir(self.home), [])

    def test_the_installed_gimp_when_asked_for_despite_a_flatpak(self):
        self.flatpak("3.2")
        host = lumitone_session.find_host()
        said = self.where(LUMITONE_GIMP=host.name)
        self.assertEqual(said["gimp"], "GIMP %s (%s)" % (host.version, host.console))


if __name__ == "__main__":
    unittest.main()
