# SPDX-License-Identifier: GPL-3.0-or-later
"""The Python side of report.scm, for both host harnesses (tests/host on
every host, tests/gimp3 on GIMP 3): the "lumitone KEY VALUE" messages read
back, a case's outcome, and the pixel comparisons that both make of a
drawable before and after the filter.

The two harnesses keep their own Case: tests/host's is a fixture file as
the host loads it, one drawable, its 8-bit bytes against the reference
model, with the same Script-Fu on every host; tests/gimp3's is a scene
built from raw bytes in any precision, several drawables, a run mode, and
the expected pixels from the probe plug-in."""
import collections
import dataclasses
from typing import Callable, Dict, List, Optional, Tuple


@dataclasses.dataclass
class Outcome:
    status: str    # "ok", "failed" or "broken"
    error: str = ""


def said(result) -> List[Tuple[str, str]]:
    """The (KEY, VALUE) of every "lumitone KEY VALUE" message of a session's
    run, in order."""
    reports = []
    for message in result.messages():
        if message.startswith("lumitone "):
            key, _, value = message[len("lumitone "):].partition(" ")
            reports.append((key, value))
    return reports


def outcomes(reports: List[Tuple[str, str]]) -> Dict[str, Outcome]:
    """{name: Outcome} from the "case NAME;STATUS[;ERROR]" reports (the
    error, the host's text, may hold anything, ";" among it)."""
    found = {}
    for key, value in reports:
        if key == "case":
            name, status, *error = value.split(";", 2)
            found[name] = Outcome(status, error[0] if error else "")
    return found


def assert_ran(test, name: str, outcome: Optional[Outcome], log: str):
    """The case reported, and its own Script-Fu (the scene) did not break:
    what is left to check is the filter's."""
    test.assertIsNotNone(outcome, "no report for case %s:\n%s" % (name, log))
    test.assertNotEqual(outcome.status, "broken",
                        "%s: the case's own Script-Fu failed: %s" % (name, outcome.error))


def describe(data: bytes, bpp: int, n: int) -> str:
    return "(%s)" % " ".join(str(b) for b in data[n * bpp:(n + 1) * bpp])


def assert_same_pixels(test, what: str, width: int, bpp: int, actual: bytes, expected: bytes):
    """Whole drawables compared byte for byte; a difference is named by its
    first pixel and the number of pixels that differ."""
    test.assertEqual(len(actual), len(expected), what + ": the sizes differ")
    if actual == expected:
        return
    count = len(actual) // bpp
    differing = [n for n in range(count)
                 if actual[n * bpp:(n + 1) * bpp] != expected[n * bpp:(n + 1) * bpp]]
    x, y = differing[0] % width, differing[0] // width
    test.fail("%s: %d of %d pixels differ; first at (%d, %d): got %s, expected %s" % (
        what, len(differing), count, x, y, describe(actual, bpp, differing[0]),
        describe(expected, bpp, differing[0])))


def assert_merged(test, what: str, width: int, height: int, bpp: int, after: bytes,
                  before: bytes, converted: bytes,
                  selected: Callable[[int, int], int],
                  note: Callable[[int, int], str] = lambda x, y: "") -> collections.Counter:
    """What a merge through a selection must leave: where `selected(x, y)`
    is 255 the conversion, where it is 0 the bytes of `before`, and at any
    other value (a partly selected pixel, or -1 where the caller can't tell
    how much) per byte a value from one to the other; `note` adds what the
    caller knows of a pixel to a failure. Returns how many
    pixels had each selection value, for the caller's check that the
    selection had the edge it meant to test."""
    seen = collections.Counter()
    for y in range(height):
        for x in range(width):
            m = selected(x, y)
            seen[m] += 1
            at = (y * width + x) * bpp
            for i in range(bpp):
                a, b, v = after[at + i], before[at + i], converted[at + i]
                ok = a == v if m == 255 else a == b if m == 0 else min(b, v) <= a <= max(b, v)
                if not ok:
                    test.fail("%s: pixel (%d, %d) byte %d is %d with selection %s%s: before %d, "
                              "converted %d" % (what, x, y, i, a, "unsettled" if m == -1 else m,
                                                note(x, y), b, v))
    return seen
