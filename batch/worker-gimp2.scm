; What worker.scm asks of GIMP, in GIMP 2.10's API. worker-gimp3.scm has the
; same procedures in GIMP 3's; worker.scm is loaded after one of them.

(define (lb-load file) (car (gimp-file-load RUN-NONINTERACTIVE file file)))

(define (lb-top-layers image) (vector->list (cadr (gimp-image-get-layers image))))
(define (lb-group? item) (= (car (gimp-item-is-group item)) TRUE))
(define (lb-children group) (vector->list (cadr (gimp-item-get-children group))))
(define (lb-visible? item) (= (car (gimp-item-get-visible item)) TRUE))

(define (lb-fills-canvas? image layer)
  (and (equal? (gimp-drawable-offsets layer) '(0 0))
       (= (car (gimp-drawable-width layer)) (car (gimp-image-width image)))
       (= (car (gimp-drawable-height layer)) (car (gimp-image-height image)))
       (= (car (gimp-layer-get-opacity layer)) 100.0)
       (= (car (gimp-layer-get-mask layer)) -1)))

(define (lb-size image)
  (list (car (gimp-image-width image)) (car (gimp-image-height image))))

(define (lb-mode image) (car (gimp-image-base-type image)))
(define (lb-colour-count image) (quotient (car (gimp-image-get-colormap image)) 3))

; The filter: the plug-in, on one layer.
(define (lb-remap image layer) (mean-hue-remap RUN-NONINTERACTIVE image layer))

(define (lb-transparent-layer image)
  (car (gimp-layer-new image (car (gimp-image-width image)) (car (gimp-image-height image))
                       (+ (* 2 (car (gimp-image-base-type image))) 1)
                       "-" 100 LAYER-MODE-NORMAL)))

(define (lb-to-indexed image colours)
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE
                              colours FALSE FALSE ""))

(define (lb-save image output png-compression)
  (let* ((active (car (gimp-image-get-active-drawable image)))
         (drawable (if (= active -1) (car (lb-top-layers image)) active)))
    (if png-compression
        ; GIMP's PNG defaults, with only the zlib level changed.
        (let ((defaults (file-png-get-defaults)))
          (file-png-save2 RUN-NONINTERACTIVE image drawable output output
                          (list-ref defaults 0) png-compression (list-ref defaults 2)
                          (list-ref defaults 3) (list-ref defaults 4) (list-ref defaults 5)
                          (list-ref defaults 6) (list-ref defaults 7) (list-ref defaults 8)))
        (gimp-file-save RUN-NONINTERACTIVE image drawable output output))))
