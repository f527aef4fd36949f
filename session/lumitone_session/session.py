# SPDX-License-Identifier: GPL-3.0-or-later
"""A `Session`: one throwaway GIMP profile in a folder of its own, with the
plug-ins and GEGL operations it is given, and the command line and the
environment that start a headless (or, on a display, a full) GIMP on it.
What differs between GIMPs is held in a `Host` (host.py)."""
import dataclasses
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from typing import Dict, List, Optional, Sequence, Tuple

from .errors import SessionError
from .host import Host, find_host
from . import formats, identity
from .proc import with_environment
from .scheme import scheme_string

# Data folders that GIMP warns about when a profile lacks them.
PROFILE_FOLDERS = ("brushes", "fonts", "gradients", "palettes", "patterns")
# A folder for profiles that a GIMP has started on once (see
# profile_template); unset, every profile starts empty.
PROFILE_CACHE = "LUMITONE_PROFILE_CACHE"

SUCCEEDED = "batch command executed successfully"
FAILED = "batch command experienced an execution error"
# What (gimp-message TEXT) prints in a headless session.
MESSAGE = re.compile(r"^script-fu-Warning: (.*)$", re.M)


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
    wrapped_data_limit: bytes of data (RLIMIT_DATA) each wrapped plug-in may
        take, set by its wrapper's shell before it runs the binary; 0: none.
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

    def __init__(self, host: Optional[Host] = None, root: Optional[str] = None, *,
                 plugins: Optional[Dict[str, str]] = None,
                 wrapped: Optional[Dict[str, Tuple[str, Sequence[str]]]] = None,
                 wrapped_data_limit: int = 0,
                 gegl_ops: Sequence[str] = (),
                 plugin_environ: Optional[Dict[str, str]] = None,
                 gimprc: Sequence[str] = (),
                 sanitizer_logs: bool = False,
                 user_profile: bool = False,
                 name: str = "lumitone-gimp-"):
        self.host = host = host or find_host()
        self.dir = tempfile.mkdtemp(prefix=name, dir=root)
        self.sanitizer_logs = sanitizer_logs
        self.failed = False
        self.profile = host.user_profile() if user_profile else os.path.join(self.dir, "profile")
        self.data_home = os.path.join(self.dir, "data")
        self.own_profile = not user_profile
        if self.own_profile:
            template = profile_template(host, os.environ.get(PROFILE_CACHE, ""))
            if template:
                shutil.copytree(template, self.profile, symlinks=True)
            for folder in PROFILE_FOLDERS:
                os.makedirs(os.path.join(self.profile, folder), exist_ok=True)
            for plugin, binary in (plugins or {}).items():
                folder = self._plugin_folder(plugin)
                os.symlink(os.path.abspath(binary), os.path.join(folder, plugin))
            for plugin, (binary, runner) in (wrapped or {}).items():
                self._wrap(plugin, binary, runner, wrapped_data_limit)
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

    def _wrap(self, plugin: str, binary: str, runner: Sequence[str], data_limit: int) -> None:
        starts = self.file("starts.log")
        open(starts, "a").close()
        words = [*runner, os.path.realpath(binary)]
        wrapper = os.path.join(self._plugin_folder(plugin), plugin)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n")
            f.write('echo "$$ $*" >> %s\n' % shell_quote(starts))
            if data_limit:
                # The shell's own ulimit (in KiB), so no process more per
                # start; where a lower hard limit is in force it stays.
                f.write("ulimit -d %d 2>/dev/null\n" % max(1, data_limit // 1024))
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

    def dialect(self) -> str:
        """Script-Fu that every program run in this session starts with: the
        filter's names (lumitone-procedure-canonical, lumitone-operation,
        ...) and the host's dialect file, which says open, drawable, remap
        and save in this GIMP's API."""
        return "%s (load %s)" % (scheme_definitions(self.host), scheme_string(self.host.dialect))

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
        return with_environment(lambda item: item == wanted)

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


def profile_template(host: Host, cache: str, timeout: float = 300) -> Optional[str]:
    """A profile on which this GIMP has started once, in the folder `cache`,
    made the first time it is asked for; None without a cache, when the
    console is not GIMP's own program (a wrapper script may do anything to
    the profile it is given) or when GIMP could not make one, and the
    session then starts from an empty profile as it would anyway.

    A GIMP's first start on an empty profile queries every plug-in it has
    and writes what they said to pluginrc (about 1 s on GIMP 2.10 and 3.5 s
    on GIMP 3 here); a session that starts from a copy queries only its own
    plug-ins. GIMP checks each plug-in in pluginrc against the file's time,
    so a changed one is queried again. The name holds the program and its
    version, so another GIMP gets its own. Made in a folder of its own and
    renamed into place, so that sessions that start at once never see half
    of one."""
    if not cache:
        return None
    program = os.path.realpath(host.console)
    try:
        with open(program, "rb") as f:
            if f.read(4) != b"\x7fELF":
                return None
    except OSError:
        return None
    key = hashlib.sha256(("%s\0%s" % (program, host.version)).encode()).hexdigest()[:16]
    template = os.path.join(cache, "%s-%s" % (host.name, key))
    if os.path.isdir(template):
        return template
    os.makedirs(cache, exist_ok=True)
    new = tempfile.mkdtemp(prefix=".new-", dir=cache)
    try:
        profile = os.path.join(new, "profile")
        for folder in PROFILE_FOLDERS:
            os.makedirs(os.path.join(profile, folder))
        # GIMP makes its temporary folder (TMPDIR/gimp/VERSION) as it starts:
        # that one goes with the rest of this start's folder.
        env = dict(os.environ, LC_ALL="C.UTF-8", TMPDIR=new)
        env[host.profile_variable] = profile
        env.pop("DISPLAY", None)
        env.pop("LANGUAGE", None)
        command = [host.console, "-i", "-d", "-f", *host.batch_interpreter, "-b", "(+ 1 1)",
                   *host.quit]
        try:
            subprocess.run(command, env=env, cwd=new, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=timeout, start_new_session=True)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if not os.path.isfile(os.path.join(profile, "pluginrc")):
            return None
        try:
            os.rename(profile, template)
        except OSError:
            # Another session put its template in place first.
            if not os.path.isdir(template):
                return None
        return template
    finally:
        shutil.rmtree(new, ignore_errors=True)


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
    """`word` as one word of a POSIX shell, always in single quotes (the
    describe command's readers, CMake among them, match on them)."""
    return "'" + word.replace("'", "'\\''") + "'"


def scheme_definitions(host: Host) -> str:
    """What every Scheme program is given before `host`'s dialect file: the
    filter's names (lumitone-procedure-canonical, ...) and what the dialect
    takes from the format table (lumitone-export)."""
    return "%s %s" % (identity.scheme_definitions(), formats.scheme_definitions(host.name))
