"""The pixel count an image file claims in its header, read without GIMP.

A file of a kilobyte can claim 100000 x 100000 pixels; GIMP's loaders
believe it and allocate as they read (GIMP 2.10 grew by 200 MB a second on
one). Reading the header first lets such a file fail at once, before any
GIMP loads it. Only the first bytes are read; a format not known here, or a
header that can't be read, gives None and is left to the check in the
worker after the load."""
import struct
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


def _tiff(f) -> Optional[Tuple[int, int]]:
    data = f.read(_HEAD)
    order = {b"II*\0": "<", b"MM\0*": ">"}.get(data[:4])
    if order is None:
        return None
    offset, = struct.unpack_from(order + "I", data, 4)
    f.seek(offset)
    count_bytes = f.read(2)
    if len(count_bytes) < 2:
        return None
    count, = struct.unpack(order + "H", count_bytes)
    entries = f.read(12 * count)
    size = {}
    for i in range(len(entries) // 12):
        tag, kind, _, value = struct.unpack_from(order + "HHI4s", entries, 12 * i)
        if tag in (256, 257):
            size[tag] = struct.unpack_from(order + ("H" if kind == 3 else "I"), value)[0]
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


# By what the file starts with, not by its name: a misnamed file is common.
_READERS = [_png, _jpeg, _tiff, _bmp, _gif, _webp, _psd, _xcf, _pnm]


def size(path: str) -> Optional[Tuple[int, int]]:
    """(width, height) that the file's header claims, or None."""
    try:
        with open(path, "rb") as f:
            for reader in _READERS:
                f.seek(0)
                try:
                    found = reader(f)
                except (struct.error, ValueError, OSError):
                    found = None
                if found is not None:
                    return found
    except OSError:
        return None
    return None
