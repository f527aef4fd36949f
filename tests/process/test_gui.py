# SPDX-License-Identifier: GPL-3.0-or-later
"""The filter in the real editor, and the bounds of the Script-Fu server
client that drives it.

GuiUndo: GIMP's GUI on a private Xvfb display, with Script-Fu's server on
127.0.0.1 to set up and read back the image. The test opens an RGBA image in
a display, chooses Filters > Colors > lumitone > "Mean Hue Remap" with the
keyboard, checks that every byte equals the non-interactive conversion of a
duplicate, presses Ctrl+Z once and checks that every original byte is back
and the image is clean again (the conversion was one undo step).
LUMITONE_SCREENSHOT=FILE.png also saves the image window with the open
menus (docs/menu.png; CTest runs the test in tests/process, so give an
absolute path).

ServerBounds: a request that never returns, a port where nobody listens and
a server that never answers each fail within their bound, saying so."""
import os
import socket
import subprocess
import threading
import time
import unittest

import hosts
from lumitone_session import ScriptFuServer, SessionError, free_port, scheme_string
from processes import (Budget, eval_bounded, keeping_the_screen, plugin_under_test,
                     require_utf8_locale, start_gui, stop, wait_for, wrapped_session)

# The GUI test ends within this, below its CTest TIMEOUT of 300 s.
BUDGET = 240
WIDTH, HEIGHT = 80, 50


class GuiUndo(unittest.TestCase):
    def setUp(self):
        plugin_under_test()
        require_utf8_locale()
        self.budget = Budget(BUDGET)
        self.session = wrapped_session()
        self.addCleanup(self.session.close)
        self.xvfb, self.x, self.server, self.gimp = start_gui(self, self.session, self.budget, 120)

    def sf(self, code, bound=30):
        return eval_bounded(self.server, self.budget, code, bound)

    def save(self, image, name):
        """The active layer's bytes as stored, from a raw export."""
        path = self.session.file(name + ".raw")
        self.sf("(file-raw-save2 RUN-NONINTERACTIVE %s (car (gimp-image-get-active-layer %s)) "
                "%s %s 0 0)" % (image, image, scheme_string(path), scheme_string(path)))
        with open(path, "rb") as f:
            return f.read()

    def test_menu_entry_converts_and_one_undo_restores(self):
        keeping_the_screen(self.session, self.x, self.menu_entry_converts_and_one_undo_restores)

    def menu_entry_converts_and_one_undo_restores(self):
        # The picture: plasma (fixed seed) over 80 x 50 RGBA pixels, two
        # tiles wide, with alpha falling off to 0 in a blend from left to
        # right, and clean.
        image = self.sf("""
            (let* ((image (car (gimp-image-new %(w)d %(h)d RGB)))
                   (layer (car (gimp-layer-new image %(w)d %(h)d RGBA-IMAGE "picture" 100
                                               LAYER-MODE-NORMAL))))
              (gimp-image-insert-layer image layer 0 0)
              (plug-in-plasma RUN-NONINTERACTIVE image layer 12345 2.5)
              (gimp-layer-add-mask layer (car (gimp-layer-create-mask layer ADD-MASK-WHITE)))
              (gimp-context-set-default-colors)
              (gimp-drawable-edit-gradient-fill (car (gimp-layer-get-mask layer))
                GRADIENT-LINEAR 0 FALSE 1 0 TRUE 0 0 %(w)d 0)
              (gimp-layer-remove-mask layer MASK-APPLY)
              (gimp-image-set-filename image "lumitone-undo.xcf")
              (gimp-image-clean-all image)
              image)""" % {"w": WIDTH, "h": HEIGHT})
        original = self.save(image, "original")
        copy = self.sf("""
            (let* ((copy (car (gimp-image-duplicate %s))))
              (mean-hue-remap RUN-NONINTERACTIVE copy (car (gimp-image-get-active-layer copy)))
              copy)""" % image)
        expected = self.save(copy, "expected")
        self.assertEqual(len(original), WIDTH * HEIGHT * 4, "the picture is not 80 x 50 RGBA")
        self.assertNotEqual(original, expected, "the scripted conversion changed nothing")
        runs_before = len(self.session.run_starts())

        self.sf("(gimp-display-new %s)" % image)
        window = self.x.find_window("^lumitone-undo", "gimp", 30)
        # There is no window manager to give the window the keyboard; a
        # click would paint. Focus may not be confirmed without one either,
        # so this waits for it only briefly and goes on regardless.
        try:
            self.x.run("xdotool", "windowfocus", "--sync", window, bound=5)
        except AssertionError as e:
            print("going on without confirmed focus: %s" % e)
        time.sleep(1)
        # Filters (Alt+R) opens on its first entry; going up wraps round
        # past Goat-exercise and Script-Fu to Colors, then right into
        # lumitone and onto its only entry, Mean Hue Remap.
        self.x.xdotool("key", "--window", window, "alt+r")
        time.sleep(0.5)
        for key in ("Up", "Up", "Up", "Right", "Right"):
            self.x.xdotool("key", "--window", window, key)
            time.sleep(0.3)
        time.sleep(0.5)
        screenshot = os.environ.get("LUMITONE_SCREENSHOT")
        if screenshot:
            # The image window with the open menus, which lie over it.
            self.x.screenshot(os.path.abspath(screenshot), crop=self.x.geometry(window))
            print("menu screenshot saved to %s" % screenshot)
        self.x.xdotool("key", "--window", window, "Return")

        wait_for("choosing the menu entry ran the filter",
                 lambda: len(self.session.run_starts()) > runs_before
                 and self.save(image, "now") != original, self.budget.left(30), interval=0.2)
        now = wait_for("the menu run gave the bytes of the scripted conversion",
                       lambda: self.save(image, "now") == expected, self.budget.left(10),
                       interval=0.2)
        self.assertTrue(now)
        self.assertEqual(self.sf("(car (gimp-image-is-dirty %s))" % image), "1",
                         "the image is not dirty after the filter")

        self.x.xdotool("key", "--window", window, "ctrl+z")
        wait_for("one undo brought every original byte back",
                 lambda: self.save(image, "now") == original, self.budget.left(10), interval=0.2)
        self.assertEqual(self.sf("(car (gimp-image-is-dirty %s))" % image), "0",
                         "the image is still dirty after one undo: the conversion took more "
                         "than one step")
        try:
            self.server.eval("(gimp-quit 1)", timeout=5)
        except SessionError:
            pass  # GIMP may quit before it answers
        self.assertEqual(self.session.sanitizer_reports(), [])


