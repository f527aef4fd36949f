# SPDX-License-Identifier: GPL-3.0-or-later
"""A TIFF's first directory, read from its tags alone (never its strips),
and whether the GEGL engine takes the file: what GIMP 2.10's export writes
for it is what lumitone-gegl-worker writes (batch/gegl_engine/tiff_io.cpp).
tests/batch/test_engines_tiff.py compares the two on each kind taken."""
import os
import struct
from typing import Dict, List, NamedTuple, Optional, Tuple

# The tags of a one-page TIFF in strips that change nothing in how GIMP
# reads and writes it back: structure, resolution and the ICC profile (an
# RGB one; without one GIMP writes its built-in sRGB, as the engine does). Any
# other tag (EXIF, XMP, IPTC, a comment, a page name, Software, tiles, sub-
# images, a colour map, ...) is carried or read by GIMP in ways the engine
# does not repeat.
_SUBFILE, _WIDTH, _LENGTH, _BITS, _COMPRESSION, _PHOTOMETRIC = 254, 256, 257, 258, 259, 262
_OFFSETS, _ORIENTATION, _SAMPLES, _ROWS, _COUNTS = 273, 274, 277, 278, 279
_XRES, _YRES, _PLANAR, _UNIT, _PREDICTOR, _EXTRA, _FORMAT, _ICC = (
    282, 283, 284, 296, 317, 338, 339, 34675)
_TAKEN = {_SUBFILE, _WIDTH, _LENGTH, _BITS, _COMPRESSION, _PHOTOMETRIC, _OFFSETS, _ORIENTATION,
          _SAMPLES, _ROWS, _COUNTS, _XRES, _YRES, _PLANAR, _UNIT, _PREDICTOR, _EXTRA, _FORMAT,
          _ICC}
# The tags whose values are looked at, fetched where they don't fit in
# their entry (a sample format for each of four samples, say).
_FETCHED = {_BITS, _EXTRA, _FORMAT, _ICC, _SAMPLES, _COMPRESSION, _PHOTOMETRIC, _PLANAR,
            _ORIENTATION, _SUBFILE, _PREDICTOR, _UNIT}
# Lossless codings libtiff decodes for both paths alike: none, LZW,
# PackBits, deflate (both numbers).
_COMPRESSIONS = {1: "none", 5: "LZW", 32773: "PackBits", 8: "deflate", 32946: "deflate"}
_GRAY, _RGB, _UNASSOCIATED_ALPHA = 1, 2, 2
_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}
# More entries than a real first directory has; a file with more is GIMP's.
_MOST_ENTRIES = 1024



class Entry(NamedTuple):
    kind: int      # the TIFF field type
    count: int
    value: bytes   # its bytes, fetched where they do not fit in the entry
    order: str     # "<" or ">", the file's byte order


def is_tiff_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in (".tif", ".tiff")


def first_directory(path: str) -> Optional[Tuple[Dict[int, Entry], int, str]]:
    """(tag -> entry, the next directory's offset, "" or what is wrong with
    the header) of a classic TIFF, the short values read; None for a file
    that is not one."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8 or head[:2] not in (b"II", b"MM"):
                return None
            order = "<" if head[:2] == b"II" else ">"
            magic, offset = struct.unpack(order + "HI", head[2:])
            if magic != 42:
                return None if magic != 43 else ({}, 0, "it is a BigTIFF")
            size = os.fstat(f.fileno()).st_size
            f.seek(offset)
            raw = f.read(2)
            if len(raw) < 2:
                return {}, 0, "its first directory is past its end"
            (count,) = struct.unpack(order + "H", raw)
            if count > _MOST_ENTRIES:
                return {}, 0, "its first directory has %d entries" % count
            body = f.read(12 * count + 4)
            if len(body) < 12 * count + 4:
                return {}, 0, "it ends inside its first directory"
            tags: Dict[int, Entry] = {}
            for i in range(count):
                tag, kind, n, value = struct.unpack(order + "HHI4s", body[12 * i:12 * i + 12])
                length = _SIZES.get(kind, 0) * n
                if length > 4 and tag in _FETCHED:
                    (at,) = struct.unpack(order + "I", value)
                    if at + length > size:
                        return tags, 0, "its tag %d points past its end" % tag
                    f.seek(at)
                    # Of the profile, the header that says its colour space.
                    value = f.read(min(length, 20 if tag == _ICC else 64))
                tags[tag] = Entry(kind, n, value, order)
            (next_offset,) = struct.unpack(order + "I", body[12 * count:])
            return tags, next_offset, ""
    except OSError:
        return None


def numbers(entry: Entry) -> List[int]:
    """An entry's integers; [] for another type, or more than were read."""
    code = {1: "B", 3: "H", 4: "I"}.get(entry.kind)
    if code is None or len(entry.value) < struct.calcsize(code) * entry.count:
        return []
    return list(struct.unpack_from(entry.order + code * entry.count, entry.value))


