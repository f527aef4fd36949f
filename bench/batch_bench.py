#!/usr/bin/python3
"""lumitone-batch on many small files: the plug-ins' lean environment against
the environment GIMP gives them by itself, measured in the same run, and the
speed-up of 1, 2 and 4 GIMP instances side by side. With --png-size, also
the time and size of PNG outputs at each --png-compression level."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(HERE, "..", "tests", "support"), os.path.join(HERE, "..", "batch")]
from images import Image, pattern, write_png  # noqa: E402
from lumitone_batch import environ  # noqa: E402

FILE_TIME = re.compile(r"^\[ *\d+/\d+\] .* \((\d+\.\d+) s\)$", re.M)


def convert(batch, inputs, out, jobs, plugin_environ, *options):
    env = dict(os.environ, **{environ.SWITCH: plugin_environ})
    start = time.monotonic()
    result = subprocess.run([batch, "--jobs", str(jobs), *options, *inputs, "--output", out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, timeout=3600)
    wall = time.monotonic() - start
    if result.returncode != 0 or len(os.listdir(out)) != len(inputs):
        sys.exit("lumitone-batch --jobs %d (%s) failed:\n%s" % (jobs, plugin_environ,
                                                                result.stderr))
    # Each file's own time, from its GIMP being up: without the starts.
    per_file = [float(t) for t in FILE_TIME.findall(result.stdout)]
    return wall, sum(per_file) / len(per_file)


def small_files(args, tmp):
    inputs = []
    for i in range(args.files):
        path = os.path.join(tmp, "in", "image-%03d.png" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_png(path, Image(args.size, args.size, 3, pattern(args.size, args.size, seed=i)))
        inputs.append(path)
    runs = [("plain", 1)] + [("lean", n) for n in args.jobs]
    results = {}
    print("%-7s %-7s %9s %9s %13s" % ("plug-in", "--jobs", "wall s", "files/s", "per file s"))
    for plugin_environ, jobs in runs:
        out = os.path.join(tmp, "out-%s-%d" % (plugin_environ, jobs))
        wall, per_file = convert(args.batch, inputs, out, jobs, plugin_environ)
        results[plugin_environ, jobs] = (wall, per_file)
        print("%-7s %-7d %9.1f %9.2f %13.3f" % (plugin_environ, jobs, wall,
                                                args.files / wall, per_file), flush=True)
    plain, lean = results["plain", 1], results["lean", 1]
    print("%d files of %dx%d PNG on %d cores." % (args.files, args.size, args.size,
                                                  os.cpu_count()))
    print("--jobs 1, lean / plain: per file %.2fx (target at most 0.30x), wall %.2fx" % (
        lean[1] / plain[1], lean[0] / plain[0]))
    base = results["lean", args.jobs[0]][0]
    print("speed-up against --jobs %d (lean): %s" % (args.jobs[0], ", ".join(
        "--jobs %d %.2fx" % (n, base / results["lean", n][0]) for n in args.jobs[1:])))


def png_levels(args, tmp):
    width, height = map(int, args.png_size.split("x"))
    # Smooth shading with fine noise, closer to a photograph than a pattern.
    state = 12345
    data = bytearray(width * height * 3)
    for y in range(height):
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            noise = (state >> 16) & 15
            i = (y * width + x) * 3
            data[i] = (x * 255 // width + noise) & 255
            data[i + 1] = (y * 255 // height + noise) & 255
            data[i + 2] = ((x + y) * 127 // (width + height) + 64 + noise) & 255
    source = os.path.join(tmp, "large.png")
    write_png(source, Image(width, height, 3, bytes(data)))
    inputs = [source]
    print("\nOne %dx%d PNG, --jobs 1, the file's own time (median of %d):" % (
        width, height, args.png_rounds))
    print("%-18s %9s %12s %8s" % ("--png-compression", "s", "bytes", "size"))
    rows = []
    for level in ["default", "9", "6", "3", "1"]:
        times = []
        for round_ in range(args.png_rounds):
            out = os.path.join(tmp, "png-%s-%d" % (level, round_))
            options = [] if level == "default" else ["--png-compression", level]
            times.append(convert(args.batch, inputs, out, 1, "lean", *options)[1])
        size = os.path.getsize(os.path.join(out, "large.png"))
        rows.append((level, sorted(times)[len(times) // 2], size))
    base = rows[0]
    for level, seconds, size in rows:
        print("%-18s %9.2f %12d %7.2fx" % (level, seconds, size, size / base[2]))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--batch", required=True, help="the lumitone-batch command")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=64, help="side of each image")
    parser.add_argument("--jobs", default="1,2,4", help="comma-separated --jobs values")
    parser.add_argument("--png-size", metavar="WxH",
                        help="also time one PNG of this size at each --png-compression")
    parser.add_argument("--png-rounds", type=int, default=3)
    args = parser.parse_args()
    args.jobs = [int(j) for j in args.jobs.split(",")]
    with tempfile.TemporaryDirectory(prefix="lumitone-batch-bench-") as tmp:
        if args.files:
            small_files(args, tmp)
        if args.png_size:
            png_levels(args, tmp)


if __name__ == "__main__":
    main()
