# SPDX-License-Identifier: GPL-3.0-or-later
"""The GIMPs lumitone runs on, one row per family, and how an installed GIMP is
found: by the programs that exist and what they answer to --version, never
by a fixed version in a program's name. GIMP 3.2 ships gimp-console-3.2 and
gimp-console-3 but no gimp-console-3.0, and keeps its profile in GIMP/3.2:
the version GIMP reports (major.minor) names the profile folder."""
import dataclasses
import glob
import os
import re
import shutil
import subprocess
from typing import Dict, List, Optional, Tuple

from .errors import SessionError

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclasses.dataclass(frozen=True)
class Host:
    """What one GIMP family needs to be started and understood, and, once
    found, which programs run it and what version they said they are."""
    name: str               # "gimp2", "gimp3": the family, also in file names
    major: int              # the version's first number
    oldest_minor: int       # the oldest release of the family the filter supports
    # The headless program's names, tried in order; each must say by
    # --version that it is of this family. A "*" stands for any minor.
    consoles: Tuple[str, ...]
    # gimptool's names, tried in order, as for consoles.
    gimptools: Tuple[str, ...]
    dev_package: str        # the Debian package that brings libgimp's gimptool
    profile_variable: str   # the variable that moves the profile elsewhere
    # Arguments that make the console run Script-Fu batch commands, before them.
    batch_interpreter: Tuple[str, ...]
    # Arguments that end the session after the batch commands.
    quit: Tuple[str, ...]
    # Whether the exit status tells if the batch commands succeeded (GIMP 3);
    # GIMP 2.10 exits with 0 whatever happened, and only its log tells.
    exit_status_counts: bool
    # What applies the filter: the plug-in itself ("plug-in", pixels sent to
    # it) or the GEGL operation in GIMP's core ("operation"), which is then
    # the file a batch run needs.
    filter_kind: str
    # GIMP's own file plug-ins that run GEGL operations (see
    # lumitone_batch.environ): found by the operation names in their binaries.
    needs_gegl_operations: Tuple[str, ...]
    # Set when found: the programs and the version they report.
    console: str = ""
    gui: str = ""
    version: str = ""

    @property
    def series(self) -> str:
        """major.minor of the version found, e.g. "3.2": the profile's folder."""
        return ".".join(self.version.split(".")[:2])

    @property
    def title(self) -> str:
        return "GIMP %s" % (self.series or "%d" % self.major)

    @property
    def dialect(self) -> str:
        """The Script-Fu file that says this family's API, loaded first by
        every Scheme user: open, drawable, remap, save, ..."""
        return os.path.join(HERE, "dialect-%s.scm" % self.name)

    def user_profile(self) -> str:
        config = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
        return os.path.join(config, "GIMP", self.series)

    def plugin_dir(self, profile: str) -> str:
        return os.path.join(profile, "plug-ins")

    def accepts(self, version: str) -> bool:
        numbers = re.match(r"(\d+)\.(\d+)", version)
        return bool(numbers) and (int(numbers.group(1)) == self.major
                                  and int(numbers.group(2)) >= self.oldest_minor)

    def found(self, console: str, version: str) -> "Host":
        """This family as run by `console`, which said it is `version`. The
        editor is the program of the same name without "-console"."""
        directory, name = os.path.split(console)
        gui = os.path.join(directory, name.replace("gimp-console", "gimp", 1))
        return dataclasses.replace(self, console=console, gui=gui, version=version)


GIMP2 = Host(name="gimp2", major=2, oldest_minor=10,
             consoles=("gimp-console-2.10", "gimp-console"),
             gimptools=("gimptool-2.0",), dev_package="libgimp2.0-dev", profile_variable="GIMP2_DIRECTORY",
             batch_interpreter=(), quit=("-b", "(gimp-quit 0)"), exit_status_counts=False,
             filter_kind="plug-in", needs_gegl_operations=("file-gegl", "file-webp"))
GIMP3 = Host(name="gimp3", major=3, oldest_minor=0,
             consoles=("gimp-console-3", "gimp-console", "gimp-console-3.*"),
             gimptools=("gimptool-3", "gimptool", "gimptool-3.*"),
             dev_package="libgimp-3.0-dev",
             profile_variable="GIMP3_DIRECTORY",
             batch_interpreter=("--batch-interpreter=plug-in-script-fu-eval",),
             quit=("--quit",), exit_status_counts=True, filter_kind="operation",
             needs_gegl_operations=("file-gegl", "file-psd", "file-webp"))
