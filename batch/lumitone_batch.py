#!/usr/bin/python3
"""lumitone-batch: recolours image files with Mean Hue Remap in headless GIMP.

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
replaced unless --in-place is given. The exit status is 1 when any file
failed, 2 for a usage error.
"""
import argparse
import os
import re
import selectors
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

# The plug-in that the build or the package put in place; filled in when the
# command is configured. --plugin or LUMITONE_PLUGIN override it.
CONFIGURED_PLUGIN = "@LUMITONE_PLUGIN@"
# GIMP's own plug-in folder, which every instance loads by itself.
SYSTEM_PLUGIN_DIR = "@GIMP_PLUGIN_DIR@"

GIMP = "gimp-console-2.10"

# Data folders that GIMP warns about when a profile lacks them.
PROFILE_FOLDERS = ("brushes", "fonts", "gradients", "palettes", "patterns")

# What an output format can hold, by extension: (layers, alpha, indexed),
# where indexed is 0 (can't), 1 (can) or 2 (must be indexed).
FORMATS = {
    ".xcf": (True, True, 1), ".xcf.gz": (True, True, 1), ".xcf.bz2": (True, True, 1),
    ".xcf.xz": (True, True, 1), ".xcfgz": (True, True, 1), ".xcfbz2": (True, True, 1),
    ".psd": (True, True, 1),
    ".png": (False, True, 1), ".tif": (False, True, 1), ".tiff": (False, True, 1),
    ".bmp": (False, True, 1), ".tga": (False, True, 1), ".webp": (False, True, 0),
    ".gif": (False, True, 2),
    ".jpg": (False, False, 0), ".jpeg": (False, False, 0), ".jpe": (False, False, 0),
    ".ppm": (False, False, 0), ".pgm": (False, False, 0), ".pnm": (False, False, 0),
}
# An unknown extension is left to GIMP: it fails with its own message if it
# has no saver for it.
UNKNOWN_FORMAT = (False, True, 1)


def extension(name):
    """The extension that picks the format, compound ones (".xcf.gz") whole."""
    lower = name.lower()
    for ext in FORMATS:
        if ext.count(".") > 1 and lower.endswith(ext):
            return name[-len(ext):]
    return os.path.splitext(name)[1]


def scheme_string(text):
    """A Scheme expression for `text` that holds no part of it as code."""
    return "(list->string (map integer->char '(%s)))" % " ".join(str(ord(c)) for c in text)


def make_profile(root, plugins):
    """Makes a throwaway GIMP profile in `root` with each binary of `plugins`
    (name -> path) linked in as plug-ins/NAME/NAME; returns its path."""
    profile = os.path.join(root, "profile")
    for folder in PROFILE_FOLDERS:
        os.makedirs(os.path.join(profile, folder), exist_ok=True)
    for name, binary in plugins.items():
        folder = os.path.join(profile, "plug-ins", name)
        os.makedirs(folder, exist_ok=True)
        os.symlink(os.path.abspath(binary), os.path.join(folder, name))
    return profile


def gimp_env(profile):
    env = dict(os.environ, GIMP2_DIRECTORY=profile)
    # A display would make the host try to use it; headless is the point.
    env.pop("DISPLAY", None)
    return env


def gimp_command(code, gimp=GIMP):
    return [gimp, "-i", "-d", "-f", "-b", code, "-b", "(gimp-quit 0)"]


def find_plugin(explicit):
    candidates = [explicit, os.environ.get("LUMITONE_PLUGIN")]
    if not CONFIGURED_PLUGIN.startswith("@"):
        candidates.append(CONFIGURED_PLUGIN)
    candidates.append(os.path.expanduser(
        "~/.config/GIMP/2.10/plug-ins/mean-hue-remap/mean-hue-remap"))
    for path in candidates:
        if path and os.access(path, os.X_OK) and os.path.isfile(path):
            return path
    return None


def in_system_folder(plugin):
    if SYSTEM_PLUGIN_DIR.startswith("@"):
        return False
    folder = os.path.join(os.path.realpath(SYSTEM_PLUGIN_DIR), "mean-hue-remap")
    return os.path.dirname(os.path.realpath(plugin)) == folder


def shown(name):
    """A file name as one printable line, whatever it holds."""
    if name.isprintable():
        return name
    return name.encode("unicode_escape", "backslashreplace").decode("ascii")


# ---------------------------------------------------------------- planning

