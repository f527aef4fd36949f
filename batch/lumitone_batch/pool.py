# SPDX-License-Identifier: GPL-3.0-or-later
"""The workers that convert the files, each taking one request at a time
from a pipe and answering on another (see `request`): headless GIMPs on
throwaway profiles running worker.scm, or lumitone-gegl-worker, the engine
on GEGL alone.

The pool starts them, feeds each the next file when it answers, replaces one
that ended or did not answer in time (killing its whole process group, file
plug-ins included), and lets them quit when no files are left. Every wait is
bounded: a worker's start, each file, the quit."""
import collections
import contextlib
import dataclasses
import math
import os
import selectors
import signal
import subprocess
import time
from typing import Callable, Deque, List, Optional, Sequence, Tuple

import lumitone_session

from . import environ, reasons, request
from .plan import shown
from .outputs import Staged, discard, finish, save_failure, sync_folders

# How lumitone-gegl-worker's errors of writing the output begin.
WRITING = ("GEGL could not save it", "its metadata could not be written",
           "the output could not be written")
# The GEGL engine's renames of outputs are made durable (and the files
# reported) together: a folder is flushed at most once in this long (the
# first file after a pause at once), or when this many files wait. A
# folder's flush took 0.2-4 ms on a shared disk, as long as a small file's
# conversion. Before any other message the files in place are reported, so
# the lines keep the order in which files were finished.
SETTLE_FILES = 256
SETTLE_SECONDS = 0.1
# Starts in a row that fail before the pool gives up starting a worker.
MAX_START_FAILURES = 3
# The signals that stop a run (the command raises KeyboardInterrupt on them).
STOPPING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


@contextlib.contextmanager
def held_off():
    """The signals that stop a run wait until the block is done: between an
    output's rename and its report line they would leave a file written and
    reported nowhere, so that a rerun takes it as an earlier run's. A signal
    that came just before is handled by the call that blocks them, so none
    is handled inside; one that comes inside is handled on leaving."""
    try:
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    except KeyboardInterrupt:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)
        raise
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@dataclasses.dataclass(frozen=True)
class Settings:
    host: Optional[lumitone_session.Host]   # None: no GIMP (--engine gegl)
    # What does the filter: on GIMP 2.10 the mean-hue-remap plug-in, on
    # GIMP 3 the GEGL operation (lumitone-mean-hue-remap.so) in its core.
    filter: str
    # The folder from which GIMP loads such a filter by itself ("" if unknown).
    system_filter_dir: str
    system_plugin_dir: str      # GIMP's own plug-in folder ("" if unknown)
    timeout: float              # seconds for one file
    start_timeout: float        # seconds for GIMP to start and be ready
    quit_timeout: float = 30    # seconds for GIMP to quit when no files are left
    lean_environ: bool = True   # the plug-ins' environment of `environ`
    accept_damaged: bool = False  # convert what a loader read of a damaged file
    gimprc: Sequence[str] = ()  # lines for each worker's gimprc
    gegl: Optional["GeglSettings"] = None   # the GEGL engine's, where it runs
    # Bytes of data each file plug-in may take (0: no limit; see environ).
    plugin_memory: int = 0


@dataclasses.dataclass(frozen=True)
class GeglSettings:
    worker: str                 # the lumitone-gegl-worker program
    operation: str              # the operation's module, loaded if GEGL lacks it
    threads: int                # GEGL threads in each worker
    cache_mib: int              # GEGL's tile cache in each worker
    timeout: float
    start_timeout: float
    quit_timeout: float = 30
    # Threads deflating one large PNG's strips (0: as many as GEGL's).
    deflate_threads: int = 0
    # The folder GEGL loads the system's operations from ("" if unknown).
    system_dir: str = ""
    # The environment variable that marks the run's processes for the reaper.
    mark: str = "LUMITONE_BATCH_RUN"


@dataclasses.dataclass
class Events:
    """What the pool tells its user."""
    converted: Callable[[Staged, float], None]
    failed: Callable[[str, str], None]        # (the file's name, the reason)
    warning: Callable[[str], None]
    # A file the GEGL engine handed back, for GIMP to convert (--engine
    # auto); None: such a file fails.
    handed_back: Optional[Callable[[Staged, str], None]] = None


# The modules in GEGL's own folder that hold the operations the GEGL worker
# uses (gegl:png-load, gegl:buffer-sink and -source, gegl:convert-format),
# each with its builds for newer CPUs. GEGL loads every module of its folder
# as it starts, 0.1 s of a worker's 0.13 s start (ffmpeg's, poppler's,
# OpenEXR's...); the worker is given only these, and loads the whole folder
# itself if a GEGL keeps those operations elsewhere.
GEGL_MODULES = ("gegl-common", "gegl-core", "png-load")


