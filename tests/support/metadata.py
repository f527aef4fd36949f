# SPDX-License-Identifier: GPL-3.0-or-later
"""Metadata of image files, made and read back with Python alone: EXIF
(Artist, Copyright, DateTimeOriginal), XMP (dc:title), an ICC profile and a
comment, in JPEG, PNG, TIFF and WebP, as GIMP and exiv2 write them."""
import io
import re
import struct
import zlib

from lumitone_batch import png

ARTIST = "Ada Artist 7431"
COPYRIGHT = "(c) lumitone tests 7431"
TAKEN = "2021:02:03 04:05:06"
TITLE = "Lumitone title 7431"
PROFILE = "lumitone Adobe RGB (1998) compatible"
COMMENT = "lumitone comment 7431"


def _s15(value):
    return struct.pack(">i", round(value * 65536))


# sRGB's primaries adapted to D50, and its curve as an ICC parametric one.
SRGB_PRIMARIES = ((0.43607, 0.22249, 0.01392), (0.38515, 0.71687, 0.09708),
                  (0.14307, 0.06061, 0.71410))
SRGB_CURVE = (b"para\0\0\0\0" + struct.pack(">HH", 3, 0) +
              b"".join(_s15(v) for v in (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)))


def icc_profile(description=PROFILE, primaries=None, curve=None, version=b"\x02\x10",
                created=(2021, 1, 1), illuminant_z=0.8249):
    """A matrix/TRC RGB display profile (ICC v2) with Adobe RGB (1998)'s
    primaries adapted to D50 and its gamma of 563/256; or with other
    `primaries` (red, green, blue XYZ), `curve` (a TRC tag's body), header
    `version`, creation date and PCS illuminant's Z."""
    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + _s15(x) + _s15(y) + _s15(z)
    text = description.encode("ascii")
    desc = (b"desc\0\0\0\0" + struct.pack(">I", len(text) + 1) + text + b"\0" +
            b"\0" * 8 + b"\0" * 3 + b"\0" * 67)
    if curve is None:
        curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, 563) + b"\0\0"
    red, green, blue = primaries or ((0.60974, 0.31111, 0.01947), (0.20528, 0.62567, 0.06087),
                                     (0.14919, 0.06322, 0.74457))
    tags = [(b"desc", desc), (b"cprt", b"text\0\0\0\0" + b"no copyright\0"),
            (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"rXYZ", xyz(*red)), (b"gXYZ", xyz(*green)), (b"bXYZ", xyz(*blue)),
            (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve)]
    offset = 128 + 4 + 12 * len(tags)
    table, data = b"", b""
    for signature, body in tags:
        while (offset + len(data)) % 4:
            data += b"\0"
        table += signature + struct.pack(">II", offset + len(data), len(body))
        data += body
    body = struct.pack(">I", len(tags)) + table + data
    size = 128 + len(body)
    header = (struct.pack(">I", size) + b"lcms" + version + b"\0\0" + b"mntrRGB XYZ " +
              struct.pack(">6H", *created, 0, 0, 0) + b"acspAPPL" + b"\0" * 4 + b"\0" * 4 +
              b"\0" * 4 + b"\0" * 8 + b"\0" * 4 + _s15(0.9642) + _s15(1.0) +
              _s15(illuminant_z) +
              b"lcms" + b"\0" * 16 + b"\0" * 28)
    assert len(header) == 128, len(header)
    return header + body


def exif_block():
    """A TIFF structure for an APP1 Exif segment: Artist and Copyright in
    IFD0, DateTimeOriginal in the Exif IFD."""
    def ascii(text):
        return text.encode("ascii") + b"\0"
    artist, copyright, taken = ascii(ARTIST), ascii(COPYRIGHT), ascii(TAKEN)
    ifd0 = 8
    ifd0_size = 2 + 3 * 12 + 4
    exif_ifd = ifd0 + ifd0_size
    exif_size = 2 + 12 + 4
    data = exif_ifd + exif_size
    entries = struct.pack(">HHII", 315, 2, len(artist), data)
    entries += struct.pack(">HHII", 33432, 2, len(copyright), data + len(artist))
    entries += struct.pack(">HHII", 34665, 4, 1, exif_ifd)
    exif = struct.pack(">H", 1) + struct.pack(">HHII", 36867, 2, len(taken),
                                              data + len(artist) + len(copyright)) + b"\0" * 4
    return (b"MM\0*" + struct.pack(">I", ifd0) + struct.pack(">H", 3) + entries + b"\0" * 4 +
            exif + artist + copyright + taken)


def xmp_packet():
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
            'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">'
            '<dc:title><rdf:Alt><rdf:li xml:lang="x-default">%s</rdf:li></rdf:Alt>'
            '</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>'
            '<?xpacket end="w"?>' % TITLE).encode("utf-8")