def first_number(tags: Dict[int, Entry], tag: int, default: Optional[int] = None):
    """A tag's first integer; `default` where the tag is missing, None where
    it holds none."""
    if tag not in tags:
        return default
    return (numbers(tags[tag]) or [None])[0]


def refusal(path: str, keep_mode: bool) -> Optional[str]:
    """Why the GEGL engine does not take this TIFF, or None when it does;
    `keep_mode`: gray stays gray (--keep-mode)."""
    found = first_directory(path)
    if found is None:
        return "it is not a TIFF file"
    tags, next_offset, wrong = found
    if wrong:
        return wrong
    if next_offset:
        return "it is a TIFF of more than one page"
    if 322 in tags or 324 in tags:
        return "it is a tiled TIFF"
    photometric = first_number(tags, _PHOTOMETRIC)
    if photometric not in (_GRAY, _RGB):
        names = {0: "white-is-zero", 3: "palette", 4: "mask", 5: "CMYK", 6: "YCbCr",
                 8: "CIE L*a*b*"}
        return "it is a %s TIFF" % names.get(photometric, "photometric %s" % photometric)
    colours = 1 if photometric == _GRAY else 3
    samples = first_number(tags, _SAMPLES, 1)
    bits = numbers(tags[_BITS]) if _BITS in tags else [1]
    if samples not in (colours, colours + 1):
        return "it has %s samples a pixel" % samples
    if len(set(bits)) != 1 or bits[0] not in (8, 16):
        return "it has %s-bit samples" % "/".join(str(b) for b in bits)
    if set(numbers(tags[_FORMAT]) if _FORMAT in tags else [1]) != {1}:
        return "its samples are not unsigned integers"
    if first_number(tags, _PLANAR, 1) != 1:
        return "its samples are in separate planes"
    extra = numbers(tags[_EXTRA]) if _EXTRA in tags else []
    if samples == colours + 1 and extra != [_UNASSOCIATED_ALPHA]:
        return "its last sample is not unassociated alpha"
    if photometric == _GRAY:
        if keep_mode:
            return "it is gray and --keep-mode keeps it gray"
        # GIMP makes it RGB through the gray profile's colours.
        if _ICC in tags:
            return "it is gray with a colour profile"
    compression = first_number(tags, _COMPRESSION, 1)
    if compression not in _COMPRESSIONS:
        return "it is compressed with scheme %s" % compression
    if first_number(tags, _ORIENTATION, 1) != 1:
        return "its orientation is not top-left"
    if first_number(tags, _SUBFILE, 0) != 0:
        return "it is a reduced or partial image"
    if first_number(tags, _PREDICTOR, 1) not in (1, 2):
        return "it has a floating-point predictor"
    if (_XRES in tags) != (_YRES in tags):
        return "it has one resolution tag without the other"
    if _XRES in tags and first_number(tags, _UNIT, 2) not in (2, 3):
        return "its resolution is in no unit GIMP reads as such"
    if _ICC in tags and tags[_ICC].value[16:20] != b"RGB ":
        return "its colour profile is not an RGB one"
    other = sorted(set(tags) - _TAKEN)
    if other:
        return "it has TIFF tags the GEGL engine does not take (%s)" % ", ".join(
            str(t) for t in other)
    return None
