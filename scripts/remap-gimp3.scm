; Script-Fu for scripts/install.sh on GIMP 3: draws the gray sample picture,
; and runs Mean Hue Remap on it or on a file. Messages starting with
; "lumitone:" are meant for the user. The same picture as remap.scm draws
; for GIMP 2.10, in GIMP 3's API.

(define (lumitone-tell text) (gimp-message (string-append "lumitone: " text)))

; A gray picture with something at every level: a dark-to-light sweep under
; soft clouds, a few discs of fixed grays, and a plain ramp along the bottom.
; Everything is drawn here with fixed seeds, so it is the same on every run.
(define (lumitone-sample-image width height)
  (let* ((img (car (gimp-image-new width height RGB)))
         (base (car (gimp-layer-new img "sample" width height RGB-IMAGE 100 LAYER-MODE-NORMAL)))
         (clouds (car (gimp-layer-new img "clouds" width height RGB-IMAGE 60 LAYER-MODE-OVERLAY)))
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
    (gimp-drawable-merge-new-filter clouds "gegl:noise-solid" 0 LAYER-MODE-REPLACE 1.0
                                    "seed" 4711 "detail" 4 "x-size" 3.0 "y-size" 2.0)
    (let ((flat (car (gimp-image-flatten img))))
      (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 (- height band) width band)
      (gimp-context-set-foreground '(0 0 0))
      (gimp-drawable-edit-gradient-fill flat GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 width 0)
      (gimp-selection-none img)
      (gimp-context-pop)
      (list img flat))))

(define (lumitone-save img path)
  ; A format without alpha (JPEG, for one) refuses an image that has it.
  (if (not (catch #f (begin (gimp-file-save RUN-NONINTERACTIVE img path -1) #t)))
      (begin
        (gimp-image-flatten img)
        (gimp-file-save RUN-NONINTERACTIVE img path -1))))

; Says which binary the host runs, so the user sees it is the installed one.
(define (lumitone-tell-plugin)
  (if (= 0 (car (gimp-pdb-procedure-exists "mean-hue-remap")))
      (error "Mean Hue Remap is not installed where GIMP looks")
      (lumitone-tell "GIMP 3 has Mean Hue Remap")))

(define (lumitone-remap img drw)
  (mean-hue-remap #:run-mode RUN-NONINTERACTIVE #:image img #:drawables (vector drw)))

(define (lumitone-demo before after)
  (lumitone-tell-plugin)
  (let* ((sample (lumitone-sample-image 480 270))
         (img (car sample))
         (drw (cadr sample)))
    (lumitone-save img before)
    (lumitone-remap img drw)
    (lumitone-save img after)
    (gimp-image-delete img)))

(define (lumitone-convert input output)
  (lumitone-tell-plugin)
  (let ((img (car (gimp-file-load RUN-NONINTERACTIVE input))))
    (if (> (vector-length (car (gimp-image-get-layers img))) 1)
        (gimp-image-merge-visible-layers img CLIP-TO-IMAGE))
    ; A grayscale or indexed image can't hold the colours.
    (if (not (= RGB (car (gimp-image-get-base-type img))))
        (begin
          (lumitone-tell "converted the image to RGB first, so that the colours show")
          (gimp-image-convert-rgb img)))
    (let ((drw (vector-ref (car (gimp-image-get-layers img)) 0)))
      (gimp-layer-resize-to-image-size drw)
      (lumitone-remap img drw)
      (lumitone-save img output))
    (gimp-image-delete img)))
