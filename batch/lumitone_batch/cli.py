"""lumitone-batch: recolours image files with Mean Hue Remap in headless GIMP
(the GIMP 3 that is installed, else GIMP 2.10).

Usage: lumitone-batch [options] FILE... --output DIR
       lumitone-batch [options] --in-place FILE...

Each file is loaded by GIMP, every layer is converted, and the result is saved
in the format that its output name gives: DIR/<input's name>, or with
--format EXT the input's name with that extension. Formats that hold one layer
get the visible layers merged, as an export from GIMP would. Grayscale and
indexed images are made RGB first unless --keep-mode is given.

Several GIMP instances run side by side (--jobs, default one per core), each
with a private throwaway profile. Every output is written under a temporary
name in its own folder and renamed when complete, and an input is never
replaced unless --in-place is given. A file that GIMP does not finish within
--timeout seconds is reported as failed and its GIMP replaced. The exit
status is 1 when any file failed, 2 for a usage error.
"""
import argparse
import dataclasses
import os
import shutil
import signal
import sys
import tempfile
import time
from typing import Callable

import lumitone_session

from . import cpus, environ, locks, progress, report, scope, shards
from .outputs import discard, stage
from .plan import Options, plan, shown
from .pool import Events, Pool, Settings

# Long enough for the largest pictures people convert on a slow machine: a
# 12-megapixel PNG takes up to 40 s here, nearly all of it zlib at GIMP's
# level 9, so this covers some 150 megapixels; short enough that a file whose
# loader hangs holds up one instance for minutes, not for ever.
DEFAULT_TIMEOUT = 600
# A new profile makes GIMP ask every plug-in what it offers: about 5 s here,
# many times that when many instances start at once on a busy machine.
DEFAULT_START_TIMEOUT = 120


class Progress:
    """One line for every finished file, and the total at the end."""

    def __init__(self, total: int, out=sys.stdout, err=sys.stderr):
        self.total, self.out, self.err = total, out, err
        self.finished = self.failures = 0
        self.skipped = self.ignored = 0   # outputs that exist; not images, in a walk
        self.replaced = 0                 # outputs converted over ones that were there
        self.began = time.monotonic()
        # On a terminal, one status line instead of a line a file.
        self.meter = progress.Meter(out, total) if progress.terminal(out) else None

    def _prefix(self) -> str:
        self.finished += 1
        return "[%*d/%d]" % (len(str(self.total)), self.finished, self.total)

    def converted(self, staged, seconds: float) -> None:
        self.replaced += staged.job.replaces
        if self.meter is not None:
            self._prefix()
            self.meter.finished(self.finished, self.failures)
            return
        print("%s %s -> %s (%.2f s)" % (self._prefix(), shown(staged.job.name),
                                        shown(staged.job.target), seconds),
              file=self.out, flush=True)

    def failed(self, name: str, reason: str) -> None:
        self.failures += 1
        if self.meter is not None:
            self.meter.clear()
        print("%s FAILED %s: %s" % (self._prefix(), shown(name), reason),
              file=self.err, flush=True)
        if self.meter is not None:
            self.meter.finished(self.finished, self.failures)

    def warning(self, text: str) -> None:
        if self.meter is not None:
            self.meter.clear()
        print("lumitone-batch: %s" % text, file=self.err, flush=True)
        if self.meter is not None:
            self.meter.restore()

    def summary(self) -> None:
        if self.meter is not None:
            self.meter.clear()
        elapsed = time.monotonic() - self.began
        converted = self.total - self.failures
        passed = "".join(", %d %s" % (n, what) for n, what in [
            (self.skipped, "skipped (outputs exist)"),
            (self.replaced, "replaced outputs that were there"),
            (self.ignored, "ignored (hidden or not images)")] if n)
        print("%d file%s: %d converted, %d failed%s in %.1f s (%.1f files/s)" % (
            self.total + self.skipped, "" if self.total + self.skipped == 1 else "s", converted,
            self.failures, passed, elapsed,
            converted / elapsed if elapsed > 0 else 0.0), file=self.out, flush=True)


