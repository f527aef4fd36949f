; SPDX-License-Identifier: GPL-3.0-or-later
; The conversion loop of one lumitone-batch worker, run inside headless GIMP,
; after the host's dialect file (lumitone_session/dialect-HOST.scm), which
; says open, layers, filter and save in the host's API.
;
; Requests arrive on one pipe, one a line, and each gets one reply line on
; the other; both are described, and made, in lumitone_batch/request.py. A
; request is an association list, read here with `read` as data and looked
; into by field name; file names come as lists of code points and are turned
; into strings here, so they are never part of code.

(define (lb-string codes) (list->string (map integer->char codes)))
(define (lb-codes text) (map char->integer (string->list text)))

; A request's fields: a value, or a text given as code points.
(define (lb-field job name) (cadr (assq name job)))
(define (lb-text job name) (lb-string (cdr (assq name job))))

; Keeps the text of the last error, so that a caught failure can tell why.
(define lb-last-error "")
(set! *error-hook*
      (lambda args
        (set! lb-last-error
              (if (and (pair? args) (string? (car args))) (car args) "unknown error"))
        (apply throw args)))

; Every layer that holds pixels of its own: groups are descended into.
(define (lb-pixel-layers items)
  (apply append
         (map (lambda (item)
                (if (lumitone-group? item) (lb-pixel-layers (lumitone-children item)) (list item)))
              items)))

(define (lb-fills-canvas? image layer)
  (and (equal? (lumitone-get-offsets layer) '(0 0))
       (equal? (lumitone-size layer) (lumitone-image-size image))
       (= (car (gimp-layer-get-opacity layer)) 100.0)
       (= (car (gimp-layer-get-mask layer)) -1)))

(define (lb-transparent-layer image)
  (let ((size (lumitone-image-size image)))
    (lumitone-layer-new image "-" (car size) (cadr size) (+ (* 2 (lumitone-mode image)) 1)
                        100 LAYER-MODE-NORMAL)))

(define (lb-count-visible items)
  (if (null? items) 0
      (+ (if (lumitone-visible? (car items)) 1 0) (lb-count-visible (cdr items)))))

; What an export to a format of one layer does: nothing when the only layer
; already is the picture, else the visible layers merged into one the size
; of the canvas (a blank layer underneath makes a lone layer fill it).
(define (lb-merge-for-export image)
  (let* ((layers (lumitone-layers image))
         (layer (car layers)))
    (if (not (and (= (length layers) 1)
                  (not (lumitone-group? layer))
                  (lb-fills-canvas? image layer)))
        (begin
          (if (<= (lb-count-visible layers) 1)
              (let ((blank (lb-transparent-layer image)))
                (gimp-image-insert-layer image blank 0 (length layers))
                (gimp-drawable-fill blank FILL-TRANSPARENT)))
          (gimp-image-merge-visible-layers image CLIP-TO-IMAGE)
          (for-each (lambda (item)
                      (if (not (lumitone-visible? item)) (gimp-image-remove-layer image item)))
                    (lumitone-layers image))))))

(define (lb-convert image job)
  (let* ((mode (lumitone-mode image))
         (colours (lumitone-colour-count image))
         (keep-mode (lb-field job 'keep-mode))
         (indexed (lb-field job 'indexed)))
    ; The filter works on RGB and gray drawables; an indexed image is made RGB
    ; either way, and made indexed again afterwards if asked to keep its mode.
    (if (or (= mode INDEXED) (and (= mode GRAY) (not keep-mode)))
        (gimp-image-convert-rgb image))
    (for-each (lambda (layer) (lumitone-apply-filter image layer))
              (lb-pixel-layers (lumitone-layers image)))
    (if (and (= mode INDEXED) keep-mode (not (eq? indexed 'cannot)))
        (lumitone-to-indexed image (max 2 colours)))
    (if (not (lb-field job 'keep-layers))
        (if (lb-field job 'flatten) (gimp-image-flatten image) (lb-merge-for-export image)))
    (if (and (eq? indexed 'must) (= (lumitone-mode image) RGB))
        (lumitone-to-indexed image 255))
    (lumitone-save image (lb-text job 'output) (lb-field job 'png-compression))))

; GIMP's loaders tell of a damaged file (a short read, a broken stream) only
; in what they print, and still return an image; the mark in GIMP's output
; after the load lets lumitone-batch tell the loader's lines from the rest.
(define (lb-load-marked input)
  (let ((image (lumitone-open input)))
    (gimp-message "lumitone-batch: loaded")
    image))

; An image larger than the limit fails (#f, with lb-last-error set) before
; the filter and the save, which need as much memory again. lumitone-batch
; reads most formats' sizes before the load; this catches the others.
(define (lb-load-checked input job)
  (let* ((image (lb-load-marked input))
         (limit (lb-field job 'max-pixels))
         (size (lumitone-image-size image)))
    (if (and limit (> (* 1.0 (car size) (cadr size)) limit))
        (begin
          (gimp-image-delete image)
          (set! lb-last-error
                (string-append "it has " (number->string (car size)) " x "
                               (number->string (cadr size)) " pixels, more than "
                               "--max-pixels " (number->string limit)
                               "; raise --max-pixels to convert it"))
          #f)
        image)))

; Runs one job and returns #t, or #f with lb-last-error set. The image is
; deleted on both paths: the worker lives for many files.
(define (lb-job job)
  (let* ((input (lb-text job 'input))
         (image (catch #f (lb-load-checked input job))))
    (and image
         (let ((done (catch #f (lb-convert image job) #t)))
           (gimp-image-delete image)
           done))))

(define (lb-serve requests replies)
  (let ((in (open-input-file requests))
        (out (open-output-file replies)))
    ; Up and running: the time a file takes counts from here.
    (write '(ready) out)
    (newline out)
    (let loop ((job (read in)))
      (if (not (eof-object? job))
          (let ((id (lb-field job 'id)))
            (set! lb-last-error "")
            (write (if (lb-job job)
                       (list id 'ok)
                       (cons id (cons 'error (lb-codes lb-last-error))))
                   out)
            (newline out)
            (loop (read in)))))))
