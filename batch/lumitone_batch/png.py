# SPDX-License-Identifier: GPL-3.0-or-later
"""PNG's chunks, walked in one place: the engine choice reads their headers
only (seeking from one to the next), the output check reads every byte and
its CRC, and the tests read their bodies."""
import struct
import zlib
from typing import BinaryIO, List, NamedTuple, Optional, Tuple

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Chunk(NamedTuple):
    kind: bytes
    at: int                 # where its length field starts in the file
    length: int
    body: Optional[bytes]   # None where the walk read headers only
    crc_ok: Optional[bool]  # None where the walk read headers only


def walk(f: BinaryIO, size: int, bodies: bool = False,
         most: Optional[int] = None) -> Tuple[List[Chunk], str]:
    """Every chunk of the PNG open in `f` (`size` bytes long), from just
    after the signature up to IEND, and "" or where the file ends before
    IEND in words ("it ends inside its IDAT chunk at byte 33, before
    IEND"). With `bodies`, each body is read and its CRC checked; without,
    only the headers are read. `most`: stop after that many chunks, with
    "it has more than N chunks". The signature is the caller's to check."""
    found: List[Chunk] = []
    pos = len(SIGNATURE)
    while most is None or len(found) < most:
        f.seek(pos)
        head = f.read(8)
        if len(head) < 8:
            if found:
                return found, "it ends after its %s chunk, before IEND" % (
                    found[-1].kind.decode("latin-1"))
            return found, "it ends inside a chunk at byte %d, before IEND" % pos
        length, kind = struct.unpack(">I4s", head)
        if pos + 12 + length > size:
            found.append(Chunk(kind, pos, length, None, None))
            return found, "it ends inside its %s chunk at byte %d, before IEND" % (
                kind.decode("latin-1"), pos)
        body, crc_ok = None, None
        if bodies:
            body = f.read(length)
            stored, = struct.unpack(">I", f.read(4))
            crc_ok = zlib.crc32(kind + body) == stored
        found.append(Chunk(kind, pos, length, body, crc_ok))
        if kind == b"IEND":
            return found, ""
        pos += 12 + length
    return found, "it has more than %d chunks" % most


def read(path: str) -> Tuple[List[Chunk], str]:
    """Every chunk of the PNG file at `path` with its body, and "" or where
    it ends before IEND; ValueError for a file without PNG's signature."""
    with open(path, "rb") as f:
        if f.read(len(SIGNATURE)) != SIGNATURE:
            raise ValueError("%s is not a PNG file" % path)
        f.seek(0, 2)
        return walk(f, f.tell(), bodies=True)


def chunk(kind: bytes, body: bytes) -> bytes:
    """One chunk's bytes: length, type, body and CRC."""
    return struct.pack(">I", len(body)) + kind + body + struct.pack(
        ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
