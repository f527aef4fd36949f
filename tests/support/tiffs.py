# SPDX-License-Identifier: GPL-3.0-or-later
"""TIFFs written and read for the tests: an uncompressed one of random
samples with the tags a case needs, and a file's first directory (or its
EXIF directory) as tag -> values."""
import random
import struct

_TYPES = {1: "B", 2: "B", 3: "H", 4: "I", 5: "II", 7: "B", 16: "Q"}


def write_tiff(path, width, height, samples, depth, seed, extra=None, tags=(), big=False):
    """An uncompressed TIFF of random samples in one strip; a seventh of the
    pixels transparent where there is alpha. `tags`: (tag, type, values)."""
    rng = random.Random(seed)
    values = [rng.randrange(1 << depth) for _ in range(width * height * samples)]
    if samples == 4:
        for i in range(3, len(values), 4 * 7):
            values[i] = 0
    order = ">" if big else "<"
    pixels = struct.pack(order + ("B" if depth == 8 else "H") * len(values), *values)
    entries = {256: (4, [width]), 257: (4, [height]), 258: (3, [depth] * samples),
               259: (3, [1]), 262: (3, [2 if samples >= 3 else 1]), 273: (4, [0]),
               277: (3, [samples]), 278: (4, [height]), 279: (4, [len(pixels)]),
               284: (3, [1])}
    if extra is not None:
        entries[338] = (3, [extra])
    for tag, kind, vals in tags:
        entries[tag] = (kind, vals)
    start = 8 + 2 + 12 * len(entries) + 4
    blobs, directory = b"", []
    for tag, (kind, vals) in sorted(entries.items()):
        flat = [v for pair in vals for v in pair] if kind == 5 else vals
        body = struct.pack(order + _TYPES[kind][0] * len(flat), *flat)
        if len(body) > 4:
            directory.append((tag, kind, len(vals), ("at", start + len(blobs))))
            blobs += body + b"\0" * (len(body) % 2)
        else:
            directory.append((tag, kind, len(vals), body.ljust(4, b"\0")))
    out = (b"MM" if big else b"II") + struct.pack(order + "HIH", 42, 8, len(entries))
    for tag, kind, count, value in directory:
        if tag == 273:
            value = struct.pack(order + "I", start + len(blobs))
        elif isinstance(value, tuple):
            value = struct.pack(order + "I", value[1])
        out += struct.pack(order + "HHI", tag, kind, count) + value
    with open(path, "wb") as f:
        f.write(out + struct.pack(order + "I", 0) + blobs + pixels)


def directory(path, exif=False):
    """The first directory's tags, or its EXIF directory's: tag -> values
    (numbers, or bytes)."""
    with open(path, "rb") as f:
        raw = f.read()
    order = "<" if raw[:2] == b"II" else ">"
    (offset,) = struct.unpack(order + "I", raw[4:8])
    if exif:
        first = directory(path)
        if 34665 not in first:
            return {}
        offset = first[34665][0]
    (count,) = struct.unpack(order + "H", raw[offset:offset + 2])
    tags = {}
    for i in range(count):
        tag, kind, n, value = struct.unpack(order + "HHI4s",
                                            raw[offset + 2 + 12 * i:offset + 14 + 12 * i])
        code = _TYPES.get(kind, "B")
        size = struct.calcsize(order + code) * n
        if size > 4:
            (at,) = struct.unpack(order + "I", value)
            value = raw[at:at + size]
        value = value[:size]
        tags[tag] = value if kind in (1, 2, 7) else struct.unpack(order + code * n, value)
    return tags
