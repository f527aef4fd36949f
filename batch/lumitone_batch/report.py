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
  status   "converted", "skipped" (--skip-existing: the output exists) or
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
`os.fsencode` give back the name's exact bytes, and `names` below does both."""
import json
import os
import re
import socket
from typing import List, Optional

from .plan import Job, Plan

STATUSES = ("converted", "skipped", "failed")
# The lone surrogates that surrogateescape makes of bytes that are not UTF-8.
_ESCAPED = re.compile("[\udc80-\udcff]")


def line(record: dict) -> str:
    text = json.dumps(record, ensure_ascii=False)
    return _ESCAPED.sub(lambda m: "\\u%04x" % ord(m.group()), text) + "\n"


def names(path: str, status: Optional[str] = None) -> List[bytes]:
    """The inputs of a report (of one status), as bytes: for --files-from -0
    when retrying what failed."""
    found = []
    with open(path, encoding="utf-8") as f:
        for text in f:
            record = json.loads(text)
            if status is None or record["status"] == status:
                found.append(os.fsencode(record["input"]))
    return found


class Report:
    def __init__(self, path: str, gimp: str):
        # A new report each run: it holds every file of this run once, as the
        # files of a finished run are reported as skipped when it is resumed.
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o666)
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

    def write(self, name: str, status: str, reason: str = "", seconds: float = 0.0) -> None:
        record = {"input": os.path.abspath(name), "output": self.targets.get(name, ""),
                  "status": status, "reason": reason, "seconds": round(seconds, 4),
                  "host": self.host, "gimp": self.gimp, "engine": self.engines.get(name, "")}
        # One write a line, on a descriptor opened to append: a line is whole
        # or missing, never cut by a kill between two writes.
        os.write(self.fd, line(record).encode("utf-8"))

    def converted(self, job: Job, seconds: float) -> None:
        self.engines[job.name] = job.engine
        self.write(job.name, "converted", seconds=seconds)

    def skipped(self, job: Job) -> None:
        self.write(job.name, "skipped", "its output exists")

    def failed(self, name: str, reason: str) -> None:
        self.write(name, "failed", reason)

    def close(self) -> None:
        os.close(self.fd)


def tee(report: Report, converted, failed):
    """The progress's events, each also written to `report`."""
    def both_converted(staged, seconds):
        converted(staged, seconds)
        report.converted(staged.job, seconds)

    def both_failed(name, reason):
        failed(name, reason)
        report.failed(name, reason)
    return both_converted, both_failed
