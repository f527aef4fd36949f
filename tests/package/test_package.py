# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian package: what it holds and declares, and, when asked, that it
installs a filter that GIMP finds in its system folder with an empty user
profile, and a batch command on the PATH, and that it removes cleanly."""
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from images import Image, pattern, read_png, read_pnm, write_png, write_pnm
from hosts import HOST, gimp_session_run as gimp_session, identity, scheme_string
from reference import remapped

# The package of a GIMP 2.10 build holds the 2.10 plug-in, that of a GIMP 3
# build the GIMP 3 plug-in (LUMITONE_HOST names the family); both hold
# lumitone-batch, and the GEGL operation where it is built (GIMP 3's filter;
# for GIMP 2.10's GEGL tool and the gegl command).
FACE = HOST.name
PLUGIN_DIR = os.environ["LUMITONE_PLUGIN_DIR"]
PLUGIN = "%s/%s/%s" % (PLUGIN_DIR, identity.PLUGIN_BINARY, identity.PLUGIN_BINARY)
BATCH_MODULES = ["__init__", "cli", "environ", "outputs", "plan", "pool", "reasons", "request"]
# Trees, resumed runs, reports, shards, locks, the default --jobs, the status line.
BATCH_MODULES += ["cpus", "locks", "progress", "report", "scope", "shards", "tree"]
# Image headers read before a load, the reaper of a killed run's GIMPs, the
# check of what GIMP wrote.
BATCH_MODULES += ["header", "reaper", "verify"]
# Which files GEGL converts alone, and the readers of PNG chunks, JPEG markers and TIFF tags.
BATCH_MODULES += ["engines", "jpeg", "png", "tiff"]
SESSION_FILES = ["__init__.py", "__main__.py", "errors.py", "host.py", "identity.py", "formats.py", "proc.py", "scheme.py",
                 "server.py", "session.py", "dialect-gimp2.scm", "dialect-gimp3.scm"]
FILES = {
    "." + PLUGIN: "-rwxr-xr-x",
    "./usr/bin/lumitone-batch": "-rwxr-xr-x",
    "./usr/share/lumitone/worker.scm": "-rw-r--r--",
    "./usr/share/lumitone/identity.txt": "-rw-r--r--",
    "./usr/share/man/man1/lumitone-batch.1.gz": "-rw-r--r--",
    "./usr/share/doc/lumitone/copyright": "-rw-r--r--",
    **{"./usr/share/lumitone/lumitone_session/" + f: "-rw-r--r--" for f in SESSION_FILES},
    **{"./usr/share/lumitone/lumitone_batch/%s.py" % m: "-rw-r--r--" for m in BATCH_MODULES},
}

# What the package must depend on: its GIMP, lumitone-batch's interpreter,
# and the library of its face.
DEPENDS = {
    "gimp2": (["gimp (>= 2.10)", "gimp (<< 3)", "python3 (>= 3.7)"], "libgimp2.0"),
    "gimp3": (["gimp (>= 3.0)", "gimp (<< 4)", "python3 (>= 3.7)"], "libgimp-3.0"),
}[FACE]
GEGL_OP = os.environ.get("LUMITONE_GEGL_OP_FILE")
if GEGL_OP:
    FILES["." + GEGL_OP] = "-rw-r--r--"
# lumitone-batch's engine without GIMP, where the build has it.
GEGL_WORKER = os.environ.get("LUMITONE_GEGL_WORKER_FILE")
if GEGL_WORKER:
    FILES["." + GEGL_WORKER] = "-rwxr-xr-x"
# What lumitone-batch runs in GIMP: the plug-in (2.10), or the operation (GIMP 3).
BATCH_FILTER = {"plug-in": ("--plugin", PLUGIN),
                "operation": ("--operation", GEGL_OP)}[HOST.filter_kind]


def deb():
    found = glob.glob(os.path.join(os.environ["LUMITONE_DEB_DIR"], "lumitone_*.deb"))
    assert len(found) == 1, found
    return found[0]


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


class Contents(unittest.TestCase):
    def test_files_and_their_modes(self):
        entries = {}
        for line in dpkg_deb("--contents", deb()).splitlines():
            fields = line.split()
            entries[fields[-1]] = fields[0]
        files = {path: mode for path, mode in entries.items() if not mode.startswith("d")}
        self.assertEqual(files, FILES)
        # Only the folders that lead to them.
        folders = {path.rstrip("/") for path, mode in entries.items() if mode.startswith("d")}
        parents = {os.path.dirname(path) for path in FILES}
        while parents - {"."}:
            folders -= parents
            parents = {os.path.dirname(p) for p in parents if p != "."}
        self.assertEqual(folders, set())

    def test_metadata(self):
        info = dpkg_deb("--info", deb())
        fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "lumitone")
        self.assertEqual(fields["Architecture"], subprocess.run(
            ["dpkg", "--print-architecture"], check=True, stdout=subprocess.PIPE,
            text=True).stdout.strip())
        self.assertEqual(fields["Section"], "graphics")
        # The same maker and contact as the filter's registration.
        self.assertEqual(fields["Maintainer"], identity.NAMES["attribution"])
        depends = [d.strip() for d in fields["Depends"].split(",")]
        hosts_needed, library = DEPENDS
        for needed in hosts_needed:
            self.assertIn(needed, depends)
        self.assertTrue(any(d.startswith(library) for d in depends), depends)
        self.assertIn("Mean Hue Remap", fields["Description"] + info)

    def test_binaries_hold_no_build_tree_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            dpkg_deb("-x", deb(), tmp)
            for path in FILES:
                if path.endswith((".so", "/mean-hue-remap", "/lumitone-gegl-worker")):
                    dynamic = subprocess.run(["readelf", "-d", tmp + path[1:]], check=True,
                                             stdout=subprocess.PIPE, text=True).stdout
                    self.assertNotRegex(dynamic, r"R(UN)?PATH", path)

    def test_installed_command_uses_the_system_filter(self):
        with tempfile.TemporaryDirectory() as tmp:
            dpkg_deb("-x", deb(), tmp)
            with open(os.path.join(tmp, "usr/bin/lumitone-batch")) as f:
                script = f.read()
            self.assertIn('CONFIGURED_PLUGIN = "%s"' % (PLUGIN if HOST.filter_kind == "plug-in" else ""), script)
            self.assertIn('CONFIGURED_OPERATION = "%s"' % (GEGL_OP or ""), script)
            self.assertIn('CONFIGURED_GEGL_WORKER = "%s"' % (
                os.path.relpath(GEGL_WORKER, "/usr/bin") if GEGL_WORKER else ""), script)
            self.assertTrue(script.startswith("#!/usr/bin/python3\n"))

    def test_manual_page_is_made_from_the_commands_own_help(self):
        # Every option the packaged command takes, with the words of its help,
        # and no option the command does not take.
        with tempfile.TemporaryDirectory() as tmp:
            dpkg_deb("-x", deb(), tmp)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            env["COLUMNS"] = "80"
            helped = subprocess.run(
                ["python3", os.path.join(tmp, "usr/bin/lumitone-batch"), "--help"], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True, text=True,
                timeout=60).stdout
            with gzip.open(os.path.join(tmp, "usr/share/man/man1/lumitone-batch.1.gz"),
                           "rt") as f:
                manual = f.read()
        self.assertIn("generated by help2man", manual)
        text = re.sub(r"\\f[BIRP]", "", manual).replace("\\-", "-")
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", helped))
        self.assertGreater(len(options), 20, helped)
        self.assertEqual(set(re.findall(r"^--[a-z][a-z0-9-]*|(?<=, )--[a-z][a-z0-9-]*",
                                        text, re.M)) - options, set())
        for option in options:
            self.assertIn(option, text)
        # The help's own words, as help2man joins their lines.
        words = " ".join(helped.split("--report FILE", 1)[1].split("--shard", 1)[0].split())
        self.assertIn(words[:60], " ".join(text.split()))

    def test_unpacked_command_runs_on_what_the_package_holds(self):
        # Nothing of the source tree on the module path: the command must
        # find its modules and its Scheme side where the package puts them.
        with tempfile.TemporaryDirectory() as tmp:
            dpkg_deb("-x", deb(), os.path.join(tmp, "root"))
            image = Image(5, 4, 3, pattern(5, 4))
            source = os.path.join(tmp, "in.ppm")
            write_pnm(source, image)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "LUMITONE_PLUGIN", "LUMITONE_GEGL_OP",
                                "PYTHONDONTWRITEBYTECODE")}
            option, path = BATCH_FILTER
            result = subprocess.run(
                ["python3", os.path.join(tmp, "root/usr/bin/lumitone-batch"),
                 option, os.path.join(tmp, "root" + path), source,
                 "--output", os.path.join(tmp, "out")],
                cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(read_pnm(os.path.join(tmp, "out", "in.ppm")).rgb(), remapped(image))
            if GEGL_WORKER:
                # The package's GEGL worker, found beside the command, with the
                # package's operation.
                write_png(os.path.join(tmp, "in.png"), image)
                result = subprocess.run(
                    ["python3", os.path.join(tmp, "root/usr/bin/lumitone-batch"), "--engine",
                     "gegl", "--operation", os.path.join(tmp, "root" + GEGL_OP),
                     os.path.join(tmp, "in.png"), "--output", os.path.join(tmp, "out")],
                    cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(read_png(os.path.join(tmp, "out", "in.png"))[1].rgb(),
                                 remapped(image))
            # Run as root, it must not leave byte code in the package's folder.
            for folder, _, names in os.walk(os.path.join(tmp, "root")):
                self.assertNotIn("__pycache__", folder)


def asked_to_install():
    return os.environ.get("CI") == "true" or os.environ.get("LUMITONE_INSTALL_TEST") == "1"


def as_root(*command):
    prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
    return subprocess.run(prefix + list(command), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def installed():
    return subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "lumitone"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout.endswith(" installed")


@unittest.skipUnless(asked_to_install(),
                     "installs system-wide: runs in CI or with LUMITONE_INSTALL_TEST=1")
class Install(unittest.TestCase):
    def test_install_run_from_the_system_folder_and_remove(self):
        if installed():
            self.skipTest("lumitone is installed already; leaving it as it is")
        root = tempfile.mkdtemp(prefix="lumitone-package-test-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        image = Image(9, 6, 3, pattern(9, 6))
        source = os.path.join(root, "in.ppm")
        write_pnm(source, image)

        result = as_root("apt-get", "install", "-y", "--no-install-recommends", deb())
        self.addCleanup(as_root, "apt-get", "remove", "-y", "lumitone")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(installed())
        # Compiled as installed, for the interpreter the command runs on.
        for package, module in (("lumitone_batch", "cli"), ("lumitone_session", "session")):
            cache = "/usr/share/lumitone/%s/__pycache__" % package
            self.assertTrue(glob.glob("%s/%s.cpython-*.pyc" % (cache, module)), cache)

        # An empty profile: the filter can only come from the system folders.
        output = os.path.join(root, "gimp.ppm")
        s = scheme_string
        out = gimp_session(root, """
          (gimp-message (string-append "filter " (lumitone-filter-location)))
          (let* ((image (lumitone-open %s)))
            (lumitone-remap image (lumitone-drawable image))
            (lumitone-save image %s #f))
        """ % (s(source), s(output)))
        # GIMP 2.10 says which binary it runs: the package's.
        location = re.search(r"filter (.*)", out).group(1)
        if "/" in location:
            self.assertTrue(location.endswith(PLUGIN), location)
        self.assertEqual(read_pnm(output).rgb(), remapped(image))

        # The command on the PATH, with nothing telling it where the filter is.
        env = {k: v for k, v in os.environ.items()
               if k not in ("LUMITONE_PLUGIN", "LUMITONE_GEGL_OP")}
        self.assertEqual(shutil.which("lumitone-batch"), "/usr/bin/lumitone-batch")
        result = subprocess.run(["lumitone-batch", source, "--output", os.path.join(root, "out")],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(read_pnm(os.path.join(root, "out", "in.ppm")).rgb(), remapped(image))

        if GEGL_OP:
            # GEGL finds the operation in its system folder, with no user folder.
            listed = subprocess.run(["gegl", "--list-all"], env=dict(os.environ, XDG_DATA_HOME=root),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, timeout=120).stdout
            self.assertIn(identity.OPERATION, listed.split())

        result = as_root("apt-get", "remove", "-y", "lumitone")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertFalse(installed())
        for path in FILES:
            self.assertFalse(os.path.exists(path[1:]), path)
        # The bytecode went with it, and so did the folder.
        self.assertFalse(os.path.exists("/usr/share/lumitone"))


if __name__ == "__main__":
    unittest.main()
