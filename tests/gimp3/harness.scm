; SPDX-License-Identifier: GPL-3.0-or-later
; Script-Fu 3 side of the GIMP 3 tests of tests/gimp3/test_gimp3.py (the
; table shared by every host has its own, tests/host/harness-HOST.scm and
; scene.scm). The Python side writes a program that
; loads this file and calls the procedures below; everything they learn goes
; out as messages "lumitone KEY VALUE" (script-fu-Warning lines). Pixels go
; in and out as raw bytes through the test plug-in lumitone-probe, in the
; drawable's own format or in a babl format named by the caller.

; lumitone-say, lumitone->string and lumitone-last-error come from
; tests/support/report.scm, loaded first.

(define (lumitone-read drw format path)
  (lumitone-probe-read #:drawable drw #:format format #:path path))

(define (lumitone-write drw format path)
  (lumitone-probe-write #:drawable drw #:format format #:path path))

; The 8-bit perceptual format of a drawable's kind: the bytes the conversion
; is defined on, whatever the drawable stores.
(define (lumitone-bytes-format drw)
  (let ((rgb (= 1 (car (gimp-drawable-is-rgb drw))))
        (alpha (= 1 (car (gimp-drawable-has-alpha drw)))))
    (if rgb
        (if alpha "R'G'B'A u8" "R'G'B' u8")
        (if alpha "Y'A u8" "Y' u8"))))

; A new image of BASE (RGB, GRAY) and PRECISION with one layer of TYPE
; (RGB-IMAGE, RGBA-IMAGE, ...) at OFFSET-X, OFFSET-Y, filled from FIXTURE
; (bytes in FORMAT, "" for the layer's own). Returns the layer.
(define (lumitone-new-layer image-width image-height base precision
                            width height type offset-x offset-y format fixture)
  (let* ((img (car (gimp-image-new-with-precision image-width image-height base precision)))
         (layer (car (gimp-layer-new img "fixture" width height type 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img layer 0 0)
    (gimp-layer-set-offsets layer offset-x offset-y)
    (lumitone-write layer format fixture)
    layer))

; One conversion case: PREPARE (a procedure of the image and its layer) sets
; the scene and returns a vector of the drawables to convert; RUN-MODE is
; the call's. For each drawable I it writes, before the call, BASE-I.before
; (its own format), BASE-I.before8 (its 8-bit perceptual bytes) and
; BASE-I.expected (what the conversion must make of it, from the probe),
; and after the call BASE-I.after; and BASE.selection (Y u8, image
; coordinates). Reports "offsets NAME;I;X;Y", "filters NAME;I;COUNT",
; "dirty NAME;0|1" (whether the call left anything to undo: the image is
; marked clean just before it) and "case NAME;ok" or "case NAME;failed;ERROR";
; a broken set-up reports
; "case NAME;broken;ERROR" and the next case still runs. The layer of the
; last case stays in lumitone-last-layer, for code that follows the cases.
(define lumitone-last-layer -1)

(define (lumitone-case name base layer prepare run-mode)
  (set! lumitone-last-error "")
  (set! lumitone-last-layer layer)
  (let ((done
         (catch #f
           (let* ((img (car (gimp-item-get-image layer)))
                  (drawables (prepare img layer))
                  (count (vector-length drawables))
                  (file (lambda (i suffix)
                          (string-append base "-" (number->string i) "." suffix)))
                  (each (lambda (action)
                          (let loop ((i 0))
                            (if (< i count)
                                (begin (action i (vector-ref drawables i)) (loop (+ i 1))))))))
             (lumitone-read (car (gimp-image-get-selection img)) "Y u8"
                            (string-append base ".selection"))
             (each (lambda (i drw)
                     (let ((offsets (gimp-drawable-get-offsets drw)))
                       (lumitone-say "offsets" (lumitone->string
                                                (list name i (car offsets) (cadr offsets)))))
                     (lumitone-read drw "" (file i "before"))
                     (lumitone-read drw (lumitone-bytes-format drw) (file i "before8"))
                     (lumitone-probe-expect #:drawable drw #:path (file i "expected"))))
             (set! lumitone-last-error "")
             (gimp-image-clean-all img)
             (let* ((converted
                     (catch #f
                       (begin
                         (mean-hue-remap #:run-mode run-mode #:image img #:drawables drawables)
                         #t)))
                    (message lumitone-last-error))
               (each (lambda (i drw)
                       (lumitone-read drw "" (file i "after"))
                       (lumitone-say "filters" (lumitone->string
                                                (list name i (vector-length (car (gimp-drawable-get-filters drw))))))))
               (lumitone-say "dirty" (lumitone->string (list name (car (gimp-image-is-dirty img)))))
               (lumitone-say "case" (lumitone->string
                                     (if converted (list name "ok") (list name "failed" message)))))
             #t))))
    (if (not done)
        (lumitone-say "case" (lumitone->string (list name "broken" lumitone-last-error))))))

; What the procedure database holds about PROCEDURE, as "key value" lines in PATH.
(define (lumitone-describe procedure path)
  (lumitone-probe-describe #:name procedure #:path path))
