# SPDX-License-Identifier: GPL-3.0-or-later
"""What the tests of whole GIMP processes share (tests/process, the GIMP 3
GUI test): the plug-in under test behind a wrapper that
records its starts, a time budget that bounds every wait of a test, polling
with a message, processes in /proc, and a private X display driven with
xdotool.

Every wait here ends: a test that cannot go on fails with a message that
says what did not answer, instead of running into CTest's time-out."""
import locale
import os
import select
import shutil
import signal
import subprocess
import time
import unittest

import hosts
from lumitone_session import ScriptFuServer, SessionError, free_port, stop  # noqa: F401 (for the tests)
from lumitone_session.proc import alive, with_environment  # noqa: F401 (alive: for the tests)

PLUGIN = "mean-hue-remap"


def plugin_under_test():
    """The plug-in binary: LUMITONE_PLUGIN, as CTest sets it."""
    plugin = os.environ.get("LUMITONE_PLUGIN")
    if not plugin or not os.path.isfile(plugin):
        raise RuntimeError("LUMITONE_PLUGIN must name the built plug-in (it is %r)" % plugin)
    return plugin


def wrapped_session(root=None, runner=()):
    """A session whose plug-in is the one under test, started through
    `runner` and recorded in starts.log (Session.run_starts)."""
    return hosts.session(root, plugins={}, wrapped={PLUGIN: (plugin_under_test(), list(runner))})


class Budget:
    """The time one test may take in all. Each wait asks for its own bound
    and gets at most what is left, so that the test ends within the budget
    (and the CTest TIMEOUT above it) however many waits run long."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self, bound):
        remaining = self.end - time.monotonic()
        if remaining <= 0:
            raise AssertionError("the test's budget of %g s ran out" % self.seconds)
        return min(bound, remaining)


def wait_for(what, check, seconds, interval=0.05):
    """Polls `check` until it returns a true value and returns that; raises
    AssertionError saying `what` did not happen within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("%s: not within %.1f s" % (what, seconds))
        time.sleep(interval)


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (which may hold
    spaces): [state, ppid, ...]; None once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return None


def proc_field(pid, name, table="status"):
    """A line of /proc/PID/status or /proc/PID/io, e.g. 'VmRSS' or 'wchar'."""
    try:
        with open("/proc/%d/%s" % (pid, table)) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == name:
                    return value.strip()
    except OSError:
        pass
    return None


def require_utf8_locale():
    """GIMP's GUI runs in C.UTF-8 (the session sets it). Without a UTF-8
    locale GTK cannot encode the image window's title (it holds an en dash)
    for WM_NAME, which then keeps its first value, and xdotool, which
    matches WM_NAME, would never find the window. Fails at once if this
    system has no C.UTF-8."""
    saved = locale.setlocale(locale.LC_CTYPE)
    try:
        locale.setlocale(locale.LC_CTYPE, "C.UTF-8")
    except locale.Error:
        raise AssertionError("this system has no C.UTF-8 locale, which GIMP's GUI needs here "
                             "(glibc's libc-bin provides it)") from None
    finally:
        locale.setlocale(locale.LC_CTYPE, saved)


