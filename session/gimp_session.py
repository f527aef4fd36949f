"""Runs GIMP for lumitone: the one place that knows how to start a host.

A `Session` is one throwaway GIMP profile in a folder of its own, with the
plug-ins and GEGL operations it is given, and the command line and the
environment that start a headless (or, on a display, a full) GIMP on it.
lumitone-batch, the tests, the benchmarks and the install script's demo all
start GIMP through it, for GIMP 2.10 and for GIMP 3 alike: what differs
between the two is held in a `Host`.

Text for Script-Fu goes through `scheme_string`, which turns it into data
that no quote, backslash or parenthesis in it can turn into code.

Run as a script it is the command line of the install script's demo:
    gimp_session.py [--host gimp2|gimp3] [--user-profile] [--plugin NAME=PATH]
                    [--timeout S] --load FILE.scm --call PROCEDURE [ARG...]
calls (PROCEDURE "ARG" ...) after loading FILE.scm, prints what it said
with (gimp-message ...), and exits 0 only if the call succeeded.
"""
import argparse
import dataclasses
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Sequence, Tuple


@dataclasses.dataclass(frozen=True)
class Host:
    """What one GIMP version needs to be started and understood."""
    name: str
    version: str            # the profile folder's version, ~/.config/GIMP/VERSION
    console: str            # the headless program
    gui: str                # the full editor
    profile_variable: str   # the variable that moves the profile elsewhere
    # Arguments that make the console run Script-Fu batch commands, before them.
    batch_interpreter: Tuple[str, ...]
    # Arguments that end the session after the batch commands.
    quit: Tuple[str, ...]
    # Whether the exit status tells if the batch commands succeeded (GIMP 3);
    # GIMP 2.10 exits with 0 whatever happened, and only its log tells.
    exit_status_counts: bool

    def user_profile(self) -> str:
        config = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
        return os.path.join(config, "GIMP", self.version)

    def plugin_dir(self, profile: str) -> str:
        return os.path.join(profile, "plug-ins")


GIMP2 = Host(name="gimp2", version="2.10", console="gimp-console-2.10", gui="gimp-2.10",
             profile_variable="GIMP2_DIRECTORY", batch_interpreter=(),
             quit=("-b", "(gimp-quit 0)"), exit_status_counts=False)
GIMP3 = Host(name="gimp3", version="3.0", console="gimp-console-3.0", gui="gimp-3.0",
             profile_variable="GIMP3_DIRECTORY",
             batch_interpreter=("--batch-interpreter=plug-in-script-fu-eval",),
             quit=("--quit",), exit_status_counts=True)
HOSTS: Dict[str, Host] = {host.name: host for host in (GIMP2, GIMP3)}

# Data folders that GIMP warns about when a profile lacks them.
PROFILE_FOLDERS = ("brushes", "fonts", "gradients", "palettes", "patterns")

SUCCEEDED = "batch command executed successfully"
FAILED = "batch command experienced an execution error"
# What (gimp-message TEXT) prints in a headless session.
MESSAGE = re.compile(r"^script-fu-Warning: (.*)$", re.M)


def scheme_string(text: str) -> str:
    """A Scheme expression that evaluates to `text` and holds no part of it as
    code: its characters travel as numbers."""
    return "(list->string (map integer->char '(%s)))" % " ".join(str(ord(c)) for c in text)


def scheme_call(procedure: str, *texts: str) -> str:
    """(PROCEDURE "TEXT" ...), every text as data."""
    return "(%s)" % " ".join([procedure] + [scheme_string(t) for t in texts])


def find_host(name: Optional[str] = None) -> Host:
    """The host named, or the one installed (GIMP 3 first), or GIMP 2.10."""
    if name:
        return HOSTS[name]
    for host in (GIMP3, GIMP2):
        if shutil.which(host.console):
            return host
    return GIMP2


class SessionError(Exception):
    """GIMP did not start, did not answer in time, or the batch failed."""


