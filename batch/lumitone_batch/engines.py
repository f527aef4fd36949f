# SPDX-License-Identifier: GPL-3.0-or-later
"""Which engine converts a file: GIMP, or GEGL alone (lumitone-gegl-worker:
GEGL's own PNG loader, a PNG writer of its own, which writes what GIMP's
export writes, and libjpeg, around the same operation, no GIMP started).

The GEGL engine takes a file only where it is proven to give what the GIMP
path gives (tests/batch/test_engines.py, test_engines_jpeg.py and
test_engines_tiff.py compare the two on every kind below, and on real
files): a PNG to a PNG, gray, RGB or indexed, of any depth, with or without
alpha, transparency chunk or interlacing (GIMP's batch path makes it RGB, as
GEGL's loader reads it), none of whose chunks would be read differently;
such a PNG of 8-bit gray or RGB without alpha to a JPEG; the JPEGs that
jpeg.py takes, to a JPEG or a PNG; and a TIFF to a TIFF of the kinds tiff.py
takes, where the worker writes the TIFF export of the GIMP that the run has.
Everything else goes to GIMP with `--engine auto`, and fails with the reason
with `--engine gegl`. Only the file's chunk headers, markers or TIFF tags are
read, never its pixels."""
import dataclasses
import os
from typing import BinaryIO, List, Optional, Tuple

from . import jpeg, png, tiff
from .plan import Job, Plan, Refusal, extension

ENGINES = ("auto", "gegl", "gimp")

# Colour types: gray, RGB, indexed, gray with alpha, RGB with alpha.
_GRAY, _RGB, _INDEXED, _GRAY_ALPHA, _RGBA = 0, 2, 3, 4, 6
# Chunks that change nothing in how either path reads the pixels: the
# colour profile (or the sRGB chunk), texts (the comment, and the EXIF, XMP
# and IPTC exiv2 keeps in them), EXIF in a chunk of its own (as GIMP 3
# writes it), the resolution, the time, the background, the palette and
# the transparency (both loaders make them RGB and alpha alike), the
# significant bits (which neither reads).
_SAFE = {b"IHDR", b"IDAT", b"IEND", b"iCCP", b"sRGB", b"tEXt", b"zTXt", b"iTXt", b"eXIf",
         b"pHYs", b"tIME", b"bKGD", b"PLTE", b"tRNS", b"sBIT"}
# A gamma or chromaticities alone make GEGL's loader build a colour space
# of its own from them, where GIMP's ignores them; beside a profile or an
# sRGB chunk, which both paths take instead, they are harmless.
_WITH_PROFILE = {b"gAMA", b"cHRM"}
# More chunks than any real PNG has before its pixels; a file with more is
# left to GIMP rather than walked to its end here.
_MOST_CHUNKS = 4096
# How the GEGL engine fails a damaged file, whether its loader found the
# damage or the chunk walk here did.
NOT_WHOLE = "GEGL could not load it whole"


def png_chunks(path: str) -> Optional[Tuple[bytes, List[bytes], str]]:
    """(IHDR's body, every chunk's type, "" or where the file ends before
    IEND) of a PNG, by seeking from chunk header to chunk header; None for a
    file that is not a PNG. Damage inside a chunk is the loaders' to find."""
    try:
        with open(path, "rb") as f:
            return _chunks(f, f.read(len(png.SIGNATURE)))
    except OSError:
        return None


def _chunks(f: BinaryIO, start: bytes) -> Optional[Tuple[bytes, List[bytes], str]]:
    """png_chunks of the file open in `f`, which `start`, its first bytes,
    were read from."""
    if start != png.SIGNATURE:
        return None
    size = os.fstat(f.fileno()).st_size
    head = f.read(8 + 13)
    if len(head) < 8 + 13 or head[4:8] != b"IHDR":
        return None
    found, cut = png.walk(f, size, most=_MOST_CHUNKS)
    if cut.startswith("it has more than"):
        return None
    return head[8:], [c.kind for c in found], cut


def major_minor(version: str) -> str:
    return ".".join(version.split(".")[:2])


def tiff_refusal(job: Job, host_version: Optional[str],
                 tiff_export: Optional[str]) -> Optional[str]:
    """Why the GEGL engine can't give this TIFF job exactly what GIMP
    gives, or None when it can. `tiff_export`: whose TIFF export the worker
    writes (`lumitone-gegl-worker --tiff-export`, "2.10", "3.2"; "" for
    none)."""
    if not (tiff.is_tiff_name(job.source) and tiff.is_tiff_name(job.target)):
        # GIMP's PNG of a TIFF carries the TIFF's tags as EXIF, and its
        # TIFF of a PNG a profile and EXIF of its own.
        return "it is a conversion between TIFF and another format"
    if not tiff_export:
        return "this lumitone-gegl-worker was built without TIFF"
    if host_version is None:
        return ("which GIMP's TIFF export to write is not known (a dry run asks no GIMP, and "
                "none was found otherwise)")
    if major_minor(host_version) != tiff_export:
        return ("it is a TIFF, and the GEGL engine writes GIMP %s's TIFF export, not GIMP "
                "%s's" % (tiff_export, host_version))
    return tiff.refusal(job.source, job.keep_mode)


