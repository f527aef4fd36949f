# SPDX-License-Identifier: GPL-3.0-or-later
"""What /proc says of this machine's processes: the one scan of it, for the
session layer, lumitone-batch (its reaper and its locks) and the tests, and
the one answer to whether a process is still alive."""
import os
from typing import Callable, List


def pids() -> List[int]:
    """Every process but this one. A process may end at any time after: each
    reader of /proc/PID takes an OSError as its having ended."""
    own = os.getpid()
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and int(entry) != own]


def with_environment(match: Callable[[bytes], bool]) -> List[int]:
    """The processes whose environment holds an item (b"NAME=value") that
    `match` takes: what a process and all it starts inherit marks them as
    one family, wherever they moved to another session or process group."""
    found = []
    for pid in pids():
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if any(match(item) for item in f.read().split(b"\0")):
                    found.append(pid)
        except OSError:
            pass
    return found


def alive(pid: int) -> bool:
    """Whether `pid` is a process that has not ended: it exists (another
    user's too) and is not a zombie, which has ended and only waits for its
    parent (or nothing, where no process reaps orphans) to collect it."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # another user's: it exists
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            # The state follows the command name, which may hold spaces.
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False
