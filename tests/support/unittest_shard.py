# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs one shard of a unittest suite, so that a long test class can be
several CTest tests that `ctest -j` runs side by side:

    python3 -m unittest_shard COUNT INDEX NAME...

The tests that NAME... stand for are taken in the loader's order and dealt
out in turn, test i to shard i % COUNT: every test is in exactly one shard,
whatever is added to the class later."""
import sys
import unittest
from typing import Iterator, List


def tests_of(suite: unittest.TestSuite) -> Iterator[unittest.TestCase]:
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests_of(test)
        else:
            yield test


def main(argv: List[str]) -> int:
    if len(argv) < 3 or not argv[0].isdigit() or not argv[1].isdigit():
        print("usage: python3 -m unittest_shard COUNT INDEX NAME...", file=sys.stderr)
        return 2
    count, index = int(argv[0]), int(argv[1])
    if not 0 <= index < count:
        print("unittest_shard: INDEX must be below COUNT", file=sys.stderr)
        return 2
    tests = list(tests_of(unittest.defaultTestLoader.loadTestsFromNames(argv[2:])))
    shard = unittest.TestSuite(tests[index::count])
    print("shard %d of %d: %d of %d tests" % (index + 1, count, shard.countTestCases(),
                                              len(tests)), file=sys.stderr)
    result = unittest.TextTestRunner(verbosity=2).run(shard)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