def plan(args):
    """Returns (jobs, failures): jobs as dicts, failures as (input, reason)."""
    jobs, failures = [], []
    outputs = {}
    inputs = set()
    for name in args.files:
        try:
            inputs.add(os.path.realpath(name))
        except OSError:
            pass
    for name in args.files:
        source = os.path.abspath(name)
        if args.in_place:
            target = source
        else:
            base = os.path.basename(source)
            if args.format:
                base = base[:len(base) - len(extension(base))] + "." + args.format.lstrip(".")
            target = os.path.join(os.path.abspath(args.output), base)
        reason = unreadable(source)
        real_target = os.path.realpath(target)
        if reason is None and not args.in_place and (
                real_target in inputs or same_file(source, target)):
            reason = "its output %s would replace an input (use --in-place to allow that)" % (
                shown(target))
        if reason is None and real_target in outputs:
            reason = "its output %s is also the output of %s" % (
                shown(target), shown(outputs[real_target]))
        if reason is not None:
            failures.append((name, reason))
            continue
        outputs[real_target] = name
        layers, alpha, indexed = FORMATS.get(extension(target).lower(), UNKNOWN_FORMAT)
        jobs.append(dict(name=name, source=source, target=target,
                         flags=[int(args.keep_mode), int(layers), int(not alpha), indexed]))
    return jobs, failures


def unreadable(path):
    """Why GIMP could not read `path`, as far as can be told without it."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            return "it is a folder, not an image file"
        if not stat.S_ISREG(mode):  # a pipe or a device: reading could hang
            return "it is not a regular file"
        with open(path, "rb") as f:
            f.read(1)
    except OSError as e:
        return e.strerror or str(e)
    return None


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


# ---------------------------------------------------------------- workers

class Worker:
    """One headless GIMP that converts the files sent to it, one at a time."""

    def __init__(self, root, index, plugin, gimp):
        self.dir = os.path.join(root, "worker-%d" % index)
        os.makedirs(self.dir)
        # GIMP skips a second plug-in of the same name (with a warning), so
        # one that it loads from its system folder is not linked in again.
        linked = {} if in_system_folder(plugin) else {"mean-hue-remap": plugin}
        self.profile = make_profile(self.dir, linked)
        requests = os.path.join(self.dir, "requests")
        replies = os.path.join(self.dir, "replies")
        os.mkfifo(requests)
        os.mkfifo(replies)
        # Read-write opens never block on a pipe, and GIMP finds both ends
        # open whenever it gets to them.
        self.requests = os.open(requests, os.O_RDWR)
        self.replies = os.open(replies, os.O_RDWR | os.O_NONBLOCK)
        self.buffer = b""
        self.log_path = os.path.join(self.dir, "gimp.log")
        self.log = open(self.log_path, "wb")
        code = '(begin (load %s) (lb-serve %s %s))' % (
            scheme_string(worker_scm()), scheme_string(requests), scheme_string(replies))
        self.process = subprocess.Popen(
            gimp_command(code, gimp), env=gimp_env(self.profile), stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.job = None
        self.done = 0

    def send(self, job):
        self.job = job
        job["started"] = time.monotonic()
        job["log_offset"] = os.path.getsize(self.log_path)
        fields = [job["index"], codes(job["gimp_source"]), codes(job["partial"])] + job["flags"]
        os.write(self.requests, ("(%s)\n" % " ".join(map(str, fields))).encode("ascii"))

    def replies_ready(self):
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
        return [line.decode("ascii") for line in lines]

    def recent_log(self, offset):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        """No more files: GIMP reads the end of its pipe and quits."""
        if self.requests is not None:
            os.close(self.requests)
            self.requests = None

    def stop(self, kill=False):
        if self.process.poll() is None:
            if kill:
                os.killpg(self.process.pid, 9)
            else:
                self.close()
                try:
                    self.process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(self.process.pid, 9)
        self.process.wait()
        for fd in (self.requests, self.replies):
            if fd is not None:
                os.close(fd)
        self.requests = self.replies = None
        self.log.close()


def worker_scm():
    """The Scheme side: beside this script in a build, in share/ when installed."""
    here = os.path.dirname(os.path.realpath(__file__))
    beside = os.path.join(here, "worker.scm")
    if os.path.isfile(beside):
        return beside
    return os.path.join(here, os.pardir, "share", "lumitone", "worker.scm")


def codes(text):
    return "(%s)" % " ".join(str(ord(c)) for c in text)


def reply_reason(fields, log_text):
    """A reason a person can act on, from GIMP's error text and its output."""
    text = "".join(map(chr, fields))
    text = re.sub(r"^\([^)]*: \d+\) ", "", text)  # Script-Fu's "(file : line) "
    match = re.match(r"Procedure execution of (\S+) failed(?:: )?", text)
    if match:
        what = {"gimp-file-load": "GIMP could not load it",
                "gimp-file-save": "GIMP could not save it",
                "mean-hue-remap": "the filter failed"}.get(match.group(1), match.group(0))
        rest = text[match.end():]
        text = what + (": " + rest if rest else "")
    details = [m.group(2).strip() for m in re.finditer(
        r"^(.*)-(?:Warning|Error): (.+)$", log_text, re.M)
        if not m.group(1).startswith(("script-fu", "GIMP"))]
    if details and not text.endswith(tuple(details)):
        text += " (" + "; ".join(dict.fromkeys(details)) + ")"
    return text.strip() or "GIMP could not convert it"


# ---------------------------------------------------------------- running

def stage(job, workdir):
    """Names for GIMP: the input (through a link when GIMP can't take its
    name as text) and a temporary output beside the real one."""
    job["gimp_source"] = job["source"]
    try:
        job["source"].encode("utf-8")
    except UnicodeEncodeError:
        link = os.path.join(workdir, "input-%d%s" % (job["index"], ascii_ext(job["source"])))
        os.symlink(job["source"], link)
        job["gimp_source"] = link
    folder = os.path.dirname(job["target"])
    job["partial"] = os.path.join(
        folder, ".lumitone-batch-%d-%d.part%s" % (os.getpid(), job["index"],
                                                   ascii_ext(job["target"])))


def ascii_ext(name):
    ext = extension(os.path.basename(name))
    return ext if ext.isascii() and ext.isprintable() else ""


def finish(job):
    """Moves a complete output into place; returns None or the reason."""
    partial, target = job["partial"], job["target"]
    try:
        if not os.path.isfile(partial) or os.path.getsize(partial) == 0:
            return "GIMP reported success but wrote no file"
        fd = os.open(partial, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        if job["target"] == job["source"]:
            shutil.copymode(job["source"], partial)
        os.replace(partial, target)
    except OSError as e:
        return "could not write %s: %s" % (shown(target), e.strerror or e)
    return None


def remove_partial(job):
    try:
        os.unlink(job["partial"])
    except (OSError, KeyError):
        pass


def run(args, jobs, failures, out=sys.stdout, err=sys.stderr):
    total = len(jobs) + len(failures)
    state = dict(finished=0, failed=0)

    def report(job_name, reason, seconds=None, target=None):
        state["finished"] += 1
        prefix = "[%*d/%d]" % (len(str(total)), state["finished"], total)
        if reason is None:
            print("%s %s -> %s (%.2f s)" % (prefix, shown(job_name), shown(target), seconds),
                  file=out, flush=True)
        else:
            state["failed"] += 1
            print("%s FAILED %s: %s" % (prefix, shown(job_name), reason), file=err, flush=True)

    started = time.monotonic()
    for name, reason in failures:
        report(name, reason)

    root = tempfile.mkdtemp(prefix="lumitone-batch-")
    workers = []
    ready = []
    try:
        for index, job in enumerate(jobs):
            job["index"] = index
            folder = os.path.dirname(job["target"])
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as e:
                report(job["name"], "could not make the output folder %s: %s" % (
                    shown(folder), e.strerror or e))
                continue
            stage(job, root)
            ready.append(job)
        if ready:
            dispatch(args, ready, root, workers, report)
    finally:
        for worker in workers:
            if worker.requests is not None or worker.process.poll() is None:
                worker.stop(kill=True)
        for job in jobs:
            remove_partial(job)
        shutil.rmtree(root, ignore_errors=True)

    elapsed = time.monotonic() - started
    converted = total - state["failed"]
    print("%d file%s: %d converted, %d failed in %.1f s (%.1f files/s)" % (
        total, "" if total == 1 else "s", converted, state["failed"], elapsed,
        converted / elapsed if elapsed > 0 else 0.0), file=out, flush=True)
    return 1 if state["failed"] else 0


def dispatch(args, jobs, root, workers, report):
    pending = list(jobs)
    pending.reverse()
    selector = selectors.DefaultSelector()
    count = min(args.jobs, len(jobs))
    restarts = 0

    def start(index):
        worker = Worker(root, index, args.plugin, args.gimp)
        workers.append(worker)
        selector.register(worker.replies, selectors.EVENT_READ, worker)
        return worker

    def feed(worker):
        if pending:
            worker.send(pending.pop())
        else:
            worker.job = None
            worker.close()

    live = [start(i) for i in range(count)]
    for worker in live:
        feed(worker)

    while any(w.job is not None for w in live):
        for key, _ in selector.select(timeout=0.25):
            worker = key.data
            for line in worker.replies_ready():
                if line == "(ready)":
                    worker.job["started"] = time.monotonic()
                    continue
                handle_reply(worker, line, report)
                worker.done += 1
                feed(worker)
        for worker in list(live):
            if worker.job is None or worker.process.poll() is None:
                continue
            # GIMP ended in the middle of a file.
            job = worker.job
            selector.unregister(worker.replies)
            status = worker.process.returncode
            log_text = worker.recent_log(job["log_offset"])
            worker.stop(kill=True)
            live.remove(worker)
            remove_partial(job)
            tail = " ".join(log_text.strip().splitlines()[-3:])
            report(job["name"], "GIMP ended while converting it (exit status %s)%s" % (
                status, ": " + tail if tail else ""))
            if worker.done == 0:
                restarts += 1
            if pending and restarts < 3:
                replacement = start(len(workers))
                live.append(replacement)
                feed(replacement)
            elif pending:
                while pending:
                    report(pending.pop()["name"], "GIMP could not be started: " + tail)
    for worker in live:
        selector.unregister(worker.replies)
        worker.close()
    for worker in live:
        worker.stop()


def handle_reply(worker, line, report):
    job = worker.job
    worker.job = None
    match = re.fullmatch(r"\((\d+) (ok|error)((?: \d+)*)\)", line.strip())
    if match is None or int(match.group(1)) != job["index"]:
        remove_partial(job)
        report(job["name"], "GIMP sent an answer that makes no sense: " + line[:200])
        return
    reason = None
    if match.group(2) == "error":
        reason = reply_reason([int(c) for c in match.group(3).split()],
                              worker.recent_log(job["log_offset"]))
    else:
        reason = finish(job)
    if reason is not None:
        remove_partial(job)
    report(job["name"], reason, time.monotonic() - job["started"], job["target"])


# ---------------------------------------------------------------- entry

def default_jobs():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="lumitone-batch", usage="%(prog)s [options] FILE... --output DIR",
        description=__doc__.split("\n\n", 2)[2], epilog=None,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="image files to convert")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="folder for the converted files (made if missing)")
    parser.add_argument("--in-place", action="store_true",
                        help="replace each input with its converted version")
    parser.add_argument("-f", "--format", metavar="EXT",
                        help="save as this format (png, jpg, xcf, ...) instead of the input's")
    parser.add_argument("--keep-mode", action="store_true",
                        help="keep grayscale and indexed images in their mode "
                             "(by default they are made RGB to show the colours)")
    parser.add_argument("-j", "--jobs", type=int, default=default_jobs(), metavar="N",
                        help="GIMP instances side by side (default: one per core, %(default)s)")
    parser.add_argument("--plugin", metavar="PATH",
                        help="the mean-hue-remap plug-in binary to use "
                             "(default: the installed one)")
    parser.add_argument("--gimp", default=GIMP, metavar="PROGRAM",
                        help="the headless GIMP to run (default %(default)s)")
    args = parser.parse_args(argv)
    if args.in_place == bool(args.output):
        parser.error("give exactly one of --output DIR and --in-place")
    if args.in_place and args.format:
        parser.error("--format needs --output: in place, a file keeps its name")
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    args.plugin = find_plugin(args.plugin)
    if args.plugin is None:
        parser.error("the mean-hue-remap plug-in was not found; install it or pass --plugin")
    if shutil.which(args.gimp) is None:
        parser.error("%s was not found; install GIMP 2.10 (Debian: gimp)" % args.gimp)
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    jobs, failures = plan(args)
    # A termination cleans up like an interrupt: workers killed, temporary
    # outputs removed, no file left half written.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return run(args, jobs, failures)
    except KeyboardInterrupt:
        print("lumitone-batch: interrupted; files not reported as converted were not written",
              file=sys.stderr)
        return 130


def interrupted(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    sys.exit(main())
