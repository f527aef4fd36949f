# SPDX-License-Identifier: GPL-3.0-or-later
"""Is a file that GIMP wrote whole? And if a write failed, why?

Several of GIMP's savers (PNG, TIFF and BMP among them) do not check their
writes: on a full disk they report success and leave a file cut short. An
output is therefore checked before it is renamed into place, by walking the
structure its format gives it to the end, which is fast (no pixels are
decoded; the PNG check is one CRC pass over the file) and catches exactly a
short write, since every format checked here records where its data ends:

- PNG: every chunk's length and CRC, up to IEND at the end of the file;
- JPEG: the segments up to the scan, and the end-of-image marker last;
- TIFF: every directory in the chain, and every strip or tile inside the file;
- BMP: the file size in its header, and the pixel rows inside the file;
- GIF: the trailer byte; WebP: the RIFF size; PNM: the pixel bytes the
  header implies;
- XCF compressed with gzip, bzip2 or xz: the stream decompresses to its end.

Other formats (XCF itself and PSD, whose savers do check their writes,
TGA, HDR, ...) have no check here; for them, a file system left with almost
no free space after the write counts as a failed write.
"""
import bz2
import errno
import gzip
import io
import lzma
import os
import struct
import zlib
from typing import Callable, Dict, Optional

from . import png
from .locks import run_tag

# Less free space than this after a write, on a file system where the output
# has no check of its own, means the write most likely ran out of it.
NEARLY_FULL = 64 * 1024


class Damaged(Exception):
    """The file ends before its structure does, or contradicts itself."""


def _png(data: bytes) -> None:
    if not data.startswith(png.SIGNATURE):
        raise Damaged("has no PNG signature")
    found, cut = png.walk(io.BytesIO(data), len(data), bodies=True)
    for c in found:
        if c.crc_ok is False:
            raise Damaged("has a wrong CRC in its %s chunk at byte %d" % (
                c.kind.decode("latin-1"), c.at))
    if cut:
        raise Damaged(cut[len("it "):])


def _jpeg(data: bytes) -> None:
    if not data.startswith(b"\xff\xd8"):
        raise Damaged("has no JPEG start-of-image marker")
    pos = 2
    while True:
        if pos + 4 > len(data) or data[pos] != 0xFF:
            raise Damaged("ends or breaks off before its scan, at byte %d" % pos)
        marker = data[pos + 1]
        if marker == 0xFF:  # fill byte
            pos += 1
            continue
        length, = struct.unpack(">H", data[pos + 2:pos + 4])
        pos += 2 + length
        if marker == 0xDA:  # the scan follows; the file ends with EOI
            break
    if pos > len(data) or not data.endswith(b"\xff\xd9"):
        raise Damaged("has no end-of-image marker at its end")


_TIFF_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8,
               16: 8, 17: 8, 18: 8}


def _tiff(data: bytes) -> None:
    if data[:4] not in (b"II*\0", b"MM\0*"):
        raise Damaged("has no TIFF header")
    order = "<" if data[:2] == b"II" else ">"
    size = len(data)

    def unpack(fmt: str, at: int):
        if at < 0 or at + struct.calcsize(order + fmt) > size:
            raise Damaged("ends inside a directory, at byte %d" % at)
        return struct.unpack_from(order + fmt, data, at)

    offset, = unpack("I", 4)
    seen = set()
    while offset:
        if offset in seen:
            raise Damaged("has directories that form a loop")
        seen.add(offset)
        count, = unpack("H", offset)
        tags = {}
        for i in range(count):
            tag, kind, n, value = unpack("HHII", offset + 2 + 12 * i)
            width = _TIFF_SIZES.get(kind, 1) * n
            where = offset + 2 + 12 * i + 8
            if width > 4:
                if value + width > size:
                    raise Damaged("has the data of tag %d past its end" % tag)
                where = value
            if tag in (273, 279, 324, 325):  # strip/tile offsets and byte counts
                item = "H" if kind == 3 else "I"
                tags[tag] = unpack("%d%s" % (n, item), where)
        for offsets, counts in ((273, 279), (324, 325)):
            for start, length in zip(tags.get(offsets, ()), tags.get(counts, ())):
                if start + length > size:
                    raise Damaged("has a strip or tile of %d bytes at byte %d past its end" % (
                        length, start))
        offset, = unpack("I", offset + 2 + 12 * count)


def _bmp(data: bytes) -> None:
    if len(data) < 30 or not data.startswith(b"BM"):
        raise Damaged("has no BMP header")
    declared, = struct.unpack_from("<I", data, 2)
    start, = struct.unpack_from("<I", data, 10)
    if declared != len(data):
        raise Damaged("holds %d bytes, its header gives %d" % (len(data), declared))
    header, = struct.unpack_from("<I", data, 14)
    if header >= 40 and len(data) >= 54:
        width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
        if compression in (0, 3):  # uncompressed rows
            row = (width * bits + 31) // 32 * 4
            if start + row * abs(height) > len(data):
                raise Damaged("ends before its pixel rows do")