def run(args, settings: Settings) -> int:
    options = Options(output=args.output, in_place=args.in_place, format=args.format,
                      keep_mode=args.keep_mode, png_compression=args.png_compression,
                      skip_existing=args.skip_existing, shard=args.shard)
    try:
        taken = scope.gather(args.files, args.files_from, args.null, args.recursive,
                             args.follow_links, options)
    except OSError as e:
        print("lumitone-batch: could not read --files-from %s: %s" % (
            shown(args.files_from), e.strerror or e), file=sys.stderr)
        return 2
    planned = taken.plan
    if args.dry_run:
        return scope.dry_run(taken, min(args.jobs, len(planned.jobs)), args.jobs_why, sys.stdout)
    progress = Progress(len(planned.jobs) + len(planned.refusals))
    progress.skipped, progress.ignored = len(planned.skipped), len(taken.ignored)
    converted, failed = progress.converted, progress.failed
    reported = None
    if args.report:
        try:
            reported = report.Report(args.report, settings.host.console)
        except OSError as e:
            print("lumitone-batch: could not write the report %s: %s" % (
                shown(args.report), e.strerror or e), file=sys.stderr)
            return 2
        reported.know(planned)
        converted, failed = report.tee(reported, converted, failed)
        for job in planned.skipped:
            reported.skipped(job)
    for refusal in planned.refusals:
        failed(refusal.name, refusal.reason)
    root = tempfile.mkdtemp(prefix="lumitone-batch-")
    pool = Pool(settings, root, Events(converted, failed, progress.warning))
    staged = []
    claimed = []
    try:
        for job in planned.jobs:
            held = locks.claim(job.target)
            if held is not None:
                failed(job.name, held)
                continue
            claimed.append(job.target)
            try:
                staged.append(stage(job, root))
            except OSError as e:
                failed(job.name, "could not make the output folder %s: %s" % (
                    shown(os.path.dirname(job.target)), e.strerror or e))
        pool.run(staged, args.jobs)
    finally:
        pool.close()
        # An interrupt leaves no temporary output behind.
        for item in staged:
            discard(item)
        for target in claimed:
            locks.release(target)
        shutil.rmtree(root, ignore_errors=True)
        if reported is not None:
            reported.close()
    progress.summary()
    return 1 if progress.failures else 0


OPERATION_FILE = lumitone_session.identity.OPERATION_FILE
PLUGIN_BINARY = lumitone_session.identity.PLUGIN_BINARY


def executable(path) -> bool:
    return bool(path) and os.access(path, os.X_OK) and os.path.isfile(path)


def find_plugin(args, configured):
    """The plug-in (GIMP 2.10): given, configured, or in the user's profile."""
    candidates = [args.plugin, os.environ.get("LUMITONE_PLUGIN"), configured.plugin,
                  os.path.join(args.host.plugin_dir(args.host.user_profile()), PLUGIN_BINARY,
                               PLUGIN_BINARY)]
    return next((path for path in candidates if executable(path)), None)


def find_operation(args, configured):
    """The GEGL operation (GIMP 3): given, configured, or where GEGL looks
    for a user's operations or the system's."""
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    candidates = [args.operation, os.environ.get("LUMITONE_GEGL_OP"), configured.operation,
                  os.path.join(data_home, "gegl-0.4", "plug-ins", OPERATION_FILE)]
    if configured.system_gegl_dir:
        candidates.append(os.path.join(configured.system_gegl_dir, OPERATION_FILE))
    return next((path for path in candidates
                 if path and os.path.isfile(path) and os.access(path, os.R_OK)), None)


@dataclasses.dataclass(frozen=True)
class FilterKind:
    """How lumitone-batch finds what applies the filter, by Host.filter_kind."""
    find: Callable                 # (args, configured) -> the file, or None
    missing: str                   # the error when it is not found
    # (configured, GIMP's own plug-in folder) -> the folder GIMP loads it from
    system_dir: Callable


FILTER_KINDS = {
    "plug-in": FilterKind(
        find_plugin, "the %s plug-in for %%s was not found; install it or pass --plugin" % (
            PLUGIN_BINARY),
        lambda configured, plugin_dir: os.path.join(plugin_dir, PLUGIN_BINARY) if plugin_dir else ""),
    "operation": FilterKind(
        find_operation, "the GEGL operation %s for %%s was not found; install it or pass "
        "--operation" % OPERATION_FILE,
        lambda configured, plugin_dir: configured.system_gegl_dir),
}


