# SPDX-License-Identifier: GPL-3.0-or-later
"""Conversion cases against the real host: each case is a fixture, a bit of
Script-Fu that sets the scene, and the rectangle that the filter must
convert. All the cases given to one check_conversions() call share one GIMP
session; each drawable is saved before and after the filter and compared
whole with the reference model.

The Script-Fu half is harness-HOST.scm beside this file: the same
procedures for every host, written in each host's own Script-Fu, so that a
case's `prepare` reads the same on all of them; the steps that are alike in
both APIs are in scene.scm. Everything it learns goes
out as messages "lumitone KEY VALUE", read back, like the pixels compared,
by tests/support/reports.py, which tests/gimp3's own cases share."""
import dataclasses
import os
from typing import Dict, List, Optional, Tuple

import hosts
import reports
from hosts import scheme_string
from images import Image, read_pat, write_fixture
from reference import converted

HERE = os.path.dirname(os.path.abspath(__file__))

Rect = Tuple[int, int, int, int]  # x, y, width, height


@dataclasses.dataclass(frozen=True)
class Case:
    # A plain word: it also names the case's files.
    name: str
    # Written by write_fixture() and loaded as an image of one layer.
    input: Image
    # Script-Fu run after loading, with `img` and `drw` (its layer) bound;
    # its value is the drawable to convert and read back.
    prepare: str = "drw"
    # The pixels of that drawable (in its own coordinates) that the filter
    # must convert; all others keep their bytes. None: all of them.
    converted: Optional[Rect] = None
    # The filter must refuse the drawable and leave every byte as it was.
    must_fail: bool = False
    # `prepare` leaves the drawable's bytes as loaded from `input`, so before
    # the filter they must equal `input`: the fixture reached the host.
    loads_as_input: bool = True
    # The selection is not a plain rectangle (an ellipse, antialiased) and
    # the host merges the result through it: inside `converted` (its bounds,
    # which must be given) a fully selected pixel must be converted, an
    # unselected one keep its bytes, and one at the edge lie, byte by byte,
    # between the two; outside, nothing changes. The drawable must be a
    # layer without offsets.
    through_selection: bool = False
    # The drawable's own bytes (its components as stored, rows packed),
    # written into it after `prepare`: values no 8-bit fixture can give, NaN
    # among them. Needs `taken_as`.
    stored: Optional[bytes] = None
    # The 8-bit pixels the filter must take the drawable as, where the
    # host's own 8-bit reading of it can't be trusted to: babl gives a NaN
    # component 255 or 0 by its place in the run it converts.
    taken_as: Optional[Image] = None


def harness_file(host=None):
    return os.path.join(HERE, "harness-%s.scm" % (host or hosts.HOST).name)


def run_program(test, session, program, timeout=600):
    """Runs `program` after the host's harness in `session`; returns the
    (KEY, VALUE) reports in order."""
    path = session.file("program.scm")
    with open(path, "w") as f:
        f.write("%s (load %s)\n%s\n" % (hosts.load_harness(harness_file(session.host), session.host),
                                         scheme_string(os.path.join(HERE, "scene.scm")), program))
    result = session.run("(load %s)" % scheme_string(path), timeout=timeout)
    return reports.said(result), result.log


def read_saved(value):
    """The drawable that the harness saved and reported as "PATH;W;H;BPP"
    (the path is ours, but may hold anything: read from the right)."""
    path, width, height, bpp = value.rsplit(";", 3)
    width, height, bpp = int(width), int(height), int(bpp)
    if path.endswith(".pat"):
        image = read_pat(path)
        assert (image.width, image.height) == (width, height), value
        return path, image
    with open(path, "rb") as f:
        data = f.read()
    with open(path + ".pal", "rb") as f:
        pal = f.read()
    palette = [tuple(pal[i:i + 3]) for i in range(0, len(pal), 3)]
    return path, Image(width, height, bpp, data, palette)


