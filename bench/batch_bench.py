#!/usr/bin/python3
"""Throughput of lumitone-batch on many small files with 1, 2 and 4 GIMP
instances side by side: wall time, files per second and the speed-ups."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from images import Image, pattern, write_png  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--batch", required=True, help="the lumitone-batch command")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=64, help="side of each image")
    parser.add_argument("--jobs", default="1,2,4", help="comma-separated --jobs values")
    args = parser.parse_args()
    jobs = [int(j) for j in args.jobs.split(",")]

    with tempfile.TemporaryDirectory(prefix="lumitone-batch-bench-") as tmp:
        inputs = []
        for i in range(args.files):
            path = os.path.join(tmp, "in", "image-%03d.png" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_png(path, Image(args.size, args.size, 3, pattern(args.size, args.size, seed=i)))
            inputs.append(path)
        seconds = {}
        for n in jobs:
            out = os.path.join(tmp, "out-%d" % n)
            start = time.monotonic()
            result = subprocess.run([args.batch, "--jobs", str(n), *inputs, "--output", out],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            seconds[n] = time.monotonic() - start
            if result.returncode != 0 or len(os.listdir(out)) != args.files:
                sys.exit("lumitone-batch --jobs %d failed:\n%s" % (n, result.stderr))
            print("--jobs %-2d %7.1f s  %5.2f files/s" % (n, seconds[n], args.files / seconds[n]),
                  flush=True)
    base = seconds[jobs[0]]
    print("%d files of %dx%d PNG on %d cores; speed-up against --jobs %d:" % (
        args.files, args.size, args.size, os.cpu_count(), jobs[0]))
    for n in jobs[1:]:
        print("  --jobs %-2d %.2fx" % (n, base / seconds[n]))


if __name__ == "__main__":
    main()
