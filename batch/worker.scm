; The conversion loop of one lumitone-batch worker, run inside headless GIMP.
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
                (if (= (car (gimp-item-is-group item)) TRUE)
                    (lb-pixel-layers (vector->list (cadr (gimp-item-get-children item))))
                    (list item)))
              items)))

(define (lb-top-layers image) (vector->list (cadr (gimp-image-get-layers image))))

(define (lb-visible? item) (= (car (gimp-item-get-visible item)) TRUE))

(define (lb-count-visible items)
  (if (null? items) 0
      (+ (if (lb-visible? (car items)) 1 0) (lb-count-visible (cdr items)))))

; What an export to a format of one layer does: nothing when the only layer
; already is the picture, else the visible layers merged into one the size
; of the canvas (a blank layer underneath makes a lone layer fill it).
(define (lb-merge-for-export image)
  (let* ((layers (lb-top-layers image))
         (layer (car layers)))
    (if (not (and (= (length layers) 1)
                  (= (car (gimp-item-is-group layer)) FALSE)
                  (equal? (gimp-drawable-offsets layer) '(0 0))
                  (= (car (gimp-drawable-width layer)) (car (gimp-image-width image)))
                  (= (car (gimp-drawable-height layer)) (car (gimp-image-height image)))
                  (= (car (gimp-layer-get-opacity layer)) 100.0)
                  (= (car (gimp-layer-get-mask layer)) -1)))
        (begin
          (if (<= (lb-count-visible layers) 1)
              (let ((blank (car (gimp-layer-new image (car (gimp-image-width image))
                                                (car (gimp-image-height image))
                                                (+ (* 2 (car (gimp-image-base-type image))) 1)
                                                "-" 100 LAYER-MODE-NORMAL))))
                (gimp-image-insert-layer image blank 0 (length layers))
                (gimp-drawable-fill blank FILL-TRANSPARENT)))
          (gimp-image-merge-visible-layers image CLIP-TO-IMAGE)
          (for-each (lambda (item)
                      (if (not (lb-visible? item)) (gimp-image-remove-layer image item)))
                    (lb-top-layers image))))))

(define (lb-save image drawable output png-compression)
  (if png-compression
      ; GIMP's PNG defaults, with only the zlib level changed.
      (let ((defaults (file-png-get-defaults)))
        (file-png-save2 RUN-NONINTERACTIVE image drawable output output
                        (list-ref defaults 0) png-compression (list-ref defaults 2)
                        (list-ref defaults 3) (list-ref defaults 4) (list-ref defaults 5)
                        (list-ref defaults 6) (list-ref defaults 7) (list-ref defaults 8)))
      (gimp-file-save RUN-NONINTERACTIVE image drawable output output)))

(define (lb-convert image job)
  (let* ((mode (car (gimp-image-base-type image)))
         (colours (car (gimp-image-get-colormap image)))
         (keep-mode (lb-field job 'keep-mode))
         (indexed (lb-field job 'indexed)))
    ; The filter works on RGB and gray drawables; an indexed image is made RGB
    ; either way, and made indexed again afterwards if asked to keep its mode.
    (if (or (= mode INDEXED) (and (= mode GRAY) (not keep-mode)))
        (gimp-image-convert-rgb image))
    (for-each (lambda (layer) (mean-hue-remap RUN-NONINTERACTIVE image layer))
              (lb-pixel-layers (lb-top-layers image)))
    (if (and (= mode INDEXED) keep-mode (not (eq? indexed 'cannot)))
        (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE
                                    (max 2 (quotient colours 3)) FALSE FALSE ""))
    (if (not (lb-field job 'keep-layers))
        (if (lb-field job 'flatten) (gimp-image-flatten image) (lb-merge-for-export image)))
    (if (and (eq? indexed 'must) (= (car (gimp-image-base-type image)) RGB))
        (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE
                                    255 FALSE FALSE ""))
    (let ((drawable (car (gimp-image-get-active-drawable image))))
      (lb-save image (if (= drawable -1) (car (lb-top-layers image)) drawable)
               (lb-text job 'output) (lb-field job 'png-compression)))))

; Runs one job and returns #t, or #f with lb-last-error set. The image is
; deleted on both paths: the worker lives for many files.
(define (lb-job job)
  (let* ((input (lb-text job 'input))
         (image (catch #f (car (gimp-file-load RUN-NONINTERACTIVE input input)))))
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