def gegl_modules(system_dir: str) -> List[str]:
    """The files of GEGL_MODULES in `system_dir`; [] unless each is there."""
    try:
        names = sorted(n for n in os.listdir(system_dir) if n.endswith(".so"))
    except OSError:
        return []
    found = [n for n in names if n.startswith(GEGL_MODULES)]
    if not all(any(n.startswith(m) for n in found) for m in GEGL_MODULES):
        return []
    return [os.path.join(system_dir, n) for n in found]


def worker_scm() -> str:
    """The Scheme side, beside this package (batch/ in the source tree,
    share/lumitone/ when installed), loaded after the host's dialect."""
    here = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    return os.path.join(here, "worker.scm")


def in_folder(path: str, folder: str) -> bool:
    return bool(folder) and os.path.dirname(os.path.realpath(path)) == os.path.realpath(folder)


def filter_setup(settings: Settings) -> dict:
    """The Session options that give a worker's GIMP the filter. GIMP skips a
    second plug-in of the same name (with a warning), and GEGL a second
    module of the same operation, so one that GIMP loads from its system
    folder by itself is not linked in again."""
    linked = [] if in_folder(settings.filter, settings.system_filter_dir) else [settings.filter]
    if settings.host.filter_kind == "plug-in":
        return {"plugins": {lumitone_session.identity.PLUGIN_BINARY: path for path in linked}}
    return {"plugins": {}, "gegl_ops": linked}


class Worker:
    """One worker process; it is sent a file only once it said it is ready.
    In the messages, `title` begins a sentence about a worker, `kind` says
    which, and `noun` is what "its ... was stopped" names."""
    title = kind = noun = "worker"
    # Whether the worker flushes each output to disk before it answers,
    # having checked each of its writes and the flush.
    syncs_outputs = False
    # Requests a worker may hold at once: one it converts, and the rest
    # waiting in its pipe, so that it never waits for the command between
    # two files (nor while the command flushes folders).
    depth = 1
    # How long a renamed output may wait for its folder's flush (SETTLE_SECONDS).
    settle_seconds = 0.0

    def __init__(self, number: int, requests: int, replies: int, log_path: str,
                 process: subprocess.Popen, start_timeout: float):
        self.number = number
        self.requests: Optional[int] = requests
        self.replies: Optional[int] = replies
        self.buffer = b""
        self.log_path = log_path
        self.process = process
        self.ready = False
        # The files sent and not yet answered, the one it converts first.
        self.sent: Deque[Staged] = collections.deque()
        self.started = time.monotonic()
        self.deadline = self.started + start_timeout
        self.log_offset = 0

    @property
    def staged(self) -> Optional[Staged]:
        """The file it converts, None if none."""
        return self.sent[0] if self.sent else None

    def send(self, files: List[Staged], timeout: float) -> None:
        """The files' requests in one write: each write wakes the worker."""
        if not self.sent:
            self.begin(timeout)
        self.sent.extend(files)
        os.write(self.requests, b"".join(request.encode(f.request()) for f in files))

    def begin(self, timeout: float) -> None:
        """The first file sent is the one it converts now."""
        self.log_offset = os.path.getsize(self.log_path)
        self.started = time.monotonic()
        self.deadline = self.started + timeout

    def answered(self, timeout: float) -> None:
        """The reply for the first file sent came."""
        self.sent.popleft()
        if self.sent:
            self.begin(timeout)

    def lines(self) -> List[str]:
        """Complete reply lines read so far."""
        try:
            while True:
                chunk = os.read(self.replies, 65536)
                if not chunk:
                    break
                self.buffer += chunk
        except BlockingIOError:
            pass
        *lines, self.buffer = self.buffer.split(b"\n")
        return [line.decode("ascii", "replace") for line in lines]

    def log_since(self, offset: int) -> str:
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def reason(self, error: str) -> str:
        """Why a file failed, from the worker's error text."""
        return error

    def damage(self) -> str:
        """What the loader said of a damaged file ("" if nothing)."""
        return ""

    def saving(self, error: str) -> bool:
        """Whether the error is one of writing the output."""
        return False

    def close_requests(self) -> None:
        """No more files: the worker reads the end of its pipe and quits."""
        if self.requests is not None:
            os.close(self.requests)
            self.requests = None

    def kill(self) -> None:
        """Ends the worker and everything in its process group."""
        lumitone_session.stop(self.process)

    def release(self) -> None:
        """Ends whatever is left of the worker."""
        self.kill()
        self.close_requests()
        if self.replies is not None:
            os.close(self.replies)
            self.replies = None


