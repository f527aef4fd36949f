; Script-Fu 3 side of the host tests on GIMP 3 (tests/host/harness.py): the
; same procedures as harness-gimp2.scm, in GIMP 3's API, so that the shared
; cases read the same. Drawables are saved by lumitone-probe
; (tests/gimp3/probe.cpp), a plug-in of the tests that the GIMP 3 sessions
; carry: GIMP 3's own pattern export writes a whole image, not a drawable.

; lumitone-say, lumitone->string and lumitone-last-error come from
; tests/support/report.scm, loaded first.

; BASE.pat with the drawable's 8-bit perceptual bytes (a layer without its
; mask or offsets, a mask or channel one byte per pixel, a high-precision
; image as 8 bits, as GIMP 2.10 hands them to a plug-in), or, indexed,
; BASE.raw (indices and alpha) with the colormap in BASE.raw.pal; reports
; "saved PATH;W;H;BPP".
(define (lumitone-save-drawable drw base)
  (let* ((indexed? (= 1 (car (gimp-drawable-is-indexed drw))))
         (rgb? (= 1 (car (gimp-drawable-is-rgb drw))))
         (alpha? (= 1 (car (gimp-drawable-has-alpha drw))))
         (path (string-append base (if indexed? ".raw" ".pat"))))
    (lumitone-probe-save #:drawable drw #:path path)
    (lumitone-say "saved"
                  (lumitone->string
                   (list path (car (gimp-drawable-get-width drw))
                         (car (gimp-drawable-get-height drw))
                         (+ (if (or indexed? (not rgb?)) 1 3) (if alpha? 1 0)))))))

; The scene-setting steps that the cases use, in this host's API.
(define (lumitone-to-precision img precision)
  (gimp-image-convert-precision
   img (cdr (assoc precision (list (cons "u16-gamma" PRECISION-U16-NON-LINEAR)
                                   (cons "u16-linear" PRECISION-U16-LINEAR)
                                   (cons "float-gamma" PRECISION-FLOAT-NON-LINEAR)
                                   (cons "float-linear" PRECISION-FLOAT-LINEAR))))))
; The other scene-setting steps read the same on every host: scene.scm.

; One conversion case: loads INPUT, lets PREPARE (a procedure of the image
; and its selected drawable) set the scene and return the drawable to
; convert, saves that drawable as BEFORE, runs the filter non-interactively,
; saves it as AFTER, and reports "case NAME;ok" or "case NAME;failed;ERROR".
; A case whose own set-up breaks reports "case NAME;broken;ERROR" and the
; next case still runs.
(define (lumitone-case name input before after prepare)
  (set! lumitone-last-error "")
  (let ((done
         (catch #f
           (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE input)))
                  (drw (prepare img (vector-ref (car (gimp-image-get-selected-drawables img)) 0))))
             (lumitone-save-drawable drw before)
             (set! lumitone-last-error "")
             (let* ((converted
                     (catch #f
                       (begin
                         (mean-hue-remap #:run-mode RUN-NONINTERACTIVE #:image img
                                         #:drawables (vector drw))
                         #t)))
                    (message lumitone-last-error))
               (lumitone-save-drawable drw after)
               (gimp-image-delete img)
               (lumitone-say "case" (lumitone->string
                                     (if converted (list name "ok") (list name "failed" message)))))
             #t))))
    (if (not done)
        (lumitone-say "case" (lumitone->string (list name "broken" lumitone-last-error))))))
