# SPDX-License-Identifier: GPL-3.0-or-later
"""The tree that scripts/test-slurm.sh converts on its Slurm cluster, and the
checks of what the job arrays made of it:

  cluster.py make INPUT                 ~200 small PPMs in nested folders,
                                        the same names in several, and a
                                        hidden file and a text file
  cluster.py check INPUT OUTPUT REPORT...
                                        every output exactly once, with the
                                        reference model's pixels; the
                                        reports merged: one line per input
  cluster.py stopped OUTPUT REPORT...   the reports of tasks that were
                                        stopped (cancelled, requeued) are
                                        valid to their last line, and no
                                        temporary output or lock is left in
                                        OUTPUT by a process that is gone
  cluster.py reruns INPUT OUTPUT --shares REPORT... --reports REPORT...
                [--kept COPY=REPORT...] [--share K=REPORT...]
                                        every output once, with the model's
                                        pixels; over all --reports each
                                        input converted exactly once and
                                        none failed; each --kept REPORT
                                        still holds the lines of its COPY
                                        (made when its task was stopped),
                                        and each --share REPORT (a rerun)
                                        covers share K alone, the shares
                                        being those of the first array's
                                        reports (--shares, in order)
"""
import argparse
import json
import os
import re
import sys

from images import Image, pattern, read_pnm, write_pnm
from reference import remapped

FOLDERS = ["2019", "2020", "2020/summer", "2021", "scans/box1", "scans/box2"]
PER_FOLDER = 34


def images(root):
    """relative path -> (seed, width, height) of every image of the tree."""
    found = {}
    seed = 0
    for folder in FOLDERS:
        for i in range(PER_FOLDER):
            found[os.path.join(folder, "IMG_%04d.ppm" % i)] = (seed, 4 + seed % 5, 3 + seed % 3)
            seed += 1
    return found


def make(root):
    for relative, (seed, w, h) in images(root).items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_pnm(path, Image(w, h, 3, pattern(w, h, seed=seed)))
    for name in ["2019/.thumbnail.ppm", "2020/notes.txt"]:
        with open(os.path.join(root, name), "w") as f:
            f.write("not for conversion\n")
    print("cluster: %d images in %s" % (len(images(root)), root))


def fail(text):
    sys.exit("cluster: FAILED: " + text)


def check_outputs(input_root, output_root):
    expected = images(input_root)
    written = set()
    for folder, _, files in os.walk(output_root):
        for name in files:
            written.add(os.path.relpath(os.path.join(folder, name), output_root))
    if written != set(expected):
        fail("outputs differ from the inputs: missing %s, unexpected %s" % (
            sorted(set(expected) - written)[:5], sorted(written - set(expected))[:5]))
    for relative in sorted(expected):
        source = read_pnm(os.path.join(input_root, relative))
        if read_pnm(os.path.join(output_root, relative)).rgb() != remapped(source):
            fail("%s does not have the reference model's pixels" % relative)
    print("cluster: %d outputs, each once, pixels equal to the reference model" % len(expected))


def merged(input_root, reports):
    """input -> its one line of all the reports."""
    lines = {}
    for report in reports:
        with open(report, encoding="utf-8") as f:
            for text in f:
                line = json.loads(text)
                if line["input"] in lines:
                    fail("%s is in two reports' lines" % line["input"])
                lines[line["input"]] = line
    inputs = {os.path.join(os.path.abspath(input_root), r) for r in images(input_root)}
    if set(lines) != inputs:
        fail("the reports' inputs differ from the tree: missing %d, unexpected %d" % (
            len(inputs - set(lines)), len(set(lines) - inputs)))
    return lines


def check(input_root, output_root, reports):
    check_outputs(input_root, output_root)
    lines = merged(input_root, reports)
    statuses = {line["status"] for line in lines.values()}
    if statuses != {"converted"}:
        fail("statuses of the first run: %s" % statuses)
    hosts = {line["host"] for line in lines.values()}
    print("cluster: %d reports merge to one line per input, all converted, on %s" % (
        len(reports), ", ".join(sorted(hosts))))