class Xvfb:
    """A private X display: Xvfb picks a free display number and reports it
    on a pipe once it accepts clients."""

    def __init__(self, log_path, timeout):
        read_end, write_end = os.pipe()
        self.log = open(log_path, "w+b")
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
                 "-nolisten", "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            os.close(read_end)
            raise AssertionError("could not start Xvfb: %s" % e) from e
        finally:
            os.close(write_end)
        try:
            number = self._read_number(read_end, timeout)
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_end)
        self.display = ":" + number

    def _read_number(self, fd, timeout):
        deadline = time.monotonic() + timeout
        text = b""
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(fd, 64) if ready else None
            if not chunk:
                reason = ("it ended (exit status %s)" % self.process.poll()
                          if chunk == b"" else "no display number within %g s" % timeout)
                raise AssertionError("Xvfb did not start: %s; it printed:\n%s" % (
                    reason, self.printed()))
            text += chunk
        return text.decode().strip()

    def printed(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        self.log.close()


class X:
    """xdotool and ImageMagick's import on one display, each call bounded."""

    def __init__(self, env, budget):
        self.env = env
        self.budget = budget

    def run(self, *command, bound=10):
        seconds = self.budget.left(bound)
        try:
            done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not finish within %.1f s" % (
                " ".join(command), seconds)) from None
        except OSError as e:
            raise AssertionError("could not run %s: %s" % (command[0], e)) from None
        return done

    def xdotool(self, *args, bound=10):
        done = self.run("xdotool", *args, bound=bound)
        if done.returncode != 0:
            raise AssertionError("xdotool %s failed: %s" % (
                " ".join(args), done.stderr.decode(errors="replace")))
        return done.stdout.decode().split()

    def window_names(self, classname):
        """(WINDOW, name) of every window of the class, as xdotool reads them;
        for failure messages, so it never raises."""
        try:
            done = self.run("xdotool", "search", "--classname", classname)
            names = []
            for window in done.stdout.decode().split():
                name = self.run("xdotool", "getwindowname", window).stdout.decode().strip()
                names.append((window, name))
            return names
        except AssertionError as e:
            return "unknown (%s)" % e

    def find_window(self, pattern, classname, seconds):
        """The first window whose WM_NAME matches `pattern`, polled without
        xdotool's unbounded --sync."""
        def search():
            done = self.run("xdotool", "search", "--limit", "1", "--name", pattern)
            return done.stdout.decode().split()
        try:
            return wait_for("a window named %r" % pattern, search,
                            self.budget.left(seconds), interval=0.2)[0]
        except AssertionError as e:
            raise AssertionError(
                "%s; the %s windows are %r by their _NET_WM_NAME, but xdotool's --name matches "
                "WM_NAME, which GTK leaves at its first value when its locale cannot encode "
                "the title" % (e, classname, self.window_names(classname))) from None

    def geometry(self, window):
        """X, Y, WIDTH and HEIGHT of a window."""
        done = self.run("xdotool", "getwindowgeometry", "--shell", window)
        fields = dict(line.split("=", 1) for line in done.stdout.decode().split())
        return {key: int(fields[key]) for key in ("X", "Y", "WIDTH", "HEIGHT")}

    def screenshot(self, path, crop=None):
        args = ["import", "-window", "root"]
        if crop:
            args += ["-crop", "%(WIDTH)dx%(HEIGHT)d+%(X)d+%(Y)d" % crop, "+repage"]
        done = self.run(*args, path, bound=30)
        if done.returncode != 0:
            raise AssertionError("import failed: %s" % done.stderr.decode(errors="replace"))


def eval_bounded(server, budget, code, bound=30):
    """A Script-Fu request within the test's budget; AssertionError with the
    server's message when it fails or does not answer."""
    try:
        return server.eval(code, timeout=budget.left(bound))
    except SessionError as e:
        raise AssertionError(str(e)) from None


def require_display_tools():
    """Skips the test, saying what is missing, where Xvfb or xdotool is not
    installed: every editor test needs a private display and a hand on its
    keyboard (Debian's xvfb and xdotool, in scripts/setup.sh's test list)."""
    missing = [program for program in ("Xvfb", "xdotool") if shutil.which(program) is None]
    if missing:
        raise unittest.SkipTest("%s not found on PATH: the editor test needs a private X display "
                                "and xdotool (apt install xvfb xdotool)" % " and ".join(missing))


def start_gui(test, session, budget, start_bound):
    """A private Xvfb display and the full editor on it, started on
    `session` with Script-Fu's server on loopback, all ended when `test`
    ends. Returns (xvfb, x, server, gimp); skips the test where Xvfb or
    xdotool is missing; fails it, with what GIMP printed, if the server does
    not answer within `start_bound` seconds."""
    require_display_tools()
    xvfb = Xvfb(session.file("xvfb.log"), budget.left(30))
    test.addCleanup(xvfb.close)
    # GIMP, xdotool and import alike get the session's environment, its
    # C.UTF-8 locale included.
    x = X(session.env(xvfb.display), budget)
    server = ScriptFuServer(free_port())
    log = open(session.file("gimp.log"), "w+b")
    test.addCleanup(log.close)
    gimp = session.popen([server.start_command(session.file("server.log"))], gui=True,
                         display=xvfb.display, stdout=log, stderr=subprocess.STDOUT)
    test.addCleanup(stop, gimp)
    try:
        server.wait(budget.left(start_bound), gimp)
    except SessionError as e:
        session.failed = True
        with open(session.file("gimp.log"), errors="replace") as f:
            raise AssertionError("GIMP's GUI did not start: %s; it printed:\n%s" % (
                e, f.read()[-3000:])) from None
    return xvfb, x, server, gimp


def keeping_the_screen(session, x, steps):
    """Runs `steps`; when they fail, the session keeps its files and a
    screenshot of the screen at the failure beside them."""
    try:
        steps()
    except BaseException:
        session.failed = True
        try:
            x.screenshot(session.file("failure.png"))
        except AssertionError:
            pass
        raise


def batch_processes(root):
    """Live processes of any lumitone-batch run whose temporary folder is in
    `root` (TMPDIR): every GIMP of a run, its plug-ins and what they start
    inherit a profile variable that names a folder in it; the GEGL workers,
    a variable of their own."""
    prefixes = tuple(("%s=%s/" % (variable, root)).encode()
                     for variable in (hosts.HOST.profile_variable, "LUMITONE_BATCH_RUN"))
    return with_environment(lambda item: item.startswith(prefixes))
