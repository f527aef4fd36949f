# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch: recolours image files with Mean Hue Remap in headless GIMP
(the GIMP 3 that is installed, else GIMP 2.10).

Usage: lumitone-batch [options] FILE... --output DIR
       lumitone-batch [options] --in-place FILE...

Each file is loaded by GIMP, every layer is converted, and the result is saved
in the format that its output name gives: DIR/<input's name>, or with
--format EXT the input's name with that extension. Formats that hold one layer
get the visible layers merged, as an export from GIMP would. Grayscale and
indexed images are made RGB first unless --keep-mode is given.

Where GIMP is not needed for the result, GEGL converts the file alone, many
times faster (--engine, default auto): PNG to PNG, JPEG to JPEG or PNG, and
TIFF to TIFF, as the GIMP of the run exports them. Several
workers run side by side (--jobs, default one per CPU it may use), each
with a private throwaway profile. Every output is written under a temporary
name in its own folder and renamed when complete, and an input is never
replaced unless --in-place is given. A file that GIMP does not finish within
--timeout seconds is reported as failed and its GIMP replaced. The exit
status is 1 when any file failed, 2 for a usage error.

While a run writes an output it holds a lock file beside it
(.lumitone-batch-HASH.lock); another run that would write the same output
refuses that file and names the holder. On a terminal, progress is one line,
redrawn, with the files done, the rate and the time left; otherwise a line
for every file.
"""
import argparse
import dataclasses
import math
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Callable, Optional

import lumitone_session

from . import cpus, engines, environ, header, locks, progress, report, scope, shards, tiff
from .progress import OutputClosed, written
from .outputs import discard, remove_stale, stage
from .reaper import Reaper
from .plan import Options, plan, shown
from .pool import STOPPING, Events, GeglSettings, Pool, Settings

# Long enough for the largest pictures people convert on a slow machine: a
# 12-megapixel PNG takes up to 40 s here, nearly all of it zlib at GIMP's
# level 9, so this covers some 150 megapixels; short enough that a file whose
# loader hangs holds up one instance for minutes, not for ever.
DEFAULT_TIMEOUT = 600
# GIMP holds an 8-bit RGBA layer in 4 bytes a pixel and the filter's result
# in as many again: 2^28 pixels (16384 x 16384) is some 2 GiB in one GIMP,
# above every camera's pictures and most scans, while a file that claims
# more (a decompression bomb claims billions) fails at once.
DEFAULT_MAX_PIXELS = 1 << 28
# What each of GIMP's file plug-ins may take (RLIMIT_DATA; see environ):
# room for a loader that holds a whole 8-bit RGBA picture of
# DEFAULT_MAX_PIXELS (1 GiB) beside its own start (about 130-250 MiB here);
# a bomb that a header read does not catch fails at this size, in seconds.
DEFAULT_PLUGIN_MEMORY_MIB = 2048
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
        self.repeats = 0                  # names of a file named before
        self.began = time.monotonic()
        # On a terminal, one status line instead of a line a file.
        self.meter = progress.Meter(out, total) if progress.terminal(out) else None

    def _prefix(self) -> str:
        self.finished += 1
        return "[%*d/%d]" % (len(str(self.total)), self.finished, self.total)

    def _draw(self, action) -> None:
        if self.meter is not None:
            written(self.out, action)

    def converted(self, staged, seconds: float) -> None:
        self.replaced += staged.job.replaces
        if self.meter is not None:
            self._prefix()
            self._draw(lambda: self.meter.finished(self.finished, self.failures))
            return
        say("%s %s -> %s (%.2f s)" % (self._prefix(), shown(staged.job.name),
                                      shown(staged.job.target), seconds), self.out)

    def failed(self, name: str, reason: str) -> None:
        self.failures += 1
        self._draw(lambda: self.meter.clear())
        say("%s FAILED %s: %s" % (self._prefix(), shown(name), reason), self.err)
        self._draw(lambda: self.meter.finished(self.finished, self.failures))

    def warning(self, text: str) -> None:
        self._draw(lambda: self.meter.clear())
        say("lumitone-batch: %s" % text, self.err)
        self._draw(lambda: self.meter.restore())

    def summary(self) -> None:
        self._draw(lambda: self.meter.clear())
        elapsed = time.monotonic() - self.began
        converted = self.total - self.failures
        passed = "".join(", %d %s" % (n, what) for n, what in [
            (self.skipped, "skipped (outputs exist)"),
            (self.replaced, "replaced outputs that were there"),
            (self.repeats, "duplicate name%s (converted once)" % (
                "" if self.repeats == 1 else "s")),
            (self.ignored, "ignored (hidden or not images)")] if n)
        say("%d file%s: %d converted, %d failed%s in %.1f s (%.1f files/s)" % (
            self.total + self.skipped, "" if self.total + self.skipped == 1 else "s", converted,
            self.failures, passed, elapsed, converted / elapsed if elapsed > 0 else 0.0), self.out)


def say(line: str, stream) -> None:
    written(stream, lambda: print(line, file=stream, flush=True))


def run(args, settings: Settings) -> int:
    options = Options(output=args.output, in_place=args.in_place, format=args.format,
                      keep_mode=args.keep_mode, png_compression=args.png_compression,
                      skip_existing=args.skip_existing, shard=args.shard,
                      max_pixels=args.max_pixels or None)
    try:
        taken = scope.gather(args.files, args.files_from, args.null, args.recursive,
                             args.follow_links, options)
    except OSError as e:
        print("lumitone-batch: could not read --files-from %s: %s" % (
            shown(args.files_from), e.strerror or e), file=sys.stderr)
        return 2
    tiffs = args.engine != "gimp" and not args.gegl_missing and any(
        tiff.is_tiff_name(j.source) or tiff.is_tiff_name(j.target) for j in taken.plan.jobs)
    asks = args.engine != "gimp" and not args.gegl_missing and args.host is not None
    planned = taken.plan = engines.assign(
        taken.plan, args.engine, args.gegl_missing, args.host.version if args.host else None,
        worker_says(args.gegl_worker, "--tiff-export") if tiffs else None,
        worker_says(args.gegl_worker, "--gimp-export") if asks else None)
    unfit = args.report and report.refusal(args.report, planned)
    if unfit:
        print("lumitone-batch: --report %s: %s" % (shown(args.report), unfit), file=sys.stderr)
        return 2
    if args.dry_run:
        return written(sys.stdout, lambda: scope.dry_run(
            taken, min(args.jobs, len(planned.jobs)), args.jobs_why, sys.stdout),
            after="the listing is not complete")
    progress = Progress(len(planned.jobs) + len(planned.refusals))
    progress.skipped, progress.ignored = len(planned.skipped), len(taken.ignored)
    converted, failed = progress.converted, progress.failed
    reported = None
    if args.report:
        try:
            reported = report.Report(args.report, os.path.basename(settings.host.console)
                                     if settings.host else "")
        except OSError as e:
            print("lumitone-batch: could not write the report %s: %s" % (
                shown(args.report), e.strerror or e), file=sys.stderr)
            return 2
        reported.know(planned)
        converted, failed = report.tee(reported, converted, failed)
        for job in planned.skipped:
            reported.skipped(job)
    released = set()

    def converted_and_unlocked(staged, seconds, told=converted):
        # An output in place needs its lock no longer: unlocked now, while
        # the workers convert, not all at the end of the run.
        try:
            told(staged, seconds)
        finally:
            locks.release(staged.job.target)
            released.add(staged.job.target)
    converted = converted_and_unlocked
    for refusal in planned.refusals:
        failed(refusal.name, refusal.reason)
    progress.repeats = len(planned.repeats)
    for repeat in planned.repeats:
        progress.warning("%s is the same file as %s: converted once" % (
            shown(repeat.name), shown(repeat.first)))
        if reported is not None:
            reported.repeated(repeat)
    root = tempfile.mkdtemp(prefix="lumitone-batch-")
    marks = [settings.gegl.mark] if settings.gegl else []
    reaper = Reaper(",".join(([settings.host.profile_variable] if settings.host else []) + marks),
                    root)
    handed_back = []
    why_gimp = {}   # output -> why the GEGL engine handed its file back

    def hand_back(item, why):
        # GIMP's rules decide such a file (damage, --accept-damaged).
        why_gimp[item.job.target] = why
        handed_back.append(dataclasses.replace(
            item, job=dataclasses.replace(item.job, engine="gimp")))
    pools = []
    staged = []
    claimed = []
    folders = set()
    try:
        count = affordable_jobs(args.jobs, progress.warning)
        gegl_pool = None
        gegl_jobs = sum(1 for job in planned.jobs if job.engine == "gegl")
        if gegl_jobs:
            # Fewer files than workers: the cores left idle deflate each
            # file's strips side by side instead. The workers start
            # while the outputs are locked and staged.
            workers = min(count, gegl_jobs)
            gegl_settings = dataclasses.replace(settings.gegl, threads=max(
                settings.gegl.threads, cpus.usable_cpus()[0] // workers))
            gegl_pool = Pool(gegl_settings, root, Events(
                converted, failed, progress.warning,
                handed_back=hand_back if args.engine == "auto" else None))
            pools.append(gegl_pool)
            gegl_pool.start(workers)
        for job in planned.jobs:
            too_large = oversized(job.source, args.max_pixels)
            if too_large:
                failed(job.name, too_large)
                continue
            # Listed first: a signal inside claim() leaves no lock behind.
            # Only this run's own locks are released.
            claimed.append(job.target)
            held = locks.claim(job.target)
            if held is not None:
                claimed.pop()
                failed(job.name, held)
                continue
            try:
                staged.append(stage(job, root))
            except OSError as e:
                failed(job.name, "could not make the output folder %s: %s" % (
                    shown(os.path.dirname(job.target)), e.strerror or e))
                continue
            if os.path.dirname(job.target) not in folders:
                folders.add(os.path.dirname(job.target))
                remove_stale(os.path.dirname(job.target))
        if gegl_pool is not None:
            # Workers with no file left to them quit.
            gegl_pool.run([item for item in staged if item.job.engine == "gegl"], count)
        gimp = [item for item in staged if item.job.engine == "gimp"] + handed_back
        if gimp and settings.host is None:
            # --engine auto without GIMP: what GEGL could not take fails alone.
            for item in gimp:
                why = why_gimp.get(item.job.target) or engines.gegl_refusal(item.job)
                failed(item.job.name, "%s, so it needs GIMP: %s" % (why, args.gimp_missing))
        elif gimp:
            pools.append(Pool(settings, root, Events(converted, failed, progress.warning)))
            pools[-1].run(gimp, count)
    finally:
        for pool in pools:
            pool.close()
        # An interrupt leaves no temporary output behind. A converted
        # file's was renamed into place.
        for item in staged:
            if item.job.target not in released:
                discard(item)
        for target in claimed:
            if target not in released:
                locks.release(target)
        shutil.rmtree(root, ignore_errors=True)
        if reported is not None:
            reported.close()
        reaper.close()
    progress.summary()
    return 1 if progress.failures else 0


def oversized(path: str, limit: int):
    """Why the file is refused for the size its header claims, or None."""
    size = header.size(path)
    if not limit or size is None or size[0] * size[1] <= limit:
        return None
    return ("it claims %d x %d pixels, more than --max-pixels %d; raise --max-pixels to "
            "convert it" % (size[0], size[1], limit))


def pixel_count(text: str) -> int:
    units = {"k": 10 ** 3, "m": 10 ** 6, "g": 10 ** 9}
    scale = units.get(text[-1:].lower(), 1)
    try:
        value = int(text[:-1] if scale > 1 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError("must be a number of pixels (such as 300M)") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (no limit) or more")
    return value


def memory_share(jobs: int) -> Optional[int]:
    """Bytes of image data each of `jobs` workers may keep in memory: half
    of the machine's memory among them, at least 256 MiB each."""
    try:
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return None
    return max(memory // (2 * jobs), 256 << 20)


def cache_share(jobs: int) -> int:
    """The GEGL engine's tile cache for each worker, in MiB (0: GEGL's own)."""
    share = memory_share(jobs)
    return 0 if share is None else share >> 20


def memory_settings(jobs: int) -> list:
    """gimprc lines that bound the memory of each GIMP. GIMP keeps up to its
    tile cache of image data in memory and swaps the rest to its profile's
    folder; its default cache is half of the machine's memory, in every one
    of the instances. Sharing half of the memory among them keeps a run of
    many large images within the machine."""
    share = memory_share(jobs)
    return [] if share is None else ["(tile-cache-size %dM)" % (share >> 20)]


# GIMP's own temporary files go into its profile, which goes with the run:
# by default GIMP 2.10 makes $TMPDIR/gimp/2.10 and leaves it behind.
TEMPORARY_FILES = ['(temp-path "${gimp_dir}/tmp")']


# Open files that one worker needs (its two pipes, its log, a pipe while it
# starts) with room to spare, and those of the command itself.
FILES_PER_WORKER = 6
FILES_OF_COMMAND = 16
# Open files each GIMP needs to start, measured with a new profile: GIMP
# 2.10.34 starts with 24; GIMP 3.0.4 fails with 128 and starts with 256.
GIMP_OPEN_FILES = {"gimp2": 32, "gimp3": 256}


def open_files() -> int:
    """The limit on open files, raised to its hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


def too_few_open_files(host) -> Optional[str]:
    soft = open_files()
    need = GIMP_OPEN_FILES.get(host.name, max(GIMP_OPEN_FILES.values()))
    if soft == resource.RLIM_INFINITY or soft >= need:
        return None
    return ("%d open files allowed (ulimit -n), and GIMP needs about %d to start; raise "
            "the limit (ulimit -n %d)" % (soft, need, need))


def affordable_jobs(jobs: int, warn) -> int:
    """As many workers as the limit on open files allows."""
    soft = open_files()
    if soft == resource.RLIM_INFINITY:
        return jobs
    most = max(1, (soft - FILES_OF_COMMAND) // FILES_PER_WORKER)
    if jobs > most:
        warn("%d open files allowed (ulimit -n): running %d GIMP instance%s, not %d" % (
            soft, most, "" if most == 1 else "s", jobs))
        return most
    return jobs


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
    if not value > 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be a number of seconds, more than 0")
    return value


def mebibytes(text: str) -> float:
    # "nan" would lift a cap as 0 does, and "inf" hold the run to one GIMP
    # or make a limit no limit.
    value = float(text)
    if not value >= 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be a number of MiB, 0 (no cap) or more")
    return value


def compression(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 9:
        raise argparse.ArgumentTypeError("must be 0 (none) to 9 (smallest)")
    return value


class _Help(argparse.RawDescriptionHelpFormatter):
    """--help in the form help2man reads: the manual page is made from it
    (batch/CMakeLists.txt), so that every option is described here alone."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)


def parse_args(argv, configured):
    parser = argparse.ArgumentParser(
        prog="lumitone-batch", usage="%(prog)s [options] FILE... --output DIR",
        description=__doc__.split("\n\n", 2)[2], formatter_class=_Help)
    # "Options:" makes the manual's OPTIONS, whichever Python (3.9 says
    # "optional arguments:").
    parser._positionals.title = "Arguments"
    parser._optionals.title = "Options"
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="image files to convert (folders with --recursive)")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="folder for the converted files (made if missing)")
    parser.add_argument("--in-place", action="store_true",
                        help="replace each input with its converted version; it keeps its owner, "
                             "group and mode, and through a symbolic link the file it points to "
                             "is replaced and the link stays")
    parser.add_argument("-f", "--format", metavar="EXT",
                        help="save every file in this format (png, jpg, xcf, .xcf.gz, ...) "
                             "instead of the input's: photo.jpg becomes DIR/photo.png")
    parser.add_argument("--keep-mode", action="store_true",
                        help="keep grayscale and indexed images in their mode "
                             "(by default they are made RGB to show the colours)")
    parser.add_argument("--png-compression", type=compression, metavar="N",
                        help="zlib level of PNG outputs, 0 (fastest, largest) to 9 "
                             "(default: GIMP's own, 9)")
    parser.add_argument("--accept-damaged", action="store_true",
                        help="convert what GIMP could read of a file that its loader "
                             "reports as damaged (a short read, a broken stream); by default such "
                             "a file fails with the loader's own words and is left as it is")
    parser.add_argument("--max-pixels", type=pixel_count, default=DEFAULT_MAX_PIXELS,
                        metavar="N",
                        help="fail an image of more pixels than this (k, M, G: thousands, "
                             "millions, billions; 0: no limit; default %(default)s, 16384 x "
                             "16384); the size is read from the file's header before GIMP loads "
                             "it for every format lumitone-batch saves, and PCX and Radiance "
                             "HDR, otherwise right after the load")
    parser.add_argument("-j", "--jobs", type=int, metavar="N",
                        help="GIMP instances side by side; by default as many as the CPUs this "
                             "process may really use: the fewest of its CPU affinity, its "
                             "cgroup's CPU quota (v2 or v1), SLURM_CPUS_PER_TASK and "
                             "SLURM_CPUS_ON_NODE; never more than there are files, nor than the "
                             "available memory holds (--gimp-memory), also when given")
    parser.add_argument("--gimp-memory", type=mebibytes, default=cpus.GIMP_MEMORY_MIB,
                        metavar="MIB",
                        help="memory one GIMP instance is taken to need (default %(default)g); "
                             "the instances are at most the available memory (MemAvailable, or "
                             "less under a cgroup memory limit) divided by it; 0: no cap")
    parser.add_argument("--plugin-memory", type=mebibytes, default=DEFAULT_PLUGIN_MEMORY_MIB,
                        metavar="MIB",
                        help="memory (data, as RLIMIT_DATA, set with the shell's ulimit -d) that "
                             "each of GIMP's file plug-ins, its loaders and savers, may take "
                             "(default %(default)g; 0: no limit); a file whose loader or saver "
                             "needs more fails in seconds with a message that names this option. "
                             "GIMP itself, which loads XCF and holds the image, has no such "
                             "limit; its tile cache bounds what it keeps in memory")
    parser.add_argument("--timeout", type=seconds, default=DEFAULT_TIMEOUT, metavar="SECONDS",
                        help="give up a file that GIMP has not finished in this time, and "
                             "replace its GIMP (default %(default)s)")
    parser.add_argument("--start-timeout", type=seconds, default=DEFAULT_START_TIMEOUT,
                        metavar="SECONDS",
                        help="time for one GIMP instance to start (default %(default)s)")
    parser.add_argument("--plugin", metavar="PATH",
                        help="GIMP 2.10: the mean-hue-remap plug-in binary to use (or "
                             "LUMITONE_PLUGIN; default: the installed one)")
    parser.add_argument("--operation", metavar="PATH",
                        help="GIMP 3: the GEGL operation %s to use (or LUMITONE_GEGL_OP; "
                             "default: the installed one, in ~/.local/share/gegl-0.4/plug-ins or "
                             "GEGL's system folder)" % OPERATION_FILE)
    parser.add_argument("--engine", choices=engines.ENGINES, default="auto",
                        help="what converts the files. gegl: GEGL alone, the same operation "
                             "in long-lived workers that start GEGL once and write each file as "
                             "GIMP's export writes it, for PNG to PNG, JPEG to JPEG or PNG and "
                             "TIFF to TIFF of the kinds whose result is proven to be the one "
                             "GIMP gives; any other file fails with the reason. auto (the default): GEGL for such files, "
                             "GIMP for the rest and for a file GEGL finds damaged or whose "
                             "metadata it can't read whole. gimp: GIMP for every file. --dry-run "
                             "and the report say which engine each file gets; the GEGL engine "
                             "needs no GIMP installed")
    parser.add_argument("--gimp", metavar="PROGRAM",
                        help="the headless GIMP to run, GIMP 2.10's or GIMP 3's, told apart by "
                             "its --version (default: GIMP 3's gimp-console, gimp-console-3 or "
                             "gimp-console-3.N, if one is installed, else gimp-console-2.10); "
                             "other versions, GIMP 4 among them, are refused")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="walk the folders given; each image keeps its path below the "
                             "folder, so the output tree mirrors the input tree. Hidden files and "
                             "folders and files whose extension is not an image format are passed "
                             "over and counted, not failed; the output folder, where it lies "
                             "inside a folder walked, is left out")
    parser.add_argument("--follow-links", action="store_true",
                        help="with --recursive, also walk symbolic links to folders (a link back "
                             "into the walk is passed over)")
    parser.add_argument("--skip-existing", action="store_true",
                        help="take an output that exists as done (outputs appear only "
                             "when complete), so that a run can be resumed")
    parser.add_argument("--files-from", metavar="FILE",
                        help="also convert the files named in FILE, one a line ('-': standard "
                             "input)")
    parser.add_argument("-0", "--null", action="store_true",
                        help="names in --files-from are separated by NUL bytes (as from find "
                             "-print0), not newlines")
    parser.add_argument("--dry-run", action="store_true",
                        help="show what would be converted, skipped, refused and ignored, and "
                             "why, and how many GIMP instances would start; starts no GIMP")
    parser.add_argument("--report", metavar="FILE",
                        help="write a JSON line for every file to FILE as it finishes, with the "
                             "fields input, output, status (converted, skipped or failed), "
                             "reason, seconds, host, gimp and engine. Each line is written whole, "
                             "so the report of a killed run is valid to its last line; reports of "
                             "several runs can be concatenated. An earlier report of the same name "
                             "is replaced; a FILE that is an input or an output of the run, a "
                             "folder, or a file that is not a report is refused before anything "
                             "runs. Bytes of a name that are not UTF-8 are written as \\udcXX")
    parser.add_argument("--shard", metavar="K/N",
                        help="convert only share K (0 to N-1) of N: the files whose output path "
                             "below the output folder hashes to K modulo N, the same on every "
                             "host whatever the order of the arguments. auto takes the share from "
                             "a Slurm job array (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT or "
                             "SLURM_ARRAY_TASK_MIN/_MAX) or a Kubernetes Indexed Job "
                             "(JOB_COMPLETION_INDEX and JOB_COMPLETIONS, which the Job has to "
                             "set); a Slurm array of one task, or one counted from neither 0 nor "
                             "1, is refused: it may be a rerun of part of a larger array")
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
    if args.format is not None and (os.sep in args.format or "/" in args.format or
                                    args.format.strip(".") == "" or "\0" in args.format):
        parser.error("--format takes an extension such as png or .xcf.gz, not %r"
                     % args.format)
    if args.plugin is not None and not executable(args.plugin):
        parser.error("--plugin %s: no such executable file" % args.plugin)
    if args.operation is not None and not (os.path.isfile(args.operation) and
                                           os.access(args.operation, os.R_OK)):
        parser.error("--operation %s: no such readable file" % args.operation)
    asked = args.jobs
    args.jobs, args.jobs_why, capped = cpus.jobs(args.jobs, args.gimp_memory)
    if capped and asked is not None:
        print("lumitone-batch: %d GIMP instances, not %d: %s" % (args.jobs, asked, args.jobs_why),
              file=sys.stderr)
    args.gegl_worker, args.gegl_operation = find_gegl_engine(args, configured)
    args.gegl_missing = None
    if args.engine != "gimp" and not args.gegl_worker:
        args.gegl_missing = "lumitone-batch was built without it (no gexiv2)"
    elif args.engine != "gimp" and not args.gegl_operation:
        args.gegl_missing = ("the GEGL operation %s was not found; install it or pass "
                             "--operation" % OPERATION_FILE)
    if args.engine == "gegl" and args.gegl_missing:
        parser.error("--engine gegl: " + args.gegl_missing)
    args.host = args.gimp_missing = None
    if args.dry_run:
        return args   # starts no GIMP, so needs none
    if args.gimp is not None and shutil.which(args.gimp) is None:
        parser.error("%s was not found; install GIMP (Debian: gimp)" % args.gimp)
    try:
        args.host = (lumitone_session.find_host() if args.gimp is None
                     else lumitone_session.identify_host(args.gimp))
    except lumitone_session.SessionError as e:
        if args.engine == "gimp" or (args.engine == "auto" and (args.gimp or args.gegl_missing)):
            parser.error(str(e))
        # GEGL alone needs no GIMP; with auto, the files that do fail.
        args.gimp_missing = str(e)
        return args
    kind = FILTER_KINDS[args.host.filter_kind]
    args.filter = kind.find(args, configured)
    if args.filter is None and args.engine != "gegl":
        parser.error(kind.missing % args.host.title)
    return args


