# SPDX-License-Identifier: GPL-3.0-or-later
"""--shard K/N: which files of the plan this run converts, when N runs on one
or many hosts share the work (a Slurm job array, a Kubernetes Indexed Job,
GNU parallel over ssh).

A file belongs to shard K when a hash of its output's path below the output
folder (the whole path with --in-place), taken modulo N, is K. The hash
(SHA-1 of the path's bytes) depends on that one path alone: not on the order
of the arguments, not on the host, not on Python's per-process hash seed,
and not on the other files, so a file that appears in the tree between the
start of two tasks, or a task that walks the tree later than another, never
moves a file from one shard to another; round-robin over the sorted list
would. Two inputs with the same output land in the same shard, where the
first one gets it, as in a run without shards.
The price is an uneven split, about sqrt(files / N) files either way."""
import hashlib
import os
from typing import Mapping, Optional, Tuple

Shard = Tuple[int, int]   # (K, N)


class ShardError(ValueError):
    pass


def parse(text: str, environ: Mapping[str, str] = os.environ) -> Shard:
    if text == "auto":
        return from_environment(environ)
    index, slash, count = text.partition("/")
    try:
        shard = (int(index), int(count))
    except ValueError:
        raise ShardError("--shard takes K/N (such as 0/4) or auto, not %r" % text) from None
    return checked(shard, "--shard %s" % text)


def checked(shard: Shard, what: str) -> Shard:
    index, count = shard
    if count < 1 or not 0 <= index < count:
        raise ShardError("%s: K must be from 0 to N-1 and N at least 1" % what)
    return shard


def _number(environ: Mapping[str, str], name: str) -> Optional[int]:
    value = environ.get(name, "")
    if value == "":
        return None
    try:
        return int(value)
    except ValueError:
        raise ShardError("%s is %r, not a number" % (name, value)) from None


def _rerun_hint(task: int) -> str:
    counted_from_1 = " (--shard %d/N if it counts from 1)" % (task - 1) if task > 0 else ""
    return ("to rerun a task of an array, requeue that task (scontrol requeue ARRAYJOB_%d), "
            "which keeps its array, or name its share: --shard %d/N, N the array's "
            "tasks%s" % (task, task, counted_from_1))


def from_environment(environ: Mapping[str, str]) -> Shard:
    """Slurm's job array (SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_COUNT, or
    with SLURM_ARRAY_TASK_MIN and _MAX for Slurm versions without the count),
    or a Kubernetes Indexed Job (JOB_COMPLETION_INDEX with JOB_COMPLETIONS,
    which has to be given the Job's number of completions: Kubernetes sets
    only the index).

    A Slurm array knows nothing of the array it may have been submitted to
    complete: `sbatch --array=2` to redo task 2 of an array of 4 is an
    array of one task, which would take the whole tree and race the tasks
    still running; `--array=2-3` would split the tree in two. So only an
    array counted from 0 or from 1 with more than one task is taken; a
    rerun names its share, or is a requeue, which keeps the variables of
    its first run."""
    task = _number(environ, "SLURM_ARRAY_TASK_ID")
    if task is not None:
        count = _number(environ, "SLURM_ARRAY_TASK_COUNT")
        low = _number(environ, "SLURM_ARRAY_TASK_MIN")
        high = _number(environ, "SLURM_ARRAY_TASK_MAX")
        if low is not None and high is not None:
            # --array=1-4 counts from 1; a step (--array=0-6:2) would leave
            # shards that no task takes, which is refused below.
            span = high - low + 1
            if count is not None and count != span:
                raise ShardError("--shard auto needs a job array without gaps or steps "
                                 "(SLURM_ARRAY_TASK_COUNT=%d, but MIN..MAX is %d..%d)" % (
                                     count, low, high))
            if span == 1:
                raise ShardError("--shard auto: this job array has the one task %d, which "
                                 "does not say which share of how many it is; %s" % (
                                     task, _rerun_hint(task)))
            if low not in (0, 1):
                raise ShardError("--shard auto: this job array's tasks %d..%d count from "
                                 "neither 0 nor 1, as a part of a larger array does, and do not "
                                 "say how many shares there are; %s" % (
                                     low, high, _rerun_hint(task)))
            return checked((task - low, span), "--shard auto (Slurm task %d of %d..%d)" % (
                task, low, high))
        if count is None:
            raise ShardError("--shard auto: SLURM_ARRAY_TASK_ID is set but neither "
                             "SLURM_ARRAY_TASK_COUNT nor SLURM_ARRAY_TASK_MIN/MAX")
        if count == 1:
            raise ShardError("--shard auto: this job array has the one task %d, which does "
                             "not say which share of how many it is; %s" % (
                                 task, _rerun_hint(task)))
        return checked((task, count), "--shard auto (Slurm)")
    index = _number(environ, "JOB_COMPLETION_INDEX")
    if index is not None:
        count = _number(environ, "JOB_COMPLETIONS")
        if count is None:
            raise ShardError("--shard auto: JOB_COMPLETION_INDEX is set; set JOB_COMPLETIONS "
                             "to the Job's completions too")
        return checked((index, count), "--shard auto (Kubernetes)")
    raise ShardError("--shard auto: not in a Slurm job array (SLURM_ARRAY_TASK_ID) nor in "
                     "a Kubernetes Indexed Job (JOB_COMPLETION_INDEX)")


def shard_of(key: str, count: int) -> int:
    digest = hashlib.sha1(os.fsencode(key)).digest()
    return int.from_bytes(digest[:8], "big") % count


def key_of(target: str, output: Optional[str]) -> str:
    """The output's path below the output folder, or the whole path."""
    if output is None:
        return target
    return os.path.relpath(target, os.path.abspath(output))
