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