# Newest first: the one a machine with both gets by default.
FAMILIES: Tuple[Host, ...] = (GIMP3, GIMP2)
HOSTS: Dict[str, Host] = {host.name: host for host in FAMILIES}

VERSION_LINE = re.compile(r"Image Manipulation Program version (\d+\.\d+(?:\.\d+)?)")
SUPPORTED = "lumitone runs on GIMP 2.10 and GIMP 3 (3.0, 3.2 and later 3.x)"


def programs(names: Tuple[str, ...]) -> List[str]:
    """The programs on PATH with these names, in their order, each once; a
    name with "*" stands for every match, newest version first."""
    found: List[str] = []
    for name in names:
        if "*" in name:
            matches = {os.path.basename(p) for d in os.environ.get("PATH", "").split(os.pathsep)
                       if d for p in glob.glob(os.path.join(d, name))}
            candidates = sorted(matches, key=version_key, reverse=True)
        else:
            candidates = [name]
        for candidate in candidates:
            path = shutil.which(candidate)
            if path and path not in found:
                found.append(path)
    return found


def version_key(name: str) -> Tuple[int, ...]:
    return tuple(int(n) for n in re.findall(r"\d+", name))


def reported_version(program: str, timeout: float = 30) -> str:
    """The version `program` --version says it is; GIMP answers without
    starting up."""
    try:
        said = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        raise SessionError("%s --version did not answer within %g s" % (program, timeout)) from None
    except OSError as e:
        raise SessionError("could not run %s: %s" % (program, e)) from e
    text = said.stdout.decode("utf-8", "replace")
    version = VERSION_LINE.search(text)
    if version is None:
        raise SessionError("%s --version did not say which GIMP it is: %s" % (
            program, " ".join(text.split())[:120] or "(nothing)"))
    return version.group(1)


def identify_host(program: str, timeout: float = 30) -> Host:
    """The host that `program` runs, asked with --version. `program` takes the
    host's console for what it starts."""
    version = reported_version(program, timeout)
    for host in FAMILIES:
        if host.accepts(version):
            return host.found(shutil.which(program) or program, version)
    raise SessionError("%s is GIMP %s; %s" % (program, version, SUPPORTED))


def find_host(name: Optional[str] = None) -> Host:
    """The installed GIMP of the family named, or of any family (GIMP 3
    first). Raises SessionError, saying what was tried, when there is none."""
    families = [HOSTS[name]] if name else list(FAMILIES)
    # Each program asked once, also under a second name (Debian 12's
    # gimp-console is a link to gimp-console-2.10).
    versions: Dict[str, str] = {}
    refused: List[str] = []
    for family in families:
        for program in programs(family.consoles):
            real = os.path.realpath(program)
            if real not in versions:
                try:
                    versions[real] = reported_version(program)
                except SessionError as e:
                    versions[real] = ""
                    refused.append(str(e))
                    continue
                if not any(other.accepts(versions[real]) for other in FAMILIES):
                    refused.append("%s is GIMP %s" % (program, versions[real]))
            if versions[real] and family.accepts(versions[real]):
                return family.found(program, versions[real])
    wanted = " or ".join(sorted({n for f in families for n in f.consoles if "*" not in n}))
    if refused:
        raise SessionError("no GIMP that lumitone runs on: %s; %s" % ("; ".join(refused), SUPPORTED))
    raise SessionError("no headless GIMP found (looked for %s on PATH); install GIMP "
                       "(Debian: gimp)" % wanted)


def gimptool(host: Host) -> str:
    """The gimptool of `host`'s family that belongs to the GIMP found: the
    one whose --version is of the host's series (gimptool-3.2 for 3.2), so
    that it installs into the profile that GIMP reads."""
    for program in programs(host.gimptools):
        try:
            said = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  timeout=30, text=True).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if host.accepts(said) and (not host.version or
                                   ".".join(said.split(".")[:2]) == host.series):
            return program
    raise SessionError("no gimptool for %s found (looked for %s); install libgimp's "
                       "development files (Debian: %s)" % (
                           host.title, ", ".join(host.gimptools), host.dev_package))
