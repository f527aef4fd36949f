# SPDX-License-Identifier: GPL-3.0-or-later
"""How many GIMP instances a run starts by default: as many as the CPUs that
this process may really use, and no more than the memory holds.

The CPUs are the fewest of: the CPUs it may run on (its affinity, which
taskset, cpusets and Slurm's task binding set), its cgroup's CPU quota
(cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us, in its own
cgroup or any above it: what a container's --cpus and Kubernetes' CPU limit
set; on a 64-core node a 2-CPU container gets 2), SLURM_CPUS_PER_TASK, and
SLURM_CPUS_ON_NODE. The last is what Slurm allocated to the job on this node;
a task submitted without --cpus-per-task has no SLURM_CPUS_PER_TASK, and
where Slurm does not confine its tasks (TaskPlugin=task/none) the affinity
is the whole node, so it alone keeps a 1-CPU task to one worker. A quota
that is not a whole number of CPUs is rounded up.

The memory is MemAvailable, or what the cgroup's memory limit leaves if
that is less, divided by what one instance takes (GIMP_MEMORY_MIB, measured:
see docs/batch.md); --gimp-memory changes the estimate, and 0 removes the
cap. The cap holds for --jobs too, since 1000 instances that the memory
can't hold only make the machine swap or the kernel kill them."""
import math
import os
from typing import Callable, List, Optional, Tuple

# What one worker (GIMP, Script-Fu and the file plug-in of the moment) takes
# at its peak, measured as the PSS of all its processes on GIMP 2.10 with
# small and 3-megapixel PNGs (docs/batch.md: 329-353 MiB); a larger picture
# takes more, in GIMP's tile cache.
GIMP_MEMORY_MIB = 350


def _read(path: str) -> Optional[str]:
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _mounts(root: str) -> List[Tuple[str, str, str, List[str]]]:
    """(root inside the file system, mount point, type, super options) of
    every cgroup mount in /proc/self/mountinfo."""
    found = []
    for line in (_read(os.path.join(root, "proc/self/mountinfo")) or "").splitlines():
        fields = line.split()
        if " - " not in line or len(fields) < 5:
            continue
        after = line.split(" - ", 1)[1].split()
        if len(after) >= 3 and after[0] in ("cgroup", "cgroup2"):
            found.append((fields[3], fields[4], after[0], after[2].split(",")))
    return found


def _ancestors(mount_root: str, mount_point: str, path: str, root: str) -> List[str]:
    """The folders of the cgroup `path` and of every cgroup above it, as far
    as the mount shows them, innermost first."""
    if mount_root != "/" and (path == mount_root or path.startswith(mount_root + "/")):
        path = path[len(mount_root):] or "/"
    folders = []
    parts = [p for p in path.split("/") if p]
    for depth in range(len(parts), -1, -1):
        folders.append(os.path.join(root, mount_point.lstrip("/"), *parts[:depth]))
    return folders


def cgroup_quota(root: str = "/") -> Optional[float]:
    """The smallest CPU quota on this process's cgroup and those above it,
    in CPUs; None where there is none."""
    quotas = []
    mounts = _mounts(root)
    for line in (_read(os.path.join(root, "proc/self/cgroup")) or "").splitlines():
        number, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if controllers == "" and number == "0":
            for mount_root, point, kind, _ in mounts:
                if kind != "cgroup2":
                    continue
                for folder in _ancestors(mount_root, point, path, root):
                    text = _read(os.path.join(folder, "cpu.max"))
                    if text and text.split()[0] != "max":
                        quota, period = text.split()[:2]
                        quotas.append(int(quota) / int(period))
        elif "cpu" in controllers.split(","):
            for mount_root, point, kind, options in mounts:
                if kind != "cgroup" or "cpu" not in options:
                    continue
                for folder in _ancestors(mount_root, point, path, root):
                    quota = _read(os.path.join(folder, "cpu.cfs_quota_us"))
                    period = _read(os.path.join(folder, "cpu.cfs_period_us"))
                    if quota and period and int(quota) > 0:
                        quotas.append(int(quota) / int(period))
    return min(quotas) if quotas else None


def _affinity() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def usable_cpus(root: str = "/", environ=os.environ,
                affinity: Callable[[], int] = _affinity) -> Tuple[int, str]:
    """(CPUs, what set them)."""
    limits = [(affinity(), "the CPUs it may run on")]
    quota = cgroup_quota(root)
    if quota is not None:
        limits.append((max(1, math.ceil(quota - 1e-9)), "its cgroup's CPU quota"))
    for name, what in (("SLURM_CPUS_PER_TASK", "SLURM_CPUS_PER_TASK"),
                       ("SLURM_CPUS_ON_NODE", "Slurm's allocation on this node "
                                              "(SLURM_CPUS_ON_NODE)")):
        try:
            limits.append((max(1, int(environ.get(name, ""))), what))
        except ValueError:
            pass
    return min(limits, key=lambda limit: limit[0])


def available_memory(root: str = "/") -> Optional[int]:
    """Bytes: MemAvailable, or less where a cgroup's memory limit leaves less."""
    amounts = []
    for line in (_read(os.path.join(root, "proc/meminfo")) or "").splitlines():
        if line.startswith("MemAvailable:"):
            amounts.append(int(line.split()[1]) * 1024)
    mounts = _mounts(root)
    for line in (_read(os.path.join(root, "proc/self/cgroup")) or "").splitlines():
        number, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        v2 = controllers == "" and number == "0"
        if not v2 and "memory" not in controllers.split(","):
            continue
        names = ("memory.max", "memory.current") if v2 else (
            "memory.limit_in_bytes", "memory.usage_in_bytes")
        for mount_root, point, kind, options in mounts:
            if kind != ("cgroup2" if v2 else "cgroup") or (not v2 and "memory" not in options):
                continue
            for folder in _ancestors(mount_root, point, path, root):
                limit = (_read(os.path.join(folder, names[0])) or "max").strip()
                used = (_read(os.path.join(folder, names[1])) or "0").strip()
                # v1 says "no limit" with a number near 2^63.
                if limit != "max" and int(limit) < 1 << 60:
                    amounts.append(max(0, int(limit) - int(used)))
    return min(amounts) if amounts else None


def jobs(requested: Optional[int], gimp_memory_mib: float, root: str = "/",
         environ=os.environ, affinity: Callable[[], int] = _affinity) -> Tuple[int, str, bool]:
    """(instances, why, whether the memory cut down what was asked for)."""
    if requested is None:
        count, why = usable_cpus(root, environ, affinity)
        why = "%d CPU%s usable: %s" % (count, "" if count == 1 else "s", why)
    else:
        count, why = requested, "--jobs"
    memory = available_memory(root) if gimp_memory_mib > 0 else None
    if memory is not None:
        fits = max(1, int(memory // (gimp_memory_mib * 1024 * 1024)))
        if fits < count:
            return fits, "%s, but %.1f GiB of memory available holds %d at %g MiB each " \
                         "(see --gimp-memory)" % (why, memory / 2 ** 30, fits,
                                                  gimp_memory_mib), True
    return count, why, False
