#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Planning a resumed run: lumitone-batch --recursive --skip-existing over a
tree of 10,000 inputs whose outputs all exist (a finished run resubmitted),
against a plain os.walk of the same two trees, the least that any planner
must do; measured side by side in one run, median of --rounds. The target
is under 1 s for the whole plan. Also the same through the command with
--dry-run (Python's start and the listing included) and, as a check, with
--shard 0/4."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from lumitone_batch import scope
from lumitone_batch.plan import Options

TARGET = 1.0


def make_tree(root, files, per_folder):
    for i in range(files):
        relative = os.path.join("%03d" % (i // per_folder), "IMG_%05d.jpg" % i)
        for top in ("in", "out"):
            path = os.path.join(root, top, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"\xff\xd8")


def timed(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def walk(root):
    return sum(len(files) for top in ("in", "out")
               for _, _, files in os.walk(os.path.join(root, top)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", help="the lumitone-batch command, for the --dry-run line")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--per-folder", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="lumitone-plan-bench-") as root:
        make_tree(root, args.files, args.per_folder)
        inputs, out = os.path.join(root, "in"), os.path.join(root, "out")

        def planned(shard=None):
            return scope.gather([inputs], None, False, True, False, Options(
                output=out, skip_existing=True, shard=shard)).plan

        walked, count = timed(lambda: walk(root), args.rounds)
        whole, result = timed(planned, args.rounds)
        if len(result.skipped) != args.files or result.jobs or result.refusals:
            sys.exit("plan_bench: the plan is wrong: %d jobs, %d skipped, %d refused" % (
                len(result.jobs), len(result.skipped), len(result.refusals)))
        quarter, _ = timed(lambda: planned((0, 4)), args.rounds)
        print("%d inputs, all outputs there (%d files walked), median of %d:" % (
            args.files, count, args.rounds))
        print("  os.walk of both trees          %.3f s" % walked)
        print("  plan --skip-existing           %.3f s  (%.1fx the walk)" % (whole, whole / walked))
        print("  plan --skip-existing --shard 0/4  %.3f s  (%.1fx the walk)" % (
            quarter, quarter / walked))
        if args.batch:
            command = [args.batch, "--dry-run", "-r", "--skip-existing", inputs, "--output", out]
            wall, _ = timed(lambda: subprocess.run(command, stdout=subprocess.DEVNULL,
                                                   check=True, timeout=600), args.rounds)
            print("  lumitone-batch --dry-run       %.3f s  (%.1fx the walk)" % (wall, wall / walked))
        print("target: the plan under %g s: %s" % (TARGET, "met" if whole < TARGET else "NOT MET"))
        return 0 if whole < TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
