# SPDX-License-Identifier: GPL-3.0-or-later
"""The messages between lumitone-batch and its workers: worker.scm, the
Script-Fu loop that runs inside each GIMP worker, and lumitone-gegl-worker
(batch/gegl_engine/), which reads the same requests. This is where they are
described and made.

Requests go down the request pipe, one a line. Each is an association list
that worker.scm takes with Scheme's `read` (as data, never as code) and looks
into by name:

    ((id 7)
     (input 47 116 109 112 47 97 46 112 110 103)
     (output 47 111 117 116 47 46 108 117 109 ...)
     (keep-mode #f)
     (keep-layers #f)
     (flatten #f)
     (indexed can)
     (png-compression #f)
     (max-pixels 268435456))

  id               the job's number, echoed in the reply
  input, output    the file to load and the file to save, as Unicode code
                   points, so that no character of a name is ever Scheme syntax
  keep-mode        #t: gray and indexed images keep their mode; #f: made RGB
  keep-layers      #t: the output format holds layers, so they stay
  flatten          #t: the format holds no alpha, so the image is flattened
                   (only read when keep-layers is #f)
  indexed          what the format does with indexed colour: cannot, can, must
  png-compression  zlib level 0-9 for a PNG output; #f: GIMP's own default
  max-pixels       an image with more pixels fails after its load, before
                   the filter; #f: no limit

Replies come up the reply pipe, one a line:

    (ready)                      once, when GIMP is up and reads requests
    (ID ok)                      the output is written
    (ID error CODE-POINT ...)    it failed; the error text as code points
    (ID hand-back CODE-POINT ...)  the GEGL worker only: this file is not one
                                 it can convert exactly as GIMP would (why,
                                 as code points); nothing was written
"""
import dataclasses
import re
from typing import Optional

INDEXED = ("cannot", "can", "must")


@dataclasses.dataclass(frozen=True)
class Request:
    id: int
    input: str
    output: str
    keep_mode: bool
    keep_layers: bool
    flatten: bool
    indexed: str
    png_compression: Optional[int] = None
    max_pixels: Optional[int] = None

    def __post_init__(self):
        if self.indexed not in INDEXED:
            raise ValueError("indexed must be one of %s" % (INDEXED,))
        if self.png_compression is not None and not 0 <= self.png_compression <= 9:
            raise ValueError("png_compression must be 0-9")


@dataclasses.dataclass(frozen=True)
class Reply:
    id: int
    ok: bool
    error: str = ""
    handed_back: bool = False


READY = "ready"


def _codes(text: str) -> str:
    return " ".join(map(str, map(ord, text)))


def _flag(value: bool) -> str:
    return "#t" if value else "#f"


def encode(request: Request) -> bytes:
    """One request line; only numbers, #t/#f and our own symbols."""
    fields = [
        "(id %d)" % request.id,
        "(input %s)" % _codes(request.input),
        "(output %s)" % _codes(request.output),
        "(keep-mode %s)" % _flag(request.keep_mode),
        "(keep-layers %s)" % _flag(request.keep_layers),
        "(flatten %s)" % _flag(request.flatten),
        "(indexed %s)" % request.indexed,
        "(png-compression %s)" % (
            "#f" if request.png_compression is None else "%d" % request.png_compression),
        "(max-pixels %s)" % ("#f" if request.max_pixels is None else "%d" % request.max_pixels),
    ]
    return ("(%s)\n" % " ".join(fields)).encode("ascii")


_REPLY = re.compile(r"\((\d+) (ok|error|hand-back)((?: \d+)*)\)")


def decode(line: str):
    """READY, a Reply, or None for a line that is neither."""
    line = line.strip()
    if line == "(ready)":
        return READY
    match = _REPLY.fullmatch(line)
    if match is None:
        return None
    text = ""
    if match.group(2) != "ok":
        try:
            text = "".join(chr(int(c)) for c in match.group(3).split())
        except (ValueError, OverflowError):
            return None
    return Reply(int(match.group(1)), match.group(2) == "ok", text,
                 handed_back=match.group(2) == "hand-back")
