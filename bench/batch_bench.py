#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch on many small files: the plug-ins' lean environment against
the environment GIMP gives them by itself, measured in the same run, and the
speed-up of 1, 2 and 4 GIMP instances side by side. With --png-size, also
the time and size of PNG outputs at each --png-compression level. With
--engines, the GEGL engine against GIMP instead (see engines()); with
--speed, the GEGL engine against the least a program can do for the same
job, and against libvips (see speed())."""
import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

from images import Image, pattern, write_png
from lumitone_batch import environ



def convert(batch, inputs, out, jobs, plugin_environ, *options, watch=None, expected=None,
            env=None):
    """(wall seconds, mean of the files' own seconds). `watch`: called
    with the running command's Popen until it ends; `expected`: the
    number of outputs, where it is not one for each of `inputs`; `env`:
    the command's environment, if not this one's."""
    env = dict(env or os.environ, **{environ.SWITCH: plugin_environ})
    start = time.monotonic()
    # The progress lines go to files: a watched run is not read while it runs.
    report = out + ".report"
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        with subprocess.Popen([batch, "--jobs", str(jobs), "--report", report, *options, *inputs,
                               "--output", out],
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, text=True,
                              env=env) as process:
            if watch is not None:
                watch(process)
            process.wait(timeout=3600)
        stdout.seek(0)
        stderr.seek(0)
        result = subprocess.CompletedProcess(process.args, process.returncode, stdout.read(),
                                             stderr.read())
    wall = time.monotonic() - start
    made = sum(len(files) for _, _, files in os.walk(out))
    if result.returncode != 0 or made != (expected or len(inputs)):
        sys.exit("lumitone-batch --jobs %d (%s) failed:\n%s" % (jobs, plugin_environ,
                                                                result.stderr))
    # Each file's own time, from its worker being up: without the starts.
    with open(report) as f:
        per_file = [json.loads(line)["seconds"] for line in f]
    os.unlink(report)
    return wall, sum(per_file) / len(per_file)


def small_pngs(args, folder):
    """--files PNGs of --size x --size pixels in `folder`."""
    os.makedirs(folder, exist_ok=True)
    inputs = []
    for i in range(args.files):
        path = os.path.join(folder, "image-%05d.png" % i)
        write_png(path, Image(args.size, args.size, 3, pattern(args.size, args.size, seed=i)))
        inputs.append(path)
    return inputs


def small_jpegs(args, folder):
    """--files JPEGs of --size x --size pixels in `folder`, 4:2:0 at quality
    85 (a camera's or a scanner's kind), made by tests/support/jpeg-fixture."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(args.files):
        path = os.path.join(folder, "image-%05d.jpg" % i)
        subprocess.run([args.jpeg_fixture, path, str(args.size), str(args.size), "rgb", "2",
                        "2", "85", "0", "0", str(i)], check=True, timeout=60)
        paths.append(path)
    return paths


def small_files(args, tmp):
    inputs = small_pngs(args, os.path.join(tmp, "in"))

    # The two environments in rounds that take turns to go first, so that
    # the machine's other work weighs on both alike; the ratio is the median
    # of the rounds' ratios.
    per_round = -(-len(inputs) // args.rounds)
    ratios, totals = [], {"plain": [0.0, 0.0], "lean": [0.0, 0.0]}
    print("--jobs 1, %d rounds of %d files: per-file time (each file's own, from its "
          "GIMP being up)" % (args.rounds, per_round))
    print("%-6s %10s %10s %7s" % ("round", "plain s", "lean s", "ratio"))
    for r in range(args.rounds):
        files = inputs[r * per_round:(r + 1) * per_round]
        order = ["plain", "lean"] if r % 2 == 0 else ["lean", "plain"]
        per_file = {}
        for plugin_environ in order:
            out = os.path.join(tmp, "round-%d-%s" % (r, plugin_environ))
            wall, per_file[plugin_environ] = convert(args.batch, files, out, 1, plugin_environ)
            totals[plugin_environ][0] += wall
            totals[plugin_environ][1] += per_file[plugin_environ] * len(files)
        ratios.append(per_file["lean"] / per_file["plain"])
        print("%-6d %10.3f %10.3f %6.2fx" % (r + 1, per_file["plain"], per_file["lean"],
                                             ratios[-1]), flush=True)
    for name, (wall, busy) in totals.items():
        print("%-6s all %d files: %.1f s wall, %.3f s per file, %.2f files/s" % (
            name, len(inputs), wall, busy / len(inputs), len(inputs) / wall))
    print("lean / plain per-file time, median of rounds: %.2fx (target at most 0.30x)" % (
        sorted(ratios)[len(ratios) // 2] if len(ratios) % 2 else
        sum(sorted(ratios)[len(ratios) // 2 - 1:len(ratios) // 2 + 1]) / 2))

    print("\nlean, all %d files:" % len(inputs))
    print("%-7s %9s %9s %12s %9s" % ("--jobs", "wall s", "files/s", "per file s", "speed-up"))
    walls = {}
    for n in args.jobs:
        out = os.path.join(tmp, "out-%d" % n)
        walls[n], per_file = convert(args.batch, inputs, out, n, "lean")
        print("%-7d %9.1f %9.2f %12.3f %8.2fx" % (n, walls[n], len(inputs) / walls[n], per_file,
                                                  walls[args.jobs[0]] / walls[n]), flush=True)
    print("%d files of %dx%d PNG on %d cores." % (len(inputs), args.size, args.size,
                                                  os.cpu_count()))


def png_levels(args, tmp):
    width, height = map(int, args.png_size.split("x"))
    # Smooth shading and a little noise (+-2 levels), closer to a
    # photograph than a test pattern: zlib finds some redundancy, not much.
    state = 12345
    data = bytearray(width * height * 3)
    for y in range(height):
        row = 40 * math.sin(y / 97.0)
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            noise = (state >> 16) & 3
            shade = row + 40 * math.sin(x / 151.0)
            i = (y * width + x) * 3
            data[i] = int(128 + shade + noise) & 255
            data[i + 1] = int(96 + shade * 0.8 + x * 64 // width + noise) & 255
            data[i + 2] = int(80 + shade * 0.5 + y * 64 // height + noise) & 255
    source = os.path.join(tmp, "large.png")
    write_png(source, Image(width, height, 3, bytes(data)))
    inputs = [source]
    print("\nOne %dx%d PNG, --jobs 1, the file's own time (median of %d), size against "
          "GIMP's default:" % (width, height, args.png_rounds))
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


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def photo_like(width, height, seed):
    """An RGB image that zlib finds about as hard as a photograph: smooth
    shading plus two bits of noise in every byte."""
    rng = random.Random(seed)
    ramp = bytes((i * 255 // max(1, width * 3 - 1)) & 0xFC for i in range(width * 3))
    noise = rng.randbytes(width * 3 * 64)
    rows = []
    for y in range(height):
        shift = (y * 3) % (width * 3)
        base = ramp[shift:] + ramp[:shift]
        start = (y % 64) * width * 3
        rows.append(bytes(a | (b & 3) for a, b in zip(base, noise[start:start + width * 3]))
                    if y < 64 else rows[y % 64])
    return Image(width, height, 3, b"".join(rows))


def worker_rss(program):
    """{pid: resident KiB} of the processes running `program`."""
    found = {}
    for entry in os.listdir("/proc"):
        try:
            if not entry.isdigit() or os.path.realpath("/proc/%s/exe" % entry) != program:
                continue
            with open("/proc/%s/status" % entry) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        found[int(entry)] = int(line.split()[1])
        except OSError:
            pass
    return found


def floor(args, tmp, path, image):
    """What a 12-megapixel PNG costs in GEGL, step by step (gegl_phases:
    load, filter, the conversions alone, save at level 6, one thread), and
    zlib alone on the picture's rows at level 6."""
    result = subprocess.run([args.gegl_phases, args.operation_dir, path,
                             os.path.join(tmp, "phases.png"), "6", str(args.rounds)],
                            check=True, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, **environ.BABL_WITHOUT_CACHE))
    row = image.width * 3
    rows = b"".join(b"\0" + image.data[y * row:(y + 1) * row] for y in range(image.height))
    packs = []
    for _ in range(args.rounds):
        start = time.monotonic()
        zlib.compress(rows, 6)
        packs.append(time.monotonic() - start)
    print("one 4000x3000 PNG in GEGL, step by step, medians of %d: %s; zlib level 6 alone "
          "on its unfiltered rows: %.3f s" % (args.rounds, result.stdout.strip(), median(packs)),
          flush=True)


def small_tiffs(count, size, folder):
    """`count` TIFFs of size x size RGB pixels with an ICC profile: the kind
    the GEGL engine takes on GIMP 2.10 (lumitone_batch/tiff.py)."""
    import metadata
    icc = metadata.icc_profile()
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        pixels = bytes(pattern(size, size, 3, seed=i))
        entries = [(256, 4, size), (257, 4, size), (258, 3, None), (259, 3, 1), (262, 3, 2),
                   (273, 4, None), (277, 3, 3), (278, 4, size), (279, 4, len(pixels)),
                   (284, 3, 1), (34675, 7, None)]
        start = 8 + 2 + 12 * len(entries) + 4
        bits_at, icc_at = start, start + 6
        pixels_at = icc_at + len(icc) + len(icc) % 2
        out = b"II" + (42).to_bytes(2, "little") + (8).to_bytes(4, "little") + \
            len(entries).to_bytes(2, "little")
        for tag, kind, value in entries:
            count_, field = 1, (value or 0)
            if tag == 258:
                count_, field = 3, bits_at
            elif tag == 273:
                field = pixels_at
            elif tag == 34675:
                count_, field = len(icc), icc_at
            body = field.to_bytes(2, "little") + b"\0\0" if kind == 3 and count_ == 1 else \
                field.to_bytes(4, "little")
            out += tag.to_bytes(2, "little") + kind.to_bytes(2, "little") + \
                count_.to_bytes(4, "little") + body
        out += b"\0" * 4 + b"\x08\0" * 3 + icc + b"\0" * (len(icc) % 2) + pixels
        path = os.path.join(folder, "tiff-%04d.tif" % i)
        with open(path, "wb") as f:
            f.write(out)
        paths.append(path)
    return paths


def tiff_engines(args, tmp):
    """--tiffs small TIFFs through the default engine (auto) against
    --engine gimp, with --jobs 1 and all cores, in rounds that take turns to
    go first. With --jobs 1, GIMP converts the first --tiff-gimp-files of
    them only (its per-file time is the same on more, and 1,000 files
    would take it minutes a round)."""
    cores = len(os.sched_getaffinity(0))
    inputs = small_tiffs(args.tiffs, args.size, os.path.join(tmp, "tiffs"))
    few = os.path.join(tmp, "tiffs-few")
    os.makedirs(few, exist_ok=True)
    for path in inputs[:args.tiff_gimp_files]:
        os.symlink(path, os.path.join(few, os.path.basename(path)))
    print("\nTIFFs of %dx%d (RGB, 8-bit, with a profile): the default engine on %d, --engine "
          "gimp on %d with --jobs 1 and on all %d with --jobs %d; medians of %d rounds that take "
          "turns to go first" % (args.size, args.size, len(inputs),
                                 min(args.tiff_gimp_files, len(inputs)), len(inputs), cores,
                                 args.tiff_rounds))
    print("%6s %11s %11s %9s %11s %11s %9s %7s" % (
        "--jobs", "gimp own s", "auto own s", "ratio", "gimp wall s", "auto wall s", "ratio",
        "target"))
    for jobs in (1, cores):
        folders = {"gimp": few if jobs == 1 else os.path.join(tmp, "tiffs"),
                   "auto": os.path.join(tmp, "tiffs")}
        counts = {"gimp": len(os.listdir(folders["gimp"])), "auto": len(inputs)}
        times = {(e, m): [] for e in ("gimp", "auto") for m in ("own", "wall")}
        ratios = {"own": [], "wall": []}
        for r in range(args.tiff_rounds):
            for engine in (["gimp", "auto"] if r % 2 == 0 else ["auto", "gimp"]):
                out = os.path.join(tmp, "out-tiff-%d-%d-%s" % (jobs, r, engine))
                wall, own = convert(args.batch, ["-r", folders[engine]], out, jobs, "lean",
                                    "--engine", engine, expected=counts[engine])
                times[engine, "own"].append(own)
                times[engine, "wall"].append(wall / counts[engine])
                shutil.rmtree(out)
            for measure in ratios:
                ratios[measure].append(times["auto", measure][-1] / times["gimp", measure][-1])
        print("%6d %11.4f %11.5f %8.4fx %11.4f %11.5f %8.4fx %6.2fx" % (
            jobs, median(times["gimp", "own"]), median(times["auto", "own"]),
            median(ratios["own"]), median(times["gimp", "wall"]), median(times["auto", "wall"]),
            median(ratios["wall"]), 0.01), flush=True)


def engines(args, tmp):
    """--engine gegl against --engine gimp on the same files in one run:
    small PNGs and 12-megapixel ones at --png-compression 6, small JPEGs
    (with --jpeg-fixture) at GIMP's JPEG settings, --jobs 1 and
    --jobs N, the per-file times' ratio as the median of rounds that take
    turns to go first; then GEGL's files a second with all cores on
    --many files, and its workers' resident memory over them."""
    level = ["--png-compression", "6"]
    cores = len(os.sched_getaffinity(0))
    small = small_pngs(args, os.path.join(tmp, "small"))
    large_image = photo_like(4000, 3000, 1)
    large = []
    for i in range(args.large):
        path = os.path.join(tmp, "large", "photo-%02d.png" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_png(path, large_image)
        large.append(path)

    print("--engine gegl against --engine gimp, --png-compression 6, medians of %d rounds "
          "that take turns to go first.\nown: each file's own time, from its worker being up; "
          "wall: the run's time / files, workers' starts included" % args.rounds)
    print("%-15s %6s %11s %11s %9s %11s %11s %9s %7s" % (
        "files", "--jobs", "gimp own s", "gegl own s", "ratio", "gimp wall s", "gegl wall s",
        "ratio", "target"))
    jpegs = small_jpegs(args, os.path.join(tmp, "small-jpeg")) if args.jpeg_fixture else []
    rows = [("%d %dx%d" % (len(small), args.size, args.size), small, 0.01, level),
            ("%d %dx%d JPEG" % (len(jpegs), args.size, args.size), jpegs, 0.01, []),
            ("%d 4000x3000" % len(large), large, 0.6, level)]
    for label, inputs, target, options in rows:
        if not inputs:
            continue
        for jobs in (1, min(cores, len(inputs))):
            ratios = {"own": [], "wall": []}
            times = {(e, m): [] for e in ("gimp", "gegl") for m in ("own", "wall")}
            for r in range(args.rounds):
                order = ["gimp", "gegl"] if r % 2 == 0 else ["gegl", "gimp"]
                for engine in order:
                    out = os.path.join(tmp, "out-%s-%d-%d-%s" % (
                        label.replace(" ", "-"), jobs, r, engine))
                    wall, own = convert(args.batch, inputs, out, jobs, "lean", "--engine",
                                        engine, *options)
                    times[engine, "own"].append(own)
                    times[engine, "wall"].append(wall / len(inputs))
                    shutil.rmtree(out)
                for measure in ratios:
                    ratios[measure].append(times["gegl", measure][-1] / times["gimp", measure][-1])
            print("%-15s %6d %11.4f %11.5f %8.4fx %11.4f %11.5f %8.4fx %6.2fx" % (
                label, jobs, median(times["gimp", "own"]), median(times["gegl", "own"]),
                median(ratios["own"]), median(times["gimp", "wall"]),
                median(times["gegl", "wall"]), median(ratios["wall"]), target), flush=True)

    if args.tiffs:
        tiff_engines(args, tmp)

    if large:
        floor(args, tmp, large[0], large_image)

    if args.many:
        inputs = [small[i % len(small)] for i in range(args.many)]
        # Distinct outputs for repeated inputs: one folder per repeat.
        listed = os.path.join(tmp, "many.txt")
        with open(listed, "w") as f:
            for i, path in enumerate(inputs):
                link = os.path.join(tmp, "many", "%02d" % (i // len(small)),
                                    os.path.basename(path))
                os.makedirs(os.path.dirname(link), exist_ok=True)
                if not os.path.exists(link):
                    os.symlink(path, link)
                f.write(link + "\n")
        samples = {}

        def watch(process):
            while process.poll() is None:
                for pid, kib in worker_rss(os.path.realpath(args.gegl_worker)).items():
                    samples.setdefault(pid, []).append(kib)
                time.sleep(0.1)
        wall, _ = convert(args.batch, ["-r", os.path.join(tmp, "many")],
                          os.path.join(tmp, "out-many"), cores, "lean", "--engine", "gegl",
                          *level, watch=watch, expected=args.many)
        print("\n--engine gegl, --jobs %d, %d files of %dx%d: %.1f s wall, %.0f files/s "
              "(target at least 1000)" % (cores, args.many, args.size, args.size, wall,
                                           args.many / wall))
        if samples:
            series = [kib for kib in samples.values() if len(kib) >= 3]
            print("worker resident memory, KiB: first sample %s, last %s, most %s "
                  "(over %d workers)" % (
                      min(s[0] for s in series) if series else "-",
                      max(s[-1] for s in series) if series else "-",
                      max(max(s) for s in series) if series else "-", len(series)))


def timed(commands):
    """Wall seconds for `commands` (argument lists) run side by side."""
    start = time.monotonic()
    processes = [subprocess.Popen(c, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE) for c in commands]
    for process, command in zip(processes, commands):
        _, err = process.communicate(timeout=3600)
        if process.returncode != 0:
            sys.exit("%s failed: %s" % (" ".join(command[:3]), err.decode(errors="replace")))
    return time.monotonic() - start


def slices(items, count):
    return [part for part in (items[i::count] for i in range(count)) if part]


def bare(args, inputs, out, processes, *options):
    """Wall seconds of bare_png over `inputs` in `processes` processes."""
    os.makedirs(out, exist_ok=True)
    return timed([[args.bare, *options, out, *part] for part in slices(inputs, processes)])


def vips_commands(tmp, lut, source, target, level):
    """The same job in vips commands: the sum of the three bytes (exact in
    float), as an index into the colour table, saved at `level`."""
    base = os.path.join(tmp, os.path.basename(target))
    matrix = os.path.join(tmp, "sum.mat")
    if not os.path.exists(matrix):
        with open(matrix, "w") as f:
            f.write("3 1\n1 1 1\n")
    return [["vips", "recomb", source, base + ".sum.v", matrix],
            ["vips", "cast", base + ".sum.v", base + ".index.v", "ushort"],
            ["vips", "maplut", base + ".index.v", base + ".rgb.v", lut],
            ["vips", "pngsave", base + ".rgb.v", target, "--compression", str(level)]]


def vips(args, tmp, lut, inputs, out, processes, level):
    """Wall seconds of vips doing the job on every input, in `processes`
    streams of one file after another."""
    os.makedirs(out, exist_ok=True)
    work = os.path.join(tmp, "vips-work")
    os.makedirs(work, exist_ok=True)

    def stream(part):
        return ["sh", "-ec", "; ".join(
            " ".join("'%s'" % a for a in command)
            for path in part
            for command in vips_commands(work, lut, path, os.path.join(
                out, os.path.basename(path)), level) + [["rm", "-f", os.path.join(
                    work, os.path.basename(path)) + ".sum.v", os.path.join(
                    work, os.path.basename(path)) + ".index.v", os.path.join(
                    work, os.path.basename(path)) + ".rgb.v"]])]
    return timed([stream(part) for part in slices(inputs, processes)])


def same_pixels(args, pairs):
    """Every (a, b) decodes to the same samples; exits saying which not."""
    for part in [pairs[i:i + 200] for i in range(0, len(pairs), 200)]:
        result = subprocess.run([args.bare, "--compare", *[p for pair in part for p in pair]],
                                stdout=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit("outputs differ: %s" % result.stdout.strip())


def pixel_bytes(path):
    """The bytes of a PNG's IDAT chunks: what the row filter and deflate
    make (GIMP's metadata chunks are another matter)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, total = 8, 0
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        if data[pos + 4:pos + 8] == b"IDAT":
            total += length + 12
        pos += length + 12
    return total


def total_size(folder, names):
    return sum(pixel_bytes(os.path.join(folder, n)) for n in names)


def corpus_pngs(args, folder):
    """Up to --corpus-files real 8-bit RGB and RGBA PNGs from the system's
    own packages (icon themes, help and data), copied under plain names,
    spread over the sorted list of those found."""
    found = []
    for root in args.corpus:
        for path, _, names in os.walk(root):
            for name in names:
                if not name.endswith(".png"):
                    continue
                full = os.path.join(path, name)
                try:
                    with open(full, "rb") as f:
                        head = f.read(29)
                except OSError:
                    continue
                if (len(head) == 29 and head[12:16] == b"IHDR" and head[24] == 8 and
                        head[25] in (2, 6) and head[28] == 0):
                    found.append(full)
    found.sort()
    step = max(1, len(found) // max(1, args.corpus_files))
    os.makedirs(folder, exist_ok=True)
    inputs = []
    for i, path in enumerate(found[::step][:args.corpus_files]):
        copy = os.path.join(folder, "real-%04d.png" % i)
        shutil.copyfile(path, copy)
        inputs.append(copy)
    return inputs


def report_of(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def corpus_sizes(args, tmp, inputs, level_options):
    """(files, GEGL's bytes, GIMP's bytes) over the corpus files that the
    GEGL engine converts (--engine auto), each engine writing them alone."""
    out = {}
    taken = inputs
    for engine in ("auto", "gimp"):
        folder = os.path.join(tmp, "corpus-out-%s-%s" % (engine, "-".join(level_options)))
        report = folder + ".report"
        subprocess.run([args.batch, "--jobs", str(len(os.sched_getaffinity(0))), "--engine",
                        engine, *level_options, "--report", report, *taken, "--output",
                        folder], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=3600)
        lines = report_of(report)
        if engine == "auto":
            taken = [l["input"] for l in lines if l["status"] == "converted" and
                     l["engine"] == "gegl"]
        out[engine] = {os.path.basename(l["input"]): l["output"] for l in lines
                       if l["status"] == "converted"}
    names = [os.path.basename(p) for p in taken if os.path.basename(p) in out["gimp"]]
    same_pixels(args, [(out["auto"][n], out["gimp"][n]) for n in names])
    larger = [n for n in names if pixel_bytes(out["auto"][n]) > pixel_bytes(out["gimp"][n])]
    if larger:
        worst = max(larger, key=lambda n: pixel_bytes(out["auto"][n]) / pixel_bytes(out["gimp"][n]))
        print("    (%d of them larger than GIMP's, the most %s: %d bytes against %d)" % (
            len(larger), worst, pixel_bytes(out["auto"][worst]), pixel_bytes(out["gimp"][worst])))
    return (len(names), sum(pixel_bytes(out["auto"][n]) for n in names),
            sum(pixel_bytes(out["gimp"][n]) for n in names))


def speed(args, tmp):
    """The GEGL engine (--engine gegl, --png-compression 6) against
    bare_png, the least a program can do for the same job (libpng's decode,
    the colour table, libpng's encode at level 6, nothing else), and
    against libvips doing it in its commands (where `vips` is installed);
    every output checked equal pixel for pixel to lumitone-batch's; bytes
    against GIMP's at the same level. Prints each ratio with its target."""
    cores = len(os.sched_getaffinity(0))
    level = 6
    gegl = ["--engine", "gegl", "--png-compression", str(level)]
    small = []
    os.makedirs(os.path.join(tmp, "small"))
    for i in range(args.small):
        path = os.path.join(tmp, "small", "photo-%05d.png" % i)
        write_png(path, photo_like(args.size, args.size, i))
        small.append(path)
    large = []
    if args.large:
        os.makedirs(os.path.join(tmp, "large"))
        first = os.path.join(tmp, "large", "photo-00.png")
        write_png(first, photo_like(4000, 3000, 1))
        large = [first]
        for i in range(1, args.large):
            large.append(os.path.join(tmp, "large", "photo-%02d.png" % i))
            shutil.copyfile(first, large[-1])
    lut = os.path.join(tmp, "lut.png")
    subprocess.run([args.bare, "--lut", lut], check=True)
    has_vips = shutil.which("vips") is not None
    rows = []   # (what, measured, unit, ratio, target, met)

    def row(what, ours, theirs, unit, target, higher_is_better):
        ratio = ours / theirs if higher_is_better else theirs / ours
        rows.append((what, "%.4g %s against %.4g" % (ours, unit, theirs), ratio, target,
                     ratio >= target))
        print("%-62s %-34s %7.3f  %s" % (what, rows[-1][1], ratio,
                                         "met" if rows[-1][4] else "NOT MET (%g)" % target),
              flush=True)

    def names(paths):
        return [os.path.basename(p) for p in paths]

    print("%d photo-like %dx%d PNGs, %d of 4000x3000, level %d, %d cores; ratio: ours "
          "over theirs in files/s, theirs over ours in seconds (higher is better)" % (
              len(small), args.size, args.size, len(large), level, cores))
    print("%-62s %-34s %7s  %s" % ("what", "measured", "ratio", "target"))
    bare_walls = {}
    if small:
        for jobs in (1, cores):
            out = os.path.join(tmp, "small-gegl-%d" % jobs)
            wall, _ = convert(args.batch, small, out, jobs, "lean", *gegl)
            bare_out = os.path.join(tmp, "small-bare-%d" % jobs)
            bare_wall = bare(args, small, bare_out, jobs, "--level", str(level))
            bare_walls[jobs] = bare_wall
            same_pixels(args, [(os.path.join(out, n), os.path.join(bare_out, n))
                               for n in names(small)])
            row("small: --jobs %d against bare_png in %d process%s" % (
                jobs, jobs, "" if jobs == 1 else "es"), len(small) / wall,
                len(small) / bare_wall, "files/s", 0.5, True)
            if jobs == 1:
                print("    (bare_png alone: %s)" % subprocess.run(
                    [args.bare, "--times", "--level", str(level), bare_out, *small],
                    check=True, stdout=subprocess.PIPE, text=True).stdout.strip())
        if args.instant_worker:
            # The floor the command itself sets: its start, and its loop
            # with a worker that answers at once (bench/instant_worker).
            instant = dict(os.environ, LUMITONE_GEGL_WORKER=args.instant_worker)
            start, _ = convert(args.batch, small[:1], os.path.join(tmp, "small-instant-one"),
                               cores, "lean", *gegl, env=instant)
            wall, _ = convert(args.batch, small, os.path.join(tmp, "small-instant"), cores,
                              "lean", *gegl, env=instant)
            row("small: the command alone (a worker that answers at once) against bare_png in "
                "%d processes" % cores, len(small) / wall, len(small) / bare_walls[cores],
                "files/s", 0.5, True)
            print("    (the command alone: %.3f s for one file, %.3f s for %d: %.0f us a file "
                  "after its start)" % (start, wall, len(small),
                                        1e6 * (wall - start) / (len(small) - 1)), flush=True)
            # A run's fixed cost with the real workers: as many files as
            # workers, one each, so that every worker starts and converts
            # one file.
            fixed, _ = convert(args.batch, small[:cores], os.path.join(tmp, "small-one-each"),
                               cores, "lean", *gegl)
            print("    (a run's fixed cost: %d files, one a worker, %.3f s, against %.3f s with "
                  "workers that answer at once; bare_png's whole run of %d: %.3f s)" % (
                      min(cores, len(small)), fixed, start, len(small), bare_walls[cores]),
                  flush=True)
        # What a run does before its first file: Python's start, the
        # command's imports and the plan of every file (--dry-run). Its
        # ratio bounds what any run of the command, whatever its loop and
        # its workers, can reach.
        began = time.monotonic()
        subprocess.run([args.batch, "--jobs", str(cores), "--dry-run", *gegl, *small, "--output",
                        os.path.join(tmp, "small-dry")], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        row("small: the command's start and plan alone (--dry-run) against bare_png in %d "
            "processes" % cores, len(small) / (time.monotonic() - began),
            len(small) / bare_walls[cores], "files/s", 0.5, True)
        if args.durable_writes:
            # The floor the guarantee sets on this disk: as many files of
            # the outputs' mean size written, flushed and renamed into
            # place as the engine does, with no image work and no Python.
            made = os.path.join(tmp, "small-gegl-1")
            size = sum(os.path.getsize(os.path.join(made, n)) for n in names(small)) // len(small)
            walls = []
            for flush in ([], ["--no-flush"]):
                folder = os.path.join(tmp, "small-durable" + "".join(flush))
                walls.append(float(subprocess.run(
                    [args.durable_writes, folder, str(len(small)), str(cores), str(size), *flush],
                    check=True, stdout=subprocess.PIPE, text=True).stdout))
            row("small: the guarantee alone (durable_writes) against bare_png in %d processes" %
                cores, len(small) / walls[0], len(small) / bare_walls[cores], "files/s", 0.5, True)
            print("    (%d files of %d bytes on %d threads: %.3f s flushed, %.3f s without "
                  "the flushes)" % (len(small), size, cores, walls[0], walls[1]), flush=True)
        if has_vips:
            sample = small[:args.vips_small]
            out = os.path.join(tmp, "small-vips")
            vips_wall = vips(args, tmp, lut, sample, out, 1, level)
            same_pixels(args, [(os.path.join(out, n), os.path.join(tmp, "small-gegl-1", n))
                               for n in names(sample)])
            print("    (vips commands, one file after another: %.1f files/s over %d files)" % (
                len(sample) / vips_wall, len(sample)))
    if large:
        for jobs in (1, min(cores, len(large))):
            out = os.path.join(tmp, "large-gegl-%d" % jobs)
            wall, _ = convert(args.batch, large, out, jobs, "lean", *gegl)
            bare_out = os.path.join(tmp, "large-bare-%d" % jobs)
            bare_wall = bare(args, large, bare_out, jobs, "--level", str(level))
            same_pixels(args, [(os.path.join(out, names(large)[0]),
                                os.path.join(bare_out, names(large)[0]))])
            if has_vips:
                vips_out = os.path.join(tmp, "large-vips-%d" % jobs)
                vips_wall = vips(args, tmp, lut, large, vips_out, jobs, level)
                same_pixels(args, [(os.path.join(out, n), os.path.join(vips_out, n))
                                   for n in names(large)])
                row("4000x3000: --jobs %d against libvips, %d at a time" % (jobs, jobs),
                    wall / len(large), vips_wall / len(large), "s/file", 1.0, False)
            print("    (bare_png, %d at a time: %.3f s/file; lumitone-batch %.3f s/file; "
                  "sizes: ours %d, bare_png %d%s)" % (
                      jobs, bare_wall / len(large), wall / len(large),
                      os.path.getsize(os.path.join(out, names(large)[0])),
                      os.path.getsize(os.path.join(bare_out, names(large)[0])),
                      ", vips %d" % os.path.getsize(os.path.join(vips_out, names(large)[0]))
                      if has_vips else ""), flush=True)
            if jobs == 1:
                print("    (bare_png alone on one: %s)" % subprocess.run(
                    [args.bare, "--times", "--level", str(level), bare_out, large[0]],
                    check=True, stdout=subprocess.PIPE, text=True).stdout.strip())
                print("    (bare_png alone on one, row filter none: %s)" % subprocess.run(
                    [args.bare, "--times", "--filter", "none", "--level", str(level),
                     bare_out, large[0]],
                    check=True, stdout=subprocess.PIPE, text=True).stdout.strip())

    # Bytes against GIMP's at the same level, on the pictures above (a part
    # of the small ones, one large) and on real files.
    if args.gimp_files:
        picked = small[:args.gimp_files] + large[:1]
        out = os.path.join(tmp, "bytes-gimp")
        convert(args.batch, picked, out, cores, "lean", "--engine", "gimp", "--png-compression",
                str(level))
        mine = total_size(os.path.join(tmp, "small-gegl-1"), names(small[:args.gimp_files]))
        theirs = total_size(out, names(small[:args.gimp_files]))
        same_pixels(args, [(os.path.join(tmp, "small-gegl-1", n), os.path.join(out, n))
                           for n in names(small[:args.gimp_files])])
        row("IDAT bytes: %d small PNGs against GIMP's, level %d" % (args.gimp_files, level),
            mine, theirs, "bytes", 1.0, False)
        if large:
            mine = total_size(os.path.join(tmp, "large-gegl-1"), names(large[:1]))
            theirs = total_size(out, names(large[:1]))
            same_pixels(args, [(os.path.join(tmp, "large-gegl-1", n), os.path.join(out, n))
                               for n in names(large[:1])])
            row("IDAT bytes: one 4000x3000 PNG against GIMP's, level %d" % level, mine, theirs,
                "bytes", 1.0, False)
    if args.corpus_files:
        inputs = corpus_pngs(args, os.path.join(tmp, "corpus"))
        for options, said in ((["--png-compression", str(level)], "level %d" % level),
                              ([], "GIMP's default level")):
            count, mine, theirs = corpus_sizes(args, tmp, inputs, options)
            row("IDAT bytes: %d real PNGs the GEGL engine takes, %s" % (count, said), mine,
                theirs, "bytes", 1.0, False)
    print("\n| what | measured | ratio | target |\n|---|---|---|---|")
    for what, measured, ratio, target, met in rows:
        print("| %s | %s | %.3f | %g%s |" % (what, measured, ratio, target,
                                             "" if met else " (not met)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--batch", required=True, help="the lumitone-batch command")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=64, help="side of each image")
    parser.add_argument("--jobs", default="1,2,4", help="comma-separated --jobs values")
    parser.add_argument("--rounds", type=int, default=4,
                        help="rounds of plain against lean with --jobs 1")
    parser.add_argument("--png-size", metavar="WxH",
                        help="also time one PNG of this size at each --png-compression")
    parser.add_argument("--png-rounds", type=int, default=3)
    parser.add_argument("--tiffs", type=int, default=1000,
                        help="with --engines: small TIFFs, default engine against GIMP")
    parser.add_argument("--tiff-rounds", type=int, default=2)
    parser.add_argument("--tiff-gimp-files", type=int, default=200,
                        help="with --engines: of the TIFFs, those GIMP converts with --jobs 1")
    parser.add_argument("--engines", action="store_true",
                        help="GEGL engine against GIMP instead (--files small PNGs, --large "
                             "12-megapixel PNGs, then --many small files on all cores)")
    parser.add_argument("--large", type=int, default=20)
    parser.add_argument("--many", type=int, default=10000)
    parser.add_argument("--gegl-phases", required="--engines" in sys.argv,
                        help="with --engines: bench/gegl_phases, which times a large PNG's "
                             "steps in GEGL")
    parser.add_argument("--jpeg-fixture",
                        help="with --engines: tests/support/jpeg-fixture, to time --files "
                             "small JPEGs too")
    parser.add_argument("--operation-dir", required="--engines" in sys.argv,
                        help="with --engines: the folder of the built GEGL operation")
    parser.add_argument("--gegl-worker", required="--engines" in sys.argv,
                        help="with --engines: the lumitone-gegl-worker program, whose memory "
                             "is watched")
    parser.add_argument("--speed", action="store_true",
                        help="the GEGL engine against bare_png and libvips instead (--small "
                             "PNGs of --size, --large of 4000x3000, bytes against GIMP's)")
    parser.add_argument("--bare", required="--speed" in sys.argv,
                        help="with --speed: bench/bare_png")
    parser.add_argument("--small", type=int, default=2000, help="with --speed")
    parser.add_argument("--durable-writes",
                        help="with --speed: bench/durable_writes, the guarantee's cost alone")
    parser.add_argument("--instant-worker",
                        help="with --speed: bench/instant_worker, to time the command alone")
    parser.add_argument("--vips-small", type=int, default=50,
                        help="with --speed: small files vips does, one command each")
    parser.add_argument("--gimp-files", type=int, default=100,
                        help="with --speed: small files GIMP converts for their bytes")
    parser.add_argument("--corpus", nargs="*", default=["/usr/share/icons", "/usr/share/gimp",
                                                        "/usr/share/help", "/usr/share/doc"],
                        help="with --speed: folders of real PNGs")
    parser.add_argument("--corpus-files", type=int, default=300, help="with --speed")
    args = parser.parse_args()
    args.jobs = [int(j) for j in args.jobs.split(",")]
    with tempfile.TemporaryDirectory(prefix="lumitone-batch-bench-") as tmp:
        if args.engines:
            engines(args, tmp)
            return
        if args.speed:
            speed(args, tmp)
            return
        if args.files:
            small_files(args, tmp)
        if args.png_size:
            png_levels(args, tmp)


if __name__ == "__main__":
    main()
