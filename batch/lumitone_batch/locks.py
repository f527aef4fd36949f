# SPDX-License-Identifier: GPL-3.0-or-later
"""One writer for each output, also when runs on several hosts write into one
shared folder.

Every run has a tag of its own, the host name, the process and a random
token, which its temporary outputs carry, so that two hosts whose processes
have the same number never pick the same temporary name.

Before its files go to GIMP, a run takes a lock on each output: a hidden
symbolic link beside it whose target is the run's tag. Making one is atomic
on local file systems and on NFS (v3 and v4; flock and fcntl locks on NFS
depend on a lock daemon that is not always there). A short target lives in
the inode, so a lock takes no block of the disk: on a file system mounted
with `discard`, removing a lock file with a block in it waited for the
disk's discard, about 90 us, for each output of a run. Where the file
system makes no symbolic links (FAT), the lock is a file holding the tag,
made with O_CREAT | O_EXCL, as all locks were before; both kinds are read.
A second run that would write the same output finds the lock and refuses
that file, naming the run that holds it, instead of racing to write it. A
run removes the lock of each output reported converted, and ends by removing
the rest, also after an interrupt or a termination. A lock that a
run on this host left behind when it was killed with SIGKILL names a process
that is gone, and is taken over; one from another host can't be checked from
here, and the refusal says which file to remove. Of this host, a live holder
is said to be running, and its lock is not to be removed; one whose process
number has gone to another program is said to be gone, with the file to
remove."""
import errno
import hashlib
import os
import re
import secrets
import socket
from typing import Optional

from lumitone_session.proc import alive

from .plan import shown

_TAG = None


def host_name() -> str:
    return re.sub(r"[^A-Za-z0-9.-]", "_", socket.gethostname()) or "host"


def run_tag() -> str:
    """HOST-PID-TOKEN, the same for the whole run."""
    global _TAG
    if _TAG is None:
        _TAG = "%s-%d-%s" % (host_name(), os.getpid(), secrets.token_hex(4))
    return _TAG


def lock_path(target: str) -> str:
    # A digest keeps the name short whatever the output's name is.
    digest = hashlib.sha1(os.fsencode(os.path.basename(target))).hexdigest()[:16]
    return os.path.join(os.path.dirname(target), ".lumitone-batch-%s.lock" % digest)


# symlink's errors on a file system that makes no symbolic links: EPERM in
# the kernel's (vfat), ENOSYS or EOPNOTSUPP in FUSE's.
_NO_SYMLINKS = (errno.EPERM, errno.ENOSYS, errno.EOPNOTSUPP)


def _holder(path: str) -> str:
    try:
        return os.readlink(path)
    except OSError as e:
        if e.errno != errno.EINVAL:  # EINVAL: a lock file
            return ""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return ""
    try:
        return os.read(fd, 200).decode("utf-8", "replace").strip()
    except OSError:
        return ""
    finally:
        os.close(fd)


def _process(holder: str) -> Optional[int]:
    """The process of a holder of this host."""
    match = re.fullmatch(r"(.+)-(\d+)-[0-9a-f]+", holder)
    if match is None or match.group(1) != host_name():
        return None
    return int(match.group(2))


def _gone(holder: str) -> bool:
    """A holder of this host whose process has ended."""
    pid = _process(holder)
    return pid is not None and not alive(pid)


def _running(holder: str) -> Optional[bool]:
    """Whether the process of a holder of this host is a live lumitone-batch:
    False where its number has gone to another program since its run was
    killed; None where that can't be told (another host, /proc unreadable)."""
    pid = _process(holder)
    if pid is None:
        return None
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return None
    return any(os.path.basename(w) == b"lumitone-batch" for w in words[:3])


def claim(target: str) -> Optional[str]:
    """Takes the lock of `target`'s output; returns None or why it can't."""
    path = lock_path(target)
    for _ in range(3):
        try:
            _make(path)
            return None
        except FileExistsError:
            holder = _holder(path)
            if holder == run_tag():
                return None
            if _gone(holder):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
                continue
            running = _running(holder)
            if running:
                return ("another run (%s) is writing its output %s: it is running on this "
                        "host (%s), as process %d" % (holder, shown(target), host_name(),
                                                      _process(holder)))
            if running is False:
                # Not taken over: a run started under another name (through
                # a wrapper) looks the same, and two runs would then write
                # one output.
                return ("another run (%s) left the lock of its output %s: its process %d on "
                        "this host is no longer a lumitone-batch, so that run is gone; "
                        "remove %s" % (holder, shown(target), _process(holder), shown(path)))
            return ("another run (%s) is writing its output %s; if that run is gone, remove "
                    "%s" % (holder or "unknown", shown(target), shown(path)))
        except OSError as e:
            if e.errno == errno.ENOENT:   # the folder is made when the job is staged
                os.makedirs(os.path.dirname(target), exist_ok=True)
                continue
            return "could not lock its output %s: %s" % (shown(target), e.strerror or e)
    return "could not lock its output %s" % shown(target)


def _make(path: str) -> None:
    """Makes the lock at `path`; FileExistsError where there is one."""
    try:
        os.symlink(run_tag(), path)
        return
    except OSError as e:
        if e.errno not in _NO_SYMLINKS:
            raise
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, (run_tag() + "\n").encode())
    finally:
        os.close(fd)


LOCK_NAME = re.compile(r"\.lumitone-batch-[0-9a-f]{16}\.lock")


def remove_if_gone(path: str) -> None:
    """Removes a lock that a killed run of this host left behind."""
    if _gone(_holder(path)):
        try:
            os.unlink(path)
        except OSError:
            pass


def release(target: str) -> None:
    path = lock_path(target)
    if _holder(path) == run_tag():
        try:
            os.unlink(path)
        except OSError:
            pass
