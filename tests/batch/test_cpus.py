# SPDX-License-Identifier: GPL-3.0-or-later
"""How many GIMP instances lumitone-batch starts by default, from fake
/proc and /sys trees: cgroup v2 and v1 CPU quotas, affinity, Slurm's CPUs
per task, and the memory cap."""
import os
import tempfile
import unittest

from lumitone_batch import cpus

GIB = 1 << 30

V2_MOUNTS = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
V1_MOUNTS = (
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n")
# A container without a cgroup namespace: the mount's root is its cgroup.
V1_CONTAINER = "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"


class Case:
    def __init__(self, what, files, cpus_expected, memory=None, environ=None, affinity=64):
        self.what, self.files, self.expected = what, files, cpus_expected
        self.memory, self.environ, self.affinity = memory, environ or {}, affinity


MEMINFO = {"proc/meminfo": "MemTotal: 65000000 kB\nMemAvailable: 33554432 kB\n"}  # 32 GiB

CASES = [
    Case("no quota: the affinity", {
        "proc/self/mountinfo": V2_MOUNTS, "proc/self/cgroup": "0::/user.slice\n",
        "sys/fs/cgroup/user.slice/cpu.max": "max 100000\n"}, (64, "the CPUs it may run on")),
    Case("a cgroup v2 quota of 2 CPUs", {
        "proc/self/mountinfo": V2_MOUNTS, "proc/self/cgroup": "0::/kubepods/pod1/c1\n",
        "sys/fs/cgroup/kubepods/pod1/c1/cpu.max": "200000 100000\n"},
        (2, "its cgroup's CPU quota")),
    Case("a v2 quota on a cgroup above, rounded up", {
        "proc/self/mountinfo": V2_MOUNTS, "proc/self/cgroup": "0::/a/b\n",
        "sys/fs/cgroup/a/cpu.max": "150000 100000\n",
        "sys/fs/cgroup/a/b/cpu.max": "max 100000\n"}, (2, "its cgroup's CPU quota")),
    Case("inside a cgroup namespace the container's cgroup is the root", {
        "proc/self/mountinfo": V2_MOUNTS, "proc/self/cgroup": "0::/\n",
        "sys/fs/cgroup/cpu.max": "300000 100000\n"}, (3, "its cgroup's CPU quota")),
    Case("a cgroup v1 quota", {
        "proc/self/mountinfo": V1_MOUNTS,
        "proc/self/cgroup": "5:memory:/job\n4:cpu,cpuacct:/job\n1:name=systemd:/\n",
        "sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us": "200000\n",
        "sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us": "100000\n",
        "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us": "-1\n",
        "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us": "100000\n"},
        (2, "its cgroup's CPU quota")),
    Case("a v1 container whose mount starts at its cgroup", {
        "proc/self/mountinfo": V1_CONTAINER, "proc/self/cgroup": "4:cpu:/docker/abc\n",
        "sys/fs/cgroup/cpu/cpu.cfs_quota_us": "400000\n",
        "sys/fs/cgroup/cpu/cpu.cfs_period_us": "100000\n"}, (4, "its cgroup's CPU quota")),
    Case("Slurm's CPUs per task", {}, (3, "SLURM_CPUS_PER_TASK"),
         environ={"SLURM_CPUS_PER_TASK": "3", "SLURM_CPUS_ON_NODE": "6"}),
    # sbatch without --cpus-per-task on a node that does not confine tasks:
    # the affinity is the whole node, the allocation 1 CPU.
    Case("Slurm's allocation on the node, with no CPUs per task", {},
         (1, "Slurm's allocation on this node (SLURM_CPUS_ON_NODE)"),
         environ={"SLURM_CPUS_ON_NODE": "1", "SLURM_JOB_CPUS_PER_NODE": "1"}),
    Case("an affinity below Slurm's allocation", {}, (2, "the CPUs it may run on"),
         environ={"SLURM_CPUS_ON_NODE": "8"}, affinity=2),
    Case("an affinity below the quota", {
        "proc/self/mountinfo": V2_MOUNTS, "proc/self/cgroup": "0::/x\n",
        "sys/fs/cgroup/x/cpu.max": "800000 100000\n"}, (5, "the CPUs it may run on"),
        affinity=5),
    Case("no /proc files at all", {}, (64, "the CPUs it may run on")),
]


def fake_root(folder, files):
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Cpus(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case.what), tempfile.TemporaryDirectory() as root:
                fake_root(root, case.files)
                self.assertEqual(cpus.usable_cpus(root, case.environ, lambda: case.affinity),
                                 case.expected)

    def test_the_memory_caps_the_default_and_jobs(self):
        limited = {**MEMINFO, "proc/self/mountinfo": V2_MOUNTS + V1_MOUNTS,
                   "proc/self/cgroup": "0::/pod\n",
                   "sys/fs/cgroup/pod/memory.max": "%d\n" % (3 * GIB),
                   "sys/fs/cgroup/pod/memory.current": "%d\n" % GIB,
                   "sys/fs/cgroup/pod/cpu.max": "max 100000\n"}
        cases = [
            # (files, --jobs, --gimp-memory, instances, capped)
            (MEMINFO, None, 256, 64, False),        # 32 GiB hold 128
            (MEMINFO, 1000, 256, 128, True),
            (MEMINFO, 1000, 0, 1000, False),        # no cap
            (limited, None, 256, 8, True),          # 2 GiB left in the cgroup
            (limited, 3, 256, 3, False),
            ({"proc/meminfo": "MemAvailable: 1024 kB\n"}, None, 350, 1, True),
        ]
        for files, requested, mib, count, capped in cases:
            with self.subTest(requested=requested, mib=mib), \
                    tempfile.TemporaryDirectory() as root:
                fake_root(root, files)
                got, why, was_capped = cpus.jobs(requested, mib, root, {}, lambda: 64)
                self.assertEqual((got, was_capped), (count, capped), why)
                if capped:
                    self.assertIn("see --gimp-memory", why)


if __name__ == "__main__":
    unittest.main()
