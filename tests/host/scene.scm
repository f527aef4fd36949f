; SPDX-License-Identifier: GPL-3.0-or-later
; The scene-setting steps of the host test cases (tests/host/test_conversion.py)
; that read the same in GIMP 2.10's and GIMP 3's Script-Fu; the ones that
; differ (lumitone-to-precision, lumitone-new-group, lumitone-open,
; lumitone-drawable, lumitone-remap) are the host's dialect's (lumitone_session/dialect-HOST.scm),
; and each host's harness (harness-HOST.scm) adds lumitone-save-drawable.

(define (lumitone-select-rectangle img x y w h)
  (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x y w h))
(define (lumitone-select-ellipse img x y w h)
  (gimp-context-set-antialias TRUE)
  (gimp-image-select-ellipse img CHANNEL-OP-REPLACE x y w h))
(define (lumitone-resize img w h dx dy) (gimp-image-resize img w h dx dy))
(define (lumitone-offsets drw x y) (gimp-layer-set-offsets drw x y))
(define (lumitone-add-alpha drw) (gimp-layer-add-alpha drw))
; A mask that copies the layer's gray, added to it; returns the mask.
(define (lumitone-add-mask drw)
  (let ((mask (car (gimp-layer-create-mask drw ADD-MASK-COPY))))
    (gimp-layer-add-mask drw mask)
    mask))
; A channel from one colour component ("red", "green", "blue"), added to
; the image; returns the channel.
(define (lumitone-add-channel img component)
  (let ((channel (car (gimp-channel-new-from-component
                       img (cdr (assoc component (list (cons "red" CHANNEL-RED)
                                                       (cons "green" CHANNEL-GREEN)
                                                       (cons "blue" CHANNEL-BLUE))))
                       component))))
    (gimp-image-insert-channel img channel 0 0)
    channel))
; A layer group holding DRW alone, in DRW's place; returns the group.
(define (lumitone-into-group img drw)
  (let ((group (lumitone-new-group img)))
    (gimp-image-insert-layer img group 0 0)
    (gimp-image-reorder-item img drw group 0)
    group))
(define (lumitone-save-selection img base)
  (lumitone-save-drawable (car (gimp-image-get-selection img)) base))

; One conversion case: opens INPUT, lets PREPARE (a procedure of the image
; and its drawable) set the scene and return the drawable to convert, saves
; that drawable as BEFORE, runs the filter as a script does, saves it as
; AFTER, and reports "case NAME;ok" or "case NAME;failed;ERROR". A case whose
; own set-up breaks reports "case NAME;broken;ERROR" and the next case still
; runs.
(define (lumitone-case name input before after prepare)
  (set! lumitone-last-error "")
  (let ((done
         (catch #f
           (let* ((img (lumitone-open input))
                  (drw (prepare img (lumitone-drawable img))))
             (lumitone-save-drawable drw before)
             (set! lumitone-last-error "")
             (let* ((converted (catch #f (begin (lumitone-remap img drw) #t)))
                    (message lumitone-last-error))
               (lumitone-save-drawable drw after)
               (gimp-image-delete img)
               (lumitone-say "case" (lumitone->string
                                     (if converted (list name "ok") (list name "failed" message)))))
             #t))))
    (if (not done)
        (lumitone-say "case" (lumitone->string (list name "broken" lumitone-last-error))))))