def check_conversions(test, cases: List[Case], host=None):
    """Runs every case in one headless GIMP and checks each drawable whole
    against the reference model (or against its own bytes, for a case that
    must fail). `test` is the unittest.TestCase that reports."""
    with hosts.session(name="lumitone-host-") as session:
        program = []
        for case in cases:
            source = write_fixture(session.file(case.name), case.input)
            prepare = case.prepare
            if case.stored is not None:
                stored = session.file(case.name + "-stored")
                write_stored(stored, case.stored)
                prepare = "(let ((target (begin %s))) (lumitone-load-stored target %s) target)" % (
                    prepare, scheme_string(stored))
            if case.through_selection:
                prepare = "(let ((target (begin %s))) (lumitone-save-selection img %s) target)" % (
                    prepare, scheme_string(session.file(case.name + "-selection")))
            program.append("(lumitone-case %s %s %s %s\n  (lambda (img drw) %s))" % (
                scheme_string(case.name), scheme_string(source),
                scheme_string(session.file(case.name + "-before")),
                scheme_string(session.file(case.name + "-after")), prepare))
        said, log = run_program(test, session, "\n".join(program))
        saved: Dict[str, Image] = {}
        for key, value in said:
            if key == "saved":
                path, image = read_saved(value)
                saved[os.path.splitext(path)[0]] = image
        outcomes = reports.outcomes(said)
        failures = 0
        for case in cases:
            with test.subTest(case=case.name):
                failures += 1
                outcome = outcomes.get(case.name)
                reports.assert_ran(test, case.name, outcome, log)
                before = saved[session.file(case.name + "-before")]
                after = saved[session.file(case.name + "-after")]
                if case.loads_as_input:
                    assert_same(test, before, case.input, "the fixture as the host loaded it")
                if case.must_fail:
                    test.assertEqual(outcome.status, "failed")
                    test.assertIn(refusal(session.host), outcome.error)
                    assert_same(test, after, before, "a refused drawable")
                elif case.through_selection:
                    test.assertEqual(outcome.status, "ok", outcome.error)
                    selection = saved[session.file(case.name + "-selection")]
                    assert_blended(test, after, before, converted(before, case.converted),
                                   selection, case.converted)
                else:
                    test.assertEqual(outcome.status, "ok", outcome.error)
                    taken = case.taken_as if case.taken_as is not None else before
                    assert_same(test, after, converted(taken, case.converted), "converted")
                failures -= 1
        if failures:
            session.failed = True


def write_stored(path, data):
    """`data` as PATH, and as PATH.scm, a Scheme vector of the same bytes, for
    a Script-Fu that reads no binary files (GIMP 2.10's)."""
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".scm", "w") as f:
        f.write("#(%s)\n" % " ".join(str(b) for b in data))


def refusal(host):
    """What a Script-Fu call of the filter says when the filter refuses."""
    return "Procedure execution of %s failed" % hosts.identity.PROCEDURE


def assert_same(test, actual, expected, what):
    """Whole images compared: their sizes and palettes, then their pixels."""
    test.assertEqual((actual.width, actual.height, actual.channels),
                     (expected.width, expected.height, expected.channels), what)
    test.assertEqual(actual.palette, expected.palette, what + ": the palettes differ")
    reports.assert_same_pixels(test, what, actual.width, actual.channels, actual.data,
                               expected.data)


def settled(selection, x, y):
    """The selection value of (x, y) if its neighbours all share it, else -1.
    The selection reads back rounded to 8 bits: a pixel at the edge that
    reads 255 (or 0) may still be selected a little less (or more)."""
    m = selection.data[y * selection.width + x]
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            nx, ny = x + dx, y + dy
            if (0 <= nx < selection.width and 0 <= ny < selection.height
                    and selection.data[ny * selection.width + nx] != m):
                return -1
    return m


def assert_blended(test, after, before, converted_image, selection, rect):
    """What a merge through `selection` must leave: outside `rect` the bytes
    of `before`; inside it the conversion where the selection is settled
    full, `before` where it is settled empty, and elsewhere, per byte, a
    value from one to the other."""
    test.assertEqual((selection.width, selection.height, selection.channels),
                     (after.width, after.height, 1), "the selection does not cover the drawable")
    rx, ry, rw, rh = rect

    def inside(x, y):
        return rx <= x < rx + rw and ry <= y < ry + rh

    def note(x, y):
        return " (it reads %d%s)" % (selection.data[y * selection.width + x],
                                     "" if inside(x, y) else ", outside the bounds")

    seen = reports.assert_merged(
        test, "through the selection", after.width, after.height, after.channels, after.data,
        before.data, converted_image.data,
        lambda x, y: settled(selection, x, y) if inside(x, y) else 0, note)
    full, partial = seen[255], seen[-1]
    test.assertTrue(full and partial, "the selection should have full and partial pixels: "
                    "%d full, %d partial" % (full, partial))
