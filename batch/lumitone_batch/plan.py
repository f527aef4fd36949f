"""From the command line to the jobs: each input's output name and format,
and the inputs refused before any GIMP starts (unreadable, or an output that
would replace an input or another file's output). Nothing here starts GIMP
or writes a file; it only looks at the files it is given."""
import dataclasses
import os
import stat
from typing import Dict, List, Optional, Sequence


@dataclasses.dataclass(frozen=True)
class Format:
    """What an output format can hold."""
    layers: bool    # several layers (else the visible ones are merged)
    alpha: bool     # transparency (else the image is flattened)
    indexed: str    # indexed colour: "cannot", "can" or "must"


FORMATS: Dict[str, Format] = {
    **{ext: Format(True, True, "can") for ext in (
        ".xcf", ".xcf.gz", ".xcf.bz2", ".xcf.xz", ".xcfgz", ".xcfbz2", ".psd")},
    **{ext: Format(False, True, "can") for ext in (".png", ".tif", ".tiff", ".bmp", ".tga")},
    ".webp": Format(False, True, "cannot"),
    ".gif": Format(False, True, "must"),
    **{ext: Format(False, False, "cannot") for ext in (
        ".jpg", ".jpeg", ".jpe", ".ppm", ".pgm", ".pnm")},
}
# An unknown extension is left to GIMP: it fails with its own message if it
# has no saver for it.
UNKNOWN_FORMAT = Format(False, True, "can")


@dataclasses.dataclass(frozen=True)
class Options:
    output: Optional[str] = None      # the output folder, or None with in_place
    in_place: bool = False
    format: Optional[str] = None      # an extension for every output ("png", ".jpg")
    keep_mode: bool = False
    png_compression: Optional[int] = None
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
    max_pixels: Optional[int] = None


@dataclasses.dataclass(frozen=True)
class Refusal:
    name: str
    reason: str


@dataclasses.dataclass
class Plan:
    jobs: List[Job]
    refusals: List[Refusal]


def extension(name: str) -> str:
    """The extension that picks the format, compound ones (".xcf.gz") whole."""
    lower = name.lower()
    for ext in FORMATS:
        if ext.count(".") > 1 and lower.endswith(ext):
            return name[-len(ext):]
    return os.path.splitext(name)[1]


def shown(name: str) -> str:
    """A file name as one printable line, whatever it holds."""
    if name.isprintable():
        return name
    return name.encode("unicode_escape", "backslashreplace").decode("ascii")


def target_of(name: str, options: Options) -> str:
    source = os.path.abspath(name)
    if options.in_place:
        # Through a symbolic link, the file it points to is replaced, and
        # the link stays.
        return os.path.realpath(source)
    base = os.path.basename(source)
    if options.format:
        base = base[:len(base) - len(extension(base))] + "." + options.format.lstrip(".")
    return os.path.join(os.path.abspath(options.output), base)


def plan(files: Sequence[str], options: Options) -> Plan:
    jobs: List[Job] = []
    refusals: List[Refusal] = []
    outputs: Dict[str, str] = {}
    inputs = {os.path.realpath(name) for name in files}
    for name in files:
        source = os.path.abspath(name)
        target = target_of(name, options)
        real_target = os.path.realpath(target)
        reason = unreadable(source)
        if reason is None and not options.in_place and (
                real_target in inputs or same_file(source, target)):
            reason = "its output %s would replace an input (use --in-place to allow that)" % (
                shown(target))
        if reason is None and real_target in outputs:
            reason = "its output %s is also the output of %s" % (
                shown(target), shown(outputs[real_target]))
        if reason is not None:
            refusals.append(Refusal(name, reason))
            continue
        outputs[real_target] = name
        ext = extension(target).lower()
        jobs.append(Job(
            index=len(jobs), name=name, source=source, target=target,
            format=FORMATS.get(ext, UNKNOWN_FORMAT), keep_mode=options.keep_mode,
            png_compression=options.png_compression if ext == ".png" else None,
            max_pixels=options.max_pixels))
    return Plan(jobs, refusals)


def unreadable(path: str) -> Optional[str]:
    """Why GIMP could not read `path`, as far as can be told without it."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            return "it is a folder, not an image file"
        if not stat.S_ISREG(mode):  # a pipe or a device: reading could hang
            return "it is not a regular file"
        with open(path, "rb") as f:
            f.read(1)
    except OSError as e:
        return e.strerror or str(e)
    return None


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
