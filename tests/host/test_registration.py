# SPDX-License-Identifier: GPL-3.0-or-later
"""What the host's procedure database and menus know of the filter."""
import os
import unittest

import hosts
from harness import run_program
from hosts import GIMP2_ONLY


@GIMP2_ONLY
class Registration(unittest.TestCase):
    def test_procedure_parameters_and_menu_entry(self):
        with hosts.session(name="lumitone-host-") as session:
            reports, log = run_program(self, session, """
              (lumitone-describe "mean-hue-remap" "Mean Hue Remap")
              (lumitone-say "exists" (lumitone->string (list
                (car (gimp-procedural-db-proc-exists "mean_hue_remap"))
                (car (gimp-procedural-db-proc-exists "mean-hue-remap")))))""")
            # The host lists parameters as "TYPE;NAME;DESCRIPTION" and spells
            # names with dashes; the type numbers are GIMP_PDB_INT32, _IMAGE
            # and _DRAWABLE, the procedure type 1 is GIMP_PLUGIN.
            self.assertEqual(dict(reports), {
                "blurb": "lumitone",
                "help": "Help",
                "author": "lumitone contributors <lumitone@example.org>",
                "copyright": "lumitone contributors <lumitone@example.org>",
                "date": "2000-2004",
                "type": "1",
                "params": "3",
                "return-values": "0",
                "param0": "0;run-mode;Interactive, non-interactive",
                "param1": "13;image;Input image",
                "param2": "16;drawable;Input drawable",
                "plug-ins": "1",
                "menu-path": "<Image>/Filters/Colors/lumitone/Mean Hue Remap",
                "image-types": "RGB*, GRAY*, INDEXED*",
                # The binary under test, not one installed elsewhere.
                "location": os.path.join(session.profile, "plug-ins", "mean-hue-remap",
                                         "mean-hue-remap"),
                "procedure": "mean-hue-remap",
                "exists": "1;1",
            }, log)


if __name__ == "__main__":
    unittest.main()