def _gif(data: bytes) -> None:
    if not data.startswith(b"GIF") or not data.endswith(b"\x3b"):
        raise Damaged("has no GIF trailer at its end")


def _webp(data: bytes) -> None:
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        raise Damaged("has no WebP header")
    declared, = struct.unpack_from("<I", data, 4)
    if declared + 8 + (declared & 1) != len(data) and declared + 8 != len(data):
        raise Damaged("holds %d bytes, its header gives %d" % (len(data), declared + 8))


def _pnm(data: bytes) -> None:
    fields, pos = [], 2
    kind = data[:2]
    wanted = 3 if kind in (b"P5", b"P6") else 2 if kind == b"P4" else 0
    if not wanted:
        return  # the text forms hold no sizes to check against
    while len(fields) < wanted:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.find(b"\n", pos) + 1 or len(data)
            continue
        start = pos
        while pos < len(data) and data[pos:pos + 1].isdigit():
            pos += 1
        if start == pos:
            raise Damaged("ends inside its header")
        fields.append(int(data[start:pos]))
    pos += 1  # the single white space before the pixels
    width, height = fields[0], fields[1]
    if kind == b"P4":
        need = (width + 7) // 8 * height
    else:
        need = width * height * (3 if kind == b"P6" else 1) * (2 if fields[2] > 255 else 1)
    if pos + need > len(data):
        raise Damaged("holds %d of the %d pixel bytes its header gives" % (
            max(0, len(data) - pos), need))


def _stream(opener: Callable) -> Callable[[str], None]:
    def check(path: str) -> None:
        try:
            with opener(path, "rb") as f:
                while f.read(1 << 20):
                    pass
        except (EOFError, OSError, lzma.LZMAError, zlib.error) as e:
            raise Damaged("has a compressed stream that breaks off (%s)" % e) from None
    return check


_CHECKS: Dict[str, Callable[[bytes], None]] = {
    ".png": _png, ".jpg": _jpeg, ".jpeg": _jpeg, ".jpe": _jpeg, ".tif": _tiff,
    ".tiff": _tiff, ".bmp": _bmp, ".gif": _gif, ".webp": _webp, ".ppm": _pnm,
    ".pgm": _pnm, ".pbm": _pnm, ".pnm": _pnm,
}
_STREAMS = {".gz": gzip.open, ".xcfgz": gzip.open, ".bz2": bz2.open, ".xcfbz2": bz2.open,
            ".xz": lzma.open}
FORMAT_NAMES = {".jpg": "JPEG", ".jpeg": "JPEG", ".jpe": "JPEG", ".tif": "TIFF", ".tiff": "TIFF",
                ".pgm": "PNM", ".pbm": "PNM", ".ppm": "PNM", ".pnm": "PNM"}


def checked(ext: str) -> bool:
    """Whether `damage` can tell a whole file of this format from a cut one."""
    ext = ext.lower()
    return ext in _CHECKS or "." + ext.rsplit(".", 1)[-1] in _STREAMS


def damage(path: str, ext: str) -> Optional[str]:
    """Why the file at `path`, of the format of `ext` (".png", ".xcf.gz"),
    is not whole; None when it is, or when the format has no check."""
    ext = ext.lower()
    last = "." + ext.rsplit(".", 1)[-1]
    try:
        if ext in _CHECKS:
            with open(path, "rb") as f:
                _CHECKS[ext](f.read())
        elif last in _STREAMS:
            _stream(_STREAMS[last])(path)
    except Damaged as e:
        name = FORMAT_NAMES.get(ext, ext.lstrip(".").upper())
        return "the %s file %s" % (name, e)
    except struct.error:
        return "the file ends inside its header"
    return None


def nearly_full(folder: str) -> bool:
    try:
        fs = os.statvfs(folder)
    except OSError:
        return False
    return fs.f_bavail * fs.f_frsize < NEARLY_FULL


def write_problem(folder: str, size: int = NEARLY_FULL) -> Optional[str]:
    """Why a file of about `size` bytes can't be written in `folder` right
    now (no space, a quota, no permission, read-only), found by writing one
    there and removing it; None when it can be."""
    probe = os.path.join(folder, ".lumitone-batch-%s.probe" % run_tag())
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError as e:
        return e.strerror or str(e)
    try:
        block = b"\0" * 65536
        left = max(size, 1)
        while left > 0:
            left -= os.write(fd, block[:min(left, len(block))])
        os.fsync(fd)
    except OSError as e:
        return e.strerror or str(e)
    finally:
        os.close(fd)
        try:
            os.unlink(probe)
        except OSError:
            pass
    if nearly_full(folder):
        return os.strerror(errno.ENOSPC)
    return None


def sync_folder(folder: str) -> None:
    """Makes a rename in `folder` survive a crash."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
