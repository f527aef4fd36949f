# SPDX-License-Identifier: GPL-3.0-or-later
"""Every image format lumitone knows, in one table: what an output of it can
hold, how GIMP 3 exports it, which header gives its size to --max-pixels and
which check tells a whole file of it from a cut one. Everything else reads
it: lumitone-batch's plan (plan.py), its checks (verify.py, header.py), the
dialects' save procedure (through `scheme_definitions`) and the tests'
lists of formats.

GIMP loads every format with gimp-file-load (its loaders go by a file's
first bytes, then its name), and GIMP 2.10 saves every one with
gimp-file-save, whose savers keep EXIF, XMP, IPTC, the colour profile and
the comment by GIMP's default preferences; its one other call, a PNG saved
at a chosen zlib level, is in dialect-gimp2.scm. GIMP 3's non-interactive
export drops all of those unless asked for each, so a format that holds them
names its export procedure here with the options that keep them."""
import dataclasses
import os
from typing import Dict, Optional, Tuple

# What GIMP 3's exports that hold metadata are asked to keep.
_KEEP_ALL = "#:include-exif 1 #:include-iptc 1 #:include-xmp 1 #:include-color-profile 1"


@dataclasses.dataclass(frozen=True)
class Format:
    name: str                     # as messages say it ("PNG")
    extensions: Tuple[str, ...]   # lower case, compound ones whole (".xcf.gz")
    # What an output of it holds:
    layers: bool                  # several layers (else the visible ones are merged)
    alpha: bool                   # transparency (else the image is flattened)
    indexed: str                  # indexed colour: "cannot", "can" or "must"
    # The reader of its header in lumitone_batch.header (READERS), for
    # --max-pixels; None: it has none, and the check after GIMP's load holds.
    header: Optional[str] = None
    # Its completeness check in lumitone_batch.verify (CHECKS); None: none,
    # and a nearly full file system after the write counts as a failed one.
    check: Optional[str] = None
    # GIMP 3's export procedure and its options after #:image and #:file,
    # PNG-COMPRESSION bound (#f or 0..9); None: gimp-file-save.
    gimp3_export: Optional[str] = None
    gimp3_options: str = ""
    # The GEGL engine writes it (lumitone_batch.engines decides, input by
    # input, what it takes of the files whose output is of such a format).
    gegl: bool = False


TABLE: Tuple[Format, ...] = (
    Format("XCF", (".xcf",), True, True, "can", header="xcf"),
    Format("XCF", (".xcf.gz", ".xcfgz"), True, True, "can", header="compressed", check="gzip"),
    Format("XCF", (".xcf.bz2", ".xcfbz2"), True, True, "can", header="compressed", check="bzip2"),
    Format("XCF", (".xcf.xz",), True, True, "can", header="compressed", check="xz"),
    Format("PSD", (".psd",), True, True, "can", header="psd",
           gimp3_export="file-psd-export", gimp3_options=_KEEP_ALL),
    Format("PNG", (".png",), False, True, "can", header="png", check="png",
           gimp3_export="file-png-export",
           gimp3_options="#:compression (or png-compression 9) %s #:include-comment 1" % _KEEP_ALL,
           gegl=True),
    # A TIFF would get a thumbnail by default, which GIMP's own TIFF loader
    # then reads back as a page of its own (a 6x4 picture comes back as two
    # layers on a 256x170 canvas): the file holds the picture alone, as GIMP
    # 2.10 writes it.
    Format("TIFF", (".tif", ".tiff"), False, True, "can", header="tiff", check="tiff",
           gimp3_export="file-tiff-export",
           gimp3_options="#:include-thumbnail 0 %s #:include-comment 1" % _KEEP_ALL),
    Format("BMP", (".bmp",), False, True, "can", header="bmp", check="bmp"),
    Format("TGA", (".tga",), False, True, "can", header="tga"),
    Format("WebP", (".webp",), False, True, "cannot", header="webp", check="webp",
           gimp3_export="file-webp-export", gimp3_options=_KEEP_ALL),
    Format("GIF", (".gif",), False, True, "must", header="gif", check="gif"),
    Format("JPEG", (".jpg", ".jpeg", ".jpe"), False, False, "cannot", header="jpeg",
           check="jpeg", gimp3_export="file-jpeg-export",
           gimp3_options="%s #:include-comment 1" % _KEEP_ALL),
    Format("PNM", (".ppm", ".pgm", ".pnm"), False, False, "cannot", header="pnm", check="pnm"),
    # What GIMP's PBM saver makes of colour and alpha is left to it, as for
    # a format this table does not know; its file is checked as any PNM.
    Format("PNM", (".pbm",), False, True, "can", header="pnm", check="pnm"),
)

# By extension, lower case.
BY_EXTENSION: Dict[str, Format] = {ext: f for f in TABLE for ext in f.extensions}

# An unknown extension is left to GIMP: it fails with its own message if it
# has no saver for it.
UNKNOWN = Format("", (), False, True, "can")


# The extensions of more than one dot (".xcf.gz"), as one suffix test.
COMPOUND = tuple(ext for ext in BY_EXTENSION if ext.count(".") > 1)


def extension(name: str) -> str:
    """The extension that picks the format, compound ones (".xcf.gz") whole,
    as `name` has it (not lowered)."""
    lower = name.lower()
    if lower.endswith(COMPOUND):
        for ext in COMPOUND:
            if lower.endswith(ext):
                return name[-len(ext):]
    return os.path.splitext(name)[1]


def scheme_definitions(family: str) -> str:
    """What the dialect of the GIMP `family` ("gimp2", "gimp3") takes from
    the table. For GIMP 3, lumitone-export: (lumitone-export IMAGE NAME PATH
    PNG-COMPRESSION) exports IMAGE to PATH in the format of NAME's extension
    through that format's own procedure and gives #t, or gives #f where the
    format has none (the dialect then uses gimp-file-save). Nothing for GIMP
    2.10, whose gimp-file-save keeps what every format holds (and whose
    Script-Fu can't even read GIMP 3's #:keywords)."""
    if family != "gimp3":
        return ""
    clauses = []
    for f in TABLE:
        if f.gimp3_export:
            tests = " ".join('(lumitone-ends-with? name "%s")' % ext for ext in f.extensions)
            clauses.append('((or %s) (%s #:run-mode RUN-NONINTERACTIVE #:image image #:file path '
                           '#:options -1 %s) #t)' % (tests, f.gimp3_export, f.gimp3_options))
    return "(define (lumitone-export image name path png-compression) (cond %s (else #f)))" % (
        " ".join(clauses))
