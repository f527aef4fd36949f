# SPDX-License-Identifier: GPL-3.0-or-later
"""The environment that a worker's GIMP gives its plug-ins.

Every load and every save starts one of GIMP's file plug-ins, and most of
such a start is spent on what a file plug-in does not use:
- babl reads its conversion cache (~/.cache/babl/babl-fishes, hundreds of
  MiB on a machine that has run GIMP for a while) and benchmarks the cached
  conversions; BABL_INHIBIT_CACHE=1 skips the cache, and babl finds the few
  conversions a plug-in needs as it needs them, as it does on a first run;
- GEGL loads all of its operation modules (the ffmpeg ones alone pull in
  over a hundred libraries); a GEGL_PATH that holds none skips that.
GIMP applies PROFILE/environ/*.env to its plug-ins only, so GIMP's core, where
the image is held and converted between formats, runs as it always does.

The file plug-ins that do run GEGL operations (found by the operation names
in their binaries, and listed in each Host's needs_gegl_operations: on
GIMP 2.10 (Debian 12), GIMP 3.0 (Debian 13) and GIMP 3.2 (sid), file-gegl,
which loads and saves Radiance HDR and saves OpenEXR through
gegl:rgbe-load/-save and gegl:exr-save, and file-webp, which builds its
export on gegl:buffer-source, gegl:over and gegl:write-buffer; on GIMP 3
also file-psd, which draws layer styles with gegl:color-overlay) keep the
environment GIMP was started with: the profile holds a wrapper of the same
name, which GIMP finds before the system one, that undoes the two variables
and runs the system binary. Without GIMP's own plug-in folder there is
nothing to wrap, so the plug-ins are then left as GIMP gives them.

LUMITONE_BATCH_PLUGIN_ENVIRON=plain leaves the plug-ins' environment as GIMP
gives it, for the benchmark that compares the two.

Every file plug-in also runs under a limit of its memory (--plugin-memory):
a file of a kilobyte can claim billions of pixels, and a loader that
believes it allocates as much (GIMP 2.10's PCX and TGA loaders reached
12-14 GiB in 25 s here, in the plug-in; GIMP itself stayed under 1 GiB, as
it holds the image in its tile cache and swaps the rest). With the limit,
the plug-in's allocation fails, the plug-in ends, and GIMP's load fails
with it, in seconds. The wrapper's shell sets RLIMIT_DATA (`ulimit -d`)
before it runs the plug-in; that counts the memory a process writes to
(its heap, anonymous maps, thread stacks); RLIMIT_AS would also count the
libraries and the address space GLib and GEGL only reserve, and a limit
of 256 MiB failed even the load of a 64 x 48 PNM with it. GIMP itself
runs without a limit: a failing allocation there ends GIMP at a random
point (GIMP 3.2 under 1 GiB ended in the middle of a TGA bomb, after
53 s), and its tile cache bounds what it keeps in memory.
"""
import os
from typing import Dict, List, Mapping, Sequence, Tuple

# The switch for benchmarks.
SWITCH = "LUMITONE_BATCH_PLUGIN_ENVIRON"


# babl without its cache; the GEGL engine's workers start so too (0.35 s
# and 44 MiB against 0.8 s and 370 MiB here).
BABL_WITHOUT_CACHE = {"BABL_INHIBIT_CACHE": "1"}


def lean(empty_folder: str) -> Dict[str, str]:
    return dict(BABL_WITHOUT_CACHE, GEGL_PATH=empty_folder)


def enabled(system_plugin_dir: str, environ: Mapping[str, str] = os.environ) -> bool:
    return bool(system_plugin_dir) and environ.get(SWITCH, "lean") != "plain"


def restoring(variables: Sequence[str], environ: Mapping[str, str] = os.environ) -> List[str]:
    """An env(1) command line that gives back `variables` as `environ` has them."""
    words = ["env"]
    words += ["-u%s" % name for name in variables if name not in environ]
    words += ["%s=%s" % (name, environ[name]) for name in variables if name in environ]
    return words


def wrappers(host, system_plugin_dir: str, variables: Sequence[str],
             environ: Mapping[str, str] = os.environ) -> Dict[str, Tuple[str, List[str]]]:
    """For lumitone_session.Session(wrapped=...): each plug-in of `host` (a
    lumitone_session.Host) that needs GEGL's operations, run with
    `variables` as GIMP itself got them."""
    runner = restoring(variables, environ)
    found = {}
    for name in host.needs_gegl_operations:
        binary = os.path.join(system_plugin_dir, name, name)
        if os.access(binary, os.X_OK):
            found[name] = (binary, runner)
    return found


def bounded(system_plugin_dir: str, limit: int, wrapped: Dict[str, Tuple[str, List[str]]]
            ) -> Tuple[Dict[str, Tuple[str, List[str]]], bool]:
    """`wrapped` with every file plug-in in `system_plugin_dir` (those GIMP
    runs as the binary named like its folder) wrapped too, so that the
    wrappers' limit of `limit` bytes of data (the Session's
    wrapped_data_limit) holds for each, and whether any is: not with no
    limit or no folder."""
    if not limit or not system_plugin_dir:
        return wrapped, False
    try:
        names = sorted(os.listdir(system_plugin_dir))
    except OSError:
        return wrapped, False
    found = dict(wrapped)
    applied = False
    for name in names:
        binary = os.path.join(system_plugin_dir, name, name)
        if name.startswith("file-") and os.path.isfile(binary) and os.access(binary, os.X_OK):
            found.setdefault(name, (binary, []))
            applied = True
    return found, applied