def identify_host(program: str, timeout: float = 30) -> Host:
    """The host that `program` runs: told by a name like gimp-console-2.10 or
    gimp-3.0, otherwise asked with --version, which GIMP answers without
    starting up. `program` takes the host's console for what it starts."""
    version = re.search(r"-(\d+)\.\d+$", os.path.basename(program))
    if version is None:
        try:
            said = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=timeout, start_new_session=True)
        except subprocess.TimeoutExpired:
            raise SessionError("%s --version did not answer within %g s" % (
                program, timeout)) from None
        except OSError as e:
            raise SessionError("could not run %s: %s" % (program, e)) from e
        text = said.stdout.decode("utf-8", "replace")
        version = re.search(r"Image Manipulation Program version (\d+)\.\d+", text)
        if version is None:
            raise SessionError("%s --version did not say which GIMP it is: %s" % (
                program, " ".join(text.split())[:120] or "(nothing)"))
    major = version.group(1)
    for host in HOSTS.values():
        if host.version.split(".")[0] == major:
            return dataclasses.replace(host, console=program)
    raise SessionError("%s is GIMP %s; lumitone runs on GIMP 2.10 and GIMP 3" % (
        program, major))


@dataclasses.dataclass
class Result:
    returncode: int
    log: str           # everything GIMP printed, stdout and stderr
    commands: int      # batch commands given

    @property
    def succeeded(self) -> int:
        return self.log.count(SUCCEEDED)

    @property
    def failed(self) -> int:
        return self.log.count(FAILED)

    def ok(self, host: Host) -> bool:
        if host.exit_status_counts and self.returncode != 0:
            return False
        return self.failed == 0 and self.succeeded >= self.commands

    def messages(self) -> List[str]:
        """The texts of (gimp-message ...), in order."""
        return MESSAGE.findall(self.log)