class GimpWorker(Worker):
    """One headless GIMP."""
    title = kind = noun = "GIMP"

    def __init__(self, number: int, root: str, settings: Settings):
        plugin_environ, wrapped = None, None
        if settings.lean_environ:
            empty = os.path.join(root, "no-gegl-operations")
            os.makedirs(empty, exist_ok=True)
            plugin_environ = environ.lean(empty)
            wrapped = environ.wrappers(settings.host, settings.system_plugin_dir,
                                       sorted(plugin_environ))
        wrapped, limited = environ.bounded(settings.system_plugin_dir, settings.plugin_memory,
                                           wrapped or {})
        self.session = lumitone_session.Session(
            settings.host, root, wrapped=wrapped or None,
            wrapped_data_limit=settings.plugin_memory if limited else 0,
            plugin_environ=plugin_environ,
            name="worker-%d-" % number, gimprc=settings.gimprc, **filter_setup(settings))
        requests, replies = self.session.file("requests"), self.session.file("replies")
        os.mkfifo(requests)
        os.mkfifo(replies)
        # Read-write opens never block on a pipe, and GIMP finds both ends
        # open whenever it gets to them.
        requests_fd = os.open(requests, os.O_RDWR)
        replies_fd = os.open(replies, os.O_RDWR | os.O_NONBLOCK)
        log_path = self.session.file("gimp.log")
        self.log = open(log_path, "wb")
        code = "(begin %s (load %s) %s)" % (
            self.session.dialect(), lumitone_session.scheme_string(worker_scm()),
            lumitone_session.scheme_call("lb-serve", requests, replies))
        process = self.session.popen([code], stdout=self.log, stderr=subprocess.STDOUT,
                                     umask=0o077)
        super().__init__(number, requests_fd, replies_fd, log_path, process,
                         settings.start_timeout)
        self.accept_damaged = settings.accept_damaged
        self.plugin_memory = settings.plugin_memory if limited else 0

    def reason(self, error: str) -> str:
        said = self.log_since(self.log_offset)
        starved = reasons.out_of_memory(said) if self.plugin_memory else None
        if starved is not None:
            return ("GIMP's %s needed more than the %g MiB of memory a file plug-in may take "
                    "(%s); raise --plugin-memory to convert it" % (
                        starved[0], self.plugin_memory / (1 << 20), starved[1]))
        return reasons.from_gimp(error, said)

    def saving(self, error: str) -> bool:
        return reasons.saving(error)

    def damage(self) -> str:
        said = reasons.damage(self.log_since(self.log_offset))
        if not said or self.accept_damaged:
            return ""
        return ("GIMP could load only part of it: %s (use --accept-damaged to convert "
                "what it read)" % said)

    def release(self) -> None:
        """Ends whatever is left of this GIMP and removes its profile."""
        super().release()
        self.log.close()
        self.session.close()


def module_folder(root: str, settings: GeglSettings) -> Tuple[str, List[str]]:
    """(the folder of modules that the GEGL workers under `root` share, the
    system's modules linked in it), made by the first. GEGL loads every
    module it finds in the folder it is given: ours, and GEGL_MODULES where
    the user has not set GEGL_PATH."""
    modules = os.path.join(root, "gegl-operations")
    system = [] if "GEGL_PATH" in os.environ else gegl_modules(settings.system_dir)
    if not os.path.isdir(modules):
        os.makedirs(modules)
        for module in [os.path.abspath(settings.operation)] + system:
            os.symlink(module, os.path.join(modules, os.path.basename(module)))
    return modules, system


class GeglWorker(Worker):
    """One lumitone-gegl-worker: file after file, GEGL started once for the
    first that needs it."""
    title, kind, noun = "The GEGL worker", "GEGL", "worker"
    syncs_outputs = True
    # It flushes outputs to disk, several at a time, while it converts the
    # next ones.
    depth = 12
    settle_seconds = SETTLE_SECONDS

    def saving(self, error: str) -> bool:
        return error.startswith(WRITING)

    def __init__(self, number: int, root: str, settings: GeglSettings):
        folder = os.path.join(root, "gegl-worker-%d" % number)
        os.makedirs(folder)
        modules, system = module_folder(root, settings)
        log_path = os.path.join(folder, "worker.log")
        down_read, down_write = os.pipe()
        up_read, up_write = os.pipe()
        try:
            with open(log_path, "wb") as log:
                process = subprocess.Popen(
                    [settings.worker, "--module-dir", modules, "--threads", str(settings.threads),
                     "--cache-mib", str(settings.cache_mib)] +
                    (["--deflate-threads", str(settings.deflate_threads)]
                     if settings.deflate_threads else []) +
                    (["--gegl-dir", settings.system_dir] if system else []),
                    stdin=down_read, stdout=up_write, stderr=log, start_new_session=True,
                    env=dict(os.environ, **{settings.mark: folder},
                             **environ.BABL_WITHOUT_CACHE,
                             **({"GEGL_PATH": modules} if system else {})), umask=0o077)
        except OSError:
            for fd in (down_read, down_write, up_read, up_write):
                os.close(fd)
            raise
        os.close(down_read)
        os.close(up_write)
        os.set_blocking(up_read, False)
        super().__init__(number, down_write, up_read, log_path, process, settings.start_timeout)


