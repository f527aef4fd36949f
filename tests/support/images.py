"""Just enough of PNM and PNG to make the batch tests' inputs and read every
pixel of their outputs, without an imaging library."""
import struct
import zlib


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


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def write_png(path, image):
    """8-bit PNG, colour type from the image: gray, RGB(A) or indexed."""
    if image.palette is not None:
        colour_type = 3
    else:
        colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[image.channels]
    row = image.width * image.channels
    raw = b"".join(b"\0" + image.data[y * row:(y + 1) * row] for y in range(image.height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    out = PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", image.width, image.height,
                                                     8, colour_type, 0, 0, 0))
    if image.palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in image.palette))
    out += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def read_png(path):
    """Returns (colour type, Image) for a non-interlaced PNG of depth <= 8."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.startswith(PNG_SIGNATURE), path
    pos, idat, palette = 8, b"", None
    while pos < len(raw):
        length, kind = struct.unpack(">I4s", raw[pos:pos + 8])
        body = raw[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth <= 8 and interlace == 0, (depth, interlace)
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
    if depth < 8:
        per_byte, mask = 8 // depth, (1 << depth) - 1
        rows = [bytes((row[x // per_byte] >> (8 - depth * (x % per_byte + 1))) & mask
                      for x in range(width)) for row in rows]
    return colour_type, Image(width, height, channels, b"".join(rows),
                              palette if colour_type == 3 else None)
