# SPDX-License-Identifier: GPL-3.0-or-later
"""The names GIMP is given for a job, and moving a complete output in place.

GIMP writes every output under a hidden temporary name in the output's own
folder; only a complete file is renamed to the real name, so an interrupted
or failed job never leaves a truncated output or spoils an earlier one."""
import dataclasses
import os
import re
import stat
from typing import Dict, Optional

from . import verify
from .locks import LOCK_NAME, host_name, remove_if_gone, run_tag
from .plan import Job, extension, shown
from .request import Request


@dataclasses.dataclass(frozen=True)
class Staged:
    job: Job
    gimp_source: str    # the input, through a link when GIMP can't take its name
    partial: str        # the temporary output
    gimp_partial: str = ""  # the same, through a link when GIMP can't take its name

    def request(self) -> Request:
        fmt = self.job.format
        return Request(id=self.job.index, input=self.gimp_source,
                       output=self.gimp_partial or self.partial,
                       keep_mode=self.job.keep_mode, keep_layers=fmt.layers,
                       flatten=not fmt.alpha, indexed=fmt.indexed,
                       png_compression=self.job.png_compression,
                       max_pixels=self.job.max_pixels)


def stage(job: Job, workdir: str) -> Staged:
    """Makes the output folder; raises OSError when it can't be made."""
    os.makedirs(os.path.dirname(job.target), exist_ok=True)
    gimp_source = job.source
    try:
        job.source.encode("utf-8")
    except UnicodeEncodeError:
        # Script-Fu holds only valid Unicode text.
        gimp_source = os.path.join(workdir, "input-%d%s" % (job.index, ascii_ext(job.source)))
        os.symlink(job.source, gimp_source)
    partial = os.path.join(os.path.dirname(job.target), ".lumitone-batch-%s-%d.part%s" % (
        run_tag(), job.index, ascii_ext(job.target)))
    return Staged(job, gimp_source, partial, gimp_name(partial, workdir, job.index))


def gimp_name(partial: str, workdir: str, index: int) -> str:
    """A name for GIMP to write `partial` by, "" when it can take the name
    itself: GIMP writes through a link to the output's folder, so the file
    lands in that folder and is renamed there, on its own file system."""
    try:
        partial.encode("utf-8")
        return ""
    except UnicodeEncodeError:
        pass
    link = os.path.join(workdir, "output-%d" % index)
    os.symlink(os.path.dirname(partial), link)
    return os.path.join(link, os.path.basename(partial))


def ascii_ext(name: str) -> str:
    ext = extension(os.path.basename(name))
    return ext if ext.isascii() and ext.isprintable() else ""


def finish(staged: Staged, synced: bool = False) -> Optional[str]:
    """Moves a complete output into place; returns None or the reason.
    `synced`: the worker has already flushed the file to disk, and checked
    every write of it and the flush (the GEGL engine writes the file
    itself), so it is not read back here. The caller makes the rename
    durable (sync_folders) before it reports the file as converted."""
    partial, target = staged.partial, staged.job.target
    try:
        try:
            written = os.stat(partial)
        except FileNotFoundError:
            written = None
        if written is None or not stat.S_ISREG(written.st_mode) or written.st_size == 0:
            return "GIMP reported success but wrote no file"
        if not synced:
            fd = os.open(partial, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        problem = None if synced else incomplete(partial, target)
        if problem is not None:
            return problem
        keep_attributes(staged.job.source, partial, in_place=staged.job.in_place)
        os.replace(partial, target)
    except OSError as e:
        return "could not write %s: %s" % (shown(target), e.strerror or e)
    return None


def sync_folders(folders) -> Dict[str, str]:
    """Makes the renames in each of `folders` durable, each folder once:
    the renames of many files finished together share one flush. Returns
    folder -> the error, for those that failed."""
    failed = {}
    for folder in folders:
        try:
            verify.sync_folder(folder)
        except OSError as e:
            failed[folder] = e.strerror or str(e)
    return failed


def _umask() -> int:
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


# GIMP runs with umask 077, so a temporary output is never readable by more
# than its owner while it is written, or when a killed run leaves it.
UMASK = _umask()


def keep_attributes(source: str, partial: str, in_place: bool) -> None:
    """In place, the replacement gets the original's owner, group and mode
    (the owner only where the system lets this user give it, as root);
    else the output gets the input's mode within the umask, as cp(1) gives."""
    st = os.stat(source)
    if not in_place:
        os.chmod(partial, st.st_mode & 0o666 & ~UMASK)
        return
    mine = os.stat(partial)
    if (mine.st_uid, mine.st_gid) != (st.st_uid, st.st_gid):
        try:
            os.chown(partial, st.st_uid, st.st_gid)
        except PermissionError:
            try:
                os.chown(partial, -1, st.st_gid)
            except PermissionError:
                pass
    os.chmod(partial, st.st_mode & 0o7777)


def incomplete(partial: str, target: str) -> Optional[str]:
    """Why the file GIMP wrote for `target` is not whole, or None."""
    ext = extension(os.path.basename(target))
    damage = verify.damage(partial, ext)
    folder = os.path.dirname(target)
    if damage is None and (verify.checked(ext) or not verify.nearly_full(folder)):
        return None
    cause = verify.write_problem(folder, os.path.getsize(partial))
    return "could not write %s: %s (GIMP reported success, but %s)" % (
        shown(target), cause or "GIMP's output is incomplete",
        damage or "the file system was left full")


def save_failure(staged: Staged, reason: str) -> str:
    """A failed save, with the cause that GIMP's own message does not give
    ("Could not export image.") where writing in the folder fails."""
    folder = os.path.dirname(staged.job.target)
    try:
        written = os.path.getsize(staged.partial)
    except OSError:
        written = 0
    cause = verify.write_problem(folder, max(written, verify.NEARLY_FULL))
    if cause is None:
        return reason
    return "could not write %s: %s (%s)" % (shown(staged.job.target), cause, reason)


def discard(staged: Staged) -> None:
    try:
        os.unlink(staged.partial)
    except OSError:
        pass


# After ".lumitone-batch-HOST-": the run's PID and token, then a job's
# number and ".part" or the write probe's ".probe" (locks.run_tag).
_TEMPORARY = re.compile(r"(\d+)-[0-9a-f]+(?:-\d+\.part.*|\.probe)", re.S)


def remove_stale(folder: str) -> None:
    """Removes the temporary files and locks that a run killed before it
    could clean up (kill -9, a power cut) left in `folder`: those whose run's
    process is gone. One of a live process is left alone, whoever it is, and so is one
    of another host, whose processes can't be asked (a shared folder)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    ours = ".lumitone-batch-%s-" % host_name()
    for name in names:
        if LOCK_NAME.fullmatch(name):
            remove_if_gone(os.path.join(folder, name))
            continue
        match = _TEMPORARY.fullmatch(name[len(ours):]) if name.startswith(ours) else None
        if match is None or int(match.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(match.group(1)), 0)
            continue
        except ProcessLookupError:
            pass
        except OSError:  # alive, someone else's
            continue
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass
