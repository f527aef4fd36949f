# SPDX-License-Identifier: GPL-3.0-or-later
"""Nothing of a run outlives it, however the command ends.

A command killed with SIGKILL runs no clean-up, and its GIMPs, each in a
process group of its own, would go on (script-fu waiting for requests that
never come). So every run starts this small process first, in a session of
its own (a hangup or a Ctrl+C at the terminal does not reach it), holding
the reading end of a pipe whose only writer is the command. When the
command ends, whichever way, the pipe reads EOF; then every process whose
environment names a profile inside the run's temporary folder (the GIMPs,
their plug-ins and anything they started inherit it, as
lumitone_session.Session.processes relies on) is killed, and the folder is
removed.

Run as a script: reaper.py VARIABLE[,VARIABLE...] RUN-FOLDER, the pipe on
stdin: GIMP's profile variable, and the one that marks the GEGL workers;
LUMITONE_REAPER_PROC names lumitone_session's proc.py.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from typing import List, Optional

if __name__ == "__main__":
    # Run as a script (below), it loads the session layer's proc module
    # alone, from where the command found it: the rest of that package
    # would be most of its start, which a short run waits for at its end.
    import importlib.util
    _spec = importlib.util.spec_from_file_location("proc", os.environ["LUMITONE_REAPER_PROC"])
    proc = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(proc)
else:
    from lumitone_session import proc

# Rounds of killing: a process that was being forked while the last round
# looked is caught by the next.
ROUNDS = 20


def processes(variables: str, folder: str) -> List[int]:
    """`variables`: one name, or several with commas between."""
    prefixes = tuple(("%s=%s/" % (variable, folder.rstrip("/"))).encode()
                     for variable in variables.split(","))
    return proc.with_environment(lambda item: item.startswith(prefixes))


def reap(variable: str, folder: str) -> None:
    for _ in range(ROUNDS):
        found = processes(variable, folder)
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)
    shutil.rmtree(folder, ignore_errors=True)


def main(argv: List[str]) -> int:
    variable, folder = argv
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE):
        signal.signal(signum, signal.SIG_IGN)
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    reap(variable, folder)
    return 0


class Reaper:
    """The command's side: starts the reaper; close() (or the command's
    death) lets it do its work."""

    def __init__(self, variable: str, folder: str):
        read, self.pipe = os.pipe()
        try:
            # -S: it needs nothing beyond the standard library.
            self.process: Optional[subprocess.Popen] = subprocess.Popen(
                [sys.executable, "-S", os.path.abspath(__file__), variable, folder],
                stdin=read, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True, close_fds=True,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                         LUMITONE_REAPER_PROC=os.path.abspath(proc.__file__)))
        finally:
            os.close(read)

    def close(self, timeout: float = 10) -> None:
        """Ends the run's processes and removes its folder; waits for that."""
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None
        if self.process is not None:
            ended(self.process, timeout)
            self.process = None


def ended(process: subprocess.Popen, timeout: float) -> bool:
    """Whether `process` ended within `timeout` seconds (then reaped). Told
    by its pidfd as it ends: Popen.wait polls, with sleeps that grow to 50 ms,
    which a run would spend at its end."""
    try:
        pidfd = os.pidfd_open(process.pid)
    except (AttributeError, OSError):  # before Linux 5.3, or already reaped
        pidfd = None
    if pidfd is not None:
        try:
            select.select([pidfd], [], [], timeout)
        finally:
            os.close(pidfd)
        timeout = 0
    try:
        process.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        return False


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
