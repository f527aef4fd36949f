; SPDX-License-Identifier: GPL-3.0-or-later
; Script-Fu 3 side of the host tests on GIMP 3 (tests/host/harness.py): the
; same procedures as harness-gimp2.scm, in GIMP 3's API, so that the shared
; cases read the same. Drawables are saved by lumitone-probe
; (tests/gimp3/probe.cpp), a plug-in of the tests that the GIMP 3 sessions
; carry: GIMP 3's own pattern export writes a whole image, not a drawable.

; lumitone-say, lumitone->string and lumitone-last-error come from
; tests/support/report.scm, loaded first, after the host's dialect.

; BASE.pat with the drawable's 8-bit perceptual bytes (a layer without its
; mask or offsets, a mask or channel one byte per pixel, a high-precision
; image as 8 bits, as GIMP 2.10 hands them to a plug-in), or, indexed,
; BASE.raw (indices and alpha) with the colormap in BASE.raw.pal; reports
; "saved PATH;W;H;BPP".
(define (lumitone-save-drawable drw base)
  (let* ((indexed? (= 1 (car (gimp-drawable-is-indexed drw))))
         (rgb? (= 1 (car (gimp-drawable-is-rgb drw))))
         (alpha? (= 1 (car (gimp-drawable-has-alpha drw))))
         (path (string-append base (if indexed? ".raw" ".pat"))))
    (lumitone-probe-save #:drawable drw #:path path)
    (lumitone-say "saved"
                  (lumitone->string
                   (list path (car (gimp-drawable-get-width drw))
                         (car (gimp-drawable-get-height drw))
                         (+ (if (or indexed? (not rgb?)) 1 3) (if alpha? 1 0)))))))

; Sets every pixel of DRW from the bytes of PATH: the drawable's own
; components, rows packed.
(define (lumitone-load-stored drw path)
  (lumitone-probe-write #:drawable drw #:format "" #:path path))

; Opening the fixture, its drawable, running the filter and
; lumitone-to-precision come from the host's dialect
; (lumitone_session/dialect-gimp3.scm), loaded first; the other
; scene-setting steps read the same on every host: scene.scm.