def read(report):
    try:
        with open(report, encoding="utf-8") as f:
            return [json.loads(text) for text in f]
    except FileNotFoundError:
        fail("there is no report %s" % report)


def stopped(output_root, reports):
    for report in reports:
        for line in read(report):
            if line["status"] != "converted" or not os.path.exists(line["output"]):
                fail("the stopped task's %s has %s" % (report, line))
    # Files of the runs still going are theirs; a file whose run is gone
    # (and that is still there once it is known to be gone) was left.
    left = []
    for folder, _, files in os.walk(output_root):
        for name in files:
            if not name.startswith(".lumitone-batch-"):
                continue
            path = os.path.join(folder, name)
            try:
                if not name.endswith(".lock"):
                    tag = name
                elif os.path.islink(path):
                    tag = os.readlink(path)
                else:
                    with open(path, "rb") as f:
                        tag = f.read(200).decode()
            except OSError:
                continue
            pid = re.fullmatch(r"(?:\.lumitone-batch-)?.+-(\d+)-[0-9a-f]+(?:-\d+\.part\..*)?",
                               tag.strip())
            if pid is None or not os.path.exists("/proc/" + pid.group(1)):
                if os.path.lexists(path):
                    left.append(os.path.relpath(path, output_root))
    if left:
        fail("left behind by a stopped task: %s" % left[:5])
    print("cluster: the stopped tasks' reports are valid, %d lines, and they left no "
          "temporary output or lock" % sum(len(read(r)) for r in reports))


def reruns(input_root, output_root, argv):
    parser = argparse.ArgumentParser(prog="cluster.py reruns")
    parser.add_argument("--shares", nargs="+", required=True)
    parser.add_argument("--reports", nargs="+", required=True)
    parser.add_argument("--kept", nargs="*", default=[])
    parser.add_argument("--share", nargs="*", default=[])
    args = parser.parse_args(argv)
    # First: a rerun that wrote over an earlier report is the fault to name.
    for pair in args.kept:
        copy, report = pair.split("=", 1)
        if read(report) != read(copy) or not read(copy):
            fail("%s lost lines of its first run: %d lines then, %d now" % (
                report, len(read(copy)), len(read(report))))
    check_outputs(input_root, output_root)
    inputs = {os.path.join(os.path.abspath(input_root), r) for r in images(input_root)}
    converted = {}
    for report in args.reports:
        for line in read(report):
            if line["status"] == "failed":
                fail("%s: %s failed: %s" % (report, line["input"], line["reason"]))
            if line["status"] == "converted":
                if line["input"] in converted:
                    fail("%s converted twice: in %s and %s" % (
                        line["input"], converted[line["input"]], report))
                converted[line["input"]] = report
    if set(converted) != inputs:
        fail("the reports converted %d of the %d inputs" % (len(converted), len(inputs)))
    shares = [{line["input"] for line in read(r)} for r in args.shares]
    for pair in args.share:
        index, report = pair.split("=", 1)
        taken = {line["input"] for line in read(report)}
        if taken != shares[int(index)]:
            fail("%s took %d inputs, share %s has %d" % (
                report, len(taken), index, len(shares[int(index)])))
        if report not in converted.values():
            fail("%s converted nothing: its task had been stopped with nothing left" % report)
    print("cluster: over %d reports every input converted once, none failed; %d reports "
          "of stopped runs kept; the reruns took their shares alone" % (
              len(args.reports), len(args.kept)))


if __name__ == "__main__":
    command, *rest = sys.argv[1:]
    if command == "make":
        make(rest[0])
    elif command == "check":
        check(rest[0], rest[1], rest[2:])
    elif command == "stopped":
        stopped(rest[0], rest[1:])
    elif command == "reruns":
        reruns(rest[0], rest[1], rest[2:])
    else:
        sys.exit("cluster: unknown command %s" % command)
