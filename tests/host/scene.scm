; The scene-setting steps of the host test cases (tests/host/test_conversion.py)
; that read the same in GIMP 2.10's and GIMP 3's Script-Fu; each host's
; harness (harness-HOST.scm) adds the ones that differ (lumitone-to-precision)
; and lumitone-save-drawable.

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
(define (lumitone-save-selection img base)
  (lumitone-save-drawable (car (gimp-image-get-selection img)) base))
