# SPDX-License-Identifier: GPL-3.0-or-later
"""From the command line to the jobs: each input's output name and format,
and the inputs refused before any GIMP starts (unreadable, or an output that
would replace an input or another file's output). Nothing here starts GIMP
or writes a file; it only looks at the files it is given."""
import dataclasses
import os
import stat
from typing import Dict, List, Mapping, Optional, Sequence, Tuple

from lumitone_session import formats
from lumitone_session.formats import Format

from .shards import key_of, shard_of


# What an output format can hold, by extension (the format table of
# lumitone_session.formats); an unknown extension is left to GIMP, which
# fails with its own message if it has no saver for it.
FORMATS: Mapping[str, Format] = formats.BY_EXTENSION
UNKNOWN_FORMAT = formats.UNKNOWN
extension = formats.extension


@dataclasses.dataclass(frozen=True)
class Options:
    output: Optional[str] = None      # the output folder, or None with in_place
    in_place: bool = False
    format: Optional[str] = None      # an extension for every output ("png", ".jpg")
    keep_mode: bool = False
    png_compression: Optional[int] = None
    skip_existing: bool = False       # an output that exists is taken as done
    shard: Optional[Tuple[int, int]] = None   # (K, N): only this share (see shards)
    max_pixels: Optional[int] = None  # images with more fail; None: no limit


@dataclasses.dataclass(frozen=True)
class Job:
    index: int
    name: str           # as the user gave it, for the messages
    source: str         # absolute
    target: str         # absolute
    format: Format
    keep_mode: bool
    png_compression: Optional[int]   # only for a PNG target
    replaces: bool = False   # its output is there already (from an earlier run, or another's)
    max_pixels: Optional[int] = None
    engine: str = "gimp"     # what converts it: "gimp", or "gegl" (see engines)
    in_place: bool = False   # its output replaces its input (--in-place)


@dataclasses.dataclass(frozen=True)
class Refusal:
    name: str
    reason: str
    target: str = ""    # its output, where it has one


@dataclasses.dataclass(frozen=True)
class Repeat:
    """A file named again (also through a link, or in two walks), which is
    converted once: as another file with the same output it would be a
    collision, and in place it would be converted twice."""
    name: str
    first: str          # the name that converts it
    target: str


@dataclasses.dataclass
class Plan:
    jobs: List[Job]
    refusals: List[Refusal]
    skipped: List[Job] = dataclasses.field(default_factory=list)   # outputs that exist
    repeats: List[Repeat] = dataclasses.field(default_factory=list)


def shown(name: str) -> str:
    """A file name as one printable line, whatever it holds."""
    if name.isprintable():
        return name
    return name.encode("unicode_escape", "backslashreplace").decode("ascii")


def target_of(name: str, options: Options, relative: Optional[str] = None) -> str:
    """`relative`: the output's path below the output folder (from a walk);
    by default the input's own name."""
    source = os.path.abspath(name)
    if options.in_place:
        # Through a symbolic link, the file it points to is replaced, and
        # the link stays.
        return os.path.realpath(source)
    base = relative or os.path.basename(source)
    if options.format:
        base = base[:len(base) - len(extension(base))] + "." + options.format.lstrip(".")
    return os.path.join(os.path.abspath(options.output), base)


def plan(files: Sequence[str], options: Options,
         relative: Optional[Mapping[str, str]] = None) -> Plan:
    """The jobs in the order of `files`. `relative`: name -> the output's
    path below the output folder, for the files found in a walk."""
    jobs: List[Job] = []
    refusals: List[Refusal] = []
    skipped: List[Job] = []
    repeats: List[Repeat] = []
    outputs: Dict[str, str] = {}
    folders: Dict[str, str] = {}
    inputs = {real_path(name, folders) for name in files}
    relative = relative or {}
    for name in files:
        source = os.path.abspath(name)
        target = target_of(name, options, relative.get(name))
        if options.shard and not in_shard(target, options):
            continue
        real_target = real_path(target, folders)
        first = outputs.get(real_target)
        if first is not None and real_path(source, folders) == real_path(first, folders):
            repeats.append(Repeat(name, first, target))
            continue
        # One look at the output, which is usually not there yet, for the
        # three questions about it below.
        there = os.path.lexists(target)
        # A finished output needs no look at its input.
        done = options.skip_existing and there and os.path.exists(target)
        reason = None if done else unreadable(source)
        if reason is None and not options.in_place and (
                real_target in inputs or (there and same_file(source, target))):
            reason = "its output %s would replace an input (use --in-place to allow that)" % (
                shown(target))
        if reason is None and first is not None:
            reason = "its output %s is also the output of %s" % (shown(target), shown(first))
        if reason is not None:
            refusals.append(Refusal(name, reason, target))
            continue
        outputs[real_target] = name
        ext = extension(target).lower()
        job = Job(
            index=len(skipped) if done else len(jobs), name=name, source=source, target=target,
            format=FORMATS.get(ext, UNKNOWN_FORMAT), keep_mode=options.keep_mode,
            png_compression=options.png_compression if ext == ".png" else None,
            replaces=not done and not options.in_place and there,
            max_pixels=options.max_pixels, in_place=options.in_place)
        (skipped if done else jobs).append(job)
    return Plan(jobs, refusals, skipped, repeats)


def real_path(path: str, folders: Dict[str, str]) -> str:
    """os.path.realpath, with the folders' own resolved once: thousands of
    files in one folder cost one lstat each, not one for every component."""
    folder, base = os.path.split(os.path.abspath(path))
    if base in ("", ".", "..") or os.path.islink(path):
        return os.path.realpath(path)
    if folder not in folders:
        folders[folder] = os.path.realpath(folder)
    return os.path.join(folders[folder], base)


def in_shard(target: str, options: Options) -> bool:
    index, count = options.shard
    return shard_of(key_of(target, options.output), count) == index


def unreadable(path: str) -> Optional[str]:
    """Why GIMP could not read `path`, as far as can be told without it."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            return "it is a folder, not an image file"
        if not stat.S_ISREG(mode):  # a pipe or a device: reading could hang
            return "it is not a regular file"
        fd = os.open(path, os.O_RDONLY)
        try:
            os.read(fd, 1)
        finally:
            os.close(fd)
    except OSError as e:
        return e.strerror or str(e)
    return None


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