class ServerBounds(unittest.TestCase):
    """The client's bounds, against a real server and against sockets that
    never answer."""

    def test_a_request_that_never_returns_fails_within_its_bound(self):
        budget = Budget(100)
        with hosts.session(plugins={}) as session, \
                open(session.file("gimp.log"), "w+b") as log:
            server = ScriptFuServer(free_port())
            gimp = session.popen([server.start_command(session.file("server.log"))],
                                 stdout=log, stderr=subprocess.STDOUT)
            try:
                server.wait(budget.left(60), gimp)
                self.assertEqual(server.eval("(+ 1 2)", timeout=budget.left(10)), "3")
                # The loop holds the server, which handles one request at a
                # time: the request after it gets no answer either.
                for code in ("(let loop () (loop))", "(+ 1 2)"):
                    with self.subTest(code=code):
                        started = time.monotonic()
                        with self.assertRaises(SessionError) as raised:
                            server.eval(code, timeout=2)
                        took = time.monotonic() - started
                        self.assertIn("did not answer within 2 s", str(raised.exception))
                        self.assertIn(code, str(raised.exception))
                        # Generous against a loaded machine; a client
                        # without a bound would never come back at all.
                        self.assertLess(took, 10, "the bound of 2 s took %.1f s" % took)
            finally:
                stop(gimp)

    def test_nobody_listening_fails_the_wait_for_the_server(self):
        server = ScriptFuServer(free_port())
        started = time.monotonic()
        with self.assertRaises(SessionError) as raised:
            server.wait(1)
        self.assertIn("did not answer within 1 s", str(raised.exception))
        self.assertLess(time.monotonic() - started, 10)

    def test_the_wait_fails_at_once_when_gimp_ends(self):
        gone = subprocess.Popen(["true"])
        gone.wait(timeout=10)
        started = time.monotonic()
        with self.assertRaises(SessionError) as raised:
            ScriptFuServer(free_port()).wait(60, gone)
        self.assertIn("GIMP ended", str(raised.exception))
        self.assertLess(time.monotonic() - started, 10)

    def test_a_server_that_accepts_and_never_answers(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            accepted = []
            threading.Thread(target=lambda: accepted.append(listener.accept()),
                             daemon=True).start()
            server = ScriptFuServer(listener.getsockname()[1])
            started = time.monotonic()
            with self.assertRaises(SessionError) as raised:
                server.eval("(+ 1 2)", timeout=1)
            self.assertIn("did not answer within 1 s", str(raised.exception))
            self.assertLess(time.monotonic() - started, 10)
            for connection, _ in accepted:
                connection.close()


if __name__ == "__main__":
    unittest.main()
