# SPDX-License-Identifier: GPL-3.0-or-later
"""Which JPEGs the GEGL engine takes, from their markers alone (the
segments before the first scan, walked from length to length; the pixels
are never read here). lumitone-gegl-worker decodes them with libjpeg as
GIMP's loader does, and writes a JPEG with GIMP's export settings or a PNG
as GIMP's PNG export; tests/batch/test_engines_jpeg.py compares the two
engines on every kind it takes."""
import os
import struct
from typing import List, Optional, Tuple

from .plan import Job, extension

SIGNATURE = b"\xff\xd8\xff"
JPEG_OUTPUTS = (".jpg", ".jpeg", ".jpe")
# Frames libjpeg decodes as GIMP's loader does: baseline, extended
# sequential and progressive, Huffman-coded. The others (lossless,
# hierarchical, arithmetic-coded) are GIMP's to read or refuse.
_TAKEN_FRAMES = {0xC0: "baseline", 0xC1: "extended", 0xC2: "progressive"}
_OTHER_FRAMES = {0xC3: "lossless", 0xC5: "hierarchical", 0xC6: "hierarchical",
                 0xC7: "hierarchical", 0xC9: "arithmetic-coded", 0xCA: "arithmetic-coded",
                 0xCB: "arithmetic-coded", 0xCD: "arithmetic-coded",
                 0xCE: "arithmetic-coded", 0xCF: "arithmetic-coded"}
# More segments than any real JPEG has before its pixels.
_MOST_SEGMENTS = 4096


def markers(path: str) -> Tuple[List[Tuple[int, bytes]], str]:
    """([(marker, the frame header's body or b"")...] up to the first scan,
    "" or where the file ends before it). The frame headers' bodies are
    read; every other segment is only stepped over."""
    found: List[Tuple[int, bytes]] = []
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            pos = 2
            while len(found) < _MOST_SEGMENTS:
                f.seek(pos)
                head = f.read(4)
                if len(head) < 4 or head[0] != 0xFF:
                    return found, "its markers end at byte %d, before its pixels" % pos
                marker = head[1]
                if marker == 0xFF:  # fill byte
                    pos += 1
                    continue
                length, = struct.unpack(">H", head[2:])
                if pos + 2 + length > size or length < 2:
                    return found, "it ends inside a marker segment at byte %d" % pos
                body = f.read(length - 2) if 0xC0 <= marker <= 0xCF and marker not in (
                    0xC4, 0xC8, 0xCC) else b""
                found.append((marker, body))
                if marker == 0xDA:
                    return found, ""
                pos += 2 + length
            return found, "it has more than %d segments before its pixels" % _MOST_SEGMENTS
    except OSError as error:
        return found, "it could not be read (%s)" % error.strerror


def refusal(job: Job, not_whole: str) -> Optional[str]:
    """Why the GEGL engine can't give this JPEG exactly what GIMP gives, or
    None when it can."""
    out = extension(job.target).lower()
    if out not in JPEG_OUTPUTS + (".png",):
        return "its output is neither a PNG nor a JPEG (the GEGL engine writes those)"
    found, cut = markers(job.source)
    frames = [(m, body) for m, body in found if m in _TAKEN_FRAMES or m in _OTHER_FRAMES]
    if cut and not frames:
        return "%s (%s)" % (not_whole, cut)
    if len(frames) != 1:
        return "it has %d frame headers" % len(frames)
    marker, body = frames[0]
    if marker in _OTHER_FRAMES:
        kind = _OTHER_FRAMES[marker]
        return "it is %s %s JPEG" % ("an" if kind[0] in "aeiou" else "a", kind)
    if len(body) < 6:
        return "%s (its frame header is cut short)" % not_whole
    precision, components = body[0], body[5]
    if precision != 8:
        return "it has %d bits a sample" % precision
    if components == 4:
        return "it is a CMYK JPEG"
    if components not in (1, 3):
        return "it has %d colour components" % components
    if components == 1 and job.keep_mode:
        return "it is gray and --keep-mode keeps it gray"
    if cut:
        return "%s (%s)" % (not_whole, cut)
    return None
