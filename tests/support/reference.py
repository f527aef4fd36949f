# SPDX-License-Identifier: GPL-3.0-or-later
"""The conversion as the tests expect it, from the reference-model command
(LUMITONE_REFERENCE_MODEL), so that the Python tests hold no model of their
own."""
import os
import subprocess

from images import Image

MODEL = os.environ["LUMITONE_REFERENCE_MODEL"]


def table():
    """The 256 rows (red, green, blue, luminance)."""
    out = subprocess.run([MODEL, "table"], check=True, stdout=subprocess.PIPE, text=True,
                         timeout=60).stdout
    rows = [tuple(map(int, line.split())) for line in out.splitlines()]
    assert len(rows) == 256, out
    return rows


def convert(data, bpp, has_alpha):
    """Every pixel of `data` (packed, `bpp` bytes each) as the filter must
    make it."""
    return subprocess.run([MODEL, "convert", str(bpp), str(int(has_alpha))], input=bytes(data),
                          check=True, stdout=subprocess.PIPE, timeout=60).stdout


def converted(image, rect=None):
    """`image` (gray, gray + alpha, RGB or RGBA) with the pixels inside
    `rect` (x, y, width, height; None: all) converted, the others kept."""
    whole = convert(image.data, image.channels, image.channels in (2, 4))
    if rect is None:
        return Image(image.width, image.height, image.channels, whole)
    x0, y0, w, h = rect
    data = bytearray(image.data)
    c = image.channels
    for y in range(max(0, y0), min(image.height, y0 + h)):
        start = (y * image.width + max(0, x0)) * c
        end = (y * image.width + min(image.width, x0 + w)) * c
        if end > start:
            data[start:end] = whole[start:end]
    return Image(image.width, image.height, c, bytes(data))


def remapped(image):
    """What the filter makes of `image`, pixel by pixel, as tuples: a gray
    image keeps its channels, any other (indexed too) is taken as RGB(A)."""
    if image.palette is None and image.channels in (1, 2):
        return [tuple(p) for p in converted(image).pixels()]
    rgb = image.rgb()
    channels = len(rgb[0]) if rgb else 3
    flat = Image(image.width, image.height, channels, b"".join(bytes(p) for p in rgb))
    return [tuple(p) for p in converted(flat).pixels()]
