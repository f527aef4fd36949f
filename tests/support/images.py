# SPDX-License-Identifier: GPL-3.0-or-later
"""Just enough of PNM and PNG to make the batch tests' inputs and read every
pixel of their outputs, without an imaging library."""
import struct
import zlib

from lumitone_batch import png


class Image:
    """Pixels as bytes, `channels` per pixel; `palette` is a list of RGB
    triples for an indexed image (then each pixel is one index byte)."""

    def __init__(self, width, height, channels, data, palette=None):
        assert len(data) == width * height * channels
        self.width, self.height, self.channels = width, height, channels
        self.data, self.palette = bytes(data), palette

    def pixels(self):
        c = self.channels
        return [self.data[i:i + c] for i in range(0, len(self.data), c)]

    def rgb(self):
        """Every pixel as an RGB(A) tuple, palette and gray expanded."""
        if self.palette is not None:
            return [tuple(self.palette[p[0]]) for p in self.pixels()]
        if self.channels in (1, 2):
            return [(p[0], p[0], p[0]) + tuple(p[1:]) for p in self.pixels()]
        return [tuple(p) for p in self.pixels()]


def pattern(width, height, channels=3, seed=0):
    """Deterministic pixels that cover many gray levels and colours."""
    return bytes((x * 37 + y * 91 + c * 53 + seed * 29 + (x * y) % 7) % 256
                 for y in range(height) for x in range(width) for c in range(channels))


def write_pnm(path, image):
    magic = {1: b"P5", 3: b"P6"}[image.channels]
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (magic, image.width, image.height) + image.data)


def read_pnm(path):
    with open(path, "rb") as f:
        raw = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        if raw[pos:pos + 1] == b"#":
            pos = raw.index(b"\n", pos) + 1
            continue
        end = pos
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[pos:end])
        pos = end
    channels = {b"P2": 1, b"P3": 3, b"P5": 1, b"P6": 3}[fields[0]]
    width, height = int(fields[1]), int(fields[2])
    if fields[0] in (b"P2", b"P3"):  # plain: numbers as text
        data = bytes(int(v) for v in raw[pos:].split()[:width * height * channels])
    else:
        data = raw[pos + 1:pos + 1 + width * height * channels]
    return Image(width, height, channels, data)


PNG_SIGNATURE = png.SIGNATURE
PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


png_chunk = png.chunk


def write_png(path, image, depth=8, chunks=()):
    """PNG, colour type from the image: gray, RGB(A) or indexed; with depth
    16 (not indexed), each 8-bit value v as v * 257, the same level.
    `chunks`: (type, body) pairs written before the pixels."""
    if image.palette is not None:
        chunks = [(b"PLTE", b"".join(bytes(c) for c in image.palette))] + list(chunks)
        colour_type = 3
    else:
        colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[image.channels]
    samples = image.data if depth == 8 else [v * 257 for v in image.data]
    write_png_samples(path, image.width, image.height, colour_type, depth, samples, chunks)


# Adam7's passes: (first column, first row, column step, row step).
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def _packed_rows(width, rows, channels, depth, samples):
    """Each row's bytes with its filter byte (none): `rows` lists the
    (row, columns) to take from the full picture's `samples`."""
    out = []
    for y, columns in rows:
        values = [samples[(y * width + x) * channels + c] for x in columns for c in range(channels)]
        if depth == 16:
            data = struct.pack(">%dH" % len(values), *values)
        elif depth == 8:
            data = bytes(values)
        else:
            per_byte = 8 // depth
            values += [0] * (-len(values) % per_byte)
            data = bytes(sum(v << (8 - depth * (i + 1)) for i, v in enumerate(values[j:j + per_byte]))
                         for j in range(0, len(values), per_byte))
        out.append(b"\0" + data)
    return b"".join(out)


