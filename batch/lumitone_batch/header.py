# SPDX-License-Identifier: GPL-3.0-or-later
"""The pixel count an image file claims in its header, read without GIMP.

A file of a kilobyte can claim 100000 x 100000 pixels; GIMP's loaders
believe it and allocate as they read (GIMP 2.10 grew by 200 MB a second on
one). Reading the header first lets such a file fail at once, before any
GIMP loads it. Only the first bytes are read; a format not known here, or a
header that can't be read, gives None and is left to the check in the
worker after the load (and to the limit on the file plug-ins' memory, see
environ)."""
import bz2
import gzip
import io
import lzma
import os
import re
import struct
import zlib
from typing import Optional, Tuple

# Enough for the headers below; JPEG's frame header can follow large EXIF
# and ICC segments, which are skipped by seeking.
_HEAD = 4096


def _png(f) -> Optional[Tuple[int, int]]:
    head = f.read(24)
    if head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR":
        return struct.unpack(">II", head[16:24])
    return None


def _jpeg(f) -> Optional[Tuple[int, int]]:
    if f.read(2) != b"\xff\xd8":
        return None
    while True:
        marker = f.read(2)
        if len(marker) < 2 or marker[0] != 0xFF:
            return None
        kind = marker[1]
        if kind == 0xFF:
            f.seek(-1, 1)
            continue
        size = f.read(2)
        if len(size) < 2:
            return None
        length, = struct.unpack(">H", size)
        # Start-of-frame markers; C4 (DHT), C8 (JPG) and CC (DAC) are not.
        if 0xC0 <= kind <= 0xCF and kind not in (0xC4, 0xC8, 0xCC):
            frame = f.read(5)
            if len(frame) < 5:
                return None
            height, width = struct.unpack(">HH", frame[1:5])
            return width, height
        f.seek(length - 2, 1)


# TIFF's and BigTIFF's layout of the first directory: the offset's format
# and where it is, the entry count's format, an entry's format and size.
_TIFF_LAYOUTS = {b"II*\0": ("<", "I", "H", "HHI4s", 12), b"MM\0*": (">", "I", "H", "HHI4s", 12),
                 b"II+\0": ("<", "Q", "Q", "HHQ8s", 20), b"MM\0+": (">", "Q", "Q", "HHQ8s", 20)}
# The integer types a width can be given in: SHORT, LONG, LONG8.
_TIFF_INTEGERS = {3: "H", 4: "I", 16: "Q"}