def seconds(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0 seconds")
    return value


def compression(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 9:
        raise argparse.ArgumentTypeError("must be 0 (none) to 9 (smallest)")
    return value


def parse_args(argv, configured):
    parser = argparse.ArgumentParser(
        prog="lumitone-batch", usage="%(prog)s [options] FILE... --output DIR",
        description=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="image files to convert (folders with --recursive)")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="folder for the converted files (made if missing)")
    parser.add_argument("--in-place", action="store_true",
                        help="replace each input with its converted version")
    parser.add_argument("-f", "--format", metavar="EXT",
                        help="save as this format (png, jpg, xcf, ...) instead of the input's")
    parser.add_argument("--keep-mode", action="store_true",
                        help="keep grayscale and indexed images in their mode "
                             "(by default they are made RGB to show the colours)")
    parser.add_argument("--png-compression", type=compression, metavar="N",
                        help="zlib level of PNG outputs, 0 (fastest, largest) to 9 "
                             "(default: GIMP's own, 9)")
    parser.add_argument("-j", "--jobs", type=int, metavar="N",
                        help="GIMP instances side by side (default: one per CPU this process "
                             "may use; never more than files, nor than the memory holds)")
    parser.add_argument("--gimp-memory", type=float, default=cpus.GIMP_MEMORY_MIB,
                        metavar="MIB",
                        help="memory one GIMP instance is taken to need, which caps the "
                             "instances (default %(default)g; 0: no cap)")
    parser.add_argument("--timeout", type=seconds, default=DEFAULT_TIMEOUT, metavar="SECONDS",
                        help="give up a file that GIMP has not finished in this time and "
                             "replace its GIMP (default %(default)s)")
    parser.add_argument("--start-timeout", type=seconds, default=DEFAULT_START_TIMEOUT,
                        metavar="SECONDS",
                        help="time for a GIMP instance to start (default %(default)s)")
    parser.add_argument("--plugin", metavar="PATH",
                        help="GIMP 2.10: the mean-hue-remap plug-in binary to use "
                             "(default: the installed one)")
    parser.add_argument("--operation", metavar="PATH",
                        help="GIMP 3: the GEGL operation %s to use "
                             "(default: the installed one)" % OPERATION_FILE)
    parser.add_argument("--gimp", metavar="PROGRAM",
                        help="the headless GIMP to run, GIMP 2.10's or GIMP 3's (default: "
                             "GIMP 3's gimp-console if it is installed, else GIMP 2.10's)")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="walk the folders given; the output tree mirrors theirs (hidden "
                             "files and files that are not images are passed over)")
    parser.add_argument("--follow-links", action="store_true",
                        help="with --recursive, also walk symbolic links to folders")
    parser.add_argument("--skip-existing", action="store_true",
                        help="take an output that exists as done (outputs appear only "
                             "when complete), so that a run can be resumed")
    parser.add_argument("--files-from", metavar="FILE",
                        help="also convert the files named in FILE, one a line ('-': stdin)")
    parser.add_argument("-0", "--null", action="store_true",
                        help="names in --files-from are separated by NUL, not newline")
    parser.add_argument("--dry-run", action="store_true",
                        help="show what would be converted, skipped, refused and ignored, "
                             "and why, without starting GIMP")
    parser.add_argument("--report", metavar="FILE",
                        help="write a JSON line for every file to FILE as it finishes")
    parser.add_argument("--shard", metavar="K/N",
                        help="convert only share K (0 to N-1) of N, the same on every host; "
                             "auto: from a Slurm job array or a Kubernetes Indexed Job")
    args = parser.parse_args(argv)
    if not args.files and args.files_from is None:
        parser.error("no files given (FILE... or --files-from)")
    if args.skip_existing and args.in_place:
        parser.error("--skip-existing needs --output: in place, every output exists")
    if args.null and args.files_from is None:
        parser.error("-0 needs --files-from")
    try:
        args.shard = shards.parse(args.shard) if args.shard else None
    except shards.ShardError as e:
        parser.error(str(e))
    if args.in_place == bool(args.output):
        parser.error("give exactly one of --output DIR and --in-place")
    if args.in_place and args.format:
        parser.error("--format needs --output: in place, a file keeps its name")
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.gimp_memory < 0:
        parser.error("--gimp-memory must be 0 or more")
    asked = args.jobs
    args.jobs, args.jobs_why, capped = cpus.jobs(args.jobs, args.gimp_memory)
    if capped and asked is not None:
        print("lumitone-batch: %d GIMP instances, not %d: %s" % (args.jobs, asked, args.jobs_why),
              file=sys.stderr)
    if args.dry_run:
        return args   # starts no GIMP, so needs none
    if args.gimp is not None and shutil.which(args.gimp) is None:
        parser.error("%s was not found; install GIMP (Debian: gimp)" % args.gimp)
    try:
        args.host = (lumitone_session.find_host() if args.gimp is None
                     else lumitone_session.identify_host(args.gimp))
    except lumitone_session.SessionError as e:
        parser.error(str(e))
    kind = FILTER_KINDS[args.host.filter_kind]
    args.filter = kind.find(args, configured)
    if args.filter is None:
        parser.error(kind.missing % args.host.title)
    return args


@dataclasses.dataclass(frozen=True)
class Configured:
    """What the build or the package put in place ("" where it put nothing)."""
    plugin: str = ""             # the GIMP 2.10 plug-in
    operation: str = ""          # the GEGL operation
    system_plugin_dirs: str = ""  # "gimp2=DIR;gimp3=DIR": GIMP's own plug-in folders
    system_gegl_dir: str = ""     # the folder GEGL loads the system's operations from

    def system_plugin_dir(self, host: lumitone_session.Host) -> str:
        dirs = dict(entry.partition("=")[::2]
                    for entry in self.system_plugin_dirs.split(";") if entry)
        return dirs.get(host.name, "")


def main(argv=None, configured: Configured = Configured()) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv, configured)
    if args.dry_run:
        return run(args, None)
    system_plugin_dir = configured.system_plugin_dir(args.host)
    system_filter_dir = FILTER_KINDS[args.host.filter_kind].system_dir(configured,
                                                                        system_plugin_dir)
    settings = Settings(
        host=args.host, filter=args.filter, system_filter_dir=system_filter_dir,
        system_plugin_dir=system_plugin_dir, timeout=args.timeout,
        start_timeout=args.start_timeout, lean_environ=environ.enabled(system_plugin_dir))
    # A termination cleans up like an interrupt: workers killed, temporary
    # outputs removed, no file left half written.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return run(args, settings)
    except KeyboardInterrupt:
        print("lumitone-batch: interrupted; files not reported as converted were not written",
              file=sys.stderr)
        return 130


def interrupted(signum, frame):
    raise KeyboardInterrupt
