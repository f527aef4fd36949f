# SPDX-License-Identifier: GPL-3.0-or-later
"""Faults around one call of the filter, in real gimp-console sessions:
- a drawable ID that names no drawable (a layer of a deleted image) is
  refused by GIMP itself, before the plug-in is started;
- drawable ID -1 does reach the plug-in, which fails the call with an
  execution error instead of crashing;
- GIMP killed in the middle of the conversion of an 8000 x 8000 layer: the
  plug-in notices and exits within a few seconds."""
import os
import signal
import subprocess
import time
import unittest

from processes import Budget, alive, proc_field, proc_stat, stop, wait_for, wrapped_session

# Each test ends within this, below the CTest TIMEOUT of 300 s.
BUDGET = 240


class Faults(unittest.TestCase):
    def test_bad_drawables_fail_without_a_crash(self):
        with wrapped_session() as session:
            result = session.run(
                """(let* ((img (car (gimp-image-new 16 16 RGB)))
                          (gone (car (gimp-layer-new img 16 16 RGB-IMAGE "gone" 100
                                                     LAYER-MODE-NORMAL))))
                     (gimp-image-insert-layer img gone 0 0)
                     (gimp-image-delete img)
                     (mean-hue-remap RUN-NONINTERACTIVE (car (gimp-image-new 16 16 RGB)) gone))""",
                "(mean-hue-remap RUN-NONINTERACTIVE (car (gimp-image-new 16 16 RGB)) -1)",
                timeout=120, check=False)
            self.assertIn("called with an invalid ID for argument 'drawable'", result.log,
                          "GIMP did not refuse a deleted layer's ID")
            self.assertEqual(result.failed, 2, "both calls should fail:\n" + result.log)
            self.assertNotIn("Plug-in crashed", result.log, "the plug-in crashed on drawable -1")
            self.assertEqual(len(session.run_starts()), 1,
                             "the plug-in should have run once (for -1), not for the deleted "
                             "layer: %r" % session.starts())

    def test_plugin_exits_when_gimp_is_killed_mid_conversion(self):
        budget = Budget(BUDGET)
        with wrapped_session() as session, open(session.file("gimp.log"), "w+b") as log:
            gimp = session.popen(["""
                (let* ((img (car (gimp-image-new 8000 8000 RGB)))
                       (layer (car (gimp-layer-new img 8000 8000 RGB-IMAGE "big" 100
                                                   LAYER-MODE-NORMAL))))
                  (gimp-image-insert-layer img layer 0 0)
                  (gimp-drawable-fill layer FILL-WHITE)
                  (mean-hue-remap RUN-NONINTERACTIVE img layer))"""],
                stdout=log, stderr=subprocess.STDOUT)
            try:
                pid = wait_for("the plug-in was started", session.run_starts,
                               budget.left(60))[0]
                parent = int(proc_stat(pid)[1])
                self.assertEqual(parent, gimp.pid, "the plug-in's parent is not the GIMP started")

                # The colour table is built before the first tile request,
                # and the plug-in writes little else to the host: once some
                # 50 kB of tile requests have gone out (of about 300 kB for
                # this layer), the pass is under way.
                def written():
                    return int(proc_field(pid, "wchar", "io") or 0)
                wait_for("the conversion got going (50 kB written)",
                         lambda: not alive(pid) or written() > 50000, budget.left(60))
                self.assertTrue(alive(pid), "the conversion ended before GIMP could be killed")
                print("killing GIMP (%d) while the plug-in (%d) is converting (%d bytes sent)" % (
                    gimp.pid, pid, written()))
                os.kill(gimp.pid, signal.SIGKILL)
                try:
                    gimp.wait(timeout=budget.left(10))
                except subprocess.TimeoutExpired:
                    raise AssertionError("GIMP did not die of SIGKILL within 10 s") from None
                killed = time.monotonic()
                try:
                    wait_for("the plug-in exited after GIMP died", lambda: not alive(pid),
                             budget.left(5))
                except AssertionError as e:
                    raise AssertionError("%s: it is %s, VmRSS %s" % (
                        e, proc_field(pid, "State"), proc_field(pid, "VmRSS"))) from None
                print("the plug-in exited %.2f s after GIMP was killed" % (
                    time.monotonic() - killed))
            finally:
                stop(gimp)
            self.assertEqual(session.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