def _tiff(f) -> Optional[Tuple[int, int]]:
    data = f.read(16)
    layout = _TIFF_LAYOUTS.get(data[:4])
    if layout is None:
        return None
    order, offset_kind, count_kind, entry_kind, entry_size = layout
    offset, = struct.unpack_from(order + offset_kind, data, 4 if offset_kind == "I" else 8)
    f.seek(offset)
    count_bytes = f.read(struct.calcsize(count_kind))
    count, = struct.unpack(order + count_kind, count_bytes)
    entries = f.read(entry_size * min(count, 4096))
    size = {}
    for i in range(len(entries) // entry_size):
        tag, kind, _, value = struct.unpack_from(order + entry_kind, entries, entry_size * i)
        if tag in (256, 257) and kind in _TIFF_INTEGERS:
            size[tag] = struct.unpack_from(order + _TIFF_INTEGERS[kind], value)[0]
    if 256 in size and 257 in size:
        return size[256], size[257]
    return None


def _bmp(f) -> Optional[Tuple[int, int]]:
    head = f.read(26)
    if len(head) < 26 or head[:2] != b"BM":
        return None
    header, = struct.unpack_from("<I", head, 14)
    if header == 12:
        width, height = struct.unpack_from("<HH", head, 18)
    else:
        width, height = struct.unpack_from("<ii", head, 18)
    return abs(width), abs(height)


def _gif(f) -> Optional[Tuple[int, int]]:
    head = f.read(10)
    if head[:3] == b"GIF" and len(head) == 10:
        return struct.unpack_from("<HH", head, 6)
    return None


def _webp(f) -> Optional[Tuple[int, int]]:
    head = f.read(30)
    if len(head) < 30 or head[:4] != b"RIFF" or head[8:12] != b"WEBP":
        return None
    kind = head[12:16]
    if kind == b"VP8X":
        width = int.from_bytes(head[24:27], "little") + 1
        height = int.from_bytes(head[27:30], "little") + 1
        return width, height
    if kind == b"VP8L":
        bits = int.from_bytes(head[21:25], "little")
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8 ":
        width, height = struct.unpack_from("<HH", head, 26)
        return width & 0x3FFF, height & 0x3FFF
    return None


def _psd(f) -> Optional[Tuple[int, int]]:
    head = f.read(22)
    if len(head) == 22 and head[:4] == b"8BPS":
        height, width = struct.unpack_from(">II", head, 14)
        return width, height
    return None


def _xcf(f) -> Optional[Tuple[int, int]]:
    head = f.read(22)
    if len(head) == 22 and head[:9] == b"gimp xcf ":
        return struct.unpack_from(">II", head, 14)
    return None


def _pnm(f) -> Optional[Tuple[int, int]]:
    data = f.read(_HEAD)
    if data[:1] != b"P" or data[1:2] not in b"123456":
        return None
    fields, pos = [], 2
    while len(fields) < 2 and pos < len(data):
        if data[pos:pos + 1].isspace():
            pos += 1
        elif data[pos:pos + 1] == b"#":
            pos = data.find(b"\n", pos) + 1 or len(data)
        else:
            start = pos
            while pos < len(data) and data[pos:pos + 1].isdigit():
                pos += 1
            if start == pos:
                return None
            fields.append(int(data[start:pos]))
    return (fields[0], fields[1]) if len(fields) == 2 else None


# Radiance's resolution line: "-Y 480 +X 640" for the usual orientation,
# and the axes in either order, each with either sign.
_RGBE_SIZE = re.compile(rb"^[-+]([XY]) +(\d+) +[-+]([XY]) +(\d+)\s*$")


def _hdr(f) -> Optional[Tuple[int, int]]:
    data = f.read(65536)
    if not data.startswith(b"#?"):
        return None
    lines = data.split(b"\n")
    # The header lines end at an empty one; the resolution line follows.
    if b"" not in lines[1:-1]:
        return None
    match = _RGBE_SIZE.match(lines[lines.index(b"", 1) + 1])
    if match is None or match.group(1) == match.group(3):
        return None
    sizes = {match.group(1): int(match.group(2)), match.group(3): int(match.group(4))}
    return sizes[b"X"], sizes[b"Y"]


def _pcx(f) -> Optional[Tuple[int, int]]:
    head = f.read(12)
    # GIMP tells PCX by these bytes: 10, a version, an encoding of 0 or 1,
    # and the bits of a pixel in a plane.
    if (len(head) < 12 or head[0] != 10 or head[1] not in (0, 2, 3, 4, 5)
            or head[2] not in (0, 1) or head[3] not in (1, 2, 4, 8)):
        return None
    x0, y0, x1, y1 = struct.unpack_from("<HHHH", head, 4)
    return max(0, x1 - x0 + 1), max(0, y1 - y0 + 1)


# TGA has no magic at its start: GIMP takes a file for one by its name, or
# by the footer of version 2.
TGA_NAMES = (".tga", ".vda", ".icb", ".vst")
_TGA_FOOTER = b"TRUEVISION-XFILE.\0"


def _tga(f) -> Optional[Tuple[int, int]]:
    head = f.read(18)
    if len(head) < 18 or head[1] not in (0, 1) or head[2] not in (1, 2, 3, 9, 10, 11, 32, 33):
        return None
    width, height = struct.unpack_from("<HH", head, 12)
    return width, height


def _tga_footer(f) -> bool:
    try:
        f.seek(-len(_TGA_FOOTER), os.SEEK_END)
    except OSError:
        return False
    return f.read(len(_TGA_FOOTER)) == _TGA_FOOTER


# XCF is mostly kept compressed (GIMP's .xcf.gz, .xcf.bz2, .xcf.xz); the size
# is in the first bytes of what the stream holds.
_COMPRESSED = [(b"\x1f\x8b", lambda f: gzip.GzipFile(fileobj=f)), (b"BZh", bz2.BZ2File),
               (b"\xfd7zXZ\0", lzma.LZMAFile)]


def _compressed(f) -> Optional[Tuple[int, int]]:
    head = f.read(6)
    for magic, opener in _COMPRESSED:
        if head.startswith(magic):
            f.seek(0)
            try:
                with opener(f) as stream:
                    inner = stream.read(_HEAD)
            except (EOFError, OSError, lzma.LZMAError, zlib.error):
                return None
            return _first(io.BytesIO(inner), _BY_MAGIC)
    return None


# By what the file starts with, not by its name: a misnamed file is common.
_BY_MAGIC = [_png, _jpeg, _tiff, _bmp, _gif, _webp, _psd, _xcf, _hdr, _pnm]

# The readers that the format table (lumitone_session.formats) names. Which
# one reads a file is still decided by its first bytes, the strong
# signatures first (above), then a compressed stream, TGA (by name or
# footer) and PCX last, whose signatures are weak.
READERS = {"png": _png, "jpeg": _jpeg, "tiff": _tiff, "bmp": _bmp, "gif": _gif, "webp": _webp,
           "psd": _psd, "xcf": _xcf, "hdr": _hdr, "pnm": _pnm, "compressed": _compressed,
           "tga": _tga, "pcx": _pcx}


def _first(f, readers) -> Optional[Tuple[int, int]]:
    for reader in readers:
        f.seek(0)
        try:
            found = reader(f)
        except (struct.error, ValueError, OSError):
            found = None
        if found is not None:
            return found
    return None


def size(path: str) -> Optional[Tuple[int, int]]:
    """(width, height) that the file's header claims, or None."""
    try:
        with open(path, "rb") as f:
            found = _first(f, _BY_MAGIC + [_compressed])
            if found is None and (path.lower().endswith(TGA_NAMES) or _tga_footer(f)):
                found = _first(f, [_tga])
            return found if found is not None else _first(f, [_pcx])
    except OSError:
        return None
