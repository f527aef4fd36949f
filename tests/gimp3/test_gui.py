# SPDX-License-Identifier: GPL-3.0-or-later
"""The filter in GIMP 3's real editor, on a private Xvfb display, with
Script-Fu's server on 127.0.0.1 to set up and read back the image (the
Xvfb, xdotool and bounded-wait helpers of tests/support/processes.py).

The test opens an RGBA image in a display and runs the menu entry's action,
"mean-hue-remap", through a keyboard shortcut that the throwaway profile
binds to it (shortcutsrc): without a window manager GIMP 3's action search
("/") opened but took none of xdotool's typing, while a shortcut reaches the
image window as Ctrl+Z does. (Walking the menus by key was not tried.)
A layer gets the filter as a non-destructive effect: its stored bytes stay,
the layer holds one effect, the image is dirty, and merging the effect (in
a duplicate) gives exactly the conversion. One Ctrl+Z takes the effect off
and leaves the image clean: the run was one undo step.

Without the operation in GIMP's core, the plug-in converts the layer's
pixels itself: the layer holds the conversion and no effect, GIMP prints
(its message handler set to the console) the plug-in's one notice and none
of its own error texts, and one Ctrl+Z brings the pixels back with the
image clean."""
import os
import time
import unittest

import hosts
from lumitone_session import SessionError, scheme_string
from processes import (Budget, eval_bounded, keeping_the_screen, require_utf8_locale, start_gui,
                       wait_for)
from test_gimp3 import FALLBACK_NOTICE, PLUGIN, PROBE, RAW_ERRORS, fixture, read_raw

# GIMP 3.2's editor took 130 s to start on a loaded machine (every test of
# the suite at once): the start gets 300 s of the test's 420.
BUDGET = 420
START = 300
WIDTH, HEIGHT = 80, 50


class Gui(unittest.TestCase):
    """The editor with a picture in a display; GEGL_OPS: the session's
    operations (None: the one under test)."""
    GEGL_OPS = None

    def setUp(self):
        require_utf8_locale()
        self.budget = Budget(BUDGET)
        options = {} if self.GEGL_OPS is None else {"gegl_ops": self.GEGL_OPS}
        self.session = hosts.session(plugins={"mean-hue-remap": PLUGIN, "lumitone-probe": PROBE},
                                     gimprc=["(show-welcome-dialog no)"], **options)
        self.addCleanup(self.session.close)
        with open(os.path.join(self.session.profile, "shortcutsrc"), "w") as f:
            f.write('(file-version 1)\n(action "mean-hue-remap" "<Primary><Shift>m")\n')
        self.xvfb, self.x, self.server, self.gimp = start_gui(self, self.session, self.budget, START)

    def sf(self, code, bound=30):
        return eval_bounded(self.server, self.budget, code, bound)

    def read(self, drawable, name, probe="lumitone-probe-read #:format \"\""):
        path = self.session.file(name)
        self.sf("(%s #:drawable %s #:path %s)" % (probe, drawable, scheme_string(path)))
        return read_raw(path)[4]

    def filters(self, layer):
        return int(self.sf("(vector-length (car (gimp-drawable-get-filters %s)))" % layer))

    def dirty(self, image):
        return self.sf("(car (gimp-image-is-dirty %s))" % image)

    def open_picture(self):
        """An RGBA picture in a display with its window focused: (image,
        layer, its bytes, the conversion's bytes, the window)."""
        source = self.session.file("fixture")
        with open(source, "wb") as f:
            f.write(fixture(WIDTH, HEIGHT, 4, "PRECISION-U8-NON-LINEAR", 70))
        image = self.sf("""
            (let* ((image (car (gimp-image-new %(w)d %(h)d RGB)))
                   (layer (car (gimp-layer-new image "picture" %(w)d %(h)d RGBA-IMAGE 100
                                               LAYER-MODE-NORMAL))))
              (gimp-image-insert-layer image layer 0 0)
              (lumitone-probe-write #:drawable layer #:format "" #:path %(src)s)
              (gimp-image-clean-all image)
              image)""" % {"w": WIDTH, "h": HEIGHT, "src": scheme_string(source)})
        layer = self.sf("(vector-ref (car (gimp-image-get-layers %s)) 0)" % image)
        original = self.read(layer, "original")
        expected = self.read(layer, "expected", probe="lumitone-probe-expect")
        self.assertEqual(len(original), WIDTH * HEIGHT * 4)
        self.assertNotEqual(original, expected)

        self.sf("(gimp-display-new %s)" % image)
        window = self.x.find_window(r"^\*?\[Untitled\].*GIMP$", "gimp", 60)
        try:
            self.x.run("xdotool", "windowfocus", "--sync", window, bound=5)
        except AssertionError as e:
            print("going on without confirmed focus: %s" % e)
        time.sleep(1)
        return image, layer, original, expected, window

    def quit(self):
        try:
            self.server.eval("(gimp-quit 1)", timeout=5)
        except SessionError:
            pass
        self.assertEqual(self.session.sanitizer_reports(), [])


