# SPDX-License-Identifier: GPL-3.0-or-later
"""The output locks where the file system makes no symbolic links (FAT, some
FUSE file systems): the lock is then a file holding the run's tag, taken
again by its own run and removed at its end like a link."""
import errno
import os
import tempfile
import unittest
from unittest import mock

from lumitone_batch import locks


class NoSymlinks(unittest.TestCase):
    def test_the_lock_is_a_file_of_the_tag(self):
        for code in (errno.EPERM, errno.ENOSYS, errno.EOPNOTSUPP):
            with self.subTest(errno.errorcode[code]), tempfile.TemporaryDirectory() as out:
                target = os.path.join(out, "a.png")
                path = locks.lock_path(target)
                with mock.patch("os.symlink", side_effect=OSError(code, os.strerror(code))):
                    self.assertIsNone(locks.claim(target))
                    self.assertIsNone(locks.claim(target))
                self.assertFalse(os.path.islink(path))
                with open(path) as f:
                    self.assertEqual(f.read(), locks.run_tag() + "\n")
                locks.release(target)
                self.assertFalse(os.path.lexists(path))


if __name__ == "__main__":
    unittest.main()
