; SPDX-License-Identifier: GPL-3.0-or-later
; GIMP 3's Script-Fu (its default dialect: results in lists, booleans as 1
; and 0), as every lumitone program speaks it; see dialect-gimp2.scm, which
; defines the same procedures in GIMP 2.10's API. The same on GIMP 3.0, 3.2
; and later 3.x.

(define (lumitone-true? value) (= value 1))

; Open, drawable, remap, save.
(define (lumitone-open file) (car (gimp-file-load RUN-NONINTERACTIVE file)))
(define (lumitone-drawable image)
  (vector-ref (car (gimp-image-get-selected-drawables image)) 0))
; The filter as a script calls it: the procedure, on one drawable.
(define (lumitone-remap image drawable)
  (gimp-proc-db-call lumitone-procedure-canonical #:run-mode RUN-NONINTERACTIVE #:image image
                     #:drawables (vector drawable)))
; The filter as a batch applies it: the GEGL operation, in GIMP's core itself,
; with no plug-in started for it and no pixels sent to one.
(define (lumitone-apply-filter image layer)
  (gimp-drawable-merge-new-filter layer lumitone-operation lumitone-menu-label
                                  LAYER-MODE-REPLACE 1.0))
(define (lumitone-filter-location)
  (if (lumitone-true? (car (gimp-pdb-procedure-exists lumitone-procedure-canonical)))
      (string-append "GIMP " (car (gimp-version)) " has " lumitone-menu-label)
      (error (string-append lumitone-menu-label " is not installed where GIMP looks"))))

(define (lumitone-ends-with? text suffix)
  (let ((n (string-length text)) (k (string-length suffix)))
    (and (>= n k) (string-ci=? (substring text (- n k) n) suffix))))

; Saves the whole image, in the form the format of PATH's extension holds; a
; PNG with the zlib level PNG-COMPRESSION unless that is #f.
; A non-interactive export (gimp-file-save too) drops the image's EXIF, XMP,
; IPTC, ICC profile and comment unless asked for each, where GIMP 2.10 and an
; interactive export with GIMP's default preferences keep them; without the
; profile, a picture in another colour space is read as sRGB. So the formats
; that hold them are exported by their own procedures, asked to keep them:
; lumitone-export, made from the format table (lumitone_session/formats.py).
(define (lumitone-save image path png-compression)
  (if (not (lumitone-export image (if png-compression ".png" path) path png-compression))
      (gimp-file-save RUN-NONINTERACTIVE image path -1)))

; Layers and their properties.
(define (lumitone-layers image) (vector->list (car (gimp-image-get-layers image))))
(define (lumitone-group? item) (lumitone-true? (car (gimp-item-is-group item))))
(define (lumitone-children group) (vector->list (car (gimp-item-get-children group))))
(define (lumitone-visible? item) (lumitone-true? (car (gimp-item-get-visible item))))
(define (lumitone-get-offsets drawable) (gimp-drawable-get-offsets drawable))
(define (lumitone-size drawable)
  (list (car (gimp-drawable-get-width drawable)) (car (gimp-drawable-get-height drawable))))
(define (lumitone-image-size image)
  (list (car (gimp-image-get-width image)) (car (gimp-image-get-height image))))
(define (lumitone-pixel layer x y) (car (gimp-drawable-get-pixel layer x y)))
(define (lumitone-mode image) (car (gimp-image-get-base-type image)))
(define (lumitone-colour-count image)
  (let ((palette (car (gimp-image-get-palette image))))
    (if (= palette -1) 0 (car (gimp-palette-get-color-count palette)))))

(define (lumitone-layer-new image name width height type opacity mode)
  (car (gimp-layer-new image name width height type opacity mode)))
(define (lumitone-new-group image) (car (gimp-group-layer-new image "group")))

(define (lumitone-to-indexed image colours)
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE
                              colours 0 0 ""))
(define (lumitone-to-precision image precision)
  (gimp-image-convert-precision
   image (cdr (assoc precision (list (cons "u16-gamma" PRECISION-U16-NON-LINEAR)
                                     (cons "u16-linear" PRECISION-U16-LINEAR)
                                     (cons "float-gamma" PRECISION-FLOAT-NON-LINEAR)
                                     (cons "float-linear" PRECISION-FLOAT-LINEAR)
                                     (cons "half-gamma" PRECISION-HALF-NON-LINEAR)
                                     (cons "double-linear" PRECISION-DOUBLE-LINEAR)
                                     (cons "u32-linear" PRECISION-U32-LINEAR))))))
(define (lumitone-solid-noise image layer seed detail x-size y-size)
  (gimp-drawable-merge-new-filter layer "gegl:noise-solid" 0 LAYER-MODE-REPLACE 1.0
                                  "seed" seed "detail" detail "x-size" x-size "y-size" y-size))