def gegl_refusal(job: Job, host_version: Optional[str] = None,
                 tiff_export: Optional[str] = None,
                 gimp_export: Optional[str] = None) -> Optional[str]:
    """Why the GEGL engine can't give this file exactly what GIMP gives, or
    None when it can. `host_version`: the GIMP that the run compares with
    (None where none was found); `tiff_export`: see tiff_refusal;
    `gimp_export`: whose exports the worker writes (`lumitone-gegl-worker
    --gimp-export`: "2.10", "3.0", "3.2"), None where it was not asked."""
    if tiff.is_tiff_name(job.source) or tiff.is_tiff_name(job.target):
        return tiff_refusal(job, host_version, tiff_export)
    # GIMP 2.10, 3.0 and 3.2 write some chunks and defaults differently (a
    # default resolution, bKGD, a comment), and the worker writes as the
    # GIMP it was built beside: after an upgrade of GIMP, the files are
    # GIMP's until lumitone is rebuilt for it.
    if gimp_export and host_version and major_minor(host_version) != gimp_export:
        return "the GEGL engine writes GIMP %s's files, not GIMP %s's" % (
            gimp_export, host_version)
    # One open for both: this runs for every file of a run.
    try:
        with open(job.source, "rb") as f:
            start = f.read(len(png.SIGNATURE))
            found = None if start.startswith(jpeg.SIGNATURE) else _chunks(f, start)
    except OSError:
        start, found = b"", None
    if start.startswith(jpeg.SIGNATURE):
        return jpeg.refusal(job, NOT_WHOLE)
    to_jpeg = extension(job.target).lower() in jpeg.JPEG_OUTPUTS
    if extension(job.target).lower() != ".png" and not to_jpeg:
        return "its output is neither a PNG nor a JPEG (the GEGL engine writes those)"
    if found is None:
        return "it is not a PNG file (the GEGL engine reads PNG and JPEG)"
    ihdr, kinds, cut = found
    colour_type = ihdr[9]
    # GIMP flattens alpha onto its background, takes 16 bits to 8 and a
    # palette to RGB for a JPEG, in ways not compared with the GEGL engine's.
    if to_jpeg and (ihdr[8] != 8 or colour_type not in (_GRAY, _RGB) or b"tRNS" in kinds):
        return "it is a PNG with alpha, a palette or other than 8 bits, to a JPEG"
    if colour_type not in (_GRAY, _RGB, _INDEXED, _GRAY_ALPHA, _RGBA):
        return "it has colour type %d, which PNG does not have" % colour_type
    if colour_type == _INDEXED:
        if job.keep_mode:
            return "it is indexed and --keep-mode keeps it indexed"
        # GIMP writes its own built-in profile in its place.
        if b"iCCP" in kinds:
            return "it is indexed with a colour profile"
    if colour_type in (_GRAY, _GRAY_ALPHA):
        if job.keep_mode:
            return "it is gray and --keep-mode keeps it gray"
        # GIMP makes it RGB through the gray profile's colours.
        if b"iCCP" in kinds:
            return "it is gray with a colour profile"
    # Only the chunks before the cut are known.
    if cut:
        return "%s (%s)" % (NOT_WHOLE, cut)
    unknown = sorted({k.decode("latin-1") for k in kinds
                      if k not in _SAFE and k not in _WITH_PROFILE})
    if unknown:
        return "it has PNG chunks the GEGL engine does not take (%s)" % ", ".join(unknown)
    if any(k in _WITH_PROFILE for k in kinds) and not {b"iCCP", b"sRGB"} & set(kinds):
        return "it has a gamma or chromaticities but no colour profile"
    return None


def choose(job: Job, engine: str, gegl_missing: Optional[str],
           host_version: Optional[str] = None,
           tiff_export: Optional[str] = None,
           gimp_export: Optional[str] = None) -> Tuple[str, Optional[str]]:
    """("gegl" or "gimp", None), or ("", the reason) for a file that
    `--engine gegl` can't take. `gegl_missing`: why the GEGL engine can't
    run at all (None: it can)."""
    if engine == "gimp":
        return "gimp", None
    why = gegl_missing or gegl_refusal(job, host_version, tiff_export, gimp_export)
    if why is None:
        return "gegl", None
    if engine == "gegl":
        if why.startswith(NOT_WHOLE):
            return "", why
        return "", "the GEGL engine can't convert it exactly as GIMP would: " + why
    return "gimp", None


def assign(planned: Plan, engine: str, gegl_missing: Optional[str],
           host_version: Optional[str] = None, tiff_export: Optional[str] = None,
           gimp_export: Optional[str] = None) -> Plan:
    """The plan with each job's engine set; with `--engine gegl`, the files
    it can't take refused."""
    jobs, refusals = [], list(planned.refusals)
    for job in planned.jobs:
        chosen, why = choose(job, engine, gegl_missing, host_version, tiff_export, gimp_export)
        if why is not None:
            refusals.append(Refusal(job.name, why, job.target))
        else:
            jobs.append(dataclasses.replace(job, engine=chosen))
    return dataclasses.replace(planned, jobs=jobs, refusals=refusals)
