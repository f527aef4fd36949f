# SPDX-License-Identifier: GPL-3.0-or-later
"""Reasons a person can act on, from what GIMP said about a file."""
import re
from typing import Optional, Tuple

_NAMES = {"gimp-file-load": "GIMP could not load it",
          "gimp-file-save": "GIMP could not save it",
          "mean-hue-remap": "the filter failed"}


def from_gimp(error: str, log_text: str) -> str:
    """`error`: Script-Fu's error text; `log_text`: what GIMP printed meanwhile,
    where the file plug-ins' own warnings tell the details."""
    text = re.sub(r"^\([^)]*: \d+\) ", "", error)  # Script-Fu's "(file : line) "
    match = re.match(r"Procedure execution of (\S+) failed(?:: )?", text)
    if match:
        what = _NAMES.get(match.group(1), match.group(0))
        rest = text[match.end():]
        text = what + (": " + rest if rest else "")
    details = [m.group(2).strip() for m in re.finditer(
        r"^(.*)-(?:Warning|Error): (.+)$", log_text, re.M)
        if not m.group(1).startswith(("script-fu", "GIMP"))]
    if details and not text.endswith(tuple(details)):
        text += " (" + "; ".join(dict.fromkeys(details)) + ")"
    return text.strip() or "GIMP could not convert it"


def tail(log_text: str, lines: int = 3) -> str:
    """The last lines GIMP printed, as one line."""
    return " ".join(log_text.strip().splitlines()[-lines:])


def saving(error: str) -> bool:
    """Whether Script-Fu's `error` is that of a procedure that writes a file."""
    return re.search(r"Procedure execution of \S*(?:save|export)", error) is not None


# The line worker.scm has GIMP print once a file is loaded.
LOADED = "script-fu-Warning: lumitone-batch: loaded"

# What GIMP's loaders print about a file they could not read whole.
_DAMAGE = re.compile(r"error|corrupt|premature|truncat|damaged|unexpected end|"
                     r"outside of the data area", re.I)
# GIMP's, GLib's and Script-Fu's own chatter, which says nothing of the file
# ("gimp_flush(): error: Broken pipe" comes with many a plug-in call).
_NOISE = re.compile(r"^(script-fu-|GIMP-)|LibGimp|GLib|Gtk-|scriptfu-|GEGL-|babl")
# libpng names a chunk in each warning; one whose name starts in lower case
# is ancillary (an ICC profile, a gamma, a text), so the pixels are whole:
# "libpng warning: iCCP: known incorrect sRGB profile" comes with many real
# PNGs.
_ANCILLARY = re.compile(r"^libpng (?:warning|error): [a-z][A-Za-z]{3}:")
_PREFIX = re.compile(r"^(?:\*\* \([^)]*\): \w+ \*\*: [\d:.]+: |[^:]*-(?:Warning|Error): |"
                     r"LibTiff (?:error|warning): )")


def damage(log_text: str) -> str:
    """What GIMP's loader said of a damaged file, in its own words, from
    what GIMP printed while it handled the file ("" if nothing)."""
    loading = log_text.split(LOADED, 1)[0]
    found = [_PREFIX.sub("", line.strip()) for line in loading.splitlines()
             if _DAMAGE.search(line) and not _NOISE.search(line)
             and not _ANCILLARY.match(line)]
    return "; ".join(list(dict.fromkeys(found))[:3])


# What a plug-in that ran out of memory prints: GLib's g_malloc aborts with
# "failed to allocate N bytes", C++ code throws std::bad_alloc, C code says
# so in its own words; then GIMP tells which plug-in crashed.
_OUT_OF_MEMORY = re.compile(r"failed to allocate \d+ bytes|std::bad_alloc|out of memory|"
                            r"cannot allocate memory", re.I)
_CRASHED = re.compile(r'Plug-in crashed: "([^"]+)"')


def out_of_memory(log_text: str) -> Optional[Tuple[str, str]]:
    """(the plug-in, what it said) where a plug-in crashed out of memory."""
    crashed, starved = _CRASHED.search(log_text), _OUT_OF_MEMORY.search(log_text)
    if crashed is None or starved is None:
        return None
    return crashed.group(1), starved.group(0)

