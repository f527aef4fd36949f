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


def from_environment(environ: Mapping[str, str]) -> Shard:
    """Slurm's job array (SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_COUNT, or
    with SLURM_ARRAY_TASK_MIN and _MAX for Slurm versions without the count),
    or a Kubernetes Indexed Job (JOB_COMPLETION_INDEX with JOB_COMPLETIONS,
    which has to be given the Job's number of completions: Kubernetes sets
    only the index)."""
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
            return checked((task - low, span), "--shard auto (Slurm task %d of %d..%d)" % (
                task, low, high))
        if count is None:
            raise ShardError("--shard auto: SLURM_ARRAY_TASK_ID is set but neither "
                             "SLURM_ARRAY_TASK_COUNT nor SLURM_ARRAY_TASK_MIN/MAX")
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
