"""The tree that scripts/test-slurm.sh converts on its Slurm cluster, and the
checks of what the job arrays made of it:

  cluster.py make INPUT                 ~200 small PPMs in nested folders,
                                        the same names in several, and a
                                        hidden file and a text file
  cluster.py check INPUT OUTPUT REPORT...
                                        every output exactly once, with the
                                        reference model's pixels; the
                                        reports merged: one line per input
  cluster.py resumed INPUT OUTPUT MISSING REPORT...
                                        the same, and the reports of the
                                        resubmitted array converted exactly
                                        the files listed in MISSING
  cluster.py missing INPUT OUTPUT REPORT
                                        the inputs whose output is missing,
                                        after checking that REPORT (of a
                                        task that was cancelled) is valid to
                                        its last line
"""
import json
import os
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


def resumed(input_root, output_root, missing_list, reports):
    check_outputs(input_root, output_root)
    with open(missing_list) as f:
        missing = {os.path.join(os.path.abspath(input_root), line.strip())
                   for line in f if line.strip()}
    if not missing:
        fail("the cancelled task had left nothing to do")
    lines = merged(input_root, reports)
    converted = {i for i, line in lines.items() if line["status"] == "converted"}
    skipped = {i for i, line in lines.items() if line["status"] == "skipped"}
    if converted != missing or skipped != set(lines) - missing:
        fail("the resubmitted array converted %d files, skipped %d; %d were missing" % (
            len(converted), len(skipped), len(missing)))
    print("cluster: the resubmitted array converted the %d files left and skipped %d" % (
        len(converted), len(skipped)))


def missing(input_root, output_root, cancelled_report):
    with open(cancelled_report, encoding="utf-8") as f:
        for text in f:
            line = json.loads(text)
            if line["status"] != "converted" or not os.path.exists(line["output"]):
                fail("the cancelled task reported %s" % text)
    for relative in sorted(images(input_root)):
        if not os.path.exists(os.path.join(output_root, relative)):
            print(relative)


if __name__ == "__main__":
    command, *rest = sys.argv[1:]
    if command == "make":
        make(rest[0])
    elif command == "check":
        check(rest[0], rest[1], rest[2:])
    elif command == "resumed":
        resumed(rest[0], rest[1], rest[2], rest[3:])
    elif command == "missing":
        missing(rest[0], rest[1], rest[2])
    else:
        sys.exit("cluster: unknown command %s" % command)
