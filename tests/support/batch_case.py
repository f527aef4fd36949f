# SPDX-License-Identifier: GPL-3.0-or-later
"""The set-up every test of lumitone-batch starts from, whichever engine it
drives: a fresh folder of its own, removed when the test ends."""
import os
import tempfile
import unittest


class BatchCase(unittest.TestCase):
    def setUp(self):
        # Named after the test's class, so a folder left by a killed run says
        # whose it was.
        self.tmp = tempfile.TemporaryDirectory(prefix="lumitone-%s-" % type(self).__name__.lower())
        self.root = self.tmp.name
        self.addCleanup(self.tmp.cleanup)

    def path(self, *parts):
        return os.path.join(self.root, *parts)
