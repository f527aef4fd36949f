; What the batch tests build and read in GIMP 2.10's API, beside the worker's
; own (worker-gimp2.scm, loaded first); fixtures-gimp3.scm has the same.
(define (lbt-group image) (car (gimp-layer-group-new image)))
(define (lbt-offsets layer) (gimp-drawable-offsets layer))
(define (lbt-size layer) (list (car (gimp-drawable-width layer)) (car (gimp-drawable-height layer))))
(define (lbt-pixel layer x y) (vector->list (cadr (gimp-drawable-get-pixel layer x y))))
