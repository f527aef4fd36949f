; What the batch tests build and read in GIMP 3's API, beside the worker's
; own (worker-gimp3.scm, loaded first); fixtures-gimp2.scm has the same.
(define (lbt-group image) (car (gimp-group-layer-new image "group")))
(define (lbt-offsets layer) (gimp-drawable-get-offsets layer))
(define (lbt-size layer)
  (list (car (gimp-drawable-get-width layer)) (car (gimp-drawable-get-height layer))))
(define (lbt-pixel layer x y) (car (gimp-drawable-get-pixel layer x y)))