class Session:
    """A throwaway GIMP profile in a folder of its own, and GIMP run on it.

    plugins: name -> binary, each linked in as plug-ins/NAME/NAME.
    wrapped: name -> (binary, runner): a shell wrapper runs the binary through
        `runner` (a list, e.g. ["/usr/bin/time", ...], or []) and appends
        "PID ARGS" to starts.log on every start.
    gegl_ops: shared objects of GEGL operations, put where GEGL looks for a
        user's operations (XDG_DATA_HOME/gegl-0.4/plug-ins).
    plugin_environ: variables that GIMP sets for its plug-ins only (the
        profile's environ/ folder), not for itself.
    gimprc: lines for the profile's gimprc.
    sanitizer_logs: sanitizer reports of anything started go to files in the
        folder (GIMP swallows a plug-in's stderr); see sanitizer_reports().
    user_profile: no throwaway profile: the user's own, as it is.

    The folder is removed by close(), unless the session failed, when it is
    kept and its path printed, so that its files can be looked at.
    """

    def __init__(self, host: Host = GIMP2, root: Optional[str] = None, *,
                 plugins: Optional[Dict[str, str]] = None,
                 wrapped: Optional[Dict[str, Tuple[str, Sequence[str]]]] = None,
                 gegl_ops: Sequence[str] = (),
                 plugin_environ: Optional[Dict[str, str]] = None,
                 gimprc: Sequence[str] = (),
                 sanitizer_logs: bool = False,
                 user_profile: bool = False,
                 name: str = "lumitone-gimp-"):
        self.host = host
        self.dir = tempfile.mkdtemp(prefix=name, dir=root)
        self.sanitizer_logs = sanitizer_logs
        self.failed = False
        self.profile = host.user_profile() if user_profile else os.path.join(self.dir, "profile")
        self.data_home = os.path.join(self.dir, "data")
        self.own_profile = not user_profile
        if self.own_profile:
            for folder in PROFILE_FOLDERS:
                os.makedirs(os.path.join(self.profile, folder), exist_ok=True)
            for plugin, binary in (plugins or {}).items():
                folder = self._plugin_folder(plugin)
                os.symlink(os.path.abspath(binary), os.path.join(folder, plugin))
            for plugin, (binary, runner) in (wrapped or {}).items():
                self._wrap(plugin, binary, runner)
            if plugin_environ:
                os.makedirs(os.path.join(self.profile, "environ"), exist_ok=True)
                with open(os.path.join(self.profile, "environ", "lumitone.env"), "w") as f:
                    f.writelines("%s=%s\n" % item for item in plugin_environ.items())
            if gimprc:
                with open(os.path.join(self.profile, "gimprc"), "w") as f:
                    f.writelines(line + "\n" for line in gimprc)
        if gegl_ops:
            ops = os.path.join(self.data_home, "gegl-0.4", "plug-ins")
            os.makedirs(ops, exist_ok=True)
            for op in gegl_ops:
                os.symlink(os.path.abspath(op), os.path.join(ops, os.path.basename(op)))
        self.gegl_ops = tuple(gegl_ops)

    # ------------------------------------------------------------ profile

    def _plugin_folder(self, plugin: str) -> str:
        # The folder must be named like the binary, or GIMP skips it.
        folder = os.path.join(self.host.plugin_dir(self.profile), plugin)
        os.makedirs(folder, exist_ok=True)
        return folder

    def _wrap(self, plugin: str, binary: str, runner: Sequence[str]) -> None:
        starts = self.file("starts.log")
        open(starts, "a").close()
        words = [*runner, os.path.realpath(binary)]
        wrapper = os.path.join(self._plugin_folder(plugin), plugin)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n")
            f.write('echo "$$ $*" >> %s\n' % shell_quote(starts))
            f.write("exec %s \"$@\"\n" % " ".join(shell_quote(w) for w in words))
        os.chmod(wrapper, 0o755)

    def starts(self) -> List[Tuple[int, str]]:
        """(PID, arguments) of every start of a wrapped plug-in, in order."""
        try:
            with open(self.file("starts.log")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(int(pid), args) for pid, _, args in (line.partition(" ") for line in lines)]

    def run_starts(self) -> List[int]:
        """PIDs of the starts that ran a procedure (not a registration query)."""
        return [pid for pid, args in self.starts() if " -run " in " %s " % args]

    def file(self, name: str) -> str:
        return os.path.join(self.dir, name)

    # ------------------------------------------------------------ running

    def env(self, display: Optional[str] = None) -> Dict[str, str]:
        env = dict(os.environ)
        if self.own_profile:
            env[self.host.profile_variable] = self.profile
        if self.gegl_ops:
            env["XDG_DATA_HOME"] = self.data_home
        # GIMP's texts are read back, so they must be the English ones, and a
        # shell without a locale must not leave GIMP in plain ASCII.
        env["LC_ALL"] = "C.UTF-8"
        env.pop("LANGUAGE", None)
        if display is None:
            env.pop("DISPLAY", None)
        else:
            env["DISPLAY"] = display
        if self.sanitizer_logs:
            env["ASAN_OPTIONS"] = "log_path=%s:detect_leaks=1" % self.file("sanitizer.asan")
            env["UBSAN_OPTIONS"] = "log_path=%s:print_stacktrace=1" % self.file("sanitizer.ubsan")
        return env

    def command(self, commands: Sequence[str], gui: bool = False) -> List[str]:
        """The command line that runs each of `commands` as a batch command."""
        batch = [arg for code in commands for arg in ("-b", code)]
        if gui:
            return [self.host.gui, "-d", "-f", *self.host.batch_interpreter, *batch]
        return [self.host.console, "-i", "-d", "-f", *self.host.batch_interpreter, *batch,
                *self.host.quit]

    def popen(self, commands: Sequence[str], gui: bool = False, display: Optional[str] = None,
              **kwargs) -> subprocess.Popen:
        """GIMP started in a process group of its own (so that stop() ends its
        plug-ins too), on the commands given."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(self.command(commands, gui), env=self.env(display),
                                start_new_session=True, cwd=self.dir, **kwargs)

    def run(self, *commands: str, timeout: float = 300, check: bool = True) -> Result:
        """Runs the batch commands in one headless GIMP and returns what it
        said. Raises SessionError when GIMP runs past `timeout` seconds or,
        with `check`, when a command failed."""
        if not commands:
            raise ValueError("no batch command")
        with open(self.file("gimp.log"), "w+b") as log:
            try:
                process = self.popen(commands, stdout=log, stderr=subprocess.STDOUT)
            except OSError as e:
                self.failed = True
                raise SessionError("could not start %s: %s" % (self.host.console, e)) from e
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                stop(process)
                self.failed = True
                raise SessionError("%s did not finish within %g s; what it printed:\n%s" % (
                    self.host.console, timeout, read_log(log))) from None
            finally:
                stop(process)
            result = Result(process.returncode, read_log(log), len(commands))
        reports = self.sanitizer_reports()
        if reports:
            self.failed = True
            raise SessionError("sanitizer report from a process of the session:\n" + "\n".join(
                "%s:\n%s" % report for report in reports))
        if check and not result.ok(self.host):
            self.failed = True
            raise SessionError("GIMP's batch failed (exit status %d, %d of %d commands "
                               "succeeded); what it printed:\n%s" % (
                                   result.returncode, result.succeeded, len(commands), result.log))
        return result

    def sanitizer_reports(self) -> List[Tuple[str, str]]:
        reports = []
        for name in sorted(os.listdir(self.dir)):
            if name.startswith("sanitizer."):
                with open(self.file(name), errors="replace") as f:
                    reports.append((self.file(name), f.read()))
        return reports

    def processes(self) -> List[int]:
        """Every live process started with this profile (GIMP, its plug-ins
        and whatever they started inherit the profile variable)."""
        wanted = ("%s=%s" % (self.host.profile_variable, self.profile)).encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if wanted in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def close(self, failed: bool = False) -> None:
        """Ends what the session left running and removes its folder, or keeps
        the folder when the session or its user failed."""
        if self.own_profile:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if failed or self.failed:
            print("GIMP session files kept in %s" % self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        self.close(failed=kind is not None)


def stop(process: subprocess.Popen, grace: float = 0) -> None:
    """Ends a process started by Session.popen and everything in its group."""
    if process.poll() is None and grace > 0:
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def read_log(log) -> str:
    log.flush()
    log.seek(0)
    return log.read().decode("utf-8", "replace")


def shell_quote(word: str) -> str:
    return "'" + word.replace("'", "'\\''") + "'"


# ---------------------------------------------------------------- the GUI

class ScriptFuServer:
    """A client of Script-Fu's server (plug-in-script-fu-server) in a running
    GIMP: a request is 'G', a 16-bit big-endian length and the Scheme text;
    the answer 'G', an error byte (0: success), a length and the result."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.address = (host, port)

    def start_command(self, logfile: str) -> str:
        return "(plug-in-script-fu-server RUN-NONINTERACTIVE %s %d %s)" % (
            scheme_string(self.address[0]), self.address[1], scheme_string(logfile))

    def eval(self, code: str, timeout: float = 60) -> str:
        """The result of `code`; raises SessionError when the server refuses,
        reports an error, or does not answer within `timeout` seconds."""
        text = code.encode("utf-8")
        if len(text) > 0xFFFF:
            raise ValueError("a Script-Fu request holds at most 65535 bytes")
        deadline = time.monotonic() + timeout
        try:
            with socket.create_connection(self.address, timeout=timeout) as connection:
                connection.sendall(b"G" + struct.pack(">H", len(text)) + text)
                header = receive(connection, 4, deadline)
                if header[:1] != b"G":
                    raise SessionError("Script-Fu's server sent %r" % header)
                answer = receive(connection, struct.unpack(">H", header[2:4])[0], deadline)
        except socket.timeout:
            raise SessionError("Script-Fu's server on port %d did not answer within %g s: %s" % (
                self.address[1], timeout, code[:200])) from None
        except OSError as e:
            raise SessionError("Script-Fu's server on port %d: %s" % (self.address[1], e)) from e
        result = answer.decode("utf-8", "replace")
        if header[1] != 0:
            raise SessionError("Script-Fu reported an error for %s: %s" % (code[:200], result))
        return result

    def wait(self, timeout: float, process: Optional[subprocess.Popen] = None) -> None:
        """Waits until the server answers; fails at once if `process` ends."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.eval("(+ 1 2)", timeout=5)
                return
            except SessionError as e:
                if process is not None and process.poll() is not None:
                    raise SessionError("GIMP ended (exit status %s) before Script-Fu's server "
                                       "answered" % process.returncode) from e
                if time.monotonic() > deadline:
                    raise SessionError("Script-Fu's server did not answer within %g s: %s" % (
                        timeout, e)) from e
                time.sleep(0.2)


def receive(connection: socket.socket, size: int, deadline: float) -> bytes:
    data = b""
    while len(data) < size:
        connection.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise SessionError("Script-Fu's server closed the connection")
        data += chunk
    return data


def free_port() -> int:
    """A loopback port that nobody listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- command line

def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", choices=sorted(HOSTS), help="default: the one installed")
    parser.add_argument("--user-profile", action="store_true",
                        help="run on the user's own GIMP profile instead of a throwaway one")
    parser.add_argument("--plugin", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("--gegl-op", action="append", default=[], metavar="PATH")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--load", required=True, metavar="FILE.scm")
    parser.add_argument("--call", required=True, metavar="PROCEDURE")
    parser.add_argument("args", nargs="*", metavar="ARG")
    args = parser.parse_args(argv)
    host = find_host(args.host)
    plugins = dict(p.split("=", 1) for p in args.plugin)
    session = Session(host, plugins=plugins, gegl_ops=args.gegl_op,
                      user_profile=args.user_profile)
    try:
        result = session.run("(begin (load %s) %s)" % (
            scheme_string(os.path.abspath(args.load)), scheme_call(args.call, *args.args)),
            timeout=args.timeout)
    except SessionError as e:
        print(e, file=sys.stderr)
        session.close(failed=True)
        return 1
    for message in result.messages():
        print(message)
    session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
