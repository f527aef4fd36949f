# SPDX-License-Identifier: GPL-3.0-or-later
"""From the names on the command line (and in --files-from) to the files to
plan, each with the path of its output relative to the output folder.

A file named on the command line is converted whatever it is called, and its
output takes its name. A folder named with --recursive is walked in sorted
order, and each image in it keeps its path below that folder, so that the
output tree mirrors the input tree and two IMG_0001.jpg from two folders land
in two folders. In a walk, hidden files and folders (a name that starts with
a dot) and files whose extension is not an image format are passed over and
counted, never failed: a tree of photos holds .DS_Store, Thumbs.db, sidecar
.xmp files and the like. Symbolic links to folders are not followed unless
asked, and a followed link that leads back into a folder of the walk is
passed over, so that a loop ends. The output folder, where it lies inside a
folder walked, is left out: its files are this command's outputs, and taking
them for inputs would convert them again, one folder deeper each run."""
import dataclasses
import os
import stat
import sys
from typing import Iterable, List, Optional, Sequence, Tuple

from .plan import FORMATS, extension

# What GIMP 2.10 and 3 load, by extension, beyond the formats they also save
# (plan.FORMATS); anything else in a walk is not taken for an image.
LOADABLE = frozenset(FORMATS) | frozenset((
    ".avif", ".blp", ".cel", ".dcm", ".dds", ".dicom", ".exr", ".fit", ".fits", ".fli",
    ".g3", ".hdr", ".heic", ".heif", ".icns", ".ico", ".j2c", ".j2k", ".jp2", ".jxl",
    ".mng", ".ora", ".pam", ".pat", ".pbm", ".pcx", ".pdf", ".pfm", ".pix", ".psb",
    ".qoi", ".ras", ".rgb", ".rgba", ".sgi", ".sun", ".svg", ".svgz", ".tif", ".wbmp",
    ".xbm", ".xpm", ".xwd", ".bw", ".vda", ".icb", ".vst", ".im1", ".im8", ".im24",
    ".im32", ".rs", ".gbr", ".gih", ".wmf", ".emf", ".cur", ".ani", ".pnm", ".xcf",
))


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str       # as given, or the folder as given joined with the path in it
    relative: str   # the output's path below the output folder


@dataclasses.dataclass(frozen=True)
class Ignored:
    name: str
    reason: str


@dataclasses.dataclass
class Expanded:
    entries: List[Entry]
    ignored: List[Ignored]
    left_out: List[str] = dataclasses.field(default_factory=list)   # the output folder


def is_image_name(name: str) -> bool:
    # The last extension first: compound ones (".xcf.gz") are rare.
    return os.path.splitext(name)[1].lower() in LOADABLE or extension(name).lower() in LOADABLE


def expand(names: Sequence[str], recursive: bool = False,
           follow_links: bool = False, output: Optional[str] = None) -> Expanded:
    """Without `recursive` every name is an entry (a folder is then refused
    by the plan). `output`: the output folder, left out of the walks."""
    expanded = Expanded([], [])
    skip = None
    if recursive and output is not None:
        try:
            info = os.stat(output)
            skip = (info.st_dev, info.st_ino)
        except OSError:
            pass   # made by the run, after the walk
    for name in names:
        # A folder named on the command line is walked even through a link:
        # the user named it.
        if recursive and _is_folder(name):
            _walk(name, "", follow_links, set(), expanded, skip)
        else:
            expanded.entries.append(Entry(name, os.path.basename(name)))
    return expanded


def _is_folder(path: str) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISDIR(mode)


def _walk(folder: str, below: str, follow_links: bool, seen: set,
          expanded: Expanded, skip: Optional[Tuple[int, int]]) -> None:
    entries, ignored = expanded.entries, expanded.ignored
    here = os.path.join(folder, below) if below else folder
    try:
        info = os.stat(here)
        key = (info.st_dev, info.st_ino)
        # A folder given that is the output itself is walked: the plan then
        # refuses each file, whose output would replace it.
        if below and key == skip:
            expanded.left_out.append(here)
            return
        with os.scandir(here) as listing:
            children = sorted(listing, key=lambda e: e.name)
    except OSError as e:
        ignored.append(Ignored(here, "the folder could not be read: %s" % (e.strerror or e)))
        return
    if key in seen:
        ignored.append(Ignored(here, "a link back into a folder already walked"))
        return
    seen = seen | {key}
    for child in children:
        path = os.path.join(here, child.name)
        relative = os.path.join(below, child.name) if below else child.name
        if child.name.startswith("."):
            ignored.append(Ignored(path, "hidden"))
            continue
        try:
            is_dir = child.is_dir(follow_symlinks=True)
        except OSError:
            is_dir = False
        if is_dir:
            if child.is_symlink() and not follow_links:
                ignored.append(Ignored(path, "a symbolic link to a folder (see --follow-links)"))
            else:
                _walk(folder, relative, follow_links, seen, expanded, skip)
        elif not is_image_name(child.name):
            ignored.append(Ignored(path, "not an image (by its extension)"))
        else:
            entries.append(Entry(path, relative))


def read_names(stream, nul: bool) -> List[str]:
    """Names from --files-from: one a line, or NUL-separated with -0 (the
    only way to pass names that hold a newline); empty ones are passed over.
    Bytes that are not UTF-8 survive as the file system's own names."""
    data = stream.read()
    parts: Iterable[bytes] = data.split(b"\0") if nul else data.split(b"\n")
    return [os.fsdecode(part) for part in parts if part]


def files_from(source: str, nul: bool, stdin=None) -> List[str]:
    if source == "-":
        return read_names(stdin if stdin is not None else sys.stdin.buffer, nul)
    with open(source, "rb") as f:
        return read_names(f, nul)