class Pool:
    """`settings`: a GIMP pool's (Settings) or a GEGL pool's (GeglSettings)."""

    def __init__(self, settings, root: str, events: Events):
        self.settings = settings
        self.root = root
        self.events = events
        self.kind = GimpWorker if isinstance(settings, Settings) else GeglWorker
        self.pending: Deque[Staged] = collections.deque()
        self.live: List[Worker] = []       # starting or converting a file
        self.retiring: List[Worker] = []   # told to quit
        self.selector = selectors.DefaultSelector()
        self.started = 0
        self.start_failures = 0
        # Outputs renamed into place, reported as converted once their
        # folders are flushed (settle); when that was last done.
        self.renamed: List[Tuple[Staged, float]] = []
        self.settled_at = -math.inf

    # ------------------------------------------------------------ the loop

    def start(self, count: int) -> None:
        """Starts `count` workers before their files are known: each starts
        its engine while the caller stages the files. They are told nothing
        until run()."""
        for _ in range(count - len(self.live)):
            self._start()

    def run(self, jobs: Sequence[Staged], count: int) -> None:
        self.pending.extend(jobs)
        self.start(min(count, len(self.pending)))
        while self.live or self.retiring:
            for key, _ in self.selector.select(timeout=self._wait_time()):
                self._read(key.data)
            now = time.monotonic()
            for worker in list(self.live):
                if worker.process.poll() is not None:
                    self._lost(worker, timed_out=False)
                elif now > worker.deadline:
                    self._lost(worker, timed_out=True)
            for worker in list(self.retiring):
                self._check_quit(worker, now)
            if self.renamed and (len(self.renamed) >= SETTLE_FILES or not self.live or
                                 now - self.settled_at >= self.kind.settle_seconds):
                self._settle()

    def _settle(self) -> None:
        if not self.renamed:
            return
        with held_off():
            failed = sync_folders(dict.fromkeys(os.path.dirname(s.job.target)
                                                for s, _ in self.renamed))
            self.settled_at = time.monotonic()
            # Every file in place is told, also after its reader went away
            # (the run then stops after the last of them).
            stop = None
            while self.renamed:
                staged, seconds = self.renamed.pop(0)
                why = failed.get(os.path.dirname(staged.job.target))
                try:
                    if why is None:
                        self.events.converted(staged, seconds)
                    else:
                        self.events.failed(staged.job.name, "could not write %s: %s" % (
                            shown(staged.job.target), why))
                except KeyboardInterrupt as e:
                    stop = stop or e
            if stop is not None:
                raise stop

    def close(self) -> None:
        """Ends every worker at once (an interrupt, an error). Outputs
        already in place are reported first: the reader must learn of each
        file written."""
        try:
            self._settle()
        finally:
            for worker in self.live + self.retiring:
                self._forget(worker)
            self.live, self.retiring = [], []

    def _wait_time(self) -> float:
        # Short enough to notice a worker that ended, which sends nothing.
        deadlines = [w.deadline for w in self.live + self.retiring]
        if self.renamed:
            deadlines.append(self.settled_at + self.kind.settle_seconds)
        return max(0.0, min([0.25] + [d - time.monotonic() for d in deadlines]))

    # ------------------------------------------------------------ workers

    def _start(self) -> None:
        worker = self.kind(self.started, self.root, self.settings)
        self.started += 1
        self.live.append(worker)
        self.selector.register(worker.replies, selectors.EVENT_READ, worker)

    def _forget(self, worker: Worker) -> None:
        # An interrupt may come between a worker's start and its registration.
        if worker.replies is not None and worker.replies in self.selector.get_map():
            self.selector.unregister(worker.replies)
        worker.release()

    def _feed(self, worker: Worker) -> None:
        if self.pending:
            # One that ended right after its answer gets no more: the loop
            # replaces it.
            # A worker holds more than one file only while there are
            # files enough for every worker to hold as many.
            depth = max(1, min(worker.depth, len(self.pending) // max(1, len(self.live))))
            if len(worker.sent) < depth and worker.process.poll() is None:
                worker.send([self.pending.popleft()
                             for _ in range(min(depth - len(worker.sent), len(self.pending)))],
                            self.settings.timeout)
            return
        if worker.sent:
            return
        worker.close_requests()
        worker.deadline = time.monotonic() + self.settings.quit_timeout
        self.live.remove(worker)
        self.retiring.append(worker)

    def _check_quit(self, worker: Worker, now: float) -> None:
        if worker.process.poll() is None and now <= worker.deadline:
            return
        if worker.process.poll() is None:
            self._settle()
            self.events.warning("%s worker %d did not quit within %g s after its last file; "
                                "stopped it" % (self.kind.kind, worker.number,
                                                self.settings.quit_timeout))
        self.retiring.remove(worker)
        self._forget(worker)

    # ------------------------------------------------------------ messages

    def _read(self, worker: Worker) -> None:
        answered = False
        for line in worker.lines():
            message = request.decode(line)
            if worker not in self.live:
                continue
            if message == request.READY:
                if not worker.ready:
                    worker.ready = True
                    self.start_failures = 0
                    answered = True
            elif worker.staged is not None:
                self._answered(worker, message, line)
                answered = True
        # The files for all the replies read go in one write.
        if answered and worker in self.live:
            self._feed(worker)

    def _answered(self, worker: Worker, reply: Optional[request.Reply], line: str) -> None:
        staged = worker.staged
        seconds = time.monotonic() - worker.started
        worker.answered(self.settings.timeout)
        if reply is None or reply.id != staged.job.index:
            reason = "%s sent an answer that makes no sense: %s" % (self.kind.title, line[:200])
        elif reply.handed_back and self.events.handed_back is not None:
            discard(staged)
            self.events.handed_back(staged, reply.error)
            return
        elif reply.ok:
            with held_off():
                reason = worker.damage() or finish(staged, synced=worker.syncs_outputs)
                if reason is None:
                    self.renamed.append((staged, seconds))
        else:
            reason = worker.reason(reply.error)
            if worker.saving(reply.error):
                reason = save_failure(staged, reason)
        if reason is not None:
            discard(staged)
            self._settle()
            self.events.failed(staged.job.name, reason)

    # ------------------------------------------------------------ failures

    def _lost(self, worker: Worker, timed_out: bool) -> None:
        """A worker that ended, or did not answer in time."""
        self._read(worker)  # what it said before it went
        if worker not in self.live or (not timed_out and worker.process.poll() is None):
            return
        if timed_out:
            worker.kill()
        self._settle()
        status = worker.process.returncode
        said = reasons.tail(worker.log_since(worker.log_offset))
        staged = worker.staged
        # The files behind the one it was converting go to another worker.
        waiting = list(worker.sent)[1:]
        for later in waiting:
            discard(later)
        self.pending.extendleft(reversed(waiting))
        self.live.remove(worker)
        self._forget(worker)
        if staged is not None:
            discard(staged)
            if timed_out:
                reason = ("%s did not finish it within %g s (its %s was stopped; "
                          "see --timeout)" % (self.kind.title, self.settings.timeout,
                                              self.kind.noun))
            else:
                reason = "%s ended while converting it (exit status %s)%s" % (
                    self.kind.title, status, ": " + said if said else "")
            self.events.failed(staged.job.name, reason)
            if self.pending:
                self._start()
            return
        if worker.ready:
            if self.pending:
                self.events.warning("%s worker %d ended between two files (exit status %s); "
                                    "starting another" % (self.kind.kind, worker.number, status))
                self._start()
            return
        self.start_failures += 1
        if timed_out:
            why = "%s did not start within %g s (see --start-timeout)" % (
                self.kind.title, self.settings.start_timeout)
        else:
            why = "%s ended before it was ready (exit status %s)%s" % (
                self.kind.title, status, ": " + said if said else "")
        if self.pending and self.start_failures < MAX_START_FAILURES:
            self.events.warning("%s; starting another" % why)
            self._start()
        elif self.pending and not self.live and self.events.handed_back is not None:
            self.events.warning("%s; GIMP converts the files instead" % why)
            while self.pending:
                self.events.handed_back(self.pending.popleft(), why)
        elif self.pending and not self.live:
            while self.pending:
                self.events.failed(self.pending.popleft().job.name,
                                   "%s could not be started: %s" % (self.kind.kind, why))
