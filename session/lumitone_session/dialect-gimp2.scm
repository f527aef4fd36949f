; SPDX-License-Identifier: GPL-3.0-or-later
; GIMP 2.10's Script-Fu, as every lumitone program speaks it: the batch
; worker (batch/worker.scm), the test harnesses and the install script's
; demo load this file first (Session.dialect()), after the filter's names
; (lumitone-procedure-canonical, lumitone-operation, ...). dialect-gimp3.scm
; defines the same procedures in GIMP 3's API.

(define (lumitone-true? value) (= value TRUE))

; Open, drawable, remap, save.
(define (lumitone-open file) (car (gimp-file-load RUN-NONINTERACTIVE file file)))
(define (lumitone-drawable image) (car (gimp-image-get-active-drawable image)))
; The filter as a script calls it: the procedure, on one drawable.
(define (lumitone-remap image drawable)
  (gimp-proc-db-call lumitone-procedure-canonical RUN-NONINTERACTIVE image drawable))
; The filter as a batch applies it: on GIMP 2.10 that is the plug-in too.
(define lumitone-apply-filter lumitone-remap)
; Where GIMP found the filter, for the user to see; an error if it did not.
(define (lumitone-filter-location)
  (let ((query (gimp-plugins-query lumitone-menu-label)))
    (if (= 0 (car query))
        (error (string-append lumitone-menu-label " is not installed where GIMP looks"))
        (string-append "GIMP runs " (car (nth 5 query))))))

; Saves the whole image in the format of PATH's extension, through its
; active drawable (GIMP 2.10 saves one); a PNG with the zlib level
; PNG-COMPRESSION unless that is #f, with GIMP's other PNG defaults.
(define (lumitone-save image path png-compression)
  (let* ((active (car (gimp-image-get-active-drawable image)))
         (drawable (if (= active -1) (car (lumitone-layers image)) active)))
    (if png-compression
        (let ((defaults (file-png-get-defaults)))
          (file-png-save2 RUN-NONINTERACTIVE image drawable path path
                          (list-ref defaults 0) png-compression (list-ref defaults 2)
                          (list-ref defaults 3) (list-ref defaults 4) (list-ref defaults 5)
                          (list-ref defaults 6) (list-ref defaults 7) (list-ref defaults 8)))
        (gimp-file-save RUN-NONINTERACTIVE image drawable path path))))

; Layers and their properties.
(define (lumitone-layers image) (vector->list (cadr (gimp-image-get-layers image))))
(define (lumitone-group? item) (lumitone-true? (car (gimp-item-is-group item))))
(define (lumitone-children group) (vector->list (cadr (gimp-item-get-children group))))
(define (lumitone-visible? item) (lumitone-true? (car (gimp-item-get-visible item))))
(define (lumitone-get-offsets drawable) (gimp-drawable-offsets drawable))
(define (lumitone-size drawable)
  (list (car (gimp-drawable-width drawable)) (car (gimp-drawable-height drawable))))
(define (lumitone-image-size image)
  (list (car (gimp-image-width image)) (car (gimp-image-height image))))
(define (lumitone-pixel layer x y) (vector->list (cadr (gimp-drawable-get-pixel layer x y))))
(define (lumitone-mode image) (car (gimp-image-base-type image)))
(define (lumitone-colour-count image) (quotient (car (gimp-image-get-colormap image)) 3))

; New layers: of TYPE (RGB-IMAGE, ...), and a transparent one of the image's size.
(define (lumitone-layer-new image name width height type opacity mode)
  (car (gimp-layer-new image width height type name opacity mode)))
(define (lumitone-new-group image) (car (gimp-layer-group-new image)))

; Image operations whose arguments differ.
(define (lumitone-to-indexed image colours)
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE
                              colours FALSE FALSE ""))
(define (lumitone-to-precision image precision)
  (gimp-image-convert-precision
   image (cdr (assoc precision (list (cons "u16-gamma" PRECISION-U16-GAMMA)
                                     (cons "u16-linear" PRECISION-U16-LINEAR)
                                     (cons "float-gamma" PRECISION-FLOAT-GAMMA)
                                     (cons "float-linear" PRECISION-FLOAT-LINEAR)
                                     (cons "half-gamma" PRECISION-HALF-GAMMA)
                                     (cons "double-linear" PRECISION-DOUBLE-LINEAR)
                                     (cons "u32-linear" PRECISION-U32-LINEAR))))))
(define (lumitone-solid-noise image layer seed detail x-size y-size)
  (plug-in-solid-noise RUN-NONINTERACTIVE image layer FALSE FALSE seed detail x-size y-size))