def worker_says(worker: str, question: str) -> str:
    """Whose export the GEGL worker writes (GIMP's major.minor): --tiff-export
    for TIFF, --gimp-export for every format; "" for none or for a worker
    that does not say."""
    try:
        result = subprocess.run([worker, question], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return result.stdout.decode("ascii", "replace").strip() if result.returncode == 0 else ""


def find_gegl_engine(args, configured):
    """(the worker program, the GEGL operation), "" for either not found."""
    worker = next((path for path in (os.environ.get("LUMITONE_GEGL_WORKER"),
                                     configured.gegl_worker) if executable(path)), "")
    return worker, find_operation(args, configured) or ""


@dataclasses.dataclass(frozen=True)
class Configured:
    """What the build or the package put in place ("" where it put nothing)."""
    plugin: str = ""             # the GIMP 2.10 plug-in
    operation: str = ""          # the GEGL operation
    system_plugin_dirs: str = ""  # "gimp2=DIR;gimp3=DIR": GIMP's own plug-in folders
    system_gegl_dir: str = ""     # the folder GEGL loads the system's operations from
    gegl_worker: str = ""         # the GEGL engine's worker program

    def system_plugin_dir(self, host: lumitone_session.Host) -> str:
        dirs = dict(entry.partition("=")[::2]
                    for entry in self.system_plugin_dirs.split(";") if entry)
        return dirs.get(host.name, "")


def main(argv=None, configured: Configured = Configured()) -> int:
    # A termination or a hangup (a closed terminal, a dropped ssh) cleans up
    # like an interrupt: workers killed, temporary outputs removed, no file
    # left half written; from the start, while GIMP is asked its version too.
    for signum in STOPPING:
        signal.signal(signum, interrupted)
    try:
        return command(argv, configured)
    except OutputClosed as e:
        return stopped(e.why, e.after)
    except KeyboardInterrupt:
        return stopped("interrupted")


def command(argv, configured: Configured) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv, configured)
    if args.dry_run:
        return run(args, None)
    gegl = None
    if args.engine != "gimp" and not args.gegl_missing:
        gegl = GeglSettings(
            worker=args.gegl_worker, operation=args.gegl_operation,
            threads=max(1, cpus.usable_cpus()[0] // args.jobs), cache_mib=cache_share(args.jobs),
            timeout=args.timeout, start_timeout=args.start_timeout,
            # Every core for a large PNG's strips: the cores of workers that
            # are done or between small files would sit idle otherwise.
            deflate_threads=cpus.usable_cpus()[0], system_dir=configured.system_gegl_dir)
    if args.host is None or args.filter is None:
        settings = Settings(host=None, filter="", system_filter_dir="", system_plugin_dir="",
                            timeout=args.timeout, start_timeout=args.start_timeout, gegl=gegl)
        return run(args, settings)
    system_plugin_dir = configured.system_plugin_dir(args.host)
    system_filter_dir = FILTER_KINDS[args.host.filter_kind].system_dir(configured,
                                                                        system_plugin_dir)
    settings = Settings(
        host=args.host, filter=args.filter, system_filter_dir=system_filter_dir,
        system_plugin_dir=system_plugin_dir, timeout=args.timeout,
        start_timeout=args.start_timeout, lean_environ=environ.enabled(system_plugin_dir),
        accept_damaged=args.accept_damaged, gimprc=memory_settings(args.jobs) + TEMPORARY_FILES,
        gegl=gegl, plugin_memory=int(args.plugin_memory * (1 << 20)))
    too_few = too_few_open_files(args.host)
    if too_few:
        print("lumitone-batch: %s" % too_few, file=sys.stderr)
        return 2
    return run(args, settings)


def stopped(why: str, after: str = "files not reported as converted were not written") -> int:
    try:
        print("lumitone-batch: %s; %s" % (why, after), file=sys.stderr, flush=True)
    except OSError:  # the terminal went with the hangup
        pass
    return 130


def interrupted(signum, frame):
    # Only the first: another Ctrl+C must not break off the clean-up that
    # the first one started, nor kill the command as Python exits (which
    # gives back the signals' default actions, but leaves ignored ones).
    for other in STOPPING:
        signal.signal(other, signal.SIG_IGN)
    raise KeyboardInterrupt
