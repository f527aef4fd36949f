; What worker.scm asks of GIMP, in GIMP 3's API (Script-Fu's default
; dialect: results in lists, booleans as 1 and 0). worker-gimp2.scm has the
; same procedures in GIMP 2.10's.

(define (lb-load file) (car (gimp-file-load RUN-NONINTERACTIVE file)))

(define (lb-top-layers image) (vector->list (car (gimp-image-get-layers image))))
(define (lb-group? item) (= (car (gimp-item-is-group item)) 1))
(define (lb-children group) (vector->list (car (gimp-item-get-children group))))
(define (lb-visible? item) (= (car (gimp-item-get-visible item)) 1))

(define (lb-fills-canvas? image layer)
  (and (equal? (gimp-drawable-get-offsets layer) '(0 0))
       (= (car (gimp-drawable-get-width layer)) (car (gimp-image-get-width image)))
       (= (car (gimp-drawable-get-height layer)) (car (gimp-image-get-height image)))
       (= (car (gimp-layer-get-opacity layer)) 100.0)
       (= (car (gimp-layer-get-mask layer)) -1)))

(define (lb-size image)
  (list (car (gimp-image-get-width image)) (car (gimp-image-get-height image))))

(define (lb-mode image) (car (gimp-image-get-base-type image)))
(define (lb-colour-count image)
  (let ((palette (car (gimp-image-get-palette image))))
    (if (= palette -1) 0 (car (gimp-palette-get-color-count palette)))))

; The filter: the GEGL operation, applied by GIMP's core itself, with no
; plug-in started for it and no pixels sent to one.
(define (lb-remap image layer)
  (gimp-drawable-merge-new-filter layer "lumitone:mean-hue-remap" "Mean Hue Remap"
                                  LAYER-MODE-REPLACE 1.0))

(define (lb-transparent-layer image)
  (car (gimp-layer-new image "-" (car (gimp-image-get-width image))
                       (car (gimp-image-get-height image))
                       (+ (* 2 (car (gimp-image-get-base-type image))) 1)
                       100 LAYER-MODE-NORMAL)))

(define (lb-to-indexed image colours)
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE
                              colours 0 0 ""))

(define (lb-ends-with? text suffix)
  (let ((n (string-length text)) (k (string-length suffix)))
    (and (>= n k) (string-ci=? (substring text (- n k) n) suffix))))

; GIMP 3 saves the whole image, in the form its format holds. A TIFF would
; get a thumbnail by default, which GIMP's own TIFF loader then reads back as
; a page of its own (a 6x4 picture came back as two layers on a 256x170
; canvas): the output is the picture alone, as on GIMP 2.10.
; A non-interactive export (gimp-file-save too) drops the image's EXIF, XMP,
; IPTC, ICC profile and comment unless asked for each, where GIMP 2.10 and an
; interactive export with GIMP's default preferences keep them; without the
; profile, a picture in another colour space is read as sRGB. So the formats
; that hold them are exported by their own procedures, asked to keep them.
(define (lb-save image output png-compression)
  (let ((is? (lambda suffixes
               (let loop ((s suffixes))
                 (and (pair? s) (or (lb-ends-with? output (car s)) (loop (cdr s))))))))
    (cond ((or png-compression (is? ".png"))
           (file-png-export #:run-mode RUN-NONINTERACTIVE #:image image #:file output
                            #:options -1 #:compression (or png-compression 9)
                            #:include-exif 1 #:include-iptc 1 #:include-xmp 1
                            #:include-color-profile 1 #:include-comment 1))
          ((is? ".jpg" ".jpeg" ".jpe")
           (file-jpeg-export #:run-mode RUN-NONINTERACTIVE #:image image #:file output
                             #:options -1 #:include-exif 1 #:include-iptc 1 #:include-xmp 1
                             #:include-color-profile 1 #:include-comment 1))
          ((is? ".tif" ".tiff")
           (file-tiff-export #:run-mode RUN-NONINTERACTIVE #:image image #:file output
                             #:options -1 #:include-thumbnail 0
                             #:include-exif 1 #:include-iptc 1 #:include-xmp 1
                             #:include-color-profile 1 #:include-comment 1))
          ((is? ".webp")
           (file-webp-export #:run-mode RUN-NONINTERACTIVE #:image image #:file output
                             #:options -1 #:include-exif 1 #:include-iptc 1 #:include-xmp 1
                             #:include-color-profile 1))
          ((is? ".psd")
           (file-psd-export #:run-mode RUN-NONINTERACTIVE #:image image #:file output
                            #:options -1 #:include-exif 1 #:include-iptc 1 #:include-xmp 1
                            #:include-color-profile 1))
          (else (gimp-file-save RUN-NONINTERACTIVE image output -1)))))