def with_metadata(jpeg):
    """The JPEG `jpeg` (bytes) with its own metadata segments (APP1-APP15,
    comments) replaced by EXIF, XMP, the ICC profile and a comment."""
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
    kept, pos = [], 2
    while jpeg[pos + 1] != 0xDA:
        length, = struct.unpack(">H", jpeg[pos + 2:pos + 4])
        if not (0xE1 <= jpeg[pos + 1] <= 0xEF or jpeg[pos + 1] == 0xFE):
            kept.append(jpeg[pos:pos + 2 + length])
        pos += 2 + length
    extra = (segment(0xE1, b"Exif\0\0" + exif_block()) +
             segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + xmp_packet()) +
             segment(0xE2, b"ICC_PROFILE\0\x01\x01" + icc_profile()) +
             segment(0xFE, COMMENT.encode("ascii")))
    return jpeg[:2] + kept[0] + extra + b"".join(kept[1:]) + jpeg[pos:]


# ------------------------------------------------------------ reading back

def _png_blobs(data):
    """Every chunk's payload, decompressed where PNG compresses it, and the
    hex of exiv2's "Raw profile type" texts decoded."""
    found = []
    for kind, _, _, body, _ in png.walk(io.BytesIO(data), len(data), bodies=True)[0]:
        if kind in (b"zTXt", b"iCCP"):
            keyword, _, rest = body.partition(b"\0")
            text = zlib.decompress(rest[1:])
            found.append((kind, keyword, text))
        elif kind == b"iTXt":
            keyword, _, rest = body.partition(b"\0")
            compressed = rest[0]
            rest = rest[2:].split(b"\0", 2)[2]
            found.append((kind, keyword, zlib.decompress(rest) if compressed else rest))
        elif kind == b"tEXt":
            keyword, _, text = body.partition(b"\0")
            found.append((kind, keyword, text))
        elif kind == b"eXIf":
            found.append((kind, b"exif", body))
    blobs = []
    for kind, keyword, text in found:
        if keyword.startswith(b"Raw profile type"):
            digits = re.sub(rb"\s", b"", text.split(b"\n", 3)[3] if text.count(b"\n") >= 3
                            else b"")
            try:
                text = bytes.fromhex(digits.decode("ascii"))
            except ValueError:
                pass
        blobs.append((kind, keyword, text))
    return blobs


def read(path):
    """{"exif": bytes, "xmp": bytes, "icc": bytes, "comment": bytes} of what
    the file holds, each b"" where missing."""
    with open(path, "rb") as f:
        data = f.read()
    got = {"exif": b"", "xmp": b"", "icc": b"", "comment": b""}
    if data.startswith(b"\xff\xd8"):
        pos = 2
        while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] != 0xDA:
            marker = data[pos + 1]
            length, = struct.unpack(">H", data[pos + 2:pos + 4])
            body = data[pos + 4:pos + 2 + length]
            if marker == 0xE1 and body.startswith(b"Exif\0\0"):
                got["exif"] += body[6:]
            elif marker == 0xE1 and body.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
                got["xmp"] += body
            elif marker == 0xE2 and body.startswith(b"ICC_PROFILE\0"):
                got["icc"] += body[14:]
            elif marker == 0xFE:
                got["comment"] += body
            pos += 2 + length
    elif data.startswith(b"\x89PNG"):
        for kind, keyword, text in _png_blobs(data):
            if kind == b"iCCP":
                got["icc"] += text
            elif kind == b"eXIf" or keyword == b"Raw profile type exif":
                got["exif"] += text
            elif keyword in (b"XML:com.adobe.xmp", b"Raw profile type xmp"):
                got["xmp"] += text
            elif keyword == b"Comment":
                got["comment"] += text
    elif data[:4] in (b"II*\0", b"MM\0*"):
        # Tags 315/33432/34665 (EXIF), 700 (XMP), 34675 (ICC), 270 (ImageDescription,
        # where GIMP puts a comment): their data lie in the file itself.
        got["exif"] = data
        got["xmp"] = data if TITLE.encode() in data and b"xmpmeta" in data else b""
        got["icc"] = data if b"acsp" in data else b""
        got["comment"] = data
    elif data[:4] == b"RIFF":
        pos = 12
        while pos + 8 <= len(data):
            kind, length = struct.unpack("<4sI", data[pos:pos + 8])
            body = data[pos + 8:pos + 8 + length]
            key = {b"EXIF": "exif", b"XMP ": "xmp", b"ICCP": "icc"}.get(kind)
            if key:
                got[key] += body
            pos += 8 + length + (length & 1)
    return got


def kept(path):
    """Which of the fixture's values the file holds: a set of names."""
    got = read(path)
    names = set()
    if ARTIST.encode() in got["exif"] and COPYRIGHT.encode() in got["exif"]:
        names.add("exif artist, copyright")
    if TAKEN.encode() in got["exif"]:
        names.add("exif date taken")
    if TITLE.encode() in got["xmp"]:
        names.add("xmp title")
    if PROFILE.encode() in got["icc"]:
        names.add("icc profile")
    if COMMENT.encode() in got["comment"]:
        names.add("comment")
    return names
