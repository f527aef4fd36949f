; SPDX-License-Identifier: GPL-3.0-or-later
; What every Script-Fu harness of the tests shares, on GIMP 2.10 and GIMP 3
; alike: reports go out as messages "lumitone KEY VALUE", which the Python
; side reads back, and the text of the last error is kept for them.

(define (lumitone-say key value)
  (gimp-message (string-append "lumitone " key " " value)))

(define (lumitone->string value)
  (cond ((string? value) value)
        ((number? value) (number->string value))
        ((null? value) "")
        ((pair? value) (lumitone-join (map lumitone->string value) ";"))
        (else "?")))

(define (lumitone-join strings separator)
  (if (null? strings)
      ""
      ; Script-Fu's foldr folds from the left: (f (f x a) b) ...
      (foldr (lambda (joined s) (string-append joined separator s))
             (car strings) (cdr strings))))

; Script-Fu's catch drops the error text; keep it for the report.
(define lumitone-last-error "")
(define (lumitone-throw . args)
  (set! lumitone-last-error (if (pair? args) (lumitone->string (car args)) ""))
  (apply throw args))
(set! *error-hook* lumitone-throw)
