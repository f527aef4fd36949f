# SPDX-License-Identifier: GPL-3.0-or-later
"""--report FILE: one JSON object a line for every file, written and flushed
as the file finishes, so that the report of a run that was killed is valid
up to its last line, and reports of several runs (the shards of a job array)
can be concatenated and merged by `input`.

    {"input": "/in/2019/IMG_0001.jpg", "output": "/out/2019/IMG_0001.jpg",
     "status": "converted", "reason": "", "seconds": 0.41,
     "host": "node07", "gimp": "gimp-console-2.10", "engine": "gimp"}

  input    the input as an absolute path
  output   its output as an absolute path ("" for an input refused before it
           had one)
  status   "converted", "skipped" (--skip-existing: the output exists; or
           another name of a file named before, which is converted once) or
           "failed"
  reason   why it failed or was skipped; "" when converted
  seconds  the file's own time in GIMP (from its GIMP being up); 0 when it
           never reached GIMP
  host     the host name of the machine that ran it
  gimp     the headless GIMP program of the run ("" where it ran without
           GIMP, with --engine gegl)
  engine   what converted it, or would have: "gegl" (GEGL alone) or
           "gimp"; "" for an input refused before it had an engine

The file is written in UTF-8. A name that is not valid UTF-8 has each byte
that is not part of a UTF-8 character written as the escape \\udcXX, XX
being the byte in hex (Python's "surrogateescape"); `json.loads` and then
`os.fsencode` give back the name's exact bytes.

A report replaces the report of an earlier run of the same name; it never
takes the place of anything else. A shell's `--report glob/*` would make the
first picture the report, so a FILE that is an input or an output of the
run, a folder, or an existing file whose first line is not a report's, is
refused before anything runs (`refusal`)."""
import errno
import json
import os
import re
import socket
import stat
from typing import Optional

from .plan import Job, Plan, Repeat, real_path, shown
from .progress import OutputClosed

STATUSES = ("converted", "skipped", "failed")
# The lone surrogates that surrogateescape makes of bytes that are not UTF-8.
_ESCAPED = re.compile("[\udc80-\udcff]")


def line(record: dict) -> str:
    text = json.dumps(record, ensure_ascii=False)
    return _ESCAPED.sub(lambda m: "\\u%04x" % ord(m.group()), text) + "\n"


# Longer than any report's first line: two names of PATH_MAX bytes, each byte
# of them escaped.
FIRST_LINE = 1 << 17


def refusal(path: str, planned: Plan) -> Optional[str]:
    """Why `path` can't be the report of the run `planned`, or None."""
    real = os.path.realpath(path)
    base = os.path.basename(real)
    folders = {}
    named = [(job.source, job.target, job.name) for job in planned.jobs + planned.skipped]
    named += [(os.path.abspath(r.name), r.target, r.name) for r in planned.refusals]
    for source, target, name in named:
        # Only names that end as the report's can be it: one string
        # comparison a file, folders resolved for the few that do.
        if os.path.basename(source) == base and real_path(source, folders) == real:
            return "it is one of the inputs"
        if target and os.path.basename(target) == base and real_path(target, folders) == real:
            return "it is the output of %s" % shown(name)
    try:
        info = os.stat(path)
    except OSError:
        return None   # a new file; opening it tells what is wrong with its folder
    if stat.S_ISDIR(info.st_mode):
        return "it is a folder"
    if not stat.S_ISREG(info.st_mode) or info.st_size == 0:
        return None   # a pipe or a terminal (/dev/stdout) takes the lines as a stream
    try:
        with open(path, "rb") as f:
            first = f.read(FIRST_LINE).split(b"\n", 1)[0]
        record = json.loads(first.decode("utf-8"))
    except (OSError, ValueError):
        record = None
    if isinstance(record, dict) and {"input", "status"} <= set(record):
        return None
    return ("it is a file that is not a report of lumitone-batch; name a new file (an "
            "earlier report is replaced)")


class Report:
    def __init__(self, path: str, gimp: str):
        # A new report each run: it holds every file of this run once, as the
        # files of a finished run are reported as skipped when it is resumed.
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o666)
        self.path = path
        self.lost = False   # a write failed: the run stops, and writes no more lines
        self.host = socket.gethostname()
        self.gimp = gimp
        self.targets = {}   # name -> output, for the failures, which come by name
        self.engines = {}   # name -> engine

    def know(self, planned: Plan) -> None:
        for item in planned.jobs + planned.skipped:
            self.targets[item.name] = item.target
        for item in planned.jobs:
            self.engines[item.name] = item.engine
        for refusal in planned.refusals:
            self.targets.setdefault(refusal.name, refusal.target)
        for repeat in planned.repeats:
            self.targets.setdefault(repeat.name, repeat.target)

    def write(self, name: str, status: str, reason: str = "", seconds: float = 0.0) -> None:
        record = {"input": os.path.abspath(name), "output": self.targets.get(name, ""),
                  "status": status, "reason": reason, "seconds": round(seconds, 4),
                  "host": self.host, "gimp": self.gimp, "engine": self.engines.get(name, "")}
        if self.lost:
            return
        data = line(record).encode("utf-8")
        # One write a line, on a descriptor opened to append: a line is whole
        # or missing, never cut by a kill between two writes.
        try:
            written = os.write(self.fd, data)
            if written != len(data):
                # A full disk took part of the line: the report ends with
                # the line before.
                try:
                    os.ftruncate(self.fd, os.fstat(self.fd).st_size - written)
                except OSError:
                    pass
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        except OSError as e:
            self.lost = True
            raise OutputClosed("could not write the report %s: %s" % (
                shown(self.path), e.strerror or e)) from None

    def converted(self, job: Job, seconds: float) -> None:
        self.engines[job.name] = job.engine
        self.write(job.name, "converted", seconds=seconds)

    def skipped(self, job: Job) -> None:
        self.write(job.name, "skipped", "its output exists")

    def repeated(self, repeat: Repeat) -> None:
        # The same name twice is one input, with one line.
        if os.path.abspath(repeat.name) != os.path.abspath(repeat.first):
            self.write(repeat.name, "skipped", "the same file as %s (converted once)" % (
                os.path.abspath(repeat.first)))

    def failed(self, name: str, reason: str) -> None:
        self.write(name, "failed", reason)

    def close(self) -> None:
        os.close(self.fd)


def tee(report: Report, converted, failed):
    """The progress's events, each also written to `report`."""
    # The report gets its line also when the progress can't be written.
    def both_converted(staged, seconds):
        try:
            converted(staged, seconds)
        finally:
            report.converted(staged.job, seconds)

    def both_failed(name, reason):
        try:
            failed(name, reason)
        finally:
            report.failed(name, reason)
    return both_converted, both_failed
