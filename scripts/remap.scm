; SPDX-License-Identifier: GPL-3.0-or-later
; Script-Fu for scripts/install.sh: draws the gray sample picture, and runs
; Mean Hue Remap on it or on a file. Loaded after the host's dialect
; (lumitone_session/dialect-HOST.scm), so the same on every GIMP. Messages
; starting with "lumitone:" are meant for the user.

(define (lumitone-tell text) (gimp-message (string-append "lumitone: " text)))

; A gray picture with something at every level: a dark-to-light sweep under
; soft clouds, a few discs of fixed grays, and a plain ramp along the bottom.
; Everything is drawn here with fixed seeds, so it is the same on every run.
(define (lumitone-sample-image width height)
  (let* ((img (car (gimp-image-new width height RGB)))
         (base (lumitone-layer-new img "sample" width height RGB-IMAGE 100 LAYER-MODE-NORMAL))
         (clouds (lumitone-layer-new img "clouds" width height RGB-IMAGE 60 LAYER-MODE-OVERLAY))
         (band (quotient height 6)))
    (gimp-context-push)
    (gimp-context-set-defaults)
    (gimp-context-set-foreground '(0 0 0))
    (gimp-context-set-background '(255 255 255))
    (gimp-context-set-gradient-fg-bg-rgb)
    (gimp-image-insert-layer img base 0 0)
    (gimp-drawable-edit-gradient-fill base GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 width 0)
    (for-each
     (lambda (disc)
       (let ((level (car disc)) (x (cadr disc)) (y (caddr disc)) (size (cadddr disc)))
         (gimp-image-select-ellipse img CHANNEL-OP-REPLACE
                                    (* x width 0.01) (* y height 0.01)
                                    (* size height 0.01) (* size height 0.01))
         (gimp-context-set-foreground (list level level level))
         (gimp-drawable-edit-fill base FILL-FOREGROUND)))
     ; level, left and top in % of the width and height, diameter in % of the height
     '((230 8 12 34) (40 30 40 30) (128 52 10 28) (200 62 44 30) (15 80 14 32)))
    (gimp-selection-none img)
    (gimp-image-insert-layer img clouds 0 -1)
    (lumitone-solid-noise img clouds 4711 4 3.0 2.0)
    (let ((flat (car (gimp-image-flatten img))))
      (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 (- height band) width band)
      (gimp-context-set-foreground '(0 0 0))
      (gimp-drawable-edit-gradient-fill flat GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 width 0)
      (gimp-selection-none img)
      (gimp-context-pop)
      (list img flat))))

(define (lumitone-save-picture img path)
  ; A format without alpha (JPEG, for one) refuses an image that has it.
  (if (not (catch #f (begin (lumitone-save img path #f) #t)))
      (begin
        (gimp-image-flatten img)
        (lumitone-save img path #f))))

; Says where the host found the filter, so the user sees it is the installed one.
(define (lumitone-tell-plugin) (lumitone-tell (lumitone-filter-location)))

(define (lumitone-demo before after)
  (lumitone-tell-plugin)
  (let* ((sample (lumitone-sample-image 480 270))
         (img (car sample))
         (drw (cadr sample)))
    (lumitone-save-picture img before)
    (lumitone-remap img drw)
    (lumitone-save-picture img after)
    (gimp-image-delete img)))

(define (lumitone-convert input output)
  (lumitone-tell-plugin)
  (let ((img (lumitone-open input)))
    (if (> (length (lumitone-layers img)) 1)
        (gimp-image-merge-visible-layers img CLIP-TO-IMAGE))
    ; A grayscale or indexed image can't hold the colours.
    (if (not (= RGB (lumitone-mode img)))
        (begin
          (lumitone-tell "converted the image to RGB first, so that the colours show")
          (gimp-image-convert-rgb img)))
    (let ((drw (car (lumitone-layers img))))
      (gimp-layer-resize-to-image-size drw)
      (lumitone-remap img drw)
      (lumitone-save-picture img output))
    (gimp-image-delete img)))
