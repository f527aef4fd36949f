# SPDX-License-Identifier: GPL-3.0-or-later
"""The status line on a terminal: one line, redrawn as files finish, with
the files done of all, the rate and the time left. Failures and warnings
are printed above it as lines of their own; the per-file lines of a run
whose output is not a terminal (a log, a pipe, a job's output file) are
left as they are."""
import collections
import os
import shutil
import time

# The rate is that of the last files, so that the instances' start at the
# beginning, or a slow stretch, does not weigh for the rest of the run.
WINDOW = 50


class OutputClosed(KeyboardInterrupt):
    """What the run writes can no longer be written: the reader of the
    progress went away (`| head`), or the file or device it goes to is full
    (a log on a disk that filled, /dev/full), or so is the report's. The
    run stops as after an interrupt, keeping the files finished so far:
    going on would convert files whose progress and report nobody gets."""

    def __init__(self, why: str, after: str = "files not reported as converted were not "
                                              "written"):
        super().__init__(why)
        self.why, self.after = why, after


STREAMS = {1: "the standard output", 2: "the standard error"}


def written(stream, action, after: str = ""):
    """`action()`, which writes to `stream`; a write that fails stops the
    run with OutputClosed."""
    try:
        return action()
    except OSError as e:
        why = silence(stream, e)
        if not after and not isinstance(e, BrokenPipeError):
            # The line of a file already in place may be the one that was
            # lost, so "reported" can't be the test of what was written.
            after = "outputs already in place were kept, the rest not written"
        raise (OutputClosed(why, after) if after else OutputClosed(why)) from None


def silence(stream, error: OSError) -> str:
    """Sends the rest of `stream` nowhere, so that nothing written to it
    later, Python's own flush at exit included, fails again; returns what
    went wrong."""
    try:
        fd = stream.fileno()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, fd)
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        fd = None
    if isinstance(error, BrokenPipeError):
        return "the output was closed"
    return "could not write to %s: %s" % (STREAMS.get(fd, "the output"),
                                          error.strerror or error)


def terminal(stream) -> bool:
    try:
        return stream.isatty() and os.environ.get("TERM", "") != "dumb"
    except (AttributeError, ValueError):
        return False


def duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min %02d s" % divmod(seconds, 60)
    return "%d h %02d min" % (seconds // 3600, seconds % 3600 // 60)


class Meter:
    def __init__(self, stream, total: int):
        self.stream, self.total = stream, total
        self.began = time.monotonic()
        self.times = collections.deque([self.began], maxlen=WINDOW + 1)
        self.shown = ""

    def line(self, done: int, failures: int, now: float) -> str:
        span = now - self.times[0]
        rate = (len(self.times) - 1) / span if span > 0 else 0.0
        text = "[%*d/%d] %.1f files/s" % (len(str(self.total)), done, self.total, rate)
        if failures:
            text += ", %d failed" % failures
        if 0 < done < self.total and rate > 0:
            text += ", %s left" % duration((self.total - done) / rate)
        return text

    def finished(self, done: int, failures: int) -> None:
        now = time.monotonic()
        self.times.append(now)
        self.draw(self.line(done, failures, now))

    def draw(self, text: str) -> None:
        width = shutil.get_terminal_size((80, 24)).columns
        self.shown = text[:max(1, width - 1)]
        self.stream.write("\r" + self.shown + "\x1b[K")
        self.stream.flush()

    def clear(self) -> None:
        """Before a line of its own; `restore` draws the status again."""
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def restore(self) -> None:
        if self.shown:
            self.draw(self.shown)