class GuiEffect(Gui):
    def test_menu_action_adds_an_effect_that_one_undo_takes_off(self):
        keeping_the_screen(self.session, self.x, self.menu_action_adds_an_effect_that_one_undo_takes_off)

    def menu_action_adds_an_effect_that_one_undo_takes_off(self):
        image, layer, original, expected, window = self.open_picture()
        self.x.xdotool("key", "--window", window, "ctrl+shift+m")

        wait_for("the action ran the filter: an effect on the layer",
                 lambda: self.filters(layer) == 1, self.budget.left(40), interval=0.3)
        self.assertEqual(self.read(layer, "now"), original,
                         "the layer's own bytes changed: the effect was merged")
        self.assertEqual(self.dirty(image), "1", "the image is not dirty after the filter")
        copy = self.sf("(car (gimp-image-duplicate %s))" % image)
        copy_layer = self.sf("(vector-ref (car (gimp-image-get-layers %s)) 0)" % copy)
        self.sf("(gimp-drawable-merge-filters %s)" % copy_layer)
        self.assertEqual(self.read(copy_layer, "merged"), expected,
                         "the merged effect is not the conversion")
        self.sf("(gimp-image-delete %s)" % copy)

        self.x.xdotool("key", "--window", window, "ctrl+z")
        wait_for("one undo took the effect off", lambda: self.filters(layer) == 0,
                 self.budget.left(20), interval=0.3)
        self.assertEqual(self.read(layer, "undone"), original)
        self.assertEqual(self.dirty(image), "0",
                         "the image is still dirty after one undo: the run took more than one step")
        self.quit()


class GuiWithoutOperation(Gui):
    GEGL_OPS = []

    def test_menu_action_converts_says_why_once_and_one_undo_restores(self):
        keeping_the_screen(self.session, self.x,
                           self.menu_action_converts_says_why_once_and_one_undo_restores)

    def menu_action_converts_says_why_once_and_one_undo_restores(self):
        self.sf("(gimp-message-set-handler CONSOLE)")
        image, layer, original, expected, window = self.open_picture()
        self.x.xdotool("key", "--window", window, "ctrl+shift+m")

        wait_for("the action ran the filter: the layer converted",
                 lambda: self.read(layer, "now") == expected, self.budget.left(40), interval=0.3)
        self.assertEqual(self.filters(layer), 0)
        self.assertEqual(self.dirty(image), "1", "the image is not dirty after the filter")
        log_path = self.session.file("gimp.log")

        def printed():
            with open(log_path, errors="replace") as f:
                return f.read()
        wait_for("the plug-in's notice", lambda: FALLBACK_NOTICE in printed(),
                 self.budget.left(20), interval=0.3)

        self.x.xdotool("key", "--window", window, "ctrl+z")
        wait_for("one undo brought the pixels back", lambda: self.read(layer, "undone") == original,
                 self.budget.left(20), interval=0.3)
        self.assertEqual(self.dirty(image), "0",
                         "the image is still dirty after one undo: the run took more than one step")
        log = printed()
        self.assertEqual(log.count(FALLBACK_NOTICE), 1, log[-3000:])
        for text in RAW_ERRORS:
            self.assertNotIn(text, log)
        self.quit()


if __name__ == "__main__":
    unittest.main()