def write_png_samples(path, width, height, colour_type, depth, samples, chunks=(),
                      interlace=False):
    """PNG of `samples` (ints, row after row: palette indices for colour type
    3), 1 to 16 bits each; `chunks`: (type, body) pairs written before the
    pixels; `interlace`: Adam7."""
    channels = PNG_CHANNELS[colour_type]
    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            columns = list(range(x0, width, dx))
            if columns:
                raw += _packed_rows(width, [(y, columns) for y in range(y0, height, dy)],
                                    channels, depth, samples)
    else:
        raw = _packed_rows(width, [(y, range(width)) for y in range(height)], channels, depth,
                           samples)
    out = PNG_SIGNATURE + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                                         colour_type, 0, 0, int(interlace)))
    out += b"".join(png_chunk(kind, body) for kind, body in chunks)
    out += png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def read_png_rows(path):
    """(width, height, depth, colour type, palette, rows) of a non-interlaced
    PNG of depth up to 16: each row its unfiltered bytes."""
    idat, palette = b"", None
    for kind, _, _, body, _ in png.read(path)[0]:
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert interlace == 0, (path, interlace)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    channels = PNG_CHANNELS[colour_type]
    stride = (width * channels * depth + 7) // 8
    step = max(1, channels * depth // 8)
    data = zlib.decompress(idat)
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind = data[y * (stride + 1)]
        line = bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = prior[i]
            corner = prior[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prior = line
    return width, height, depth, colour_type, palette, rows


def read_png(path):
    """Returns (colour type, Image) for a non-interlaced PNG of depth <= 8."""
    width, height, depth, colour_type, palette, rows = read_png_rows(path)
    assert depth <= 8, (path, depth)
    channels = PNG_CHANNELS[colour_type]
    if depth < 8:
        per_byte, mask = 8 // depth, (1 << depth) - 1
        rows = [bytes((row[x // per_byte] >> (8 - depth * (x % per_byte + 1))) & mask
                      for x in range(width)) for row in rows]
    return colour_type, Image(width, height, channels, b"".join(rows),
                              palette if colour_type == 3 else None)


def read_png_samples(path):
    """(width, height, channels, depth, samples) of a non-interlaced PNG of
    depth 8 or 16 that is not indexed, samples as a flat list of ints."""
    width, height, depth, colour_type, _, rows = read_png_rows(path)
    assert depth in (8, 16) and colour_type != 3, (path, depth, colour_type)
    flat = b"".join(rows)
    samples = list(flat) if depth == 8 else list(struct.unpack(">%dH" % (len(flat) // 2), flat))
    return width, height, PNG_CHANNELS[colour_type], depth, samples


# ---------------------------------------------------------------- fixtures

def next_byte(state):
    """A small linear congruential generator: the same fixtures everywhere.
    Returns (byte, new state)."""
    state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
    return state >> 24, state


def noise(width, height, channels, seed):
    """Every byte, alpha included, from a fixed pseudo-random sequence."""
    data = bytearray(width * height * channels)
    for i in range(len(data)):
        data[i], seed = next_byte(seed)
    return Image(width, height, channels, data)


def gray_ramp(width, height, channels):
    """Pixel n has level n % 256 in every colour byte and opaque alpha: a
    256-pixel ramp holds every level once."""
    alpha = channels in (2, 4)
    data = bytearray()
    for n in range(width * height):
        pixel = [n % 256] * channels
        if alpha:
            pixel[-1] = 255
        data += bytes(pixel)
    return Image(width, height, channels, data)


def with_alpha(image, alphas):
    """`image` (with alpha) with pixel n's alpha set to alphas[n % len]."""
    data = bytearray(image.data)
    c = image.channels
    for n in range(image.width * image.height):
        data[n * c + c - 1] = alphas[n % len(alphas)]
    return Image(image.width, image.height, c, data)


def indexed_noise(width, height, colours, seed):
    """Pseudo-random indices into a palette of `colours` random entries."""
    palette = []
    for _ in range(colours):
        rgb = []
        for _ in range(3):
            byte, seed = next_byte(seed)
            rgb.append(byte)
        palette.append(tuple(rgb))
    data = bytearray(width * height)
    for i in range(len(data)):
        byte, seed = next_byte(seed)
        data[i] = byte % colours
    return Image(width, height, 1, data, palette)


# A GIMP pattern (.pat): six big-endian 32-bit words (header size, version
# 1, width, height, bytes per pixel, "GPAT"), a NUL-terminated name, pixels.
# GIMP reads and writes it in milliseconds, without a file plug-in.
PATTERN_NAME = b"lumitone\0"


def write_pat(path, image):
    header = struct.pack(">5I4s", 24 + len(PATTERN_NAME), 1, image.width, image.height,
                         image.channels, b"GPAT") + PATTERN_NAME
    with open(path, "wb") as f:
        f.write(header + image.data)


def read_pat(path):
    with open(path, "rb") as f:
        raw = f.read()
    size, _, width, height, channels, magic = struct.unpack(">5I4s", raw[:24])
    assert magic == b"GPAT", path
    return Image(width, height, channels, raw[size:size + width * height * channels])


def write_fixture(base, image):
    """Writes `image` where GIMP loads it exactly and fast: BASE.pat, or
    BASE.png for an indexed image, which a pattern can't hold. Returns the
    path."""
    if image.palette is not None:
        write_png(base + ".png", image)
        return base + ".png"
    write_pat(base + ".pat", image)
    return base + ".pat"
